/*
 * Builds tokens from raw header and claims texts and checks what verify_token makes of them under
 * a fixed key and a fixed time. One table pairs each token with its expected failure, or with
 * none, and ExpectCase runs an entry and also checks the wording of the description. The remaining
 * tests look at what a verified token yields: claim values, header fields and the order in which
 * repeated names win. Others compare the signer's output with a signature computed separately.
 * Tokens that need a valid signature go through Signed; those that need an odd signature segment
 * go through Assembled.
 */
#include "lib/crypto/token.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "lib/core/clock.hpp"
#include "lib/crypto/base64.hpp"
#include "lib/crypto/hmac.hpp"
#include "lib/crypto/token_sign.hpp"

namespace lib::crypto {
namespace {

// Passed to verify_token as the current time, so that the exp and nbf cases sit exactly one second
// either side of it whenever the tests run. ClockIsInWholeSeconds also uses it as a lower bound
// for the real clock.
constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::string_view kUuid = "123e4567-e89b-12d3-a456-426614174000";
const std::string kKey = std::string("s3cr3t") + std::string(kUuid);
// Has the same length as kKey and differs from it in the last character alone, so a token signed
// with it is refused for the content of the key and not for its size.
const std::string kOtherKey = "s3cr3t123e4567-e89b-12d3-a456-426614174001";

const std::string kGoodHeader = token_header(HmacHash::sha256, "Email_Verify");
constexpr std::string_view kGoodClaims = R"({"email":"alice@example.com","iat":1699999000})";

// Signs whatever texts it is given, including broken JSON, so a case can fail for its content
// while its signature is good. The hash selects the signature only and leaves the header text
// alone: passing sha512 with an HS256 header gives a token whose two halves disagree.
std::string Signed(std::string_view header, std::string_view claims,
                   HmacHash hash = HmacHash::sha256, std::string_view key = kKey) {
  return sign_token(hash, header, claims, key);
}

// Adds the braces, so that members holding a computed time or a long filler can be joined from
// pieces.
std::string Claims(std::string_view members) { return "{" + std::string(members) + "}"; }

std::string Num(std::int64_t n) { return std::to_string(n); }

// Header and claims texts in base64url, and a signature segment given as it stands.
std::string Assembled(std::string_view header, std::string_view claims,
                      std::string_view signature_segment) {
  // Two encodings are nested here: each text is base64url on its own, and the dotted whole is then
  // wrapped in plain base64. The signature segment is not encoded, which is what lets a case pass
  // an empty one, a shortened one or "!!".
  return base64_encode(base64url_encode(header) + "." + base64url_encode(claims) + "." +
                       std::string(signature_segment));
}

// One row of the table: the token in its outer base64 form and the failure it must give. A failure
// of std::nullopt means that the token must be accepted.
struct TokenCase {
  std::string name;
  std::string wrapped;
  std::optional<TokenFailure> failure;
};

// Compares the failure class first, then the text. An accepted token must have an empty
// description; a refused one must start with the prefix of its class and say something more after
// it.
void ExpectCase(const TokenCase& c) {
  SCOPED_TRACE(c.name);
  TokenClaims claims;
  const TokenResult result = verify_token(c.wrapped, kKey, kNow, claims);
  EXPECT_EQ(result.failure, c.failure) << result.description;
  if (!c.failure) {
    EXPECT_TRUE(result.ok());
    EXPECT_TRUE(result.description.empty());
    return;
  }
  // The starting value serves the two time failures, whose cases below leave it unchanged. A new
  // failure class added without a case of its own would be checked against this prefix too.
  std::string_view prefix = "token has invalid claims: ";
  switch (*c.failure) {
    case TokenFailure::malformed:
      prefix = "token is malformed: ";
      break;
    case TokenFailure::unverifiable:
      prefix = "token is unverifiable: ";
      break;
    // Both signature failures share one prefix, so the text alone does not tell a wrong signature
    // from a refused method; the comparison of result.failure above does.
    case TokenFailure::signature_invalid:
    case TokenFailure::signature_refused:
      prefix = "token signature is invalid: ";
      break;
    case TokenFailure::expired:
    case TokenFailure::not_yet_valid:
      break;
  }
  EXPECT_TRUE(result.description.starts_with(prefix)) << result.description;
  // Strictly longer, because the prefix alone would not tell the reader which part of the token
  // was wrong.
  EXPECT_GT(result.description.size(), prefix.size());
}

TEST(Token, EachFailureClassAndTheStepThatDecidesIt) {
  // The three dotted segments before the outer base64. Given to verify_token as it is, this text
  // must be malformed even though its signature is right.
  const std::string good_compact = sign_compact(HmacHash::sha256, kGoodHeader, kGoodClaims, kKey);
  const std::string header_segment = base64url_encode(kGoodHeader);
  const std::string claims_segment = base64url_encode(kGoodClaims);
  // The signature covers the two encoded segments and the dot between them, not the JSON texts. It
  // is computed here so that the structural cases below can carry a correct signature and fail
  // only for their structure.
  const std::string good_mac =
      base64url_encode(hmac(HmacHash::sha256, kKey, header_segment + "." + claims_segment));
  using F = TokenFailure;
  // Several rows break two rules at once and so fix the order of the checks. An unknown alg with
  // the segment "!!" is unverifiable, so the method is judged before that segment is decoded. An
  // expired token under the other key is signature_invalid, so times come after the signature. An
  // expired token with a numeric email is malformed, so claim types come before times. With exp
  // past and nbf in the future, expired is reported.
  const TokenCase cases[] = {
      {"good HS256", Signed(kGoodHeader, kGoodClaims), std::nullopt},
      {"good HS384", Signed(token_header(HmacHash::sha384, "x"), kGoodClaims, HmacHash::sha384),
       std::nullopt},
      {"good HS512", Signed(token_header(HmacHash::sha512, "x"), kGoodClaims, HmacHash::sha512),
       std::nullopt},
      {"line breaks inside the wrapping",
       [&] {
         // Neither break falls on a boundary of the four-character base64 groups: one comes after
         // 3 characters of the token and the other after 10. Decoding each line by itself would
         // therefore not do; the breaks have to be dropped first.
         std::string w = Signed(kGoodHeader, kGoodClaims);
         // Inserted before the break at 3, which then pushes it one place to the right; it still
         // follows the tenth character of the token.
         w.insert(10, "\r\n");
         w.insert(3, "\n");
         return w + "\r\n";
       }(),
       std::nullopt},
      {"header null", Assembled("null", kGoodClaims, ""), F::unverifiable},
      {"claims null", Signed(kGoodHeader, "null"), std::nullopt},
      {"blank around header and claims", Signed(" \n" + kGoodHeader + "\t ", " null "),
       std::nullopt},

      // malformed: structure, encoding and JSON.
      {"compact token without wrapping", good_compact, F::malformed},
      {"empty", "", F::malformed},
      {"two segments", base64_encode(header_segment + "." + claims_segment), F::malformed},
      {"four segments", base64_encode(header_segment + "." + claims_segment + "." + good_mac + "."),
       F::malformed},
      {"padded header segment",
       base64_encode(header_segment + "==." + claims_segment + "." + good_mac), F::malformed},
      {"header not JSON", Signed("{\"alg\":\"HS256\"", kGoodClaims), F::malformed},
      {"header with trailing text", Signed(kGoodHeader + "{}", kGoodClaims), F::malformed},
      {"header an array", Signed("[]", kGoodClaims), F::malformed},
      {"header a string", Signed("\"HS256\"", kGoodClaims), F::malformed},
      {"empty header", Signed("", kGoodClaims), F::malformed},
      {"claims not JSON", Signed(kGoodHeader, "{\"email\":"), F::malformed},
      {"claims an array", Signed(kGoodHeader, "[1]"), F::malformed},
      {"claims a number", Signed(kGoodHeader, "17"), F::malformed},
      {"claims segment with a bad character",
       base64_encode(header_segment + "." + claims_segment + "+." + good_mac), F::malformed},
      {"email a number", Signed(kGoodHeader, R"({"email":5})"), F::malformed},
      {"expired with a numeric email", Signed(kGoodHeader, Claims(R"("email":5,"exp":1)")),
       F::malformed},
      {"aud array with a number", Signed(kGoodHeader, R"({"aud":["a",1]})"), F::malformed},
      {"aud array with null", Signed(kGoodHeader, R"({"aud":["a",null]})"), F::malformed},
      {"aud an object", Signed(kGoodHeader, R"({"aud":{}})"), F::malformed},
      {"iss a boolean", Signed(kGoodHeader, R"({"iss":true})"), F::malformed},
      {"exp a boolean", Signed(kGoodHeader, R"({"exp":true})"), F::malformed},
      {"iat a word", Signed(kGoodHeader, R"({"iat":"soon"})"), F::malformed},
      {"nbf an array", Signed(kGoodHeader, R"({"nbf":[1]})"), F::malformed},
      {"wrong type under a case-folded name", Signed(kGoodHeader, R"({"EMAIL":[]})"), F::malformed},
      {"wrong type even when overridden later", Signed(kGoodHeader, R"({"sub":1,"sub":"x"})"),
       F::malformed},
      {"signature with padding",
       base64_encode(header_segment + "." + claims_segment + "." + good_mac + "="), F::malformed},

      // length: counted on the text as sent, before anything is unwrapped.
      {"good token of 8 KiB with its line breaks",
       [] {
         std::string w = Signed(kGoodHeader, kGoodClaims);
         // Fills up with line feeds to exactly kMaxTokenBytes. They are dropped when the token is
         // unwrapped, so its content is that of the plain good token and only the length as sent
         // is tested.
         return w + std::string(kMaxTokenBytes - w.size(), '\n');
       }(),
       std::nullopt},
      {"good token one byte over 8 KiB",
       [] {
         std::string w = Signed(kGoodHeader, kGoodClaims);
         // One line feed more than the row above. The content still unwraps to a good token, so
         // only the length can be the cause of the refusal.
         return w + std::string(kMaxTokenBytes + 1 - w.size(), '\n');
       }(),
       F::malformed},
      {"good signature over long claims",
       Signed(kGoodHeader, Claims("\"jti\":\"" + std::string(8 * 1024, 'j') + "\"")), F::malformed},

      // unverifiable: the method, checked before the signature segment.
      {"alg missing", Signed(R"({"purpose":"Email_Verify"})", kGoodClaims), F::unverifiable},
      {"alg a number", Signed(R"({"alg":256})", kGoodClaims), F::unverifiable},
      {"alg null", Signed(R"({"alg":null})", kGoodClaims), F::unverifiable},
      {"alg unknown", Signed(R"({"alg":"HS257"})", kGoodClaims), F::unverifiable},
      {"alg in lower case", Signed(R"({"alg":"hs256"})", kGoodClaims), F::unverifiable},
      {"alg only under another case", Signed(R"({"ALG":"HS256"})", kGoodClaims), F::unverifiable},
      {"unknown alg before a bad signature segment",
       Assembled(R"({"alg":"XX"})", kGoodClaims, "!!"), F::unverifiable},

      // signature.
      {"key of another UUID", Signed(kGoodHeader, kGoodClaims, HmacHash::sha256, kOtherKey),
       F::signature_invalid},
      {"HS256 header, HS512 signature", Signed(kGoodHeader, kGoodClaims, HmacHash::sha512),
       F::signature_invalid},
      {"signature cut short",
       Assembled(kGoodHeader, kGoodClaims, good_mac.substr(0, good_mac.size() - 3)),
       F::signature_invalid},
      {"empty signature", Assembled(kGoodHeader, kGoodClaims, ""), F::signature_invalid},
      {"last alg wins", Signed(R"({"alg":"HS256","alg":"HS512"})", kGoodClaims),
       F::signature_invalid},
      {"alg none, empty signature", Assembled(R"({"alg":"none"})", kGoodClaims, ""),
       F::signature_refused},
      {"alg RS256", Assembled(R"({"alg":"RS256"})", kGoodClaims, good_mac), F::signature_refused},
      {"alg EdDSA", Assembled(R"({"alg":"EdDSA"})", kGoodClaims, "AAAA"), F::signature_refused},
      {"alg ES512", Assembled(R"({"alg":"ES512"})", kGoodClaims, ""), F::signature_refused},

      // times.
      {"exp one second past", Signed(kGoodHeader, Claims("\"exp\":" + Num(kNow - 1))), F::expired},
      {"exp now", Signed(kGoodHeader, Claims("\"exp\":" + Num(kNow))), F::expired},
      {"exp fraction within the current second",
       Signed(kGoodHeader, Claims("\"exp\":" + Num(kNow) + ".7")), F::expired},
      {"exp one second ahead", Signed(kGoodHeader, Claims("\"exp\":" + Num(kNow + 1))),
       std::nullopt},
      {"exp past and nbf future",
       Signed(kGoodHeader, Claims("\"exp\":" + Num(kNow - 5) + ",\"nbf\":" + Num(kNow + 5))),
       F::expired},
      {"only nbf future", Signed(kGoodHeader, Claims("\"nbf\":" + Num(kNow + 1))),
       F::not_yet_valid},
      {"nbf now", Signed(kGoodHeader, Claims("\"nbf\":" + Num(kNow))), std::nullopt},
      {"exp as a string", Signed(kGoodHeader, Claims("\"exp\":\"" + Num(kNow) + "\"")), F::expired},
      {"exp null is absent", Signed(kGoodHeader, R"({"exp":null})"), std::nullopt},
      {"iat far in the future is not checked",
       Signed(kGoodHeader, Claims("\"iat\":" + Num(kNow + 100000))), std::nullopt},
      {"expired with a wrong signature",
       Signed(kGoodHeader, Claims("\"exp\":1"), HmacHash::sha256, kOtherKey), F::signature_invalid},
      {"expired and signed with none", Assembled(R"({"alg":"none"})", R"({"exp":1})", ""),
       F::signature_refused},
  };
  // ExpectCase uses non-fatal checks, so one failing row does not hide the rows after it.
  for (const TokenCase& c : cases) ExpectCase(c);
}

TEST(Token, AnOverlongTokenIsRefusedBeforeItIsRead) {
  TokenClaims claims;
  // The 16384 filler characters alone exceed the limit of 8192 bytes, even before base64 makes
  // them longer. The signature and the claims are good, so no later check would refuse this token.
  const std::string wrapped = Signed(
      kGoodHeader,
      Claims("\"email\":\"bob@example.com\",\"jti\":\"" + std::string(16 * 1024, 'j') + "\""));
  const TokenResult result = verify_token(wrapped, kKey, kNow, claims);
  EXPECT_EQ(result.failure, TokenFailure::malformed);
  EXPECT_EQ(result.description, "token is malformed: the token is longer than 8192 bytes");
  // The token does carry an email. Finding none here shows that the caller's claims were left
  // alone when the length was refused.
  EXPECT_EQ(claims.email, "");
}

TEST(Token, ReadsTheClaimsAndTheHeader) {
  // Each odd member has a purpose. "Email" and "email" are the same claim and the later one wins;
  // the closing "iss":null does not erase the earlier "issuer"; "extra" is ignored; and the
  // repeated "purpose" in the header ends up with its last value.
  const std::string wrapped =
      Signed(R"({"alg":"HS256","purpose":"other","typ":"JWT","purpose":"Email_Verify"})",
             R"({"Email":"first@example.com","email":"alice@example.com","iss":"issuer","sub":"s",)"
             R"("aud":["a","b"],"exp":"1800000000.5","nbf":-1.5,"iat":1700000000.9,"jti":"j",)"
             R"("extra":{"x":[1,2]},"iss":null})");
  TokenClaims claims;
  const TokenResult result = verify_token(wrapped, kKey, kNow, claims);
  ASSERT_TRUE(result.ok()) << result.description;
  EXPECT_EQ(claims.email, "alice@example.com");
  EXPECT_EQ(claims.iss, "issuer");
  EXPECT_EQ(claims.sub, "s");
  EXPECT_EQ(claims.aud, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(claims.exp, 1800000000);
  // Fractions are rounded down, not toward zero: -1.5 becomes -2, where cutting off the fraction
  // would give -1. For the positive times both ways agree, as with 1800000000.5 giving 1800000000.
  EXPECT_EQ(claims.nbf, -2);
  EXPECT_EQ(claims.iat, 1700000000);
  EXPECT_EQ(claims.jti, "j");
  const json::Value* purpose = result.header_field("purpose");
  // Has to be an ASSERT, since the next lines dereference the pointer.
  ASSERT_NE(purpose, nullptr);
  EXPECT_EQ(purpose->kind, json::Value::Kind::string);
  EXPECT_EQ(purpose->text, "Email_Verify");
  // Header names are matched exactly, whereas claim names ignore case, as "Email" shows above.
  EXPECT_EQ(result.header_field("PURPOSE"), nullptr);
}

TEST(Token, ClaimForms) {
  // A case names only the claims it expects to be set; the others keep the defaults of TokenClaims
  // and are compared as such.
  const struct {
    std::string name;
    std::string claims;
    TokenClaims expected;
  } cases[] = {
      {"iat as a string", R"({"iat":"1700000000"})", {.iat = 1700000000}},
      {"fractional iat", R"({"iat":1700000000.9})", {.iat = 1700000000}},
      {"iat with an exponent", R"({"iat":1.7e9})", {.iat = 1700000000}},
      {"aud as one string", R"({"aud":"shop"})", {.aud = {"shop"}}},
      {"empty aud array", R"({"aud":[]})", {}},
      {"case-folded names", R"({"EMAIL":"a@b","Iat":5})", {.email = "a@b", .iat = 5}},
      {"exact name read after a folded one", R"({"email":"x","EMAIL":"y"})", {.email = "y"}},
      {"null claims are absent", R"({"email":null,"aud":null,"iat":null})", {}},
      {"no claims", "null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each case, so that a claim left over from the case before cannot pass for
    // one that was read.
    TokenClaims claims;
    const TokenResult result = verify_token(Signed(kGoodHeader, c.claims), kKey, kNow, claims);
    ASSERT_TRUE(result.ok()) << result.description;
    EXPECT_EQ(claims.email, c.expected.email);
    EXPECT_EQ(claims.aud, c.expected.aud);
    EXPECT_EQ(claims.iat, c.expected.iat);
    // No case here sets exp, so this checks that reading the other claims leaves it at its
    // default.
    EXPECT_EQ(claims.exp, c.expected.exp);
  }
}

TEST(Token, HeaderNullIsAnEmptyObject) {
  TokenClaims claims;
  const TokenResult result = verify_token(Assembled("null", "{}", ""), kKey, kNow, claims);
  EXPECT_EQ(result.failure, TokenFailure::unverifiable);
  // A null header counts as an object without members. The token then fails for want of an alg,
  // which is unverifiable, and not as malformed the way an array or a string in its place does.
  EXPECT_EQ(result.header.kind, json::Value::Kind::object);
  EXPECT_TRUE(result.header.members.empty());
}

TEST(Token, SignerWritesTheHeaderAndTheWrappedForm) {
  // Compared as text, so the order of the members matters as well: the signature covers these
  // exact bytes.
  EXPECT_EQ(token_header(HmacHash::sha384, "Email_Verify"),
            R"({"alg":"HS384","typ":"JWT","purpose":"Email_Verify"})");
  const std::string compact = sign_compact(HmacHash::sha256, kGoodHeader, kGoodClaims, kKey);
  EXPECT_EQ(sign_token(HmacHash::sha256, kGoodHeader, kGoodClaims, kKey), base64_encode(compact));
  // An independent signature: HS256 of the first two segments under the key.
  const std::string mac = base64url_encode(hmac(
      HmacHash::sha256, kKey, base64url_encode(kGoodHeader) + "." + base64url_encode(kGoodClaims)));
  // The dot belongs to the check. As base64url has no dots, it proves that the last segment is
  // this signature in full and does not merely end with it.
  EXPECT_TRUE(compact.ends_with("." + mac));
}

TEST(Token, ClockIsInWholeSeconds) {
  const std::int64_t now = lib::clock::unix_seconds_now();
  // The two bounds also tell the unit: a count of milliseconds would be about a thousand times
  // larger and fail the upper one.
  EXPECT_GT(now, kNow);
  EXPECT_LT(now, 4'102'444'800);  // 2100-01-01
}

}  // namespace
}  // namespace lib::crypto
