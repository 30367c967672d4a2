#include "fenra/federation/founders/accord_conferred_role.hpp"

#include <set>
#include <vector>

#include "fenra/base/json/canonical.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/membership/quorum_signatures.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_registration.hpp"
#include "fenra/records/key_role_rules.hpp"
#include "fenra/records/threshold_member.hpp"

namespace fenra::federation::founders {

std::optional<std::string> verify_registration_scrub_quorum(const FederationDirectory& directory,
                                                            const records::KeyRecord& record,
                                                            std::span<const std::string> anchors) {
  if (auto unbound = records::check_registration_envelope_binds(record)) {
    return "registration envelope does not bind the record: " + *unbound;
  }
  std::string message;
  try {
    message = base::json::jcs_canonicalize(record.registration_envelope);
  } catch (const base::json::JcsError& error) {
    return std::string("registration_envelope canonicalize failed: ") + error.what();
  }
  std::vector<records::ThresholdMember> qualifying;
  std::set<std::string, std::less<>> seen;
  for (const std::string& anchor : anchors) {
    if (!seen.insert(anchor).second) continue;
    std::optional<records::KeyRecord> holder;
    try {
      holder = directory.lookup_public_key(anchor);
    } catch (const records::FederationError& error) {
      return "roster resolve failed for " + anchor + ": " + error.what();
    }
    if (!holder) continue;
    qualifying.push_back(records::ThresholdMember{holder->key_id, std::nullopt,
                                                  holder->pubkey_ed25519_base64,
                                                  holder->pubkey_ml_dsa_65_base64});
  }
  const std::size_t floor = qualifying.size() / 2 + 1;
  if (floor > qualifying.size()) {
    return "accord quorum unreachable: floor " + std::to_string(floor) + " exceeds the " +
           std::to_string(qualifying.size()) + " qualifying roster member(s)";
  }
  std::vector<records::ThresholdSignature> scrubs;
  scrubs.push_back(records::ThresholdSignature{record.scrub_key_id, record.scrub_signature_classical,
                                               record.scrub_signature_pqc});
  for (const records::ScrubSig& scrub : record.additional_scrubs) {
    scrubs.push_back(records::ThresholdSignature{scrub.scrub_key_id, scrub.scrub_signature_classical,
                                                 scrub.scrub_signature_pqc});
  }
  try {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
    (void)membership::verify_quorum_signatures({bytes, message.size()}, qualifying, scrubs, floor);
  } catch (const membership::QuorumError& error) {
    return "accord family m-of-n not met (" + std::to_string(error.first()) + "-of-" +
           std::to_string(floor) + "): " + error.what();
  }
  return std::nullopt;
}

bool is_anchor_conferred_role(const FederationDirectory& directory,
                              const records::KeyRecord& record, std::string_view role,
                              std::span<const std::string> anchors) {
  if (!records::key_claims_role(record, role)) return false;
  return !verify_registration_scrub_quorum(directory, record, anchors).has_value();
}

bool has_accord_conferred_role(const FederationDirectory& directory, std::string_view key_id,
                               std::string_view role, std::span<const std::string> anchors) {
  const std::optional<records::KeyRecord> record = directory.lookup_public_key(key_id);
  if (!record) return false;
  return is_anchor_conferred_role(directory, *record, role, anchors);
}

std::span<const std::string> require_accord_anchors(std::string_view operation) {
  const std::span<const std::string> anchors = accord::accord_holder_bootstrap_anchor();
  if (anchors.empty()) {
    throw records::FederationError(records::federation_error::NoConstitutionalRootYet{
        std::string(operation), records::ConstitutionalLeg::Anchor, "absent",
        "the accord-holder roster is empty before any lookup \u2014 there is no authority set "
        "for this decision to be tallied against"});
  }
  return anchors;
}

}  // namespace fenra::federation::founders
