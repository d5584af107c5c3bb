// libFuzzer target: what sentinels and data nodes answer, read from arbitrary bytes, must never
// crash, and an address read from it must be one to dial as it stands: a host that is not empty
// and holds no blank or control character, a port from 1 to 65535. The bytes are read twice: as
// replies (the sentinel's naming of the primary, ROLE, the subscription's messages) and as the text
// of a
// "+switch-master" announcement, which replies read from arbitrary bytes seldom reach.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "lib/redis/reply_budget.hpp"
#include "lib/redis/resp.hpp"
#include "lib/redis/sentinel_replies.hpp"

namespace {

using lib::redis::Address;
using lib::redis::Outcome;
using lib::redis::ParseResult;
using lib::redis::Reply;

constexpr std::string_view kMaster = "mymaster";

Reply text(std::string_view value) {
  Reply reply;
  reply.type = Reply::Type::kBulkString;
  reply.text = std::string(value);
  return reply;
}

void check(const Address& address) {
  if (address.host.empty() || address.port == 0) std::abort();
  for (const char c : address.host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte == 0x7f) std::abort();
  }
}

void check_announcement(std::string_view bytes) {
  Reply message;
  message.type = Reply::Type::kArray;
  message.elements = {text("message"), text("+switch-master"), text(bytes)};
  const std::optional<Address> moved = lib::redis::switched_to(message, kMaster);
  if (!moved) return;
  check(*moved);
  // The master's own announcement, with the new host as its fourth field.
  if (bytes.substr(0, kMaster.size() + 1) != std::string(kMaster) + " " ||
      bytes.find(" " + moved->host + " ") == std::string_view::npos) {
    std::abort();
  }
}

void check_reply(const Reply& reply) {
  if (const std::optional<Address> moved = lib::redis::switched_to(reply, kMaster)) check(*moved);
  const Outcome<Address> named = lib::redis::primary_address(reply, kMaster);
  if (named) {
    check(*named);
    if (reply.elements.size() != 2 || named->host != reply.elements[0].text) std::abort();
  }
  const Outcome<void> role = lib::redis::primary_role(reply);
  if (role && (reply.elements.empty() || reply.elements.front().text != "master")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_announcement(bytes);

  lib::redis::ReplyBudget budget(lib::redis::kReplyBudgetBytes);
  lib::redis::ReplyReader reader(lib::redis::ReplyLimits{.budget = &budget});
  reader.feed(bytes);
  for (ParseResult r = reader.next(); r.status == ParseResult::Status::kComplete;
       r = reader.next()) {
    check_reply(r.reply);
  }
  return 0;
}
