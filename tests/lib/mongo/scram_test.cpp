/*
 * Plays the client side of a SCRAM-SHA-256 login against fixed server messages and compares the
 * results with known texts. A Conversation is driven in a set order: client_first, then
 * read_server_first, which yields the salt and the iteration count, then derive_keys with these
 * and the password, client_final with the keys, and last check_server_final. Because the client
 * nonce is passed in and not drawn, the proof and the server's signature come out the same on
 * every run. The remaining tests hand in malformed, misordered or out-of-range messages and expect
 * a failed result.
 */
#include "lib/mongo/scram.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lib/crypto/base64.hpp"

namespace {

using lib::mongo::scram::Challenge;
using lib::mongo::scram::Conversation;
using lib::mongo::scram::derive_keys;
using lib::mongo::scram::Keys;

// The SCRAM-SHA-256 example of RFC 7677, section 3.
constexpr const char* kClientNonce = "rOprNGfwEbeRWgbNEkqO";
constexpr const char* kServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
// The r= value repeats the server's combined nonce in full, not just the client's part of it.
constexpr const char* kClientFinal =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
    "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
constexpr const char* kServerFinal = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

TEST(Scram, TheConversationOfRfc7677) {
  Conversation conversation("user", kClientNonce);
  EXPECT_EQ(conversation.client_first(), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");

  lib::Result<Challenge> challenge = conversation.read_server_first(kServerFirst);
  ASSERT_TRUE(challenge.ok()) << challenge.error().message;
  EXPECT_EQ(challenge->salt, lib::crypto::base64_unwrap("W22ZaJ0SNY7soEsUEjb6gQ=="));
  EXPECT_EQ(challenge->iterations, 4096u);

  const lib::Result<Keys> keys = derive_keys("pencil", challenge->salt, challenge->iterations);
  ASSERT_TRUE(keys.ok());
  // Keys carry the salt and the count they were derived from, so a holder can tell which challenge
  // they belong to.
  EXPECT_EQ(keys->salt, challenge->salt);
  EXPECT_EQ(keys->iterations, 4096u);
  EXPECT_EQ(*conversation.client_final(*keys), kClientFinal);
  EXPECT_TRUE(conversation.check_server_final(kServerFinal).ok());
}

TEST(Scram, OnlyTheServerThatKnowsThePasswordIsBelieved) {
  // client_first is not called here; the nonce given to the constructor is enough for
  // read_server_first to check the reply.
  Conversation conversation("user", kClientNonce);
  ASSERT_TRUE(conversation.read_server_first(kServerFirst).ok());
  // Before the client's proof there is no signature to compare with.
  EXPECT_FALSE(conversation.check_server_final(kServerFinal).ok());

  const Keys wrong =
      *derive_keys("pencils", lib::crypto::base64_unwrap("W22ZaJ0SNY7soEsUEjb6gQ=="), 4096);
  // Keys of another password change the proof and also the signature expected from the server, so
  // the genuine final message is refused.
  EXPECT_NE(*conversation.client_final(wrong), kClientFinal);
  EXPECT_FALSE(conversation.check_server_final(kServerFinal).ok());

  const Keys right =
      *derive_keys("pencil", lib::crypto::base64_unwrap("W22ZaJ0SNY7soEsUEjb6gQ=="), 4096);
  // client_final may be called again on the same conversation; the later keys then decide which
  // signature is expected.
  EXPECT_EQ(*conversation.client_final(right), kClientFinal);
  // The first message ends in G5= where the right one ends in G4=. In base64 that changes just the
  // two unused low bits before the padding, so a lenient decoder would yield the same 32 bytes. An
  // error or an extension in front of the signature is refused too.
  for (const char* message :
       {"v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G5=", "v=", "e=invalid-proof", "", "x=1",
        "e=other-error,v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=",
        "x=1,v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="}) {
    SCOPED_TRACE(message);
    EXPECT_FALSE(conversation.check_server_final(message).ok());
  }
  // Refused messages leave the expected signature in place, so the right one still passes.
  EXPECT_TRUE(conversation.check_server_final(kServerFinal).ok());
  // Extensions after the signature are allowed.
  EXPECT_TRUE(conversation.check_server_final(std::string(kServerFinal) + ",x=1").ok());
}

// The nonce must begin with the client's and be longer, and r, s and i must come in that order.
// Counts run from 4096 to 10000000; 2147483648 and 4294967296 are 2^31 and 2^32, which would turn
// negative or zero if squeezed into 32 bits. Signs, blanks, leading zeros and trailing letters are
// refused.
TEST(Scram, RefusesAFirstMessageThatDoesNotExtendTheNonceOrAsksTooLittle) {
  for (const char* message : {
           "r=someoneElse%hvY,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
           "r=rOprNGfwEbeRWgbNEkqO,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
           "r=rOprNGfwEbeRWgbNEkqO%hvY,i=4096",
           "r=rOprNGfwEbeRWgbNEkqO%hvY,s=,i=4096",
           "r=rOprNGfwEbeRWgbNEkqO%hvY,s=W22ZaJ0SNY7soEsUEjb6gQ==",
           "r=rOprNGfwEbeRWgbNEkqO%hvY,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4095",
           "r=rOprNGfwEbeRWgbNEkqO%hvY,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096x",
           "r=rOprNGfwEbeRWgbNEkqO%hvY,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=10000001",
           "r=rOprNGfwEbeRWgbNEkqO%hvY,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=2147483648",
           "r=rOprNGfwEbeRWgbNEkqO%hvY,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4294967296",
           "r=rOprNGfwEbeRWgbNEkqO%hvY,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=04096",
           "r=rOprNGfwEbeRWgbNEkqO%hvY,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=+4096",
           "r=rOprNGfwEbeRWgbNEkqO%hvY,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=-4096",
           "r=rOprNGfwEbeRWgbNEkqO%hvY,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=",
           "r=rOprNGfwEbeRWgbNEkqO%hvY,s=W22ZaJ0SNY7soEsUEjb6gQ==,i= 4096",
           "m=mandatory,r=rOprNGfwEbeRWgbNEkqO%hvY,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
           "s=W22ZaJ0SNY7soEsUEjb6gQ==,r=rOprNGfwEbeRWgbNEkqO%hvY,i=4096",
           "r=rOprNGfwEbeRWgbNEkqO%hvY,i=4096,s=W22ZaJ0SNY7soEsUEjb6gQ==",
           "e=unknown-user",
       }) {
    SCOPED_TRACE(message);
    Conversation conversation("user", kClientNonce);
    EXPECT_FALSE(conversation.read_server_first(message).ok());
  }
}

// Both bounds belong to the range: 4096 and 10000000 are taken, 4095 and 10000001 are not.
TEST(Scram, TakesCountsWithinTheBoundsAndExtensionsAfterThem) {
  const struct {
    const char* message;
    std::uint32_t iterations;
  } cases[] = {
      {"r=rOprNGfwEbeRWgbNEkqO%hvY,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", 4096},
      {"r=rOprNGfwEbeRWgbNEkqO%hvY,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=15000", 15000},
      {"r=rOprNGfwEbeRWgbNEkqO%hvY,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=10000000", 10'000'000},
      {"r=rOprNGfwEbeRWgbNEkqO%hvY,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096,x=extension", 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Conversation conversation("user", kClientNonce);
    const lib::Result<Challenge> challenge = conversation.read_server_first(c.message);
    ASSERT_TRUE(challenge.ok()) << challenge.error().message;
    EXPECT_EQ(challenge->iterations, c.iterations);
  }
  // The keys are never derived for a count out of the bounds, whoever asks.
  for (const std::uint32_t count : {4095u, 10'000'001u, 0x80000000u}) {
    SCOPED_TRACE(count);
    EXPECT_FALSE(derive_keys("pencil", "salt", count).ok());
  }
}

TEST(Scram, EscapesTheUserNameAndDrawsFreshNonces) {
  // The equals sign and the comma delimit attributes, so in a name they are written =3D and =2C:
  // "a=b,c" becomes "a=3Db=2Cc".
  EXPECT_EQ(Conversation("a=b,c", "n").client_first(), "n,,n=a=3Db=2Cc,r=n");
  lib::Result<std::string> first = lib::mongo::scram::new_nonce();
  lib::Result<std::string> second = lib::mongo::scram::new_nonce();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->size(), 32u);
  // A comma inside the nonce would end its r= attribute early.
  EXPECT_EQ(first->find(','), std::string::npos);
  EXPECT_NE(*first, *second);
}

}  // namespace
