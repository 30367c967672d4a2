#pragma once

// Helpers the codec tests share for looking at the errors a read throws.

#include <string>

#include "fenra/base/error.hpp"
#include "fenra/base/json/reader.hpp"

namespace fenra::codecs::test_support {

// The display text of the `E` that `fn` throws, or "" when it throws nothing. Any other
// exception goes through and fails the test.
template <typename E = base::Error, typename Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return "";
}

// The message of the json::ParseError that `fn` throws, which is its display text without the
// position, or "" when it throws nothing.
template <typename Fn>
std::string parse_message_of(Fn&& fn) {
  try {
    fn();
  } catch (const base::json::ParseError& e) {
    return e.message();
  }
  return "";
}

// A reader's display text up to the " at line L column C" it ends with.
inline std::string without_position(const std::string& what) {
  return what.substr(0, what.find(" at line "));
}

}  // namespace fenra::codecs::test_support
