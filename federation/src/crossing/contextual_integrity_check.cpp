/*
 * Compares a stated crossing description with the stored rows, axis by axis, and throws at the
 * first difference. Comparisons that need only the row and the description come first, so a wrong
 * sender, subject, audience, revoker, delivery mode or information type is refused without a
 * directory read. The dimension found for the information type is then handed to the grant check,
 * which reads the directory and tests the grant's author, lifetime and scope. Lifecycle and
 * content are compared last, after any grant has been accepted.
 */
#include "crossing/contextual_integrity_check.hpp"

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "admission/steward_binding.hpp"
#include "crossing/crossing_description.hpp"
#include "crossing/crossing_fields.hpp"
#include "fenra/base/text.hpp"
#include "fenra/federation/consent/by_principals.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/consent_policy.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::crossing {
namespace {

using records::FederationError;

std::string quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

// Uses the same normal form as the comparison, so row keys b, a, b are shown as subject_key_ids
// ["a", "b"].
std::string subject_keys_text(const records::Attestation& row) {
  return "subject_key_ids " + key_list_text(sorted_key_set(row.subject_key_ids));
}

// The stated key set equals the row's subject keys (order and repeats aside).
bool same_key_set(const std::vector<std::string>& stated, const records::Attestation& row) {
  return sorted_key_set(stated) == sorted_key_set(row.subject_key_ids);
}

// A member that is present but not a string is shown as None, just as the receive check treats it
// like an absent one.
std::string carried_delivery_mode(const base::json::Value* mode) {
  if (mode != nullptr && mode->is_string())
    return "delivery_mode Some(" + quoted(mode->as_string()) + ")";
  return "delivery_mode None";
}

}  // namespace

// The order matters: the grant must exist before its fields are read, and its envelope must parse
// before the policy's direction, kinds, prefixes and audience can be judged. Returning normally
// means the grant was accepted.
void check_crossing_grant(const FederationDirectory& directory,
                          const records::Attestation& crossing_row,
                          std::string_view grant_attestation_id, std::string_view dimension,
                          std::optional<std::string_view> requested_audience,
                          base::Instant crossing_instant) {
  // Builds the error and leaves the throw to the call site, so the end of control flow stays
  // visible there. Each refusal made through it reports the transmission_principle axis with the
  // grant id as the stated value.
  auto refuse = [&](std::string carried) {
    return axis_mismatch(crossing_row, "transmission_principle",
                         "consent grant " + std::string(grant_attestation_id), std::move(carried));
  };

  const std::optional<records::Attestation> grant = directory.get_attestation(grant_attestation_id);
  if (!grant) throw refuse("the grant does not exist");
  if (grant->tier != "federation") throw refuse("the grant is not federation-tier");
  // Authorship is judged against the attester of the crossing row, not that of the claim row.
  if (!consent::grant_authored_for(directory, *grant, crossing_row.attesting_key_id)) {
    throw refuse("the grant is authored by " + grant->attesting_key_id +
                 ", who is neither the sender nor a steward of the sender naming it");
  }
  // An expiry equal to the crossing instant counts as expired: a grant ending at 12:00:00 refuses
  // a crossing at 12:00:00 but not one at 11:59:59. A grant without an expiry skips this test.
  if (grant->expires_at && *grant->expires_at <= crossing_instant)
    throw refuse("the grant has expired");

  // The result keeps a name because policy below is a reference into it.
  auto parsed = records::parse_consent_transfer_policy(grant->attestation_envelope);
  if (const auto* refusal = std::get_if<records::ConsentPolicyRefusal>(&parsed))
    throw refuse("the grant fails the closed grammar: " + refusal->reason);
  const auto& policy = std::get<records::ConsentTransferPolicy>(parsed);

  if (policy.direction != records::ConsentDirection::Egress)
    throw refuse("the grant is not an egress grant");
  if (std::find(policy.kinds.begin(), policy.kinds.end(), "Attestation") == policy.kinds.end())
    throw refuse("the grant does not cover Attestation");
  // This limit comes from the parsed policy, while expires_at above belongs to the grant's row.
  // When both are set, both must lie after the crossing instant, so the earlier one governs.
  if (policy.valid_until && *policy.valid_until <= crossing_instant)
    throw refuse("the grant's valid_until has passed");
  if (!dimension_matches_families(policy.attestation_prefixes, dimension))
    throw refuse("the grant does not cover dimension " + std::string(dimension));
  // The audience must match exactly, with no notion of a wider one including a narrower one: a
  // grant for species does not serve a request for community.
  if (requested_audience && *requested_audience != policy.audience) {
    throw refuse("the grant's audience is " + policy.audience + ", not " +
                 std::string(*requested_audience));
  }
}

void check_contextual_integrity(const FederationDirectory& directory,
                                const records::Attestation& crossing_row,
                                const records::Attestation& claim_row,
                                const records::ContextualIntegrity& description,
                                std::optional<std::string_view> requested_audience,
                                base::Instant crossing_instant) {
  const records::Attestation& row = crossing_row;
  const base::json::Value& envelope = row.attestation_envelope;

  if (description.sender != row.attesting_key_id)
    throw axis_mismatch(row, "sender", description.sender, row.attesting_key_id);

  const bool subjects_match = std::visit(
      [&](const auto& stated) {
        // Alternatives that hold key_ids are compared as sets; the rest match only a row without
        // subject keys. Stating Nobody for a row with one subject key therefore fails, and so does
        // stating keys a, b for a row that holds only a.
        if constexpr (requires { stated.key_ids; }) return same_key_set(stated.key_ids, row);
        return row.subject_key_ids.empty();
      },
      description.data_subject);
  if (!subjects_match) {
    throw axis_mismatch(row, "data_subject", records::debug_text(description.data_subject),
                        subject_keys_text(row));
  }

  // This call throws by itself when the scope word is unknown or a needed target is absent, so
  // such a row never gets as far as the comparison.
  const records::Audience carried_audience = row_audience(row);
  if (description.recipient_see != carried_audience) {
    throw axis_mismatch(row, "recipient_see", records::debug_text(description.recipient_see),
                        records::debug_text(carried_audience));
  }

  // Revokers are judged against the same subject keys as the data subject, so the two axes have to
  // agree with each other. The description built by describe meets this because it fills both from
  // that one list.
  const bool revokers_match = std::visit(
      [&](const auto& stated) {
        if constexpr (requires { stated.key_ids; }) return same_key_set(stated.key_ids, row);
        return row.subject_key_ids.empty();
      },
      description.recipient_revoke);
  if (!revokers_match) {
    throw axis_mismatch(row, "recipient_revoke", records::debug_text(description.recipient_revoke),
                        subject_keys_text(row));
  }

  const base::json::Value* mode = envelope.find("delivery_mode");
  const bool mandatory = description.recipient_receive == records::ReceiveMode::Mandatory;
  // A string must be exactly "mandatory" and be stated as Mandatory; any other string fails
  // whichever mode is stated. An absent or non-string member passes only when the stated mode is
  // not Mandatory.
  const bool receive_matches = mode != nullptr && mode->is_string()
                                   ? mode->as_string() == "mandatory" && mandatory
                                   : !mandatory;
  if (!receive_matches) {
    throw axis_mismatch(row, "recipient_receive",
                        std::string(receive_mode_name(description.recipient_receive)),
                        carried_delivery_mode(mode));
  }

  const std::optional<std::string_view> dimension = payload_dimension(envelope);
  const std::string stated_type(information_type_name(description.information_type));
  if (!dimension)
    throw axis_mismatch(row, "information_type", stated_type,
                        "the envelope carries no `dimension`");
  // The type is derived again from the dimension, so a dimension such as trace:x must be stated as
  // Trace, and one with no recognised prefix must be stated as Unknown.
  const records::InformationType carried_type = attestation_type_class(*dimension);
  if (carried_type != description.information_type) {
    throw axis_mismatch(
        row, "information_type", stated_type,
        std::string(information_type_name(carried_type)) + " (" + std::string(*dimension) + ")");
  }

  // Placed after the dimension test because the grant has to cover that dimension.
  if (const auto* grant =
          std::get_if<records::crossing_basis::ConsentGrant>(&description.transmission_principle)) {
    check_crossing_grant(directory, row, grant->attestation_id, *dimension, requested_audience,
                         crossing_instant);
  }

  const records::Lifecycle& lifecycle = description.temporal_lifecycle;
  // An expiry stated where the claim has none, or left out where it has one, counts as a
  // difference too.
  if (lifecycle.asserted_at != claim_row.asserted_at ||
      lifecycle.expires_at != claim_row.expires_at) {
    std::string expires = "None";
    if (claim_row.expires_at)
      expires = "Some(" + quoted(rfc3339_millis(*claim_row.expires_at)) + ")";
    throw axis_mismatch(
        row, "temporal_lifecycle", lifecycle_text(lifecycle),
        "asserted_at " + rfc3339_millis(claim_row.asserted_at) + " expires_at " + expires);
  }

  // The hash is compared as stored text and nothing is rehashed, so letter case counts. std::get
  // requires the content to be held in its Sha256Hex form.
  const auto& content = std::get<records::content_ref::Sha256Hex>(description.content);
  if (content.hash != claim_row.original_content_hash)
    throw axis_mismatch(row, "content", content.hash, claim_row.original_content_hash);
}

}  // namespace fenra::federation::crossing
