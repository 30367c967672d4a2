// The creation ceremony and deferral report stores on PostgreSQL: one pooled connection per
// call; a record is one transaction (the insert with ON CONFLICT DO NOTHING RETURNING, the read
// back, the commit), any other operation one statement in autocommit. The deferral reports'
// foreign keys are deferred, so a missing task or thought fails at the commit.

#include <string>
#include <utility>

#include "fenra/store/agent_records.hpp"
#include "fenra/store/common/lens/agent_record_rows.hpp"
#include "fenra/store/postgres/agent_record_stores.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/sql_params.hpp"
#include "tasks/record_rows.hpp"

namespace fenra::store::agent_records {

namespace {

using postgres::PgError;
using postgres::PgParam;
using postgres::PgResult;
using postgres::records::at;
using postgres::records::classify_pg_error;
using postgres::records::decoded;
using postgres::records::ordered;
using postgres::records::PooledCall;
using tasks::detail::Kind;

// The ceremonies' own classification: a not-null violation is an invalid argument
// "{} NOT NULL: {}", a unique violation a conflict, a check violation an invalid argument, and
// anything else (a foreign-key violation included) a backend failure.
lens::LensServiceError classify_pg_error_not_null(const PgError& error,
                                                  std::string_view context) {
  // The context leads each message: a null in a required column during the insert reads
  // "record_ceremony insert NOT NULL: " followed by the server's primary message.
  const std::string head(context);
  const std::string primary = postgres::records::server_primary_message(error.what());
  const auto& state = error.sqlstate();
  if (state == "23502") {
    return tasks::detail::invalid(kCeremonies, head + " NOT NULL: " + primary);
  }
  // This is settled before the shared classifier is asked, so a ceremony's foreign-key violation
  // is a backend failure whatever that classifier makes of the state.
  if (state == "23503") return tasks::detail::backend(kCeremonies, head + ": " + primary);
  return classify_pg_error(kCeremonies, error, context);
}

// Runs one step of a ceremony operation and renames its PgError under the step's label. Other
// exceptions pass through unchanged, so a service error raised by the row decoder inside fn keeps
// its own text.
template <typename F>
decltype(auto) ceremony_exec(std::string_view context, F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const PgError& error) {
    throw classify_pg_error_not_null(error, context);
  }
}

// An absent refusal lets the record through, and a present one becomes the text of an
// invalid-argument error. Both record methods call this before they take a connection, so a
// refused record costs no database work.
void refuse(std::string_view service, const std::optional<std::string>& refusal) {
  if (refusal) throw tasks::detail::invalid(service, *refusal);
}

// The fault is thrown as a PgError so that the ceremony_exec around the readback catches it and
// reports it under the readback's label, like a failure of the statement itself.
void expect_one(const PgResult& result) {
  if (result.rows() != 1) {
    throw PgError("expected one row, got " + std::to_string(result.rows()));
  }
}

// Builds a ceremony from one row, reading columns by name, so the order of the select list does
// not matter here. Each read goes through decoded() with its column name, which ties a failure to
// the column that caused it.
CreationCeremony decode_ceremony_row_pg(const PgResult& r, int row) {
  const auto s = kCeremonies;
  const auto text = [&](const char* column) {
    return decoded(s, column, [&] { return r.text(row, column); });
  };
  // For the nullable columns: the description, the expected capabilities and the template hash
  // stay optional in the record.
  const auto opt_text = [&](const char* column) {
    return decoded(s, column, [&] { return r.opt_text(row, column); });
  };
  // The status first, so that a word outside the vocabulary is the fault reported even when
  // other columns are faulty too.
  const std::string status = text("ceremony_status");
  // The parser gives nothing for a word it does not know. Such a row is refused with the word
  // quoted, so a status the program cannot represent is not mapped to some default.
  const auto parsed = parse_ceremony_status(status);
  if (!parsed) {
    throw tasks::detail::backend(s, "decode ceremony_status: unknown vocabulary `" + status + "`");
  }
  CreationCeremony c;
  c.ceremony_status = *parsed;
  c.ceremony_id = text("ceremony_id");
  c.timestamp = decoded(s, "timestamp", [&] { return r.instant(row, "timestamp"); });
  c.creator_agent_id = text("creator_agent_id");
  c.creator_human_id = text("creator_human_id");
  c.wise_authority_id = text("wise_authority_id");
  c.new_agent_id = text("new_agent_id");
  c.new_agent_name = text("new_agent_name");
  c.new_agent_purpose = text("new_agent_purpose");
  c.new_agent_description = opt_text("new_agent_description");
  c.creation_justification = text("creation_justification");
  c.expected_capabilities = opt_text("expected_capabilities");
  c.ethical_considerations = text("ethical_considerations");
  c.template_profile_hash = opt_text("template_profile_hash");
  return c;
}

// The deferral counterpart of the ceremony decoder. A report that is not yet resolved is an
// ordinary row, so resolved_at and resolution_notes are read as optional.
DeferralReport decode_deferral_row_pg(const PgResult& r, int row) {
  const auto s = kDeferrals;
  DeferralReport d;
  d.message_id = decoded(s, "message_id", [&] { return r.text(row, "message_id"); });
  d.task_id = decoded(s, "task_id", [&] { return r.text(row, "task_id"); });
  d.thought_id = decoded(s, "thought_id", [&] { return r.text(row, "thought_id"); });
  // The package is stored as jsonb, which does not keep the key order of the text it was given, so
  // the keys are put in order again after reading.
  d.package = decoded(s, "package", [&] { return ordered(r.opt_json(row, "package")); });
  d.created_at = decoded(s, "created_at", [&] { return r.instant(row, "created_at"); });
  d.resolved_at = decoded(s, "resolved_at", [&] { return r.opt_instant(row, "resolved_at"); });
  d.resolution_notes =
      decoded(s, "resolution_notes", [&] { return r.opt_text(row, "resolution_notes"); });
  return d;
}

// The same column list heads the insert in record_ceremony, so the row read back has the columns
// that were written. The text is built once, before any store uses it, and serves both the
// readback and get_ceremony.
const std::string kCeremonyById = "SELECT " + std::string(detail::kPgCeremonyColumns) +
                                  " FROM fenralens.creation_ceremonies WHERE ceremony_id = $1";
const std::string kDeferralById = "SELECT " + std::string(detail::kDeferralColumns) +
                                  " FROM fenralens.deferral_reports WHERE message_id = $1";

class PostgresCeremonyStore final : public CeremonyStore {
 public:
  explicit PostgresCeremonyStore(std::shared_ptr<postgres::PostgresBackend> backend)
      : backend_(std::move(backend)) {}

  // Stores the ceremony unless its id is already taken, and returns the row the table then holds.
  // For example, a first call with id "c1" gives stored = true and its own record; a second call
  // with "c1" but another purpose gives stored = false and the first call's record, leaving the
  // table unchanged.
  CeremonyClaim record_ceremony(const CreationCeremony& c) override {
    refuse(kCeremonies, ceremony_refusal(c));
    // These fourteen values bind to $1 through $14, so they must keep the order of
    // kPgCeremonyColumns, with the status last. A column added to that list needs a value here, a
    // placeholder in the insert and a read in the decoder.
    const std::vector<PgParam> params = {PgParam(c.ceremony_id),
                                         at(c.timestamp),
                                         PgParam(c.creator_agent_id),
                                         PgParam(c.creator_human_id),
                                         PgParam(c.wise_authority_id),
                                         PgParam(c.new_agent_id),
                                         PgParam(c.new_agent_name),
                                         PgParam(c.new_agent_purpose),
                                         PgParam(c.new_agent_description),
                                         PgParam(c.creation_justification),
                                         PgParam(c.expected_capabilities),
                                         PgParam(c.ethical_considerations),
                                         PgParam(c.template_profile_hash),
                                         PgParam(as_sql_str(c.ceremony_status))};
    // Taken only after the parameters are built, so the connection is not held during that work.
    PooledCall call(*backend_, kCeremonies);
    call.begin();
    CeremonyClaim claim;
    try {
      // RETURNING yields a row only for a row really inserted. One row therefore means this call
      // stored the ceremony, and zero rows mean ON CONFLICT skipped it.
      claim.stored = ceremony_exec("record_ceremony insert", [&] {
                       return call.connection().exec(
                           "INSERT INTO fenralens.creation_ceremonies (" +
                               std::string(detail::kPgCeremonyColumns) +
                               ") VALUES ($1, $2::timestamptz, $3, $4, $5, $6, $7, $8, $9, $10, "
                               "$11, $12, $13, $14) ON CONFLICT (ceremony_id) DO NOTHING "
                               "RETURNING ceremony_id",
                           params);
                     }).rows() == 1;
      // Reads inside the same transaction, so a row inserted just above is visible before the
      // commit. After a skipped insert this is what fetches the earlier record.
      claim.ceremony = ceremony_exec("record_ceremony readback", [&] {
        const PgResult result = call.connection().exec(kCeremonyById, {PgParam(c.ceremony_id)});
        expect_one(result);
        return decode_ceremony_row_pg(result, 0);
      });
      // Left outside ceremony_exec on purpose: the two steps above have already turned their
      // PgErrors into service errors, so a PgError reaching the first handler below can only come
      // from this statement.
      call.connection().exec("COMMIT");
    } catch (const PgError& error) {  // the commit's own failure
      call.rollback_quietly();
      throw tasks::detail::backend(kCeremonies, std::string("commit: ") + error.what());
    } catch (...) {
      // Reached by the service errors of the insert, the readback and the decoding. The rollback
      // is the quiet one so that the error already in flight is the one rethrown.
      call.rollback_quietly();
      throw;
    }
    return claim;
  }

  std::optional<CreationCeremony> get_ceremony(std::string_view ceremony_id) override {
    tasks::detail::require_id(kCeremonies, "ceremony_id", ceremony_id);
    PooledCall call(*backend_, kCeremonies);
    // Only the statement is wrapped. The decoding below needs no wrapper, since the decoder raises
    // service errors itself.
    const PgResult result = ceremony_exec(
        "get_ceremony", [&] { return call.connection().exec(kCeremonyById, {PgParam(ceremony_id)}); });
    if (result.rows() == 0) return std::nullopt;
    return decode_ceremony_row_pg(result, 0);
  }

  std::vector<CreationCeremony> list_ceremonies(const CeremonyFilter& filter,
                                                std::int64_t limit) override {
    std::string text;
    // The renderer writes the statement into text and returns the values to bind in sql.params.
    // The two belong together: the placeholders in the one are numbered for the other.
    const detail::RenderedSql sql =
        detail::render_ceremony_list(filter, limit, detail::Dialect::kPostgres, text);
    PooledCall call(*backend_, kCeremonies);
    const PgResult result = ceremony_exec(
        "list_ceremonies",
        [&] { return call.connection().exec(text, postgres::pg_params(sql.params)); });
    std::vector<CreationCeremony> out;
    // One row that does not decode fails the whole listing, so a caller does not get a list with
    // rows silently left out.
    for (int row = 0; row < result.rows(); ++row) out.push_back(decode_ceremony_row_pg(result, row));
    return out;
  }

  bool update_ceremony_status(std::string_view ceremony_id, CeremonyStatus status) override {
    tasks::detail::require_id(kCeremonies, "ceremony_id", ceremony_id);
    PooledCall call(*backend_, kCeremonies);
    // PostgreSQL counts the rows matched by the WHERE, not the rows whose value changed. Setting
    // the status a ceremony already has thus returns true, and false means that no ceremony has
    // this id.
    return ceremony_exec("update_ceremony_status", [&] {
             return call.connection().exec(
                 "UPDATE fenralens.creation_ceremonies SET ceremony_status = $1 WHERE "
                 "ceremony_id = $2",
                 {PgParam(as_sql_str(status)), PgParam(ceremony_id)});
           }).affected() > 0;
  }

 private:
  std::shared_ptr<postgres::PostgresBackend> backend_;
};

class PostgresDeferralStore final : public DeferralStore {
 public:
  explicit PostgresDeferralStore(std::shared_ptr<postgres::PostgresBackend> backend)
      : backend_(std::move(backend)) {}

  // Works as record_ceremony does: the first report with a message_id wins, and a repeat returns
  // the stored report with stored = false. It differs in running its statements, the commit among
  // them, through call.exec, which takes the label of each step.
  DeferralClaim record_deferral(const DeferralReport& d) override {
    refuse(kDeferrals, deferral_refusal(d));
    // The seven values follow the order of kDeferralColumns. The package travels as JSON text and
    // is cast to jsonb by the statement, and rendering it here means a failure to do so comes
    // before a transaction is open.
    const std::vector<PgParam> params = {PgParam(d.message_id),
                                         PgParam(d.task_id),
                                         PgParam(d.thought_id),
                                         PgParam(tasks::detail::json_text(kDeferrals, d.package)),
                                         at(d.created_at),
                                         at(d.resolved_at),
                                         PgParam(d.resolution_notes)};
    PooledCall call(*backend_, kDeferrals);
    call.begin();
    DeferralClaim claim;
    try {
      // As with ceremonies, one returned row means inserted and zero mean the message_id was
      // already there.
      claim.stored = call.exec("record_deferral insert",
                               "INSERT INTO fenralens.deferral_reports (" +
                                   std::string(detail::kDeferralColumns) +
                                   ") VALUES ($1, $2, $3, $4::jsonb, $5::timestamptz, "
                                   "$6::timestamptz, $7) ON CONFLICT (message_id) DO NOTHING "
                                   "RETURNING message_id",
                               params)
                         .rows() == 1;
      const PgResult read =
          call.exec("record_deferral readback", kDeferralById, {PgParam(d.message_id)});
      // The insert either added the row or found one, so exactly one is expected. The error is
      // raised as a service error directly, because no ceremony_exec stands around this code to
      // convert a PgError.
      if (read.rows() != 1) {
        throw tasks::detail::backend(kDeferrals, "record_deferral readback: expected one row, got " +
                                                     std::to_string(read.rows()));
      }
      claim.report = decode_deferral_row_pg(read, 0);
      // The commit has a label of its own because the deferred foreign keys are checked here: an
      // insert naming an unknown task succeeds above and fails at this point. The claim is
      // returned only once this has passed.
      call.exec("record_deferral commit", "COMMIT", {});
    } catch (...) {
      call.rollback_quietly();
      throw;
    }
    return claim;
  }

  std::optional<DeferralReport> get_deferral(std::string_view message_id) override {
    tasks::detail::require_id(kDeferrals, "message_id", message_id);
    PooledCall call(*backend_, kDeferrals);
    const PgResult result = call.exec("get_deferral", kDeferralById, {PgParam(message_id)});
    // An unknown message_id is an empty answer, not an error.
    if (result.rows() == 0) return std::nullopt;
    return decode_deferral_row_pg(result, 0);
  }

  std::vector<DeferralReport> list_active_deferrals(const DeferralFilter& filter,
                                                    std::int64_t limit) override {
    std::string text;
    const detail::RenderedSql sql =
        detail::render_active_deferrals(filter, limit, detail::Dialect::kPostgres, text);
    PooledCall call(*backend_, kDeferrals);
    // Binds the values that the renderer returned beside the text, in the same order.
    const PgResult result =
        call.exec("list_active_deferrals", text, postgres::pg_params(sql.params));
    std::vector<DeferralReport> out;
    for (int row = 0; row < result.rows(); ++row) out.push_back(decode_deferral_row_pg(result, row));
    return out;
  }

  bool resolve_deferral(std::string_view message_id, const base::Instant& resolved_at,
                        const std::optional<std::string>& resolution_notes) override {
    tasks::detail::require_id(kDeferrals, "message_id", message_id);
    PooledCall call(*backend_, kDeferrals);
    // The WHERE names only the message_id, so a report already resolved is matched again: a second
    // call replaces both the time and the notes of the first and still returns true. False means
    // there is no such report.
    return call.exec("resolve_deferral",
                     "UPDATE fenralens.deferral_reports SET resolved_at = $1::timestamptz, "
                     "resolution_notes = $2 WHERE message_id = $3",
                     {at(resolved_at), PgParam(resolution_notes), PgParam(message_id)})
               .affected() > 0;
  }

 private:
  std::shared_ptr<postgres::PostgresBackend> backend_;
};

}  // namespace

}  // namespace fenra::store::agent_records

namespace fenra::store::postgres {

// The store shares ownership of the backend, so the pool it draws on lives at least as long as the
// store.
std::unique_ptr<agent_records::CeremonyStore> make_ceremony_store(
    std::shared_ptr<PostgresBackend> backend) {
  return std::make_unique<agent_records::PostgresCeremonyStore>(std::move(backend));
}

std::unique_ptr<agent_records::DeferralStore> make_deferral_store(
    std::shared_ptr<PostgresBackend> backend) {
  return std::make_unique<agent_records::PostgresDeferralStore>(std::move(backend));
}

}  // namespace fenra::store::postgres
