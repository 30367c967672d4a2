/*
 * Counts how many members of a family validly signed an attestation and how many the family's
 * protocol demands. The signatures on the row are gathered into one list, the active members are
 * read from the directory, and each listed signature is verified against the envelope. A signer
 * counts once, and only if it is on the roster. Callers compare distinct_holders with required
 * themselves, as nothing here decides whether the quorum is met.
 */
#include "fenra/federation/trust_root/family_quorum.hpp"

#include <algorithm>
#include <utility>

#include "crossing/attestation_hybrid.hpp"
#include "governance/consensus_protocol.hpp"
#include "trust_root/row_terms.hpp"

namespace fenra::federation::trust_root {

using records::FederationError;

// Puts the row's primary signature first and the additional ones after it in their stored order.
// The primary has no value for the last field.
std::vector<records::ScrubSig> delegation_path(const records::Attestation& row) {
  std::vector<records::ScrubSig> path;
  path.reserve(1 + row.additional_scrubs.size());
  path.push_back({row.scrub_key_id, row.scrub_signature_classical, row.scrub_signature_pqc,
                  std::nullopt});
  path.insert(path.end(), row.additional_scrubs.begin(), row.additional_scrubs.end());
  return path;
}

std::optional<std::uint64_t> consensus_requirement(std::string_view protocol, std::uint64_t n) {
  // One reading of every form for all signature counters of the node.
  const std::optional<std::size_t> demanded = governance::required_signatures(protocol, n);
  if (!demanded) return std::nullopt;
  return static_cast<std::uint64_t>(*demanded);
}

// The result is never below a strict majority. For a roster of 5 the majority is 3: a protocol
// demanding 2 is raised to 3, one demanding 4 stays at 4, and an unrecognized protocol needs all
// 5.
std::uint64_t family_quorum_threshold(const records::Family& family, std::uint64_t n) {
  const std::uint64_t majority = n / 2 + 1;
  const std::string& protocol = family.consensus_protocol;
  std::uint64_t need = n;
  // This form is tested before the shared reader gets to see it, and it demands the whole roster.
  if (protocol.size() >= 15 && protocol.starts_with("reverse_quorum:")) {
    need = n;
  } else if (const std::optional<std::uint64_t> k = consensus_requirement(protocol, n)) {
    need = *k;
  } else if (protocol == "founder_only") {
    // Reached only when the shared reader gives no number for the protocol.
    need = majority;
  }
  return std::max(need, majority);
}

// An empty roster can never reach its quorum: n is 0, so required is 0 / 2 + 1 = 1 while no signer
// can match. The roster is a parameter so that a caller can count against a list other than the
// active members.
CharterQuorumSigners count_roster_signers(std::vector<std::string> roster,
                                          const FederationDirectory& directory,
                                          const base::json::Value& envelope,
                                          const std::vector<records::ScrubSig>& signer_list,
                                          const records::Family& family) {
  CharterQuorumSigners out;
  out.quorum.roster_size = roster.size();
  out.quorum.required = family_quorum_threshold(family, roster.size());
  for (const records::ScrubSig& entry : signer_list) {
    // Only verified keys are in this set, so a repeated key is skipped after a success, but after
    // a failed signature a later entry by the same key still gets its chance.
    if (out.signers.contains(entry.scrub_key_id)) continue;
    // Keys outside the roster are dropped before the costly signature check.
    if (std::find(roster.begin(), roster.end(), entry.scrub_key_id) == roster.end()) continue;
    std::optional<std::string_view> pqc;
    if (entry.scrub_signature_pqc) pqc = *entry.scrub_signature_pqc;
    try {
      (void)crossing::verify_attestation_hybrid(directory, entry.scrub_key_id, envelope,
                                                entry.scrub_signature_classical, pqc);
      out.signers.insert(entry.scrub_key_id);
    } catch (const base::Error&) {
      // A signature that does not verify only means its signer does not count.
    }
  }
  out.quorum.distinct_holders = out.signers.size();
  return out;
}

CharterQuorumSigners count_family_signers(const FederationDirectory& directory,
                                          const base::json::Value& envelope,
                                          const std::vector<records::ScrubSig>& signer_list,
                                          const records::Family& family) {
  std::vector<std::string> roster;
  try {
    for (records::FamilyMember& member : directory.active_family_members(family.family_key_id))
      roster.push_back(std::move(member.key_id));
  } catch (const FederationError& error) {
    // An unsupported member listing is treated as an empty roster, which leaves the quorum unmet.
    // Any other directory error propagates, so an outage is not mistaken for a family without
    // members.
    if (!detail::is_proxy_unsupported(error)) throw;
    roster.clear();
  }
  return count_roster_signers(std::move(roster), directory, envelope, signer_list, family);
}

CharterQuorumSigners collect_family_signers(const FederationDirectory& directory,
                                            const records::Attestation& attestation,
                                            const records::Family& family) {
  const std::vector<records::ScrubSig> path = delegation_path(attestation);
  return count_family_signers(directory, attestation.attestation_envelope, path, family);
}

records::CharterQuorum tally_family_signatures(const FederationDirectory& directory,
                                               const records::Attestation& attestation,
                                               const records::Family& family) {
  return collect_family_signers(directory, attestation, family).quorum;
}

// Turns an unsupported lookup into an empty result, so callers can go on without the family. Other
// errors are rethrown unchanged.
std::optional<records::Family> lookup_family_if_supported(const FederationDirectory& directory,
                                                          std::string_view family_key_id) {
  try {
    return directory.lookup_family(family_key_id);
  } catch (const FederationError& error) {
    if (detail::is_proxy_unsupported(error)) return std::nullopt;
    throw;
  }
}

}  // namespace fenra::federation::trust_root
