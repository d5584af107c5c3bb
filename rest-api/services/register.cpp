#include "rest-api/services/register.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "lib/async/blocking.hpp"
#include "lib/async/keyed_lock.hpp"
#include "lib/crypto/token_claims.hpp"
#include "lib/password/bcrypt.hpp"
#include "lib/password/hash_queue.hpp"
#include "lib/password/hashing_pool.hpp"
#include "lib/process/output.hpp"
#include "lib/trace/span.hpp"
#include "lib/validate/lenient_uuid.hpp"
#include "models/redis_otp.hpp"
#include "utils/answers.hpp"
#include "utils/crypto.hpp"
#include "utils/deadlines.hpp"
#include "utils/mongodb.hpp"
#include "utils/redisdb.hpp"
#include "utils/settings.hpp"

namespace services {

namespace {

using lib::process::escape_detail;
using lib::process::print_line;

constexpr std::int64_t kResendSeconds = 30;
// Passcode comparisons allowed per address and passcode record.
constexpr std::int64_t kMaxOTPAttempts = 5;

utils::PasscodeLimits PasscodeLimits() {
  return {.per_record = kMaxOTPAttempts,
          .max_failures = utils::Config.passcode_max_failures,
          .failure_window = utils::Config.passcode_failure_window};
}

// Registrations of one address are serialised around the pre-user lookup and write, and
// activations of one address around the active-user test, the pre-user read and the insert, so
// that one process never stores two pre-users or two users for an address. A wrong passcode
// never waits for the activation lock.
lib::async::KeyedLock preuser_writes;
lib::async::KeyedLock activations;

// Answers are only buffered here; the server sends them once the handler has returned, so
// writing one cannot fail.
template <class A>
void Write(lib::http::Answer& w, const A& answer) {
  (void)WriteAnswer(w, answer);
}

// now - created in two's-complement 64-bit arithmetic, without undefined overflow.
std::int64_t WrappingDifference(std::int64_t now, std::int64_t created) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(now) -
                                   static_cast<std::uint64_t>(created));
}

models::UsersMongo UserFromPreuser(const models::PreusersMongo& pre) {
  models::UsersMongo user;
  user.Username = pre.Username;
  user.Email = pre.Email;
  user.HashPassword = pre.HashPassword;
  user.PhoneNumber = pre.PhoneNumber;
  user.Active = true;
  user.CreatedDate = std::chrono::system_clock::now();
  user.UpdateDate = std::chrono::system_clock::now();
  user.VerifySentCount = pre.VerifySentCount;
  return user;
}

}  // namespace

boost::asio::awaitable<std::pair<bool, std::optional<utils::ResponseError>>> CheckAccountValid(
    std::string username, std::string email) {
  const lib::async::Deadline deadline = utils::RegistrationDeadline();
  const utils::Outcome<bool> exists =
      co_await utils::ExistsUserByNameOrEmail(username, email, deadline);
  if (!exists) {
    print_line("Internal Log: Internal error");
    co_return std::pair{true, std::optional{utils::InternalError()}};
  }
  std::optional<utils::ResponseError> pending;
  if (*exists) {
    print_line("Internal Log: Email or username already had register");
    pending = utils::AccountExisted();
  }

  std::string stored;
  auto value = co_await utils::GetPasscodeRecord(email, deadline);
  if (value) {
    stored = std::move(*value);
  } else if (utils::IsWatchedRedisRefusal(value.error())) {
    print_line("Internal Log: Can not connect to redis server");
    co_return std::pair{true, std::optional{utils::InternalError()}};
  } else if (value.error().nil()) {
    print_line("Internal Log: Can't get data from redis or data not exist or first time register");
  }

  const models::RedisOTP record = models::ReadRedisOTP(stored);
  const std::int64_t now = lib::clock::unix_seconds_now();
  if (WrappingDifference(now, record.CreatedDate) < kResendSeconds) {
    print_line("Internal Log: Rate limit send verify mail");
    pending = utils::RateLimit(static_cast<std::uint64_t>(record.CreatedDate) + kResendSeconds -
                               static_cast<std::uint64_t>(now));
  }
  co_return std::pair{pending.has_value(), std::move(pending)};
}

void LogAbandoned() {
  print_line("Internal log: Registration abandoned, the client closed the connection");
}

boost::asio::awaitable<PreuserWrite> CheckAndWritePreuser(models::PreusersMongo record,
                                                          const lib::http::Peer& peer) {
  PreuserWrite result;
  result.time = lib::clock::now();
  record.CreatedDate = result.time.wall;
  auto admitted = lib::password::hash_queue().admit();
  if (const auto* retry_after = std::get_if<std::chrono::seconds>(&admitted)) {
    print_line("Internal log: Registration refused, hashing queue full");
    result.failure = PreuserWriteFailure::kBusy;
    result.retry_after = *retry_after;
    co_return result;
  }
  lib::password::HashQueue::Place place =
      std::move(std::get<lib::password::HashQueue::Place>(admitted));

  const auto guard = co_await preuser_writes.acquire(record.Email);
  // A flood of registrations of one address queues here; those whose clients have gone leave
  // at once, without a lookup, so that the queue drains as fast as its clients leave.
  if (peer.gone()) {
    LogAbandoned();
    result.failure = PreuserWriteFailure::kAbandoned;
    co_return result;
  }
  // The deadline bounds the lookup alone, not the wait for another registration of the address.
  const lib::async::Deadline deadline = utils::RegistrationDeadline();
  auto found = co_await utils::FindPreuserRawByEmail(record.Email, deadline);
  if (!found && !found.error().not_found()) {
    // Whether this is a first registration or a repeat is unknown, so nothing can be written.
    print_line(found.error().disconnected() ? std::string("Internal Log: Can't connect to mongodb")
                                            : "Internal Log: Can't look up preuser: " +
                                                  escape_detail(found.error().message));
    result.failure = PreuserWriteFailure::kLookup;
    co_return result;
  }

  // A first registration and a repeat alike store the hash of this request's password, so the
  // latest registration's credentials are the ones that activation copies.
  const std::string password = record.HashPassword;
  // The hash does not start for a client that has gone while it waited for its turn. Named
  // rather than a temporary inside the co_await (CONTRIBUTING.md, "Arguments of awaited
  // calls").
  lib::trace::Span hashing =
      lib::trace::Span::child("password hash", lib::trace::SpanKind::kInternal);
  const auto queued = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point began = queued;
  auto hash = [place = std::move(place), password, &peer,
               &began]() mutable -> std::optional<lib::Result<std::string>> {
    place.release();
    if (peer.gone()) return std::nullopt;
    began = std::chrono::steady_clock::now();
    lib::Result<std::string> hashed = lib::password::hash(password, lib::password::kDefaultCost);
    lib::password::hash_queue().timed(std::chrono::steady_clock::now() - began);
    return hashed;
  };
  std::optional<std::optional<lib::Result<std::string>>> hashed;
  if (!peer.gone()) {
    hashed = co_await lib::async::run_blocking(lib::password::hashing_pool(), std::move(hash));
  }
  // The time the hash waited in the hashing queue for a thread.
  hashing.set("account.hash.queue_wait_ms",
              std::chrono::duration<double, std::milli>(began - queued).count());
  hashing.end();
  if (!hashed || !*hashed) {
    LogAbandoned();
    result.failure = PreuserWriteFailure::kAbandoned;
    co_return result;
  }
  if (!**hashed) {
    print_line("Internal Log :Fail to hash password");
    result.failure = (**hashed).error().IsInvalidArgument() ? PreuserWriteFailure::kPasswordRefused
                                                            : PreuserWriteFailure::kStore;
    co_return result;
  }
  record.HashPassword = std::move(**hashed).value();

  if (!found && found.error().not_found()) {
    const auto inserted = co_await utils::InsertPreuser(record);
    if (inserted) {
      result.count = 1;
      co_return result;
    }
    if (!inserted.error().duplicate_key()) {
      print_line("Internal Log: Can't Insert Data To PreUser");
      result.failure = PreuserWriteFailure::kStore;
      co_return result;
    }
    // Another instance stored the address's pre-user since the lookup, and the operator's
    // unique index refused a second one: this registration is a repeat of that one.
    const lib::async::Deadline again = utils::RegistrationDeadline();
    found = co_await utils::FindPreuserRawByEmail(record.Email, again);
  }

  record.UpdateDate = result.time.wall;
  const auto updated = co_await utils::UpdatePreuserRegistration(record);
  if (!updated) {
    print_line("Internal log: Update document fail");
    result.failure = PreuserWriteFailure::kStore;
    co_return result;
  }
  if (!found) {
    // The lookup after a refused insert failed, so no count is known; an update that matched
    // nothing means the registration was not stored at all.
    if (updated->matched == 0) result.failure = PreuserWriteFailure::kStore;
    co_return result;
  }
  const std::int32_t before = models::ReadVerifySentCount(*found);
  result.count = static_cast<std::uint64_t>(static_cast<std::int64_t>(before) + 1);
  co_return result;
}

void RefuseInvalidUUID(lib::http::Answer& w) {
  print_line("Internal log: UUID not valid");
  Write(w, utils::UUIDNotValid());
}

boost::asio::awaitable<bool> CheckUserVerify(std::string email, lib::http::Answer& w) {
  const auto user = co_await utils::FindUserByEmail(email, utils::VerificationDeadline());
  if (!user) {
    if (user.error().not_found()) co_return false;
    // Not knowing whether the account is active, activation must not go on.
    Write(w, utils::InternalError());
    co_return true;
  }
  if (!user->Active) co_return false;
  print_line("Internal log: Account already verify");
  Write(w, utils::AccountAlreadyVerify());
  co_return true;
}

boost::asio::awaitable<bool> CreateUserAfterVerify(std::string email, std::string uuid,
                                                   lib::http::Answer& w) {
  const auto pre = co_await utils::FindPreuserByEmail(email, utils::VerificationDeadline());
  if (!pre) {
    if (pre.error().not_found()) {
      print_line("Internal log: Can't get preuser data");
      co_return false;
    }
    print_line("Internal log: Can't get preuser data: " + escape_detail(pre.error().message));
    Write(w, utils::InternalError());
    co_return false;
  }
  // A later registration of the address replaced the one this proof was mailed for: activating
  // now would hand the mailbox owner's proof to the later registration's credentials.
  if (!lib::validate::same_lenient_uuid(pre->UUID, uuid)) {
    print_line("Internal log: UUID is invalid");
    Write(w, utils::UUIDInvalid());
    co_return false;
  }
  const auto inserted =
      co_await utils::InsertUser(UserFromPreuser(*pre), utils::VerificationDeadline());
  if (!inserted) {
    if (inserted.error().duplicate_key()) {
      // Another instance activated the address first; the operator's unique index refused a
      // second user.
      print_line("Internal log: Account already verify");
      Write(w, utils::AccountAlreadyVerify());
      co_return false;
    }
    print_line("Internal log: Can't insert user data: " + escape_detail(inserted.error().message));
    Write(w, utils::InternalError());
    co_return false;
  }
  // A proof of the mailbox ends the address's run of wrong passcodes. The account is active
  // either way, and once it is no passcode is compared again, so a failure here is only a line.
  if (utils::Config.passcode_max_failures > 0) {
    const auto cleared = co_await utils::ClearOTPFailures(email, utils::VerificationDeadline());
    if (!cleared) {
      print_line("Internal log: Can't clear OTP failures: " +
                 escape_detail(cleared.error().message));
    }
  }
  print_line("Internal log: Success verify account");
  Write(w, utils::SuccessVerify());
  co_return true;
}

boost::asio::awaitable<bool> ActivateVerifiedAccount(std::string email, std::string uuid,
                                                     lib::http::Answer& w) {
  const auto guard = co_await activations.acquire(email);
  if (co_await CheckUserVerify(email, w)) co_return false;
  co_await CreateUserAfterVerify(email, uuid, w);
  co_return true;
}

boost::asio::awaitable<std::pair<bool, std::string>> DecryptAESMailLink(
    const models::LinkVerify& request, lib::http::Answer& w) {
  const std::optional<lib::crypto::TokenClaims> claims = utils::VerifyLinkToken(request, w);
  if (!claims) co_return std::pair{false, std::string()};
  const lib::async::Deadline deadline = utils::VerificationDeadline();
  const auto pre = co_await utils::FindPreuserByEmail(claims->email, deadline);
  if (!pre) {
    print_line("Internal log: Error find preuser fail " + escape_detail(pre.error().message));
    // Finding nothing is the customer's case and has no answer; a store failure is ours.
    if (!pre.error().not_found()) Write(w, utils::InternalError());
    co_return std::pair{false, std::string()};
  }
  if (!claims->iat || *claims->iat != lib::clock::unix_seconds(pre->UpdateDate)) {
    print_line("Internal log: Error token is not valid to use");
    co_return std::pair{false, std::string()};
  }
  co_return std::pair{true, claims->email};
}

boost::asio::awaitable<bool> CheckOTPIsValid(const models::OTPVerify& request,
                                             lib::http::Answer& w) {
  const lib::async::Deadline deadline = utils::VerificationDeadline();
  auto stored = co_await utils::GetPasscodeRecord(request.Email, deadline);
  if (!stored) {
    if (stored.error().nil()) {
      print_line("Internal log: Email not valid");
      Write(w, utils::EmailNotValid());
    } else {
      print_line("Internal log: Email not valid: " + escape_detail(stored.error().message));
      Write(w, utils::InternalError());
    }
    co_return false;
  }
  const models::RedisOTP record = models::ReadRedisOTP(*stored);
  if (!lib::validate::is_lenient_uuid(request.UUID)) {
    RefuseInvalidUUID(w);
    co_return false;
  }
  if (co_await CheckUserVerify(request.Email, w)) co_return false;

  // Counted before the comparison, so that concurrent guesses cannot all pass under the limits.
  const utils::PasscodeLimits limits = PasscodeLimits();
  const auto attempt = co_await utils::CountOTPAttempt(request.Email, record.Counter, limits,
                                                       utils::VerificationDeadline());
  if (!attempt) {
    print_line("Internal log: Can't count OTP attempts: " + escape_detail(attempt.error().message));
    Write(w, utils::InternalError());
    co_return false;
  }
  if (*attempt == utils::OTPAttempt::kAddressSpent) {
    print_line("Internal log: OTP failures of the address exceeded");
    Write(w, utils::OTPFailuresExceeded());
    co_return false;
  }
  if (*attempt == utils::OTPAttempt::kRecordSpent) {
    print_line("Internal log: OTP attempts exceeded");
    Write(w, utils::OTPAttemptsExceeded());
    co_return false;
  }

  // Only a matching passcode waits for the address's activation lock; the active-account test
  // runs again under it, since another verification may have activated the account meanwhile.
  if (utils::VerifyOTP(request, record, w)) {
    if (limits.max_failures > 0) {
      const auto given =
          co_await utils::GiveBackOTPFailure(request.Email, utils::VerificationDeadline());
      if (!given) {
        print_line("Internal log: Can't give back an OTP failure: " +
                   escape_detail(given.error().message));
      }
    }
    co_await ActivateVerifiedAccount(request.Email, request.UUID, w);
  }
  co_return true;
}

}  // namespace services
