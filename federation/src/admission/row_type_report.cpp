/*
 * Reports rows that are admitted now but would be refused under enforcement, without refusing
 * them. The two report functions each raise a process-wide labelled counter and write a warning.
 * row_type_report then joins snapshots of those counters with a census of the unregistered types
 * the directory holds, and row_type_report_json renders the result. The counters cover admissions
 * since the process started, while the census covers stored rows, so their numbers need not agree.
 */
#include "fenra/federation/admission/row_type_report.hpp"

#include <variant>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/admission/row_checks.hpp"
#include "fenra/federation/namespaces/registry_rules.hpp"
#include "fenra/federation/namespaces/scores_dimension_gate.hpp"
#include "fenra/records/attestation_type_census.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::admission {

namespace {

constexpr std::string_view kLogTarget = "fenra_persist::federation::row_type";

bool is_composer_type(std::string_view type) {
  return type == "recants" || type == "withdraws" || type == "supersedes" ||
         type == "delegates_to";
}

base::json::Value label_list(const std::vector<std::pair<std::string, std::uint64_t>>& entries) {
  base::json::Array list;
  for (const auto& [label, count] : entries) {
    base::json::Object entry;
    entry.push_back("label", base::json::Value(label));
    entry.push_back("count", base::json::Value(count));
    list.push_back(base::json::Value(std::move(entry)));
  }
  return base::json::Value(std::move(list));
}

}  // namespace

// A label already held keeps its own count even when the table is full; only new labels are pooled
// under kOtherLabel. The pooled entry is added past the limit, so the table can reach
// kDistinctLabels + 1 entries, which bounds memory whatever labels arrive.
void LabelCounter::increment(std::string label) {
  // The lookup, the size test and the insertion share one lock; split up, two threads could both
  // see room for a last label and overrun the limit.
  const std::lock_guard lock(mutex_);
  if (auto held = counts_.find(label); held != counts_.end()) {
    ++held->second;
    return;
  }
  if (counts_.size() < kDistinctLabels) {
    counts_.emplace(std::move(label), 1);
    return;
  }
  ++counts_[std::string(kOtherLabel)];  // created at 0 when first needed
}

// Copies the entries under the lock, so the caller can read them while other threads go on
// counting.
std::vector<std::pair<std::string, std::uint64_t>> LabelCounter::snapshot() const {
  const std::lock_guard lock(mutex_);
  return {counts_.begin(), counts_.end()};
}

LabelCounter& admitted_unregistered_counter() {
  // A function-local static is built once, on first use, even when threads race to it. Its counts
  // live in memory and start from nothing in each process.
  static LabelCounter counter;
  return counter;
}

LabelCounter& composer_dimension_would_refuse_counter() {
  static LabelCounter counter;
  return counter;
}

// Does not test the type itself, so call it only for a row already found unregistered. The counter
// takes the stem, while the full type and the row's id go to the log alone.
void report_unregistered(std::string_view attestation_type, std::string_view attestation_id) {
  std::string stem = namespaces::type_stem_label(attestation_type);
  // Passed as a copy, because the log entry below still needs the stem.
  admitted_unregistered_counter().increment(stem);
  base::log::warn(kLogTarget,
                  "admitted a row of an unregistered attestation_type (VR 2.4 closes the slot; "
                  "FenraPersist#975 reports it in this release and refuses it once enforcement "
                  "flips)",
                  {{"metric", "persist_attestation_type_unregistered_total"},
                   {"type_stem", stem},
                   {"attestation_type", attestation_type},
                   {"attestation_id", attestation_id},
                   {"enforcement", "report"}});
}

void report_composer_dimension(std::string_view attestation_type,
                               std::optional<std::string_view> dimension,
                               std::string_view identity_type) {
  // Other types, and composer rows with no dimension or one of white space only, are left
  // uncounted: there is nothing for the gate to judge.
  if (!is_composer_type(attestation_type) || !dimension) return;
  const std::string_view trimmed = trim_unicode_space(*dimension);
  if (trimmed.empty()) return;
  // The gate signals refusal by throwing, so a normal return means the dimension would pass and
  // nothing is recorded. The refusal is caught here and does not reach the caller; an exception of
  // another type still would.
  try {
    namespaces::DimensionAdmissionPolicy::default_policy().check(trimmed, identity_type);
  } catch (const records::FederationError& refusal) {
    // Stem and refusal token are joined by a colon, so one type refused for two different reasons
    // is counted under two labels.
    const std::string label = namespaces::type_stem_label(attestation_type) + ":" +
                              std::string(refusal.kind_token());
    composer_dimension_would_refuse_counter().increment(label);
    base::log::warn(kLogTarget,
                    "admitted a composer row whose dimension the scores dimension gate refuses "
                    "(VR 2.4 ask 3; FenraPersist#975 reports it in this release and refuses it "
                    "once enforcement flips)",
                    {{"metric", "persist_composer_dimension_would_refuse_total"},
                     {"label", label},
                     {"dimension", *dimension},
                     {"error", std::string(refusal.what())}});
  }
}

RowTypeReport row_type_report(const FederationDirectory& directory) {
  RowTypeReport report;
  for (const records::AttestationTypeCensusRow& row : directory.attestation_type_census()) {
    // Only types that resolve to UnregisteredRow are kept; a directory without them leaves the
    // list empty.
    if (!std::holds_alternative<namespaces::UnregisteredRow>(
            namespaces::row_type_of(row.attestation_type))) {
      continue;
    }
    // The values are matched to fields by position, and oldest and newest could be swapped without
    // a compile error.
    report.held_unregistered.push_back({row.attestation_type,
                                        namespaces::type_stem_label(row.attestation_type),
                                        row.count, row.oldest, row.newest});
  }
  // Each snapshot takes its own counter's lock, so a row admitted between the two calls can show
  // in the second and not in the first.
  report.admitted_unregistered = admitted_unregistered_counter().snapshot();
  report.composer_dimension_would_refuse = composer_dimension_would_refuse_counter().snapshot();
  return report;
}

// The three lists are written even when empty, so a reader finds the same four top-level members
// in each report. Instants become RFC 3339 text.
std::string row_type_report_json(const RowTypeReport& report) {
  base::json::Array held;
  for (const HeldUnregisteredType& type : report.held_unregistered) {
    base::json::Object entry;
    entry.push_back("attestation_type", base::json::Value(type.attestation_type));
    entry.push_back("type_stem", base::json::Value(type.type_stem));
    entry.push_back("count", base::json::Value(type.count));
    entry.push_back("oldest", base::json::Value(base::format_rfc3339(type.oldest)));
    entry.push_back("newest", base::json::Value(base::format_rfc3339(type.newest)));
    held.push_back(base::json::Value(std::move(entry)));
  }
  base::json::Object out;
  out.push_back("enforcement", base::json::Value(report.enforcement));
  out.push_back("held_unregistered", base::json::Value(std::move(held)));
  out.push_back("admitted_unregistered", label_list(report.admitted_unregistered));
  out.push_back("composer_dimension_would_refuse",
                label_list(report.composer_dimension_would_refuse));
  return base::json::write_compact(base::json::Value(std::move(out)));
}

}  // namespace fenra::federation::admission
