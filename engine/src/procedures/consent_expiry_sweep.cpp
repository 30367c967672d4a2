#include "fenra/engine/consent_expiry_sweep.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/attestation_assembly.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/envelope_reading.hpp"
#include "fenra/federation/consent/federation_row_scan.hpp"
#include "fenra/federation/consent/scope_tokens.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::engine {

namespace {

namespace json = base::json;
using federation::consent::pass_report_json;
using federation::consent::RowScan;
using federation::consent::scan_federation_rows;
using records::Attestation;

constexpr std::string_view kLogTarget = "fenra_persist::federation::consent_expiry";
constexpr std::string_view kGranted = "consent:state:granted";
constexpr std::string_view kExpired = "consent:state:expired";

const json::Value* envelope_member(const Attestation& row, std::string_view name) {
  const json::Value& envelope = row.attestation_envelope;
  return envelope.is_object() ? envelope.find(name) : nullptr;
}

bool dimension_starts_with(const Attestation& row, std::string_view prefix) {
  const json::Value* dimension = envelope_member(row, "dimension");
  return dimension != nullptr && dimension->is_string() &&
         dimension->as_string().starts_with(prefix);
}

// Whether `row` records the lapse of the grant `grant_id`, whoever wrote it. A row naming
// itself records nothing.
bool records_lapse_of(const Attestation& row, std::string_view grant_id) {
  if (!dimension_starts_with(row, kExpired)) return false;
  const json::Value* supersedes = envelope_member(row, "consent_supersedes");
  if (supersedes == nullptr || !supersedes->is_string()) return false;
  const std::string& named = supersedes->as_string();
  return !named.empty() && named != row.attestation_id && named == grant_id;
}

// The envelope of the expiry row of `grant`, its keys in sorted order.
json::Value expiry_envelope(const Attestation& grant, base::Instant asserted_at) {
  json::Object envelope;
  envelope.push_back("asserted_at", json::Value(format_rfc3339_millis(asserted_at)));
  envelope.push_back("consent_supersedes", json::Value(grant.attestation_id));
  if (const json::Value* content_class = envelope_member(grant, "content_class")) {
    envelope.push_back("content_class", *content_class);
  }
  envelope.push_back("dimension", json::Value(std::string(kExpired) + ":v1"));
  if (const json::Value* scope = envelope_member(grant, "scope")) {
    envelope.push_back("scope", *scope);
  }
  return json::Value(std::move(envelope));
}

class Pass {
 public:
  Pass(const EngineServices& services, base::Instant now)
      : services_(services), directory_(*services.directory), now_(now) {}

  ConsentExpirySweepReport run() {
    const RowScan scan =
        scan_federation_rows(directory_, [this](const Attestation& row) { visit(row); });
    report_.rows_scanned = scan.rows_scanned;
    report_.scan_truncated = scan.truncated;
    return report_;
  }

 private:
  void visit(const Attestation& row) {
    if (!dimension_starts_with(row, kGranted)) return;
    ++report_.grants_seen;
    const std::optional<base::Instant> lapse = federation::consent::consent_lapse_instant(row);
    if (!lapse || *lapse > now_) return;
    ++report_.lapsed;
    std::vector<Attestation>& about_target = rows_about(row.attested_key_id);
    for (const Attestation& stored : about_target) {
      if (records_lapse_of(stored, row.attestation_id)) {
        ++report_.already_recorded;
        return;
      }
    }
    EmitAttestationInput request;
    request.attestation_type = "scores";
    request.attested_key_id = row.attested_key_id;
    request.subject_key_ids = {row.attesting_key_id};
    request.cohort_scope = row.cohort_scope;
    request.attestation_envelope =
        parse_envelope_core(expiry_envelope(row, expiry_assertion_instant(*lapse)));
    std::string expiry_id;
    try {
      expiry_id = emit_attestation_as_node(services_, std::move(request), {});
    } catch (const std::exception& error) {
      base::log::warn(kLogTarget,
                      "consent expiry sweep: could not record the lapse; retried next pass",
                      {{"grant", std::string_view(row.attestation_id)},
                       {"subject", std::string_view(row.attesting_key_id)},
                       {"target", std::string_view(row.attested_key_id)},
                       {"error", std::string_view(error.what())}});
      ++report_.skipped;
      return;
    }
    ++report_.emitted;
    if (std::optional<Attestation> written = directory_.get_attestation(expiry_id)) {
      about_target.push_back(std::move(*written));
    }
  }

  // The stored rows about `target`, read once per pass.
  std::vector<Attestation>& rows_about(const std::string& target) {
    auto found = about_.find(target);
    if (found == about_.end()) {
      found = about_.emplace(target, directory_.list_attestations_for(target)).first;
    }
    return found->second;
  }

  const EngineServices& services_;
  const federation::FederationDirectory& directory_;
  const base::Instant now_;
  ConsentExpirySweepReport report_;
  std::unordered_map<std::string, std::vector<Attestation>> about_;
};

}  // namespace

std::string consent_expiry_sweep_report_json(const ConsentExpirySweepReport& report) {
  return pass_report_json({{"rows_scanned", report.rows_scanned},
                           {"grants_seen", report.grants_seen},
                           {"lapsed", report.lapsed},
                           {"already_recorded", report.already_recorded},
                           {"emitted", report.emitted},
                           {"skipped", report.skipped}},
                          report.scan_truncated);
}

base::Instant expiry_assertion_instant(base::Instant lapse) {
  constexpr std::uint32_t kMilli = 1'000'000;
  const std::uint32_t rest = lapse.nanos % kMilli;
  if (rest == 0) return lapse;
  lapse.nanos += kMilli - rest;
  if (lapse.nanos >= 1'000'000'000) {
    lapse.nanos = 0;
    ++lapse.seconds;
  }
  return lapse;
}

ConsentExpirySweepReport run_consent_expiry_sweep(const EngineServices& services,
                                                  base::Instant now) {
  return Pass(services, now).run();
}

}  // namespace fenra::engine
