// How a connection whose answer has been written reads its next request, decided for each event
// loop from how that went for the loop's connections just before.
//
// Reading at once waits for the socket through the loop: the read that emptied the socket for
// the request just answered lets the wait begin without a system call, and the read happens when
// the loop's next epoll wait reports the socket. When the loop has other connections ready,
// letting it serve them first and then reading without waiting mostly finds the next request
// already there, and takes it without the loop's wait. On a loop without other work that read
// finds nothing: a receive more, after which the read waits as it would have at once.
//
// So a loop lets its connections yield first while more of its recent yields found a request
// than found none, and otherwise reads at once and tries yielding again every kProbeInterval
// reads. A busy loop's yields find nothing in runs (clients that fall behind for a moment), and
// with only a dozen or so finds remembered such runs kept sending the loop back to reading at
// once, where every read waits for the loop's epoll wait; so the loop remembers up to
// kMostCredit more finds than misses.
#pragma once

#include <algorithm>

namespace lib::http {

class NextRequestRead {
 public:
  static constexpr unsigned kProbeInterval = 16;
  static constexpr unsigned kMostCredit = 256;

  // True when the connection asking should let the loop serve the others before it reads.
  bool yield_first() {
    if (credit_ > 0) return true;
    if (--until_probe_ > 0) return false;
    until_probe_ = kProbeInterval;
    return true;
  }

  // What the read after a yield found.
  void yielded(bool found_request) {
    if (found_request) {
      credit_ = std::min(credit_ + 1, kMostCredit);
    } else if (credit_ > 0) {
      --credit_;
    }
  }

 private:
  unsigned credit_ = 0;  // finds less misses of the recent yields, within kMostCredit
  unsigned until_probe_ = kProbeInterval;
};

}  // namespace lib::http
