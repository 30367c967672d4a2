#pragma once

// The steward quorum that admits a partner record. A licence grant carries capabilities, so it is
// signed by a strict majority of the steward roster (M of N with 2·M > N) over the RFC 8785 form
// of its `signed_envelope`, never by one key. The admission binds the columns, checks the
// set-semantics arrays of the envelope, validates the quorum policy M/N and counts the distinct
// stewards whose hybrid signatures verify against the keys the roster pins for them.
//
// Pure apart from signature verification: no state, no clock, no lock.

#include <cstdint>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/records/partner_record.hpp"
#include "fenra/records/roster.hpp"
#include "fenra/records/threshold_member.hpp"

namespace fenra::federation::operational {

// The envelope members holding sets, whose string arrays must be sorted, in checking order.
inline constexpr std::string_view kPartnerSetMembers[] = {
    "allowed_identity_templates", "capabilities_denied", "capabilities_granted",
    "geographic_restrictions"};

// For each name whose member is an array of strings only, the strings must not decrease in byte
// order. Throws records::FederationError (SetSemanticsUnsorted) naming the first unsorted one.
void check_set_semantics_sorted(const base::json::Value& envelope,
                                const std::vector<std::string_view>& names);

// The number of distinct roster members among `signatures` whose hybrid signature (Ed25519 and
// ML-DSA-65, both required) over the JCS bytes of `envelope` verifies against that member's
// pinned keys; a signature of a non-member, a repeated member or a failing share counts nothing.
// Throws records::FederationError (OperationalAuthority) "partner_record quorum: {detail}" when
// fewer than `threshold` verify or the envelope has no JCS form.
std::uint64_t partner_record_quorum(const base::json::Value& envelope,
                                    const std::vector<records::ThresholdMember>& roster,
                                    const std::vector<records::ThresholdSignature>& signatures,
                                    std::uint64_t threshold);

// Column binding, set semantics, quorum policy (N the roster's founders, M the threshold) and
// the quorum itself, in this order, the first refusal thrown as records::FederationError.
void admit_partner_record_quorum(const records::SignedPartnerRecord& record,
                                 const std::vector<records::ThresholdMember>& roster);

}  // namespace fenra::federation::operational
