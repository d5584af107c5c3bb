// A suspended coroutine's completion handler behind one type, so that whoever ends the wait (a
// reply, a freed resource, a time limit) can keep it without knowing the handler's type.
#pragma once

#include <utility>

namespace lib::async {

class Resumption {
 public:
  virtual ~Resumption() = default;
  virtual void operator()() = 0;
};

template <class Handler>
class ResumptionOf final : public Resumption {
 public:
  explicit ResumptionOf(Handler handler) : handler_(std::move(handler)) {}
  void operator()() override { std::move(handler_)(); }

 private:
  Handler handler_;
};

}  // namespace lib::async
