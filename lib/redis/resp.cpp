#include "lib/redis/resp.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

namespace lib::redis {

namespace {

using Status = ParseResult::Status;

constexpr std::size_t kMaxLine = 64 * 1024;

// Reads replies from one buffer; each step either advances or reports why it cannot.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  std::size_t position() const { return pos_; }

  // The text up to the next CRLF, which is consumed.
  std::optional<std::string_view> line() {
    const std::size_t cr = data_.find('\r', pos_);
    if (cr == std::string_view::npos) {
      if (data_.size() - pos_ > kMaxLine) malformed("line too long");
      return std::nullopt;
    }
    if (cr + 1 >= data_.size()) return std::nullopt;
    if (data_[cr + 1] != '\n') {
      malformed("carriage return without line feed");
      return std::nullopt;
    }
    const std::string_view text = data_.substr(pos_, cr - pos_);
    if (text.find('\n') != std::string_view::npos) {
      malformed("line feed inside a line");
      return std::nullopt;
    }
    pos_ = cr + 2;
    return text;
  }

  // Exactly n bytes followed by CRLF.
  std::optional<std::string_view> block(std::size_t n) {
    if (data_.size() - pos_ < n + 2) return std::nullopt;
    if (data_[pos_ + n] != '\r' || data_[pos_ + n + 1] != '\n') {
      malformed("string not followed by CRLF");
      return std::nullopt;
    }
    const std::string_view text = data_.substr(pos_, n);
    pos_ += n + 2;
    return text;
  }

  void malformed(std::string problem) {
    if (problem_.empty()) problem_ = std::move(problem);
  }
  bool failed() const { return !problem_.empty(); }
  const std::string& problem() const { return problem_; }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
  std::string problem_;
};

std::optional<std::int64_t> to_integer(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

struct Frame {
  Reply node;
  std::int64_t remaining;
  bool attribute;
};

// One value's header: a finished scalar, or an aggregate still to be filled.
struct Header {
  Reply value;
  std::int64_t children = 0;  // > 0: an aggregate with this many elements to read
  bool attribute = false;
};

Reply make(Reply::Type type, std::string text = {}) {
  Reply r;
  r.type = type;
  r.text = std::move(text);
  return r;
}

std::optional<Header> read_header(Reader& in) {
  const std::optional<std::string_view> line = in.line();
  if (!line) return std::nullopt;
  if (line->empty()) {
    in.malformed("empty line");
    return std::nullopt;
  }
  const char kind = line->front();
  const std::string_view body = line->substr(1);
  Header h;
  switch (kind) {
    case '+':
      h.value = make(Reply::Type::kSimpleString, std::string(body));
      return h;
    case '-':
      h.value = make(Reply::Type::kError, std::string(body));
      return h;
    case ':': {
      const std::optional<std::int64_t> value = to_integer(body);
      if (!value) break;
      h.value = make(Reply::Type::kInteger);
      h.value.integer = *value;
      return h;
    }
    case '_':
      if (!body.empty()) break;
      h.value = make(Reply::Type::kNull);
      return h;
    case '#':
      if (body != "t" && body != "f") break;
      h.value = make(Reply::Type::kBoolean);
      h.value.boolean = body == "t";
      return h;
    case ',': {
      double value = 0;
      const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
      if (body.empty() || ec != std::errc() || end != body.data() + body.size()) break;
      h.value = make(Reply::Type::kDouble);
      h.value.number = value;
      return h;
    }
    case '(': {
      const std::string_view digits = !body.empty() && body.front() == '-' ? body.substr(1) : body;
      if (!all_digits(digits)) break;
      h.value = make(Reply::Type::kBigNumber, std::string(body));
      return h;
    }
    case '$':
    case '!':
    case '=': {
      const std::optional<std::int64_t> length = to_integer(body);
      if (!length || *length < -1 || *length > kMaxBulkLength) break;
      if (*length == -1) {
        if (kind != '$') break;
        h.value = make(Reply::Type::kNull);
        return h;
      }
      const std::optional<std::string_view> text = in.block(static_cast<std::size_t>(*length));
      if (!text) return std::nullopt;
      if (kind == '$') {
        h.value = make(Reply::Type::kBulkString, std::string(*text));
      } else if (kind == '!') {
        h.value = make(Reply::Type::kError, std::string(*text));
      } else {
        if (text->size() < 4 || (*text)[3] != ':') {
          in.malformed("verbatim string without format");
          return std::nullopt;
        }
        h.value = make(Reply::Type::kVerbatim, std::string(text->substr(4)));
        h.value.format = std::string(text->substr(0, 3));
      }
      return h;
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
        h.value = make(Reply::Type::kNull);
        return h;
      }
      const bool pairs = kind == '%' || kind == '|';
      h.value = make(kind == '*'   ? Reply::Type::kArray
                     : kind == '%' ? Reply::Type::kMap
                     : kind == '~' ? Reply::Type::kSet
                                   : Reply::Type::kPush);
      h.children = pairs ? *count * 2 : *count;
      h.attribute = kind == '|';
      return h;
    }
    default:
      in.malformed("unknown reply type");
      return std::nullopt;
  }
  in.malformed("invalid header");
  return std::nullopt;
}

}  // namespace

ParseResult parse_reply(std::string_view data) {
  Reader in(data);
  std::vector<Frame> stack;
  ParseResult result;
  for (;;) {
    std::optional<Header> header = read_header(in);
    if (!header) {
      if (in.failed()) {
        result.status = Status::kMalformed;
        result.problem = in.problem();
      }
      return result;
    }
    if (header->children > 0) {
      if (stack.size() >= kMaxNesting) {
        result.status = Status::kMalformed;
        result.problem = "replies nested too deeply";
        return result;
      }
      stack.push_back(Frame{std::move(header->value), header->children, header->attribute});
      continue;
    }
    if (header->attribute) continue;  // an empty attribute map
    Reply value = std::move(header->value);
    // Hand the finished value up through every aggregate that it completes.
    for (;;) {
      if (stack.empty()) {
        result.status = Status::kComplete;
        result.reply = std::move(value);
        result.used = in.position();
        return result;
      }
      Frame& top = stack.back();
      top.node.elements.push_back(std::move(value));
      if (--top.remaining > 0) break;
      const bool attribute = top.attribute;
      value = std::move(top.node);
      stack.pop_back();
      if (attribute) break;  // attributes describe the next value; they are not kept
    }
  }
}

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
