// The hard-case rows of a re-key for newcomers. Detail members are pushed in ascending byte order
// of their names, the order the stores keep and print them in.

#include "fenra/federation/at_rest/membership_change.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/federation/admission/row_checks.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hard_case_event.hpp"

namespace fenra::federation::at_rest {

namespace {

namespace json = base::json;

// Time enters in whole seconds, so the same kind, middle and subject within one second give the
// same id. For kind "recipient_excluded", middle "family", subject K and second 100 the id is
// "recipient_excluded:family:K:100".
std::string event_id(std::string_view kind, std::string_view middle, std::string_view subject,
                     const base::Instant& now) {
  return std::string(kind) + ":" + std::string(middle) + ":" + std::string(subject) + ":" +
         std::to_string(now.seconds);
}

// The cohort is always the target and the recipient the subject, for both kinds of row; readers
// can rely on that without opening the detail.
records::HardCaseEvent event_of(std::string id, std::string_view kind,
                                std::string_view cohort_key_id, std::string_view subject,
                                json::Object detail, const base::Instant& now) {
  records::HardCaseEvent event;
  event.event_id = std::move(id);
  event.kind = std::string(kind);
  event.target_key_id = std::string(cohort_key_id);
  event.subject_key_id = std::string(subject);
  event.detail = json::Value(std::move(detail));
  event.emitted_at = now;
  return event;
}

// Directory failures leave as BlobError, with a prefix telling which kind of row was being
// written. The throw ends the whole emission; rows recorded before it are not taken back here.
void record(const FederationDirectory& directory, const records::HardCaseEvent& event,
            std::string_view failure_prefix) {
  try {
    directory.record_hard_case(event);
  } catch (const records::FederationError& error) {
    throw BlobError::backend(std::string(failure_prefix) + error.what());
  }
}

}  // namespace

// Writes one membership row per recipient of the outcome, then a second row for each excluded one.
// With A and B granted and C excluded, that makes three membership rows followed by one
// recipient_excluded row for C. It relies on the re-key listing recipients with usable keys under
// granted even when they gained nothing.
void emit_membership_change(const FederationDirectory& directory, std::string_view cohort_scope,
                            std::string_view cohort_key_id, const RekeyOutcome& outcome,
                            const base::Instant& now) {
  constexpr std::string_view kMembership = "family_membership_change";
  constexpr std::string_view kExcluded = "recipient_excluded";
  const std::string effective_at = admission::message_instant(now);

  // The views point into the outcome's strings, so the outcome must stay unchanged until the loop
  // below ends.
  std::vector<std::string_view> subjects;
  subjects.reserve(outcome.granted.size() + outcome.excluded.size());
  for (const auto& [key_id, count] : outcome.granted) subjects.push_back(key_id);
  for (const std::string& key_id : outcome.excluded) subjects.push_back(key_id);

  for (std::string_view subject : subjects) {
    // Left empty when the subject is not among the granted, which is different from a count of
    // zero. Zero means the recipient had usable keys but no new grant was needed.
    std::optional<std::uint64_t> grants_added;
    for (const auto& [key_id, count] : outcome.granted) {
      if (key_id == subject) {
        grants_added = count;
        break;
      }
    }
    json::Object detail;
    detail.push_back("blobs_scanned", json::Value(outcome.blobs_scanned));
    detail.push_back("change_kind", json::Value("added"));
    detail.push_back("cohort_key_id", json::Value(cohort_key_id));
    detail.push_back("cohort_scope", json::Value(cohort_scope));
    detail.push_back("effective_at", json::Value(effective_at));
    // Derived from the lookup above, so this member and grants_added cannot disagree: a count of 0
    // gives false and 0, no entry gives true and null.
    detail.push_back("excluded", json::Value(!grants_added.has_value()));
    detail.push_back("grants_added",
                     grants_added ? json::Value(*grants_added) : json::Value(nullptr));
    detail.push_back("subject_key_id", json::Value(subject));
    record(directory,
           event_of(event_id(kMembership, cohort_key_id, subject, now), kMembership, cohort_key_id,
                    subject, std::move(detail), now),
           "emit membership_change: ");
  }

  // These rows come after all the membership rows, so a failure here leaves the membership rows
  // already recorded. The fixed reason matches the re-key's test, which excludes a recipient
  // lacking either half of its key pair.
  for (const std::string& subject : outcome.excluded) {
    json::Object detail;
    detail.push_back("blobs_scanned", json::Value(outcome.blobs_scanned));
    detail.push_back("cohort_scope", json::Value(cohort_scope));
    detail.push_back("reason", json::Value("no_valid_encryption_pubkeys"));
    record(directory,
           event_of(event_id(kExcluded, cohort_scope, subject, now), kExcluded, cohort_key_id,
                    subject, std::move(detail), now),
           "emit recipient_excluded: ");
  }
}

}  // namespace fenra::federation::at_rest
