#pragma once

// The consent-revocation clocks: a revocation must not rest at the local tier past the
// promotion window, and the revoked target must prove deletion within the deletion window it
// declared. The watcher tick and both overdue readers decide "overdue" with the one predicate
// below and derive the one event id, so a tick and a reader never disagree and never store a
// second hard case for one breach (the store keeps one row per event id).
//
// Pure helpers; any thread may call them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/federation/consent/consent_sla_report.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/consent_promotion_overdue.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "fenra/records/verdicts.hpp"

namespace fenra::federation::consent {

inline constexpr std::string_view kSlaBreachKind = "consent_sla_breach";
inline constexpr std::string_view kPromotionOverdueKind = "consent_revocation_promotion_overdue";

// A window as exact nanoseconds. A span a signed 64-bit count of milliseconds cannot hold is
// replaced by 86,400 seconds.
__int128 effective_promotion_window(const records::Duration& sla);

// Not at the federation tier, not promoted, and strictly older than the window.
bool is_promotion_overdue(const records::Attestation& revocation, const base::Instant& now,
                          __int128 window_nanos);

// "<kind>:<key>:<whole seconds of at since the epoch, floored>".
std::string hard_case_event_id(std::string_view kind, std::string_view key,
                               const base::Instant& at);

// The days a "consent:deletion_sla:" dimension promises: the first colon-separated piece after
// the prefix that reads as an unsigned 32-bit decimal (an optional '+', then digits only).
std::optional<std::uint32_t> parse_deletion_sla_days(std::string_view dimension);

// RFC 3339 in UTC with the offset written "+00:00"; a fraction only when non-zero.
std::string detail_instant(const base::Instant& at);

records::PromotionOverdueRow promotion_overdue_row(const records::Attestation& revocation,
                                                   const base::Instant& now);

// The promotion-overdue hard case of one revocation; `sla` is reported as the caller gave it.
records::HardCaseEvent promotion_overdue_event(const records::Attestation& revocation,
                                               const base::Instant& now,
                                               const records::Duration& sla);

}  // namespace fenra::federation::consent
