#include "rest-api/controler/auth.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <utility>
#include <variant>

#include "lib/core/clock.hpp"
#include "lib/http/peer.hpp"
#include "lib/metrics/gauge_hold.hpp"
#include "lib/process/output.hpp"
#include "lib/trace/span.hpp"
#include "models/records.hpp"
#include "models/requests.hpp"
#include "rest-api/services/register.hpp"
#include "rest-api/services/register_validation.hpp"
#include "utils/answers.hpp"
#include "utils/metrics.hpp"
#include "utils/restapiType.hpp"
#include "utils/route_metrics.hpp"

namespace controler {

namespace {

// Clients learn of a stored registration only after this wait.
constexpr auto kRegistrationWait = std::chrono::seconds(20);

models::PreusersMongo PreuserFromRequest(const models::CreateUser& request) {
  models::PreusersMongo pre;
  pre.Username = request.Username;
  pre.UUID = request.UUID;
  pre.Email = request.Email;
  pre.HashPassword = request.Password;
  pre.PhoneNumber = request.PhoneNumber;
  // CheckAndWritePreuser sets CreatedDate from its own reading of the clock, taken after this
  // one.
  pre.UpdateDate = std::chrono::system_clock::now();
  pre.VerifySentCount = 1;
  return pre;
}

// A registration whose client has gone. Nobody reads the answer; its status tells the request
// metrics what became of it.
lib::Status Abandoned(lib::http::Answer& w) {
  w.write_status(utils::kClientClosedRequest);
  return lib::Status{};
}

}  // namespace

boost::asio::awaitable<lib::Status> RegisterNewAccount(lib::http::Answer& w,
                                                       const lib::http::Request& r) {
  if (r.method_string() != "POST") co_return lib::Status{};
  const models::CreateUser request = models::DecodeCreateUser(r.body());

  if (auto [valid, refusal] = services::CheckAndValidRegisterFiled(request); !valid) {
    co_return utils::WriteAnswer(w, *refusal);
  }
  // From here on the registration costs a hash and a wait: a client that has gone is noticed,
  // so that neither is spent on it.
  lib::http::Peer& peer = w.peer();
  peer.watch();
  if (peer.gone()) {
    services::LogAbandoned();
    co_return Abandoned(w);
  }
  if (auto [refused, refusal] =
          co_await services::CheckAccountValid(request.Username, request.Email);
      refused) {
    co_return utils::WriteAnswer(w, *refusal);
  }

  const services::PreuserWrite written =
      co_await services::CheckAndWritePreuser(PreuserFromRequest(request), peer);
  switch (written.failure) {
    case services::PreuserWriteFailure::kBusy:
      co_return utils::WriteRetryAnswer(w, utils::ServiceBusy(),
                                        static_cast<std::uint64_t>(written.retry_after.count()));
    case services::PreuserWriteFailure::kLookup:
      co_return utils::WriteAnswer(w, utils::InternalError());
    case services::PreuserWriteFailure::kAbandoned:
      co_return Abandoned(w);
    case services::PreuserWriteFailure::kNone:
    case services::PreuserWriteFailure::kPasswordRefused:
    case services::PreuserWriteFailure::kStore:
      break;
  }
  lib::process::print_line("counter " + std::to_string(written.count));
  lib::process::print_line("timerCreate " + lib::clock::format(written.time));

  {
    // A client that closes during the wait frees its connection at once; what was written
    // stays written.
    using namespace boost::asio::experimental::awaitable_operators;
    const lib::metrics::GaugeHold waiting(utils::Metrics().RegistrationsWaiting());
    lib::trace::Span hold =
        lib::trace::Span::child("registration hold", lib::trace::SpanKind::kInternal);
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, kRegistrationWait);
    // Named rather than temporaries inside the co_await (CONTRIBUTING.md, "Arguments of awaited
    // calls").
    boost::asio::awaitable<void> expiry = wait.async_wait(boost::asio::use_awaitable);
    boost::asio::awaitable<void> close = peer.closed();
    boost::asio::awaitable<std::variant<std::monostate, std::monostate>> first =
        std::move(expiry) || std::move(close);
    const std::variant<std::monostate, std::monostate> ended = co_await std::move(first);
    hold.set("account.hold.ended_by", std::string(ended.index() == 0 ? "timer" : "client_closed"));
  }

  switch (written.failure) {
    case services::PreuserWriteFailure::kNone:
      co_return lib::Status{};
    case services::PreuserWriteFailure::kPasswordRefused:
      co_return utils::WriteAnswer(w, utils::InvalidInput({"Password"}));
    case services::PreuserWriteFailure::kStore:
    case services::PreuserWriteFailure::kLookup:
    case services::PreuserWriteFailure::kBusy:
    case services::PreuserWriteFailure::kAbandoned:
      break;
  }
  co_return utils::WriteAnswer(w, utils::InternalError());
}

}  // namespace controler
