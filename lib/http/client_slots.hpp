// The connections that each client holds open, for a cap per client: a slot is taken when a
// connection is accepted and given back when it ends, once per connection and from whichever
// thread it ends on, never per request. The client of an address is its network as
// client_network gives it, so the addresses of one IPv6 network share their slots.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <mutex>
#include <unordered_map>

namespace lib::http {

class ClientSlots {
 public:
  // At most `cap` slots per client; cap is at least 1. An IPv6 client is the network of its
  // address's first `ipv6_prefix` bits (at most 128).
  ClientSlots(std::size_t cap, unsigned ipv6_prefix) : cap_(cap), ipv6_prefix_(ipv6_prefix) {}
  ClientSlots(const ClientSlots&) = delete;
  ClientSlots& operator=(const ClientSlots&) = delete;

  // Takes a slot for a new connection from the address; false, taking none, when its client
  // holds the cap already.
  bool take(const boost::asio::ip::address& address);

  // Gives back a slot that take() gave for the address.
  void give_back(const boost::asio::ip::address& address);

  // The slots the address's client holds now.
  std::size_t held(const boost::asio::ip::address& address) const;

 private:
  const std::size_t cap_;
  const unsigned ipv6_prefix_;
  mutable std::mutex mutex_;
  // Only clients that hold a slot, so the table never outgrows the open connections.
  std::unordered_map<boost::asio::ip::address, std::size_t> held_;
};

}  // namespace lib::http
