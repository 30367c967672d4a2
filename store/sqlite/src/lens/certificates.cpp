// The certificate store on SQLite: every operation on the writer connection under its mutex, on
// the calling thread; the upsert inside one IMMEDIATE transaction, rolled back on any failure
// before the connection is unlocked. Instants are six-digit UTC text with "Z".

#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "fenra/store/certificates.hpp"
#include "fenra/store/service_tokens.hpp"
#include "fenra/store/common/audit/audit_rows.hpp"
#include "fenra/store/common/lens/lens_columns.hpp"
#include "fenra/store/common/lens/wa_cert_rows.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/area_stores.hpp"
#include "lens_rows.hpp"

namespace fenra::store::sqlite {

namespace {

using namespace lens;  // the record, its vocabularies and the service error
using lens::detail::kWaCertErrors;
namespace ld = lens::detail;

// Unique and primary-key violations are conflicts ("{} UNIQUE: {}"), a foreign-key violation
// too ("{} FK: {}"), any other constraint violation an invalid argument, everything else a
// backend failure.
LensServiceError map_sqlite_keyed_store_error(const SqliteError& error, std::string_view context,
                                              const ServiceErrors& errors) {
  const std::string op(context);
  // The cases are extended result codes, so error.code() has to carry the extended code for
  // unique, primary-key and foreign-key violations to be told apart.
  switch (error.code()) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      return errors.conflict(op + " UNIQUE: " + error.what());
    case SQLITE_CONSTRAINT_FOREIGNKEY:
      return errors.conflict(op + " FK: " + error.what());
    default:
      break;
  }
  // The low byte of an extended code is its primary code. A NOT NULL violation is 1299, or 0x513;
  // masked it gives 0x13, which is 19, SQLITE_CONSTRAINT.
  if ((error.code() & 0xff) == SQLITE_CONSTRAINT) {
    return errors.invalid_argument(op + ": " + error.what());
  }
  return errors.backend(op + ": " + error.what());
}

// Runs one database action and hands back its result unchanged, turning a SqliteError into the
// service error labelled with the context. Other exceptions pass through untouched, so a decoding
// error raised inside a step keeps its own text. The default error family is the certificate one;
// revocation code has to pass kRevocationErrors itself.
template <typename F>
decltype(auto) step(std::string_view context, F&& fn, const ServiceErrors& errors = kWaCertErrors) {
  try {
    return std::forward<F>(fn)();
  } catch (const SqliteError& error) {
    throw map_sqlite_keyed_store_error(error, context, errors);
  }
}

// Looks the column up by name and passes its index to the reader callback, so the decoders below
// do not depend on the order of the SELECT list.
template <typename F>
auto column(const Statement& row, std::string_view name, F&& read) {
  return detail::sqlite_column(row, name, kWaCertErrors, std::forward<F>(read));
}
std::string text(const Statement& row, std::string_view name) {
  return column(row, name, [&](int i) { return row.column_text(i); });
}
std::optional<std::string> optional_text(const Statement& row, std::string_view name) {
  return column(row, name, [&](int i) { return row.column_optional_text(i); });
}
// SQL NULL becomes an absent value; text that is present has to parse as JSON or the whole row
// fails to decode.
std::optional<base::json::Value> optional_json(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  return ld::parse_json_text(*raw, kWaCertErrors);
}

// Role and token type are read and checked before the other columns, although token_type comes
// late in the insert order. An unknown word in either is therefore reported ahead of a fault in,
// say, wa_id. No partly filled record escapes, because each failure throws.
WaCert decode_wa_cert(const Statement& row) {
  WaCert c;
  const std::string role = text(row, "role");
  const auto parsed_role = lens::parse_wa_role(role);
  if (!parsed_role) throw kWaCertErrors.backend("decode role: unknown vocabulary `" + role + "`");
  c.role = *parsed_role;
  const std::string token_type = text(row, "token_type");
  const auto parsed_type = lens::parse_wa_token_type(token_type);
  if (!parsed_type) {
    throw kWaCertErrors.backend("decode token_type: unknown vocabulary `" + token_type + "`");
  }
  c.token_type = *parsed_type;
  // The remaining columns in table order, each parsed as it is read: the first that cannot be
  // read or parsed is the one reported.
  c.wa_id = text(row, "wa_id");
  c.name = text(row, "name");
  c.pubkey = text(row, "pubkey");
  c.jwt_kid = text(row, "jwt_kid");
  c.password_hash = optional_text(row, "password_hash");
  c.api_key_hash = optional_text(row, "api_key_hash");
  c.oauth_provider = optional_text(row, "oauth_provider");
  c.oauth_external_id = optional_text(row, "oauth_external_id");
  c.oauth_links = optional_json(optional_text(row, "oauth_links"));
  c.veilid_id = optional_text(row, "veilid_id");
  // Any nonzero integer reads as true: 0 is false, 1 is true, and a 2 would be true as well. The
  // upsert writes just 0 or 1.
  c.auto_minted = column(row, "auto_minted", [&](int i) { return row.column_int64(i) != 0; });
  c.parent_wa_id = optional_text(row, "parent_wa_id");
  c.parent_signature = optional_text(row, "parent_signature");
  // Scopes have no absent state, so the text goes straight to the parser instead of through
  // optional_json like the other JSON columns.
  c.scopes = ld::parse_json_text(text(row, "scopes"), kWaCertErrors);
  c.custom_permissions = optional_json(optional_text(row, "custom_permissions"));
  c.adapter_id = optional_text(row, "adapter_id");
  c.adapter_name = optional_text(row, "adapter_name");
  c.adapter_metadata = optional_json(optional_text(row, "adapter_metadata"));
  c.created = ld::parse_datetime_text(text(row, "created"), kWaCertErrors);
  if (const auto last_login = optional_text(row, "last_login")) {
    c.last_login = ld::parse_datetime_text(*last_login, kWaCertErrors);
  }
  c.active = column(row, "active", [&](int i) { return row.column_int64(i) != 0; });
  return c;
}

// Shares ownership of the backend, so the connection outlives every store built on it. Values to
// be written are encoded before the writer task starts, which keeps the mutex hold short and means
// an encoding failure has no transaction to undo. Rows are decoded inside the task, because a
// statement is tied to the connection it was prepared on.
class SqliteWaCertStore final : public lens::WaCertStore {
 public:
  explicit SqliteWaCertStore(std::shared_ptr<SqliteBackend> backend)
      : backend_(std::move(backend)) {}

  // Inserts the certificate, or updates the existing row with the same wa_id. That is the one
  // conflict the statement absorbs; a clash on another unique column still throws and comes out as
  // a conflict error.
  void write_wa_cert(const WaCert& c) override {
    const auto oauth_links = ld::json_encode(c.oauth_links);
    const std::string scopes = ld::json_encode(c.scopes);
    const auto custom_permissions = ld::json_encode(c.custom_permissions);
    const auto adapter_metadata = ld::json_encode(c.adapter_metadata);
    const std::string created = store::micros_text(c.created);
    std::optional<std::string> last_login;
    if (c.last_login) last_login = store::micros_text(*c.last_login);
    // The column list has to name 23 columns in exactly the order of the binds below: role is ?3,
    // token_type ?20, active ?23. In the update list, "excluded" is SQLite's name for the row that
    // could not be inserted, so the new values replace the stored ones.
    const std::string sql =
        "INSERT INTO fenralens_wa_cert (" + std::string(ld::kWaCertColumns) +
        ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
        "?18, ?19, ?20, ?21, ?22, ?23) ON CONFLICT(wa_id) DO UPDATE SET " +
        ld::wa_cert_update_list("excluded");
    backend_->run_writer_task([&](Connection& db) {
      // IMMEDIATE takes the write lock here, so contention with another writer shows up at this
      // step and not halfway through the upsert.
      step("upsert_wa_cert begin", [&] { db.execute_batch("BEGIN IMMEDIATE"); });
      // Created after BEGIN has succeeded, since a failed BEGIN leaves nothing to roll back. An
      // exception from the insert or the commit unwinds through this guard while the task still
      // holds the connection.
      detail::RollbackGuard guard(db);
      step("upsert_wa_cert insert", [&] {
        // The statement lives inside this lambda, so it is destroyed before COMMIT runs.
        Statement statement = db.prepare_uncached(sql);
        statement.bind(1, c.wa_id)
            .bind(2, c.name)
            .bind(3, lens::wa_role_word(c.role))
            .bind(4, c.pubkey)
            .bind(5, c.jwt_kid)
            .bind(6, c.password_hash)
            .bind(7, c.api_key_hash)
            .bind(8, c.oauth_provider)
            .bind(9, c.oauth_external_id)
            .bind(10, oauth_links)
            .bind(11, c.veilid_id)
            .bind(12, std::int64_t{c.auto_minted ? 1 : 0})
            .bind(13, c.parent_wa_id)
            .bind(14, c.parent_signature)
            .bind(15, scopes)
            .bind(16, custom_permissions)
            .bind(17, c.adapter_id)
            .bind(18, c.adapter_name)
            .bind(19, adapter_metadata)
            .bind(20, lens::wa_token_type_word(c.token_type))
            .bind(21, created)
            .bind(22, last_login)
            .bind(23, std::int64_t{c.active ? 1 : 0});
        statement.run();
      });
      step("upsert_wa_cert commit", [&] { db.execute_batch("COMMIT"); });
    });
  }

  // Returns whether a row has this wa_id, not whether the flag differed: SQLite counts matched
  // rows, so activating an already active certificate also returns true.
  bool write_active(std::string_view wa_id, bool active) override {
    return update("set_active", "UPDATE fenralens_wa_cert SET active = ?1 WHERE wa_id = ?2",
                  [&](Statement& s) { s.bind(1, std::int64_t{active ? 1 : 0}).bind(2, wa_id); });
  }

  bool write_last_login(std::string_view wa_id, base::Instant at) override {
    // Kept in a local because the bind callback captures it by reference; update() binds and runs
    // the statement before it returns, so the text lives long enough.
    const std::string stamp = store::micros_text(at);
    return update("update_last_login",
                  "UPDATE fenralens_wa_cert SET last_login = ?1 WHERE wa_id = ?2",
                  [&](Statement& s) { s.bind(1, stamp).bind(2, wa_id); });
  }

  // Lists active certificates of one role, newest first, with wa_id settling ties so that the
  // order is fixed. Sorting created as text matches time order because the format has a fixed
  // width: 10:00:00.000002Z sorts after 10:00:00.000001Z. The limit is bound as given; SQLite
  // returns no rows for 0 and treats a negative value as no limit.
  std::vector<WaCert> select_by_role(WaRole role, std::int64_t limit) override {
    const std::string sql = "SELECT " + std::string(ld::kWaCertColumns) +
                            " FROM fenralens_wa_cert WHERE role = ?1 AND active = 1 ORDER BY "
                            "created DESC, wa_id DESC LIMIT ?2";
    // The writer connection serves the listing so that it sees every committed upsert at once;
    // the lock is held until the last row is read.
    return backend_->run_writer_task([&](Connection& db) {
      // The optional lets the statement be prepared inside a labelled step and stay alive for the
      // row loop.
      std::optional<Statement> statement;
      step("list_by_role prepare", [&] { statement.emplace(db.prepare_uncached(sql)); });
      step("list_by_role query", [&] { statement->bind(1, lens::wa_role_word(role)).bind(2, limit); });
      std::vector<WaCert> out;
      // Just the stepping is wrapped here; decoding reports through its own column and parse
      // errors. One row that cannot be decoded throws and discards the rows gathered so far.
      while (step("list_by_role row", [&] { return statement->step(); })) {
        out.push_back(decode_wa_cert(*statement));
      }
      return out;
    });
  }

  // Both halves of the pair have to match. A certificate with NULL in either column is not found
  // this way, since NULL equals nothing in SQL. The first matching row is returned.
  std::optional<WaCert> find_by_oauth_pair(std::string_view provider,
                                           std::string_view external_id) override {
    const std::string sql = "SELECT " + std::string(ld::kWaCertColumns) +
                            " FROM fenralens_wa_cert WHERE oauth_provider = ?1 AND "
                            "oauth_external_id = ?2";
    return backend_->run_writer_task([&](Connection& db) {
      return step("get_by_oauth", [&]() -> std::optional<WaCert> {
        Statement statement = db.prepare_uncached(sql);
        statement.bind(1, provider).bind(2, external_id);
        if (!statement.step()) return std::nullopt;
        return decode_wa_cert(statement);
      });
    });
  }

 private:
  // Shared body of the two single-column setters: the caller supplies the SQL and a callback that
  // binds its parameters. The lone UPDATE commits by itself, so no explicit transaction is opened.
  template <typename Bind>
  bool update(std::string_view context, const char* sql, Bind&& bind) {
    return backend_->run_writer_task([&](Connection& db) {
      return step(context, [&] {
        Statement statement = db.prepare_uncached(sql);
        bind(statement);
        statement.run();
        // Read inside the same writer task, before another statement on this connection can
        // replace the count.
        return db.changes() > 0;
      });
    });
  }

  // A column name cannot be a bound parameter, so key is spliced into the SQL and has to be a
  // column of the table; the value is bound. Each distinct key gives its own SQL text and thus its
  // own prepared statement. The first matching row is returned, and no match gives an empty
  // result.
  std::optional<WaCert> find_by(std::string_view context, std::string_view key,
                                std::string_view value) override {
    const std::string sql = "SELECT " + std::string(ld::kWaCertColumns) +
                            " FROM fenralens_wa_cert WHERE " + std::string(key) + " = ?1";
    return backend_->run_writer_task([&](Connection& db) {
      return step(context, [&]() -> std::optional<WaCert> {
        // Every authenticated request looks its caller up here: the statement is kept prepared
        // on the connection rather than parsed again each time.
        Statement statement = db.prepare(sql);
        statement.bind(1, value);
        if (!statement.step()) return std::nullopt;
        return decode_wa_cert(statement);
      });
    });
  }

  std::shared_ptr<SqliteBackend> backend_;
};

// The service-token revocations share the writer connection and the keyed error rule.
RevokedServiceToken decode_revoked_service_token_row(const Statement& row) {
  // Wraps the column read with the revocation error family, because the text() helper above is
  // tied to the certificate errors.
  const auto read = [&](std::string_view name) {
    return detail::sqlite_column(row, name, kRevocationErrors,
                                 [&](int i) { return row.column_text(i); });
  };
  RevokedServiceToken t;
  t.token_hash = read("token_hash");
  const std::string revoked_at = read("revoked_at");
  t.revoked_by = read("revoked_by");
  t.reason = read("reason");
  // Parsed after all four columns are read, so an unreadable reason is reported before a malformed
  // revoked_at.
  t.revoked_at = ld::parse_datetime_text(revoked_at, kRevocationErrors);
  return t;
}

// Its overrides are private, so callers reach them through the base class and not through this
// type. Each step passes kRevocationErrors explicitly, as the default would label failures as
// certificate errors.
class SqliteRevocationStore final : public lens::RevokedServiceTokenStore {
 public:
  explicit SqliteRevocationStore(std::shared_ptr<SqliteBackend> backend)
      : backend_(std::move(backend)) {}

 private:
  // Revoking the same token hash twice is not an error: the second insert does nothing, and the
  // time, revoker and reason of the first revocation stay. The single statement needs no explicit
  // transaction.
  void insert(const RevokedServiceToken& t) override {
    const std::string revoked_at = store::micros_text(t.revoked_at);
    backend_->run_writer_task([&](Connection& db) {
      step("record_revocation", [&] {
        Statement statement = db.prepare_uncached(
            "INSERT INTO fenralens_revoked_service_tokens (token_hash, revoked_at, revoked_by, "
            "reason) VALUES (?1, ?2, ?3, ?4) ON CONFLICT (token_hash) DO NOTHING");
        statement.bind(1, t.token_hash).bind(2, revoked_at).bind(3, t.revoked_by).bind(4, t.reason);
        statement.run();
      }, kRevocationErrors);
    });
  }

  // Returns every revocation with no limit; without an ORDER BY the order of the rows is not
  // promised.
  std::vector<RevokedServiceToken> select_all() override {
    const std::string sql =
        "SELECT " + std::string(kRevocationColumns) + " FROM fenralens_revoked_service_tokens";
    return backend_->run_writer_task([&](Connection& db) {
      std::optional<Statement> statement;
      step("list_revocations prepare", [&] { statement.emplace(db.prepare_uncached(sql)); },
           kRevocationErrors);
      std::vector<RevokedServiceToken> out;
      while (step("list_revocations row", [&] { return statement->step(); }, kRevocationErrors)) {
        out.push_back(decode_revoked_service_token_row(*statement));
      }
      return out;
    });
  }

  std::optional<RevokedServiceToken> find(std::string_view token_hash) override {
    const std::string sql = "SELECT " + std::string(kRevocationColumns) +
                            " FROM fenralens_revoked_service_tokens WHERE token_hash = ?1";
    return backend_->run_writer_task([&](Connection& db) {
      // Declared outside the step because the row is decoded after the step has returned, while
      // the statement is still positioned on it.
      std::optional<Statement> statement;
      const bool found = step("check_revocation query", [&] {
        statement.emplace(db.prepare_uncached(sql));
        statement->bind(1, token_hash);
        return statement->step();
      }, kRevocationErrors);
      // Both returns spell out the optional type because the lambda's return type is deduced and
      // the two have to agree.
      if (!found) return std::optional<RevokedServiceToken>();
      return std::optional<RevokedServiceToken>(decode_revoked_service_token_row(*statement));
    });
  }

  std::shared_ptr<SqliteBackend> backend_;
};

}  // namespace

// The store classes are local to this source file, so callers get them through these factories and
// see just the interface. The new store keeps its share of the backend.
std::unique_ptr<lens::WaCertStore> make_wa_cert_store(std::shared_ptr<SqliteBackend> backend) {
  return std::make_unique<SqliteWaCertStore>(std::move(backend));
}

std::unique_ptr<lens::RevokedServiceTokenStore> make_revocation_store(
    std::shared_ptr<SqliteBackend> backend) {
  return std::make_unique<SqliteRevocationStore>(std::move(backend));
}

}  // namespace fenra::store::sqlite
