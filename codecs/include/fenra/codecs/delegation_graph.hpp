#pragma once

// The JSON form of the delegation graph, its edges and their withdrawal annotations.
//
// - WithdrawalEntry: `key_id`, `withdrawn_at`, `kind`, all required (array form: exactly three).
// - DelegationEdge: seven members, all required but `withdrawn_by`, which is left out when none
//   and reads as none when missing or null; the array form carries all seven (null allowed in
//   sixth place).
// - DelegationGraph: `root_key`, `max_depth`, `edges` (always written, [] when empty) and
//   `depth_outcome` ("within_cap" when missing, always written).
//
// Instants are read leniently as RFC 3339 and written in UTC with Z.

#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/verdicts.hpp"
#include "fenra/records/delegation_graph.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::WithdrawalEntry> = table<records::WithdrawalEntry>(
    "WithdrawalEntry", required("key_id", &records::WithdrawalEntry::key_id),
    required("withdrawn_at", &records::WithdrawalEntry::withdrawn_at),
    required("kind", &records::WithdrawalEntry::kind));

template <>
inline constexpr auto fields<records::DelegationEdge> = table<records::DelegationEdge>(
    "DelegationEdge", required("from_key", &records::DelegationEdge::from_key),
    required("to_key", &records::DelegationEdge::to_key),
    required("scope", &records::DelegationEdge::scope),
    required("granted_at", &records::DelegationEdge::granted_at),
    required("evidence_refs", &records::DelegationEdge::evidence_refs),
    in_array_required(optional_omitted("withdrawn_by", &records::DelegationEdge::withdrawn_by)),
    required("depth", &records::DelegationEdge::depth));

template <>
inline constexpr auto fields<records::DelegationGraph> = table<records::DelegationGraph>(
    "DelegationGraph", required("root_key", &records::DelegationGraph::root_key),
    required("max_depth", &records::DelegationGraph::max_depth),
    required("edges", &records::DelegationGraph::edges),
    defaulted("depth_outcome", &records::DelegationGraph::depth_outcome));

// Readers throw json::ParseError. One value from where `reader` stands, or a whole document.
records::DelegationGraph read_delegation_graph(base::json::Reader& reader);
records::DelegationGraph read_delegation_graph_text(std::string_view text);
records::WithdrawalEntry read_withdrawal_entry_text(std::string_view text);

void write_delegation_graph(const records::DelegationGraph& graph, std::string& out);
std::string write_delegation_graph(const records::DelegationGraph& graph);

}  // namespace fenra::codecs
