#include "lib/async/receive_some.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// A connected pair on loopback: `server` is read with the receive under test, `client` is
// written to and closed by the test directly.
class ReceiveSome : public ::testing::Test {
 protected:
  struct Received {
    error_code ec;
    std::string data;
  };

  ReceiveSome() : server(io), client(io) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }

  // Starts a receive into a buffer of `room` bytes; its result is set once it completes.
  void start(std::optional<Received>& result, std::size_t room = 64) {
    buffer.assign(room, '\0');
    lib::async::async_receive_some(server, asio::buffer(buffer),
                                   [this, &result](const error_code& ec, std::size_t n) {
                                     result = Received{ec, buffer.substr(0, n)};
                                   });
  }

  // Runs the loop until `result` is set, or for at most two seconds.
  void run_until(const std::optional<Received>& result) {
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (!result && std::chrono::steady_clock::now() < until) {
      io.run_one_for(20ms);
    }
    io.restart();
  }

  Received receive(std::size_t room = 64) {
    std::optional<Received> result;
    start(result, room);
    run_until(result);
    EXPECT_TRUE(result) << "the receive did not complete";
    return result.value_or(Received{asio::error::timed_out, {}});
  }

  void send(std::string_view text) { asio::write(client, asio::buffer(text)); }

  asio::io_context io;
  tcp::socket server;
  tcp::socket client;
  std::string buffer;
};

TEST_F(ReceiveSome, ReadsWhatIsThereAndWaitsForWhatComesAfterTheSocketWasEmptied) {
  send("first");
  const Received first = receive();
  EXPECT_FALSE(first.ec);
  EXPECT_EQ(first.data, "first");

  // Emptied: the next receive waits, and completes once the client writes.
  std::optional<Received> waiting;
  start(waiting);
  io.run_for(50ms);
  io.restart();
  EXPECT_FALSE(waiting);
  send("second");
  run_until(waiting);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->data, "second");

  // Data that arrives while no receive waits, and that the loop has seen, is read at once.
  send("third");
  io.run_for(50ms);
  io.restart();
  EXPECT_EQ(receive().data, "third");

  // Data that arrives while no receive waits, and that the loop has not seen yet.
  send("fourth");
  EXPECT_EQ(receive().data, "fourth");
}

TEST_F(ReceiveSome, WhatDidNotFitIsReadByTheNextReceiveWithoutNewData) {
  send("0123456789");
  EXPECT_EQ(receive(4).data, "0123");
  EXPECT_EQ(receive(4).data, "4567");
  EXPECT_EQ(receive(4).data, "89");
}

TEST_F(ReceiveSome, TheEndOfTheStreamIsAnErrorAfterWhatCameBeforeIt) {
  send("last");
  client.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(receive().data, "last");
  const Received end = receive();
  EXPECT_EQ(end.ec, asio::error::eof);
  EXPECT_EQ(end.data, "");
}

TEST_F(ReceiveSome, AResetWhileWaitingEndsTheReceive) {
  send("x");
  receive();
  std::optional<Received> waiting;
  start(waiting);
  io.run_for(20ms);
  io.restart();
  client.set_option(asio::socket_base::linger(true, 0));
  client.close();
  run_until(waiting);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->ec, asio::error::connection_reset);
}

TEST_F(ReceiveSome, CancelAndCloseEndAWaitingReceive) {
  for (const bool close : {false, true}) {
    std::optional<Received> waiting;
    start(waiting);
    io.run_for(20ms);
    io.restart();
    ASSERT_FALSE(waiting);
    error_code ignored;
    if (close) {
      server.close(ignored);
    } else {
      server.cancel(ignored);
    }
    run_until(waiting);
    ASSERT_TRUE(waiting) << "close " << close;
    EXPECT_EQ(waiting->ec, asio::error::operation_aborted) << "close " << close;
  }
}

TEST_F(ReceiveSome, AnEmptyBufferCompletesAtOnceAndASocketInBlockingModeIsReadToo) {
  const Received empty = receive(0);
  EXPECT_FALSE(empty.ec);
  EXPECT_EQ(empty.data, "");

  // The accepted socket is in blocking mode for its user; the receive must not block the loop.
  ASSERT_FALSE(server.non_blocking());
  send("late");
  EXPECT_EQ(receive().data, "late");
  EXPECT_FALSE(server.non_blocking());
}

}  // namespace
