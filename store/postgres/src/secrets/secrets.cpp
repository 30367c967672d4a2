/*
 * Keeps sealed secrets, their access log, the filter configuration and the master-key records in
 * PostgreSQL. It neither encrypts nor decrypts: ciphertext, salt and nonce are stored and returned
 * as given. A method that reaches the database takes its own pooled client, held in a local so
 * that it goes back on every exit, and take, run and decoded turn a PgError into a SecretsError
 * with a label. Key rotation spans several calls: a stage method adds the key's row,
 * load_all_sealed reads the secrets, and commit_resealed writes them back and, when told to,
 * switches the active key.
 */
#include <algorithm>
#include <utility>

#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/postgres/area_stores.hpp"
#include "secrets_store.hpp"

namespace fenra::store::postgres {

namespace sec = store::secrets;
using sec::SecretsError;

namespace {

// Another rotation activated the first key: this one's staged row is rolled back and the
// caller converges on the winner.
sec::StagedKey converge_on_winner() {
  // The transaction must already be over when this is called, either by an explicit ROLLBACK or by
  // a COMMIT that failed; nothing here touches the connection.
  base::log::info("fenra_persist::secrets::postgres",
                  "rotate_master_key: concurrent first-use bootstrap \u2014 converging on the "
                  "winning master key");
  return sec::StagedKey::LostFirstUse;
}

// Makes one request to the pool. The result is the owner of the connection, so the caller must
// keep it in a local for as long as it runs statements, and a whole transaction must stay on the
// same one.
PgPool::Client take(const PostgresBackend& backend) {
  try {
    return backend.pool().get();
  } catch (const PgError& error) {
    throw SecretsError::backend(std::string("pool: ") + error.what());
  }
}

// The SecretsError keeps only the text of the failure, not its SQLSTATE. A caller that must tell a
// unique violation from other errors therefore calls client->exec directly and catches PgError
// itself.
PgResult run(PgPool::Client& client, std::string_view context, std::string_view sql,
             std::span<const PgParam> params = {}) {
  try {
    return client->exec(sql, params);
  } catch (const PgError& error) {
    throw SecretsError::backend(std::string(context) + ": " + error.what());
  }
}

// Reads one column; a value of the wrong type is "decode {word}: {error}".
template <typename F>
decltype(auto) decoded(std::string_view word, F&& fn) {
  // Only PgError is relabelled; a SecretsError thrown inside the callback keeps its kind and text.
  // The callback may return a value or nothing, as the multi-column readers below do.
  try {
    return std::forward<F>(fn)();
  } catch (const PgError& error) {
    throw SecretsError::backend("decode " + std::string(word) + ": " + error.what());
  }
}

// reference_from_row reads these by position, 0 to 7, so a column added or moved here must be
// moved there too. The same list serves SELECT and RETURNING, which lets an insert hand back its
// row without a second query.
constexpr std::string_view kReferenceColumns =
    "secret_uuid::text, description, context_hint, sensitivity_level, detected_pattern, "
    "auto_decapsulate_for_actions, created_at, last_accessed";

// Decodes one row laid out as kReferenceColumns. Each column has its own label, so an error names
// the field that failed, and the first failure ends the decoding.
sec::SecretReference reference_from_row(const PgResult& result, int row) {
  sec::SecretReference out;
  // The uuid comes from the database, not from a caller, so text that does not parse is reported
  // as an internal error.
  out.uuid = sec::parse_uuid_text(decoded("uuid", [&] { return result.text(row, 0); }),
                                  SecretsError::Kind::Internal);
  out.description = decoded("description", [&] { return result.text(row, 1); });
  out.context_hint = decoded("context_hint", [&] { return result.opt_text(row, 2); });
  const std::string word = decoded("sensitivity", [&] { return result.text(row, 3); });
  // The word is looked up outside decoded because an unknown one is not a PgError; it needs its
  // own message, which includes the word found.
  const auto sensitivity = sec::sensitivity_from_word(word);
  if (!sensitivity) throw SecretsError::backend("unknown sensitivity_level: " + word);
  out.sensitivity = *sensitivity;
  out.detected_pattern = decoded("detected_pattern", [&] { return result.text(row, 4); });
  // A NULL list and an empty one both become an empty vector, so callers need not tell them apart.
  out.auto_decapsulate_actions = decoded("auto_decapsulate", [&] {
                                   return result.opt_text_list(row, 5);
                                 }).value_or(std::vector<std::string>{});
  out.created_at = decoded("created_at", [&] { return result.instant(row, 6); });
  out.last_accessed = decoded("last_accessed", [&] { return result.opt_instant(row, 7); });
  return out;
}

// The columns secret_uuid, encrypted_value, encryption_key_ref, salt, nonce of row 0.
// The columns secret_uuid::text, encrypted_value, encryption_key_ref, salt, nonce of one row.
sec::SealedRow sealed_at(const PgResult& result, int row) {
  sec::SealedRow out;
  // All five columns share one label, so a failure is reported as "decode sealed row: ..."
  // whichever column caused it.
  decoded("sealed row", [&] {
    out.secret_uuid = result.text(row, 0);
    out.encrypted_value = result.bytes(row, 1);
    out.encryption_key_ref = result.text(row, 2);
    out.salt = result.bytes(row, 3);
    out.nonce = result.bytes(row, 4);
  });
  return out;
}

std::optional<sec::SealedRow> sealed_from_result(const PgResult& result) {
  // No row is an ordinary answer for a lookup and is not an error. Both callers select by a key or
  // with LIMIT 1, so looking at row 0 is enough.
  if (result.rows() == 0) return std::nullopt;
  return sealed_at(result, 0);
}

// $1 to $7 of a claim's insert: secret_uuid, encrypted_value, encryption_key_ref, salt, nonce,
// description, sensitivity_level.
std::vector<PgParam> sealed_params(const sec::SealedClaim& claim) {
  // The order is fixed by the placeholders in both inserts. Each caller appends its own values
  // from $8 on: claim_sealed_secret ends with the content HMAC as $10, store_detected_secret ends
  // with it as $13. An element added here would shift all of those numbers.
  return {claim.secret_uuid,
          PgParam::bytes(claim.encrypted_value),
          claim.encryption_key_ref,
          PgParam::bytes(claim.salt),
          PgParam::bytes(claim.nonce),
          claim.description,
          std::string(sec::sensitivity_word(claim.sensitivity))};
}

// Carries a string list in one text parameter. {"speak", "tool"} becomes ["speak","tool"], which
// the insert expands with jsonb_array_elements_text and gathers with ARRAY(...). An empty list is
// written as [] and is stored as an empty array, not as NULL.
std::string actions_json(const std::vector<std::string>& actions) {
  base::json::Array array;
  for (const auto& action : actions) array.emplace_back(action);
  return base::json::write_compact(base::json::Value(std::move(array)));
}

}  // namespace

PostgresSecretsStore::PostgresSecretsStore(std::shared_ptr<PostgresBackend> backend)
    : backend_(std::move(backend)) {}

// A key counts as active once activated_at is set and until deactivated_at is. A row that is only
// staged has no activated_at and is not found here.
sec::MasterKeyRow PostgresSecretsStore::active_master_key_row() const {
  auto client = take(*backend_);
  const PgResult result =
      run(client, "active_master_key",
          "SELECT key_ref, key_kind, descriptor FROM fenralens_secrets.master_key_meta WHERE "
          "activated_at IS NOT NULL AND deactivated_at IS NULL");
  // No active key is the state before the first rotation, so it gets an error of its own that
  // tells the caller what to run first.
  if (result.rows() == 0) {
    throw SecretsError::crypto("no active master key. Initialize via rotate_master_key first.");
  }
  // Picking one of several would leave it to chance which key seals new data, so the call fails
  // instead.
  if (result.rows() > 1) {
    throw SecretsError::internal(std::to_string(result.rows()) +
                                 " active master keys; expected exactly 1");
  }
  sec::MasterKeyRow row;
  row.key_ref = decoded("key_ref", [&] { return result.text(0, 0); });
  row.key_kind = decoded("key_kind", [&] { return result.text(0, 1); });
  row.descriptor = decoded("descriptor", [&] { return result.opt_text(0, 2); });
  return row;
}

// Failures are thrown, not swallowed; a caller for whom the log is best effort has to catch
// SecretsError, as claim_sealed_secret does. created_at and log_id are not supplied by the insert.
void PostgresSecretsStore::record_secret_access(const sec::AccessLogRecord& record) const {
  // Its own pooled connection: never part of the writing operation's statements.
  auto client = take(*backend_);
  const PgParam params[] = {record.secret_uuid,
                            record.accessor,
                            std::string(sec::access_operation_word(record.operation)),
                            record.action_type,
                            record.purpose,
                            record.success,
                            record.error,
                            record.trace_id,
                            record.thought_id};
  run(client, "access_log insert",
      "INSERT INTO fenralens_secrets.access_log (secret_uuid, accessor, operation, action_type, "
      "purpose, success, error, trace_id, thought_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
      params);
}

std::vector<sec::AccessLogEntry> PostgresSecretsStore::get_access_logs(
    std::optional<std::string_view> secret_uuid, std::uint64_t limit) const {
  // A larger request is cut down silently: the caller gets at most kMaxListedRows entries and no
  // error.
  limit = std::min(limit, sec::kMaxListedRows);
  std::optional<std::string> uuid;
  // Parsed before a client is taken, so text that is not a uuid fails without using a connection.
  if (secret_uuid) uuid = sec::parse_uuid_text(*secret_uuid);
  auto client = take(*backend_);
  constexpr std::string_view kColumns =
      "SELECT log_id, secret_uuid::text, accessor, operation, action_type, purpose, success, "
      "error, trace_id, thought_id, created_at FROM fenralens_secrets.access_log ";
  // The two forms number their placeholders differently: with a uuid the limit is $2, without one
  // it is $1. Sorting by descending log_id puts the highest ids first, so the limit cuts off the
  // low ones.
  PgResult result = [&] {
    if (uuid) {
      const PgParam params[] = {*uuid, static_cast<std::int64_t>(limit)};
      return run(client, "get_access_logs",
                 std::string(kColumns) + "WHERE secret_uuid = $1 ORDER BY log_id DESC LIMIT $2",
                 params);
    }
    const PgParam params[] = {static_cast<std::int64_t>(limit)};
    return run(client, "get_access_logs", std::string(kColumns) + "ORDER BY log_id DESC LIMIT $1",
               params);
  }();
  std::vector<sec::AccessLogEntry> out;
  for (int row = 0; row < result.rows(); ++row) {
    sec::AccessLogEntry entry;
    // One label covers the whole entry. Columns read with an opt_ call may be NULL, secret_uuid
    // among them, since a failed store is logged without the id of a secret.
    decoded("access_log", [&] {
      entry.log_id = result.int64(row, 0);
      entry.secret_uuid = result.opt_text(row, 1);
      entry.accessor = result.text(row, 2);
      entry.operation = sec::access_operation_from_word(result.text(row, 3));
      entry.action_type = result.opt_text(row, 4);
      entry.purpose = result.opt_text(row, 5);
      entry.success = result.boolean(row, 6);
      entry.error = result.opt_text(row, 7);
      entry.trace_id = result.opt_text(row, 8);
      entry.thought_id = result.opt_text(row, 9);
      entry.created_at = result.instant(row, 10);
    });
    out.push_back(std::move(entry));
  }
  return out;
}

// Reads only the row whose config_id is 'global'.
sec::FilterConfig PostgresSecretsStore::get_filter_config() const {
  auto client = take(*backend_);
  const PgResult result =
      run(client, "get_filter_config",
          "SELECT config_id, config_value, version, updated_at, updated_by FROM "
          "fenralens_secrets.filter_config WHERE config_id = 'global'");
  // The default is built in memory and not written back, so until a first update each call returns
  // a fresh one stamped with the current time.
  if (result.rows() == 0) return sec::default_filter_config(base::Instant::now());
  sec::FilterConfig config;
  decoded("filter_config", [&] {
    config.config_id = result.text(0, 0);
    config.config_value = result.json(0, 1);
    config.version = result.int32(0, 2);
    config.updated_at = result.instant(0, 3);
    config.updated_by = result.text(0, 4);
  });
  return config;
}

// Inserts the configuration or replaces it in one statement, so there is no gap between looking
// for a row and writing it. The document replaces the old one whole; nothing is merged.
sec::FilterUpdateResult PostgresSecretsStore::update_filter_config(
    std::string_view config_id, const base::json::Value& new_config,
    std::string_view accessor) const {
  const std::string document = base::json::write_compact(new_config);
  auto client = take(*backend_);
  const PgParam params[] = {config_id, document, accessor};
  // A new config_id starts at version 1, and a conflict adds one to the stored number, so 4
  // becomes 5. The addition is done by the server under the row's lock, so two concurrent updates
  // get different versions. Either path returns exactly one row, which is why row 0 is read below
  // without a check.
  const PgResult result =
      run(client, "update_filter_config",
          "INSERT INTO fenralens_secrets.filter_config (config_id, config_value, version, "
          "updated_at, updated_by) VALUES ($1, $2::jsonb, 1, NOW(), $3) ON CONFLICT (config_id) DO "
          "UPDATE SET config_value = EXCLUDED.config_value, version = "
          "fenralens_secrets.filter_config.version + 1, updated_at = NOW(), updated_by = "
          "EXCLUDED.updated_by RETURNING version, updated_at",
          params);
  sec::FilterUpdateResult out;
  decoded("filter_config", [&] {
    out.new_version = result.int32(0, 0);
    out.updated_at = result.instant(0, 1);
  });
  return out;
}

std::vector<sec::SecretReference> PostgresSecretsStore::list_stored_secrets(
    std::uint64_t limit, const sec::SecretsListFilter& filter) const {
  limit = std::min(limit, sec::kMaxListedRows);
  // Conditions in a fixed order; only placeholder numbers are formatted into the text.
  std::vector<std::string> conditions;
  std::vector<PgParam> params;
  // The value is pushed before the text is built, so params.size() is already this value's
  // placeholder number. With only sensitivity and created_before set, the conditions are
  // "sensitivity_level = $1" and "created_at < $2", and the limit becomes $3.
  const auto add = [&](std::string_view condition, PgParam value) {
    params.push_back(std::move(value));
    conditions.push_back(std::string(condition) + std::to_string(params.size()));
  };
  if (filter.sensitivity) {
    add("sensitivity_level = $", std::string(sec::sensitivity_word(*filter.sensitivity)));
  }
  if (filter.pattern) add("detected_pattern = $", *filter.pattern);
  if (filter.source_message_id) add("source_message_id = $", *filter.source_message_id);
  // timestamptz holds microseconds and rounds a finer bound to the nearest one; rounded up
  // here, the bound compares as the instant it names.
  if (filter.created_after) {
    // Take a bound 0.4 microseconds after 12:00:00. Rounded to the nearest microsecond it would be
    // 12:00:00 itself and would let in a row stamped 12:00:00, which lies before the bound;
    // rounded up, it leaves that row out.
    add("created_at >= $", sec::round_bound_up(*filter.created_after, 1000));
  }
  if (filter.created_before) {
    // The same rounding works for the upper bound: a row stamped 12:00:00 does lie before a bound
    // 0.4 microseconds later, and it is kept only because the bound moves up.
    add("created_at < $", sec::round_bound_up(*filter.created_before, 1000));
  }
  // Stays empty when no filter is set, and the statement then lists all secrets up to the limit.
  std::string where;
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    where += (i == 0 ? "WHERE " : " AND ") + conditions[i];
  }
  // Must be pushed after the last condition, because the LIMIT placeholder takes its number from
  // the final size of params.
  params.emplace_back(static_cast<std::int64_t>(limit));
  const std::string sql = "SELECT " + std::string(kReferenceColumns) +
                          " FROM fenralens_secrets.secrets " + where +
                          " ORDER BY created_at DESC LIMIT $" + std::to_string(params.size());
  auto client = take(*backend_);
  const PgResult result = run(client, "list_stored_secrets", sql, params);
  std::vector<sec::SecretReference> out;
  for (int row = 0; row < result.rows(); ++row) out.push_back(reference_from_row(result, row));
  return out;
}

// All figures come from one statement, so they describe the same snapshot of the tables. The
// result is a single row whose columns are read by position below.
sec::SecretsStatsCounts PostgresSecretsStore::stats_counts() const {
  auto client = take(*backend_);
  const PgResult result = run(
      client, "get_service_stats",
      "SELECT (SELECT COUNT(*) FROM fenralens_secrets.secrets), "
      "(SELECT COUNT(*) FROM fenralens_secrets.filter_config WHERE config_value::text <> '{}'), "
      "(SELECT COUNT(*) FROM fenralens_secrets.access_log WHERE operation IN ('store', 'recall') "
      "AND created_at >= NOW() - INTERVAL '24 hours'), "
      "(SELECT MAX(updated_at) FROM fenralens_secrets.filter_config), "
      "(SELECT MAX(activated_at) FROM fenralens_secrets.master_key_meta WHERE deactivated_at IS "
      "NOT NULL), "
      "(SELECT COUNT(*) FROM fenralens_secrets.master_key_meta WHERE deactivated_at IS NOT NULL)");
  sec::SecretsStatsCounts out;
  decoded("stats", [&] {
    out.total_secrets = result.int64(0, 0);
    out.active_filters = result.int64(0, 1);
    // The window is the 24 hours before the query, not the calendar day, and it counts 'store' and
    // 'recall' log rows whether they succeeded or not.
    out.filter_matches_today = result.int64(0, 2);
    // MAX over no rows is NULL, so a database with no stored filter row gives an empty value here.
    out.last_filter_update = result.opt_instant(0, 3);
    out.last_rotation = result.opt_instant(0, 4);
    out.rotation_count = result.int64(0, 5);
  });
  return out;
}

// Stores the secret unless one with the same content HMAC exists, and returns the reference of
// whichever row holds that content. The flag in the outcome is true only when this call inserted
// the row. The database decides between concurrent claims, so no lookup comes first.
sec::ClaimOutcome PostgresSecretsStore::claim_sealed_secret(const sec::SealedClaim& claim) const {
  auto client = take(*backend_);
  std::vector<PgParam> params = sealed_params(claim);
  // These are $8 to $10: the detected pattern, the action list as JSON and the content HMAC.
  params.insert(params.end(), {"manual", actions_json(claim.auto_decapsulate_actions),
                               PgParam::bytes(claim.content_hmac)});
  PgResult inserted = [&] {
    try {
      // DO NOTHING covers a clash on content_hmac alone and then returns no row. A clash on
      // another constraint, such as the uuid, is still an error and goes to the handler below.
      return run(
          client, "try_claim_secret insert",
          "INSERT INTO fenralens_secrets.secrets (secret_uuid, encrypted_value, "
          "encryption_key_ref, salt, nonce, description, sensitivity_level, detected_pattern, "
          "auto_decapsulate_for_actions, content_hmac ) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, "
          "ARRAY(SELECT jsonb_array_elements_text($9::jsonb)), $10) ON CONFLICT (content_hmac) "
          "DO NOTHING RETURNING " +
              std::string(kReferenceColumns),
          params);
    } catch (const SecretsError& error) {
      // A failed insert is the one claim failure this store records.
      sec::AccessLogRecord failure;
      failure.accessor = claim.accessor;
      failure.operation = sec::AccessOperation::Store;
      failure.purpose = claim.description;
      failure.success = false;
      failure.error = error.what();
      try {
        // Takes a second client from the pool while this method still holds its first.
        record_secret_access(failure);
      } catch (const SecretsError&) {
        // The log is best effort: the insert's own failure is what the caller gets.
      }
      // The inner handler has finished by now, so this rethrows the insert's error, not one raised
      // while logging.
      throw;
    }
  }();
  // One row means that the insert happened; no rows means that another row already holds this
  // HMAC, and it is looked up next.
  if (inserted.rows() == 1) return sec::ClaimOutcome{true, reference_from_row(inserted, 0)};
  const PgParam lookup[] = {PgParam::bytes(claim.content_hmac)};
  const PgResult held = run(client, "try_claim_secret conflict-recovery",
                            "SELECT " + std::string(kReferenceColumns) +
                                " FROM fenralens_secrets.secrets WHERE content_hmac = $1",
                            lookup);
  // The holder may be deleted between the insert and this lookup, since they are separate
  // statements. That gives zero rows and an error instead of a made-up reference.
  if (held.rows() != 1) {
    throw SecretsError::backend("try_claim_secret conflict-recovery: expected one row, found " +
                                std::to_string(held.rows()));
  }
  return sec::ClaimOutcome{false, reference_from_row(held, 0)};
}

// Stores a row with fixed sensitivity "medium" and pattern "manual". Unlike claim_sealed_secret it
// supplies no content HMAC and has no ON CONFLICT clause, so equal content is not detected and any
// constraint it breaks comes back as a backend error.
void PostgresSecretsStore::insert_manual_secret(const sec::SealedRow& row,
                                                std::string_view description) const {
  auto client = take(*backend_);
  const PgParam params[] = {row.secret_uuid,
                            PgParam::bytes(row.encrypted_value),
                            row.encryption_key_ref,
                            PgParam::bytes(row.salt),
                            PgParam::bytes(row.nonce),
                            std::string(description),
                            "medium",
                            "manual"};
  run(client, "store_secret",
      "INSERT INTO fenralens_secrets.secrets (secret_uuid, encrypted_value, encryption_key_ref, "
      "salt, nonce, description, sensitivity_level, detected_pattern ) VALUES ($1, $2, $3, $4, "
      "$5, $6, $7, $8)",
      params);
}

// A description may belong to several secrets; the one created last is returned, and older ones
// can be reached only by uuid.
std::optional<sec::SealedRow> PostgresSecretsStore::newest_sealed_by_description(
    std::string_view description) const {
  auto client = take(*backend_);
  const PgParam params[] = {std::string(description)};
  return sealed_from_result(run(client, "retrieve_secret lookup",
                                "SELECT secret_uuid::text, encrypted_value, encryption_key_ref, "
                                "salt, nonce FROM fenralens_secrets.secrets WHERE description = "
                                "$1 ORDER BY created_at DESC LIMIT 1",
                                params));
}

std::optional<sec::SealedRow> PostgresSecretsStore::sealed_by_uuid(
    std::string_view secret_uuid) const {
  auto client = take(*backend_);
  const PgParam params[] = {std::string(secret_uuid)};
  return sealed_from_result(run(client, "recall_secret lookup",
                                "SELECT secret_uuid::text, encrypted_value, encryption_key_ref, "
                                "salt, nonce FROM fenralens_secrets.secrets WHERE secret_uuid = $1",
                                params));
}

// The server does the addition, so concurrent readers do not lose each other's counts. An unknown
// uuid updates nothing and is not reported. The context argument becomes the error label, which
// lets the caller name its own operation.
void PostgresSecretsStore::bump_access_count(std::string_view secret_uuid,
                                             std::string_view context) const {
  auto client = take(*backend_);
  const PgParam params[] = {std::string(secret_uuid)};
  run(client, context,
      "UPDATE fenralens_secrets.secrets SET last_accessed = NOW(), access_count = access_count + "
      "1 WHERE secret_uuid = $1",
      params);
}

// Returns false when no row had that uuid, so a second delete of the same secret is not an error.
bool PostgresSecretsStore::delete_secret(std::string_view secret_uuid) const {
  auto client = take(*backend_);
  const PgParam params[] = {std::string(secret_uuid)};
  return run(client, "forget_secret",
             "DELETE FROM fenralens_secrets.secrets WHERE secret_uuid = $1", params)
             .affected() > 0;
}

// Works like claim_sealed_secret, with the detection fields added and a third outcome for a uuid
// that is already in use. A failed insert is not written to the access log here.
sec::DetectedOutcome PostgresSecretsStore::store_detected_secret(
    const sec::SealedDetected& detected) const {
  const sec::SealedClaim& claim = detected.claim;
  auto client = take(*backend_);
  std::vector<PgParam> params = sealed_params(claim);
  // These are $8 to $13, in the order of the insert's columns from detected_pattern to
  // content_hmac.
  params.insert(params.end(),
                {detected.detected_pattern, detected.context_hint, detected.source_message_id,
                 actions_json(claim.auto_decapsulate_actions), detected.manual_access_only,
                 PgParam::bytes(claim.content_hmac)});
  sec::DetectedOutcome outcome;
  // The return type is spelled out because the lambda returns either a result or nullopt. Nullopt
  // stands for a taken uuid, while a result with no rows stands for content that is already
  // stored.
  std::optional<PgResult> inserted = [&]() -> std::optional<PgResult> {
    try {
      return client->exec(
          "INSERT INTO fenralens_secrets.secrets (secret_uuid, encrypted_value, "
          "encryption_key_ref, salt, nonce, description, sensitivity_level, detected_pattern, "
          "context_hint, source_message_id, auto_decapsulate_for_actions, manual_access_only, "
          "content_hmac ) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, "
          "ARRAY(SELECT jsonb_array_elements_text($11::jsonb)), $12, $13) ON CONFLICT "
          "(content_hmac) DO NOTHING RETURNING " +
              std::string(kReferenceColumns),
          params);
    } catch (const PgError& error) {
      const std::string text = error.what();
      // SQLSTATE 23505 is a unique violation. The constraint name is checked as well, so that only
      // a clash on the primary key is reported as UuidTaken and any other one stays an error.
      if (error.sqlstate() == "23505" && text.find("secrets_pkey") != std::string::npos) {
        return std::nullopt;
      }
      throw SecretsError::backend("store_detected_secret insert: " + text);
    }
  }();
  if (!inserted) {
    // The outcome carries no reference in this case: the row with that uuid belongs to some other
    // secret.
    outcome.kind = sec::DetectedOutcome::Kind::UuidTaken;
    return outcome;
  }
  if (inserted->rows() == 1) {
    outcome.kind = sec::DetectedOutcome::Kind::Stored;
    outcome.reference = reference_from_row(*inserted, 0);
    return outcome;
  }
  const PgParam lookup[] = {PgParam::bytes(claim.content_hmac)};
  const PgResult held = run(client, "store_detected_secret conflict-recovery",
                            "SELECT " + std::string(kReferenceColumns) +
                                " FROM fenralens_secrets.secrets WHERE content_hmac = $1",
                            lookup);
  // As in claim_sealed_secret, the row may have gone since the insert met it, and then the call
  // fails.
  if (held.rows() != 1) {
    throw SecretsError::backend(
        "store_detected_secret conflict-recovery: expected one row, found " +
        std::to_string(held.rows()));
  }
  outcome.kind = sec::DetectedOutcome::Kind::AlreadyClaimed;
  outcome.reference = reference_from_row(held, 0);
  return outcome;
}

// Adds a software key and, if no other key is active, activates it in the same transaction.
// Returns Activated in that case, Staged when another key is active and this one waits for
// commit_resealed, and LostFirstUse when a concurrent first rotation won.
sec::StagedKey PostgresSecretsStore::stage_software_master_key(std::string_view key_ref) const {
  auto client = take(*backend_);
  const PgParam params[] = {std::string(key_ref)};
  // Stands outside the try block: if BEGIN fails there is no transaction to roll back.
  run(client, "begin rotate tx", "BEGIN");
  try {
    // The new row has no activated_at, so it is not active until a later UPDATE sets it.
    run(client, "rotate_master_key insert",
        "INSERT INTO fenralens_secrets.master_key_meta (key_ref, key_kind, descriptor, "
        "created_at) VALUES ($1, 'software', NULL, NOW())",
        params);
    const std::int64_t others = decoded("rotate count", [&] {
      return run(client, "rotate count",
                 "SELECT COUNT(*)::bigint FROM fenralens_secrets.master_key_meta WHERE "
                 "activated_at IS NOT NULL AND deactivated_at IS NULL AND key_ref != $1",
                 params)
          .int64(0, 0);
    });
    // Two first rotations can both count zero, because neither sees the other's uncommitted
    // activation. The count alone cannot settle that race; the unique violations handled below do.
    if (others == 0) {
      try {
        client->exec(
            "UPDATE fenralens_secrets.master_key_meta SET activated_at = NOW() WHERE key_ref = "
            "$1",
            params);
      } catch (const PgError& error) {
        // Needed before the return below, which leaves without passing through the outer handler
        // and would otherwise give the pool a client still inside a transaction. It also removes
        // the staged row.
        client->exec("ROLLBACK");
        if (error.sqlstate() == "23505") return converge_on_winner();
        throw SecretsError::backend(std::string("rotate activate: ") + error.what());
      }
    }
    try {
      client->exec("COMMIT");
    } catch (const PgError& error) {
      // A unique violation can also surface at COMMIT, when the constraint is deferred. It means a
      // lost race only if this call tried to activate its key. The failed COMMIT has already ended
      // the transaction, so no ROLLBACK is needed.
      if (others == 0 && error.sqlstate() == "23505") return converge_on_winner();
      throw SecretsError::backend(std::string("rotate commit: ") + error.what());
    }
    return others == 0 ? sec::StagedKey::Activated : sec::StagedKey::Staged;
  } catch (const SecretsError&) {
    try {
      client->exec("ROLLBACK");
    } catch (const PgError&) {
      // The connection already left the transaction; the first failure is what matters.
    }
    throw;
  }
}

// Only stages the key: the row is written by a single statement and is not activated, even when no
// other key is active. The descriptor is what active_master_key_row later returns for it.
void PostgresSecretsStore::stage_hardware_master_key(std::string_view key_ref,
                                                     std::string_view descriptor) const {
  auto client = take(*backend_);
  const PgParam params[] = {std::string(key_ref), std::string(descriptor)};
  run(client, "migrate_to_hardware_key insert",
      "INSERT INTO fenralens_secrets.master_key_meta (key_ref, key_kind, descriptor, "
      "created_at) VALUES ($1, 'hardware', $2, NOW())",
      params);
}

// Loads all the secrets into memory at once, in no particular order. Each row's nonce matters
// later, because commit_resealed uses the nonce that was loaded to tell whether the row has
// changed since.
std::vector<sec::SealedRow> PostgresSecretsStore::load_all_sealed() const {
  auto client = take(*backend_);
  const PgResult result = run(client, "reencrypt_all load",
                              "SELECT secret_uuid::text, encrypted_value, encryption_key_ref, "
                              "salt, nonce FROM fenralens_secrets.secrets");
  std::vector<sec::SealedRow> out;
  out.reserve(result.rows());
  for (int row = 0; row < result.rows(); ++row) out.push_back(sealed_at(result, row));
  return out;
}

// Writes one batch of re-encrypted rows, and optionally the switch to the new key, as a single
// transaction: either all of it is kept or none. Returns the number of rows really updated, which
// can be smaller than the batch. An empty batch with switch_keys set is valid and only switches
// the key.
std::uint64_t PostgresSecretsStore::commit_resealed(std::string_view key_ref,
                                                    std::span<const sec::ResealedRow> rows,
                                                    bool switch_keys) const {
  auto client = take(*backend_);
  run(client, switch_keys ? "begin key-flip tx" : "begin chunk tx", "BEGIN");
  try {
    std::uint64_t written = 0;
    for (const sec::ResealedRow& row : rows) {
      const PgParam params[] = {PgParam::bytes(row.encrypted_value),
                                std::string(key_ref),
                                PgParam::bytes(row.salt),
                                PgParam::bytes(row.nonce),
                                row.secret_uuid,
                                PgParam::bytes(row.loaded_nonce)};
      // The nonce condition makes the write conditional on the row being as it was when loaded. If
      // one of three rows was deleted or resealed in the meantime, its UPDATE matches nothing and
      // the total is 2. The newer data is left alone.
      written += static_cast<std::uint64_t>(
          run(client, "reencrypt update",
              "UPDATE fenralens_secrets.secrets SET encrypted_value = $1, encryption_key_ref = $2, "
              "salt = $3, nonce = $4 WHERE secret_uuid = $5 AND nonce = $6",
              params)
              .affected());
    }
    if (switch_keys) {
      const PgParam target[] = {std::string(key_ref)};
      // Old keys go first, so the transaction never has two active keys at once. The condition
      // also matches keys that were staged but never activated, so those are retired too.
      run(client, "deactivate old key",
          "UPDATE fenralens_secrets.master_key_meta SET deactivated_at = NOW(), rotated_to = $1 "
          "WHERE deactivated_at IS NULL AND key_ref != $1",
          target);
      // COALESCE keeps an activation time that is already set, so a key activated earlier does not
      // appear younger after the switch.
      run(client, "activate new key",
          "UPDATE fenralens_secrets.master_key_meta SET activated_at = COALESCE(activated_at, "
          "NOW()) WHERE key_ref = $1",
          target);
    }
    // Inside the try block, so a failed COMMIT is rethrown and no count is returned for rows that
    // were not kept.
    run(client, switch_keys ? "commit key-flip" : "commit chunk", "COMMIT");
    return written;
  } catch (const SecretsError&) {
    try {
      client->exec("ROLLBACK");
    } catch (const PgError&) {
      // The connection already left the transaction; the first failure is what matters.
    }
    throw;
  }
}

// Succeeds if the pool can hand out a client and throws the "pool: ..." error otherwise.
void PostgresSecretsStore::probe() const {
  // The connection goes back to the pool at once: no statement runs on it.
  [[maybe_unused]] const auto client = take(*backend_);
}

void PostgresSecretsStore::decapsulate_secrets_in_parameters() const {
  throw SecretsError::internal(
      "decapsulate_secrets_in_parameters requires v0.6.2 pipeline orchestration");
}

std::shared_ptr<const store::secrets::SecretsStore> make_secrets_store(
    std::shared_ptr<PostgresBackend> backend) {
  // The store is returned as const, which suits its interface: the methods are const and change
  // the database, not the object.
  return std::make_shared<PostgresSecretsStore>(std::move(backend));
}

}  // namespace fenra::store::postgres
