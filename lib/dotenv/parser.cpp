#include "lib/dotenv/parser.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "lib/core/quote.hpp"
#include "lib/core/utf8.hpp"

namespace lib::dotenv {

namespace {

constexpr std::string_view kExport = "export";

// Length in bytes of the blank that starts at text[pos], 0 when there is none. Blanks are
// space, tab, VT, FF, CR, U+0085 and U+00A0; a line feed is not a blank.
std::size_t blank_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  switch (text[pos]) {
    case ' ':
    case '\t':
    case '\v':
    case '\f':
    case '\r':
      return 1;
    case '\xC2':
      if (pos + 1 < text.size() && (text[pos + 1] == '\x85' || text[pos + 1] == '\xA0')) return 2;
      return 0;
    default:
      return 0;
  }
}

// Length of the blank that ends just before text[end], 0 when there is none. U+0085 and U+00A0
// end in a byte that only a two-byte sequence led by 0xC2 can produce, so checking two bytes
// back is exact.
std::size_t blank_before(std::string_view text, std::size_t end) {
  if (end >= 1 && blank_at(text, end - 1) == 1) return 1;
  if (end >= 2 && blank_at(text, end - 2) == 2) return 2;
  return 0;
}

std::string_view trim_blanks(std::string_view text) {
  while (std::size_t n = blank_at(text, 0)) text.remove_prefix(n);
  while (std::size_t n = blank_before(text, text.size())) text.remove_suffix(n);
  return text;
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

bool is_reference_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string normalise_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(normalise_line_ends(text)) {}

  Result<Assignments> run(std::vector<std::size_t>* lines) {
    while (skip_to_statement()) {
      if (Status s = statement(); !s) return s.error();
    }
    if (lines != nullptr) {
      // The names' offsets grow, so one sweep of the text turns them into lines.
      lines->clear();
      std::size_t line = 1;
      std::size_t at = 0;
      for (const std::size_t start : starts_) {
        for (; at < start; ++at) line += text_[at] == '\n' ? 1 : 0;
        lines->push_back(line);
      }
    }
    return std::move(out_);
  }

 private:
  // Skips blanks, line feeds and comment lines; false at the end of the text.
  bool skip_to_statement() {
    while (pos_ < text_.size()) {
      if (text_[pos_] == '\n') {
        ++pos_;
      } else if (std::size_t n = blank_at(text_, pos_)) {
        pos_ += n;
      } else if (text_[pos_] == '#') {
        const std::size_t eol = text_.find('\n', pos_);
        pos_ = eol == std::string::npos ? text_.size() : eol;
      } else {
        return true;
      }
    }
    return false;
  }

  void skip_blanks() {
    while (std::size_t n = blank_at(text_, pos_)) pos_ += n;
  }

  // "line N: " for the line that holds text_[at]; a line feed belongs to the line it ends.
  std::string line_prefix(std::size_t at) const {
    const auto before = std::string_view(text_).substr(0, at);
    const auto feeds = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    return "line " + std::to_string(feeds + 1) + ": ";
  }

  // The rest of the line from `from`, never reaching into the lines after it, which may hold
  // credentials.
  std::string_view rest_of_line(std::size_t from) const {
    const std::size_t eol = text_.find('\n', from);
    return std::string_view(text_).substr(from, eol == std::string::npos ? eol : eol - from);
  }

  Error unexpected(std::size_t at, std::size_t name_start) const {
    const std::size_t length = utf8::decode(text_, at).length;
    return Error{line_prefix(name_start) + "unexpected character " +
                 quote(std::string_view(text_).substr(at, length)) + " in variable name near " +
                 quote(rest_of_line(name_start))};
  }

  Status statement() {
    if (std::string_view(text_).substr(pos_).starts_with(kExport) &&
        blank_at(text_, pos_ + kExport.size()) > 0) {
      pos_ += kExport.size();
      skip_blanks();
    }
    const std::size_t name_start = pos_;
    while (pos_ < text_.size() && is_name_char(text_[pos_])) ++pos_;
    const std::size_t name_end = pos_;
    skip_blanks();
    if (pos_ >= text_.size()) return {};
    if (text_[pos_] != '=' && text_[pos_] != ':') {
      // A blank between two name characters is what breaks the name, so it is the one named.
      const bool blank_inside_name = pos_ > name_end && is_name_char(text_[pos_]);
      return unexpected(blank_inside_name ? name_end : pos_, name_start);
    }
    ++pos_;
    skip_blanks();
    name_start_ = name_start;
    name_ = std::string_view(text_).substr(name_start, name_end - name_start);
    Result<std::string> value = this->value();
    if (!value) return value.error();
    if (value->size() > value_limit()) return over_limit(value->size());
    // Every value counts, those that assign nothing too, so that the total bounds the work.
    total_ += value->size();
    std::string name(name_);
    if (name.empty()) return {};
    assigned_[name] = out_.size();
    out_.emplace_back(std::move(name), std::move(*value));
    starts_.push_back(name_start);
    return {};
  }

  // The most the statement being read may assign: what a value may hold, or what is left of
  // the total when that is less.
  std::size_t value_limit() const { return std::min(kMaxValueBytes, kMaxTotalBytes - total_); }

  // The statement being read: its value, `size` bytes so far, grew past value_limit().
  Error over_limit(std::size_t size) const {
    const std::string line = line_prefix(name_start_);
    if (size > kMaxValueBytes) {
      return Error{line + "the value of " + std::string(name_) + " is longer than " +
                   std::to_string(kMaxValueBytes) + " bytes after expansion"};
    }
    return Error{line + "the values are longer than " + std::to_string(kMaxTotalBytes) +
                 " bytes in total after expansion"};
  }

  Result<std::string> value() {
    if (pos_ >= text_.size()) return std::string();
    const char quote = text_[pos_];
    if (quote == '\'' || quote == '"') return quoted(quote);
    const std::size_t eol = text_.find('\n', pos_);
    const std::size_t end = eol == std::string::npos ? text_.size() : eol;
    std::string_view line = std::string_view(text_).substr(pos_, end - pos_);
    pos_ = end;
    // The comment starts at the last "#" that follows a blank; the value begins with a non-blank
    // character, so a "#" found here never begins the value.
    for (std::size_t i = line.size(); i-- > 1;) {
      if (line[i] == '#' && blank_before(line, i) > 0) {
        line = line.substr(0, i);
        break;
      }
    }
    return expand(trim_blanks(line), false);
  }

  Result<std::string> quoted(char quote) {
    for (std::size_t i = pos_ + 1; i < text_.size(); ++i) {
      if (text_[i] != quote || text_[i - 1] == '\\') continue;
      const std::string_view inside = std::string_view(text_).substr(pos_ + 1, i - pos_ - 1);
      pos_ = i + 1;
      if (quote == '\'') return std::string(inside);
      return expand(inside, true);
    }
    return Error{line_prefix(pos_) + "unterminated quoted value " +
                 std::string(rest_of_line(pos_))};
  }

  // Replaces "$NAME" and "${NAME}" by the value this file assigned to NAME so far (empty when
  // none) and turns "\$" into a plain "$". In double-quoted values "\n" and "\r" also become
  // line ends and a backslash before any other character is dropped. Fails as soon as the value
  // grows past its limit, so references to references cannot multiply memory, and the work of
  // the whole text stays within the total.
  Result<std::string> expand(std::string_view text, bool double_quoted) const {
    const std::size_t limit = value_limit();
    std::string out;
    out.reserve(std::min(text.size(), limit + 1));
    for (std::size_t i = 0; i < text.size();) {
      const char c = text[i];
      if (c == '\\' && i + 1 < text.size() && (double_quoted || text[i + 1] == '$')) {
        const char next = text[i + 1];
        out.push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : next);
        i += 2;
      } else if (c == '$') {
        i = reference(text, i, limit, out);
        if (out.size() > limit) return over_limit(out.size());
      } else {
        out.push_back(c);
        ++i;
      }
    }
    return out;
  }

  // Appends what the "$" at text[at] stands for, up to one byte past `limit` in all, and returns
  // the position after it. A "$" that does not introduce a well-formed reference is kept as it is.
  std::size_t reference(std::string_view text, std::size_t at, std::size_t limit,
                        std::string& out) const {
    const bool braced = at + 1 < text.size() && text[at + 1] == '{';
    const std::size_t start = at + (braced ? 2 : 1);
    std::size_t end = start;
    while (end < text.size() && is_reference_char(text[end])) ++end;
    if (end == start || (braced && (end >= text.size() || text[end] != '}'))) {
      out.push_back('$');
      return at + 1;
    }
    const auto found = assigned_.find(std::string(text.substr(start, end - start)));
    if (found != assigned_.end()) {
      // One byte past the limit is enough for the caller to refuse the value.
      out.append(out_[found->second].second, 0, limit + 1 - std::min(out.size(), limit + 1));
    }
    return braced ? end + 1 : end;
  }

  std::string text_;
  std::size_t pos_ = 0;
  std::size_t name_start_ = 0;
  std::string_view name_;
  Assignments out_;
  std::vector<std::size_t> starts_;  // where each assignment's name begins in the text
  std::size_t total_ = 0;            // bytes of the values read so far
  // The latest assignment of each name, by its place in out_, which holds each value once.
  std::unordered_map<std::string, std::size_t> assigned_;
};

}  // namespace

Result<Assignments> parse(std::string_view text, std::vector<std::size_t>* lines) {
  return Parser(text).run(lines);
}

}  // namespace lib::dotenv
