// The framing of OP_MSG, the message of MongoDB's wire protocol that carries a command and its
// reply: a command document into a request, a reply back into the document it carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/core/result.hpp"

namespace lib::mongo::wire {

// Every message starts with a header of four little-endian 32-bit integers: the message's
// length, its request id, the id it answers and its kind.
inline constexpr std::size_t kHeaderSize = 16;
// The servers' own limit on one message, until a server's handshake names its own
// ("maxMessageSizeBytes").
inline constexpr std::size_t kLargestMessage = 48'000'000;

// A request without flags whose one section is the command document's bytes (the command names
// its database in "$db").
std::vector<std::uint8_t> encode_command(std::int32_t request_id,
                                         std::span<const std::uint8_t> command);

// The length of the whole message that a header announces; refused below the smallest OP_MSG
// or above `largest`.
Result<std::size_t> message_length(std::span<const std::uint8_t> header,
                                   std::size_t largest = kLargestMessage);

// The bytes of the document in a reply's body section, which point into `message`; refused when
// the message answers another request, is not an OP_MSG, or does not hold one whole document.
Result<std::span<const std::uint8_t>> reply_document(std::span<const std::uint8_t> message,
                                                     std::int32_t request_id);

}  // namespace lib::mongo::wire
