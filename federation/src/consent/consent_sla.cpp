// The consent-revocation clocks and the interface's three bodies over them: the watcher tick
// (deletion-window breaches and overdue promotions) and the two overdue readers, the recording
// one and the read-only one. Written once over FederationDirectory: every store and the capsule
// proxy run them through their own list_consent_revocations, list_attestations_for and
// record_hard_case.
//
// Store calls are awaited one at a time, in list order, with no lock of their own; the first
// failure ends the call with its error unchanged, and events stored before it stay stored. A
// recording call stores every standing event again; the store ignores a known event id.

#include "fenra/federation/consent/consent_sla.hpp"

#include <limits>
#include <string>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::federation {

namespace consent {

namespace {

constexpr __int128 kNanosPerSecond = 1'000'000'000;
constexpr __int128 kDefaultWindowNanos = 86'400 * kNanosPerSecond;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::string_view kSlaPrefix = "consent:deletion_sla:";
constexpr std::string_view kCompletePrefix = "consent:deletion_complete";

std::optional<std::string_view> dimension_of(const records::Attestation& row) {
  if (!row.attestation_envelope.is_object()) return std::nullopt;
  const base::json::Value* d = row.attestation_envelope.find("dimension");
  if (d == nullptr || !d->is_string()) return std::nullopt;
  return std::string_view(d->as_string());
}

// An optional leading '+', then one or more ASCII digits, the value within 32 bits.
std::optional<std::uint32_t> read_u32(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The revocation's deadline under the latest deletion-window promise about its target, and the
// promised days; none without a promise. A deadline beyond the instant range is never reached,
// so it yields none as well rather than a wrapped instant.
struct Deadline {
  std::uint32_t days = 0;
  base::Instant at;
};
std::optional<Deadline> deletion_deadline(const records::Attestation& revocation,
                                          const std::vector<records::Attestation>& about) {
  const records::Attestation* promise = nullptr;
  std::uint32_t days = 0;
  for (const records::Attestation& row : about) {
    const std::optional<std::string_view> dimension = dimension_of(row);
    if (!dimension) continue;
    const std::optional<std::uint32_t> promised = parse_deletion_sla_days(*dimension);
    if (!promised) continue;
    // Equal instants: the later row in the listing wins.
    if (promise == nullptr || row.asserted_at >= promise->asserted_at) {
      promise = &row;
      days = *promised;
    }
  }
  if (promise == nullptr) return std::nullopt;
  const __int128 seconds =
      static_cast<__int128>(revocation.asserted_at.seconds) +
      static_cast<__int128>(days) * kSecondsPerDay;
  if (seconds > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return Deadline{days, base::Instant{static_cast<std::int64_t>(seconds),
                                      revocation.asserted_at.nanos}};
}

bool deletion_proven(const records::Attestation& revocation,
                     const std::vector<records::Attestation>& about) {
  for (const records::Attestation& row : about) {
    const std::optional<std::string_view> dimension = dimension_of(row);
    if (dimension && dimension->starts_with(kCompletePrefix) &&
        row.asserted_at > revocation.asserted_at) {
      return true;
    }
  }
  return false;
}

records::HardCaseEvent sla_breach_event(const records::Attestation& revocation,
                                        const base::Instant& now, const Deadline& deadline) {
  records::HardCaseEvent event;
  event.event_id = hard_case_event_id(kSlaBreachKind, revocation.attested_key_id,
                                      revocation.asserted_at);
  event.kind = std::string(kSlaBreachKind);
  event.target_key_id = revocation.attested_key_id;
  event.subject_key_id = revocation.attesting_key_id;
  // Members in byte order of their names.
  base::json::Object detail;
  detail.push_back("deadline", base::json::Value(detail_instant(deadline.at)));
  detail.push_back("revocation_at", base::json::Value(detail_instant(revocation.asserted_at)));
  detail.push_back("sla_days", base::json::Value(static_cast<std::uint64_t>(deadline.days)));
  event.detail = base::json::Value(std::move(detail));
  event.emitted_at = now;
  return event;
}

}  // namespace

__int128 effective_promotion_window(const records::Duration& sla) {
  // The largest span a signed 64-bit count of milliseconds holds.
  constexpr std::uint64_t kMaxSecs = 9'223'372'036'854'775ULL;
  constexpr std::uint32_t kMaxNanosAtMax = 807'000'000U;
  if (sla.secs > kMaxSecs || (sla.secs == kMaxSecs && sla.nanos > kMaxNanosAtMax)) {
    return kDefaultWindowNanos;
  }
  return static_cast<__int128>(sla.secs) * kNanosPerSecond + sla.nanos;
}

bool is_promotion_overdue(const records::Attestation& revocation, const base::Instant& now,
                          __int128 window_nanos) {
  if (revocation.tier == "federation") return false;
  if (revocation.promoted_at) return false;
  return now.unix_nanos() - revocation.asserted_at.unix_nanos() > window_nanos;
}

std::string hard_case_event_id(std::string_view kind, std::string_view key,
                               const base::Instant& at) {
  // `seconds` is already the floor: the fraction lives in the non-negative `nanos`.
  std::string id(kind);
  id += ':';
  id += key;
  id += ':';
  id += std::to_string(at.seconds);
  return id;
}

std::optional<std::uint32_t> parse_deletion_sla_days(std::string_view dimension) {
  if (!dimension.starts_with(kSlaPrefix)) return std::nullopt;
  std::string_view rest = dimension.substr(kSlaPrefix.size());
  while (true) {
    const std::size_t colon = rest.find(':');
    if (const auto days = read_u32(rest.substr(0, colon))) return days;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::string detail_instant(const base::Instant& at) {
  std::string text = base::format_rfc3339(at);
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

records::PromotionOverdueRow promotion_overdue_row(const records::Attestation& revocation,
                                                   const base::Instant& now) {
  records::PromotionOverdueRow row;
  row.attestation_id = revocation.attestation_id;
  row.target_key_id = revocation.attested_key_id;
  row.subject_key_id = revocation.attesting_key_id;
  row.asserted_at = revocation.asserted_at;
  const __int128 age = now.unix_nanos() - revocation.asserted_at.unix_nanos();
  const __int128 whole = age / kNanosPerSecond;  // toward zero
  row.age_seconds = whole <= 0 ? 0
                    : whole > std::numeric_limits<std::int64_t>::max()
                        ? std::numeric_limits<std::int64_t>::max()
                        : static_cast<std::int64_t>(whole);
  row.tier = revocation.tier;
  return row;
}

records::HardCaseEvent promotion_overdue_event(const records::Attestation& revocation,
                                               const base::Instant& now,
                                               const records::Duration& sla) {
  records::HardCaseEvent event;
  event.event_id = hard_case_event_id(kPromotionOverdueKind, revocation.attested_key_id,
                                      revocation.asserted_at);
  event.kind = std::string(kPromotionOverdueKind);
  event.target_key_id = revocation.attested_key_id;
  event.subject_key_id = revocation.attesting_key_id;
  base::json::Object detail;
  detail.push_back("promotion_window_secs", base::json::Value(sla.secs));
  detail.push_back("revocation_at", base::json::Value(detail_instant(revocation.asserted_at)));
  event.detail = base::json::Value(std::move(detail));
  event.emitted_at = now;
  return event;
}

}  // namespace consent

ConsentSlaSweepReport FederationDirectory::watch_consent_sla(const base::Instant& now,
                                                             const records::Duration& sla) const {
  const __int128 window = consent::effective_promotion_window(sla);
  const std::vector<records::Attestation> revocations = list_consent_revocations(std::nullopt);
  ConsentSlaSweepReport report;
  report.scanned = revocations.size();
  for (const records::Attestation& revocation : revocations) {
    // Read for every revocation, promised or not, promoted or not.
    const std::vector<records::Attestation> about =
        list_attestations_for(revocation.attested_key_id);
    if (const auto deadline = consent::deletion_deadline(revocation, about)) {
      if (!consent::deletion_proven(revocation, about) && deadline->at < now) {
        record_hard_case(consent::sla_breach_event(revocation, now, *deadline));
        ++report.sla_breaches;
      }
    }
    if (consent::is_promotion_overdue(revocation, now, window)) {
      record_hard_case(consent::promotion_overdue_event(revocation, now, sla));
      ++report.promotion_overdue;
    }
  }
  return report;
}

std::vector<records::OverdueConsentRevocation>
FederationDirectory::list_consent_revocation_promotion_overdue(
    const base::Instant& now, const records::Duration& sla) const {
  const __int128 window = consent::effective_promotion_window(sla);
  const std::vector<records::Attestation> revocations = list_consent_revocations(std::nullopt);
  std::vector<records::OverdueConsentRevocation> rows;
  for (const records::Attestation& revocation : revocations) {
    if (!consent::is_promotion_overdue(revocation, now, window)) continue;
    // Listed only once its event is on the record.
    record_hard_case(consent::promotion_overdue_event(revocation, now, sla));
    rows.push_back(consent::promotion_overdue_row(revocation, now));
  }
  return rows;
}

std::vector<records::OverdueConsentRevocation>
FederationDirectory::list_consent_revocation_promotion_overdue_readonly(
    const base::Instant& now, const records::Duration& sla) const {
  const __int128 window = consent::effective_promotion_window(sla);
  const std::vector<records::Attestation> revocations = list_consent_revocations(std::nullopt);
  std::vector<records::OverdueConsentRevocation> rows;
  for (const records::Attestation& revocation : revocations) {
    if (consent::is_promotion_overdue(revocation, now, window)) {
      rows.push_back(consent::promotion_overdue_row(revocation, now));
    }
  }
  return rows;
}

}  // namespace fenra::federation
