// What the event loops' connections read from the replies of their commands: whether a
// handshake's server serves the finds, one step of an authentication, a find's first document.
// Every reader takes the reply's bytes as the server sent them and refuses what it cannot read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/mongo/document.hpp"
#include "lib/mongo/error.hpp"

namespace lib::mongo::detail {

// What a handshake's reply tells the loops.
struct HelloReply {
  // The server takes every find itself: it answers OP_MSG and takes writes (a standalone
  // server, a router or a replica set's primary), belongs to the replica set asked for, and,
  // where the mechanism is negotiated, has SCRAM-SHA-256 for the user.
  bool serves_finds = false;
  // The server's limit on one message, or the servers' usual one when it names none.
  std::size_t largest_message = 0;
};

// `replica_set` empty asks for none.
HelloReply read_hello_reply(std::span<const std::uint8_t> reply, std::string_view replica_set,
                            bool negotiate);

// One step of an authentication as the server answered it.
struct SaslStep {
  std::int32_t conversation = 0;
  bool done = false;
  std::string payload;
};

// Nothing when the server refused the step or the reply is not one.
std::optional<SaslStep> read_sasl_step(std::span<const std::uint8_t> reply);

// What a find's reply tells.
struct FindReply {
  // The first document or no match; nothing when the server refused the find (the driver then
  // says how) or the reply is not a find's.
  std::optional<Outcome<Document>> found;
  // The refusal says that the server no longer serves the finds (it stepped down, is shutting
  // down or lost its own connections), so that the driver, which follows the deployment's
  // changes, has to find the server that does.
  bool server_changed = false;
};

FindReply read_find_reply(std::span<const std::uint8_t> reply);

}  // namespace lib::mongo::detail
