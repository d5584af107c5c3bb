// The connections that each client address holds open, for a cap per client: a slot is taken
// when a connection is accepted and given back when it ends, once per connection and from
// whichever thread it ends on, never per request.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <mutex>
#include <unordered_map>

namespace lib::http {

class ClientSlots {
 public:
  // At most `cap` slots per address; cap is at least 1.
  explicit ClientSlots(std::size_t cap) : cap_(cap) {}
  ClientSlots(const ClientSlots&) = delete;
  ClientSlots& operator=(const ClientSlots&) = delete;

  // Takes a slot for a new connection from the address; false, taking none, when the address
  // holds the cap already.
  bool take(const boost::asio::ip::address& address);

  // Gives back a slot that take() gave for the address.
  void give_back(const boost::asio::ip::address& address);

  // The slots the address holds now.
  std::size_t held(const boost::asio::ip::address& address) const;

 private:
  const std::size_t cap_;
  mutable std::mutex mutex_;
  // Only addresses that hold a slot, so the table never outgrows the open connections.
  std::unordered_map<boost::asio::ip::address, std::size_t> held_;
};

}  // namespace lib::http
