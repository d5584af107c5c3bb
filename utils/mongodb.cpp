/*
 * Connects to MongoDB at start-up and gives coroutines the lookups, inserts and update on the two
 * collections. InitMongoDriver has to run before the awaited operations, which work on the global
 * handles it fills. A store operation first builds its BSON in a plain function, then moves it
 * into the awaited call along with the caller's deadline. Failures come back as an Outcome for the
 * caller to judge, whereas a failure in InitMongoDriver ends the process.
 */
#include "utils/mongodb.hpp"

#include <bson/bson.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "lib/mongo/operation_pool.hpp"
#include "lib/process/logger.hpp"
#include "lib/process/output.hpp"
#include "models/issuer_contract.hpp"

namespace utils {

lib::mongo::Client MongoDB;
lib::mongo::Collection PreUserData;
lib::mongo::Collection User;

namespace {

// The arguments of awaited calls are named values throughout (CONTRIBUTING.md, "Arguments of
// awaited calls").

constexpr auto kConnectLimit = std::chrono::seconds(10);

// Creating the client can block on DNS for "mongodb+srv" with the resolver's own limits, so
// it runs on a thread of its own and is abandoned when the deadline passes first; the process
// then ends anyway.
lib::Result<lib::mongo::Client> connect_within(std::string_view uri,
                                               lib::mongo::LoopFinds loop_finds,
                                               Deadline deadline) {
  // The thread shares ownership of the promise and holds its own copy of the URI, because after a
  // timeout it goes on running when this function and the caller's text may be gone. A late result
  // is then stored where nobody reads it.
  auto promise = std::make_shared<std::promise<lib::Result<lib::mongo::Client>>>();
  std::future<lib::Result<lib::mongo::Client>> future = promise->get_future();
  std::thread([promise, text = std::string(uri), loop_finds] {
    promise->set_value(lib::mongo::Client::connect(text, loop_finds));
  }).detach();
  if (future.wait_until(deadline) != std::future_status::ready) {
    return lib::Error::Timeout("mongo: connect deadline passed while creating the client");
  }
  return future.get();
}

// The value's length is passed, so that an address holding a zero byte is compared whole.
void append_text(bson_t* document, const char* key, const std::string& value) {
  // The -1 makes libbson measure the key itself, so the key must be zero-terminated, as the
  // literals passed here are.
  bson_append_utf8(document, key, -1, value.data(), static_cast<int>(value.size()));
}

lib::mongo::Document email_filter(const std::string& email) {
  lib::mongo::Document filter;
  append_text(filter.get(), "email", email);
  return filter;
}

// The documents below are built in plain functions: a bson_t asks for an alignment that
// coroutine frames do not give, so no coroutine holds one.
lib::mongo::Document name_or_email_filter(const std::string& username, const std::string& email) {
  lib::mongo::Document filter;
  bson_t conditions;
  bson_t by_name;
  bson_t by_email;
  // A nested bson_t writes into its parent, so each one has to be ended before the parent is
  // appended to again or ended itself. The keys "0" and "1" are the array positions BSON expects.
  // For the name "ann" and an address E the result is {"$or": [{"username": "ann"}, {"email":
  // E}]}.
  BSON_APPEND_ARRAY_BEGIN(filter.get(), "$or", &conditions);
  BSON_APPEND_DOCUMENT_BEGIN(&conditions, "0", &by_name);
  append_text(&by_name, "username", username);
  bson_append_document_end(&conditions, &by_name);
  BSON_APPEND_DOCUMENT_BEGIN(&conditions, "1", &by_email);
  append_text(&by_email, "email", email);
  bson_append_document_end(&conditions, &by_email);
  bson_append_array_end(filter.get(), &conditions);
  return filter;
}

// The repeat registration's change: one more registration, and its credentials.
lib::mongo::Document registration_update(const models::PreusersMongo& record) {
  // Both operators travel in one update, so MongoDB changes the count and the credentials of the
  // document together. A stored count of 2 becomes 3, and a missing count becomes 1.
  lib::mongo::Document update;
  bson_t inc;
  bson_t set;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$inc", &inc);
  BSON_APPEND_INT32(&inc, "verify_sent_count", 1);
  bson_append_document_end(update.get(), &inc);
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
  // The pairs hold pointers to the record's strings, so nothing is copied before libbson appends
  // the text.
  for (const auto& [key, value] :
       {std::pair<const char*, const std::string*>{"username", &record.Username},
        {"uuid", &record.UUID},
        {"hash_password", &record.HashPassword},
        {"phone_number", &record.PhoneNumber}}) {
    append_text(&set, key, *value);
  }
  BSON_APPEND_DATE_TIME(&set, "update_date", models::DateTimeMillis(record.UpdateDate));
  bson_append_document_end(update.get(), &set);
  return update;
}

// A stored document that the record reader refuses is a failure of kind other.
template <class R>
Outcome<R> read_record(lib::Result<R> record) {
  if (!record)
    return lib::mongo::Failure{lib::mongo::Failure::Kind::kOther, record.error().message};
  return std::move(record).value();
}

}  // namespace

// The hosts of a connection string as written ("db1:27017,db2"), without its credentials,
// database and options.
std::string HostsOf(std::string_view uri) {
  // What follows the scheme is cut from the right first, so that an "@" in the database or options
  // is not taken for the end of the credentials. "u:p@db1:27017,db2/shop?x=1" becomes
  // "u:p@db1:27017,db2" and then, after the last "@", "db1:27017,db2". Text without a scheme, path
  // or "@" passes through whole.
  const std::size_t scheme = uri.find("://");
  std::string_view rest = scheme == std::string_view::npos ? uri : uri.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest.remove_prefix(at + 1);
  }
  return std::string(rest);
}

lib::Result<lib::mongo::Client> ConnectMongo(std::string_view uri,
                                             lib::mongo::LoopFinds loop_finds) {
  // One deadline covers both steps: if creating the client takes 7 seconds, the ping has 3 left.
  const Deadline deadline = std::chrono::steady_clock::now() + kConnectLimit;
  lib::Result<lib::mongo::Client> client = connect_within(uri, loop_finds, deadline);
  if (!client) return client;
  // A client can be created without any server having answered, so only the ping shows that the
  // primary is reachable. A timeout keeps its own kind of error, and other failures carry just
  // their message.
  if (const lib::mongo::Outcome<void> pinged = client->ping_primary(deadline); !pinged) {
    const bool late = pinged.error().kind == lib::mongo::Failure::Kind::kTimeout;
    return late ? lib::Error::Timeout(pinged.error().message) : lib::Error{pinged.error().message};
  }
  return client;
}

std::string MongoFailureLine(std::string_view uri, std::string_view failure) {
  return "MongoDB at " + HostsOf(uri) + " (MONGO_URI): " + std::string(failure);
}

lib::mongo::Client InitMongoDriver(std::string_view uri, lib::mongo::LoopFinds loop_finds) {
  lib::Result<lib::mongo::Client> client = ConnectMongo(uri, loop_finds);
  if (!client) {
    // The stop ends the process, which is why the value can be taken below without another check.
    lib::process::abnormal_stop(client.error().message,
                                {MongoFailureLine(uri, client.error().message)});
  }
  lib::process::print_line("MongoDB is ready");
  // The client is moved into the global before the collections are taken, so that their handles
  // come from the process-wide client.
  MongoDB = std::move(client).value();
  PreUserData = MongoDB.collection(models::kDatabase, models::kPreusersCollection);
  User = MongoDB.collection(models::kDatabase, models::kUsersCollection);
  // Returning a global copies it, so MongoDB stays set whatever the caller does with the result.
  return MongoDB;
}

boost::asio::awaitable<bool> PingMongo(Deadline deadline) {
  // The deadline is given twice: to the ping itself, and to the wait for the pool, so that the
  // coroutine does not wait past it when the pool is slow to run the job. No result in time counts
  // as no answer.
  auto ping = [deadline] { return MongoDB.ping_primary(deadline).ok(); };
  const std::optional<bool> answered =
      co_await lib::async::run_blocking(lib::mongo::operation_pool(), std::move(ping), deadline);
  co_return answered.value_or(false);
}

// The address is taken by value, so it lives in the coroutine frame and a caller's temporary may
// end while the search is suspended. A failed search is passed on unchanged, which lets callers
// tell "not found" from a record that could not be read.
boost::asio::awaitable<Outcome<models::PreusersMongo>> FindPreuserByEmail(
    std::string email, std::optional<Deadline> deadline) {
  lib::mongo::Document filter = email_filter(email);
  Outcome<lib::mongo::Document> found = co_await PreUserData.find_one(std::move(filter), deadline);
  if (!found) co_return found.error();
  co_return read_record(models::ReadPreusersMongo(*found));
}

boost::asio::awaitable<Outcome<models::UsersMongo>> FindUserByEmail(
    std::string email, std::optional<Deadline> deadline) {
  lib::mongo::Document filter = email_filter(email);
  Outcome<lib::mongo::Document> found = co_await User.find_one(std::move(filter), deadline);
  if (!found) co_return found.error();
  co_return read_record(models::ReadUsersMongo(*found));
}

// The document is not decoded, so a stored pre-user that the record reader would refuse is still
// returned.
boost::asio::awaitable<Outcome<lib::mongo::Document>> FindPreuserRawByEmail(
    std::string email, std::optional<Deadline> deadline) {
  lib::mongo::Document filter = email_filter(email);
  co_return co_await PreUserData.find_one(std::move(filter), deadline);
}

boost::asio::awaitable<Outcome<bool>> ExistsUserByNameOrEmail(std::string username,
                                                              std::string email,
                                                              std::optional<Deadline> deadline) {
  lib::mongo::Document filter = name_or_email_filter(username, email);
  co_return co_await User.exists(std::move(filter), deadline);
}

boost::asio::awaitable<Outcome<void>> InsertPreuser(models::PreusersMongo record,
                                                    std::optional<Deadline> deadline) {
  lib::mongo::Document document = models::EncodePreusersMongo(record);
  co_return co_await PreUserData.insert_one(std::move(document), deadline);
}

// Nothing is looked up beforehand: whether the address is already taken is left to the unique
// index, if there is one.
boost::asio::awaitable<Outcome<void>> InsertUser(models::UsersMongo record,
                                                 std::optional<Deadline> deadline) {
  lib::mongo::Document document = models::EncodeUsersMongo(record);
  co_return co_await User.insert_one(std::move(document), deadline);
}

// The address serves as the filter and is therefore not among the fields set. The counts in the
// result tell the caller whether a document matched.
boost::asio::awaitable<Outcome<lib::mongo::UpdateCounts>> UpdatePreuserRegistration(
    models::PreusersMongo record, std::optional<Deadline> deadline) {
  lib::mongo::Document update = registration_update(record);
  lib::mongo::Document filter = email_filter(record.Email);
  co_return co_await PreUserData.update_one(std::move(filter), std::move(update), deadline);
}

}  // namespace utils
