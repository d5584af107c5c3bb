#include "lib/core/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using lib::Error;

TEST(Error, EachKindIsToldByItsOwnTestAloneAndKeepsItsText) {
  using Kind = Error::Kind;
  const struct {
    Error error;
    Kind kind;
    std::string text;
  } cases[] = {
      {Error{"plain"}, Kind::kOther, "plain"},
      {Error::InvalidArgument("refused input"), Kind::kInvalidArgument, "refused input"},
      {Error::NotFound("missing"), Kind::kNotFound, "missing"},
      {Error::Corruption("bad bytes"), Kind::kCorruption, "bad bytes"},
      {Error::IOError("refused call"), Kind::kIOError, "refused call"},
      {Error::Timeout("too late"), Kind::kTimeout, "too late"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Error& e = c.error;
    EXPECT_EQ(e.message, c.text);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.IsInvalidArgument(), c.kind == Kind::kInvalidArgument);
    EXPECT_EQ(e.IsNotFound(), c.kind == Kind::kNotFound);
    EXPECT_EQ(e.IsCorruption(), c.kind == Kind::kCorruption);
    EXPECT_EQ(e.IsIOError(), c.kind == Kind::kIOError);
    EXPECT_EQ(e.IsTimeout(), c.kind == Kind::kTimeout);
  }
}

TEST(Error, AResultHandsItsErrorBackWithItsKind) {
  const lib::Result<int> failed = Error::Timeout("too late");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().IsTimeout());
  const lib::Status refused = Error::InvalidArgument("refused input");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().IsInvalidArgument());
  EXPECT_EQ(refused.error().message, "refused input");
}

}  // namespace
