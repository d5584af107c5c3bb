// One visitor made of several lambdas, one per alternative of a std::variant.
#pragma once

namespace lib {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace lib
