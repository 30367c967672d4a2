#pragma once

// The scores dimension gate: who may score what, and how a scored dimension is spelled. Applied
// to a scores row's envelope dimension with the attesting key's identity type; answers by
// returning or by throwing one records::FederationError. It looks only for a trailing version
// segment among the namespace grammar's rules (case, vocabulary, unregistered family and private
// use are other rules' business). Stores and changes nothing; any thread.

#include <string>
#include <string_view>
#include <vector>

namespace fenra::federation::namespaces {

struct ReservedPrefixRule {
  std::string prefix;
  std::vector<std::string> emitters;  // identity types accepted under the prefix
};

struct DimensionAdmissionPolicy {
  std::vector<std::string> morally_charged_stems;
  std::vector<ReservedPrefixRule> reserved_prefix_rules;  // first matching prefix decides
  bool require_version_segment = true;

  // The policy admission applies: the fixed stems and the reserved-prefix table of admission.
  static const DimensionAdmissionPolicy& default_policy();

  void check(std::string_view dimension, std::string_view identity_type) const;
};

}  // namespace fenra::federation::namespaces
