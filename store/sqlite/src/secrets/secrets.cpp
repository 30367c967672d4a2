/*
 * Keeps sealed secrets, their access log, the filter configuration and the master key records in
 * SQLite. Values arrive already encrypted and leave the same way; the store neither seals nor
 * opens them. Work runs on the backend's writer connection, and labelled turns a database error
 * into a SecretsError that names the failing step. A key rotation spans several calls: a key is
 * staged, load_all_sealed hands out the rows, and commit_resealed writes them back under the new
 * key, switching the active key in the same transaction when asked to.
 */
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/store/sqlite/area_stores.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "secrets_store.hpp"

namespace fenra::store::sqlite {

namespace sec = store::secrets;
using sec::SecretsError;

namespace {

// Another rotation activated the first key: this one's staged row is rolled back and the
// caller converges on the winner.
sec::StagedKey converge_on_winner() {
  base::log::info("fenra_persist::secrets::sqlite",
                  "rotate_master_key: concurrent first-use bootstrap \u2014 converging on the "
                  "winning master key");
  return sec::StagedKey::LostFirstUse;
}

// Runs one step of a statement and labels a database failure "{context}: {error}".
template <typename F>
decltype(auto) labelled(std::string_view context, F&& fn) {
  // Only SqliteError is translated. A SecretsError thrown inside the step, such as a decode
  // failure with its own message, passes through unchanged and is not labelled twice. The result
  // is returned as the step gave it, so a step may return a Statement, a value or nothing.
  try {
    return std::forward<F>(fn)();
  } catch (const SqliteError& error) {
    throw SecretsError::backend(std::string(context) + ": " + error.what());
  }
}

std::optional<base::Instant> optional_instant(const Statement& statement, int column) {
  const auto text = statement.column_optional_text(column);
  if (!text) return std::nullopt;
  return sec::parse_datetime_column(*text);
}

// The columns secret_uuid, description, context_hint, sensitivity_level, detected_pattern,
// auto_decapsulate_for_actions, created_at, last_accessed, in that order.
constexpr std::string_view kReferenceColumns =
    "secret_uuid, description, context_hint, sensitivity_level, detected_pattern, "
    "auto_decapsulate_for_actions, created_at, last_accessed";

// Columns are read by position, so the indexes 0 to 7 must follow the order of kReferenceColumns;
// a column added or moved there has to be moved here too. A sensitivity word that is not
// recognised fails the read instead of falling back to a default level.
sec::SecretReference reference_from_row(const Statement& statement) {
  sec::SecretReference out;
  out.uuid = sec::parse_uuid_text(statement.column_text(0), SecretsError::Kind::Internal);
  out.description = statement.column_text(1);
  out.context_hint = statement.column_optional_text(2);
  const std::string word = statement.column_text(3);
  const auto sensitivity = sec::sensitivity_from_word(word);
  if (!sensitivity) throw SecretsError::backend("unknown sensitivity_level: " + word);
  out.sensitivity = *sensitivity;
  out.detected_pattern = statement.column_text(4);
  // NULL, an empty text and plain whitespace mean no actions and skip the parser. Otherwise the
  // text must be a JSON array of strings: ["a","b"] gives two actions, while {} or [1] throws
  // inside this try, so that wrong shapes and broken JSON end in the same backend error.
  const std::string raw = statement.column_optional_text(5).value_or("");
  const auto first = raw.find_first_not_of(" \t\r\n");
  if (first != std::string::npos) {
    try {
      const base::json::Value actions = base::json::parse(raw);
      if (!actions.is_array()) throw base::Error("invalid type: expected a sequence");
      for (const auto& action : actions.as_array()) {
        if (!action.is_string()) throw base::Error("invalid type: expected a string");
        out.auto_decapsulate_actions.push_back(action.as_string());
      }
    } catch (const base::Error& error) {
      throw SecretsError::backend("auto_decapsulate_for_actions JSON decode: " +
                                  std::string(error.what()) + " (raw=" + raw + ")");
    }
  }
  out.created_at = sec::parse_datetime_column(statement.column_text(6));
  out.last_accessed = optional_instant(statement, 7);
  return out;
}

// The columns secret_uuid, encrypted_value, encryption_key_ref, salt, nonce, in that order.
sec::SealedRow sealed_from_row(const Statement& statement) {
  // The uuid is copied as stored, without a check; newest_sealed_by_description parses it
  // afterwards. Both selects behind one_sealed_row and the one in load_all_sealed must keep this
  // column order.
  sec::SealedRow out;
  out.secret_uuid = statement.column_text(0);
  out.encrypted_value = statement.column_blob(1);
  out.encryption_key_ref = statement.column_text(2);
  out.salt = statement.column_blob(3);
  out.nonce = statement.column_blob(4);
  return out;
}

std::optional<sec::SealedRow> one_sealed_row(Connection& connection, std::string_view context,
                                             const char* sql, std::string_view key) {
  // Takes the first row and ignores further ones, so the SQL passed in must match one row at most
  // or order its rows and limit them. The row is decoded while the statement still stands on it.
  // No match gives nullopt, which is not an error.
  return labelled(context, [&]() -> std::optional<sec::SealedRow> {
    Statement statement = connection.prepare(sql);
    statement.bind(1, key);
    if (!statement.step()) return std::nullopt;
    return sealed_from_row(statement);
  });
}

// Binds ?1 to ?7 of a claim's insert: secret_uuid, encrypted_value, encryption_key_ref, salt,
// nonce, description, sensitivity_level.
Statement& bind_sealed(Statement&& statement, const sec::SealedClaim& claim) {
  // The returned reference points to the caller's temporary statement, which dies at the end of
  // the full expression. The remaining binds and run() therefore have to be chained onto this
  // call; keeping the reference for a later line would leave it dangling.
  return statement.bind(1, claim.secret_uuid)
      .bind_blob(2, claim.encrypted_value)
      .bind(3, claim.encryption_key_ref)
      .bind_blob(4, claim.salt)
      .bind_blob(5, claim.nonce)
      .bind(6, claim.description)
      .bind(7, std::string(sec::sensitivity_word(claim.sensitivity)));
}

// A listing bound in the form the created_at default writes ("YYYY-MM-DD HH:MM:SS.SSS", UTC),
// rounded up to the millisecond the stored times hold, so the text comparison orders as the
// instants do and the index on created_at serves it. A bound that an offset moved outside the
// four-digit years is held at their edge, beyond every stored time.
std::string stored_form_bound(base::Instant bound) {
  constexpr std::int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
  // Rounding up keeps both comparisons right. A bound at 12:00:00.0004 becomes 12:00:00.001: a row
  // stored at 12:00:00.000 lies before the bound, so ">=" must leave it out and "<" must let it
  // in. Cutting the bound to .000 would reverse both answers.
  const base::Instant rounded = sec::round_bound_up(bound, 1'000'000);
  std::int64_t seconds = rounded.seconds;
  std::uint32_t millis = rounded.nanos / 1'000'000;
  // Without the upper edge, year 10000 would print with five digits and sort as text before 2024,
  // so a far future bound would act as an early one. The clamp also replaces the milliseconds,
  // giving 0 at the lower edge and 999 at the upper.
  if (seconds < kFirst) {
    seconds = kFirst;
    millis = 0;
  } else if (seconds > kLast) {
    seconds = kLast;
    millis = 999;
  }
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // Splits the time in UTC, as the stored text is. tm_year counts from 1900 and tm_mon from 0,
  // hence the additions below. With the year held to four digits the text is 23 characters long
  // and fits the buffer.
  gmtime_r(&whole, &parts);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03u", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
  return buffer;
}

// An empty list is written as an empty JSON array, which reference_from_row reads back as no
// actions.
std::string actions_json(const std::vector<std::string>& actions) {
  base::json::Array array;
  for (const auto& action : actions) array.emplace_back(action);
  return base::json::write_compact(base::json::Value(std::move(array)));
}

}  // namespace

SqliteSecretsStore::SqliteSecretsStore(std::shared_ptr<SqliteBackend> backend)
    : backend_(std::move(backend)) {}

// Exactly one key may be active, meaning activated and not yet deactivated. The query asks for two
// rows instead of one so that a second active key is noticed and reported, not hidden by the
// limit. No active key is a crypto error that tells the caller to rotate first.
sec::MasterKeyRow SqliteSecretsStore::active_master_key_row() const {
  return backend_->writer()->run([](Connection& connection) {
    Statement statement = labelled("active_master_key prepare", [&] {
      return connection.prepare(
          "SELECT key_ref, key_kind, descriptor FROM fenralens_secrets_master_key_meta WHERE "
          "activated_at IS NOT NULL AND deactivated_at IS NULL ORDER BY activated_at DESC "
          "LIMIT 2");
    });
    if (!labelled("active_master_key next", [&] { return statement.step(); })) {
      throw SecretsError::crypto("no active master key. Initialize via rotate_master_key first.");
    }
    sec::MasterKeyRow row;
    // The three columns are copied out before the next step, which moves the statement off this
    // row.
    row.key_ref = labelled("decode key_ref", [&] { return statement.column_text(0); });
    row.key_kind = labelled("decode key_kind", [&] { return statement.column_text(1); });
    row.descriptor =
        labelled("decode descriptor", [&] { return statement.column_optional_text(2); });
    if (labelled("active_master_key next2", [&] { return statement.step(); })) {
      throw SecretsError::internal("more than one active master key; expected exactly 1");
    }
    return row;
  });
}

// Failed accesses are recorded too, with success 0 and the error text. The insert names neither
// log_id nor created_at, although get_access_logs reads both, so the table itself has to supply
// them.
void SqliteSecretsStore::record_secret_access(const sec::AccessLogRecord& record) const {
  backend_->writer()->run([&](Connection& connection) {
    labelled("access_log insert", [&] {
      connection
          .prepare(
              "INSERT INTO fenralens_secrets_access_log (secret_uuid, accessor, operation, "
              "action_type, purpose, success, error, trace_id, thought_id) VALUES (?1, ?2, ?3, "
              "?4, ?5, ?6, ?7, ?8, ?9)")
          .bind_all(record.secret_uuid, record.accessor,
                    std::string(sec::access_operation_word(record.operation)), record.action_type,
                    record.purpose, record.success ? 1 : 0, record.error, record.trace_id,
                    record.thought_id)
          .run();
    });
  });
}

// Returns the newest entries first, by log_id. A limit above kMaxListedRows is lowered without an
// error, so a caller may get fewer rows than it asked for. A given uuid is parsed before the
// writer is used, and the parsed form is what the query compares.
std::vector<sec::AccessLogEntry> SqliteSecretsStore::get_access_logs(
    std::optional<std::string_view> secret_uuid, std::uint64_t limit) const {
  limit = std::min(limit, sec::kMaxListedRows);
  std::optional<std::string> uuid;
  if (secret_uuid) uuid = sec::parse_uuid_text(*secret_uuid);
  const std::string suffix = uuid ? " (uuid)" : "";
  return backend_->writer()->run([&](Connection& connection) {
    Statement statement = labelled("get_access_logs prepare" + suffix, [&] {
      return connection.prepare(
          uuid ? "SELECT log_id, secret_uuid, accessor, operation, action_type, purpose, success, "
                 "error, trace_id, thought_id, created_at FROM fenralens_secrets_access_log "
                 "WHERE secret_uuid = ?1 ORDER BY log_id DESC LIMIT ?2"
               : "SELECT log_id, secret_uuid, accessor, operation, action_type, purpose, success, "
                 "error, trace_id, thought_id, created_at FROM fenralens_secrets_access_log "
                 "ORDER BY log_id DESC LIMIT ?1");
    });
    labelled("get_access_logs query" + suffix, [&] {
      // The limit is ?2 when a uuid is given and ?1 when not, so the binding must branch on the
      // same condition as the SQL text above.
      if (uuid) {
        statement.bind_all(*uuid, static_cast<std::int64_t>(limit));
      } else {
        statement.bind_all(static_cast<std::int64_t>(limit));
      }
    });
    std::vector<sec::AccessLogEntry> out;
    while (labelled("get_access_logs row" + suffix, [&] { return statement.step(); })) {
      sec::AccessLogEntry entry;
      labelled("get_access_logs row" + suffix, [&] {
        entry.log_id = statement.column_int64(0);
        entry.secret_uuid = statement.column_optional_text(1);
        entry.accessor = statement.column_text(2);
        entry.operation = sec::access_operation_from_word(statement.column_text(3));
        entry.action_type = statement.column_optional_text(4);
        entry.purpose = statement.column_optional_text(5);
        entry.success = statement.column_int64(6) != 0;
        entry.error = statement.column_optional_text(7);
        entry.trace_id = statement.column_optional_text(8);
        entry.thought_id = statement.column_optional_text(9);
        entry.created_at = sec::parse_datetime_column(statement.column_text(10));
      });
      out.push_back(std::move(entry));
    }
    return out;
  });
}

// Reads just the row whose config_id is 'global'. When there is none, the caller gets the default
// configuration stamped with the current time; that default is not written to the table, so the
// first update still starts at version 1.
sec::FilterConfig SqliteSecretsStore::get_filter_config() const {
  return backend_->writer()->run([&](Connection& connection) -> sec::FilterConfig {
    // Filled inside the labelled step and read after it. The early return in the lambda leaves
    // only the lambda, so an empty value here is how a missing row is told apart from a loaded
    // one.
    std::optional<sec::FilterConfig> held;
    labelled("get_filter_config", [&] {
      Statement statement = connection.prepare(
          "SELECT config_id, config_value, version, updated_at, updated_by FROM "
          "fenralens_secrets_filter_config WHERE config_id = 'global'");
      if (!statement.step()) return;
      sec::FilterConfig config;
      config.config_id = statement.column_text(0);
      const std::string raw = statement.column_text(1);
      try {
        config.config_value = base::json::parse(raw);
      } catch (const base::Error& error) {
        throw SecretsError::backend("config_value JSON decode: " + std::string(error.what()) +
                                    " (raw=" + raw + ")");
      }
      config.version = static_cast<std::int32_t>(statement.column_int64(2));
      config.updated_at = sec::parse_datetime_column(statement.column_text(3));
      config.updated_by = statement.column_text(4);
      held = std::move(config);
    });
    return held ? std::move(*held) : sec::default_filter_config(base::Instant::now());
  });
}

// Inserts or replaces the configuration in one statement. The first write of a config_id gets
// version 1; a second write hits the conflict clause and gets 2. Because the database does the
// counting, two updates cannot both read version 1 and both store 2.
sec::FilterUpdateResult SqliteSecretsStore::update_filter_config(
    std::string_view config_id, const base::json::Value& new_config,
    std::string_view accessor) const {
  const std::string document = base::json::write_compact(new_config);
  const std::string now = sec::sqlite_write_instant(base::Instant::now());
  return backend_->writer()->run([&](Connection& connection) {
    std::string updated_at;
    sec::FilterUpdateResult result;
    labelled("update_filter_config", [&] {
      Statement statement = connection.prepare(
          "INSERT INTO fenralens_secrets_filter_config (config_id, config_value, version, "
          "updated_at, updated_by) VALUES (?1, ?2, 1, ?3, ?4) ON CONFLICT (config_id) DO UPDATE "
          "SET config_value = excluded.config_value, version = "
          "fenralens_secrets_filter_config.version + 1, updated_at = excluded.updated_at, "
          "updated_by = excluded.updated_by RETURNING version, updated_at");
      // The first step yields the RETURNING row, which holds the values after the write. Both
      // columns are read before stepping on, and the loop then runs the statement to its end,
      // since SQLite commits a write outside an explicit transaction only once the statement has
      // finished.
      statement.bind_all(config_id, document, now, accessor);
      statement.step();
      result.new_version = static_cast<std::int32_t>(statement.column_int64(0));
      updated_at = statement.column_text(1);
      while (statement.step()) {
      }
    });
    result.updated_at = sec::parse_datetime_column(updated_at);
    return result;
  });
}

// Builds the WHERE clause from the filters that are set, which are joined with AND, and lists the
// newest secrets first. With no filter set the clause is empty and the limit alone bounds the
// result. A row that cannot be decoded fails the whole listing.
std::vector<sec::SecretReference> SqliteSecretsStore::list_stored_secrets(
    std::uint64_t limit, const sec::SecretsListFilter& filter) const {
  limit = std::min(limit, sec::kMaxListedRows);
  // Conditions in a fixed order; every value is bound, never formatted into the text.
  std::vector<std::string> conditions;
  // Grows in step with conditions: the plain "?" marks are numbered from left to right, so a value
  // must be pushed together with its condition and in the same order. For a sensitivity and a
  // created_before, the sensitivity binds at 1, the time at 2 and the limit at 3.
  std::vector<std::string> values;
  if (filter.sensitivity) {
    conditions.push_back("sensitivity_level = ?");
    values.emplace_back(sec::sensitivity_word(*filter.sensitivity));
  }
  if (filter.pattern) {
    conditions.push_back("detected_pattern = ?");
    values.push_back(*filter.pattern);
  }
  if (filter.source_message_id) {
    conditions.push_back("source_message_id = ?");
    values.push_back(*filter.source_message_id);
  }
  // The time range is half open: created_after includes its own instant and created_before
  // excludes it. Adjacent ranges that share a bound therefore list a row once.
  if (filter.created_after) {
    conditions.push_back("created_at >= ?");
    values.push_back(stored_form_bound(*filter.created_after));
  }
  if (filter.created_before) {
    conditions.push_back("created_at < ?");
    values.push_back(stored_form_bound(*filter.created_before));
  }
  std::string where;
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    where += (i == 0 ? "WHERE " : " AND ") + conditions[i];
  }
  const std::string sql = "SELECT " + std::string(kReferenceColumns) +
                          " FROM fenralens_secrets_secrets " + where +
                          " ORDER BY created_at DESC LIMIT ?";
  return backend_->writer()->run([&](Connection& connection) {
    Statement statement =
        labelled("list_stored_secrets prepare", [&] { return connection.prepare(sql); });
    labelled("list_stored_secrets query", [&] {
      // SQLite numbers parameters from 1, so the index is raised before each bind. The limit is
      // the last mark in the text and is bound after the loop.
      int index = 0;
      for (const auto& value : values) statement.bind(++index, value);
      statement.bind(++index, static_cast<std::int64_t>(limit));
    });
    std::vector<sec::SecretReference> out;
    while (labelled("list_stored_secrets row", [&] { return statement.step(); })) {
      out.push_back(
          labelled("list_stored_secrets row", [&] { return reference_from_row(statement); }));
    }
    return out;
  });
}

sec::SecretsStatsCounts SqliteSecretsStore::stats_counts() const {
  return backend_->writer()->run([](Connection& connection) {
    sec::SecretsStatsCounts out;
    // For aggregate queries, which yield one row even over an empty table; that is why the result
    // of step() goes unchecked. A query that may return no row does not belong here.
    const auto scalar = [&](std::string_view label, const char* sql) {
      return labelled(label, [&] {
        Statement statement = connection.prepare(sql);
        statement.step();
        return statement.column_int64(0);
      });
    };
    // MAX over no rows yields a single row holding NULL, which becomes nullopt, so a table without
    // matching rows reports no time at all.
    const auto optional_instant_scalar = [&](std::string_view label, const char* sql) {
      const auto text = labelled(label, [&] {
        Statement statement = connection.prepare(sql);
        statement.step();
        return statement.column_optional_text(0);
      });
      return text ? std::optional(sec::parse_datetime_column(*text)) : std::nullopt;
    };
    out.total_secrets =
        scalar("stats total_secrets", "SELECT COUNT(*) FROM fenralens_secrets_secrets");
    // A text comparison. It works because update_filter_config stores compact JSON, in which an
    // empty object is exactly {}; the same object written with spaces would be counted as active.
    out.active_filters =
        scalar("stats active_filters",
               "SELECT COUNT(*) FROM fenralens_secrets_filter_config WHERE config_value != '{}'");
    // Covers the last 24 hours up to now, not the calendar day, and counts just the operations
    // 'store' and 'recall'.
    out.filter_matches_today =
        scalar("stats matches",
               "SELECT COUNT(*) FROM fenralens_secrets_access_log WHERE created_at >= "
               "datetime('now', '-24 hours') AND operation IN ('store','recall')");
    out.last_filter_update = optional_instant_scalar(
        "stats last_filter_update",
        "SELECT MAX(updated_at) FROM fenralens_secrets_filter_config");
    out.last_rotation = optional_instant_scalar(
        "stats last_rotation",
        "SELECT MAX(activated_at) FROM fenralens_secrets_master_key_meta WHERE deactivated_at "
        "IS NOT NULL");
    // Counts key records that carry a deactivation time, so a first key that is still active gives
    // 0.
    out.rotation_count =
        scalar("stats rotation_count",
               "SELECT COUNT(*) FROM fenralens_secrets_master_key_meta WHERE deactivated_at IS "
               "NOT NULL");
    return out;
  });
}

// Stores the secret unless its content is already held, and returns the reference of the row that
// holds it either way. When the insert is skipped because another row has the same content_hmac,
// stored is false and the reference carries that row's uuid, not the one in the claim. Callers
// must use the returned uuid.
sec::ClaimOutcome SqliteSecretsStore::claim_sealed_secret(const sec::SealedClaim& claim) const {
  const std::string actions = actions_json(claim.auto_decapsulate_actions);
  return backend_->writer()->run([&](Connection& connection) {
    sec::ClaimOutcome outcome;
    labelled("try_claim_secret insert", [&] {
      bind_sealed(
          connection.prepare("INSERT OR IGNORE INTO fenralens_secrets_secrets (secret_uuid, "
                             "encrypted_value, encryption_key_ref, salt, nonce, description, "
                             "sensitivity_level, detected_pattern, auto_decapsulate_for_actions, "
                             "content_hmac ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"),
          claim)
          .bind(8, "manual")
          .bind(9, actions)
          .bind_blob(10, claim.content_hmac)
          .run();
      // OR IGNORE makes a conflict silent, so the change count is the one sign of whether a row
      // was written. It has to be read before another write on this connection replaces it.
      outcome.stored = connection.changes() > 0;
    });
    Statement statement = labelled("try_claim_secret conflict-recovery", [&] {
      Statement read =
          connection.prepare("SELECT " + std::string(kReferenceColumns) +
                             " FROM fenralens_secrets_secrets WHERE content_hmac = ?1");
      read.bind_blob(1, claim.content_hmac);
      return read;
    });
    // Reached when the insert was skipped for a reason other than its content, for example a
    // secret_uuid already in use by a row with different content. There is no reference to hand
    // back then, so the claim fails.
    if (!labelled("try_claim_secret conflict-recovery", [&] { return statement.step(); })) {
      throw SecretsError::backend("try_claim_secret conflict-recovery: no row holds the claim");
    }
    outcome.reference = reference_from_row(statement);
    return outcome;
  });
}

// Unlike claim_sealed_secret, this is a plain insert: a constraint conflict throws instead of
// being skipped. No content_hmac is written, so the row takes no part in finding duplicates by
// content. Sensitivity and pattern are fixed to "medium" and "manual".
void SqliteSecretsStore::insert_manual_secret(const sec::SealedRow& row,
                                              std::string_view description) const {
  backend_->writer()->run([&](Connection& connection) {
    labelled("store_secret", [&] {
      connection
          .prepare(
              "INSERT INTO fenralens_secrets_secrets (secret_uuid, encrypted_value, "
              "encryption_key_ref, salt, nonce, description, sensitivity_level, "
              "detected_pattern ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
          .bind(1, row.secret_uuid)
          .bind_blob(2, row.encrypted_value)
          .bind(3, row.encryption_key_ref)
          .bind_blob(4, row.salt)
          .bind_blob(5, row.nonce)
          .bind(6, description)
          .bind(7, "medium")
          .bind(8, "manual")
          .run();
    });
  });
}

// Several secrets may share a description; the one created last wins and the older ones stay in
// the table. Returns nullopt when the description is unknown.
std::optional<sec::SealedRow> SqliteSecretsStore::newest_sealed_by_description(
    std::string_view description) const {
  std::optional<sec::SealedRow> row = backend_->writer()->run([&](Connection& connection) {
    return one_sealed_row(connection, "retrieve_secret lookup",
                          "SELECT secret_uuid, encrypted_value, encryption_key_ref, salt, nonce "
                          "FROM fenralens_secrets_secrets WHERE description = ?1 ORDER BY "
                          "created_at DESC LIMIT 1",
                          description);
  });
  // The column is plain text here: a value that is no UUID is refused before the row opens.
  if (row) row->secret_uuid = sec::parse_uuid_text(row->secret_uuid, SecretsError::Kind::Internal);
  return row;
}

// The uuid is compared as text and not parsed here, so it must be passed in the form the row
// stores.
std::optional<sec::SealedRow> SqliteSecretsStore::sealed_by_uuid(
    std::string_view secret_uuid) const {
  return backend_->writer()->run([&](Connection& connection) {
    return one_sealed_row(connection, "recall_secret lookup",
                          "SELECT secret_uuid, encrypted_value, encryption_key_ref, salt, nonce "
                          "FROM fenralens_secrets_secrets WHERE secret_uuid = ?1",
                          secret_uuid);
  });
}

// The count is raised inside the UPDATE, so no increment is lost between a read and a write. A
// uuid without a row changes nothing and raises no error. The context becomes the error label,
// which lets different operations share this method.
void SqliteSecretsStore::bump_access_count(std::string_view secret_uuid,
                                           std::string_view context) const {
  const std::string now = sec::sqlite_write_instant(base::Instant::now());
  backend_->writer()->run([&](Connection& connection) {
    labelled(context, [&] {
      connection
          .prepare(
              "UPDATE fenralens_secrets_secrets SET last_accessed = ?1, access_count = "
              "access_count + 1 WHERE secret_uuid = ?2")
          .bind_all(now, secret_uuid)
          .run();
    });
  });
}

// Returns false when no row had this uuid, which makes a repeated delete harmless to the caller.
// The change count is read in the same hold of the writer as the delete it belongs to.
bool SqliteSecretsStore::delete_secret(std::string_view secret_uuid) const {
  return backend_->writer()->run([&](Connection& connection) {
    return labelled("forget_secret", [&] {
      connection.prepare("DELETE FROM fenralens_secrets_secrets WHERE secret_uuid = ?1")
          .bind(1, secret_uuid)
          .run();
      return connection.changes() > 0;
    });
  });
}

// Ends in one of three ways. A new row gives Stored. A skipped insert with a row under the same
// content_hmac gives AlreadyClaimed and that row's reference. A skipped insert with no such row
// gives UuidTaken.
sec::DetectedOutcome SqliteSecretsStore::store_detected_secret(
    const sec::SealedDetected& detected) const {
  const sec::SealedClaim& claim = detected.claim;
  const std::string actions = actions_json(claim.auto_decapsulate_actions);
  // The insert and the read that follows it share one hold of the writer: no other statement
  // of this connection runs between them.
  return backend_->writer()->run([&](Connection& connection) {
    bool inserted = false;
    labelled("store_detected_secret insert", [&] {
      bind_sealed(connection.prepare(
                      "INSERT OR IGNORE INTO fenralens_secrets_secrets (secret_uuid, "
                      "encrypted_value, encryption_key_ref, salt, nonce, description, "
                      "sensitivity_level, detected_pattern, context_hint, source_message_id, "
                      "auto_decapsulate_for_actions, manual_access_only, content_hmac ) VALUES "
                      "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"),
                  claim)
          .bind(8, detected.detected_pattern)
          .bind(9, detected.context_hint)
          .bind(10, detected.source_message_id)
          .bind(11, actions)
          .bind(12, detected.manual_access_only ? 1 : 0)
          .bind_blob(13, claim.content_hmac)
          .run();
      inserted = connection.changes() > 0;
    });
    // Reads one reference by a fixed condition with a single ?1. The caller supplies the bind
    // because the types differ: the uuid is bound as text and the hmac as a blob, and in SQLite a
    // blob does not equal a text with the same bytes.
    const auto read = [&](std::string_view context, const char* where,
                          auto&& bind) -> std::optional<sec::SecretReference> {
      Statement statement = labelled(context, [&] {
        Statement prepared = connection.prepare("SELECT " + std::string(kReferenceColumns) +
                                                " FROM fenralens_secrets_secrets WHERE " + where);
        bind(prepared);
        return prepared;
      });
      if (!labelled(context, [&] { return statement.step(); })) return std::nullopt;
      return reference_from_row(statement);
    };
    sec::DetectedOutcome outcome;
    if (inserted) {
      // Looks the new row up by its uuid to return the values the database holds, among them
      // created_at, which the insert leaves to the table.
      auto row = read("store_detected_secret readback", "secret_uuid = ?1",
                      [&](Statement& st) { st.bind(1, claim.secret_uuid); });
      if (!row) throw SecretsError::backend("store_detected_secret readback: row vanished");
      outcome.kind = sec::DetectedOutcome::Kind::Stored;
      outcome.reference = std::move(*row);
      return outcome;
    }
    auto held = read("store_detected_secret conflict-recovery", "content_hmac = ?1",
                     [&](Statement& st) { st.bind_blob(1, claim.content_hmac); });
    // The reference stays empty in this outcome, so callers must check the kind before using it.
    // Unlike claim_sealed_secret, this case is reported and not thrown.
    if (!held) {
      outcome.kind = sec::DetectedOutcome::Kind::UuidTaken;
      return outcome;
    }
    outcome.kind = sec::DetectedOutcome::Kind::AlreadyClaimed;
    outcome.reference = std::move(*held);
    return outcome;
  });
}

// Inserts a new software key and activates it at once only if no other key is active. Otherwise
// the key stays staged, without an activation time, until commit_resealed switches to it; the old
// key remains active so that rows sealed with it still match the active key meanwhile.
sec::StagedKey SqliteSecretsStore::stage_software_master_key(std::string_view key_ref) const {
  const std::string now = sec::sqlite_write_instant(base::Instant::now());
  return backend_->writer()->run([&](Connection& connection) {
    // Held in an optional because the transaction is started inside a labelled step but has to
    // outlive it. Leaving the lambda without commit(), by a return or an exception, drops the
    // insert along with it.
    std::optional<Transaction> tx;
    labelled("begin rotate tx", [&] { tx.emplace(connection); });
    labelled("rotate_master_key insert", [&] {
      connection
          .prepare(
              "INSERT INTO fenralens_secrets_master_key_meta (key_ref, key_kind, descriptor, "
              "created_at) VALUES (?1, 'software', NULL, ?2)")
          .bind_all(key_ref, now)
          .run();
    });
    const std::int64_t others = labelled("rotate count", [&] {
      Statement statement = connection.prepare(
          "SELECT COUNT(*) FROM fenralens_secrets_master_key_meta WHERE activated_at IS NOT NULL "
          "AND deactivated_at IS NULL AND key_ref != ?1");
      statement.bind(1, key_ref);
      statement.step();
      return statement.column_int64(0);
    });
    // 2067 and 1555: the one-active index (or the key) refused a second active row.
    const auto lost_first_use = [](const SqliteError& error) {
      return error.code() == 2067 || error.code() == 1555;
    };
    if (others == 0) {
      // Caught by hand and not through labelled, which would turn the error into a SecretsError
      // and lose the code that lost_first_use needs.
      try {
        connection
            .prepare(
                "UPDATE fenralens_secrets_master_key_meta SET activated_at = ?1 WHERE key_ref = "
                "?2")
            .bind_all(now, key_ref)
            .run();
      } catch (const SqliteError& error) {
        if (lost_first_use(error)) return converge_on_winner();
        throw SecretsError::backend(std::string("rotate activate: ") + error.what());
      }
    }
    try {
      tx->commit();
    } catch (const SqliteError& error) {
      // The check on others limits this outcome to first use: when a key was merely staged, the
      // same codes are reported as an ordinary commit failure.
      if (others == 0 && lost_first_use(error)) return converge_on_winner();
      throw SecretsError::backend(std::string("rotate commit: ") + error.what());
    }
    return others == 0 ? sec::StagedKey::Activated : sec::StagedKey::Staged;
  });
}

// Records the key without activating it, even when no other key is active. It takes effect once
// commit_resealed is called with this key_ref and switch_keys set.
void SqliteSecretsStore::stage_hardware_master_key(std::string_view key_ref,
                                                   std::string_view descriptor) const {
  const std::string now = sec::sqlite_write_instant(base::Instant::now());
  backend_->writer()->run([&](Connection& connection) {
    labelled("migrate_to_hardware_key insert", [&] {
      connection
          .prepare(
              "INSERT INTO fenralens_secrets_master_key_meta (key_ref, key_kind, descriptor, "
              "created_at) VALUES (?1, 'hardware', ?2, ?3)")
          .bind_all(key_ref, descriptor, now)
          .run();
    });
  });
}

// Reads the whole table into memory, in no set order, and releases the writer before the rows are
// sealed again. Rows may change in between; the nonce loaded here is what lets commit_resealed
// notice.
std::vector<sec::SealedRow> SqliteSecretsStore::load_all_sealed() const {
  return backend_->writer()->run([](Connection& connection) {
    Statement statement = labelled("reencrypt_all prepare load", [&] {
      return connection.prepare(
          "SELECT secret_uuid, encrypted_value, encryption_key_ref, salt, nonce FROM "
          "fenralens_secrets_secrets");
    });
    std::vector<sec::SealedRow> out;
    while (labelled("reencrypt_all query load", [&] { return statement.step(); })) {
      out.push_back(labelled("reencrypt_all row", [&] { return sealed_from_row(statement); }));
    }
    return out;
  });
}

// Writes one batch of resealed rows in a single transaction and returns how many were updated.
// With switch_keys set, the same transaction also moves the active key to key_ref, so rows and key
// change together or not at all. An empty batch with switch_keys set still switches the key.
std::uint64_t SqliteSecretsStore::commit_resealed(std::string_view key_ref,
                                                  std::span<const sec::ResealedRow> rows,
                                                  bool switch_keys) const {
  // Read before the lock: the one instant stamps every key the switch touches.
  const std::string now = sec::sqlite_write_instant(base::Instant::now());
  return backend_->writer()->run([&](Connection& connection) {
    std::optional<Transaction> tx;
    // An immediate transaction takes SQLite's write lock at the start, so a competing writer shows
    // up here and not halfway through the batch.
    labelled(switch_keys ? "reencrypt_all begin key-flip tx" : "reencrypt_all begin chunk tx",
             [&] { tx.emplace(connection, Transaction::Begin::kImmediate); });
    std::uint64_t written = 0;
    // The nonce condition guards against rows changed since they were loaded. If ten rows are
    // passed and one was deleted and another sealed anew in the meantime, those two updates match
    // nothing and the result is 8. A result below rows.size() tells the caller that some rows were
    // skipped.
    for (const sec::ResealedRow& row : rows) {
      labelled("reencrypt update", [&] {
        connection
            .prepare(
                "UPDATE fenralens_secrets_secrets SET encrypted_value = ?1, encryption_key_ref = "
                "?2, salt = ?3, nonce = ?4 WHERE secret_uuid = ?5 AND nonce = ?6")
            .bind_blob(1, row.encrypted_value)
            .bind(2, key_ref)
            .bind_blob(3, row.salt)
            .bind_blob(4, row.nonce)
            .bind(5, row.secret_uuid)
            .bind_blob(6, row.loaded_nonce)
            .run();
      });
      written += static_cast<std::uint64_t>(connection.changes());
    }
    // The old key is deactivated before the new one is activated, because the index that allows
    // one active key would refuse two at once. The first update covers other staged keys as well,
    // since it tests just deactivated_at, and records key_ref as their successor.
    if (switch_keys) {
      labelled("deactivate old key", [&] {
        connection
            .prepare(
                "UPDATE fenralens_secrets_master_key_meta SET deactivated_at = ?1, rotated_to = ?2 "
                "WHERE deactivated_at IS NULL AND key_ref != ?2")
            .bind_all(now, key_ref)
            .run();
      });
      // COALESCE keeps the first activation time when key_ref is already active, so repeating the
      // switch does not move it.
      labelled("activate new key", [&] {
        connection
            .prepare(
                "UPDATE fenralens_secrets_master_key_meta SET activated_at = "
                "COALESCE(activated_at, ?1) WHERE key_ref = ?2")
            .bind_all(now, key_ref)
            .run();
      });
    }
    labelled(switch_keys ? "commit key-flip" : "commit chunk", [&] { tx->commit(); });
    return written;
  });
}

// Success is returning without an exception; the selected value itself is dropped. The query
// touches no table, so it tests the connection and not the schema.
void SqliteSecretsStore::probe() const {
  backend_->writer()->run([](Connection& connection) {
    return labelled("is_healthy probe", [&] {
      Statement statement = connection.prepare("SELECT 1");
      statement.step();
      return statement.column_int64(0);
    });
  });
}

void SqliteSecretsStore::decapsulate_secrets_in_parameters() const {
  throw SecretsError::internal(
      "v0.9.3 SQLite: pipeline orchestration deferred to v0.9.x.y; matches postgres "
      "v0.6.1-\u03b15 stub behavior");
}

std::shared_ptr<const store::secrets::SecretsStore> make_secrets_store(
    std::shared_ptr<SqliteBackend> backend) {
  return std::make_shared<SqliteSecretsStore>(std::move(backend));
}

}  // namespace fenra::store::sqlite
