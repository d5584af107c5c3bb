/*
 * Turns bytes that arrive in pieces into finished replies, without recursion. feed() appends to
 * the buffer, and next() then loops: line() cuts one header line, and header() turns it into a
 * finished value, an open aggregate on the stack, or a pending string that string_value()
 * completes once its bytes are there. complete() hands a finished value up through the open
 * aggregates until one is the whole reply. The helpers record a failure through fail(), and next()
 * looks for it at the top of its loop, gives everything up and reports it. The byte, element and
 * tree counts belong to one reply and start again at zero after it.
 */
#include "lib/redis/resp.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

namespace lib::redis {

namespace {

using Status = ParseResult::Status;

// Bounds what is read up to a CRLF: headers, simple strings, plain errors and numbers. A string
// with a declared length is read by that length instead and may be longer.
constexpr std::size_t kMaxLine = 64 * 1024;
// The room an aggregate's elements get first; it doubles from there as they arrive.
constexpr std::size_t kFirstRoom = 8;
// The room an empty buffer keeps between replies; a larger one is given back.
constexpr std::size_t kKeptRoom = 64 * 1024;

// The whole text must be the number: "-12" gives -12, while an empty text, "12a" and a value
// outside 64 bits give none.
std::optional<std::int64_t> to_integer(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An empty text is refused, so a big number that is only a minus sign fails once header() has cut
// the sign off.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Reply make(Reply::Type type, std::string text = {}) {
  Reply r;
  r.type = type;
  r.text = std::move(text);
  return r;
}

std::string too_large(std::size_t limit) {
  return "reply larger than " + std::to_string(limit) + " bytes";
}

std::string over_budget(const ReplyBudget& budget) {
  return "replies being read would hold more than " + std::to_string(budget.limit()) + " bytes";
}

}  // namespace

// The budget pointer must not be null, and the budget must outlive the reader, since the share
// keeps pointing at it until it gives its chunks back.
ReplyReader::ReplyReader(ReplyLimits limits) : limits_(limits), share_(*limits.budget) {}

void ReplyReader::feed(std::string_view bytes) {
  // A failed reader has given up its buffer, so later bytes are dropped rather than collected
  // again.
  if (!problem_.empty()) return;
  // What was taken is dropped once it is no less than what is left, so each byte moves a
  // bounded number of times.
  if (pos_ > 0 && pos_ >= buffer_.size() - pos_) {
    // With 100 bytes buffered, 60 of them taken, the 40 left are moved to the front; with 40 taken
    // the erase waits.
    buffer_.erase(0, pos_);
    // scan_ is an offset into the same buffer, so it moves back by as much as the bytes did.
    scan_ = scan_ > pos_ ? scan_ - pos_ : 0;
    pos_ = 0;
  }
  // The buffer grows by doubling, and only into room that the share covers first.
  const std::size_t size = buffer_.size() + bytes.size();
  // A buffer with capacity 100 that holds 90 bytes and gets 20 more needs 110, so the room becomes
  // 200; if the bytes fit, the room stays as it is.
  const std::size_t room =
      size > buffer_.capacity() ? std::max(size, 2 * buffer_.capacity()) : buffer_.capacity();
  // cover() takes the total that the share must reach, not the increase, so the tree's bytes are
  // added here. On failure the new bytes are not appended, and next() reports the problem.
  if (!share_.cover(room + parsed_bytes_)) {
    fail(over_budget(*limits_.budget));
    return;
  }
  buffer_.reserve(room);
  buffer_.append(bytes);
}

std::size_t ReplyReader::held_bytes() const {
  // An empty buffer counts as nothing even if it keeps some room, so an idle reader needs no
  // share; feed() counts the whole room again before bytes go in.
  return (buffer_.empty() ? 0 : buffer_.capacity()) + parsed_bytes_;
}

void ReplyReader::settle() {
  // If bytes of a following reply are already buffered, the buffer and both offsets stay as they
  // are.
  if (pos_ == buffer_.size()) {
    if (buffer_.capacity() > kKeptRoom) {
      // Swapping with a new string frees the memory, which clear() would keep.
      std::string().swap(buffer_);
    } else {
      buffer_.clear();
    }
    pos_ = 0;
    scan_ = 0;
  }
  share_.shrink_to(held_bytes());
}

// problem_ stays set, which is what keeps the reader failed: feed() then ignores its bytes and
// each next() reports the same problem.
void ReplyReader::release() {
  std::string().swap(buffer_);
  pos_ = 0;
  scan_ = 0;
  stack_.clear();
  pending_.reset();
  parsed_bytes_ = 0;
  share_.shrink_to(0);
}

void ReplyReader::fail(std::string problem) {
  if (problem_.empty()) problem_ = std::move(problem);
}

bool ReplyReader::take(std::size_t n) {
  pos_ += n;
  // The next line's search must begin after the taken bytes, which for a string may hold carriage
  // returns of their own.
  scan_ = pos_;
  reply_bytes_ += n;
  if (reply_bytes_ <= limits_.wire_bytes) return true;
  fail(too_large(limits_.wire_bytes));
  return false;
}

bool ReplyReader::charge(std::size_t bytes) {
  // parsed_bytes_ stays within its limit, so the subtraction cannot wrap, whereas adding a very
  // large `bytes` to it could.
  if (bytes > limits_.parsed_bytes - parsed_bytes_) {
    fail("reply needs more than " + std::to_string(limits_.parsed_bytes) + " bytes parsed");
    return false;
  }
  // held_bytes() already contains what was charged earlier, so the sum is the full amount that the
  // share must cover.
  if (!share_.cover(held_bytes() + bytes)) {
    fail(over_budget(*limits_.budget));
    return false;
  }
  parsed_bytes_ += bytes;
  return true;
}

// Takes one line and returns it without its CRLF. None means either that more bytes are needed or
// that the line is malformed, which next() tells apart by problem_. The view points into buffer_,
// so it must be used before the buffer changes.
std::optional<std::string_view> ReplyReader::line() {
  const std::string_view data(buffer_);
  const std::size_t cr = data.find('\r', std::max(scan_, pos_));
  if (cr == std::string_view::npos) {
    // The search goes on from here once more bytes came.
    scan_ = data.size();
    // Checked without the line's end in sight, or a peer that sends no carriage return could make
    // the buffer grow on and on.
    if (data.size() - pos_ > kMaxLine) {
      fail("line too long");
    } else if (reply_bytes_ + (data.size() - pos_) > limits_.wire_bytes) {
      fail(too_large(limits_.wire_bytes));
    }
    return std::nullopt;
  }
  if (cr - pos_ > kMaxLine) {
    fail("line too long");
    return std::nullopt;
  }
  if (cr + 1 >= data.size()) {
    // The search must find this carriage return again when its line feed comes; going on from the
    // end of the data would miss the end of the line.
    scan_ = cr;
    return std::nullopt;
  }
  if (data[cr + 1] != '\n') {
    fail("carriage return without line feed");
    return std::nullopt;
  }
  const std::string_view text = data.substr(pos_, cr - pos_);
  if (text.find('\n') != std::string_view::npos) {
    fail("line feed inside a line");
    return std::nullopt;
  }
  // For "+OK" and its CRLF at offset 0, cr is 3, the text has 3 bytes and 5 are taken.
  if (!take(cr + 2 - pos_)) return std::nullopt;
  return text;
}

std::optional<Reply> ReplyReader::string_value() {
  const PendingString string = *pending_;
  // The CRLF after the string must be there too: a string of length 5 waits for 7 bytes.
  if (buffer_.size() - pos_ < string.length + 2) return std::nullopt;
  const std::string_view data(buffer_);
  if (data[pos_ + string.length] != '\r' || data[pos_ + string.length + 1] != '\n') {
    fail("string not followed by CRLF");
    return std::nullopt;
  }
  const std::string_view text = data.substr(pos_, string.length);
  Reply value;
  if (string.kind == '$') {
    value = make(Reply::Type::kBulkString, std::string(text));
  } else if (string.kind == '!') {
    value = make(Reply::Type::kError, std::string(text));
  } else {
    // The first three bytes are the format and the fourth a colon: "txt:abc", of length 7, gives
    // the format "txt" and the text "abc".
    if (text.size() < 4 || text[3] != ':') {
      fail("verbatim string without format");
      return std::nullopt;
    }
    value = make(Reply::Type::kVerbatim, std::string(text.substr(4)));
    value.format = std::string(text.substr(0, 3));
  }
  // Cleared so that next() reads the following bytes as a header line again.
  pending_.reset();
  if (!take(string.length + 2)) return std::nullopt;
  return value;
}

// Returns a value that is finished by its line alone. None means that a string or an aggregate was
// opened, that an empty attribute was skipped, or that fail() was called; next() goes round its
// loop in all these cases. Text is charged before it is copied.
std::optional<Reply> ReplyReader::header(std::string_view line) {
  if (line.empty()) {
    fail("empty line");
    return std::nullopt;
  }
  const char kind = line.front();
  const std::string_view body = line.substr(1);
  Reply reply;
  switch (kind) {
    case '+':
      if (!charge(body.size() + 1)) return std::nullopt;
      reply = make(Reply::Type::kSimpleString, std::string(body));
      return reply;
    case '-':
      if (!charge(body.size() + 1)) return std::nullopt;
      reply = make(Reply::Type::kError, std::string(body));
      return reply;
    case ':': {
      const std::optional<std::int64_t> value = to_integer(body);
      if (!value) break;
      reply = make(Reply::Type::kInteger);
      reply.integer = *value;
      return reply;
    }
    case '_':
      if (!body.empty()) break;
      reply = make(Reply::Type::kNull);
      return reply;
    case '#':
      if (body != "t" && body != "f") break;
      reply = make(Reply::Type::kBoolean);
      reply.boolean = body == "t";
      return reply;
    case ',': {
      double value = 0;
      const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
      if (body.empty() || ec != std::errc() || end != body.data() + body.size()) break;
      reply = make(Reply::Type::kDouble);
      reply.number = value;
      return reply;
    }
    case '(': {
      // The sign is cut off only for the check; the reply keeps it in its text.
      const std::string_view digits = !body.empty() && body.front() == '-' ? body.substr(1) : body;
      if (!all_digits(digits)) break;
      if (!charge(body.size() + 1)) return std::nullopt;
      reply = make(Reply::Type::kBigNumber, std::string(body));
      return reply;
    }
    case '$':
    case '!':
    case '=': {
      const std::optional<std::int64_t> length = to_integer(body);
      if (!length || *length < -1) break;
      if (*length == -1) {
        // A length of -1 is a null for '$' only, as a count of -1 is for '*' only.
        if (kind != '$') break;
        return make(Reply::Type::kNull);
      }
      const auto bytes = static_cast<std::size_t>(*length);
      // A string that cannot fit is refused on its header alone. reply_bytes_ already includes
      // that header line, and the 2 is for the closing CRLF.
      if (bytes > limits_.wire_bytes || reply_bytes_ + bytes + 2 > limits_.wire_bytes) {
        fail(too_large(limits_.wire_bytes));
        return std::nullopt;
      }
      // Counted before its bytes arrive; a verbatim string's format is among them.
      if (!charge(bytes + 1)) return std::nullopt;
      pending_ = PendingString{kind, bytes};
      return std::nullopt;
    }
    case '*':
    case '%':
    case '~':
    case '>':
    case '|': {
      const std::optional<std::int64_t> count = to_integer(body);
      constexpr std::int64_t kMaxCount = std::int64_t{1} << 32;
      if (!count || *count < -1 || *count > kMaxCount) break;
      if (*count == -1) {
        if (kind != '*') break;
        return make(Reply::Type::kNull);
      }
      const bool pairs = kind == '%' || kind == '|';
      const bool attribute = kind == '|';
      reply = make(kind == '*'   ? Reply::Type::kArray
                   : kind == '%' ? Reply::Type::kMap
                   : kind == '~' ? Reply::Type::kSet
                                 : Reply::Type::kPush);
      // A map counts pairs, so "%2" waits for 4 elements. The cap on the count keeps the doubling
      // in range.
      const std::int64_t children = pairs ? *count * 2 : *count;
      // An empty aggregate is finished here, because no element would ever come to complete its
      // frame.
      if (children == 0) {
        if (attribute) return std::nullopt;  // an empty attribute map describes nothing
        return reply;
      }
      if (stack_.size() >= kMaxNesting) {
        fail("replies nested too deeply");
        return std::nullopt;
      }
      const auto declared = static_cast<std::size_t>(children);
      if (declared > limits_.elements - reply_elements_) {
        fail("reply has more than " + std::to_string(limits_.elements) + " elements");
        return std::nullopt;
      }
      reply_elements_ += declared;
      // The nodes of the elements, counted before the first of them arrives; an attribute's
      // elements are dropped as they arrive.
      if (!attribute && !charge(declared * sizeof(Reply))) return std::nullopt;
      stack_.push_back(Frame{std::move(reply), children, attribute});
      return std::nullopt;
    }
    default:
      fail("unknown reply type");
      return std::nullopt;
  }
  // Reached by each case that left the switch with break because its body is ill-formed.
  fail("invalid header");
  return std::nullopt;
}

// For an array of two whose first element is an array holding 1 and whose second is 2, the 1
// completes the inner array, which the loop then stores in the outer one, leaving one element to
// come. The 2 completes the outer array, and with the stack empty it becomes the finished reply.
bool ReplyReader::complete(Reply value) {
  for (;;) {
    if (stack_.empty()) {
      finished_ = std::move(value);
      return true;
    }
    Frame& top = stack_.back();
    if (!top.attribute) {
      // The room grows as the elements come, never past the declared length whose nodes were
      // counted, so that a length declared by a few bytes takes no memory ahead of its elements.
      std::vector<Reply>& elements = top.node.elements;
      if (elements.size() == elements.capacity()) {
        const auto left = static_cast<std::size_t>(top.remaining);
        // An array declared with 20 elements gets room for 8, then 16, then 20.
        elements.reserve(elements.size() + std::min(left, std::max(elements.size(), kFirstRoom)));
      }
      elements.push_back(std::move(value));
    }
    if (--top.remaining > 0) return false;
    // Copied before pop_back(), which destroys the frame that `top` refers to.
    const bool attribute = top.attribute;
    value = std::move(top.node);
    stack_.pop_back();
    // The enclosing frame's count is left alone, so an attribute does not use up one of its
    // parent's elements.
    if (attribute) return false;  // attributes describe the next value; they are not kept
  }
}

// Gives one reply a call; further replies already buffered wait for the next calls. The early
// returns leave the result at its default, kIncomplete.
ParseResult ReplyReader::next() {
  ParseResult result;
  for (;;) {
    if (!problem_.empty()) {
      release();
      result.status = Status::kMalformed;
      result.problem = problem_;
      return result;
    }
    std::optional<Reply> value;
    if (pending_) {
      value = string_value();
      // A malformed string falls through to the continue below, and the check at the top of the
      // loop reports it.
      if (!value && problem_.empty()) return result;
    } else {
      const std::optional<std::string_view> text = line();
      if (!text) {
        if (problem_.empty()) return result;
        continue;
      }
      value = header(*text);
    }
    // Nothing finished: an aggregate or a string was opened, or the bytes are malformed.
    if (!value) continue;
    if (complete(std::move(*value))) {
      result.status = Status::kComplete;
      result.reply = std::move(finished_);
      result.used = std::exchange(reply_bytes_, 0);
      reply_elements_ = 0;
      // The tree now belongs to the caller and no longer counts. This must come before settle(),
      // which sizes the share by it.
      parsed_bytes_ = 0;
      settle();
      return result;
    }
  }
}

// Bytes after the first reply are ignored, and `used` tells where they start. Data that ends too
// early gives kIncomplete.
ParseResult parse_reply(std::string_view data) {
  ReplyReader reader;
  reader.feed(data);
  return reader.next();
}

// Lengths are counted in bytes, so an argument may itself contain CRLF or zero bytes. GET with the
// key "abc" becomes *2, $3, GET, $3, abc, each followed by CRLF.
void encode_command(std::string& out, const std::vector<std::string>& args) {
  out += '*';
  out += std::to_string(args.size());
  out += "\r\n";
  for (const std::string& arg : args) {
    out += '$';
    out += std::to_string(arg.size());
    out += "\r\n";
    out += arg;
    out += "\r\n";
  }
}

}  // namespace lib::redis
