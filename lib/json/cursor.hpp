// The one JSON grammar of the service: a pull reader that walks the first value of a text token
// by token with an explicit stack, shared by the tree reader and the request binding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/core/result.hpp"

namespace lib::json::detail {

enum class Token {
  begin_object,
  end_object,
  begin_array,
  end_array,
  key,
  string,
  number,
  literal_true,
  literal_false,
  literal_null,
  end,    // the first value is complete; nothing after it has been looked at
  error,  // a syntax fault, a cut-off value or nesting deeper than kMaxDepth
};

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // The next token of the first value. After Token::end or Token::error every further call
  // returns the same token again.
  Token next();

  // For a key or a string: the decoded text; for a number: the literal as written. Valid until
  // the next call of next().
  std::string_view text() const { return token_text_; }

  // How many arrays and objects are open around the current token; a member key of the
  // outermost object and that member's value have depth 1.
  std::size_t depth() const { return stack_.size(); }

  // Offset of the first byte not yet read; right after the first value once Token::end came.
  std::size_t offset() const { return pos_; }

  // What went wrong and where, once Token::error came.
  const Error& error() const { return error_; }

 private:
  enum class State { value, value_or_close, key_or_close, colon, after_value, done, failed };

  void skip_space();
  Token read_value();
  Token read_key();
  Token open(char bracket);
  Token close(Token token);
  Token finish(Token token);
  bool scan_string();
  bool scan_escape();
  bool scan_number();
  bool scan_literal(std::string_view word);
  bool fail(std::string_view what);
  bool fail_unexpected(std::string_view context);
  bool fail_end();

  std::string_view text_;
  std::size_t pos_ = 0;
  State state_ = State::value;
  std::string stack_;   // '{' or '[' per open container, innermost last
  std::string buffer_;  // decoded text of a string that needed decoding
  std::string_view token_text_;
  Error error_;
};

}  // namespace lib::json::detail
