#pragma once

// Helpers shared by the crypto tests: hex, the committed vector files (a small JSON reader for
// their plain shape: objects, arrays, strings without escapes, integers, booleans) and running
// a check in a child process, for tests that must latch the process-wide RNG outcome.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fenra::crypto::test {

std::vector<std::uint8_t> unhex(std::string_view hex);
std::string hex(std::span<const std::uint8_t> bytes);
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct Json {
  enum class Type { Null, Bool, Integer, String, Array, Object } type = Type::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::string string;
  std::vector<Json> array;
  std::vector<std::pair<std::string, Json>> object;

  // Member access; throws std::runtime_error when the member is missing.
  const Json& operator[](std::string_view key) const;
  bool has(std::string_view key) const;
  std::vector<std::uint8_t> bytes() const { return unhex(string); }
};

// Reads tests/vectors/<name>; throws std::runtime_error on a missing file or bad syntax.
Json load_vectors(std::string_view name);

// Runs `check` in a forked child. The child reports by returning an empty string (pass) or a
// failure description; a crash or exception in the child is reported too. Returns what the
// child reported ("" = passed).
std::string run_in_child(const std::function<std::string()>& check);

}  // namespace fenra::crypto::test
