/*
 * Turns the raw reply bytes of a handshake, an authentication step and a find into small result
 * structs. Each reader lays a bson_t over the caller's bytes without copying them, checks "ok",
 * and looks up the fields it needs together with their BSON types. A required field that is
 * missing or of the wrong type gives an empty or negative result instead of an error. Only the
 * payload and the found document, which have to outlive the reply, are copied out.
 */
#include "lib/mongo/loop_replies.hpp"

#include <bson/bson.h>

#include <algorithm>
#include <array>

#include "lib/mongo/wire.hpp"

namespace lib::mongo::detail {

namespace {

// The first wire version with OP_MSG.
constexpr std::int64_t kOpMsgWireVersion = 6;
constexpr std::string_view kScramSha256 = "SCRAM-SHA-256";
// Codes of a refused command that say the server no longer serves the finds.
constexpr std::array<std::int32_t, 11> kServerChangedCodes = {
    6,      // HostUnreachable
    7,      // HostNotFound
    89,     // NetworkTimeout
    91,     // ShutdownInProgress
    189,    // PrimarySteppedDown
    9001,   // SocketException
    10107,  // NotWritablePrimary
    11600,  // InterruptedAtShutdown
    11602,  // InterruptedDueToReplStateChange
    13435,  // NotPrimaryNoSecondaryOk
    13436,  // NotPrimaryOrSecondary
};

// Reading "ok" as a boolean accepts 1, 1.0 and true alike. A reply without the field counts as
// refused.
bool command_succeeded(const bson_t& reply) {
  bson_iter_t iter;
  return bson_iter_init_find(&iter, &reply, "ok") && bson_iter_as_bool(&iter);
}

// Expects the iterator to stand on the field already. Elements that are not strings are passed
// over, and whole lengths are compared, so an entry that merely starts with the text does not
// match.
bool has_text(bson_iter_t* array, std::string_view text) {
  bson_iter_t item;
  if (!BSON_ITER_HOLDS_ARRAY(array) || !bson_iter_recurse(array, &item)) return false;
  while (bson_iter_next(&item)) {
    std::uint32_t length = 0;
    const char* value = BSON_ITER_HOLDS_UTF8(&item) ? bson_iter_utf8(&item, &length) : nullptr;
    if (value != nullptr && std::string_view(value, length) == text) return true;
  }
  return false;
}

bool serves_finds(const bson_t& hello, std::string_view replica_set, bool negotiate) {
  if (!command_succeeded(hello)) return false;
  bson_iter_t iter;
  if (!replica_set.empty()) {
    std::uint32_t length = 0;
    const char* name = bson_iter_init_find(&iter, &hello, "setName") && BSON_ITER_HOLDS_UTF8(&iter)
                           ? bson_iter_utf8(&iter, &length)
                           : nullptr;
    if (name == nullptr || std::string_view(name, length) != replica_set) return false;
  }
  if (!bson_iter_init_find(&iter, &hello, "maxWireVersion") || !BSON_ITER_HOLDS_NUMBER(&iter) ||
      bson_iter_as_int64(&iter) < kOpMsgWireVersion) {
    return false;
  }
  if (!bson_iter_init_find(&iter, &hello, "isWritablePrimary") || !bson_iter_as_bool(&iter)) {
    return false;
  }
  if (negotiate) {
    return bson_iter_init_find(&iter, &hello, "saslSupportedMechs") &&
           has_text(&iter, kScramSha256);
  }
  return true;
}

// A limit below the smallest reply, or above the usual one, is not believed.
std::size_t largest_message(const bson_t& hello) {
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, &hello, "maxMessageSizeBytes") ||
      !BSON_ITER_HOLDS_NUMBER(&iter)) {
    return wire::kLargestMessage;
  }
  // Range-checked at 64 bits before the cast, so that a negative number cannot wrap into a huge
  // size: both -1 and 1023 give the usual limit.
  const std::int64_t named = bson_iter_as_int64(&iter);
  if (named < 1024 || named > static_cast<std::int64_t>(wire::kLargestMessage)) {
    return wire::kLargestMessage;
  }
  return static_cast<std::size_t>(named);
}

bool server_changed(const bson_t& reply) {
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, &reply, "code") || !BSON_ITER_HOLDS_NUMBER(&iter)) return false;
  // Kept at 64 bits so that a code too large for 32 bits cannot be cut down to one in the table.
  const std::int64_t code = bson_iter_as_int64(&iter);
  return std::find(kServerChangedCodes.begin(), kServerChangedCodes.end(), code) !=
         kServerChangedCodes.end();
}

}  // namespace

HelloReply read_hello_reply(std::span<const std::uint8_t> reply, std::string_view replica_set,
                            bool negotiate) {
  bson_t hello;
  // The bson_t borrows the reply's bytes, so it needs no destroy and must not outlive them. Bytes
  // whose count disagrees with the document's own length give a reply that serves no finds.
  if (!bson_init_static(&hello, reply.data(), reply.size())) return {};
  return {.serves_finds = serves_finds(hello, replica_set, negotiate),
          .largest_message = largest_message(hello)};
}

std::optional<SaslStep> read_sasl_step(std::span<const std::uint8_t> bytes) {
  bson_t reply;
  if (!bson_init_static(&reply, bytes.data(), bytes.size()) || !command_succeeded(reply)) {
    return std::nullopt;
  }
  SaslStep step;
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, &reply, "conversationId") || !BSON_ITER_HOLDS_INT32(&iter)) {
    return std::nullopt;
  }
  step.conversation = bson_iter_int32(&iter);
  // A missing "done" reads as false, while a missing conversation id or payload rejects the step.
  step.done = bson_iter_init_find(&iter, &reply, "done") && bson_iter_as_bool(&iter);
  if (!bson_iter_init_find(&iter, &reply, "payload") || !BSON_ITER_HOLDS_BINARY(&iter)) {
    return std::nullopt;
  }
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_binary(&iter, nullptr, &length, &data);
  step.payload.assign(reinterpret_cast<const char*>(data), length);
  return step;
}

FindReply read_find_reply(std::span<const std::uint8_t> bytes) {
  bson_t reply;
  if (!bson_init_static(&reply, bytes.data(), bytes.size())) return {};
  // A refusal leaves found empty and only classifies the code: 10107 sets server_changed, a code
  // outside the table does not.
  if (!command_succeeded(reply)) return {.server_changed = server_changed(reply)};
  bson_iter_t iter;
  bson_iter_t cursor;
  if (!bson_iter_init_find(&iter, &reply, "cursor") || !BSON_ITER_HOLDS_DOCUMENT(&iter) ||
      !bson_iter_recurse(&iter, &cursor) || !bson_iter_find(&cursor, "firstBatch") ||
      !BSON_ITER_HOLDS_ARRAY(&cursor)) {
    return {};
  }
  bson_iter_t batch;
  if (!bson_iter_recurse(&cursor, &batch)) return {};
  // An empty batch is an answer too, so found holds the not-found failure; leaving found empty
  // would mean that the reply settled nothing.
  if (!bson_iter_next(&batch)) return {.found = Outcome<Document>(not_found_failure())};
  if (!BSON_ITER_HOLDS_DOCUMENT(&batch)) return {};
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_document(&batch, &length, &data);
  // The iterator points into the borrowed reply, so the document gets a copy of its own.
  bson_t* copy = bson_new_from_data(data, length);
  if (copy == nullptr) return {};
  return {.found = Outcome<Document>(Document(copy))};
}

}  // namespace lib::mongo::detail
