/*
 * Makes one pass over the federation's attestation rows and records a hard-case event for rows
 * still standing past a retention bound or their own deletion window. Each scanned row goes
 * through two independent checks: the retain stance between its producer and each subject, then
 * the "deletion_window" text in its envelope. Both consult the set of ids the producer has
 * withdrawn, and both judge against one instant fixed at the start. Stances and withdrawn sets are
 * read from the directory on first need and cached for the rest of the pass. The tallies end up in
 * a report that can be written as compact JSON.
 */
#include "fenra/federation/consent/deletion_window_watch.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/federation/consent/federation_row_scan.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "fenra/records/scoped_stance.hpp"

namespace fenra::federation::consent {

namespace {

namespace json = base::json;
using records::Attestation;

// Yields null both for an absent member and for an envelope that is not an object, so callers need
// only one test. The pointer refers into the row and must not outlive it.
const json::Value* envelope_member(const Attestation& row, std::string_view name) {
  const json::Value& envelope = row.attestation_envelope;
  return envelope.is_object() ? envelope.find(name) : nullptr;
}

// A missing or non-text dimension becomes JSON null, so the detail member is present in every
// event.
json::Value dimension_or_null(const Attestation& row) {
  const json::Value* dimension = envelope_member(row, "dimension");
  if (dimension != nullptr && dimension->is_string()) return *dimension;
  return json::Value(nullptr);
}

json::Value instant_text(base::Instant instant) {
  return json::Value(base::format_rfc3339_offset(instant));
}

// Drops the part below a millisecond: 5 s and 1,999,999 ns give 5001.
std::int64_t unix_millis_floor(base::Instant instant) {
  return instant.seconds * 1000 + static_cast<std::int64_t>(instant.nanos / 1'000'000);
}

// The event's key fields carry row data: target_key_id holds the attestation's id, and
// subject_key_id holds the producer's key, not one of the row's subject_key_ids. Those subjects
// appear only in the detail.
records::HardCaseEvent event_of(std::string event_id, std::string kind, const Attestation& row,
                                json::Object detail, base::Instant now) {
  records::HardCaseEvent event;
  event.event_id = std::move(event_id);
  event.kind = std::move(kind);
  event.target_key_id = row.attestation_id;
  event.subject_key_id = row.attesting_key_id;
  event.detail = json::Value(std::move(detail));
  event.emitted_at = now;
  return event;
}

// Detail members are pushed in sorted key order.
records::HardCaseEvent breach_event(const Attestation& row, base::Instant deadline,
                                    base::Instant now) {
  json::Array subjects;
  for (const std::string& key : row.subject_key_ids) subjects.push_back(json::Value(key));
  json::Object detail;
  detail.push_back("attestation_id", json::Value(row.attestation_id));
  detail.push_back("attested_key_id", json::Value(row.attested_key_id));
  detail.push_back("deletion_window", instant_text(deadline));
  detail.push_back("dimension", dimension_or_null(row));
  detail.push_back("observed_at", instant_text(now));
  detail.push_back("producer_key_id", json::Value(row.attesting_key_id));
  detail.push_back("published_at", instant_text(row.asserted_at));
  detail.push_back("subject_key_ids", json::Value(std::move(subjects)));
  // The id depends on the row and the deadline's whole seconds, not on the time of observation, so
  // a later pass over the same unchanged row builds the same id.
  std::string id =
      "deletion_window_breach:" + row.attestation_id + ":" + std::to_string(deadline.seconds);
  return event_of(std::move(id), "deletion_window_breach", row, std::move(detail), now);
}

// Keeps the unparsable text as it was found. The id has no deadline part because none could be
// read, so it rests on the attestation id alone.
records::HardCaseEvent malformed_event(const Attestation& row, const json::Value& raw,
                                       base::Instant now) {
  json::Object detail;
  detail.push_back("attestation_id", json::Value(row.attestation_id));
  detail.push_back("dimension", dimension_or_null(row));
  detail.push_back("observed_at", instant_text(now));
  detail.push_back("producer_key_id", json::Value(row.attesting_key_id));
  detail.push_back("raw_deletion_window", raw);
  std::string id = "deletion_window_malformed:" + row.attestation_id;
  return event_of(std::move(id), "deletion_window_malformed", row, std::move(detail), now);
}

records::HardCaseEvent retain_breach_event(const Attestation& row, const std::string& subject,
                                           base::Instant retain_until, base::Instant now) {
  json::Object detail;
  detail.push_back("attestation_id", json::Value(row.attestation_id));
  detail.push_back("attested_key_id", json::Value(row.attested_key_id));
  detail.push_back("basis", json::Value("retain_window"));
  detail.push_back("dimension", dimension_or_null(row));
  detail.push_back("observed_at", instant_text(now));
  detail.push_back("producer_key_id", json::Value(row.attesting_key_id));
  detail.push_back("published_at", instant_text(row.asserted_at));
  detail.push_back("retain_until", instant_text(retain_until));
  detail.push_back("subject_key_id", json::Value(subject));
  // The subject is part of the id because one row can breach several subjects' bounds. The bound
  // is included too, in milliseconds, so a changed bound gives a new id.
  std::string id = "hc-retain_window_breach-" + row.attestation_id + "-" + subject + "-" +
                   std::to_string(unix_millis_floor(retain_until));
  return event_of(std::move(id), "retain_window_breach", row, std::move(detail), now);
}

// Holds the state of a single pass. The counters in report_ are never reset, so each pass needs a
// fresh object, as run_deletion_window_watch makes.
class Pass {
 public:
  Pass(const FederationDirectory& directory, base::Instant now)
      : directory_(directory), now_(now) {}

  DeletionWindowWatchReport run() {
    const RowScan scan =
        scan_federation_rows(directory_, [this](const Attestation& row) { visit(row); });
    // The scan visits an id once even if the feed serves it again, so this counts distinct rows.
    // It stops after 128 full pages of 10,000, that is 1,280,000 served rows, and then reports
    // truncation; the other counters cover only what was read.
    report_.rows_scanned = scan.rows_scanned;
    report_.scan_truncated = scan.truncated;
    return report_;
  }

 private:
  void visit(const Attestation& row) {
    for (const std::string& subject : row.subject_key_ids) {
      // A producer that is itself a subject of the row needs no retain stance from itself.
      if (subject == row.attesting_key_id) continue;
      const records::ScopedStance& stance = stance_of(row.attesting_key_id, subject);
      // The bound itself is already too late: with retain_until at 4,600 s, a pass at 4,600 s goes
      // on to the withdrawal check. This agrees with stance_with_bound, which turns a grant to
      // expired at the same instant.
      if (!stance.retain_until || now_ < *stance.retain_until) continue;
      if (withdrawn_by(row.attesting_key_id).contains(row.attestation_id)) continue;
      directory_.record_hard_case(retain_breach_event(row, subject, *stance.retain_until, now_));
      ++report_.retain_window_breaches;
    }
    const json::Value* window = envelope_member(row, "deletion_window");
    // A row with no window, or one that is not text, leaves here uncounted; only text that fails
    // to parse is malformed. From here on a row adds to windows_seen and to exactly one of
    // within_window, deleted_in_time, breaches and malformed.
    if (window == nullptr || !window->is_string()) return;
    ++report_.windows_seen;
    const std::set<std::string, std::less<>>& withdrawn = withdrawn_by(row.attesting_key_id);
    std::optional<base::Instant> deadline;
    // Only a parse failure is absorbed, so one bad window does not stop the pass. Errors from the
    // directory calls are not caught here and end it.
    try {
      deadline = base::parse_rfc3339_strict(window->as_string());
    } catch (const base::InstantParseError&) {
      directory_.record_hard_case(malformed_event(row, *window, now_));
      ++report_.malformed;
      return;
    }
    // Unlike the retain bound, the deadline instant still counts as within the window.
    if (now_ <= *deadline) {
      ++report_.within_window;
    } else if (withdrawn.contains(row.attestation_id)) {
      ++report_.deleted_in_time;
    } else {
      directory_.record_hard_case(breach_event(row, *deadline, now_));
      ++report_.breaches;
    }
  }

  // Resolves the producer as target and the subject as the consenting key, for the "retain" scope
  // with no content-class qualifier. The result is cached per pair, since resolving it reads the
  // attestations about the producer.
  const records::ScopedStance& stance_of(const std::string& producer, const std::string& subject) {
    auto key = std::make_pair(producer, subject);
    auto found = stances_.find(key);
    if (found == stances_.end()) {
      records::ScopedStance stance =
          directory_.resolve_scoped_stance(producer, subject, "retain", std::nullopt, now_);
      found = stances_.emplace(std::move(key), std::move(stance)).first;
    }
    return found->second;
  }

  // The ids the producer's own recants, withdraws and supersedes rows reference.
  const std::set<std::string, std::less<>>& withdrawn_by(const std::string& producer) {
    auto found = withdrawn_.find(producer);
    if (found != withdrawn_.end()) return found->second;
    // An empty set is cached as well, so a producer that has withdrawn nothing is still listed
    // only once. A withdrawal that arrives after this read is not seen until the next pass.
    std::set<std::string, std::less<>> ids;
    for (const Attestation& own : directory_.list_attestations_by(producer)) {
      if (own.attestation_type != "recants" && own.attestation_type != "withdraws" &&
          own.attestation_type != "supersedes") {
        continue;
      }
      const json::Value* reference = envelope_member(own, "references_attestation_id");
      if (reference != nullptr && reference->is_string()) ids.insert(reference->as_string());
    }
    return withdrawn_.emplace(producer, std::move(ids)).first->second;
  }

  const FederationDirectory& directory_;
  const base::Instant now_;
  DeletionWindowWatchReport report_;
  // Both caches hand out references to their values. Inserting into std::map or std::unordered_map
  // leaves references to existing elements valid, which a flat container would not guarantee.
  std::map<std::pair<std::string, std::string>, records::ScopedStance> stances_;
  std::unordered_map<std::string, std::set<std::string, std::less<>>> withdrawn_;
};

}  // namespace

// The counters are passed in the order they should be added; pass_report_json adds scan_truncated
// after them.
std::string deletion_window_watch_report_json(const DeletionWindowWatchReport& report) {
  return pass_report_json({{"rows_scanned", report.rows_scanned},
                           {"windows_seen", report.windows_seen},
                           {"within_window", report.within_window},
                           {"deleted_in_time", report.deleted_in_time},
                           {"breaches", report.breaches},
                           {"malformed", report.malformed},
                           {"retain_window_breaches", report.retain_window_breaches}},
                          report.scan_truncated);
}

DeletionWindowWatchReport run_deletion_window_watch(const FederationDirectory& directory,
                                                    base::Instant now) {
  return Pass(directory, now).run();
}

}  // namespace fenra::federation::consent
