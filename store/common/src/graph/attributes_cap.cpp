/*
 * Encodes node attributes as compact JSON and enforces a byte cap that an environment variable can
 * override.
 */
#include <cstdlib>
#include <limits>

#include "fenra/base/json/writer.hpp"
#include "fenra/store/graph.hpp"

namespace fenra::store::graph {

std::uint64_t attributes_cap() {
  const char* raw = std::getenv(std::string(kAttributesCapVariable).c_str());
  if (raw == nullptr) return kDefaultAttributesCap;
  std::string_view text(raw);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultAttributesCap;
  std::uint64_t cap = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') return kDefaultAttributesCap;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With cap at 1844674407370955161 a further digit 5
    // still fits, while 6 falls back to the default.
    if (cap > (kMax - digit) / 10) return kDefaultAttributesCap;
    cap = cap * 10 + digit;
  }
  return cap;
}

std::string encode_attributes(const base::json::Value& attributes, bool bulk_import) {
  std::string text = base::json::write_compact(attributes);
  // The cap is read again on each call outside bulk import; text exactly as long as the cap
  // passes, and a cap of 0 is accepted.
  if (!bulk_import) {
    const std::uint64_t cap = attributes_cap();
    if (text.size() > cap) throw GraphError::attributes_too_large(text.size(), cap);
  }
  return text;
}

}  // namespace fenra::store::graph
