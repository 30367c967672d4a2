#pragma once

// The text a call throws, or "" when it returns: lets a table of cases compare refusals whole.

#include <exception>
#include <functional>
#include <string>

namespace fenra::base::test {

inline std::string refusal_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace fenra::base::test
