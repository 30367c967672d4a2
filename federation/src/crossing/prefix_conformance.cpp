/*
 * Probes the caller's prefix matcher with three fixed dimensions against the single prefix
 * `trace:` and returns a text for the first expectation it breaks, or none when all three hold.
 */
#include "fenra/federation/crossing/prefix_conformance.hpp"

namespace fenra::federation::crossing {

std::optional<std::string> attestation_prefixes_violation(PrefixMatcher matcher) {
  const std::vector<std::string> prefixes = {"trace:"};
  if (!matcher(prefixes, "trace:complete:v1")) {
    return "`trace:` must cover `trace:complete:v1`";
  }
  if (matcher(prefixes, "trace_summary:sample:v1")) {
    return "`trace:` must NOT cover `trace_summary:sample:v1` (trailing colon significant)";
  }
  if (matcher(prefixes, "capacity:integrity:v1")) {
    return "`trace:` must not cover an unrelated dimension";
  }
  return std::nullopt;
}

}  // namespace fenra::federation::crossing
