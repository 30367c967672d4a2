#pragma once

// Whether a statement still stands once its signer's key was revoked: it does only when it was
// signed before every revocation that covers it took effect. The node judges this wherever it
// reads signed statements on its own behalf (the configuration plane scan among them); a
// refused statement is reported by one warning. The directory reads of load_author_revocations
// block, one at a time, no lock held.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/standing/key_standing.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/revocation.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::server::node::key_standing {

inline constexpr std::string_view kLogTarget = "fenra_server::key_standing";

// The pure rule lives with the federation layer, which judges statements at admission too.
using federation::standing::attestation_key_standing;
using federation::standing::latest_instant;
using federation::standing::signed_asserted_at;
using federation::standing::standing_word;
using federation::standing::StandingVerdict;
using federation::standing::statement_key_standing;

// The revocations the directory holds against each key, each key queried once. A directory that
// cannot serve the operation through a proxy reads as holding none. Throws NodeError
// "revocations_for({key}): {error}" on the first other failure.
std::map<std::string, std::vector<records::Revocation>> load_author_revocations(
    const federation::FederationDirectory& directory, const std::set<std::string>& key_ids);

// The one warning of a statement not admitted for its signer's standing.
void log_revoked_after_refusal(std::string_view read_path, const records::Attestation& attestation,
                               const StandingVerdict& verdict);

// The attesting key ids of `attestations`, sorted, each once.
std::set<std::string> attester_key_ids(const std::vector<records::Attestation>& attestations);

}  // namespace fenra::server::node::key_standing
