/*
 * Splits JSON text into tokens with a state machine, one token per call of next(). state_ records
 * what the grammar allows next and stack_ which containers are open; next() goes by them to
 * read_value or read_key, and these to the scan functions, which move pos_ and, for keys, strings
 * and numbers, set token_text_. finish picks the state that follows a complete value. A fault goes
 * through fail, whose failed state is final.
 */
#include "lib/json/cursor.hpp"

#include <array>
#include <cstdint>

#include "lib/core/hex.hpp"
#include "lib/core/utf8.hpp"
#include "lib/json/json.hpp"

namespace lib::json::detail {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes that a string copies as they are: printable ASCII other than '"' and '\\'.
constexpr std::array<bool, 256> kPlain = [] {
  // Bytes from 0x80 up stay false, so that multi-byte sequences leave the fast loop and get
  // decoded.
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

// The four hex digits at text[pos..pos+4) as a code unit, or -1 when any is not a hex digit.
std::int32_t read_hex4(std::string_view text, std::size_t pos) {
  // The caller must have checked that four bytes remain. "00e9" builds up as 0, 0, 14, 233.
  std::int32_t unit = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int digit = hex_digit_value(text[pos + i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high_surrogate(std::int32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

bool is_low_surrogate(std::int32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

std::string describe(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7F) return std::string("character '") + c + "'";
  return "byte 0x" + hex_lower(std::string_view(&c, 1));
}

}  // namespace

Token Cursor::next() {
  switch (state_) {
    case State::failed:
      return Token::error;
    case State::done:
      return Token::end;
    case State::value:
      return read_value();
    // Only directly after '[' may the array close without a value; after a comma read_value is
    // called straight away, so "[1,]" fails at the ']'.
    case State::value_or_close:
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return close(Token::end_array);
      }
      return read_value();
    case State::key_or_close:
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        return close(Token::end_object);
      }
      return read_key();
    // The colon yields no token of its own: this call consumes it and returns the first token of
    // the member's value.
    case State::colon:
      skip_space();
      if (pos_ == text_.size()) {
        fail_end();
        return Token::error;
      }
      if (text_[pos_] != ':') {
        fail_unexpected("after object key");
        return Token::error;
      }
      ++pos_;
      return read_value();
    case State::after_value:
      skip_space();
      if (pos_ == text_.size()) {
        fail_end();
        return Token::error;
      }
      // finish sets after_value only while a container is open, so back() is valid here. Its
      // bracket decides which closer is accepted: "[1}" fails at the '}'.
      if (stack_.back() == '[') {
        if (text_[pos_] == ',') {
          ++pos_;
          return read_value();
        }
        if (text_[pos_] == ']') {
          ++pos_;
          return close(Token::end_array);
        }
        fail_unexpected("after array element");
        return Token::error;
      }
      if (text_[pos_] == ',') {
        ++pos_;
        // read_key does not skip white space itself, unlike read_value.
        skip_space();
        return read_key();
      }
      if (text_[pos_] == '}') {
        ++pos_;
        return close(Token::end_object);
      }
      fail_unexpected("after object member");
      return Token::error;
  }
  return Token::error;
}

void Cursor::skip_space() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

Token Cursor::read_value() {
  skip_space();
  if (pos_ == text_.size()) {
    fail_end();
    return Token::error;
  }
  switch (text_[pos_]) {
    case '{':
      return open('{');
    case '[':
      return open('[');
    case '"':
      return scan_string() ? finish(Token::string) : Token::error;
    case 't':
      return scan_literal("true") ? finish(Token::literal_true) : Token::error;
    case 'f':
      return scan_literal("false") ? finish(Token::literal_false) : Token::error;
    case 'n':
      return scan_literal("null") ? finish(Token::literal_null) : Token::error;
    default:
      if (text_[pos_] == '-' || is_digit(text_[pos_])) {
        return scan_number() ? finish(Token::number) : Token::error;
      }
      fail_unexpected("looking for the beginning of a value");
      return Token::error;
  }
}

Token Cursor::read_key() {
  if (pos_ == text_.size()) {
    fail_end();
    return Token::error;
  }
  if (text_[pos_] != '"') {
    fail_unexpected("looking for the beginning of an object key");
    return Token::error;
  }
  if (!scan_string()) return Token::error;
  state_ = State::colon;
  return Token::key;
}

Token Cursor::open(char bracket) {
  // Checked before the push, so stack_ never exceeds kMaxDepth and the error offset is that of the
  // refused bracket.
  if (stack_.size() == kMaxDepth) {
    fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    return Token::error;
  }
  stack_.push_back(bracket);
  ++pos_;
  state_ = bracket == '{' ? State::key_or_close : State::value_or_close;
  return bracket == '{' ? Token::begin_object : Token::begin_array;
}

// Pops before finish looks at the stack, so an end token already reports the depth outside its
// container, and closing the outermost one leads to done.
Token Cursor::close(Token token) {
  stack_.pop_back();
  return finish(token);
}

Token Cursor::finish(Token token) {
  state_ = stack_.empty() ? State::done : State::after_value;
  return token;
}

// Expects pos_ at the opening quote and leaves it after the closing one. token_text_ becomes a
// view of the input or, once an escape or a non-ASCII byte appears, of buffer_, which the next
// such string overwrites.
bool Cursor::scan_string() {
  ++pos_;
  const std::size_t start = pos_;
  while (pos_ < text_.size() && kPlain[static_cast<unsigned char>(text_[pos_])]) ++pos_;
  if (pos_ < text_.size() && text_[pos_] == '"') {
    // Plain text needs no decoding: hand out the input itself.
    token_text_ = text_.substr(start, pos_ - start);
    ++pos_;
    return true;
  }
  buffer_.assign(text_.substr(start, pos_ - start));
  for (;;) {
    const std::size_t run = pos_;
    while (pos_ < text_.size() && kPlain[static_cast<unsigned char>(text_[pos_])]) ++pos_;
    buffer_.append(text_.substr(run, pos_ - run));
    if (pos_ == text_.size()) return fail_end();
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      token_text_ = buffer_;
      return true;
    }
    if (c == '\\') {
      if (!scan_escape()) return false;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20) return fail_unexpected("inside a string");
    const utf8::Decoded decoded = utf8::decode(text_, pos_);
    if (decoded.valid) {
      buffer_.append(text_.substr(pos_, decoded.length));
    } else {
      utf8::append(buffer_, utf8::kReplacement);
    }
    pos_ += decoded.length;
  }
}

bool Cursor::scan_escape() {
  if (text_.size() - pos_ < 2) return fail_end();
  char simple = 0;
  switch (text_[pos_ + 1]) {
    case '"':
    case '\\':
    case '/':
      simple = text_[pos_ + 1];
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u':
      break;
    default:
      // Step onto the byte after the backslash, so that the error names that byte and its offset.
      ++pos_;
      return fail_unexpected("in a string escape");
  }
  if (simple != 0) {
    buffer_.push_back(simple);
    pos_ += 2;
    return true;
  }
  // The digits are checked one at a time, so that a cut-off escape and a wrong digit each get
  // their own error; read_hex4 below then cannot return -1.
  for (std::size_t i = 2; i < 6; ++i) {
    if (pos_ + i == text_.size()) return fail_end();
    if (hex_digit_value(text_[pos_ + i]) < 0) {
      pos_ += i;
      return fail_unexpected("in a \\u escape");
    }
  }
  const std::int32_t unit = read_hex4(text_, pos_ + 2);
  pos_ += 6;
  // The second escape is consumed only if it completes the pair. read_hex4 may give -1 here, which
  // is no low surrogate; scan_string then reaches the bad escape and reports it.
  if (is_high_surrogate(unit) && text_.size() - pos_ >= 6 && text_[pos_] == '\\' &&
      text_[pos_ + 1] == 'u') {
    const std::int32_t low = read_hex4(text_, pos_ + 2);
    if (is_low_surrogate(low)) {
      // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      utf8::append(buffer_, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      pos_ += 6;
      return true;
    }
  }
  // utf8::append turns a surrogate left unpaired into U+FFFD; the escape after an unpaired
  // high surrogate is read on its own.
  utf8::append(buffer_, static_cast<char32_t>(unit));
  return true;
}

bool Cursor::scan_number() {
  const std::size_t start = pos_;
  const auto digits = [this] {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  };
  // After '-', '.', 'e' or a sign of the exponent a digit must follow.
  const auto need_digit = [this](std::string_view context) {
    if (pos_ == text_.size()) return fail_end();
    if (!is_digit(text_[pos_])) return fail_unexpected(context);
    return true;
  };
  if (text_[pos_] == '-') {
    ++pos_;
    if (!need_digit("after the minus sign of a number")) return false;
  }
  // A leading zero is the whole integer part: "01" at top level yields 0 and stops before the 1,
  // while "[01]" fails at the 1 as unexpected after an array element.
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    digits();
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (!need_digit("after the decimal point of a number")) return false;
    digits();
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!need_digit("in the exponent of a number")) return false;
    digits();
  }
  token_text_ = text_.substr(start, pos_ - start);
  return true;
}

// Matching starts at index 1 because read_value chose the word by its first letter. What follows
// the word is left to the next state: in "[nullx]" the 'x' fails in after_value.
bool Cursor::scan_literal(std::string_view word) {
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (pos_ + i == text_.size()) return fail_end();
    if (text_[pos_ + i] != word[i]) {
      pos_ += i;
      return fail_unexpected(std::string("in the literal ") + std::string(word));
    }
  }
  pos_ += word.size();
  return true;
}

// Callers first set pos_ to the offending byte, since the message takes its offset from there. The
// result is always false, so that bool functions can return it directly.
bool Cursor::fail(std::string_view what) {
  state_ = State::failed;
  error_.message = "json: " + std::string(what) + " at offset " + std::to_string(pos_);
  return false;
}

// Needs pos_ inside the text, as it reads the byte there; at the end of input fail_end is used
// instead.
bool Cursor::fail_unexpected(std::string_view context) {
  return fail("unexpected " + describe(text_[pos_]) + " " + std::string(context));
}

bool Cursor::fail_end() { return fail("unexpected end of input"); }

}  // namespace lib::json::detail
