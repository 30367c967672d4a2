// PostgresDirectory: trust grants in the trust columns of fenralens.federation_keys. The proofs
// run first, each reading the directory itself; a grant is one UPDATE; a revocation reads the
// stored granter and moves a live expiry to the server's now in one statement guarded by the same
// conditions, so a grant written between the two keeps its own expiry. Times are the server's.

#include "fenra/federation/rules/trust_grants.hpp"

#include <string>
#include <tuple>
#include <vector>

#include "directory/operation.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

namespace rules = federation::rules;
using records::FederationError;

// The domain list travels as one JSON array parameter and is unpacked in its order.
constexpr std::string_view kGrant =
    "UPDATE fenralens.federation_keys SET trust_type = $2, trust_relationship = $3, "
    "trust_domains = CASE WHEN $4::jsonb IS NULL THEN NULL ELSE ARRAY(SELECT d.e FROM "
    "jsonb_array_elements_text($4::jsonb) WITH ORDINALITY AS d(e, n) ORDER BY d.n) END, "
    "trusted_by = $5, trusted_at = NOW(), expires_at = $6 WHERE key_id = $1";
// A key without a granter holds no grant, so it gives the same empty result as a key that does not
// exist.
constexpr std::string_view kSelectGranter =
    "SELECT trusted_by FROM fenralens.federation_keys WHERE key_id = $1 AND trusted_by IS NOT "
    "NULL";
// Only a live grant is changed. One that expired yesterday keeps yesterday's expiry, and one
// without an expiry or with a future one ends now. The other trust columns stay, so a revoked
// grant can still be looked up.
constexpr std::string_view kRevoke =
    "UPDATE fenralens.federation_keys SET expires_at = NOW() WHERE key_id = $1 AND trusted_by = "
    "$2 AND (expires_at IS NULL OR expires_at > NOW())";
// Ends at WHERE on purpose: each caller must append at least one condition before running it.
constexpr std::string_view kColumns =
    "SELECT key_id, trust_type, trust_relationship, trust_domains, trusted_by, trusted_at, "
    "expires_at FROM fenralens.federation_keys WHERE ";

// `decode_trust_grant_row`: a stored word outside the vocabularies or a column that does not
// read is a backend error under `label`.
records::TrustRow decode_trust_grant_row(const PgResult& result, int row, std::string_view label) {
  try {
    records::TrustRow out;
    out.key_id = result.text(row, "key_id");
    // Both words are checked in one call that is given the label, so a failure there already names
    // the operation.
    std::tie(out.trust_type, out.trust_relationship) = rules::stored_trust_words(
        result.text(row, "trust_type"), result.text(row, "trust_relationship"), label);
    // A NULL list remains absent and is not turned into an empty list; the two are stored
    // differently.
    out.trust_domains = result.opt_text_list(row, "trust_domains");
    out.trusted_by = result.text(row, "trusted_by");
    out.trusted_at = result.instant(row, "trusted_at");
    out.expires_at = result.opt_instant(row, "expires_at");
    return out;
  } catch (const FederationError&) {
    // Passed on unchanged ahead of the handler below, which would otherwise put the label in front
    // of a message that has already been worded.
    throw;
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string(label) + error.what());
  }
}

// Keeps no list apart from an empty one. An absent list becomes SQL NULL and stores NULL, an empty
// one becomes [] and stores an empty array, and the domains b and a become ["b","a"] and are
// stored in that order.
std::optional<std::string> domains_parameter(
    const std::optional<std::vector<std::string>>& domains) {
  if (!domains) return std::nullopt;
  base::json::Array list;
  for (const std::string& domain : *domains) list.emplace_back(domain);
  return base::json::write_compact(base::json::Value(std::move(list)));
}

// Recognises a failed table constraint from the error text. The two constraint names match
// whatever language the server words its messages in, while the last phrase covers any other check
// constraint when the messages are in English.
bool names_trust_check(std::string_view message) {
  return message.find("federation_keys_no_self_trust") != std::string_view::npos ||
         message.find("federation_keys_registry_requires_domains") != std::string_view::npos ||
         message.find("violates check constraint") != std::string_view::npos;
}

}  // namespace

void PostgresDirectory::grant_trust(const records::SignedTrustGrant& grant) const {
  // The authority proof and the validation both come before a client is taken, so a rejected grant
  // never reaches the UPDATE.
  rules::check_trust_grant_authority(*this, grant);
  const records::TrustGrant& g = grant.grant;
  rules::validate_trust_grant(g);
  PgPool::Client client = take_client(*backend_);
  std::int64_t changed = 0;
  // Handles the client's error here because it has to be sorted: a broken check constraint is the
  // caller's invalid argument, anything else a backend error.
  try {
    changed = client
                  ->exec(kGrant, {g.key, rules::trust_word(g.trust_type),
                                  rules::trust_word(g.trust_relationship),
                                  domains_parameter(g.trust_domains), g.trusted_by, g.expires_at})
                  .affected();
  } catch (const PgError& error) {
    const std::string message = error.what();
    if (names_trust_check(message)) {
      throw FederationError::invalid_argument("trust column CHECK violated: " + message);
    }
    throw FederationError::backend("grant_trust UPDATE: " + message);
  }
  // The grant is a plain UPDATE and creates no key row, so zero changed rows can only mean that
  // the key is not in the table.
  if (changed == 0) {
    throw FederationError::invalid_argument("federation_keys row " + g.key +
                                            " does not exist \u2014 call put_public_key first");
  }
}

void PostgresDirectory::revoke_trust(const records::SignedTrustRevocation& revocation) const {
  if (revocation.key.empty()) throw FederationError::invalid_argument("key must be non-empty");
  rules::check_trust_revocation_authority(*this, revocation);
  PgPool::Client client = take_client(*backend_);
  const PgResult granter = run_labelled(
      "revoke_trust granter read", [&] { return client->exec(kSelectGranter, {revocation.key}); });
  // With no grant there is nothing to revoke, and the call succeeds without comparing the revoker
  // to anyone.
  if (granter.rows() == 0) return;
  std::string stored;
  try {
    stored = granter.text(0, "trusted_by");
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string("revoke_trust granter read: ") + error.what());
  }
  // Compares the revoker with the granter read from the table, and must run before the update
  // because the UPDATE itself knows nothing of revoked_by.
  rules::check_trust_revoker(revocation.key, stored, revocation.revoked_by);
  // Binding the granter just checked means that a grant written since by a different granter does
  // not match and is left alone. The number of changed rows is not examined, so revoking an
  // expired grant also succeeds quietly.
  run_labelled("revoke_trust", [&] { return client->exec(kRevoke, {revocation.key, stored}); });
}

// Expired and revoked grants are returned too; the caller has to look at expires_at.
std::optional<records::TrustRow> PostgresDirectory::lookup_trust(std::string_view key_id) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled("lookup_trust", [&] {
    return client->exec(std::string(kColumns) + "key_id = $1 AND trusted_by IS NOT NULL", {key_id});
  });
  if (result.rows() == 0) return std::nullopt;
  return decode_trust_grant_row(result, 0, "lookup_trust: ");
}

std::vector<records::TrustRow> PostgresDirectory::list_trusted_keys(
    const records::TrustFilter& filter) const {
  // Fixed condition texts, numbered in order; the values are bound.
  std::string conditions = "trusted_by IS NOT NULL";
  // Each value is appended first and its placeholder numbered from the new size, which keeps the
  // two in step whichever filters are set. With only a relationship and a domain given, they
  // become $1 and $2.
  std::vector<PgParam> params;
  if (!filter.include_expired) conditions += " AND (expires_at IS NULL OR expires_at > NOW())";
  if (filter.trust_type) {
    params.emplace_back(rules::trust_word(*filter.trust_type));
    conditions += " AND trust_type = $" + std::to_string(params.size());
  }
  if (filter.trust_relationship) {
    params.emplace_back(rules::trust_word(*filter.trust_relationship));
    conditions += " AND trust_relationship = $" + std::to_string(params.size());
  }
  if (filter.domain) {
    params.emplace_back(*filter.domain);
    // A grant whose trust_domains is NULL does not match, because ANY over a NULL array is not
    // true; filtering by domain therefore leaves out grants without a domain list.
    conditions += " AND $" + std::to_string(params.size()) + " = ANY(trust_domains)";
  }
  // The key id breaks ties between grants made at the same instant, in byte order, so the listing
  // order is fully determined.
  const std::string sql =
      std::string(kColumns) + conditions + " ORDER BY trusted_at DESC, key_id COLLATE \"C\" DESC";
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled("list_trusted_keys", [&] {
    return client->exec(sql, std::span<const PgParam>(params.data(), params.size()));
  });
  std::vector<records::TrustRow> rows;
  rows.reserve(static_cast<std::size_t>(result.rows()));
  for (int row = 0; row < result.rows(); ++row) {
    rows.push_back(decode_trust_grant_row(result, row, "list_trusted_keys: "));
  }
  return rows;
}

}  // namespace fenra::store::postgres
