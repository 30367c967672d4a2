/*
 * Sorts an attestation by the accord root it speaks for: not an accord row, a named root, no root
 * named, or two fields that disagree. The row's type is tested for the accord prefix before the
 * envelope's dimension, and the lifecycle score is the one case where the attested key also counts
 * as a name.
 */
#include "fenra/federation/trust_root/accord_root.hpp"

#include <optional>
#include <string_view>

#include "fenra/federation/admission/row_checks.hpp"
#include "trust_root/row_terms.hpp"

namespace fenra::federation::trust_root {

namespace {

bool begins_accord(std::string_view text) { return text.starts_with("accord:"); }

}  // namespace

AccordRootReading accord_root_of(const records::Attestation& attestation) {
  const base::json::Value& payload = attestation.attestation_envelope;
  const std::optional<std::string_view> dimension = detail::string_member(payload, "dimension");
  std::string_view family;
  if (begins_accord(attestation.attestation_type)) {
    family = attestation.attestation_type;
  } else if (dimension && begins_accord(*dimension)) {
    family = *dimension;
  } else {
    return NotAccord{};
  }

  std::optional<std::string_view> declared = detail::string_member(payload, "accord_root");
  // A blank declaration is treated as absent, so it can neither name a root nor disagree with one.
  if (declared && admission::is_blank_text(*declared)) declared.reset();

  // With declared A, an attested key of A or a blank one gives Named A, while B gives Disagrees.
  // With nothing declared, B gives Named B.
  if (attestation.attestation_type == "scores" && dimension == "accord:lifecycle:v1") {
    const std::string& attested = attestation.attested_key_id;
    const bool attested_blank = admission::is_blank_text(attested);
    if (declared) {
      if (attested_blank || attested == *declared) return Named{std::string(*declared)};
      return Disagrees{std::string(*declared), attested};
    }
    if (attested_blank) return Unnamed{std::string(family)};
    return Named{attested};
  }
  if (declared) return Named{std::string(*declared)};
  return Unnamed{std::string(family)};
}

}  // namespace fenra::federation::trust_root
