// A reply of a Redis server, in either protocol version: one tree of typed values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lib::redis {

struct Reply {
  enum class Type {
    kSimpleString,
    kError,  // simple and blob errors
    kInteger,
    kBulkString,
    kNull,
    kArray,
    kMap,  // elements hold keys and values alternately
    kSet,
    kDouble,
    kBoolean,
    kBigNumber,  // the digits as text
    kVerbatim,   // text without its format prefix, the format in `format`
    kPush,
  };

  Type type = Type::kNull;
  std::string text;  // strings, errors, big numbers, verbatim text
  std::string format;
  std::int64_t integer = 0;
  double number = 0;
  bool boolean = false;
  std::vector<Reply> elements;
};

}  // namespace lib::redis
