/*
 * Searches the strings of a JSON value for probe texts taken from an environment variable, one per
 * line. Probes are lowercased when parsed and each string is lowercased the same way before a
 * plain substring search, so case does not matter. The walk goes depth first and stops at the
 * first hit.
 */
#include "fenra/engine/trace/scrub_leak_probes.hpp"

#include <cstdlib>

#include "scrub_text.hpp"

namespace fenra::engine::trace {

namespace {

bool contains_probe(const base::json::Value& value, const std::vector<std::string>& probes) {
  switch (value.type()) {
    case base::json::Type::String: {
      const std::string lowered = unicode_lower(value.as_string());
      for (const std::string& probe : probes) {
        if (lowered.find(probe) != std::string::npos) return true;
      }
      return false;
    }
    case base::json::Type::Array:
      for (const base::json::Value& element : value.as_array()) {
        if (contains_probe(element, probes)) return true;
      }
      return false;
    case base::json::Type::Object:
      // Member values are searched; keys are not.
      for (const auto& [key, member] : value.as_object()) {
        if (contains_probe(member, probes)) return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::string> parse_leak_probes(std::string_view value) {
  std::vector<std::string> probes;
  if (!is_valid_utf8(value)) return probes;
  while (!value.empty()) {
    const std::size_t end = value.find('\n');
    const std::string_view line = trim_unicode_space(value.substr(0, end));
    // Blank lines must be dropped, since an empty probe would be found in every string. "
    // Foo\n\nBAR" gives "foo" and "bar".
    if (!line.empty()) probes.push_back(unicode_lower(line));
    // Without this break, npos + 1 would wrap to 0 and the loop would never advance.
    if (end == std::string_view::npos) break;
    value.remove_prefix(end + 1);
  }
  return probes;
}

bool leak_probe_matched(const base::json::Value& value) {
  // Read afresh on every call. getenv is safe beside other readers; the process does not
  // change its environment while scrubs run.
  const char* raw = std::getenv(std::string(kLeakProbesVariable).c_str());
  if (raw == nullptr) return false;
  const std::vector<std::string> probes = parse_leak_probes(raw);
  return !probes.empty() && contains_probe(value, probes);
}

}  // namespace fenra::engine::trace
