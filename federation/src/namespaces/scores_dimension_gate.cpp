/*
 * Decides whether a dimension string may be admitted for a given identity type, by running a fixed
 * chain of tests that each throw FederationError on failure; a normal return means the dimension
 * is admitted. The shared default policy supplies the stems, the reserved prefixes and the version
 * flag, and the check reads them without changing them. The first failing test decides which error
 * the caller sees, so reordering the tests changes the reported reason.
 */
#include "fenra/federation/namespaces/scores_dimension_gate.hpp"

#include <algorithm>

#include "fenra/federation/admission/row_checks.hpp"
#include "fenra/federation/namespaces/dimension_matcher.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_role_rules.hpp"

namespace fenra::federation::namespaces {
namespace {

using records::FederationError;
namespace fe = records::federation_error;

[[noreturn]] void reject(std::string_view dimension, std::string reason) {
  throw FederationError(fe::DimensionRejected{std::string(dimension), std::move(reason)});
}

}  // namespace

const DimensionAdmissionPolicy& DimensionAdmissionPolicy::default_policy() {
  static const DimensionAdmissionPolicy policy = [] {
    DimensionAdmissionPolicy out;
    // Stems must be written in lower case, because they are searched for in a lower-cased copy of
    // the dimension.
    out.morally_charged_stems = {"deception", "harm",      "evil", "bad_actor",
                                 "trustworthiness", "malicious", "lies"};
    // One table of reserved prefixes serves every rule that asks who may emit under them.
    for (const admission::ReservedPrefix& rule : admission::reserved_prefix_table())
      out.reserved_prefix_rules.push_back({rule.prefix, rule.emitters});
    out.require_version_segment = true;
    return out;
  }();
  return policy;
}

void DimensionAdmissionPolicy::check(std::string_view dimension,
                                     std::string_view identity_type) const {
  // The accord stem compares the whole identity type, not a member of its set.
  if (dimension.starts_with("accord:") && identity_type != "accord_holder") {
    throw FederationError(fe::AccordDimensionRequiresAccordHolder{std::string(dimension),
                                                                  std::string(identity_type)});
  }
  // The first rule whose prefix matches decides alone: it either accepts and ends the loop or
  // throws. Where two prefixes overlap, the order of the table therefore matters.
  for (const ReservedPrefixRule& rule : reserved_prefix_rules) {
    if (!dimension.starts_with(rule.prefix)) continue;
    const bool accepted = std::any_of(
        rule.emitters.begin(), rule.emitters.end(),
        [&](const std::string& e) { return records::identity_type_set_has(identity_type, e); });
    if (accepted) break;
    std::vector<std::string> required = rule.emitters;
    std::sort(required.begin(), required.end());
    throw FederationError(fe::ReservedPrefixEmitterMismatch{
        std::string(dimension), rule.prefix, std::move(required), std::string(identity_type)});
  }
  if (dimension == "age_self_declared:level" || dimension.starts_with("age_self_declared:level:"))
    reject(dimension, "self_declared_level_reserved");
  // Folding touches ASCII letters only, and the stem may sit anywhere in the text.
  // "quality:Harmful:v1" becomes "quality:harmful:v1" and is refused on "harm".
  std::string lowered(dimension);
  for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  for (const std::string& stem : morally_charged_stems)
    if (lowered.find(stem) != std::string::npos) reject(dimension, "morally_charged_stem");
  if (!require_version_segment) return;
  const DimensionMatch match = canonicalize_dimension(dimension);
  if (match.family && is_version_exempt(*match.family)) return;
  if (trailing_version_segment(dimension)) return;
  reject(dimension, "missing_version_segment");
}

}  // namespace fenra::federation::namespaces
