#include "lib/redis/sentinel_replies.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lib/core/quote.hpp"

namespace lib::redis {

namespace {

CommandError unexpected(std::string what) {
  return CommandError{CommandError::Kind::kProtocol, "redis: " + std::move(what), std::nullopt};
}

std::optional<std::uint16_t> port_number(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool is_text(const Reply& reply) {
  return reply.type == Reply::Type::kBulkString || reply.type == Reply::Type::kSimpleString;
}

// A host as sentinels name one, an address or a name: not empty, which would be dialled as the
// local host, and without blanks or control characters, which no host has.
bool is_host(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > ' ' && byte != 0x7f;
  });
}

// An array or a push of the protocol's two versions.
bool is_sequence(const Reply& reply) {
  return reply.type == Reply::Type::kArray || reply.type == Reply::Type::kPush;
}

}  // namespace

std::optional<Address> switched_to(const Reply& message, std::string_view master_name) {
  if (!is_sequence(message) || message.elements.size() != 3 ||
      message.elements[0].text != "message" || message.elements[1].text != "+switch-master") {
    return std::nullopt;
  }
  // "<master name> <old ip> <old port> <new ip> <new port>", one blank between fields: two
  // blanks in a row, or one at either end, leave a field empty, and an empty host would be
  // dialled as the local one.
  const std::string_view text = message.elements[2].text;
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t blank = text.find(' ', start);
    fields.push_back(text.substr(start, blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  if (fields.size() != 5 || fields[0] != master_name ||
      std::any_of(fields.begin(), fields.end(), [](std::string_view f) { return f.empty(); }) ||
      !is_host(fields[3])) {
    return std::nullopt;
  }
  const std::optional<std::uint16_t> port = port_number(fields[4]);
  if (!port) return std::nullopt;
  return Address{std::string(fields[3]), *port};
}

Outcome<Address> primary_address(const Reply& reply, std::string_view master_name) {
  if (reply.type == Reply::Type::kNull) {
    return CommandError{CommandError::Kind::kServer,
                        "redis: the sentinel knows no master " + lib::quote(master_name),
                        std::nullopt};
  }
  if (reply.type != Reply::Type::kArray || reply.elements.size() != 2 ||
      !is_text(reply.elements[0]) || !is_text(reply.elements[1])) {
    return unexpected("the sentinel did not answer an address");
  }
  if (!is_host(reply.elements[0].text)) {
    return unexpected("the sentinel answered the host " + lib::quote(reply.elements[0].text));
  }
  const std::optional<std::uint16_t> port = port_number(reply.elements[1].text);
  if (!port) return unexpected("the sentinel answered the port " + reply.elements[1].text);
  return Address{reply.elements[0].text, *port};
}

Outcome<void> primary_role(const Reply& reply) {
  if (reply.type != Reply::Type::kArray || reply.elements.empty() ||
      !is_text(reply.elements.front())) {
    return unexpected("ROLE did not answer a role");
  }
  if (reply.elements.front().text != "master") {
    return CommandError{CommandError::Kind::kServer,
                        "redis: the server's role is " + reply.elements.front().text, std::nullopt};
  }
  return {};
}

}  // namespace lib::redis
