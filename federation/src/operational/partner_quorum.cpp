/*
 * Decides whether a signed partner record has enough steward signatures to be admitted, and throws
 * FederationError when it does not. admit_partner_record_quorum runs the steps in order: column
 * binding, sorted-array check, majority policy on the threshold, then signature counting.
 * Signatures are checked over the canonical JSON bytes of the envelope, so the array order checked
 * earlier is part of what the stewards signed. Refusals of policy and count share one error kind,
 * OperationalAuthority, while an unsorted array has its own.
 */
#include "fenra/federation/operational/partner_quorum.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "operational/envelope_binding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hybrid_verify.hpp"

namespace fenra::federation::operational {

namespace {

namespace json = base::json;
using records::FederationError;

std::string integrity(std::string_view text) {
  return "Integrity check error: " + std::string(text);
}

[[noreturn]] void refuse_authority(std::string detail) {
  throw FederationError(records::federation_error::OperationalAuthority{std::move(detail)});
}

// The quorum-policy reason of M/N, or none when M of N is a strict majority.
std::optional<std::string> policy_refusal(std::uint64_t m, std::uint64_t n) {
  if (m == 0) return std::string("threshold of 0 is never accepted");
  if (m > n) {
    return "threshold " + std::to_string(m) + " exceeds the trusted-member-set size " +
           std::to_string(n);
  }
  // 2·M ≤ N, without overflow: M ≤ N here.
  if (m <= n - m) {
    const std::string ms = std::to_string(m), ns = std::to_string(n);
    return "deadlock quorum policy " + ms + "/" + ns + ": not a strict majority (2·" + ms + " ≤ " +
           ns + "); rejected, no action";
  }
  return std::nullopt;
}

// The verifier reports failure by throwing, so reaching the return means the share held. A
// HybridVerifyError becomes false and costs just this one share; other exceptions pass through to
// the caller. The optional views borrow from member and share, and a missing post-quantum half
// goes to the strict policy as nullopt.
bool share_verifies(std::string_view message, const records::ThresholdMember& member,
                    const records::ThresholdSignature& share) {
  try {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
    std::optional<std::string_view> pqc_signature;
    if (share.mldsa65_signature_base64) pqc_signature = *share.mldsa65_signature_base64;
    std::optional<std::string_view> pqc_key;
    if (member.mldsa65_public_key_base64) pqc_key = *member.mldsa65_public_key_base64;
    records::verify_hybrid_signature({bytes, message.size()}, share.ed25519_signature_base64,
                                     pqc_signature, member.ed25519_public_key_base64, pqc_key,
                                     records::HybridPolicy::strict(), std::nullopt);
    return true;
  } catch (const records::HybridVerifyError&) {
    return false;
  }
}

}  // namespace

// Checks order without repairing it, since sorting here would change the signed bytes. A missing
// name, a non-array value or an array holding a non-string is passed over, not refused.
void check_set_semantics_sorted(const json::Value& envelope,
                                const std::vector<std::string_view>& names) {
  if (!envelope.is_object()) return;
  for (std::string_view name : names) {
    const json::Value* value = envelope.as_object().find(name);
    if (value == nullptr || !value->is_array()) continue;
    const json::Array& items = value->as_array();
    if (!std::all_of(items.begin(), items.end(),
                     [](const json::Value& v) { return v.is_string(); }))
      continue;
    for (std::size_t i = 1; i < items.size(); ++i) {
      // Comparison is bytewise, so "B" sorts before "a". Equal neighbours pass, and ["a","c","b"]
      // throws at i = 2 because "b" < "c".
      if (items[i].as_string() < items[i - 1].as_string()) {
        throw FederationError(records::federation_error::SetSemanticsUnsorted{integrity(
            "set-semantics array `" + std::string(name) +
            "` is not lexicographically sorted (§0.9.2.1 rule 1) — multi-signer JCS bytes would "
            "diverge")});
      }
    }
  }
}

// Returns the number of distinct roster members with a verifying share, or throws when that is
// below threshold. It applies no majority rule itself, and a threshold of 0 would pass with no
// signatures, so the policy check has to come before this call.
std::uint64_t partner_record_quorum(const json::Value& envelope,
                                    const std::vector<records::ThresholdMember>& roster,
                                    const std::vector<records::ThresholdSignature>& signatures,
                                    std::uint64_t threshold) {
  std::string message;
  try {
    message = json::jcs_canonical_bytes(envelope);
  } catch (const json::JcsError& error) {
    refuse_authority("partner_record quorum: " + integrity(error.what()));
  }
  std::set<std::string_view> counted;
  for (const records::ThresholdSignature& share : signatures) {
    // A member is marked as counted only after a share verifies, so a bad share does not spoil a
    // later good one. Shares A (bad), A (good), A (good), B (good) give 2.
    if (counted.contains(share.member_id)) continue;
    const auto member = std::find_if(
        roster.begin(), roster.end(),
        [&](const records::ThresholdMember& m) { return m.member_id == share.member_id; });
    // A share from outside the roster is ignored rather than refused, so extra signatures cannot
    // block a record that has its quorum.
    if (member == roster.end()) continue;
    if (share_verifies(message, *member, share)) counted.insert(member->member_id);
  }
  const std::uint64_t valid = counted.size();
  if (valid < threshold) {
    refuse_authority("partner_record quorum: " +
                     integrity("partner_record steward quorum not met: insufficient distinct "
                               "valid signatures: " +
                               std::to_string(valid) + " < threshold " +
                               std::to_string(threshold)));
  }
  return valid;
}

void admit_partner_record_quorum(const records::SignedPartnerRecord& record,
                                 const std::vector<records::ThresholdMember>& roster) {
  bind_partner_record_columns(record);
  check_set_semantics_sorted(
      record.partner_record.signed_envelope,
      std::vector<std::string_view>(std::begin(kPartnerSetMembers), std::end(kPartnerSetMembers)));

  const std::uint64_t n = static_cast<std::uint64_t>(std::count_if(
      roster.begin(), roster.end(),
      [](const records::ThresholdMember& m) { return m.role == records::ThresholdRole::founder; }));
  const std::uint64_t m = record.threshold;
  // The policy is judged before signature work, because a threshold without a strict majority is
  // refused however many shares would verify.
  if (const std::optional<std::string> reason = policy_refusal(m, n)) {
    refuse_authority(
        "partner_record quorum policy " + std::to_string(m) + "/" + std::to_string(n) +
        " refused: " + *reason +
        ". A licence grant carries `capabilities_granted` and `max_autonomy_tier`, so it takes a "
        "STRICT MAJORITY of the steward roster (2M > N) — the same rule every other m-of-n door "
        "in this substrate applies, and the one this plane was missing (FenraPersist#659)");
  }
  partner_record_quorum(record.partner_record.signed_envelope, roster, record.steward_signatures,
                        m);
}

}  // namespace fenra::federation::operational
