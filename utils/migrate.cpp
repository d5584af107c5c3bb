/*
 * Gives the pre-user and user collections a unique index on "email", one after the other over a
 * single client. For each, the existing index is read first: a unique one ends the work, one
 * without unique stops the process, and a missing one is created after a search for addresses held
 * twice. Failures go through Stop, which does not return, so the code after a check relies on the
 * value just tested.
 */
#include "utils/migrate.hpp"

#include <cstddef>
#include <optional>
#include <string>

#include "lib/core/mask.hpp"
#include "lib/mongo/indexes.hpp"
#include "lib/process/logger.hpp"
#include "lib/process/output.hpp"
#include "models/issuer_contract.hpp"
#include "utils/mongodb.hpp"

namespace utils {

namespace {

constexpr std::string_view kKey = "email";
// Addresses shown of those that several documents share.
constexpr std::size_t kShownAddresses = 5;

[[noreturn]] void Stop(const std::string& text) { lib::process::fatal_stop("migrate: " + text); }

// Documents without an address count too, because a unique index treats a missing field as null
// and accepts it only once.
std::string Shown(const std::optional<std::string>& address) {
  if (!address) return "(no address)";
  return lib::process::escape_detail(lib::mask_email(*address));
}

// Stops when documents of the collection share an address, which the unique index would refuse.
void RefuseSharedAddresses(const lib::mongo::Collection& collection) {
  const lib::mongo::Outcome<lib::mongo::SharedValues> shared =
      lib::mongo::shared_values(collection, kKey, kShownAddresses);
  if (!shared) {
    Stop("looking for addresses held twice in " + collection.name() + ": " +
         shared.error().message);
  }
  if (shared->count == 0) return;
  std::string listed;
  for (const std::optional<std::string>& address : shared->first) {
    if (!listed.empty()) listed += ", ";
    listed += Shown(address);
  }
  // The count covers the shared addresses found, while the list holds just the first few: with 7
  // found and 5 listed, the line ends in ", ...".
  if (static_cast<std::size_t>(shared->count) > shared->first.size()) listed += ", ...";
  Stop(std::to_string(shared->count) + " addresses are each held by more than one document of " +
       collection.name() + " (" + listed + "); keep one document per address (merge or delete " +
       "the others, which migrate never does), then run migrate again");
}

void EnsureUniqueIndex(const lib::mongo::Collection& collection) {
  const std::string where = collection.name() + "." + std::string(kKey);
  const lib::mongo::Outcome<std::optional<lib::mongo::KeyIndex>> index =
      lib::mongo::index_on(collection, kKey);
  if (!index) Stop("reading the indexes of " + collection.name() + ": " + index.error().message);
  // The outcome has two levels: a failed read stopped above, and an empty optional here means that
  // no index on the key exists yet.
  if (*index) {
    if ((*index)->unique) {
      lib::process::print_line("migrate: the unique index on " + where + " is in place");
      return;
    }
    Stop(where + " has the index \"" + (*index)->name +
         "\" without unique, which migrate does not change: drop it (db." + collection.name() +
         ".dropIndex(\"" + (*index)->name + "\")) and run migrate again");
  }
  RefuseSharedAddresses(collection);
  const lib::mongo::Outcome<bool> created = lib::mongo::create_unique_index(collection, kKey);
  if (!created) {
    // Documents sharing an address may have been stored since the look above.
    if (created.error().duplicate_key()) RefuseSharedAddresses(collection);
    // Also reached after a duplicate-key failure when the second search no longer finds a shared
    // address, so the driver's message is still reported.
    Stop("creating the unique index on " + where + ": " + created.error().message);
  }
  // False means the index was already there, for example because another process created it after
  // the lookup above.
  lib::process::print_line(*created ? "migrate: created the unique index on " + where
                                    : "migrate: the unique index on " + where + " is in place");
}

}  // namespace

void Migrate(std::string_view mongo_uri) {
  lib::Result<lib::mongo::Client> client = ConnectMongo(mongo_uri, lib::mongo::LoopFinds::kOff);
  if (!client) Stop(MongoFailureLine(mongo_uri, client.error().message));
  for (const std::string_view name : {models::kUsersCollection, models::kPreusersCollection}) {
    EnsureUniqueIndex(client->collection(models::kDatabase, name));
  }
  lib::process::print_line("migrate: done");
}

}  // namespace utils
