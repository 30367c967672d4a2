// The certificate store on PostgreSQL: one pooled connection per call, one statement in
// autocommit. The parent reference is deferred to the statement's own commit, so a missing
// parent fails that same statement.

#include <string>
#include <utility>
#include <vector>

#include "fenra/codecs/detail/walk.hpp"
#include "fenra/store/certificates.hpp"
#include "fenra/store/service_tokens.hpp"
#include "fenra/store/common/lens/lens_columns.hpp"
#include "fenra/store/common/lens/wa_cert_rows.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/area_stores.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "lens_rows.hpp"

namespace fenra::store::postgres {

namespace {

using namespace lens;  // the record, its vocabularies and the service error
using lens::detail::kWaCertErrors;
namespace ld = lens::detail;

// The revocation table has no foreign key, so one rule serves both of this file's stores.
LensServiceError map_pg_wa_cert_error(const PgError& error, std::string_view context,
                                      const ServiceErrors& errors = kWaCertErrors) {
  // The operation leads the message and the kind of violation follows, so a missing parent on a
  // write reads "upsert_wa_cert FK: " and then the server's text. The errors argument decides
  // which service the error is reported for.
  const std::string op(context);
  const auto& state = error.sqlstate();
  if (state == "23502") return errors.invalid_argument(op + " NOT NULL: " + error.what());
  if (state == "23503") return errors.conflict(op + " FK: " + error.what());
  // The upsert absorbs a clash on wa_id only, so a duplicate in another unique column of the table
  // arrives here as a conflict.
  if (state == "23505") return errors.conflict(op + " UNIQUE: " + error.what());
  if (state == "23514") return errors.invalid_argument(op + " CHECK: " + error.what());
  return errors.backend(op + ": " + error.what());
}

// Fixes the certificate errors for each column read in this decoder. The revocation decoder
// further down has its own reader, because its failures belong to another service.
template <typename F>
decltype(auto) decoded(std::string_view column, F&& read) {
  return detail::pg_column(column, kWaCertErrors, std::forward<F>(read));
}

// Puts the keys of a JSON value in the codec's order, in place. An absent value passes through, so
// a nullable column stays absent instead of becoming an empty object.
std::optional<base::json::Value> ordered(std::optional<base::json::Value> value) {
  if (value) codecs::detail::order_keys(*value);
  return value;
}

// Builds a certificate from one row, by column name. The role and the token type come first, so a
// word outside their vocabularies is reported ahead of a fault in a later column.
WaCert decode_wa_cert_pg(const PgResult& r, int row) {
  WaCert c;
  const std::string role = decoded("role", [&] { return r.text(row, "role"); });
  const auto parsed_role = lens::parse_wa_role(role);
  // An unknown word fails the read with the word quoted; there is no fallback role or token type,
  // so a certificate is not returned with a role its row does not state.
  if (!parsed_role) throw kWaCertErrors.backend("decode role: unknown vocabulary `" + role + "`");
  c.role = *parsed_role;
  const std::string type = decoded("token_type", [&] { return r.text(row, "token_type"); });
  const auto parsed_type = lens::parse_wa_token_type(type);
  if (!parsed_type) {
    throw kWaCertErrors.backend("decode token_type: unknown vocabulary `" + type + "`");
  }
  c.token_type = *parsed_type;
  c.wa_id = decoded("wa_id", [&] { return r.text(row, "wa_id"); });
  c.name = decoded("name", [&] { return r.text(row, "name"); });
  c.pubkey = decoded("pubkey", [&] { return r.text(row, "pubkey"); });
  c.jwt_kid = decoded("jwt_kid", [&] { return r.text(row, "jwt_kid"); });
  c.password_hash = decoded("password_hash", [&] { return r.opt_text(row, "password_hash"); });
  c.api_key_hash = decoded("api_key_hash", [&] { return r.opt_text(row, "api_key_hash"); });
  c.oauth_provider = decoded("oauth_provider", [&] { return r.opt_text(row, "oauth_provider"); });
  c.oauth_external_id =
      decoded("oauth_external_id", [&] { return r.opt_text(row, "oauth_external_id"); });
  c.oauth_links = decoded("oauth_links", [&] { return ordered(r.opt_json(row, "oauth_links")); });
  c.veilid_id = decoded("veilid_id", [&] { return r.opt_text(row, "veilid_id"); });
  c.auto_minted = decoded("auto_minted", [&] { return r.boolean(row, "auto_minted"); });
  c.parent_wa_id = decoded("parent_wa_id", [&] { return r.opt_text(row, "parent_wa_id"); });
  c.parent_signature =
      decoded("parent_signature", [&] { return r.opt_text(row, "parent_signature"); });
  // Unlike the other JSON columns, scopes is a required value and not an optional one, so
  // ordered() does not fit and the keys are put in order directly.
  c.scopes = decoded("scopes", [&] {
    base::json::Value value = r.json(row, "scopes");
    codecs::detail::order_keys(value);
    return value;
  });
  c.custom_permissions =
      decoded("custom_permissions", [&] { return ordered(r.opt_json(row, "custom_permissions")); });
  c.adapter_id = decoded("adapter_id", [&] { return r.opt_text(row, "adapter_id"); });
  c.adapter_name = decoded("adapter_name", [&] { return r.opt_text(row, "adapter_name"); });
  c.adapter_metadata =
      decoded("adapter_metadata", [&] { return ordered(r.opt_json(row, "adapter_metadata")); });
  c.created = decoded("created", [&] { return r.instant(row, "created"); });
  c.last_login = decoded("last_login", [&] { return r.opt_instant(row, "last_login"); });
  c.active = decoded("active", [&] { return r.boolean(row, "active"); });
  return c;
}

// Takes a client and turns a pool failure into the calling store's own error, marked "pool: " to
// tell it from a failed statement.
PgPool::Client pooled(PostgresBackend& backend, const ServiceErrors& errors) {
  try {
    return backend.client();
  } catch (const store::StoreError& error) {
    throw errors.backend(std::string("pool: ") + error.what());
  }
}

// The one place where both stores run SQL, so each PgError from a statement goes through the same
// mapping. The client stays with the caller, who keeps it while the result is read.
PgResult exec(PgPool::Client& client, std::string_view context, const std::string& text,
              const std::vector<PgParam>& params, const ServiceErrors& errors) {
  try {
    return client->exec(text, params);
  } catch (const PgError& error) {
    throw map_pg_wa_cert_error(error, context, errors);
  }
}

class PostgresWaCertStore final : public lens::WaCertStore {
 public:
  explicit PostgresWaCertStore(std::shared_ptr<PostgresBackend> backend)
      : backend_(std::move(backend)) {}

  // Writes the whole certificate: a new wa_id is inserted, and an existing one has its columns
  // replaced from the record passed in. Callers who mean to change one field must therefore pass
  // the others as they should remain, or use the narrower updates below.
  void write_wa_cert(const WaCert& c) override {
    // The order is that of kWaCertColumns and binds to $1 through $23: the role is third, and the
    // token type is twentieth, after the adapter's metadata. A column added to the list needs a
    // value at the same position here and one more placeholder below.
    const std::vector<PgParam> params = {PgParam(c.wa_id),
                                         PgParam(c.name),
                                         PgParam(lens::wa_role_word(c.role)),
                                         PgParam(c.pubkey),
                                         PgParam(c.jwt_kid),
                                         PgParam(c.password_hash),
                                         PgParam(c.api_key_hash),
                                         PgParam(c.oauth_provider),
                                         PgParam(c.oauth_external_id),
                                         PgParam(ld::json_encode(c.oauth_links)),
                                         PgParam(c.veilid_id),
                                         PgParam(c.auto_minted),
                                         PgParam(c.parent_wa_id),
                                         PgParam(c.parent_signature),
                                         PgParam(ld::json_encode(c.scopes)),
                                         PgParam(ld::json_encode(c.custom_permissions)),
                                         PgParam(c.adapter_id),
                                         PgParam(c.adapter_name),
                                         PgParam(ld::json_encode(c.adapter_metadata)),
                                         PgParam(lens::wa_token_type_word(c.token_type)),
                                         PgParam(c.created),
                                         PgParam(c.last_login),
                                         PgParam(c.active)};
    // EXCLUDED is PostgreSQL's name for the row that the insert proposed, so the update list
    // copies the new values over the stored ones. The conflict target requires wa_id to be unique.
    const std::string sql =
        "INSERT INTO fenralens.wa_cert (" + std::string(ld::kWaCertColumns) +
        ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, "
        "$18, $19, $20, $21, $22, $23) ON CONFLICT (wa_id) DO UPDATE SET " +
        ld::wa_cert_update_list("EXCLUDED");
    auto client = connection();
    run(client, "upsert_wa_cert", sql, params);
  }

  bool write_active(std::string_view wa_id, bool active) override {
    auto client = connection();
    // The count is of rows matched, not of rows changed: setting active on a certificate that is
    // already active returns true, and false means the wa_id is unknown.
    return run(client, "set_active", "UPDATE fenralens.wa_cert SET active = $1 WHERE wa_id = $2",
               {PgParam(active), PgParam(wa_id)})
               .affected() > 0;
  }

  bool write_last_login(std::string_view wa_id, base::Instant at) override {
    auto client = connection();
    // Touches last_login alone, so it cannot overwrite other columns with stale values as a full
    // upsert could. It sets the time it is given, even one earlier than the stored one.
    return run(client, "update_last_login",
               "UPDATE fenralens.wa_cert SET last_login = $1 WHERE wa_id = $2",
               {PgParam(at), PgParam(wa_id)})
               .affected() > 0;
  }

  // Lists the active certificates of one role, newest first. Since wa_id is unique, the second
  // sort key leaves no ties, so the cut made by LIMIT falls at a definite place: of "a" and "b"
  // created at the same instant, "b" comes first, and a limit of 1 returns only "b".
  std::vector<WaCert> select_by_role(WaRole role, std::int64_t limit) override {
    auto client = connection();
    // COLLATE "C": ties break by the bytes of wa_id, as on SQLite.
    const PgResult result =
        run(client, "list_by_role query",
            "SELECT " + std::string(ld::kWaCertColumns) +
                " FROM fenralens.wa_cert WHERE role = $1 AND active ORDER BY created DESC, "
                "wa_id COLLATE \"C\" DESC LIMIT $2",
            {PgParam(lens::wa_role_word(role)), PgParam(limit)});
    std::vector<WaCert> out;
    out.reserve(static_cast<std::size_t>(result.rows()));
    // A row that fails to decode ends the whole call with its error instead of being skipped.
    for (int row = 0; row < result.rows(); ++row) out.push_back(decode_wa_cert_pg(result, row));
    return out;
  }

  // Both halves of the pair must match. In SQL a comparison with NULL is not true, so certificates
  // without an OAuth identity are not found here. Inactive ones are, since the query does not
  // filter on active.
  std::optional<WaCert> find_by_oauth_pair(std::string_view provider,
                                           std::string_view external_id) override {
    std::optional<WaCert> out;
    auto client = connection();
    const PgResult result = run(client, "get_by_oauth",
                                "SELECT " + std::string(ld::kWaCertColumns) +
                                    " FROM fenralens.wa_cert WHERE oauth_provider = $1 AND "
                                    "oauth_external_id = $2",
                                {PgParam(provider), PgParam(external_id)});
    // An empty result leaves out unset, which is how the caller learns that no certificate has
    // this pair.
    if (result.rows() > 0) out = decode_wa_cert_pg(result, 0);
    return out;
  }

 private:
  // Looks a certificate up by one column. An identifier cannot be a bound parameter, so key is
  // placed in the SQL text as it stands and must be a column name fixed in code; the value to
  // search for is bound as $1.
  std::optional<WaCert> find_by(std::string_view context, std::string_view key,
                                std::string_view value) override {
    std::optional<WaCert> out;
    auto client = connection();
    // The context is passed on unchanged, so a failure names the lookup the caller asked for and
    // not this shared helper.
    const PgResult result = run(client, context,
                                "SELECT " + std::string(ld::kWaCertColumns) +
                                    " FROM fenralens.wa_cert WHERE " + std::string(key) + " = $1",
                                {PgParam(value)});
    if (result.rows() > 0) out = decode_wa_cert_pg(result, 0);
    return out;
  }

  PgPool::Client connection() { return pooled(*backend_, kWaCertErrors); }

  // Binds exec() to the certificate errors, so the methods above need not name them each time.
  static PgResult run(PgPool::Client& client, std::string_view context,
                      const std::string& text, const std::vector<PgParam>& params) {
    return exec(client, context, text, params, kWaCertErrors);
  }

  std::shared_ptr<PostgresBackend> backend_;
};

RevokedServiceToken decode_revoked_service_token_pg_row(const PgResult& r, int row) {
  // Reads a column under the revocation service's errors, so a bad row here is not reported as a
  // certificate failure.
  const auto read = [&](std::string_view name, auto&& fn) {
    return detail::pg_column(name, kRevocationErrors, fn);
  };
  RevokedServiceToken t;
  t.token_hash = read("token_hash", [&] { return r.text(row, "token_hash"); });
  t.revoked_at = read("revoked_at", [&] { return r.instant(row, "revoked_at"); });
  t.revoked_by = read("revoked_by", [&] { return r.text(row, "revoked_by"); });
  t.reason = read("reason", [&] { return r.text(row, "reason"); });
  return t;
}

// The overrides are private and are reached through the base class. Each takes its client and
// reports its failures with kRevocationErrors.
class PostgresRevocationStore final : public lens::RevokedServiceTokenStore {
 public:
  explicit PostgresRevocationStore(std::shared_ptr<PostgresBackend> backend)
      : backend_(std::move(backend)) {}

 private:
  void insert(const RevokedServiceToken& t) override {
    auto client = pooled(*backend_, kRevocationErrors);
    // A repeat for the same hash changes nothing and is no error, so the first revocation keeps
    // its time, author and reason. If a hash is revoked for "lost" and later for "expired", the
    // row still says "lost". The affected count is dropped, so the caller is not told which case
    // it was.
    exec(client, "record_revocation",
         "INSERT INTO fenralens.revoked_service_tokens (token_hash, revoked_at, revoked_by, "
         "reason) VALUES ($1, $2, $3, $4) ON CONFLICT (token_hash) DO NOTHING",
         {PgParam(t.token_hash), PgParam(t.revoked_at), PgParam(t.revoked_by), PgParam(t.reason)},
         kRevocationErrors);
  }

  std::vector<RevokedServiceToken> select_all() override {
    auto client = pooled(*backend_, kRevocationErrors);
    // There is no ORDER BY, so the rows come in no particular order and callers must not rely on
    // one.
    const PgResult result = exec(
        client, "list_revocations",
        "SELECT " + std::string(kRevocationColumns) + " FROM fenralens.revoked_service_tokens", {},
        kRevocationErrors);
    std::vector<RevokedServiceToken> out;
    out.reserve(static_cast<std::size_t>(result.rows()));
    for (int i = 0; i < result.rows(); ++i) out.push_back(decode_revoked_service_token_pg_row(result, i));
    return out;
  }

  std::optional<RevokedServiceToken> find(std::string_view token_hash) override {
    auto client = pooled(*backend_, kRevocationErrors);
    const PgResult result =
        exec(client, "check_revocation",
             "SELECT " + std::string(kRevocationColumns) +
                 " FROM fenralens.revoked_service_tokens WHERE token_hash = $1",
             {PgParam(token_hash)}, kRevocationErrors);
    // No row means that no revocation is recorded for this hash. A database failure throws
    // instead, so it cannot be mistaken for that answer.
    if (result.rows() == 0) return std::nullopt;
    return decode_revoked_service_token_pg_row(result, 0);
  }

  std::shared_ptr<PostgresBackend> backend_;
};

}  // namespace

// Callers get the interface alone, as the implementing class is local to this file. The backend is
// shared, so several stores can draw on one pool.
std::unique_ptr<lens::WaCertStore> make_wa_cert_store(std::shared_ptr<PostgresBackend> backend) {
  return std::make_unique<PostgresWaCertStore>(std::move(backend));
}

std::unique_ptr<lens::RevokedServiceTokenStore> make_revocation_store(
    std::shared_ptr<PostgresBackend> backend) {
  return std::make_unique<PostgresRevocationStore>(std::move(backend));
}

}  // namespace fenra::store::postgres
