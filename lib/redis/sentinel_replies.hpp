// What the sentinels of a sentinel-managed set and its data nodes answer, read into addresses
// and roles: the announcement that the primary moved, the sentinel's answer naming the primary,
// and a server's ROLE. The bytes come from the network; an answer that is not exactly of the
// expected form is refused, never read as a default.
#pragma once

#include <optional>
#include <string_view>

#include "lib/redis/error.hpp"
#include "lib/redis/options.hpp"
#include "lib/redis/reply.hpp"

namespace lib::redis {

// The new address that a message of the "+switch-master" channel gives for master_name; none for
// any other message or master, for an announcement whose fields are not five non-empty ones, and
// for a host with blanks or control characters.
std::optional<Address> switched_to(const Reply& message, std::string_view master_name);

// The address in a sentinel's answer to SENTINEL GET-MASTER-ADDR-BY-NAME master_name; a kServer
// failure when it knows no master of that name, a kProtocol failure when the answer is not a
// host (not empty, without blanks or control characters) and a port.
Outcome<Address> primary_address(const Reply& reply, std::string_view master_name);

// Whether a server's answer to ROLE says that it is the primary: a kServer failure naming the
// role it says instead, a kProtocol failure when the answer names no role.
Outcome<void> primary_role(const Reply& reply);

}  // namespace lib::redis
