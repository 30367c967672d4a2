#pragma once

// Two write-once agent record stores: creation ceremonies (the identity-creation history of
// agents; only the status moves afterwards) and deferral reports (a thought deferred to a wise
// authority, keyed by the message id it was routed under; only the resolution moves
// afterwards). Tables fenralens_creation_ceremonies / fenralens_deferral_reports on SQLite,
// fenralens.creation_ceremonies / fenralens.deferral_reports on PostgreSQL.
//
// Recording is a claim: it inserts unless the id exists and reads the row back in the same
// transaction, so every caller of one id holds the row that was stored. Every failure is a
// LensServiceError of the service "creation_ceremonies" or "deferral_reports"; argument
// refusals come before any statement. A missing row is no error: none, or false.
//
// Threads: the records are plain values; a store is safe from any thread and every call blocks
// on its backend (SQLite: the writer connection under its mutex; PostgreSQL: one pooled
// connection per call).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"

namespace fenra::store::agent_records {

inline constexpr std::string_view kCeremonies = "creation_ceremonies";
inline constexpr std::string_view kDeferrals = "deferral_reports";

// ---- creation ceremonies ----

enum class CeremonyStatus : std::uint8_t { pending, in_progress, completed, failed, revoked };

std::string_view as_sql_str(CeremonyStatus status) noexcept;
// Exact and case-sensitive; anything else is none.
std::optional<CeremonyStatus> parse_ceremony_status(std::string_view word) noexcept;

struct CreationCeremony {
  std::string ceremony_id;
  base::Instant timestamp;
  std::string creator_agent_id;
  std::string creator_human_id;
  std::string wise_authority_id;
  std::string new_agent_id;
  std::string new_agent_name;
  std::string new_agent_purpose;
  std::optional<std::string> new_agent_description;  // an empty text stays an empty text
  std::string creation_justification;
  std::optional<std::string> expected_capabilities;  // the caller's text, never parsed
  std::string ethical_considerations;
  std::optional<std::string> template_profile_hash;
  CeremonyStatus ceremony_status = CeremonyStatus::pending;
};

// Every member optional; both timestamp bounds inclusive.
struct CeremonyFilter {
  std::optional<std::string> creator_agent_id;
  std::optional<std::string> creator_human_id;
  std::optional<std::string> wise_authority_id;
  std::optional<std::string> new_agent_id;
  std::optional<CeremonyStatus> ceremony_status;
  std::optional<base::Instant> timestamp_after;
  std::optional<base::Instant> timestamp_before;
};

struct CeremonyClaim {
  bool stored = false;        // false: the id existed and nothing was written
  CreationCeremony ceremony;  // the row as the table holds it after the call
};

// ---- deferral reports ----

struct DeferralReport {
  std::string message_id;
  std::string task_id;     // names a task row
  std::string thought_id;  // names a thought row
  std::optional<base::json::Value> package;
  base::Instant created_at;
  std::optional<base::Instant> resolved_at;  // none while the report awaits resolution
  std::optional<std::string> resolution_notes;
};

// Every member optional; both bounds inclusive.
struct DeferralFilter {
  std::optional<std::string> task_id;
  std::optional<std::string> thought_id;
  std::optional<base::Instant> created_after;
  std::optional<base::Instant> created_before;
};

struct DeferralClaim {
  bool stored = false;
  DeferralReport report;
};

// ---- JSON (readers throw base::json::ParseError) ----

CreationCeremony read_ceremony(std::string_view text);
CeremonyFilter read_ceremony_filter(std::string_view text);
DeferralReport read_deferral_report(std::string_view text);
DeferralFilter read_deferral_filter(std::string_view text);
// Compact, members in field order, absent optional members left out.
std::string write_ceremony(const CreationCeremony& ceremony);
std::string write_ceremonies(const std::vector<CreationCeremony>& ceremonies);
std::string write_deferral_report(const DeferralReport& report);
std::string write_deferral_reports(const std::vector<DeferralReport>& reports);
// {"ceremony":{...},"outcome":"stored"|"already_claimed"} and {"outcome":...,"report":{...}},
// the members of every object in ascending byte order.
std::string write_ceremony_claim(const CeremonyClaim& claim);
std::string write_deferral_claim(const DeferralClaim& claim);

// ---- checks: the first empty required text as "{field} required", or none ----

std::optional<std::string> ceremony_refusal(const CreationCeremony& ceremony);
std::optional<std::string> deferral_refusal(const DeferralReport& report);

class CeremonyStore {
 public:
  virtual ~CeremonyStore() = default;
  virtual CeremonyClaim record_ceremony(const CreationCeremony& ceremony) = 0;
  virtual std::optional<CreationCeremony> get_ceremony(std::string_view ceremony_id) = 0;
  // Newest timestamp first, ties by ceremony_id descending; `limit` in [1, 10000].
  virtual std::vector<CreationCeremony> list_ceremonies(const CeremonyFilter& filter,
                                                        std::int64_t limit) = 0;
  // Any status may replace any other; false when no row has the id.
  virtual bool update_ceremony_status(std::string_view ceremony_id, CeremonyStatus status) = 0;
};

class DeferralStore {
 public:
  virtual ~DeferralStore() = default;
  // A missing task or thought is a conflict and stores nothing.
  virtual DeferralClaim record_deferral(const DeferralReport& report) = 0;
  virtual std::optional<DeferralReport> get_deferral(std::string_view message_id) = 0;
  // The unresolved reports, newest created_at first, ties by message_id descending.
  virtual std::vector<DeferralReport> list_active_deferrals(const DeferralFilter& filter,
                                                            std::int64_t limit) = 0;
  // Sets both resolution columns (none notes clears them), resolved or not; false when no row
  // has the id.
  virtual bool resolve_deferral(std::string_view message_id, const base::Instant& resolved_at,
                                const std::optional<std::string>& resolution_notes) = 0;
};

}  // namespace fenra::store::agent_records

namespace fenra::codecs {

template <>
inline constexpr auto enum_words<store::agent_records::CeremonyStatus> =
    word_table<store::agent_records::CeremonyStatus>(
        "CeremonyStatus", EnumForm::external,
        {{store::agent_records::CeremonyStatus::pending, "pending"},
         {store::agent_records::CeremonyStatus::in_progress, "in_progress"},
         {store::agent_records::CeremonyStatus::completed, "completed"},
         {store::agent_records::CeremonyStatus::failed, "failed"},
         {store::agent_records::CeremonyStatus::revoked, "revoked"}});

template <>
inline constexpr auto fields<store::agent_records::CreationCeremony> =
    table<store::agent_records::CreationCeremony>(
        "CreationCeremony",
        required("ceremony_id", &store::agent_records::CreationCeremony::ceremony_id),
        required("timestamp", &store::agent_records::CreationCeremony::timestamp),
        required("creator_agent_id", &store::agent_records::CreationCeremony::creator_agent_id),
        required("creator_human_id", &store::agent_records::CreationCeremony::creator_human_id),
        required("wise_authority_id", &store::agent_records::CreationCeremony::wise_authority_id),
        required("new_agent_id", &store::agent_records::CreationCeremony::new_agent_id),
        required("new_agent_name", &store::agent_records::CreationCeremony::new_agent_name),
        required("new_agent_purpose", &store::agent_records::CreationCeremony::new_agent_purpose),
        optional_omitted("new_agent_description",
                         &store::agent_records::CreationCeremony::new_agent_description),
        required("creation_justification",
                 &store::agent_records::CreationCeremony::creation_justification),
        optional_omitted("expected_capabilities",
                         &store::agent_records::CreationCeremony::expected_capabilities),
        required("ethical_considerations",
                 &store::agent_records::CreationCeremony::ethical_considerations),
        optional_omitted("template_profile_hash",
                         &store::agent_records::CreationCeremony::template_profile_hash),
        required("ceremony_status", &store::agent_records::CreationCeremony::ceremony_status));

template <>
inline constexpr auto fields<store::agent_records::CeremonyFilter> =
    table<store::agent_records::CeremonyFilter>(
        "CeremonyFilter",
        optional_omitted("creator_agent_id", &store::agent_records::CeremonyFilter::creator_agent_id),
        optional_omitted("creator_human_id", &store::agent_records::CeremonyFilter::creator_human_id),
        optional_omitted("wise_authority_id",
                         &store::agent_records::CeremonyFilter::wise_authority_id),
        optional_omitted("new_agent_id", &store::agent_records::CeremonyFilter::new_agent_id),
        optional_omitted("ceremony_status", &store::agent_records::CeremonyFilter::ceremony_status),
        optional_omitted("timestamp_after", &store::agent_records::CeremonyFilter::timestamp_after),
        optional_omitted("timestamp_before",
                         &store::agent_records::CeremonyFilter::timestamp_before));

template <>
inline constexpr auto fields<store::agent_records::DeferralReport> =
    table<store::agent_records::DeferralReport>(
        "DeferralReport", required("message_id", &store::agent_records::DeferralReport::message_id),
        required("task_id", &store::agent_records::DeferralReport::task_id),
        required("thought_id", &store::agent_records::DeferralReport::thought_id),
        optional_omitted("package", &store::agent_records::DeferralReport::package),
        required("created_at", &store::agent_records::DeferralReport::created_at),
        optional_omitted("resolved_at", &store::agent_records::DeferralReport::resolved_at),
        optional_omitted("resolution_notes",
                         &store::agent_records::DeferralReport::resolution_notes));

template <>
inline constexpr auto fields<store::agent_records::DeferralFilter> =
    table<store::agent_records::DeferralFilter>(
        "DeferralFilter", optional_omitted("task_id", &store::agent_records::DeferralFilter::task_id),
        optional_omitted("thought_id", &store::agent_records::DeferralFilter::thought_id),
        optional_omitted("created_after", &store::agent_records::DeferralFilter::created_after),
        optional_omitted("created_before", &store::agent_records::DeferralFilter::created_before));

}  // namespace fenra::codecs
