// PostgresDirectory: the two registers beside the signed records. fenralens.signed_wire_index
// says which records this node holds, fenralens.known_wire_hashes which exist in the federation;
// no statement reads both, so a hash merely heard of is never taken for one held.
// fenralens.announced_peers keeps discovery bookmarks that no admission, quorum or rooting read
// consults.
//
// Each operation asks the pool once, with no retry, and runs without a transaction: the known-hash
// upsert and the announce are single conditional statements, so concurrent and out-of-order
// calls converge in the database. Paging is keyset paging on the primary key; canonical hashes
// (lower-case hexadecimal of one length) sort the same under every collation, so the pages
// match the SQLite store's byte order.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "fenra/federation/rules/wire_hash_registers.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

namespace rules = federation::rules;
using records::FederationError;

// The comparison is strict, so the cursor hash itself is not returned again. The kind is matched
// exactly, which makes each kind a separate sequence of pages.
constexpr std::string_view kSelectHeldHashes =
    "SELECT content_hash FROM fenralens.signed_wire_index WHERE kind = $1 AND content_hash > $2 ORDER BY "
    "content_hash LIMIT $3";
// Only a strictly later advertisement changes a stored row. With 10:00 from peer A stored, one at
// 09:00 or again at 10:00 from peer B leaves both columns alone, while one at 11:00 replaces both,
// even when it names no advertiser and so sets advertised_by to NULL.
constexpr std::string_view kUpsertKnownHash =
    "INSERT INTO fenralens.known_wire_hashes (kind, content_hash, last_advertised_at, "
    "advertised_by) VALUES ($1, $2, $3, $4) ON CONFLICT (kind, content_hash) DO UPDATE SET "
    "last_advertised_at = EXCLUDED.last_advertised_at, advertised_by = EXCLUDED.advertised_by "
    "WHERE EXCLUDED.last_advertised_at > fenralens.known_wire_hashes.last_advertised_at";
constexpr std::string_view kSelectKnownHash =
    "SELECT 1 FROM fenralens.known_wire_hashes WHERE kind = $1 AND content_hash = $2";
// Pages in the same way as kSelectHeldHashes, but over the hashes heard of, and it brings the last
// advertisement along with each hash.
constexpr std::string_view kSelectKnownHashes =
    "SELECT kind, content_hash, last_advertised_at, advertised_by FROM fenralens.known_wire_hashes "
    "WHERE kind = $1 AND content_hash > $2 ORDER BY content_hash LIMIT $3";
// A hash last advertised exactly at the cutoff stays. The delete spans all kinds.
constexpr std::string_view kDeleteStaleHashes =
    "DELETE FROM fenralens.known_wire_hashes WHERE last_advertised_at < $1";
constexpr std::string_view kCountKnownHashes =
    "SELECT COUNT(*) AS count FROM fenralens.known_wire_hashes";

// A first announce sets both instants to $5 and the count to 1. A repeat leaves first_seen_at
// alone and adds 1 to the count. COALESCE keeps the stored ML-DSA key and identity type when the
// new announce omits them, and replaces them when it brings a value. The closing WHERE lets a
// repeat through only with the same Ed25519 key, so an announce under a taken key id changes no
// column.
constexpr std::string_view kUpsertAnnounced =
    "INSERT INTO fenralens.announced_peers (key_id, pubkey_ed25519_base64, "
    "pubkey_ml_dsa_65_base64, claimed_identity_type, first_seen_at, last_seen_at, announce_count) "
    "VALUES ($1, $2, $3, $4, $5, $5, 1) ON CONFLICT (key_id) DO UPDATE SET last_seen_at = "
    "EXCLUDED.last_seen_at, announce_count = fenralens.announced_peers.announce_count + 1, "
    "pubkey_ml_dsa_65_base64 = COALESCE(EXCLUDED.pubkey_ml_dsa_65_base64, "
    "fenralens.announced_peers.pubkey_ml_dsa_65_base64), claimed_identity_type = "
    "COALESCE(EXCLUDED.claimed_identity_type, fenralens.announced_peers.claimed_identity_type) "
    "WHERE fenralens.announced_peers.pubkey_ed25519_base64 = EXCLUDED.pubkey_ed25519_base64";
// Leaves out a key id as soon as federation_keys has a row for it. The bookmark itself is not
// deleted, so it would be listed again if that key row went away. The most recently seen peers
// come first.
constexpr std::string_view kSelectAnnounced =
    "SELECT ap.key_id, ap.pubkey_ed25519_base64, ap.pubkey_ml_dsa_65_base64, "
    "ap.claimed_identity_type, ap.first_seen_at, ap.last_seen_at, ap.announce_count FROM "
    "fenralens.announced_peers ap WHERE NOT EXISTS (SELECT 1 FROM fenralens.federation_keys fk "
    "WHERE fk.key_id = ap.key_id) ORDER BY ap.last_seen_at DESC";

// Turns an absent cursor into the empty string, which sorts before every non-empty hash. The
// statements can then use one plain comparison for the first page and for later ones.
std::string cursor_of(std::optional<std::string_view> after) {
  return std::string(after.value_or(std::string_view()));
}

// The advertiser is the one column read as optional, since an advertisement may be stored without
// naming a peer.
records::KnownWireHash decode_known_hash_row(const PgResult& result, int row) {
  records::KnownWireHash out;
  out.kind = read_column(result, row, "kind", &PgResult::text);
  out.content_hash = read_column(result, row, "content_hash", &PgResult::text);
  out.last_advertised_at = read_column(result, row, "last_advertised_at", &PgResult::instant);
  out.advertised_by = read_column(result, row, "advertised_by", &PgResult::opt_text);
  return out;
}

// The ML-DSA key and the claimed identity type are read as optional because an announce may omit
// either. The other columns are read as present.
records::AnnouncedPeer decode_announced_peer_row(const PgResult& result, int row) {
  records::AnnouncedPeer out;
  out.key_id = read_column(result, row, "key_id", &PgResult::text);
  out.pubkey_ed25519_base64 = read_column(result, row, "pubkey_ed25519_base64", &PgResult::text);
  out.pubkey_ml_dsa_65_base64 =
      read_column(result, row, "pubkey_ml_dsa_65_base64", &PgResult::opt_text);
  out.claimed_identity_type = read_column(result, row, "claimed_identity_type", &PgResult::opt_text);
  out.first_seen_at = read_column(result, row, "first_seen_at", &PgResult::instant);
  out.last_seen_at = read_column(result, row, "last_seen_at", &PgResult::instant);
  out.announce_count = read_column(result, row, "announce_count", &PgResult::int64);
  return out;
}

}  // namespace

// To walk a whole kind, pass the last hash of a page as the next cursor. With hashes a1, b2 and c3
// and a limit of 2, the first call gives a1 and b2, and the call after b2 gives c3. A hash
// inserted behind the cursor during the walk is not seen by it.
std::vector<std::string> PostgresDirectory::list_wire_hashes_since(
    std::string_view kind, std::optional<std::string_view> after_content_hash,
    std::uint32_t limit) const {
  PgPool::Client client = client_once(*backend_, "list_wire_hashes_since pool");
  const PgResult result = run_labelled("list_wire_hashes_since", [&] {
    // The limit is widened to 64 bits because its largest value, 4294967295, does not fit a signed
    // 32-bit integer.
    return client->exec(kSelectHeldHashes, {PgParam(kind), PgParam(cursor_of(after_content_hash)),
                                            PgParam(static_cast<std::int64_t>(limit))});
  });
  return collect_rows(result, [](const PgResult& rows, int row) {
    return read_column(rows, row, "content_hash", &PgResult::text);
  });
}

// Refreshes an existing entry rather than adding a second one. The caller is not told whether the
// advertisement was new, newer or ignored as older.
void PostgresDirectory::insert_known_wire_hash(std::string_view kind,
                                               std::string_view content_hash,
                                               std::optional<std::string_view> advertised_by,
                                               const base::Instant& advertised_at) const {
  // Checked before the pool is asked, so a refused hash costs no client. The paging relies on
  // canonical hashes for its order.
  rules::check_known_wire_hash(content_hash);
  PgPool::Client client = client_once(*backend_, "insert_known_wire_hash pool");
  run_labelled("insert_known_wire_hash", [&] {
    return client->exec(kUpsertKnownHash, {PgParam(kind), PgParam(content_hash),
                                           PgParam(advertised_at), PgParam(advertised_by)});
  });
}

// True says only that the hash was advertised and has not been evicted since. It does not say that
// this node holds the record.
bool PostgresDirectory::known_wire_hash_contains(std::string_view kind,
                                                 std::string_view content_hash) const {
  PgPool::Client client = client_once(*backend_, "known_wire_hash_contains pool");
  const PgResult result = run_labelled("known_wire_hash_contains", [&] {
    return client->exec(kSelectKnownHash, {PgParam(kind), PgParam(content_hash)});
  });
  return result.rows() > 0;
}

// Takes the same cursor as list_wire_hashes_since, but the two walk different tables, so a hash
// found here may be missing there.
std::vector<records::KnownWireHash> PostgresDirectory::list_known_wire_hashes_since(
    std::string_view kind, std::optional<std::string_view> after_content_hash,
    std::uint32_t limit) const {
  PgPool::Client client = client_once(*backend_, "list_known_wire_hashes_since pool");
  const PgResult result = run_labelled("list_known_wire_hashes_since", [&] {
    return client->exec(kSelectKnownHashes,
                        {PgParam(kind), PgParam(cursor_of(after_content_hash)),
                         PgParam(static_cast<std::int64_t>(limit))});
  });
  return collect_rows(result, decode_known_hash_row);
}

// Deletes by age first and counts second, so the count describes what is left. The count covers
// the whole table, like the delete, and the bound is therefore compared with all kinds together.
records::KnownHashEviction PostgresDirectory::evict_known_wire_hashes(const base::Instant& cutoff,
                                                                      std::uint64_t bound) const {
  PgPool::Client client = client_once(*backend_, "evict_known_wire_hashes pool");
  // Age alone removes rows; the bound is only measured against. The two statements run without
  // a transaction, so the count may include hashes inserted between them.
  const std::int64_t evicted = run_labelled("evict_known_wire_hashes", [&] {
    // The affected count of a DELETE is the number of rows removed, so no second query is needed
    // to learn it.
    return client->exec(kDeleteStaleHashes, {PgParam(cutoff)}).affected();
  });
  const PgResult counted = run_labelled("evict_known_wire_hashes count",
                                        [&] { return client->exec(kCountKnownHashes); });
  // COUNT(*) returns one row even on an empty table, so row 0 exists.
  const std::int64_t remaining = read_column(counted, 0, "count", &PgResult::int64);
  // A negative count is set to 0 before the cast, since -1 would otherwise become
  // 18446744073709551615 and look far over the bound.
  return records::KnownHashEviction::after(static_cast<std::uint64_t>(evicted),
                                           remaining < 0 ? 0 : static_cast<std::uint64_t>(remaining),
                                           bound);
}

// The statement both decides and writes, so two announces racing for one new key id cannot both
// create it: the later one falls into the conflict branch and must match the key stored by the
// first.
void PostgresDirectory::record_announced_peer(
    std::string_view key_id, std::string_view pubkey_ed25519_base64,
    std::optional<std::string_view> pubkey_ml_dsa_65_base64,
    std::optional<std::string_view> claimed_identity_type, const base::Instant& last_seen) const {
  rules::check_announced_peer_arguments(key_id, pubkey_ed25519_base64);
  PgPool::Client client = client_once(*backend_, "pool");
  // The count tells the outcomes apart: 1 for a new or refreshed bookmark, 0 when the key
  // comparison in the WHERE clause refused the update.
  const std::int64_t affected = run_labelled("record_announced_peer upsert", [&] {
    return client
        ->exec(kUpsertAnnounced, {PgParam(key_id), PgParam(pubkey_ed25519_base64),
                                  PgParam(pubkey_ml_dsa_65_base64), PgParam(claimed_identity_type),
                                  PgParam(last_seen)})
        .affected();
  });
  // No row touched: the key id is bookmarked with another Ed25519 key.
  if (affected == 0) rules::refuse_announced_peer_conflict(key_id);
}

// Returns the whole list without a limit or a cursor, so its size grows with the number of
// announced peers that have no federation key.
std::vector<records::AnnouncedPeer> PostgresDirectory::list_announced_peers() const {
  PgPool::Client client = client_once(*backend_, "pool");
  const PgResult result =
      run_labelled("list_announced_peers query", [&] { return client->exec(kSelectAnnounced); });
  return collect_rows(result, decode_announced_peer_row);
}

}  // namespace fenra::store::postgres
