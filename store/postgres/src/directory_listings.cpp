#include "fenra/store/postgres/directory_listings.hpp"

#include <exception>
#include <stdexcept>

#include "directory/rows.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/store/common/read_query/pages.hpp"
#include "fenra/store/common/read_query/read_error.hpp"
#include "fenra/store/postgres/paged_reads.hpp"

namespace fenra::store::postgres {

namespace {

using read_query::ReadError;

// What one listing is made of: its table, its ordering columns (an instant, then an id compared
// by its bytes) and the texts its failures carry.
struct Listing {
  std::string_view select;      // "SELECT {columns} FROM {table}"
  std::string_view ordered_at;  // the instant column
  std::string_view ordered_id;  // the id as text
  std::string_view cursor_name;
  std::string_view query_label;
  std::string_view decode_label;
};

// The page of `listing` under the predicates already in `q`: the cursor's keyset after them,
// the page size last. `decode` turns a row into an item; `key` gives an item's ordering key.
template <typename Page, typename Cursor, typename Decode, typename Key>
Page page_of(PgPool::Client& client, const Listing& listing, PagedQuery& q,
             const std::optional<Cursor>& cursor, std::int64_t limit, Decode&& decode, Key&& key) {
  const std::string id = std::string(listing.ordered_id) + " COLLATE \"C\"";
  if (cursor) {
    check_cursor_version(listing.cursor_name, cursor->version);
    const auto& [version, last_at, last_id] = *cursor;
    const std::string a = q.bind(last_at);
    const std::string b = q.bind(last_id);
    q.where("(" + std::string(listing.ordered_at) + ", " + id + ") < (" + a + ", " + b +
            " COLLATE \"C\")");
  }
  const std::string limit_placeholder = q.bind(limit);
  const std::string sql = std::string(listing.select) + " " + q.where_clause() + " ORDER BY " +
                          std::string(listing.ordered_at) + " DESC, " + id + " DESC LIMIT " +
                          limit_placeholder;
  const PgResult rows = [&] {
    try {
      return client->exec(sql, q.params());
    } catch (const PgError& error) {
      throw ReadError::backend(std::string(listing.query_label) + ": " + error.what());
    }
  }();

  Page page;
  page.items.reserve(static_cast<std::size_t>(rows.rows()));
  for (int row = 0; row < rows.rows(); ++row) {
    try {
      page.items.push_back(decode(rows, row));
    } catch (const std::exception& error) {
      throw ReadError::backend(std::string(listing.decode_label) + ": " + error.what());
    }
  }
  if (!page.items.empty() && page.items.size() == static_cast<std::size_t>(limit)) {
    auto [last_at, last_id] = key(page.items.back());
    page.next_cursor = read_query::cursor_v1<Cursor>(last_at, std::move(last_id));
  }
  return page;
}

// The page's JSON, {"items": [...], "next_cursor": {...} or null}, each item written by
// `write_item` (the record's own codec); a failure is handed to `fail` as "{encode_label}:
// {error}".
template <typename Page, typename WriteItem, typename Fail>
std::string page_json(const Page& page, WriteItem&& write_item, std::string_view encode_label,
                      Fail&& fail) {
  try {
    std::string out = "{\"items\":[";
    for (std::size_t i = 0; i < page.items.size(); ++i) {
      if (i != 0) out += ',';
      out += write_item(page.items[i]);
    }
    out += "],\"next_cursor\":";
    if (page.next_cursor) {
      codecs::detail::write_record(codecs::fields<typename decltype(page.next_cursor)::value_type>,
                                   *page.next_cursor, out);
    } else {
      out += "null";
    }
    out += '}';
    return out;
  } catch (const std::exception& error) {
    fail(std::string(encode_label) + ": " + error.what());
    throw;
  }
}

// The hex SHA-256 of a stored Ed25519 public key (base64), the form revocations name keys by.
std::string key_hash(std::string_view column) {
  return "encode(sha256(decode(" + std::string(column) + ", 'base64')), 'hex')";
}

const std::string kKeysSelect =
    "SELECT " + std::string(kKeyRecordColumns) + " FROM fenralens.federation_keys";

void add_key_filter(PagedQuery& q, const FederationKeyFilter& filter) {
  if (filter.agent_id_hash) {
    q.where("(identity_type = 'agent' AND identity_ref = " + q.bind(*filter.agent_id_hash) + ")");
  }
  if (filter.algorithm) q.where("algorithm = " + q.bind(*filter.algorithm));
  if (filter.revoked) {
    q.where(std::string(*filter.revoked ? "EXISTS" : "NOT EXISTS") +
            " (SELECT 1 FROM fenralens.federation_revocations r WHERE "
            "r.revoked_key_sha256_ed25519_raw = " +
            key_hash("fenralens.federation_keys.pubkey_ed25519_base64") + ")");
  }
  if (filter.pqc_completed) {
    q.where(*filter.pqc_completed ? "pqc_completed_at IS NOT NULL" : "pqc_completed_at IS NULL");
  }
  if (filter.cohort_scope) {
    q.where(
        "EXISTS (SELECT 1 FROM fenralens.federation_peer_metadata pm WHERE pm.key_id = "
        "fenralens.federation_keys.key_id AND pm.removed_at IS NULL AND "
        "pm.policy_blob->>'cohort_scope' = " +
        q.bind(*filter.cohort_scope) + ")");
  }
}

const std::string kRevocationsSelect =
    "SELECT " + std::string(kRevocationColumns) + " FROM fenralens.federation_revocations";

void add_revocation_filter(PagedQuery& q, const RevocationFilter& filter) {
  if (filter.revoked_key_id) {
    // One parameter, used twice: a revocation names the key by id or by its key's digest (none
    // when no key record has the id).
    const std::string key = q.bind(*filter.revoked_key_id);
    q.where("(revoked_key_id = " + key + " OR revoked_key_sha256_ed25519_raw = (SELECT " +
            key_hash("k.pubkey_ed25519_base64") +
            " FROM fenralens.federation_keys k WHERE k.key_id = " + key + "))");
  }
  if (filter.revoking_key_id) q.where("revoking_key_id = " + q.bind(*filter.revoking_key_id));
  if (filter.pqc_completed) {
    q.where(*filter.pqc_completed ? "pqc_completed_at IS NOT NULL" : "pqc_completed_at IS NULL");
  }
}

}  // namespace

std::string list_federation_keys(PgPool& pool, const FederationKeyFilter& filter,
                                 const std::optional<FederationKeyCursor>& cursor,
                                 std::int64_t limit) {
  check_page_limit(limit);
  PgPool::Client client = page_client(pool);
  PagedQuery q;
  add_key_filter(q, filter);
  static const Listing listing{kKeysSelect,           "valid_from",           "key_id",
                               "FederationKeyCursor", "list_federation_keys", "decode KeyRecord"};
  const auto page = page_of<FederationKeyListPage>(
      client, listing, q, cursor, limit, decode_key_record_row,
      [](const records::KeyRecord& key) { return std::pair(key.valid_from, key.key_id); });
  return page_json(
      page, [](const records::KeyRecord& key) { return codecs::write_key_record(key); },
      "FederationKeyListPage encode",
      [](std::string text) { throw ReadError::backend(std::move(text)); });
}

std::string list_revocations(PgPool& pool, const RevocationFilter& filter,
                             const std::optional<RevocationCursor>& cursor, std::int64_t limit) {
  check_page_limit(limit);
  PgPool::Client client = page_client(pool);
  PagedQuery q;
  add_revocation_filter(q, filter);
  static const Listing listing{kRevocationsSelect, "revoked_at",       "revocation_id",
                               "RevocationCursor", "list_revocations", "decode Revocation"};
  const auto page = page_of<RevocationListPage>(
      client, listing, q, cursor, limit, decode_revocation_row,
      [](const records::Revocation& revocation) {
        return std::pair(revocation.revoked_at, revocation.revocation_id);
      });
  return page_json(
      page, [](const records::Revocation& r) { return codecs::write_revocation(r); },
      "RevocationListPage encode", [](const std::string& text) { throw std::runtime_error(text); });
}

}  // namespace fenra::store::postgres
