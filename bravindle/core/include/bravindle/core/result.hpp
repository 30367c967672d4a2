#pragma once

// The stack's operations answer a value or a small error value, never an exception: a bad
// frame is an everyday input, and its error is branched on, logged and dropped.

#include <cassert>
#include <utility>
#include <variant>

namespace bravindle {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

// A value of T or an error of E. value() on an error (or error() on a value) is a caller bug.
template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Err<E> err) : state_(std::in_place_index<1>, std::move(err.error)) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

}  // namespace bravindle
