#include "lib/core/markdown.hpp"

#include <gtest/gtest.h>

namespace {

TEST(MarkdownCell, EscapesOnlyTheBarThatWouldEndTheCell) {
  EXPECT_EQ(lib::markdown_cell(""), "");
  EXPECT_EQ(lib::markdown_cell("`a|b` and c||d"), "`a\\|b` and c\\|\\|d");
  EXPECT_EQ(lib::markdown_cell("no bar, \\ kept"), "no bar, \\ kept");
}

}  // namespace
