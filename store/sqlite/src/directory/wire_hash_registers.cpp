// SqliteDirectory: the two registers beside the signed records. `signed_wire_index` says which
// records this node holds, `known_wire_hashes` which exist in the federation; the two tables are
// never read together, so a hash merely heard of is never taken for one held. `announced_peers`
// keeps discovery bookmarks that no admission, quorum or rooting read consults.
//
// Reads run on a reader connection, writes on the writer under its mutex. The known-hash upsert
// is conditional in SQL, so repeated and out-of-order advertisements converge on the latest
// instant without a read in the caller; the eviction's delete and count, and the announce's
// lookup and write, each run under one hold of the writer lock.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/rules/wire_hash_registers.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/audit/audit_rows.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"

namespace fenra::store::sqlite {

namespace {

namespace rules = federation::rules;
using records::FederationError;

constexpr std::string_view kSelectHeldHashes =
    "SELECT content_hash FROM signed_wire_index WHERE kind = ?1 AND content_hash > ?2 ORDER BY "
    "content_hash LIMIT ?3";
constexpr std::string_view kUpsertKnownHash =
    "INSERT INTO known_wire_hashes (kind, content_hash, last_advertised_at, advertised_by) VALUES "
    "(?1, ?2, ?3, ?4) ON CONFLICT(kind, content_hash) DO UPDATE SET last_advertised_at = "
    "excluded.last_advertised_at, advertised_by = excluded.advertised_by WHERE "
    "excluded.last_advertised_at > known_wire_hashes.last_advertised_at";
constexpr std::string_view kSelectKnownHash =
    "SELECT 1 FROM known_wire_hashes WHERE kind = ?1 AND content_hash = ?2";
constexpr std::string_view kSelectKnownHashes =
    "SELECT kind, content_hash, last_advertised_at, advertised_by FROM known_wire_hashes WHERE "
    "kind = ?1 AND content_hash > ?2 ORDER BY content_hash LIMIT ?3";
constexpr std::string_view kDeleteStaleHashes =
    "DELETE FROM known_wire_hashes WHERE last_advertised_at < ?1";
constexpr std::string_view kCountKnownHashes = "SELECT COUNT(*) FROM known_wire_hashes";

constexpr std::string_view kSelectAnnouncedKey =
    "SELECT pubkey_ed25519_base64 FROM announced_peers WHERE key_id = ?1";
constexpr std::string_view kInsertAnnounced =
    "INSERT INTO announced_peers (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, "
    "claimed_identity_type, first_seen_at, last_seen_at, announce_count) VALUES (?1, ?2, ?3, ?4, "
    "?5, ?5, 1)";
constexpr std::string_view kRefreshAnnounced =
    "UPDATE announced_peers SET last_seen_at = ?2, announce_count = announce_count + 1, "
    "pubkey_ml_dsa_65_base64 = COALESCE(?3, pubkey_ml_dsa_65_base64), claimed_identity_type = "
    "COALESCE(?4, claimed_identity_type) WHERE key_id = ?1";
constexpr std::string_view kSelectAnnounced =
    "SELECT ap.key_id, ap.pubkey_ed25519_base64, ap.pubkey_ml_dsa_65_base64, "
    "ap.claimed_identity_type, ap.first_seen_at, ap.last_seen_at, ap.announce_count FROM "
    "announced_peers ap WHERE NOT EXISTS (SELECT 1 FROM federation_keys fk WHERE fk.key_id = "
    "ap.key_id) ORDER BY ap.last_seen_at DESC";

// `last_advertised_at` in its one fixed-width form, RFC 3339 in UTC with exactly six fraction
// digits and "+00:00": the upsert, the delete and the age index compare it as text, which this
// form (and no shorter one) makes agree with time order.
std::string advertised_at_text(base::Instant instant) {
  std::string text = micros_text(instant);
  text.pop_back();  // the "Z"
  return text + "+00:00";
}

// A failure of `fn` worded "<label><cause>"; refusals pass through.
template <typename F>
decltype(auto) labelled(std::string_view label, F&& fn) {
  try {
    return fn();
  } catch (const SqliteError& error) {
    throw FederationError::backend(std::string(label) + error.what());
  } catch (const RowError& error) {
    throw FederationError::backend(std::string(label) + error.what());
  }
}

std::string cursor_of(std::optional<std::string_view> after) {
  return std::string(after.value_or(std::string_view()));
}

}  // namespace

std::vector<std::string> SqliteDirectory::list_wire_hashes_since(
    std::string_view kind, std::optional<std::string_view> after_content_hash,
    std::uint32_t limit) const {
  return backend_->read_operation("list_wire_hashes_since: ", [&](Connection& connection) {
    Statement select = connection.prepare(kSelectHeldHashes);
    select.bind_all(kind, cursor_of(after_content_hash), static_cast<std::int64_t>(limit));
    std::vector<std::string> hashes;
    while (select.step()) hashes.push_back(select.column_text(0));
    return hashes;
  });
}

void SqliteDirectory::insert_known_wire_hash(std::string_view kind, std::string_view content_hash,
                                             std::optional<std::string_view> advertised_by,
                                             const base::Instant& advertised_at) const {
  rules::check_known_wire_hash(content_hash);
  const std::string at = advertised_at_text(advertised_at);
  backend_->write_operation("insert_known_wire_hash: ", [&](Connection& writer) {
    Statement upsert = writer.prepare(kUpsertKnownHash);
    upsert.bind_all(kind, content_hash, at, advertised_by);
    upsert.run();
  });
}

bool SqliteDirectory::known_wire_hash_contains(std::string_view kind,
                                               std::string_view content_hash) const {
  return backend_->read_operation("known_wire_hash_contains: ", [&](Connection& connection) {
    Statement select = connection.prepare(kSelectKnownHash);
    select.bind_all(kind, content_hash);
    return select.step();
  });
}

std::vector<records::KnownWireHash> SqliteDirectory::list_known_wire_hashes_since(
    std::string_view kind, std::optional<std::string_view> after_content_hash,
    std::uint32_t limit) const {
  return backend_->read_operation("list_known_wire_hashes_since: ", [&](Connection& connection) {
    Statement select = connection.prepare(kSelectKnownHashes);
    select.bind_all(kind, cursor_of(after_content_hash), static_cast<std::int64_t>(limit));
    std::vector<records::KnownWireHash> page;
    while (select.step()) {
      records::KnownWireHash row;
      row.kind = select.column_text(0);
      row.content_hash = select.column_text(1);
      const std::string stored = select.column_text(2);
      try {
        row.last_advertised_at = base::parse_rfc3339(stored);
      } catch (const base::Error& error) {
        // One unreadable row fails the page: no partial list.
        throw FederationError::backend(
            "list_known_wire_hashes_since: known_wire_hashes(" + row.kind + ", " +
            row.content_hash + ") has an unparseable last_advertised_at " +
            base::json::write_compact(base::json::Value(stored)) + ": " + error.what());
      }
      row.advertised_by = select.column_optional_text(3);
      page.push_back(std::move(row));
    }
    return page;
  });
}

records::KnownHashEviction SqliteDirectory::evict_known_wire_hashes(const base::Instant& cutoff,
                                                                    std::uint64_t bound) const {
  const std::string at = advertised_at_text(cutoff);
  // The delete and the count under one hold of the writer lock, so `remaining` counts exactly
  // what the delete left. Age alone removes rows; the bound is only measured against.
  return backend_->write_operation("evict_known_wire_hashes: ", [&](Connection& writer) {
    Statement remove = writer.prepare(kDeleteStaleHashes);
    remove.bind_all(at);
    remove.run();
    const std::int64_t evicted = writer.changes();
    Statement count = writer.prepare(kCountKnownHashes);
    count.step();
    const std::int64_t remaining = count.column_int64(0);
    return records::KnownHashEviction::after(static_cast<std::uint64_t>(evicted),
                                             remaining < 0 ? 0 : static_cast<std::uint64_t>(remaining),
                                             bound);
  });
}

void SqliteDirectory::record_announced_peer(std::string_view key_id,
                                            std::string_view pubkey_ed25519_base64,
                                            std::optional<std::string_view> pubkey_ml_dsa_65_base64,
                                            std::optional<std::string_view> claimed_identity_type,
                                            const base::Instant& last_seen) const {
  rules::check_announced_peer_arguments(key_id, pubkey_ed25519_base64);
  const std::string seen = stored_instant_text(last_seen);
  backend_->run_writer_task([&](Connection& writer) {
    const std::optional<std::string> recorded =
        labelled("record_announced_peer lookup: ", [&]() -> std::optional<std::string> {
          Statement select = writer.prepare(kSelectAnnouncedKey);
          select.bind_all(key_id);
          if (!select.step()) return std::nullopt;
          return select.column_text(0);
        });
    if (!recorded) {
      labelled("record_announced_peer insert: ", [&] {
        Statement insert = writer.prepare(kInsertAnnounced);
        insert.bind_all(key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64,
                        claimed_identity_type, seen);
        insert.run();
      });
      return;
    }
    // A key id keeps the first Ed25519 key it was announced with.
    if (*recorded != pubkey_ed25519_base64) rules::refuse_announced_peer_conflict(key_id);
    labelled("record_announced_peer refresh: ", [&] {
      Statement refresh = writer.prepare(kRefreshAnnounced);
      refresh.bind_all(key_id, seen, pubkey_ml_dsa_65_base64, claimed_identity_type);
      refresh.run();
    });
  });
}

std::vector<records::AnnouncedPeer> SqliteDirectory::list_announced_peers() const {
  return backend_->run_reader_task([&](Connection& connection) {
    Statement select =
        labelled("list_announced_peers prepare: ", [&] { return connection.prepare(kSelectAnnounced); });
    std::vector<records::AnnouncedPeer> peers;
    while (labelled("list_announced_peers query: ", [&] { return select.step(); })) {
      labelled("list_announced_peers row: ", [&] {
        records::AnnouncedPeer peer;
        peer.key_id = select.column_text(0);
        peer.pubkey_ed25519_base64 = select.column_text(1);
        peer.pubkey_ml_dsa_65_base64 = select.column_optional_text(2);
        peer.claimed_identity_type = select.column_optional_text(3);
        for (auto [column, at, name] :
             {std::tuple{4, &peer.first_seen_at, "first_seen_at"},
              std::tuple{5, &peer.last_seen_at, "last_seen_at"}}) {
          try {
            *at = base::parse_rfc3339(select.column_text(column));
          } catch (const base::Error& error) {
            throw FederationError::backend(std::string("list_announced_peers ") + name + ": " +
                                           error.what());
          }
        }
        peer.announce_count = select.column_int64(6);
        peers.push_back(std::move(peer));
      });
    }
    return peers;
  });
}

}  // namespace fenra::store::sqlite
