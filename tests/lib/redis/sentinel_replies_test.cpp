/*
 * Feeds hand-built Reply values to three parsers, so no server is needed. switched_to takes the
 * new address out of a failover announcement, primary_address reads a sentinel's answer about a
 * master, and primary_role judges an answer to ROLE. Small builders make the replies, and each
 * test walks a table whose label is put into the failure text. switched_to answers an optional, so
 * an unusable message is just empty, while the other two answer an Outcome whose error kind and
 * message are compared as well.
 */
#include "lib/redis/sentinel_replies.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lib::redis {
namespace {

using Kind = CommandError::Kind;

Reply text(std::string value) {
  return Reply{.type = Reply::Type::kBulkString, .text = std::move(value)};
}

Reply array(std::vector<Reply> elements) {
  return Reply{.type = Reply::Type::kArray, .elements = std::move(elements)};
}

// A channel message is three bulk strings: the word "message", the channel and the payload. The
// outer type is a parameter because the same three elements can come as an array or as a push, and
// switched_to has to read both.
Reply message(Reply::Type type, std::string channel, std::string payload) {
  return Reply{.type = type,
               .elements = {text("message"), text(std::move(channel)), text(std::move(payload))}};
}

Reply announcement(std::string payload) {
  return message(Reply::Type::kArray, "+switch-master", std::move(payload));
}

TEST(SwitchedTo, ReadsTheNewAddressOfItsOwnMasterOnly) {
  const struct {
    const char* what;
    Reply message;
    std::optional<Address> expected;
  } cases[] = {
      {"array", announcement("mymaster 10.0.0.1 6379 ::1 6380"), Address{"::1", 6380}},
      {"push", message(Reply::Type::kPush, "+switch-master", "mymaster 10.0.0.1 1 10.0.0.2 2"),
       Address{"10.0.0.2", 2}},
      {"another master", announcement("other a 1 b 2"), std::nullopt},
      {"a prefix of the name", announcement("my a 1 b 2"), std::nullopt},
      {"another channel", message(Reply::Type::kArray, "+sdown", "mymaster a 1 b 2"), std::nullopt},
      {"fields missing", announcement("mymaster a 1 b"), std::nullopt},
      {"a bad port", announcement("mymaster a 1 b 70000"), std::nullopt},
      // Two blanks in a row leave a field empty; an empty host is not the local one.
      {"an empty new host", announcement("mymaster 127.0.0.1 6379  6380"), std::nullopt},
      {"an empty old host", announcement("mymaster  6379 10.0.0.2 6380"), std::nullopt},
      {"an empty master name", announcement(" 127.0.0.1 6379 10.0.0.2 6380"), std::nullopt},
      {"a trailing blank", announcement("mymaster 127.0.0.1 6379 10.0.0.2 6380 "), std::nullopt},
      {"a control character in the host", announcement("mymaster a 1 10.0.0.2\t 6380"),
       std::nullopt},
      {"the confirmation",
       Reply{.type = Reply::Type::kPush,
             .elements = {text("subscribe"), text("+switch-master"),
                          Reply{.type = Reply::Type::kInteger, .integer = 1}}},
       std::nullopt},
      {"a pong", Reply{.type = Reply::Type::kSimpleString, .text = "PONG"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing the optionals covers both outcomes at once: two empty ones are equal, and an empty
    // one never equals an address.
    EXPECT_EQ(switched_to(c.message, "mymaster"), c.expected);
  }
}

// Only an array of two texts counts as an address, and either string type will do for them. A null
// reply means that the sentinel does not know the name, which is kServer; a reply of the wrong
// shape or with unusable values is kProtocol. The port has to be text from 1 to 65535, so both 0
// and 65536 are refused, and so is the integer 6380.
TEST(PrimaryAddress, OnlyAHostAndAPortAreAnAddress) {
  const struct {
    const char* what;
    Reply reply;
    std::optional<Address> expected;
    // Rows that expect an address fill this in too, but the loop does not read it for them.
    Kind kind;  // without an address
    std::string message;
  } cases[] = {
      {"host and port", array({text("10.0.0.7"), text("6380")}), Address{"10.0.0.7", 6380},
       Kind::kProtocol, ""},
      {"simple strings",
       array({Reply{.type = Reply::Type::kSimpleString, .text = "::1"},
              Reply{.type = Reply::Type::kSimpleString, .text = "1"}}),
       Address{"::1", 1}, Kind::kProtocol, ""},
      {"no master of the name", Reply{.type = Reply::Type::kNull}, std::nullopt, Kind::kServer,
       "redis: the sentinel knows no master \"mymaster\""},
      {"an empty host", array({text(""), text("6380")}), std::nullopt, Kind::kProtocol,
       "redis: the sentinel answered the host \"\""},
      {"a host with a blank", array({text("10.0.0.7 6380"), text("6380")}), std::nullopt,
       Kind::kProtocol, "redis: the sentinel answered the host \"10.0.0.7 6380\""},
      {"a host with a control character", array({text("10.0.0.7\n"), text("6380")}), std::nullopt,
       Kind::kProtocol, "redis: the sentinel answered the host \"10.0.0.7\\n\""},
      {"port zero", array({text("10.0.0.7"), text("0")}), std::nullopt, Kind::kProtocol,
       "redis: the sentinel answered the port 0"},
      {"a port past 65535", array({text("10.0.0.7"), text("65536")}), std::nullopt, Kind::kProtocol,
       "redis: the sentinel answered the port 65536"},
      {"one element", array({text("10.0.0.7")}), std::nullopt, Kind::kProtocol,
       "redis: the sentinel did not answer an address"},
      {"a port as an integer",
       array({text("10.0.0.7"), Reply{.type = Reply::Type::kInteger, .integer = 6380}}),
       std::nullopt, Kind::kProtocol, "redis: the sentinel did not answer an address"},
      {"a text", text("10.0.0.7:6380"), std::nullopt, Kind::kProtocol,
       "redis: the sentinel did not answer an address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome<Address> address = primary_address(c.reply, "mymaster");
    if (c.expected) {
      // ASSERT leaves the test here, because reading the address of a failed Outcome on the next
      // line would not be valid.
      ASSERT_TRUE(address.ok()) << address.error().message;
      EXPECT_EQ(*address, *c.expected);
    } else {
      ASSERT_FALSE(address.ok());
      EXPECT_EQ(address.error().kind, c.kind);
      // The whole text is compared, which also pins the quoting: a line feed in the host must show
      // up in the message as a backslash and an n, so that the message stays on one line.
      EXPECT_EQ(address.error().message, c.message);
    }
  }
}

// Only the first element of the array decides; what follows differs from role to role, and the
// replica row even has another number type of elements than the master row. A role that is named
// but is not "master" is kServer, since the server answered properly. An answer without a text in
// first place is kProtocol, and that includes the bare text "master" outside an array.
TEST(PrimaryRole, OnlyMasterIsThePrimary) {
  const struct {
    const char* what;
    Reply reply;
    std::optional<Kind> kind;  // none: the primary
    std::string message;
  } cases[] = {
      {"master", array({text("master"), Reply{.type = Reply::Type::kInteger}, array({})}),
       std::nullopt, ""},
      {"a replica", array({text("slave"), text("10.0.0.7"), text("6379")}), Kind::kServer,
       "redis: the server's role is slave"},
      {"a sentinel", array({text("sentinel"), array({})}), Kind::kServer,
       "redis: the server's role is sentinel"},
      {"an empty array", array({}), Kind::kProtocol, "redis: ROLE did not answer a role"},
      {"a role that is no text", array({Reply{.type = Reply::Type::kInteger}}), Kind::kProtocol,
       "redis: ROLE did not answer a role"},
      {"a text alone", text("master"), Kind::kProtocol, "redis: ROLE did not answer a role"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome<void> role = primary_role(c.reply);
    EXPECT_EQ(role.ok(), !c.kind.has_value());
    if (c.kind) {
      EXPECT_EQ(role.error().kind, *c.kind);
      EXPECT_EQ(role.error().message, c.message);
    }
  }
}

}  // namespace
}  // namespace lib::redis
