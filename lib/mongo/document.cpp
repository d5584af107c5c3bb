#include "lib/mongo/document.hpp"

#include <string>
#include <utility>

namespace lib::mongo {

Document::Document() : doc_(bson_new()) {}

Document::Document(bson_t* adopted) : doc_(adopted != nullptr ? adopted : bson_new()) {}

Document::Document(const Document& other) : doc_(bson_copy(other.doc_)) {}

// A moved-from document is left empty rather than null, so every member stays usable.
Document::Document(Document&& other) noexcept : doc_(std::exchange(other.doc_, bson_new())) {}

Document& Document::operator=(Document other) noexcept {
  std::swap(doc_, other.doc_);
  return *this;
}

Document::~Document() { bson_destroy(doc_); }

Result<Document> Document::from_bytes(std::span<const std::uint8_t> bytes) {
  bson_t view;
  // libbson aborts on a null pointer, which an empty span may carry.
  if (bytes.empty() || !bson_init_static(&view, bytes.data(), bytes.size())) {
    return Error::Corruption("bson: bytes are not one BSON document");
  }
  std::size_t offset = 0;
  if (!bson_validate(&view, BSON_VALIDATE_NONE, &offset)) {
    return Error::Corruption("bson: malformed document at byte " + std::to_string(offset));
  }
  return Document(bson_copy(&view));
}

std::span<const std::uint8_t> Document::bytes() const { return {bson_get_data(doc_), doc_->len}; }

}  // namespace lib::mongo
