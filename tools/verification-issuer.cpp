// A development stand-in for the verification issuer: for one address and UUID it writes the
// passcode record into Redis and prints the link token and the six-digit passcode that a
// verification e-mail would carry. It is not the production mailer.
#include <bson/bson.h>
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/clock.hpp"
#include "lib/core/env.hpp"
#include "lib/core/hex.hpp"
#include "lib/crypto/hmac.hpp"
#include "lib/crypto/hotp.hpp"
#include "lib/crypto/token_sign.hpp"
#include "lib/dotenv/dotenv.hpp"
#include "lib/json/json.hpp"
#include "lib/mongo/client.hpp"
#include "lib/mongo/collection.hpp"
#include "lib/redis/client.hpp"
#include "lib/redis/options.hpp"
#include "models/issuer_contract.hpp"
#include "models/records.hpp"

namespace {

constexpr const char* kUsage =
    "usage: verification-issuer --email ADDRESS --uuid UUID [--username NAME] [--counter N]\n"
    "                           [--alg HS256|HS384|HS512] [--purpose TEXT] [--iat SECONDS]\n"
    "                           [--exp-in SECONDS] [--ttl SECONDS] [--no-record]\n"
    "Reads EMAIL_VERIFY_SECRET from the process environment only, as the service does, and\n"
    "REDIS_URI and MONGO_URI from the environment or ./.env. The token's iat is the pre-user's\n"
    "update_date read from MONGO_URI, which is required unless --iat is given. Prints\n"
    "\"jwt: <token>\", \"otp: <passcode>\" and \"counter: <n>\".\n";

// The command line once parsed. The optional fields keep "not given" apart from zero: without a
// counter a random one is drawn, without iat the time is read from MongoDB, and without exp_in the
// token carries no "exp".
struct Arguments {
  std::string email;
  std::string uuid;
  std::string username;
  std::optional<std::uint64_t> counter;
  lib::crypto::HmacHash alg = lib::crypto::HmacHash::sha256;
  // The same constant that link verification compares with, so a token with another --purpose is
  // turned away there.
  std::string purpose = std::string(models::kLinkPurpose);
  std::optional<std::int64_t> iat;
  std::optional<std::int64_t> exp_in;
  // Lifetime of the Redis record in seconds; it has no effect on the token, whose expiry comes
  // from exp_in.
  std::int64_t ttl = 600;
  bool record = true;
};

// Exits the process with status 2 from wherever it is called, the coroutines included, so the
// callers need no error path of their own.
[[noreturn]] void Fail(const std::string& message) {
  std::cerr << "verification-issuer: " << message << "\n";
  std::exit(2);
}

// A wrong command line: the usage, then the reason as the last line.
[[noreturn]] void FailUsage(const std::string& message) {
  std::cerr << kUsage;
  Fail(message);
}

// The whole text has to be a number: "10x" parses as 10 but uses two of three characters, so it
// falls through to the failure, as does a value that overflows and makes stoll throw.
std::int64_t ParseInteger(const std::string& text, const char* what) {
  try {
    std::size_t used = 0;
    const long long value = std::stoll(text, &used);
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  Fail(std::string("not an integer for ") + what + ": " + text);
}

Arguments Parse(int argc, char** argv) {
  Arguments args;
  const std::vector<std::string> words(argv + 1, argv + argc);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& flag = words[i];
    // Options without a value are handled before the next word is taken; otherwise "--no-record
    // --ttl 60" would lose "--ttl" as a value.
    if (flag == "--no-record") {
      args.record = false;
      continue;
    }
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (i + 1 >= words.size()) FailUsage("missing value after " + flag);
    // The next word is the value whatever it looks like, which lets negative numbers through, as
    // in "--exp-in -60".
    const std::string& value = words[++i];
    if (flag == "--email") {
      args.email = value;
    } else if (flag == "--uuid") {
      args.uuid = value;
    } else if (flag == "--username") {
      args.username = value;
    } else if (flag == "--counter") {
      args.counter = static_cast<std::uint64_t>(ParseInteger(value, "--counter"));
    } else if (flag == "--alg") {
      if (value == "HS256") {
        args.alg = lib::crypto::HmacHash::sha256;
      } else if (value == "HS384") {
        args.alg = lib::crypto::HmacHash::sha384;
      } else if (value == "HS512") {
        args.alg = lib::crypto::HmacHash::sha512;
      } else {
        Fail("unknown --alg " + value);
      }
    } else if (flag == "--purpose") {
      args.purpose = value;
    } else if (flag == "--iat") {
      args.iat = ParseInteger(value, "--iat");
    } else if (flag == "--exp-in") {
      args.exp_in = ParseInteger(value, "--exp-in");
    } else if (flag == "--ttl") {
      args.ttl = ParseInteger(value, "--ttl");
    } else {
      FailUsage("unknown option " + flag);
    }
  }
  // An empty value counts as missing, since both texts go into the keys and the address also into
  // the name of the record.
  if (args.email.empty() || args.uuid.empty()) FailUsage("--email and --uuid are required");
  return args;
}

std::uint64_t RandomCounter() {
  std::uint64_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    Fail("no random bytes");
  }
  // The shift leaves 52 bits, below the 53 up to which a double holds every integer exactly.
  return value >> 12;  // stays exact in every JSON reader
}

// Hands the result back through iat, so the caller's variable has to live until the coroutine has
// finished; a missing pre-user or a failed read ends the process.
boost::asio::awaitable<void> ReadIssueTime(const std::string& mongo_uri, const std::string& email,
                                           std::int64_t& iat) {
  const auto client = lib::mongo::Client::connect(mongo_uri);
  if (!client) Fail(client.error().message);
  const lib::mongo::Collection preusers =
      client->collection(models::kDatabase, models::kPreusersCollection);
  lib::mongo::Document filter(BCON_NEW("email", BCON_UTF8(email.c_str())));
  const auto found = co_await preusers.find_one(
      std::move(filter), std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (!found) Fail("no pre-user for " + email + ": " + found.error().message);
  const auto pre = models::ReadPreusersMongo(*found);
  if (!pre) Fail(pre.error().message);
  // Whole seconds, by the same conversion that link verification applies to the update date; the
  // two have to be equal there, so any other rounding would make the token useless.
  iat = lib::clock::unix_seconds(pre->UpdateDate);
}

boost::asio::awaitable<void> WriteRecord(const std::string& redis_uri, const std::string& key,
                                         const std::string& value, std::int64_t ttl) {
  const auto options = lib::redis::parse_url(redis_uri);
  if (!options) Fail(options.error().message);
  lib::redis::Client client(*options);
  // Value and expiry go in one SET, so the record never exists without a lifetime; an earlier
  // record under the key is replaced, expiry included.
  std::vector<std::string> command{"SET", key, value, "EX", std::to_string(ttl)};
  const auto reply = co_await client.command(std::move(command));
  if (!reply) Fail(reply.error().message);
}

}  // namespace

int main(int argc, char** argv) {
  lib::mongo::release_shared_counters();
  Arguments args = Parse(argc, argv);
  // Taken before .env is loaded, as the service takes it: a secret written only into .env
  // would sign tokens that the service, which never sees it, refuses.
  const std::string secret = lib::env_text("EMAIL_VERIFY_SECRET");
  (void)lib::dotenv::load(".env");
  if (secret.empty()) {
    Fail("EMAIL_VERIFY_SECRET must be set in the process environment to the service's secret");
  }
  // The argument of value_or is evaluated in any case, so random bytes are drawn even when
  // --counter is given.
  const std::uint64_t counter = args.counter.value_or(RandomCounter());
  // One reading of the clock serves both the record's creation date and the start of --exp-in.
  const std::int64_t now = lib::clock::unix_seconds_now();

  boost::asio::io_context io;
  std::int64_t iat = args.iat.value_or(0);
  const std::string mongo_uri = lib::env_text("MONGO_URI");
  const std::string redis_uri = lib::env_text("REDIS_URI");
  // Without the pre-user's update_date the token would carry a time the service never accepts.
  if (!args.iat && mongo_uri.empty()) Fail("MONGO_URI must be set (or pass --iat)");
  // The key is made from the secret, the UUID and the address, so the same counter gives an
  // unrelated passcode for another UUID. VerifyOTP builds the same key and takes the counter from
  // the record.
  const std::string code =
      lib::crypto::hotp_code(models::PasscodeKeyText(secret, args.uuid, args.email), counter);
  // The passcode itself is not stored, only its HMAC under the secret, next to the counter from
  // which the code can be computed again.
  const std::string record = models::EncodeRedisOTP(models::RedisOTP{
      .Email = args.email,
      .User = args.username,
      .CreatedDate = now,
      .Counter = counter,
      .HashOTP = lib::hex_lower(lib::crypto::hmac(lib::crypto::HmacHash::sha256, secret, code)),
  });
  // The lambda captures main's variables by reference, which holds because io.run() below
  // completes the coroutine while they are still alive.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // The lookup comes before the write, so an address without a pre-user ends the run with
        // Redis untouched.
        if (!args.iat) co_await ReadIssueTime(mongo_uri, args.email, iat);
        if (args.record) {
          if (redis_uri.empty()) Fail("REDIS_URI must be set (or pass --no-record)");
          co_await WriteRecord(redis_uri, models::PasscodeRecordKey(args.email), record, args.ttl);
        }
      },
      boost::asio::detached);
  // Returns once the coroutine is done; iat has its final value only from here on, so the claims
  // are put together after it.
  io.run();

  // Only the address needs JSON escaping, as the other claims are integers. With --exp-in 60 at
  // 1700000000 and --iat 1699999990 the claims end in "iat":1699999990,"exp":1700000060.
  std::string claims = "{\"email\":";
  lib::json::append_string(claims, args.email);
  claims += ",\"iat\":" + std::to_string(iat);
  if (args.exp_in) claims += ",\"exp\":" + std::to_string(now + *args.exp_in);
  claims += "}";
  // The signing key depends on the UUID, so the token verifies only when the same UUID is sent
  // beside it.
  const std::string token =
      lib::crypto::sign_token(args.alg, lib::crypto::token_header(args.alg, args.purpose), claims,
                              models::LinkTokenKey(secret, args.uuid));
  std::cout << "jwt: " << token << "\notp: " << code << "\ncounter: " << counter << "\n";
}
