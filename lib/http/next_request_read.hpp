// How a connection whose answer has been written reads its next request, decided for each event
// loop from how that went for the loop's connections just before.
//
// Reading at once almost always finds nothing: the client has only just been sent its answer.
// That read costs a system call, and the read then waits for the socket through the loop. When
// the loop has other connections ready, letting it serve them first and then reading without
// waiting mostly finds the next request already there, which saves both. On a loop without
// other work it saves nothing and costs a pass of the loop besides the read that finds nothing.
// So a loop lets its connections yield first while that keeps finding requests, reads at once
// after a yield found none, and tries yielding again every kProbeInterval reads.
#pragma once

namespace lib::http {

class NextRequestRead {
 public:
  static constexpr unsigned kProbeInterval = 16;

  // True when the connection asking should let the loop serve the others before it reads.
  bool yield_first() {
    if (yielding_) return true;
    if (--until_probe_ > 0) return false;
    until_probe_ = kProbeInterval;
    return true;
  }

  // What the read after a yield found.
  void yielded(bool found_request) { yielding_ = found_request; }

 private:
  bool yielding_ = false;
  unsigned until_probe_ = kProbeInterval;
};

}  // namespace lib::http
