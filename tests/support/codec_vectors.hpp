// The test vectors of a text codec: bytes and the text they encode to, each checked both ways.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string_view>

namespace test {

struct CodecVector {
  std::string_view bytes;
  std::string_view text;
};

// Each vector's bytes encode to its text, and its text decodes (a result with ok()) to its bytes.
template <class Encode, class Decode>
void ExpectCodecVectors(std::span<const CodecVector> vectors, Encode encode, Decode decode) {
  for (const CodecVector& v : vectors) {
    SCOPED_TRACE(v.text);
    EXPECT_EQ(encode(v.bytes), v.text);
    const auto back = decode(v.text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, v.bytes);
  }
}

}  // namespace test
