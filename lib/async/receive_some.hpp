// A receive on a stream socket that tells the reactor when it emptied the socket.
//
// Asio's reactor tries a receive at once when one starts, before it waits for the socket, and
// stops trying first only after a receive that found the end of the stream. A client that sends
// its next request only once it has read the answer makes the receive after each answer find
// nothing: a system call per request that only says "not yet". This receive reports, as the
// reactor's own operations may, that it read less than it had room for and so left the socket
// empty; the reactor then queues the next receive without trying first, until the socket
// reports new data, which sets it trying first again. So a receive that follows an emptying one
// costs no system call until there is something to read, and one that follows new data reads
// at once.
//
// The operation lives inside Asio's reactor, whose interface for this is Asio's own detail
// namespace: it is written against the Boost release that the build requires (checked below),
// and the socket tests run every path of it (data at once, data later, the end of the stream, a
// reset, a cancel and a close while it waits). It has no per-operation cancellation: the socket's
// cancel() and close() end it.
#pragma once

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <boost/version.hpp>
#include <cstddef>
#include <utility>

// A new Boost release may change the reactor's operations: compare ReceiveOp with that release's
// reactive_socket_recv_op before raising this.
static_assert(BOOST_VERSION / 100 == 1081, "ReceiveOp follows the reactor of Boost 1.81");

namespace lib::async {

namespace receive_detail {

namespace adetail = boost::asio::detail;

template <class Handler, class IoExecutor>
class ReceiveOp : public adetail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(ReceiveOp);

  ReceiveOp(adetail::socket_type socket, boost::asio::mutable_buffer buffer, Handler& handler,
            const IoExecutor& io_executor)
      : reactor_op(boost::system::error_code(), &ReceiveOp::perform_receive, &ReceiveOp::complete),
        socket_(socket),
        buffer_(buffer),
        handler_(std::move(handler)),
        work_(handler_, io_executor) {}

 private:
  static status perform_receive(reactor_op* base) {
    auto* op = static_cast<ReceiveOp*>(base);
    if (!adetail::socket_ops::non_blocking_recv1(op->socket_, op->buffer_.data(),
                                                 op->buffer_.size(), 0, true, op->ec_,
                                                 op->bytes_transferred_)) {
      return not_done;
    }
    // Less than the room, the end of the stream included: the socket holds nothing more now.
    return op->bytes_transferred_ < op->buffer_.size() ? done_and_exhausted : done;
  }

  static void complete(void* owner, adetail::operation* base, const boost::system::error_code&,
                       std::size_t) {
    auto* op = static_cast<ReceiveOp*>(base);
    ptr p = {adetail::addressof(op->handler_), op, op};
    adetail::handler_work<Handler, IoExecutor> work(std::move(op->work_));
    // The handler is moved out before the operation's memory goes back, since a part of the
    // handler may own that memory.
    adetail::binder2<Handler, boost::system::error_code, std::size_t> handler(
        op->handler_, op->ec_, op->bytes_transferred_);
    p.h = adetail::addressof(handler.handler_);
    p.reset();
    if (owner) {
      adetail::fenced_block fence(adetail::fenced_block::half);
      work.complete(handler, handler.handler_);
    }
  }

  adetail::socket_type socket_;
  boost::asio::mutable_buffer buffer_;
  Handler handler_;
  adetail::handler_work<Handler, IoExecutor> work_;
};

// The socket's implementation, which basic_socket keeps protected for its own services.
template <class Protocol, class Executor>
struct SocketAccess : boost::asio::basic_stream_socket<Protocol, Executor> {
  static auto& implementation(boost::asio::basic_stream_socket<Protocol, Executor>& socket) {
    return (socket.*(&SocketAccess::impl_)).get_implementation();
  }
};

}  // namespace receive_detail

// Reads what the socket holds, at most buffer's size, waiting for something when it holds
// nothing; completes with (error_code, bytes read) as async_read_some does.
template <class Protocol, class Executor, class Token>
auto async_receive_some(boost::asio::basic_stream_socket<Protocol, Executor>& socket,
                        boost::asio::mutable_buffer buffer, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [&socket, buffer](auto handler) {
        namespace adetail = boost::asio::detail;
        using Handler = decltype(handler);
        using Op = receive_detail::ReceiveOp<Handler, Executor>;
        if (buffer.size() == 0) {
          boost::asio::post(socket.get_executor(),
                            adetail::bind_handler(std::move(handler), boost::system::error_code(),
                                                  std::size_t{0}));
          return;
        }
        auto& impl = receive_detail::SocketAccess<Protocol, Executor>::implementation(socket);
        auto& reactor = boost::asio::use_service<adetail::reactor>(
            boost::asio::query(socket.get_executor(), boost::asio::execution::context));
        const bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
        typename Op::ptr p = {adetail::addressof(handler), Op::ptr::allocate(handler), nullptr};
        p.p = new (p.v) Op(impl.socket_, buffer, handler, socket.get_executor());
        if ((impl.state_ & adetail::socket_ops::non_blocking) == 0 &&
            !adetail::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true,
                                                            p.p->ec_)) {
          reactor.post_immediate_completion(p.p, is_continuation);
        } else {
          reactor.start_op(adetail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p,
                           is_continuation, true);
        }
        p.v = p.p = nullptr;
      },
      token);
}

}  // namespace lib::async
