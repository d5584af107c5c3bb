#include <string>
#include <vector>

#include "lib/json/cursor.hpp"
#include "lib/json/json.hpp"

namespace lib::json {

namespace {

using detail::Cursor;
using detail::Token;

// Builds the tree of the first value. Every open container is the last child of the one around
// it and nothing is added to a container while a child of it is open, so the pointers in open
// stay valid while the vectors that hold them grow.
Result<Value> build(Cursor& cursor) {
  Value root;
  std::vector<Value*> open;
  for (;;) {
    const Token token = cursor.next();
    if (token == Token::error) return cursor.error();
    if (token == Token::end) return root;
    if (token == Token::end_object || token == Token::end_array) {
      open.pop_back();
      continue;
    }
    if (token == Token::key) {
      open.back()->members.push_back(Member{std::string(cursor.text()), Value()});
      continue;
    }
    Value* slot = &root;
    if (!open.empty()) {
      Value& parent = *open.back();
      slot = parent.kind == Value::Kind::array ? &parent.items.emplace_back()
                                               : &parent.members.back().value;
    }
    switch (token) {
      case Token::begin_object:
        slot->kind = Value::Kind::object;
        open.push_back(slot);
        break;
      case Token::begin_array:
        slot->kind = Value::Kind::array;
        open.push_back(slot);
        break;
      case Token::string:
        slot->kind = Value::Kind::string;
        slot->text = cursor.text();
        break;
      case Token::number:
        slot->kind = Value::Kind::number;
        slot->text = cursor.text();
        break;
      case Token::literal_true:
      case Token::literal_false:
        slot->kind = Value::Kind::boolean;
        slot->boolean = token == Token::literal_true;
        break;
      default:
        break;
    }
  }
}

}  // namespace

Result<Value> parse_first(std::string_view text) {
  Cursor cursor(text);
  return build(cursor);
}

Result<Value> parse_whole(std::string_view text) {
  Cursor cursor(text);
  Result<Value> value = build(cursor);
  if (!value) return value;
  for (std::size_t pos = cursor.offset(); pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return Error{"json: unexpected data after the value at offset " + std::to_string(pos)};
    }
  }
  return value;
}

}  // namespace lib::json
