/*
 * Counts the slots of each client network in one table under a mutex. Taking, giving back and
 * looking up derive the key alike, so a slot returns to the entry it came from.
 */
#include "lib/http/client_slots.hpp"

#include "lib/http/client_prefix.hpp"

namespace lib::http {

bool ClientSlots::take(const boost::asio::ip::address& address) {
  const boost::asio::ip::address client = client_network(address, ipv6_prefix_);
  const std::lock_guard lock(mutex_);
  // A new client starts at 0, below any cap of at least 1, so a refusal leaves no empty entry.
  std::size_t& held = held_.try_emplace(client, 0).first->second;
  if (held >= cap_) return false;
  ++held;
  return true;
}

void ClientSlots::give_back(const boost::asio::ip::address& address) {
  const boost::asio::ip::address client = client_network(address, ipv6_prefix_);
  const std::lock_guard lock(mutex_);
  const auto it = held_.find(client);
  if (it != held_.end() && --it->second == 0) held_.erase(it);
}

std::size_t ClientSlots::held(const boost::asio::ip::address& address) const {
  const boost::asio::ip::address client = client_network(address, ipv6_prefix_);
  const std::lock_guard lock(mutex_);
  const auto it = held_.find(client);
  return it == held_.end() ? 0 : it->second;
}

}  // namespace lib::http
