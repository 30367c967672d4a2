// SqliteDirectory: trust grants in the trust columns of federation_keys. The proofs run first,
// each reading the directory itself; a grant is then one UPDATE on the writer. A revocation reads
// the stored grant and moves its expiry on the writer under the writer's lock, so no grant can
// land between the granter check and the write from this store; a grant that another store on
// the file writes in between is left alone by the guarded write. Listings read every granted row
// and filter and order them with the shared rules, so the expiry test compares instants, not texts.

#include "fenra/federation/rules/trust_grants.hpp"

#include <string>
#include <tuple>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"

namespace fenra::store::sqlite {

namespace {

namespace rules = federation::rules;
using records::FederationError;

constexpr std::string_view kGrant =
    "UPDATE federation_keys SET trust_type = ?2, trust_relationship = ?3, trust_domains = ?4, "
    "trusted_by = ?5, trusted_at = ?6, expires_at = ?7 WHERE key_id = ?1";
constexpr std::string_view kSelectGrant =
    "SELECT key_id, trust_type, trust_relationship, trust_domains, trusted_by, trusted_at, "
    "expires_at FROM federation_keys WHERE key_id = ?1 AND trusted_by IS NOT NULL";
constexpr std::string_view kSelectGranted =
    "SELECT key_id, trust_type, trust_relationship, trust_domains, trusted_by, trusted_at, "
    "expires_at FROM federation_keys WHERE trusted_by IS NOT NULL";
// Guarded by the granter the revocation read: another store on the file (another process) can
// write a new granter's grant between the read and this write, and that grant is not the
// revoker's to expire.
constexpr std::string_view kRevoke =
    "UPDATE federation_keys SET expires_at = ?2 WHERE key_id = ?1 AND trusted_by = ?3";

// One granted row of the seven trust columns; a row that does not read is a backend error
// under `label`.
records::TrustRow read_trust_row(const Statement& row, std::string_view label) {
  try {
    records::TrustRow out;
    out.key_id = row.column_text(0);
    std::tie(out.trust_type, out.trust_relationship) =
        rules::stored_trust_words(row.column_text(1), row.column_text(2), label);
    if (const auto domains = row.column_optional_text(3)) {
      const base::json::Value parsed = base::json::parse(*domains);
      std::vector<std::string> list;
      for (const base::json::Value& domain : parsed.as_array()) {
        list.push_back(domain.as_string());
      }
      out.trust_domains = std::move(list);
    }
    out.trusted_by = row.column_text(4);
    out.trusted_at = base::parse_rfc3339(row.column_text(5));
    if (const auto expires = row.column_optional_text(6))
      out.expires_at = base::parse_rfc3339(*expires);
    return out;
  } catch (const FederationError&) {
    throw;
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string(label) + error.what());
  }
}

std::optional<std::string> domains_text(const std::optional<std::vector<std::string>>& domains) {
  if (!domains) return std::nullopt;
  base::json::Array list;
  for (const std::string& domain : *domains) list.emplace_back(domain);
  try {
    return base::json::write_compact(base::json::Value(std::move(list)));
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string("trust_domains serialize: ") + error.what());
  }
}

}  // namespace

void SqliteDirectory::grant_trust(const records::SignedTrustGrant& grant) const {
  rules::check_trust_grant_authority(*this, grant);
  const records::TrustGrant& g = grant.grant;
  rules::validate_trust_grant(g);
  const std::optional<std::string> domains = domains_text(g.trust_domains);
  std::optional<std::string> expires;
  if (g.expires_at) expires = stored_instant_text(*g.expires_at);
  const std::string now = stored_instant_text(base::Instant::now());
  const std::int64_t changed =
      backend_->write_operation("grant_trust UPDATE: ", [&](Connection& connection) {
        Statement update = connection.prepare(kGrant);
        update.bind(1, g.key)
            .bind(2, rules::trust_word(g.trust_type))
            .bind(3, rules::trust_word(g.trust_relationship))
            .bind(4, domains)
            .bind(5, g.trusted_by)
            .bind(6, now)
            .bind(7, expires);
        update.run();
        return connection.changes();
      });
  if (changed == 0) {
    throw FederationError::invalid_argument("federation_keys row " + g.key +
                                            " does not exist \u2014 call put_public_key first");
  }
}

void SqliteDirectory::revoke_trust(const records::SignedTrustRevocation& revocation) const {
  if (revocation.key.empty()) throw FederationError::invalid_argument("key must be non-empty");
  rules::check_trust_revocation_authority(*this, revocation);
  const base::Instant now = base::Instant::now();
  backend_->write_operation("revoke_trust: ", [&](Connection& connection) {
    Statement select = connection.prepare(kSelectGrant);
    select.bind(1, revocation.key);
    if (!select.step()) return;
    const records::TrustRow row = read_trust_row(select, "revoke_trust granter read: ");
    select.reset();
    rules::check_trust_revoker(revocation.key, row.trusted_by, revocation.revoked_by);
    if (row.expires_at && *row.expires_at <= now) return;  // already expired or revoked
    Statement update = connection.prepare(kRevoke);
    update.bind(1, revocation.key).bind(2, stored_instant_text(now)).bind(3, row.trusted_by);
    update.run();
  });
}

std::optional<records::TrustRow> SqliteDirectory::lookup_trust(std::string_view key_id) const {
  return backend_->read_operation(
      "lookup_trust: ", [&](Connection& connection) -> std::optional<records::TrustRow> {
        Statement select = connection.prepare(kSelectGrant);
        select.bind(1, key_id);
        if (!select.step()) return std::nullopt;
        return read_trust_row(select, "lookup_trust: ");
      });
}

std::vector<records::TrustRow> SqliteDirectory::list_trusted_keys(
    const records::TrustFilter& filter) const {
  const base::Instant now = base::Instant::now();
  std::vector<records::TrustRow> rows =
      backend_->read_operation("list_trusted_keys: ", [&](Connection& connection) {
        Statement select = connection.prepare(kSelectGranted);
        std::vector<records::TrustRow> kept;
        while (select.step()) {
          records::TrustRow row = read_trust_row(select, "list_trusted_keys: ");
          if (rules::trust_row_listed(row, filter, now)) kept.push_back(std::move(row));
        }
        return kept;
      });
  rules::sort_trust_rows(rows);
  return rows;
}

}  // namespace fenra::store::sqlite
