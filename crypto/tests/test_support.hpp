#pragma once

// Helpers shared by the crypto tests: hex, the committed vector files (read with the base JSON
// reader), running a check in a child process, for tests that must latch the process-wide RNG
// outcome, and stand-in operating-system random sources.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/crypto/rng.hpp"

namespace fenra::crypto::test {

std::vector<std::uint8_t> unhex(std::string_view hex);
std::string hex(std::span<const std::uint8_t> bytes);
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads tests/vectors/<name>; throws std::runtime_error on a missing file and the reader's
// ParseError on bad syntax.
base::json::Value load_vectors(std::string_view name);

// Member `key` of the object `v`; throws std::runtime_error when it has none.
const base::json::Value& member(const base::json::Value& v, std::string_view key);
// The text of member `key`.
const std::string& string_member(const base::json::Value& v, std::string_view key);
// The bytes of member `key`, a hex text.
std::vector<std::uint8_t> bytes_member(const base::json::Value& v, std::string_view key);
// The value of member `key`, a whole number.
std::int64_t integer_member(const base::json::Value& v, std::string_view key);

// Runs `check` in a forked child. The child reports by returning an empty string (pass) or a
// failure description; a crash or exception in the child is reported too. Returns what the
// child reported ("" = passed).
std::string run_in_child(const std::function<std::string()>& check);

// For a check run by run_in_child: returns the failure description when `cond` is false.
#define CHILD_CHECK(cond)                                                                     \
  do {                                                                                        \
    if (!(cond)) return std::string("failed: " #cond " at line ") + std::to_string(__LINE__); \
  } while (0)

// Operating-system random sources for testing::set_os_random_source: all zero bytes (what the
// startup health test refuses), and a source that always fails with EAGAIN.
int zero_source(std::uint8_t* out, std::size_t len);
int eagain_source(std::uint8_t* out, std::size_t len);

// Installs a source for the scope of a test in this process and restores getrandom after.
class SourceGuard {
 public:
  explicit SourceGuard(testing::OsRandomSource source) { testing::set_os_random_source(source); }
  ~SourceGuard() { testing::set_os_random_source(nullptr); }
  SourceGuard(const SourceGuard&) = delete;
  SourceGuard& operator=(const SourceGuard&) = delete;
};

}  // namespace fenra::crypto::test
