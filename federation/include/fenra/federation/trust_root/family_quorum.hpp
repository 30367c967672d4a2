#pragma once

// The family signature quorum: how many distinct active members of a family put a valid hybrid
// scrub signature on one statement, against the threshold the family's consensus protocol sets
// for its active roster. The count decides nothing by itself; callers read the quorum as met
// when `distinct_holders` is at least `required`.
//
// A signature that fails to verify for any reason (unregistered key, failed key read, envelope
// without a canonical form, mismatch) only means its signer does not count. Non-members and
// keys already counted are passed over before any cryptographic work, and counting never stops
// early. The roster read is the only error these operations return, unchanged; a capsule proxy
// that does not carry it reads as an empty roster.
//
// Written once over FederationDirectory; reads one at a time, nothing cached. Threads: the
// caller's.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/trust_root_verdict.hpp"

namespace fenra::federation::trust_root {

struct CharterQuorumSigners {
  records::CharterQuorum quorum;
  std::set<std::string> signers;  // exactly the key ids counted, in byte order

  bool operator==(const CharterQuorumSigners&) const = default;
};

// The row's own scrub (without a timestamp), then a copy of each additional scrub in order.
std::vector<records::ScrubSig> delegation_path(const records::Attestation& row);

// What the protocol itself demands of n members, or none (founder_only, weighted:, custom:, an
// invalid quorum: form and any other text).
std::optional<std::uint64_t> consensus_requirement(std::string_view protocol, std::uint64_t n);
// The threshold for a roster of n: every member under a reverse quorum, else the protocol's own
// figure, else a strict majority under founder_only, else every member; never below n/2+1.
std::uint64_t family_quorum_threshold(const records::Family& family, std::uint64_t n);

// The count over a roster already read.
CharterQuorumSigners count_roster_signers(std::vector<std::string> roster,
                                          const FederationDirectory& directory,
                                          const base::json::Value& envelope,
                                          const std::vector<records::ScrubSig>& signer_list,
                                          const records::Family& family);
// Reads the family's active roster, then counts.
CharterQuorumSigners count_family_signers(const FederationDirectory& directory,
                                          const base::json::Value& envelope,
                                          const std::vector<records::ScrubSig>& signer_list,
                                          const records::Family& family);
// The attestation's own scrub signers over its envelope.
CharterQuorumSigners collect_family_signers(const FederationDirectory& directory,
                                            const records::Attestation& attestation,
                                            const records::Family& family);
records::CharterQuorum tally_family_signatures(const FederationDirectory& directory,
                                               const records::Attestation& attestation,
                                               const records::Family& family);

// lookup_family, with a capsule proxy that does not carry it read as no family.
std::optional<records::Family> lookup_family_if_supported(const FederationDirectory& directory,
                                                          std::string_view family_key_id);

}  // namespace fenra::federation::trust_root
