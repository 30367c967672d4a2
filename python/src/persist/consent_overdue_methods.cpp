// The consent revocations resting local past their promotion window, from Python: the emitting
// form, which puts each on the record as a hard case (idempotently, by a deterministic event id),
// and the read-only form, which writes nothing and is the one to poll. Both take the scan instant
// once and share one predicate, so they agree on what is overdue.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/consent_promotion_overdue.hpp"
#include "fenra/records/verdicts.hpp"
#include "persist/engine_store.hpp"
#include "persist/record_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace json = base::json;

// The 24-hour tripwire when no window is given.
constexpr std::uint64_t kDefaultPromotionWindowSeconds = 86'400;

using OverdueScan = std::vector<records::OverdueConsentRevocation> (
    federation::FederationDirectory::*)(const base::Instant&, const records::Duration&) const;

std::string overdue_json(engine::EngineHandle& h, const std::optional<std::uint64_t>& sla_seconds,
                         OverdueScan scan) {
  const records::Duration window{sla_seconds.value_or(kDefaultPromotionWindowSeconds), 0};
  const base::Instant now = base::Instant::now();
  const EngineStore store = engine_store(h);
  const std::vector<records::OverdueConsentRevocation> rows =
      ((*store.services.directory).*scan)(now, window);
  json::Array out;
  out.reserve(rows.size());
  for (const records::OverdueConsentRevocation& row : rows) {
    json::Object item;
    item.push_back("attestation_id", json::Value(row.attestation_id));
    item.push_back("target_key_id", json::Value(row.target_key_id));
    item.push_back("subject_key_id", json::Value(row.subject_key_id));
    item.push_back("asserted_at", json::Value(base::format_rfc3339(row.asserted_at)));
    item.push_back("age_seconds", json::Value(row.age_seconds));
    item.push_back("tier", json::Value(row.tier));
    out.emplace_back(std::move(item));
  }
  return json::write_compact(json::Value(std::move(out)));
}

}  // namespace

std::string list_consent_revocation_promotion_overdue_json(
    engine::EngineHandle& h, const std::optional<std::uint64_t>& sla_seconds) {
  return overdue_json(h, sla_seconds,
                      &federation::FederationDirectory::list_consent_revocation_promotion_overdue);
}

std::string list_consent_revocation_promotion_overdue_readonly_json(
    engine::EngineHandle& h, const std::optional<std::uint64_t>& sla_seconds) {
  return overdue_json(
      h, sla_seconds,
      &federation::FederationDirectory::list_consent_revocation_promotion_overdue_readonly);
}

}  // namespace fenra::py::persist_engine
