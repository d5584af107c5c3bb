/*
 * Exercises the two proofs of an e-mail address without any store: the signed link token and the
 * mailed passcode. CheckLink and VerifyCode call the service function on a fresh answer and keep
 * its result, its answer and its printed lines, and the tables then compare all three. Tokens and
 * codes are built in the test from the secret and the UUID text, so a change of the key's parts or
 * their order shows up as a mismatch. Cases with two things wrong at once fix the order in which
 * the checks run.
 */
#include "utils/crypto.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "lib/core/clock.hpp"
#include "lib/crypto/base64.hpp"
#include "lib/crypto/hmac.hpp"
#include "lib/crypto/hotp.hpp"
#include "lib/crypto/token_sign.hpp"
#include "lib/http/answer.hpp"
#include "models/redis_otp.hpp"
#include "models/requests.hpp"
#include "tests/support/answered.hpp"
#include "tests/support/printed.hpp"
#include "tests/support/proofs.hpp"
#include "utils/answers.hpp"

namespace {

using lib::crypto::HmacHash;
using test::ExpectAnswer;
using test::kIat;
using test::kOtherUUID;
using test::kUUID;
using test::LinkClaims;
using test::LinkToken;
using test::Outcome;

const std::string kEmail = "owner@service.test";

// The prefixes below are built from this string. Objects of one source file are initialised in the
// order they are written, so it has to stay above them.
const std::string kDecryptFail = "Internal log: Error decrypt token fail ";
const std::string kMalformedLine = kDecryptFail + "token is malformed: ";
const std::string kUnverifiableLine = kDecryptFail + "token is unverifiable: ";
const std::string kSignatureLine = kDecryptFail + "token signature is invalid: ";
const std::string kClaimsLine = kDecryptFail + "token has invalid claims: ";

// Works on ASCII letters alone, so the hyphens and digits of a UUID stay and the result differs
// from the original in letter case and nothing else.
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The clock now, moved by offset seconds, as a claim.
std::string Now(std::int64_t offset) {
  // Read once, when the case is built, while the check reads the clock later. An "exp" of now or
  // earlier stays expired as time goes on; an "nbf" to come needs a margin, hence the 60 seconds.
  return std::to_string(lib::clock::unix_seconds_now() + offset);
}

// Header and claims texts in base64url and the signature bytes, wrapped as a link carries them:
// the tokens of methods that the signer does not make.
std::string Assembled(std::string_view header, std::string_view claims,
                      std::string_view signature) {
  // Two layers: each part is base64url on its own, joined by dots, and the whole is then encoded
  // once more in base64. Nothing is signed here; the signature bytes go in as given.
  return lib::crypto::base64_encode(lib::crypto::base64url_encode(header) + "." +
                                    lib::crypto::base64url_encode(claims) + "." +
                                    lib::crypto::base64url_encode(signature));
}

// What the token check gave back, beside the answer and lines it left.
struct Checked {
  Outcome outcome;
  std::optional<lib::crypto::TokenClaims> claims;
};

Checked CheckLink(const std::string& jwt, const std::string& uuid = kUUID) {
  const models::LinkVerify request{jwt, uuid};
  Checked checked;
  lib::http::Answer w;
  // The claims are stored from inside the captured call, so they and the answer's fields are
  // complete once PrintedBy returns.
  checked.outcome.printed =
      test::PrintedBy([&] { checked.claims = utils::VerifyLinkToken(request, w); });
  checked.outcome.committed = w.committed();
  checked.outcome.status = w.status();
  checked.outcome.body = w.body();
  return checked;
}

// Exactly one line that begins with prefix, or no line at all when prefix is empty.
void ExpectLine(const std::string& printed, const std::string& prefix) {
  // With a prefix, the text after it is free up to the first line feed, which must be the last
  // character. With an empty prefix the printed text must be empty, so the two cases cannot be
  // confused.
  test::ExpectPrinted(printed, prefix, !prefix.empty());
}

TEST(Secret, IsTheVerificationSecretOfTheProcessEnvironment) {
  const char* set = std::getenv("EMAIL_VERIFY_SECRET");
  // Stops the test here, because the comparison below would build a string from a null pointer.
  ASSERT_NE(set, nullptr) << "CTest sets EMAIL_VERIFY_SECRET for this test binary";
  // Equality alone would also hold for a variable that is set but empty.
  EXPECT_FALSE(utils::serect.empty());
  EXPECT_EQ(utils::serect, set);
}

// Refusals fall into three kinds: an answer with a line, a line without an answer, and neither.
// The helpers each change one of key, claims and header and keep the other two good, so a refusal
// can be put down to that one part.
TEST(VerifyLinkToken, EachRefusalOfTheTokenItselfAndItsAnswer) {
  const std::string claims = LinkClaims(kEmail, kIat);
  const std::string header = lib::crypto::token_header(HmacHash::sha256, "Email_Verify");
  const std::string key = utils::serect + kUUID;
  const auto under = [&](const std::string& other_key) {
    return lib::crypto::sign_token(HmacHash::sha256, header, claims, other_key);
  };
  const auto with_claims = [&](const std::string& other_claims) {
    return lib::crypto::sign_token(HmacHash::sha256, header, other_claims, key);
  };
  const auto with_header = [&](const std::string& other_header) {
    return lib::crypto::sign_token(HmacHash::sha256, other_header, claims, key);
  };
  // Signed correctly but without the outer base64 layer, so it fails at unwrapping although its
  // signature is good.
  const std::string compact = lib::crypto::sign_compact(HmacHash::sha256, header, claims, key);
  // An "exp" of 1 is one second after the Unix epoch, long past. Signed for another UUID it must
  // still be refused for its signature, which shows that the times are looked at afterwards.
  const std::string expired = R"({"email":"owner@service.test","iat":1700000000,"exp":1})";
  // As long as an HMAC-SHA-256 result, so its length gives no reason to refuse; the bytes do not
  // matter, since the cases that use it name no known method.
  const std::string mac = std::string(32, '\x17');
  struct Case {
    std::string name;
    std::string jwt;
    std::optional<utils::ResponseError> answer;  // none: nothing is written
    std::string line;                            // the beginning of the one line; "": none
  };
  // Several cases are wrong in two ways, and the answer shows which check comes first: the shape
  // of the claims before the times, the signature before the times, and "exp" before "nbf".
  const Case cases[] = {
      {"empty", "", utils::TokenMalformed(), kMalformedLine},
      {"compact, not wrapped", compact, utils::TokenMalformed(), kMalformedLine},
      {"a padded segment", lib::crypto::base64_encode(compact + "="), utils::TokenMalformed(),
       kMalformedLine},
      // A good signature does not save a token over 8 KiB: it is refused before it is read.
      {"over 8 KiB, well signed",
       with_claims(R"({"email":"owner@service.test","iat":1700000000,"jti":")" +
                   std::string(9 * 1024, 'j') + "\"}"),
       utils::TokenMalformed(), kMalformedLine + "the token is longer than 8192 bytes"},
      {"claims not an object", with_claims("[1]"), utils::TokenMalformed(), kMalformedLine},
      {"a numeric address, expired", with_claims(R"({"email":12345,"exp":1})"),
       utils::TokenMalformed(), kMalformedLine},
      // The key is the secret followed by the UUID text as sent, and nothing else.
      {"key: the UUID alone", under(kUUID), utils::UUIDInvalid(), kSignatureLine},
      {"key: the secret alone", under(utils::serect), utils::UUIDInvalid(), kSignatureLine},
      {"key: the UUID, then the secret", under(kUUID + utils::serect), utils::UUIDInvalid(),
       kSignatureLine},
      {"key: another UUID", under(utils::serect + kOtherUUID), utils::UUIDInvalid(),
       kSignatureLine},
      {"key: the UUID in capitals", under(utils::serect + Upper(kUUID)), utils::UUIDInvalid(),
       kSignatureLine},
      {"an HS256 header over an HS512 signature",
       lib::crypto::sign_token(HmacHash::sha512, header, claims, key), utils::UUIDInvalid(),
       kSignatureLine},
      {"expired, signed for another UUID",
       lib::crypto::sign_token(HmacHash::sha256, header, expired, utils::serect + kOtherUUID),
       utils::UUIDInvalid(), kSignatureLine},
      // The times, against the clock; "iat" is not one of them.
      {"exp a second ago", with_claims(LinkClaims(kEmail, kIat + ",\"exp\":" + Now(-1))),
       utils::TokenExpired(), kClaimsLine},
      {"exp now", with_claims(LinkClaims(kEmail, kIat + ",\"exp\":" + Now(0))),
       utils::TokenExpired(), kClaimsLine},
      {"exp past and nbf to come",
       with_claims(LinkClaims(kEmail, kIat + ",\"exp\":" + Now(-5) + ",\"nbf\":" + Now(60))),
       utils::TokenExpired(), kClaimsLine},
      {"nbf to come", with_claims(LinkClaims(kEmail, kIat + ",\"nbf\":" + Now(60))), std::nullopt,
       kClaimsLine},
      // Methods other than HMAC, and methods that name nothing known.
      {"alg none", Assembled(R"({"alg":"none","purpose":"Email_Verify"})", claims, ""),
       std::nullopt, kSignatureLine},
      {"alg RS256",
       Assembled(R"({"alg":"RS256","purpose":"Email_Verify"})", claims, std::string(256, '\x17')),
       std::nullopt, kSignatureLine},
      {"alg unknown", Assembled(R"({"alg":"HS257","purpose":"Email_Verify"})", claims, mac),
       std::nullopt, kUnverifiableLine},
      {"alg missing", Assembled(R"({"purpose":"Email_Verify"})", claims, mac), std::nullopt,
       kUnverifiableLine},
      // Tokens that verified but were not made for this: neither an answer nor a line.
      {"purpose missing", with_header(R"({"alg":"HS256","typ":"JWT"})"), std::nullopt, ""},
      {"purpose in another case", with_header(R"({"alg":"HS256","purpose":"email_verify"})"),
       std::nullopt, ""},
      {"purpose not a string", with_header(R"({"alg":"HS256","purpose":["Email_Verify"]})"),
       std::nullopt, ""},
      {"purpose repeated, the last one other",
       with_header(R"({"alg":"HS256","purpose":"Email_Verify","purpose":"other"})"), std::nullopt,
       ""},
      {"purpose among the claims, not in the header",
       lib::crypto::sign_token(HmacHash::sha256, R"({"alg":"HS256"})",
                               LinkClaims(kEmail, kIat + R"(,"purpose":"Email_Verify")"), key),
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Checked checked = CheckLink(c.jwt);
    // No refusal may hand back claims, not even where the signature was good and the purpose alone
    // was wrong.
    EXPECT_FALSE(checked.claims.has_value());
    ExpectAnswer(checked.outcome, c.answer);
    ExpectLine(checked.outcome.printed, c.line);
  }
}

TEST(VerifyLinkToken, ControlCharactersFromTheTokenAreEscapedInItsLine) {
  // In the raw string the escapes are still plain characters such as a backslash and an n. They
  // become control characters when the header is parsed as JSON, which is how they could reach the
  // printed line.
  const std::string forged =
      R"({"alg":"HS256\nInternal log: Success verify account\r\u0001\u007f","purpose":"Email_Verify"})";
  // The signature is a mere placeholder, because an unknown "alg" is refused before any signature
  // is compared.
  const Checked checked = CheckLink(Assembled(forged, LinkClaims(kEmail, kIat), "x"));
  EXPECT_FALSE(checked.claims.has_value());
  ExpectAnswer(checked.outcome, std::nullopt);
  const std::string& printed = checked.outcome.printed;
  ExpectLine(printed, kUnverifiableLine);
  // Stops one short of the end, since the last character is the line's own line feed. Writing i +
  // 1 on the left avoids subtracting from a size of zero.
  for (std::size_t i = 0; i + 1 < printed.size(); ++i) {
    EXPECT_TRUE(printed[i] >= ' ' && printed[i] != '\x7f') << i << ": " << printed;
  }
  // The text itself has to remain readable inside the one line: control characters are escaped,
  // not dropped together with what follows them.
  EXPECT_NE(printed.find("Internal log: Success verify account"), std::string::npos);
}

TEST(VerifyLinkToken, AGoodTokenGivesItsClaims) {
  const Checked checked = CheckLink(LinkToken(LinkClaims(kEmail, kIat), kUUID));
  ASSERT_TRUE(checked.claims.has_value());
  EXPECT_EQ(checked.claims->email, kEmail);
  // The claim comes back as a number of whole seconds, ready to be compared with a stored
  // registration time.
  EXPECT_EQ(checked.claims->iat, 1'700'000'000);
  ExpectAnswer(checked.outcome, std::nullopt);
  EXPECT_EQ(checked.outcome.printed, "");
}

// The passcode check: what it gave back, the answer it wrote and the lines it printed.
struct Verdict {
  bool match = false;
  Outcome outcome;
};

// Uuid and email are what the request sends; counter is what the stored record holds. The defaults
// make up a request that fits kEmail and kUUID.
Verdict VerifyCode(const std::string& otp, std::uint64_t counter, const std::string& uuid = kUUID,
                   const std::string& email = kEmail) {
  const models::OTPVerify request{otp, email, uuid};
  models::RedisOTP record;
  // Stays kEmail even when another address is sent. The case that sends a longer address and still
  // matches shows that the key is built from the request's address and not from this one.
  record.Email = kEmail;
  record.Counter = counter;
  Verdict verdict;
  lib::http::Answer w;
  verdict.outcome.printed =
      test::PrintedBy([&] { verdict.match = utils::VerifyOTP(request, record, w); });
  verdict.outcome.committed = w.committed();
  verdict.outcome.status = w.status();
  verdict.outcome.body = w.body();
  return verdict;
}

// A match leaves the answer unwritten for the caller, while a mismatch is answered at once. The
// line with the verdict is printed either way, after the one that explains a mismatch.
void ExpectVerdict(const Verdict& verdict, bool match) {
  EXPECT_EQ(verdict.match, match);
  if (match) {
    ExpectAnswer(verdict.outcome, std::nullopt);
    EXPECT_EQ(verdict.outcome.printed, "isOTPMatch:  true\n");
  } else {
    ExpectAnswer(verdict.outcome, utils::OTPNotMatch());
    EXPECT_EQ(verdict.outcome.printed, "Internal log: OTP is not match\nisOTPMatch:  false\n");
  }
}

// The code that the issuer mails for the key text and the counter.
std::string Code(const std::string& key_text, std::uint64_t counter) {
  return lib::crypto::hotp_code(key_text, counter);
}

// An arbitrary counter for cases about the typed text and the key, where the record and the code
// have to share one value.
constexpr std::uint64_t kCounter = 12;

TEST(VerifyOTP, TheCodeTypedIsTrimmedOfWhiteSpaceAndMustThenBeItsSixDigits) {
  const std::string code = Code(utils::serect + kUUID + kEmail, kCounter);
  std::string wrong = code;
  // Changes the last digit by one and wraps 9 to 0, so "123459" becomes "123450": still six
  // digits, with five of them right.
  wrong[5] = wrong[5] == '9' ? '0' : static_cast<char>(wrong[5] + 1);
  std::string full_width;
  // Builds each digit in its full-width form, U+FF10 to U+FF19, which in UTF-8 is EF BC followed
  // by 90 to 99 in hexadecimal: the digit 3 ends in 93. Six digits become 18 bytes, and they must
  // not be taken for ASCII digits.
  for (const char digit : code) {
    full_width += "\xEF\xBC";
    full_width += static_cast<char>('\x90' + (digit - '0'));
  }
  // White space, Unicode's included, is cut from both ends and nowhere else. The NUL byte is added
  // as a string of length one, because a literal "\0" would end at once and add nothing.
  const struct {
    std::string name;
    std::string typed;
    bool match;
  } cases[] = {
      {"exact", code, true},
      {"surrounding blanks", "  " + code + " ", true},
      {"a trailing line feed", code + "\n", true},
      {"tabs, CR and LF", "\t\r\n" + code + "\r\n\t", true},
      // U+00A0, U+2003 before; U+3000, U+0085, VT and FF after.
      {"Unicode white space", "\xC2\xA0\xE2\x80\x83" + code + "\xE3\x80\x80\xC2\x85\v\f", true},
      {"five digits", code.substr(0, 5), false},
      {"seven digits", code + "1", false},
      {"a NUL byte after the code", code + std::string(1, '\0'), false},
      {"the last digit wrong", wrong, false},
      {"an inner blank", code.substr(0, 3) + " " + code.substr(3), false},
      {"a zero-width space, which is no white space", "\xE2\x80\x8B" + code, false},
      {"full-width digits", full_width, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectVerdict(VerifyCode(c.typed, kCounter), c.match);
  }
}

// Each row makes the code from one key text and sends a UUID and an address beside it. A match
// requires the secret, the UUID and the address in this order and in exactly the spelling sent.
TEST(VerifyOTP, TheKeyIsTheSecretThenTheUUIDAsSentThenTheAddress) {
  const std::string upper = Upper(kUUID);
  // The explicit length keeps the NUL byte inside the string. If the address were cut at that
  // byte, the code made for kEmail would match, and the last row rules this out.
  const std::string nul_address = kEmail + std::string(1, '\0') + "x";
  const struct {
    std::string name;
    std::string key_text;  // what the code was made under
    std::string uuid;      // sent
    std::string email;     // sent
    bool match;
  } cases[] = {
      {"secret, UUID, address", utils::serect + kUUID + kEmail, kUUID, kEmail, true},
      {"UUID and address alone", kUUID + kEmail, kUUID, kEmail, false},
      {"secret, address, UUID", utils::serect + kEmail + kUUID, kUUID, kEmail, false},
      {"secret and UUID alone", utils::serect + kUUID, kUUID, kEmail, false},
      {"secret and address alone", utils::serect + kEmail, kUUID, kEmail, false},
      {"another UUID", utils::serect + kOtherUUID + kEmail, kUUID, kEmail, false},
      {"the UUID in capitals, sent in small letters", utils::serect + upper + kEmail, kUUID, kEmail,
       false},
      {"the UUID in capitals, sent so", utils::serect + upper + kEmail, upper, kEmail, true},
      {"the address in capitals, sent in small letters", utils::serect + kUUID + Upper(kEmail),
       kUUID, kEmail, false},
      {"an address with a NUL byte, sent whole", utils::serect + kUUID + nul_address, kUUID,
       nul_address, true},
      {"an address with a NUL byte, made for the part before it", utils::serect + kUUID + kEmail,
       kUUID, nul_address, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectVerdict(VerifyCode(Code(c.key_text, kCounter), kCounter, c.uuid, c.email), c.match);
  }
}

// The neighbouring counters must not be accepted, so the check allows no window around the
// record's value.
TEST(VerifyOTP, TheCounterIsTheRecordsAndLeadingZerosAreWrittenOut) {
  const std::string key_text = utils::serect + kUUID + kEmail;
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  // The first element is spelled as a 64-bit value because the elements of such a list must share
  // one type.
  for (const std::uint64_t counter : {std::uint64_t{0}, kCounter, kLargest}) {
    SCOPED_TRACE(counter);
    ExpectVerdict(VerifyCode(Code(key_text, counter), counter), true);
    // At the largest value the sum wraps to 0, and below, 0 minus 1 wraps to the largest. Both are
    // defined for unsigned numbers, so the ends of the range need no cases of their own.
    ExpectVerdict(VerifyCode(Code(key_text, counter + 1), counter), false);
    ExpectVerdict(VerifyCode(Code(key_text, counter - 1), counter), false);
  }

  // Looks for the first counter whose code begins with 0, which is about one code in ten, so the
  // loop ends after a few steps.
  std::uint64_t zero_led = 0;
  while (Code(key_text, zero_led)[0] != '0') ++zero_led;
  const std::string code = Code(key_text, zero_led);
  // Without its leading zero a code such as "012345" becomes "12345", the same number but five
  // characters. It is refused, because codes are compared as text of six digits.
  ExpectVerdict(VerifyCode(code.substr(1), zero_led), false);
  ExpectVerdict(VerifyCode(code, zero_led), true);
}

}  // namespace
