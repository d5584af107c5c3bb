// BSON documents in tests: written as extended JSON, and read back as their keys with the type of
// each value, in order.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lib/mongo/document.hpp"

namespace test {

// The document of the extended JSON text; throws when the text is none.
inline lib::mongo::Document Json(std::string_view json) {
  bson_error_t error;
  bson_t* parsed = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()),
                                      static_cast<ssize_t>(json.size()), &error);
  if (parsed == nullptr) throw std::runtime_error(error.message);
  return lib::mongo::Document(parsed);
}

struct KeyType {
  std::string key;
  bson_type_t type;
  bool operator==(const KeyType&) const = default;
};

inline std::vector<KeyType> KeysAndTypes(const lib::mongo::Document& document) {
  std::vector<KeyType> out;
  bson_iter_t iter;
  bson_iter_init(&iter, document.get());
  while (bson_iter_next(&iter)) out.push_back({bson_iter_key(&iter), bson_iter_type(&iter)});
  return out;
}

}  // namespace test
