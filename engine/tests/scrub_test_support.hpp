#pragma once

// Helpers shared by the scrubbing tests.

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::engine::trace::testing {

// Sets FENRALENS_LEAK_PROBES for one scope (unset for nothing) and restores what was there.
class ProbesVariable {
 public:
  explicit ProbesVariable(std::optional<std::string> value) {
    if (const char* old = std::getenv("FENRALENS_LEAK_PROBES")) saved_ = old;
    set(value);
  }
  ~ProbesVariable() { set(saved_); }
  ProbesVariable(const ProbesVariable&) = delete;
  ProbesVariable& operator=(const ProbesVariable&) = delete;

 private:
  static void set(const std::optional<std::string>& value) {
    if (value) {
      setenv("FENRALENS_LEAK_PROBES", value->c_str(), 1);
    } else {
      unsetenv("FENRALENS_LEAK_PROBES");
    }
  }
  std::optional<std::string> saved_;
};

}  // namespace fenra::engine::trace::testing

namespace fenra::base::json {

// Failure messages show values as JSON text.
inline void PrintTo(const Value& value, std::ostream* out) { *out << write_compact(value); }

}  // namespace fenra::base::json
