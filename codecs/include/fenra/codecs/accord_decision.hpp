#pragma once

// The JSON form of an accord decision: six members, all required on read and always written,
// in table order; the object form in any member order, or the positional array of six.

#include <string>
#include <string_view>

#include "fenra/codecs/accord_evidence.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/records/accord_store.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::AccordDecision> = table<records::AccordDecision>(
    "AccordDecision", required("proposal", &records::AccordDecision::proposal),
    required("live_set", &records::AccordDecision::live_set),
    required("yes", &records::AccordDecision::yes), required("no", &records::AccordDecision::no),
    required("abstain", &records::AccordDecision::abstain),
    required("authorized", &records::AccordDecision::authorized));

// Throws json::ParseError.
records::AccordDecision read_accord_decision_text(std::string_view text);
void write_accord_decision(const records::AccordDecision& decision, std::string& out);
// Throws ValueReadError.
records::AccordDecision read_accord_decision(const base::json::Value& value);

// The accord rows as a directory answers them, written compactly in table order: a stored
// proposal (its authority signature left out when it has none, objects inside it ordered by
// key), a stored decision and a family's active halt. Instants in UTC with "Z".
template <>
inline constexpr auto fields<records::StoredAccordProposal> = table<records::StoredAccordProposal>(
    "StoredAccordProposal", required("proposal", &records::StoredAccordProposal::proposal),
    optional_omitted("authority_signature", &records::StoredAccordProposal::authority_signature),
    required("persist_row_hash", &records::StoredAccordProposal::persist_row_hash),
    required("created_at", &records::StoredAccordProposal::created_at));
template <>
inline constexpr auto fields<records::StoredAccordDecision> = table<records::StoredAccordDecision>(
    "StoredAccordDecision", required("decision", &records::StoredAccordDecision::decision),
    required("persist_row_hash", &records::StoredAccordDecision::persist_row_hash),
    required("decided_at", &records::StoredAccordDecision::decided_at));
template <>
inline constexpr auto fields<records::ActiveHalt> = table<records::ActiveHalt>(
    "StoredActiveHalt", required("family_key_id", &records::ActiveHalt::family_key_id),
    required("active_halt_id", &records::ActiveHalt::active_halt_id),
    required("set_at", &records::ActiveHalt::set_at));

std::string write_stored_accord_proposal(const records::StoredAccordProposal& stored);
std::string write_stored_accord_decision(const records::StoredAccordDecision& stored);
std::string write_active_halt(const records::ActiveHalt& halt);

}  // namespace fenra::codecs
