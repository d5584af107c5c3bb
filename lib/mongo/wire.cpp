/*
 * Frames a command as an OP_MSG request and finds the document inside a reply, without copying the
 * reply. A reader can learn from the header alone how many bytes to wait for, then hand over the
 * complete message. The reply is narrowed from message to section to document, and each length it
 * announces is checked before anything is read or cut by it.
 */
#include "lib/mongo/wire.hpp"

#include <string>

namespace lib::mongo::wire {

namespace {

constexpr std::int32_t kOpMsg = 2013;
// Header, flags and the section's kind byte before the smallest document (5 bytes).
constexpr std::size_t kSmallestMessage = kHeaderSize + 4 + 1 + 5;
// Flags of a reply: a CRC-32C trails the sections; more messages follow without a request.
constexpr std::uint32_t kChecksumPresent = 1U << 0;
constexpr std::uint32_t kMoreToCome = 1U << 1;
constexpr std::uint8_t kBodySection = 0;

// Lowest byte first, whatever the CPU's own order: 2013 is written as DD 07 00 00.
void put_int32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The caller makes sure that four bytes stand at `offset`; nothing is checked here.
std::uint32_t int32_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[offset + static_cast<std::size_t>(i)];
  return value;
}

}  // namespace

std::vector<std::uint8_t> encode_command(std::int32_t request_id,
                                         std::span<const std::uint8_t> command) {
  // The announced length counts the header too: a 5-byte command gives 16 + 4 + 1 + 5 = 26.
  const auto length = static_cast<std::uint32_t>(kHeaderSize + 4 + 1 + command.size());
  std::vector<std::uint8_t> out;
  out.reserve(length);
  put_int32(out, length);
  put_int32(out, static_cast<std::uint32_t>(request_id));
  // The id being answered: zero, since a request answers nothing.
  put_int32(out, 0);
  put_int32(out, kOpMsg);
  put_int32(out, 0);
  out.push_back(kBodySection);
  out.insert(out.end(), command.begin(), command.end());
  return out;
}

Result<std::size_t> message_length(std::span<const std::uint8_t> header, std::size_t largest) {
  if (header.size() < kHeaderSize) return Error::Corruption("mongo wire: header cut short");
  const std::size_t length = int32_at(header, 0);
  // The length is read as unsigned, so a negative one becomes at least 2,147,483,648 and exceeds
  // the default limit.
  if (length < kSmallestMessage || length > largest) {
    return Error::Corruption("mongo wire: message length " + std::to_string(length) +
                             " out of range");
  }
  return length;
}

Result<std::span<const std::uint8_t>> reply_document(std::span<const std::uint8_t> message,
                                                     std::int32_t request_id) {
  const Result<std::size_t> length = message_length(message);
  if (!length) return length.error();
  // From here the message is known to hold at least kSmallestMessage bytes, so the fixed offsets
  // below lie inside it.
  if (*length != message.size())
    return Error::Corruption("mongo wire: message length does not match");
  if (int32_at(message, 8) != static_cast<std::uint32_t>(request_id)) {
    return Error::Corruption("mongo wire: reply to another request");
  }
  if (int32_at(message, 12) != static_cast<std::uint32_t>(kOpMsg)) {
    return Error::Corruption("mongo wire: reply is not an OP_MSG");
  }
  const std::uint32_t flags = int32_at(message, kHeaderSize);
  if ((flags & kMoreToCome) != 0)
    return Error::Corruption("mongo wire: reply announces more replies");
  std::size_t end = message.size();
  // The checksum belongs to no section, so the document has to end before it. A 26-byte message
  // with this flag leaves 22, which the next check refuses.
  if ((flags & kChecksumPresent) != 0) end -= 4;
  const std::size_t section = kHeaderSize + 4;
  if (end < section + 1 + 5 || message[section] != kBodySection) {
    return Error::Corruption("mongo wire: reply does not start with its body");
  }
  const std::size_t document = section + 1;
  const std::size_t document_length = int32_at(message, document);
  // Five bytes are the document's own length field and its closing zero. The subtraction cannot
  // wrap, because the check above left at least five bytes after `document`.
  if (document_length < 5 || document_length > end - document) {
    return Error::Corruption("mongo wire: reply document length out of range");
  }
  return message.subspan(document, document_length);
}

}  // namespace lib::mongo::wire
