// Dissolution and self-leave of a family.

#include "fenra/federation/membership/family_dissolution.hpp"

#include <algorithm>

#include "fenra/base/json/canonical.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/membership/membership_change.hpp"
#include "fenra/federation/membership/quorum_signatures.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/threshold_member.hpp"

namespace fenra::federation::membership {

namespace {

// Everything but the roster and dissolved_at: what neither amendment may change.
bool same_frame(const records::Family& a, const records::Family& b) {
  // Both rows are taken to be the same family: family_key_id is not among the compared fields.
  return a.family_name == b.family_name && a.founded_at == b.founded_at &&
         a.consensus_protocol == b.consensus_protocol &&
         a.consensus_protocol_entrenched == b.consensus_protocol_entrenched;
}

// Returns the error instead of throwing it, so each call site keeps a visible `throw`.
records::FederationError self_leave_refusal(const records::Family& held, std::string_view reason) {
  return records::FederationError::invalid_argument("self-leave from family " +
                                                    held.family_key_id + ": " +
                                                    std::string(reason) + " (FenraPersist#956)");
}

}  // namespace

// The presence of dissolved_at decides alone. The instant is not compared with a clock, so a
// future one counts as dissolved too.
void ensure_family_not_dissolved(const records::Family& held) {
  if (held.dissolved_at) {
    throw records::FederationError(
        records::federation_error::GroupDissolved{held.family_key_id, *held.dissolved_at});
  }
}

// Does nothing for a row that does not dissolve. Rosters are compared as ordered lists of whole
// members, so even a reordering is refused.
void check_dissolution_terminal(const records::Family& held, const records::Family& superseding) {
  if (!superseding.dissolved_at) return;
  if (!same_frame(held, superseding) || held.members != superseding.members) {
    throw records::FederationError::invalid_argument(
        "family " + superseding.family_key_id +
        ": a dissolution is terminal and changes nothing but dissolved_at (FenraPersist#956)");
  }
}

// Recognizes a self-leave by shape alone and returns the leaver's key id: held [A, B, C] against
// superseding [A, C] gives B. Who signed is not looked at here; verify_self_leave settles that.
std::optional<std::string> detect_self_leave(const records::Family& held,
                                             const records::Family& superseding) {
  if (held.dissolved_at || superseding.dissolved_at) return std::nullopt;
  if (!same_frame(held, superseding)) return std::nullopt;
  // Adding one on the right instead of subtracting on the left keeps an empty held roster from
  // wrapping the unsigned size.
  if (held.members.size() != superseding.members.size() + 1) return std::nullopt;
  const auto leaver =
      std::find_if(held.members.begin(), held.members.end(), [&](const records::FamilyMember& m) {
        return std::none_of(
            superseding.members.begin(), superseding.members.end(),
            [&](const records::FamilyMember& s) { return s.key_id == m.key_id; });
      });
  // Reached when the held roster repeats an id: [A, A] against [A] is one shorter, yet no id is
  // gone.
  if (leaver == held.members.end()) return std::nullopt;
  std::vector<records::FamilyMember> remaining;
  for (const records::FamilyMember& m : held.members) {
    if (m.key_id != leaver->key_id) remaining.push_back(m);
  }
  // Compares whole members in order, so a changed role, a reordering or a swapped-in member is no
  // self-leave: [A, B, C] against [A, D] finds B gone, but [A, C] differs from [A, D].
  if (remaining != superseding.members) return std::nullopt;
  return leaver->key_id;
}

void verify_self_leave(const FederationDirectory& directory, const records::Family& held,
                       const base::json::Value& change_envelope,
                       const std::vector<records::ThresholdSignature>& quorum_signatures,
                       std::string_view leaver_key_id) {
  // A null dissolved_at counts as absent. An envelope that is not an object passes this test and
  // is refused just below, where it has no `supersedes`.
  if (change_envelope.is_object()) {
    const base::json::Value* dissolved_at = change_envelope.find("dissolved_at");
    if (dissolved_at != nullptr && !dissolved_at->is_null()) {
      throw self_leave_refusal(held, "a self-leave does not dissolve");
    }
  }
  const std::optional<std::vector<std::string>> listed = prior_member_key_ids_of(change_envelope);
  if (!listed) throw self_leave_refusal(held, "the change envelope is missing `supersedes`");
  std::vector<std::string> held_ids;
  for (const records::FamilyMember& m : held.members) held_ids.push_back(m.key_id);
  // Order counts here. The match ties the signed envelope to the roster now held, so one signed
  // over a different roster is refused.
  if (*listed != held_ids) {
    throw self_leave_refusal(held,
                             "supersedes.prior_member_key_ids does not match the held roster");
  }
  // Only the first share under the leaver's id is used; shares of other members neither help nor
  // hurt.
  const auto share = std::find_if(
      quorum_signatures.begin(), quorum_signatures.end(),
      [&](const records::ThresholdSignature& s) { return s.member_id == leaver_key_id; });
  if (share == quorum_signatures.end()) throw self_leave_refusal(held, "the leaver did not sign");
  const std::optional<records::KeyRecord> key = directory.lookup_public_key(leaver_key_id);
  if (!key) throw self_leave_refusal(held, "the leaver's key is not registered here");
  std::string message;
  try {
    // The signature is checked over the canonical form, so the member order and spacing of the
    // envelope as received do not matter.
    message = base::json::jcs_canonicalize(change_envelope);
  } catch (const base::json::JcsError& error) {
    throw self_leave_refusal(held, std::string("canonicalize: ") + error.what());
  }
  const records::ThresholdMember leaver{key->key_id, std::nullopt, key->pubkey_ed25519_base64,
                                        key->pubkey_ml_dsa_65_base64};
  try {
    // The quorum check is reused with a roster of one, a single share and a threshold of 1, so the
    // leaver's signature alone must verify. The span only borrows `message`, which has to outlive
    // the call.
    verify_quorum_signatures(
        std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
        std::span(&leaver, 1), std::span(&*share, 1), 1);
  } catch (const QuorumError& error) {
    throw self_leave_refusal(held,
                             std::string("the leaver's signature does not verify: ") + error.what());
  }
}

}  // namespace fenra::federation::membership
