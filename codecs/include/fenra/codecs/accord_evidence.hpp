#pragma once

// The JSON forms of accord proposals, participations and quorum evidence. Every proposal and
// participation member is required and always written; the two enumerations are their words
// (or the one-member object naming the word with null). In the evidence only
// `authority_signature` may be absent or null, and it is left out when none; in the array form
// it must still hold its place, since two required elements follow it.

#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/roster.hpp"
#include "fenra/records/accord_evidence.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto enum_words<records::AccordAction> =
    word_table<records::AccordAction>("AccordAction", EnumForm::external,
                                      {{records::AccordAction::fire, "fire"},
                                       {records::AccordAction::roster_change, "roster_change"},
                                       {records::AccordAction::resume, "resume"}});

template <>
inline constexpr auto enum_words<records::AccordVote> =
    word_table<records::AccordVote>("AccordVote", EnumForm::external,
                                    {{records::AccordVote::yes, "yes"},
                                     {records::AccordVote::no, "no"},
                                     {records::AccordVote::abstain, "abstain"}});

template <>
inline constexpr auto fields<records::AccordProposal> = table<records::AccordProposal>(
    "AccordProposal", required("family_key_id", &records::AccordProposal::family_key_id),
    required("action", &records::AccordProposal::action),
    required("nonce", &records::AccordProposal::nonce),
    required("window_until", &records::AccordProposal::window_until),
    required("prior_family_digest", &records::AccordProposal::prior_family_digest),
    required("payload_sha256", &records::AccordProposal::payload_sha256));

template <>
inline constexpr auto fields<records::AccordParticipation> = table<records::AccordParticipation>(
    "AccordParticipation", required("family_key_id", &records::AccordParticipation::family_key_id),
    required("proposal_digest", &records::AccordParticipation::proposal_digest),
    required("member_id", &records::AccordParticipation::member_id),
    required("vote", &records::AccordParticipation::vote),
    required("window_until", &records::AccordParticipation::window_until),
    required("signed_at", &records::AccordParticipation::signed_at),
    required("signature", &records::AccordParticipation::signature));

template <>
inline constexpr auto fields<records::AccordQuorumEvidence> = table<records::AccordQuorumEvidence>(
    "AccordQuorumEvidence", required("proposal", &records::AccordQuorumEvidence::proposal),
    optional_omitted("authority_signature", &records::AccordQuorumEvidence::authority_signature),
    required("participations", &records::AccordQuorumEvidence::participations),
    required("evidence_at", &records::AccordQuorumEvidence::evidence_at));

// Readers throw json::ParseError (text, with a position) or ValueReadError (parsed value). The
// Reader overload reads one record where the reader stands; the byte reader takes a whole
// document (only whitespace after it) and checks UTF-8. Writers: compact text in table order,
// and a tree ordered by key.
records::AccordProposal read_accord_proposal(base::json::Reader& reader);
records::AccordProposal read_accord_proposal_bytes(std::string_view bytes);
records::AccordProposal read_accord_proposal(const base::json::Value& value);
void write_accord_proposal(const records::AccordProposal& record, std::string& out);
std::string write_accord_proposal(const records::AccordProposal& record);
base::json::Value accord_proposal_value(const records::AccordProposal& record);

records::AccordParticipation read_accord_participation(base::json::Reader& reader);
records::AccordParticipation read_accord_participation_bytes(std::string_view bytes);
records::AccordParticipation read_accord_participation(const base::json::Value& value);
void write_accord_participation(const records::AccordParticipation& record, std::string& out);
std::string write_accord_participation(const records::AccordParticipation& record);
base::json::Value accord_participation_value(const records::AccordParticipation& record);

records::AccordQuorumEvidence read_accord_quorum_evidence(base::json::Reader& reader);
records::AccordQuorumEvidence read_accord_quorum_evidence_bytes(std::string_view bytes);
records::AccordQuorumEvidence read_accord_quorum_evidence(const base::json::Value& value);
void write_accord_quorum_evidence(const records::AccordQuorumEvidence& record, std::string& out);
std::string write_accord_quorum_evidence(const records::AccordQuorumEvidence& record);
base::json::Value accord_quorum_evidence_value(const records::AccordQuorumEvidence& record);
}  // namespace fenra::codecs
