// libFuzzer target: replies read from arbitrary bytes must never crash, overflow the stack or
// claim more bytes than they were given, and bytes fed in small pieces (as reads from a
// connection come) must give exactly the replies and the final state of the same bytes read
// at once. The first byte chooses the size of the pieces. Each reader has a budget of its own,
// larger than any reply that the limits of one reply allow, so that the two readers read alike
// whatever the other holds.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "lib/redis/resp.hpp"

namespace {

using lib::redis::ParseResult;
using lib::redis::Reply;
using lib::redis::ReplyBudget;
using lib::redis::ReplyLimits;
using lib::redis::ReplyReader;

constexpr std::size_t kRoomyBudget = 4 * lib::redis::kMaxParsedBytes;

bool same(const Reply& a, const Reply& b) {
  if (a.type != b.type || a.text != b.text || a.format != b.format || a.integer != b.integer ||
      a.boolean != b.boolean || a.elements.size() != b.elements.size()) {
    return false;
  }
  if (!(a.number == b.number || (std::isnan(a.number) && std::isnan(b.number)))) return false;
  for (std::size_t i = 0; i < a.elements.size(); ++i) {
    if (!same(a.elements[i], b.elements[i])) return false;
  }
  return true;
}

// Takes every complete reply; returns the first result that is not one.
ParseResult drain(ReplyReader& reader, std::vector<ParseResult>& replies) {
  for (;;) {
    ParseResult r = reader.next();
    if (r.status != ParseResult::Status::kComplete) return r;
    replies.push_back(std::move(r));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  ReplyBudget whole_budget(kRoomyBudget);
  ReplyReader whole(ReplyLimits{.budget = &whole_budget});
  whole.feed(bytes);
  std::vector<ParseResult> at_once;
  const ParseResult whole_end = drain(whole, at_once);
  std::size_t used = 0;
  for (const ParseResult& r : at_once) {
    if (r.used == 0) std::abort();
    used += r.used;
  }
  if (used > bytes.size()) std::abort();

  ReplyBudget cut_budget(kRoomyBudget);
  ReplyReader cut(ReplyLimits{.budget = &cut_budget});
  std::vector<ParseResult> in_pieces;
  ParseResult cut_end;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    cut.feed(bytes.substr(at, piece));
    cut_end = drain(cut, in_pieces);
    if (cut_end.status == ParseResult::Status::kMalformed) break;
  }
  if (bytes.empty()) cut_end = drain(cut, in_pieces);

  if (in_pieces.size() != at_once.size() || cut_end.status != whole_end.status ||
      cut_end.problem != whole_end.problem) {
    std::abort();
  }
  for (std::size_t i = 0; i < at_once.size(); ++i) {
    if (in_pieces[i].used != at_once[i].used || !same(in_pieces[i].reply, at_once[i].reply)) {
      std::abort();
    }
  }
  return 0;
}
