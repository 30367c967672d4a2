#pragma once

// An interval of the node that a test drives short through its environment. The variable, when
// it holds a whole positive number of the interval's units, replaces the built-in value; unset,
// empty, zero or anything else keeps it. Read where the interval is set up, once per setup.

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string_view>

namespace fenra::server::node::process {

template <typename Duration>
Duration env_duration(const char* name, Duration built_in) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return built_in;
  const std::string_view text(raw);
  typename Duration::rep count = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || count <= 0) {
    return built_in;
  }
  return Duration(count);
}

}  // namespace fenra::server::node::process
