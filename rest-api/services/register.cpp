#include "rest-api/services/register.hpp"

#include <chrono>
#include <cstdint>

#include "lib/core/blocking.hpp"
#include "lib/core/keyed_lock.hpp"
#include "lib/crypto/uuid_syntax.hpp"
#include "lib/mongo/client.hpp"
#include "lib/mongo/collection.hpp"
#include "lib/password/bcrypt.hpp"
#include "lib/password/hashing_pool.hpp"
#include "lib/process/output.hpp"
#include "models/redis_otp.hpp"
#include "rest-api/services/answers.hpp"
#include "utils/crypto.hpp"
#include "utils/mongodb.hpp"
#include "utils/redisdb.hpp"

namespace services {

namespace {

using lib::process::print_line;
using namespace std::chrono_literals;

constexpr auto kStoreCheckDeadline = 2s;
constexpr std::int64_t kResendSeconds = 30;

// Registrations of one address are serialised around the pre-user lookup and write, and
// activations of one address around the active-user test and the insert, so that one process
// never stores two pre-users or two users for an address.
lib::async::KeyedLock preuser_writes;
lib::async::KeyedLock activations;

utils::ResponseError AccountExisted() {
  return {400, {{"Account existed"}, "Email or username already had register", "AccountExisted"}};
}

utils::ResponseError RateLimit(std::uint64_t remaining) {
  return {400,
          {{"Rate limit send verify mail"},
           "wait " + std::to_string(remaining) + " to send verify mail again",
           "RateLimit"}};
}

// now - created in two's-complement 64-bit arithmetic, without undefined overflow.
std::int64_t WrappingDifference(std::int64_t now, std::int64_t created) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(now) -
                                   static_cast<std::uint64_t>(created));
}

lib::async::Deadline DeadlineFromNow() {
  return std::chrono::steady_clock::now() + kStoreCheckDeadline;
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
  const lib::async::Deadline deadline = DeadlineFromNow();
  const lib::Result<bool> exists =
      co_await utils::ExistsUserByNameOrEmail(username, email, deadline);
  if (!exists) {
    print_line("Internal Log: Internal error");
    co_return std::pair{true, std::optional{InternalError()}};
  }
  std::optional<utils::ResponseError> pending;
  if (*exists) {
    print_line("Internal Log: Email or username already had register");
    pending = AccountExisted();
  }

  std::string stored;
  auto value = co_await utils::Redis->get("otp:" + email, deadline);
  if (value) {
    stored = std::move(*value);
  } else if (utils::IsWatchedRedisRefusal(value.error())) {
    print_line("Internal Log: Can not connect to redis server");
    co_return std::pair{true, std::optional{InternalError()}};
  } else if (value.error().nil()) {
    print_line("Internal Log: Can't get data from redis or data not exist or first time register");
  }

  const models::RedisOTP record = models::ReadRedisOTP(stored);
  const std::int64_t now = lib::clock::unix_seconds_now();
  if (WrappingDifference(now, record.CreatedDate) < kResendSeconds) {
    print_line("Internal Log: Rate limit send verify mail");
    pending = RateLimit(static_cast<std::uint64_t>(record.CreatedDate) + kResendSeconds -
                        static_cast<std::uint64_t>(now));
  }
  co_return std::pair{pending.has_value(), std::move(pending)};
}

boost::asio::awaitable<PreuserWrite> CheckAndWritePreuser(models::PreusersMongo record) {
  PreuserWrite result;
  result.time = lib::clock::now();
  record.CreatedDate = result.time.wall;
  const auto guard = co_await preuser_writes.acquire(record.Email);
  // The deadline bounds the lookup alone, not the wait for another registration of the address.
  const lib::async::Deadline deadline = DeadlineFromNow();

  auto found = co_await utils::FindPreuserRawByEmail(record.Email, deadline);
  if (!found && found.error().message == lib::mongo::kDisconnected) {
    print_line("Internal Log: Can't connect to mongodb");
    result.failure = PreuserWriteFailure::kStore;
    co_return result;
  }

  if (!found && found.error().message == lib::mongo::kNoDocuments) {
    const std::string password = record.HashPassword;
    // Named rather than a temporary inside the co_await: GCC 12 destroys such temporaries
    // twice.
    auto hash = [password] { return lib::password::hash(password, lib::password::kDefaultCost); };
    auto hashed = co_await lib::async::run_blocking(lib::password::hashing_pool(), std::move(hash));
    if (!hashed || !*hashed) {
      print_line("Internal Log :Fail to hash password");
      result.failure = password.size() > lib::password::kMaxPasswordBytes
                           ? PreuserWriteFailure::kPasswordRefused
                           : PreuserWriteFailure::kStore;
      co_return result;
    }
    record.HashPassword = std::move(hashed->value());
    if (const lib::Status inserted = co_await utils::InsertPreuser(record); !inserted) {
      print_line("Internal Log: Can't Insert Data To PreUser");
      result.failure = PreuserWriteFailure::kStore;
      co_return result;
    }
    result.count = 1;
    co_return result;
  }

  // A found pre-user, or a lookup that failed in another way: the update decides.
  const auto updated = co_await utils::UpdatePreuserSentCount(record.Email, result.time.wall);
  if (!updated) {
    print_line("Internal log: Update document fail");
    result.failure = PreuserWriteFailure::kStore;
    co_return result;
  }
  if (!found) {
    // The lookup failed, so no count is known; an update that matched nothing means the
    // registration was not stored at all.
    if (updated->matched == 0) result.failure = PreuserWriteFailure::kStore;
    co_return result;
  }
  const std::int32_t before = models::ReadVerifySentCount(*found);
  result.count = static_cast<std::uint64_t>(static_cast<std::int64_t>(before) + 1);
  co_return result;
}

void RefuseInvalidUUID(lib::http::Answer& w) {
  print_line("Internal log: UUID not valid");
  // A service that answers directly drops a failed write: the connection is gone already.
  (void)utils::WriteJSON(w, 400,
                         utils::ErrorAPI{{"UUID not valid"}, "UUID not valid", "UUIDNotValid"});
}

boost::asio::awaitable<bool> CheckUserVerify(std::string email, lib::http::Answer& w) {
  const auto user = co_await utils::FindUserByEmail(email);
  if (!user || !user->Active) co_return false;
  print_line("Internal log: Account already verify");
  (void)utils::WriteJSON(
      w, 400,
      utils::ErrorAPI{
          {"Account already verify"}, "Account already verify", "AccountAlreadyVerify"});
  co_return true;
}

boost::asio::awaitable<bool> CreateUserAfterVerify(std::string email, lib::http::Answer& w) {
  const auto pre = co_await utils::FindPreuserByEmail(email);
  if (!pre) {
    print_line("Internal log: Can't get preuser data");
    co_return false;
  }
  if (const lib::Status inserted = co_await utils::InsertUser(UserFromPreuser(*pre)); !inserted) {
    print_line("Internal log: Can't insert user data");
    co_return false;
  }
  print_line("Internal log: Success verify account");
  (void)utils::WriteJSON(w, 200, utils::SuccessAPI{"Success verify account", "SuccessVerify"});
  co_return true;
}

boost::asio::awaitable<bool> VerifyWithJWT(std::string email, lib::http::Answer& w) {
  const auto guard = co_await activations.acquire(email);
  if (co_await CheckUserVerify(email, w)) co_return false;
  co_await CreateUserAfterVerify(email, w);
  co_return true;
}

boost::asio::awaitable<bool> CheckOTPIsValid(const models::OTPVerify& request,
                                             lib::http::Answer& w) {
  auto stored = co_await utils::Redis->get("otp:" + request.Email);
  if (!stored) {
    print_line("Internal log: Email not valid");
    (void)utils::WriteJSON(
        w, 400, utils::ErrorAPI{{"Email not valid"}, "Email not valid", "EmailNotValid"});
    co_return false;
  }
  const models::RedisOTP record = models::ReadRedisOTP(*stored);
  if (!lib::crypto::uuid_syntax_ok(request.UUID)) {
    RefuseInvalidUUID(w);
    co_return false;
  }
  const auto guard = co_await activations.acquire(request.Email);
  if (co_await CheckUserVerify(request.Email, w)) co_return false;
  if (utils::VerifyOTP(request, record, w)) co_await CreateUserAfterVerify(request.Email, w);
  co_return true;
}

}  // namespace services
