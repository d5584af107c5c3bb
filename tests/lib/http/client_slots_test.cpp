#include "lib/http/client_slots.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <string>
#include <thread>
#include <vector>

namespace lib::http {
namespace {

using boost::asio::ip::make_address;

TEST(ClientSlots, EachAddressHoldsAtMostTheCapUntilItGivesSlotsBack) {
  ClientSlots slots(2, 64);
  const auto a = make_address("127.0.0.1");
  const auto b = make_address("::1");
  EXPECT_TRUE(slots.take(a));
  EXPECT_TRUE(slots.take(a));
  EXPECT_FALSE(slots.take(a));
  EXPECT_EQ(slots.held(a), 2u);
  EXPECT_TRUE(slots.take(b));
  EXPECT_EQ(slots.held(b), 1u);
  slots.give_back(a);
  EXPECT_EQ(slots.held(a), 1u);
  EXPECT_TRUE(slots.take(a));
  EXPECT_FALSE(slots.take(a));
  slots.give_back(a);
  slots.give_back(a);
  EXPECT_EQ(slots.held(a), 0u);
  EXPECT_EQ(slots.held(b), 1u);
}

// The addresses of one IPv6 network, and an IPv4 address however it is written, are one client.
TEST(ClientSlots, TheAddressesOfOneClientShareItsSlots) {
  struct Case {
    unsigned prefix;
    std::string first;
    std::string second;
    bool shared;
  };
  const Case cases[] = {
      {64, "2001:db8:0:1::1", "2001:db8:0:1:ffff:ffff:ffff:ffff", true},
      {64, "2001:db8:0:1::1", "2001:db8:0:2::1", false},
      {48, "2001:db8:0:1::1", "2001:db8:0:ffff::1", true},
      {48, "2001:db8:0:1::1", "2001:db8:1:1::1", false},
      {128, "2001:db8:0:1::1", "2001:db8:0:1::2", false},
      {128, "2001:db8:0:1::1", "2001:db8:0:1::1", true},
      {64, "192.0.2.7", "::ffff:192.0.2.7", true},
      {64, "192.0.2.7", "192.0.2.8", false},
      {64, "::ffff:192.0.2.7", "::ffff:192.0.2.8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " " + c.second + " /" + std::to_string(c.prefix));
    ClientSlots slots(1, c.prefix);
    const auto first = make_address(c.first);
    const auto second = make_address(c.second);
    ASSERT_TRUE(slots.take(first));
    EXPECT_EQ(slots.take(second), !c.shared);
    EXPECT_EQ(slots.held(second), 1u);
    slots.give_back(second);
    EXPECT_EQ(slots.held(first), c.shared ? 0u : 1u);
  }
}

// Taken on one thread and given back on others, as the accepting loop and the loops that the
// connections end on do it.
TEST(ClientSlots, CountsStayExactAcrossThreads) {
  constexpr int kRounds = 20000;
  ClientSlots slots(kRounds, 64);
  const auto address = make_address("10.0.0.1");
  for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(slots.take(address));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds / 4; ++i) slots.give_back(address);
    });
  }
  for (int i = 0; i < kRounds; ++i) {
    if (!slots.take(make_address("10.0.0.2"))) ADD_FAILURE();
    slots.give_back(make_address("10.0.0.2"));
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(slots.held(address), 0u);
  EXPECT_EQ(slots.held(make_address("10.0.0.2")), 0u);
}

}  // namespace
}  // namespace lib::http
