// Feeds arbitrary bytes through the JSON reader in both its modes and checks what must hold for
// any input: building a tree and skipping agree on success and on the failure text; a tree
// written compactly (in either member order) reads back to an equal tree and the same text; a
// document the checking reader takes, the plain reader takes as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"

namespace json = fenra::base::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Outcome {
  std::optional<json::Value> value;
  std::string error;
};

Outcome read_tree(std::string_view text, bool check_utf8) {
  Outcome out;
  try {
    json::Reader reader(text, json::ReaderOptions{.check_utf8 = check_utf8});
    json::Value value = reader.read_value();
    reader.finish();
    out.value = std::move(value);
  } catch (const json::ParseError& e) {
    out.error = e.what();
  }
  return out;
}

std::string skip(std::string_view text, bool check_utf8) {
  try {
    json::Reader reader(text, json::ReaderOptions{.check_utf8 = check_utf8});
    reader.skip_value();
    reader.finish();
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return {};
}

void check_round_trip(const json::Value& value) {
  std::string compact = json::write_compact(value);
  json::Value again = json::parse(compact);
  check(again == value);
  check(json::write_compact(again) == compact);
  std::string sorted = json::write_compact_sorted(value);
  check(json::parse(sorted) == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Outcome plain = read_tree(text, false);
  Outcome checked = read_tree(text, true);
  check(skip(text, false) == plain.error);
  check(skip(text, true) == checked.error);
  if (checked.value) {
    check(plain.value && *plain.value == *checked.value);
    check_round_trip(*checked.value);
  } else if (plain.value) {
    // Only the UTF-8 check can tell the two readers apart.
    check(checked.error.rfind("invalid unicode code point", 0) == 0);
  }
  return 0;
}
