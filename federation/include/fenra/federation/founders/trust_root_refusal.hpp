#pragma once

// The one refusal form of the trust-root grade, and the small readers every founders' link
// shares. A rule of the grade refuses with CommunityConsensusProtocolViolation: the community
// under check, a lower snake-case rule code, and the rule's message followed by one blank and the
// grade's citation. A missing quorum of signers is the exception and refuses with
// RosterAuthorityUnauthorized (rule "roster_consensus_insufficient").
//
// Threads: pure functions except family_roster_change_instants, which makes two directory reads
// one after the other and writes nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::base::json {
class JcsError;
}
namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::founders {

// The family whose active roster is the accord's quorum; its members are the accord seats.
inline constexpr std::string_view kAccordFamilyKeyId = "duduzavo-dizivo";
// The role a human founder must hold by the accord's conferral.
inline constexpr std::string_view kStewardRole = "steward";
// Appended, after one blank, to the message of every trust-root-grade refusal.
inline constexpr std::string_view kGradeCitation = "(VR 3.2 trust-root grade; FENRAPersist#926)";
// The rule a refusal for a missing quorum of signers names.
inline constexpr std::string_view kRosterConsensusInsufficient = "roster_consensus_insufficient";

// The refusal of `rule` for `community_key_id`: detail "<message> (VR 3.2 ...)".
records::FederationError trust_root_grade_refusal(std::string_view community_key_id,
                                                  std::string_view rule, std::string message);

// RosterAuthorityUnauthorized for a group whose quorum did not sign, offered by `signer`.
records::FederationError roster_consensus_insufficient(std::string_view group_key_id,
                                                       std::string_view signer);

// The founders' change envelope's amended_at as read (absent when missing, not text or not
// RFC 3339), or the trust_root_chain refusal "the founders' change envelope carries no
// amended_at" for the community.
base::Instant founders_envelope_amended_at(const std::optional<base::Instant>& amended_at,
                                           std::string_view community_key_id);

// The refusal of a founders' change envelope that has no canonical form: InvalidArgument
// "founders' change envelope: <the canonicalizer's text>".
records::FederationError founders_envelope_failure(const base::json::JcsError& cause);

// The envelope's RFC 8785 text as the canonicalizer gives it, or founders_envelope_failure.
std::string founders_envelope_canonical(const base::json::Value& envelope);

// The accord-style change instants of a family: the effective_at of every membership widening
// (in listed order), then of every membership revocation. Neither sorted nor de-duplicated. A
// listing the directory does not carry (federation_ops_proxy_unsupported) counts as no rows;
// every other error passes unchanged and no partial list is returned.
std::vector<base::Instant> family_roster_change_instants(const FederationDirectory& directory,
                                                         std::string_view family_key_id);

// Whether `error` is of the kind whose token is `token`.
bool is_kind(const records::FederationError& error, std::string_view token) noexcept;

}  // namespace fenra::federation::founders
