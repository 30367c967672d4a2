/*
 * Converts agent creation ceremonies and deferral reports between records, JSON text and SQL. The
 * readers and writers share a few templates driven by the per-type codecs::fields tables, so a
 * record's JSON shape is defined there and not here. The refusal functions name the first missing
 * required field, or return nothing if the record is acceptable. The detail functions render the
 * listing queries for both database dialects, giving back the conditions and filling in the
 * statement text.
 */
#include "fenra/store/agent_records.hpp"

#include <utility>

#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/store/common/lens/agent_record_rows.hpp"

namespace fenra::store::agent_records {

namespace {

template <typename Record>
std::string write_one(const Record& record) {
  std::string out;
  codecs::detail::write_record(codecs::fields<Record>, record, out);
  return out;
}

template <typename Record>
std::string write_all(const std::vector<Record>& records) {
  std::string out;
  out.reserve(128);
  out.push_back('[');
  for (const Record& record : records) {
    // The length stands in for a first-record flag: after '[' it is 1, so the first record gets no
    // comma, and it is larger from then on. An empty vector gives "[]".
    if (out.size() > 1) out.push_back(',');
    codecs::detail::write_record(codecs::fields<Record>, record, out);
  }
  out.push_back(']');
  return out;
}

// The record is included whether or not it was stored; only the outcome word tells the two cases
// apart.
template <typename Record>
std::string write_claim(bool stored, std::string_view member, const Record& record) {
  base::json::Object object;
  object.push_back("outcome", base::json::Value(stored ? "stored" : "already_claimed"));
  object.push_back(std::string(member),
                   codecs::detail::record_value(codecs::fields<Record>, record));
  return base::json::write_compact_sorted(base::json::Value(std::move(object)));
}

}  // namespace

// Looks the word up in the same table that parse_ceremony_status searches, so the two stay in
// step. A value with no entry falls back to "pending", while an unknown word parses to nullopt.
std::string_view as_sql_str(CeremonyStatus status) noexcept {
  for (const auto& entry : codecs::enum_words<CeremonyStatus>.words) {
    if (entry.value == status) return entry.word;
  }
  return "pending";
}

std::optional<CeremonyStatus> parse_ceremony_status(std::string_view word) noexcept {
  for (const auto& entry : codecs::enum_words<CeremonyStatus>.words) {
    if (entry.word == word) return entry.value;
  }
  return std::nullopt;
}

// This and the three readers below catch nothing, so whatever read_document throws on bad text
// goes straight to the caller.
CreationCeremony read_ceremony(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<CreationCeremony>, false);
}
CeremonyFilter read_ceremony_filter(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<CeremonyFilter>, false);
}
DeferralReport read_deferral_report(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<DeferralReport>, false);
}
DeferralFilter read_deferral_filter(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<DeferralFilter>, false);
}

std::string write_ceremony(const CreationCeremony& ceremony) { return write_one(ceremony); }
std::string write_ceremonies(const std::vector<CreationCeremony>& ceremonies) {
  return write_all(ceremonies);
}
std::string write_deferral_report(const DeferralReport& report) { return write_one(report); }
std::string write_deferral_reports(const std::vector<DeferralReport>& reports) {
  return write_all(reports);
}
std::string write_ceremony_claim(const CeremonyClaim& claim) {
  return write_claim(claim.stored, "ceremony", claim.ceremony);
}
std::string write_deferral_claim(const DeferralClaim& claim) {
  return write_claim(claim.stored, "report", claim.report);
}

std::optional<std::string> ceremony_refusal(const CreationCeremony& c) {
  const std::pair<const char*, const std::string*> required[] = {
      {"ceremony_id", &c.ceremony_id},
      {"creator_agent_id", &c.creator_agent_id},
      {"creator_human_id", &c.creator_human_id},
      {"wise_authority_id", &c.wise_authority_id},
      {"new_agent_id", &c.new_agent_id},
      {"new_agent_name", &c.new_agent_name},
      {"new_agent_purpose", &c.new_agent_purpose},
      {"creation_justification", &c.creation_justification},
      {"ethical_considerations", &c.ethical_considerations},
  };
  // Table order decides which field is reported: if creator_human_id and new_agent_name are both
  // empty, the answer is "creator_human_id required". Only empty strings are refused, so a single
  // space passes.
  for (const auto& [name, value] : required) {
    if (value->empty()) return std::string(name) + " required";
  }
  return std::nullopt;
}

std::optional<std::string> deferral_refusal(const DeferralReport& r) {
  if (r.message_id.empty()) return "message_id required";
  if (r.task_id.empty()) return "task_id required";
  if (r.thought_id.empty()) return "thought_id required";
  return std::nullopt;
}

namespace detail {

RenderedSql render_ceremony_list(const CeremonyFilter& filter, std::int64_t limit,
                                 Dialect dialect, std::string& statement) {
  namespace t = tasks::detail;
  t::check_limit(kCeremonies, limit);
  const bool pg = dialect == Dialect::kPostgres;
  RenderedSql sql;
  sql.dialect = dialect;
  t::add_if(sql, filter.creator_agent_id, "creator_agent_id");
  t::add_if(sql, filter.creator_human_id, "creator_human_id");
  t::add_if(sql, filter.wise_authority_id, "wise_authority_id");
  t::add_if(sql, filter.new_agent_id, "new_agent_id");
  // The status is turned into its stored word first, so that it is filtered as text like the other
  // columns.
  if (filter.ceremony_status) {
    t::add_if(sql, std::optional<std::string>(as_sql_str(*filter.ceremony_status)),
              "ceremony_status");
  }
  t::add_if(sql, filter.timestamp_after, pg ? "\"timestamp\" >= " : "timestamp >= ");
  t::add_if(sql, filter.timestamp_before, pg ? "\"timestamp\" <= " : "timestamp <= ");
  // Added after the filters, matching its place at the end of the statement.
  const std::string limit_at = t::add_limit(sql, limit);
  // PostgreSQL gets a schema-qualified table and a quoted "timestamp", the other dialect a
  // prefixed table name and a bare column. WHERE is left out when no filter is set. Ordering by
  // ceremony_id as well settles ties between equal timestamps, so the limit cuts at a definite
  // row.
  statement = "SELECT " + std::string(pg ? kPgCeremonyColumns : kCeremonyColumns) + " FROM " +
              (pg ? "fenralens.creation_ceremonies " : "fenralens_creation_ceremonies ") +
              (sql.conditions.empty() ? "" : "WHERE " + sql.where() + " ") + "ORDER BY " +
              (pg ? "\"timestamp\"" : "timestamp") + " DESC, ceremony_id DESC LIMIT " +
              limit_at;
  return sql;
}

RenderedSql render_active_deferrals(const DeferralFilter& filter, std::int64_t limit,
                                    Dialect dialect, std::string& statement) {
  namespace t = tasks::detail;
  t::check_limit(kDeferrals, limit);
  const bool pg = dialect == Dialect::kPostgres;
  RenderedSql sql;
  sql.dialect = dialect;
  // This condition is what makes a deferral active. It is always present, so the statement below
  // can write WHERE without checking for an empty list.
  sql.conditions.push_back("resolved_at IS NULL");
  t::add_if(sql, filter.task_id, "task_id");
  t::add_if(sql, filter.thought_id, "thought_id");
  t::add_if(sql, filter.created_after, "created_at >= ");
  t::add_if(sql, filter.created_before, "created_at <= ");
  const std::string limit_at = t::add_limit(sql, limit);
  statement = "SELECT " + std::string(kDeferralColumns) + " FROM " +
              (pg ? "fenralens.deferral_reports" : "fenralens_deferral_reports") + " WHERE " +
              sql.where() + " ORDER BY created_at DESC, message_id DESC LIMIT " + limit_at;
  return sql;
}

}  // namespace detail

}  // namespace fenra::store::agent_records
