// An owned BSON document: the unit that the MongoDB wrapper takes and hands back, so that no
// caller manages bson_t lifetimes by hand.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <span>

#include "lib/core/result.hpp"

namespace lib::mongo {

class Document {
 public:
  // An empty document.
  Document();
  // Takes ownership of a document allocated by libbson (bson_new, bson_copy, ...).
  explicit Document(bson_t* adopted);
  Document(const Document& other);
  Document(Document&& other) noexcept;
  Document& operator=(Document other) noexcept;
  ~Document();

  // A copy of BSON bytes, refused when they are not one well-formed document.
  static Result<Document> from_bytes(std::span<const std::uint8_t> bytes);

  bson_t* get() { return doc_; }
  const bson_t* get() const { return doc_; }
  std::span<const std::uint8_t> bytes() const;

 private:
  bson_t* doc_;
};

}  // namespace lib::mongo
