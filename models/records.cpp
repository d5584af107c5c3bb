/*
 * Converts pre-user and user records to BSON and back, driven by two constant tables that pair a
 * stored key with a member pointer. encode walks a table in order and picks the BSON type from the
 * member's C++ type. read walks the stored document instead, finds the table entry for a key and
 * lets read_value check the stored type and assign the member. A new field therefore needs an
 * entry in its table, and a new member type needs a branch in both visitors. ReadVerifySentCount
 * goes round the tables and looks up its one key directly.
 */
#include "models/records.hpp"

#include <bson/bson.h>
#include <utf8proc.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

#include "lib/core/overloaded.hpp"
#include "lib/core/utf8.hpp"

namespace models {

namespace {

// The alternative held here selects the BSON type that encode writes and the types that read_value
// accepts. Both std::visit calls must handle every alternative, or the code does not compile.
template <class R>
using Member =
    std::variant<ObjectID R::*, std::string R::*, Time R::*, bool R::*, std::int64_t R::*>;

template <class R>
struct Field {
  // Has to be lower case: the second lookup in read lowers the stored key only, so a key with
  // capitals here would be found by exact match alone.
  std::string_view key;
  Member<R> member;
};

// Each record's fields once, in stored order: the encoder and the reader both follow these.
constexpr Field<PreusersMongo> kPreuserFields[] = {
    {"_id", &PreusersMongo::ID},
    {"username", &PreusersMongo::Username},
    {"uuid", &PreusersMongo::UUID},
    {"email", &PreusersMongo::Email},
    {"hash_password", &PreusersMongo::HashPassword},
    {"phone_number", &PreusersMongo::PhoneNumber},
    {"created_date", &PreusersMongo::CreatedDate},
    {"update_date", &PreusersMongo::UpdateDate},
    {"verify_sent_count", &PreusersMongo::VerifySentCount},
};

// There is no "uuid" entry, so a "uuid" key in a stored user document is skipped on reading.
constexpr Field<UsersMongo> kUserFields[] = {
    {"_id", &UsersMongo::ID},
    {"username", &UsersMongo::Username},
    {"email", &UsersMongo::Email},
    {"hash_password", &UsersMongo::HashPassword},
    {"phone_number", &UsersMongo::PhoneNumber},
    {"active", &UsersMongo::Active},
    {"created_date", &UsersMongo::CreatedDate},
    {"update_date", &UsersMongo::UpdateDate},
    {"verify_sent_count", &UsersMongo::VerifySentCount},
};

bool is_zero(const ObjectID& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t byte) { return byte == 0; });
}

// N is deduced from the array, so the whole table is written, and appending through out fills the
// document that is returned.
template <class R, std::size_t N>
lib::mongo::Document encode(const R& record, const Field<R> (&fields)[N]) {
  lib::mongo::Document document;
  bson_t* out = document.get();
  for (const Field<R>& field : fields) {
    const char* key = field.key.data();
    const int length = static_cast<int>(field.key.size());
    std::visit(lib::Overloaded{
                   [&](ObjectID R::*member) {
                     const ObjectID& id = record.*member;
                     // Leaves this lambda only: the loop goes on with the next field and the
                     // document has no "_id" key.
                     if (is_zero(id)) return;
                     bson_oid_t oid;
                     std::copy(id.begin(), id.end(), oid.bytes);
                     bson_append_oid(out, key, length, &oid);
                   },
                   [&](std::string R::*member) {
                     const std::string& text = record.*member;
                     // The explicit length stores text with embedded NUL bytes whole instead of
                     // cutting it at the first one.
                     bson_append_utf8(out, key, length, text.data(), static_cast<int>(text.size()));
                   },
                   [&](Time R::*member) {
                     bson_append_date_time(out, key, length, DateTimeMillis(record.*member));
                   },
                   [&](bool R::*member) { bson_append_bool(out, key, length, record.*member); },
                   [&](std::int64_t R::*member) {
                     const std::int64_t count = record.*member;
                     // 2147483647 is still written as a 32-bit integer, 2147483648 as a 64-bit
                     // one.
                     if (count >= INT32_MIN && count <= INT32_MAX) {
                       bson_append_int32(out, key, length, static_cast<std::int32_t>(count));
                     } else {
                       bson_append_int64(out, key, length, count);
                     }
                   },
               },
               field.member);
  }
  return document;
}

// Lower case by the simple one-to-one mapping of each character; bytes that begin no valid
// sequence become U+FFFD and so can never match a field's key.
std::string to_lower(std::string_view text) {
  std::string lowered;
  // Only a capacity hint: some characters take more bytes in lower case, and the string then
  // grows.
  lowered.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const lib::utf8::Decoded decoded = lib::utf8::decode(text, pos);
    const char32_t lower = decoded.valid ? static_cast<char32_t>(utf8proc_tolower(
                                               static_cast<utf8proc_int32_t>(decoded.code_point)))
                                         : lib::utf8::kReplacement;
    lib::utf8::append(lowered, lower);
    pos += decoded.length;
  }
  return lowered;
}

// Wording for mismatch messages only; no decision depends on it. BSON_TYPE_EOD and codes outside
// the list give "unknown type".
const char* type_name(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE:
      return "double";
    case BSON_TYPE_UTF8:
      return "string";
    case BSON_TYPE_DOCUMENT:
      return "embedded document";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_BINARY:
      return "binary";
    case BSON_TYPE_UNDEFINED:
      return "undefined";
    case BSON_TYPE_OID:
      return "ObjectId";
    case BSON_TYPE_BOOL:
      return "boolean";
    case BSON_TYPE_DATE_TIME:
      return "UTC date-time";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_REGEX:
      return "regex";
    case BSON_TYPE_DBPOINTER:
      return "DBPointer";
    case BSON_TYPE_CODE:
      return "JavaScript code";
    case BSON_TYPE_SYMBOL:
      return "symbol";
    case BSON_TYPE_CODEWSCOPE:
      return "JavaScript code with scope";
    case BSON_TYPE_INT32:
      return "32-bit integer";
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_INT64:
      return "64-bit integer";
    case BSON_TYPE_DECIMAL128:
      return "128-bit decimal";
    case BSON_TYPE_MAXKEY:
      return "max key";
    case BSON_TYPE_MINKEY:
      return "min key";
    default:
      return "unknown type";
  }
}

// A string stored under "active" gives: models: cannot read BSON string into field "active"
// (boolean). The key is quoted as it was stored, not as the table spells it.
lib::Error mismatch(std::string_view key, bson_type_t type, std::string_view wanted) {
  return lib::Error{"models: cannot read BSON " + std::string(type_name(type)) + " into field \"" +
                    std::string(key) + "\" (" + std::string(wanted) + ")"};
}

// Checks the stored type before calling a bson_iter getter, because a getter used on the wrong
// type gives a default such as 0 rather than an error. When the read fails, the member keeps the
// value it had.
template <class R>
lib::Status read_value(const bson_iter_t* iter, std::string_view key, Member<R> member, R& record) {
  const bson_type_t type = bson_iter_type(iter);
  return std::visit(
      lib::Overloaded{
          [&](ObjectID R::*target) -> lib::Status {
            ObjectID& id = record.*target;
            if (type == BSON_TYPE_NULL) {
              id = {};
            } else if (type == BSON_TYPE_OID) {
              const bson_oid_t* oid = bson_iter_oid(iter);
              std::copy(std::begin(oid->bytes), std::end(oid->bytes), id.begin());
            } else {
              return mismatch(key, type, "ObjectId");
            }
            return {};
          },
          [&](std::string R::*target) -> lib::Status {
            std::string& text = record.*target;
            if (type == BSON_TYPE_NULL) {
              text.clear();
            } else if (type == BSON_TYPE_UTF8) {
              std::uint32_t length = 0;
              const char* data = bson_iter_utf8(iter, &length);
              // data points into the document's own buffer, so the bytes are copied for the record
              // to outlive the document.
              text.assign(data, length);
            } else {
              return mismatch(key, type, "string");
            }
            return {};
          },
          [&](Time R::*target) -> lib::Status {
            Time& time = record.*target;
            if (type == BSON_TYPE_NULL) {
              time = Time{};
              return {};
            }
            if (type != BSON_TYPE_DATE_TIME) return mismatch(key, type, "UTC date-time");
            const std::int64_t millis = bson_iter_date_time(iter);
            // BSON dates span the whole 64-bit millisecond range, while Time may count finer ticks
            // and so reach less far. With 64-bit nanosecond ticks kMax is 9223372036854 ms, in the
            // year 2262. The test has to precede the conversion below, whose multiplication would
            // otherwise overflow.
            constexpr auto kMax =
                std::chrono::duration_cast<std::chrono::milliseconds>(Time::duration::max());
            if (millis > kMax.count() || millis < -kMax.count()) {
              return lib::Error{"models: UTC date-time of field \"" + std::string(key) +
                                "\" is out of the representable range"};
            }
            time = Time(std::chrono::milliseconds(millis));
            return {};
          },
          [&](bool R::*target) -> lib::Status {
            if (type == BSON_TYPE_NULL) {
              record.*target = false;
            } else if (type == BSON_TYPE_BOOL) {
              record.*target = bson_iter_bool(iter);
            } else {
              return mismatch(key, type, "boolean");
            }
            return {};
          },
          [&](std::int64_t R::*target) -> lib::Status {
            if (type == BSON_TYPE_NULL) {
              record.*target = 0;
            } else if (type == BSON_TYPE_INT32) {
              record.*target = bson_iter_int32(iter);
            } else if (type == BSON_TYPE_INT64) {
              // Both integer widths are taken because encode writes either, depending on the
              // value. A double is refused even when it is whole, such as 1.0.
              record.*target = bson_iter_int64(iter);
            } else {
              return mismatch(key, type, "integer");
            }
            return {};
          },
      },
      member);
}

template <class R, std::size_t N>
const Field<R>* field_for(std::string_view key, const Field<R> (&fields)[N]) {
  for (const Field<R>& field : fields) {
    if (field.key == key) return &field;
  }
  return nullptr;
}

template <class R, std::size_t N>
lib::Result<R> read(const lib::mongo::Document& stored, const Field<R> (&fields)[N]) {
  R record{};
  bson_iter_t iter;
  if (!bson_iter_init(&iter, stored.get())) return lib::Error{"models: malformed BSON document"};
  while (bson_iter_next(&iter)) {
    const std::string_view key(bson_iter_key(&iter), bson_iter_key_len(&iter));
    const Field<R>* field = field_for(key, fields);
    // The exact match goes first, so keys in their usual spelling are never lowered. "Email" fails
    // the first lookup and then reaches "email". If a document holds both spellings, each assigns
    // the same member and the later one in stored order wins.
    if (field == nullptr) field = field_for(to_lower(key), fields);
    if (field == nullptr) continue;
    if (lib::Status status = read_value(&iter, key, field->member, record); !status) {
      // The first value that does not fit ends the read, and the partly filled record is dropped.
      return status.error();
    }
  }
  return record;
}

}  // namespace

std::int64_t DateTimeMillis(Time time) {
  // floor differs from duration_cast before the epoch: -1500 microseconds become -2 ms, where
  // truncation would give -1 ms.
  return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

lib::mongo::Document EncodePreusersMongo(const PreusersMongo& record) {
  return encode(record, kPreuserFields);
}

lib::mongo::Document EncodeUsersMongo(const UsersMongo& record) {
  return encode(record, kUserFields);
}

lib::Result<PreusersMongo> ReadPreusersMongo(const lib::mongo::Document& stored) {
  return read(stored, kPreuserFields);
}

lib::Result<UsersMongo> ReadUsersMongo(const lib::mongo::Document& stored) {
  return read(stored, kUserFields);
}

// Decodes no other field, so a wrong type elsewhere in the document does not matter here. There is
// no lower-case fallback either: a key stored as "Verify_Sent_Count" gives 0, although
// ReadPreusersMongo would find it.
std::int32_t ReadVerifySentCount(const lib::mongo::Document& stored) {
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, stored.get(), "verify_sent_count")) return 0;
  if (bson_iter_type(&iter) != BSON_TYPE_INT32) return 0;
  return bson_iter_int32(&iter);
}

}  // namespace models
