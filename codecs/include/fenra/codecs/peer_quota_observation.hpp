#pragma once

// The JSON form of a peer-quota observation: compact, members in table order;
// `refusals_by_budget` an object with one member per budget that refused anything, in the
// budgets' report order ("peer", "untracked_tail", "node", "reserved", "cohort_sync").

#include <string>
#include <string_view>

#include "fenra/codecs/codec.hpp"
#include "fenra/records/peer_quota_observation.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::QuotaBudgetRefusals> = table<records::QuotaBudgetRefusals>(
    "QuotaBudgetRefusals", optional_omitted("peer", &records::QuotaBudgetRefusals::peer),
    optional_omitted("untracked_tail", &records::QuotaBudgetRefusals::untracked_tail),
    optional_omitted("node", &records::QuotaBudgetRefusals::node),
    optional_omitted("reserved", &records::QuotaBudgetRefusals::reserved),
    optional_omitted("cohort_sync", &records::QuotaBudgetRefusals::cohort_sync));

template <>
inline constexpr auto fields<records::PeerQuotaObservation> = table<records::PeerQuotaObservation>(
    "PeerQuotaObservation",
    required("process_local", &records::PeerQuotaObservation::process_local),
    required("tracked_peers", &records::PeerQuotaObservation::tracked_peers),
    required("slot_denials", &records::PeerQuotaObservation::slot_denials),
    required("refusals_by_budget", &records::PeerQuotaObservation::refusals_by_budget),
    required("refused_keys_in_window", &records::PeerQuotaObservation::refused_keys_in_window));

// Throws json::ParseError.
records::PeerQuotaObservation read_peer_quota_observation_text(std::string_view text);
void write_peer_quota_observation(const records::PeerQuotaObservation& observation,
                                  std::string& out);

}  // namespace fenra::codecs
