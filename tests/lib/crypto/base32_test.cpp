/*
 * Checks base32_encode and base32_decode against known pairs, by round trip, and on malformed text
 * that decoding must refuse.
 */
#include "lib/crypto/base32.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/support/codec_vectors.hpp"

namespace lib::crypto {
namespace {

using namespace std::string_view_literals;

using test::CodecVector;

TEST(Base32, EncodesAndDecodesTheStandardVectors) {
  // The sv suffix on the last row keeps the zero byte; a plain literal would end there and leave
  // only FF.
  const CodecVector vectors[] = {{"", ""},
                                 {"f", "MY======"},
                                 {"fo", "MZXQ===="},
                                 {"foo", "MZXW6==="},
                                 {"foob", "MZXW6YQ="},
                                 {"fooba", "MZXW6YTB"},
                                 {"foobar", "MZXW6YTBOI======"},
                                 {"\xff\x00\x80"sv, "74AIA==="}};
  test::ExpectCodecVectors(vectors, base32_encode, base32_decode);
}

TEST(Base32, RoundTripsEveryLengthAndByte) {
  std::string bytes;
  // Covers lengths 0 to 299. Because 37 is odd, i * 37 % 256 takes every byte value once in 256
  // steps.
  for (int i = 0; i < 300; ++i) {
    const std::string text = base32_encode(bytes);
    ASSERT_EQ(text.size() % 8, 0U);
    const Result<std::string> back = base32_decode(text);
    ASSERT_TRUE(back.ok()) << i;
    ASSERT_EQ(*back, bytes) << i;
    bytes += static_cast<char>(i * 37 % 256);
  }
}

TEST(Base32, RefusesWhatNoEncoderWrites) {
  // Groups hold eight characters, and one to four leftover bytes need 6, 4, 3 or 1 pads, so two or
  // seven pads cannot come from an encoder.
  const std::string_view bad[] = {
      "MY=====",           // not a whole group
      "MY======MZXW6YTB",  // padding before the last group
      "M=======",          // seven pads
      "========",          // a group of padding alone
      "MZXW6Y==",          // two pads
      "MZXW6=Q=",          // data after padding
      "my======",          // lower case
      "MY1=====",          // outside the alphabet
      "MZXW6YT\n",         // line break
  };
  for (const std::string_view text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(base32_decode(text).ok());
  }
}

}  // namespace
}  // namespace lib::crypto
