// SqliteDirectory: the signed wire index's point read by content hash and its full rebuild, the
// two organization feeds that the rebuild walks with the other signed feeds, and the two signed
// per-subject reads through which the reload finds transport destinations and occurrence
// revocations.
//
// The index is a cache over the record tables: a hit is reloaded through this directory's own
// reads and re-hashed, so a row left stale by a later change of its record answers nothing, never
// wrong bytes. The rebuild reads every covered feed first (reads only; a read error writes
// nothing), then upserts the entries one autocommit statement each on the writer, holding the
// writer lock for the whole run; the first failing upsert stops it and the entries before it
// stay written.

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "fenra/store/common/wire_reload.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/attestations.hpp"
#include "fenra/store/sqlite/sql/key_reads.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"
#include "sql/feeds.hpp"
#include "sql/signed_row_reads.hpp"
#include "sql/signed_subject_reads.hpp"

namespace fenra::store::sqlite {

namespace {

using records::FederationError;

constexpr std::string_view kLogTarget = "fenra_persist::store::sqlite";

constexpr std::string_view kLookupRecordKey =
    "SELECT record_key FROM signed_wire_index WHERE kind = ?1 AND content_hash = ?2";

constexpr std::string_view kUpsertEntry =
    "INSERT INTO signed_wire_index (kind, content_hash, record_key) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(kind, content_hash) DO UPDATE SET record_key = excluded.record_key";

}  // namespace

namespace {

// 1-2: the index row, bound exactly as given (no folding, no trimming).
std::optional<std::string> select_record_key(Connection& connection, std::string_view kind,
                                             std::string_view content_hash) {
  try {
    Statement statement = connection.prepare(kLookupRecordKey);
    statement.bind(1, kind).bind(2, content_hash);
    if (!statement.step()) return std::nullopt;
    return statement.column_text(0);
  } catch (const SqliteError& error) {
    throw FederationError::backend(std::string("signed_wire_index lookup: ") + error.what());
  } catch (const RowError& error) {
    throw FederationError::backend(std::string("signed_wire_index lookup: ") + error.what());
  }
}

// Every column of the row the statement stands on, type and bytes: two rows with one image
// decode to one record.
std::string column_image(const Statement& row) {
  sqlite3_stmt* stmt = row.handle();
  const int count = sqlite3_column_count(stmt);
  std::string image;
  for (int i = 0; i < count; ++i) {
    const int type = sqlite3_column_type(stmt, i);
    image.push_back(static_cast<char>(type));
    if (type == SQLITE_INTEGER) {
      const std::int64_t value = sqlite3_column_int64(stmt, i);
      image.append(reinterpret_cast<const char*>(&value), sizeof value);
    } else if (type == SQLITE_FLOAT) {
      const double value = sqlite3_column_double(stmt, i);
      image.append(reinterpret_cast<const char*>(&value), sizeof value);
    } else if (type != SQLITE_NULL) {
      const void* bytes = type == SQLITE_TEXT
                              ? static_cast<const void*>(sqlite3_column_text(stmt, i))
                              : sqlite3_column_blob(stmt, i);
      const auto size = static_cast<std::uint32_t>(sqlite3_column_bytes(stmt, i));
      image.append(reinterpret_cast<const char*>(&size), sizeof size);
      if (size != 0) image.append(static_cast<const char*>(bytes), size);
    }
  }
  return image;
}

// The wire bytes and their hash, remembered per kind and row id together with the column image
// they were made from. Decoding a row and writing its wire form depend on nothing but the
// row's columns, so an entry answers only a row whose image is byte for byte the one it was
// made from: a changed row, or another store's row under the same id, misses and is reloaded.
// Bounded: once full it starts again empty. Process-wide; `mutex` guards `entries`.
class WireBytesMemo {
 public:
  struct Entry {
    std::string image;
    std::string bytes;
    std::string hash;
  };

  std::optional<Entry> find(const std::string& id, const std::string& image) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end() || it->second.image != image) return std::nullopt;
    return it->second;
  }

  void remember(const std::string& id, Entry entry) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() >= kCapacity && entries_.find(id) == entries_.end()) entries_.clear();
    entries_.insert_or_assign(id, std::move(entry));
  }

 private:
  static constexpr std::size_t kCapacity = 1024;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

WireBytesMemo& wire_bytes_memo() {
  static WireBytesMemo memo;
  return memo;
}

std::string sha256_hex(const std::string& bytes) {
  return base::hex_encode(
      crypto::sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
}

// A kind whose stored row is one point read by one member of its record key: the read stepped
// onto the row, and the row's wire form (none for a row the kind does not serve). The two
// point-read kinds are the ones every re-sweep re-offers most: attestations and key records.
struct PointReload {
  std::string_view key_member;
  std::optional<Statement> (*step)(Connection&, std::string_view);
  std::optional<std::string> (*wire)(const Statement&);
  std::string_view read_words;  // what a failed read is worded after
};

std::optional<std::string> attestation_row_wire(const Statement& row) {
  return attestation_wire_bytes(decode_attestation_row(row),
                                "signed_wire_index reload Attestation: ");
}

std::optional<std::string> key_row_wire(const Statement& row) {
  std::string out;
  codecs::write_signed_key_record(records::SignedKeyRecord{decode_key_record_row(row)}, out);
  return out;
}

const PointReload* point_reload(std::string_view kind) {
  static constexpr PointReload kAttestation{"attestation_id", &step_attestation_by_id,
                                            &attestation_row_wire, "get_attestation: "};
  static constexpr PointReload kKey{"key_id", &step_key_record, &key_row_wire,
                                    "lookup federation_keys: "};
  if (kind == "Attestation") return &kAttestation;
  if (kind == "Key") return &kKey;
  return nullptr;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> SqliteDirectory::lookup_signed_record_by_content_hash(
    std::string_view kind, std::string_view content_hash) const {
  std::optional<std::string> bytes;
  std::optional<std::string> recomputed;
  if (const PointReload* point = point_reload(kind)) {
    // The reload is one point read by the row's key, so index row and record are read on one
    // borrowed reader, one after the other, each failing with its own operation's words. A row
    // unchanged since its wire form was last made reuses that form and its hash.
    std::optional<WireBytesMemo::Entry> reloaded = backend_->run_reader_task(
        [&](Connection& connection) -> std::optional<WireBytesMemo::Entry> {
          const std::optional<std::string> record_key =
              select_record_key(connection, kind, content_hash);
          if (!record_key) return std::nullopt;
          const std::string id = record_key_field(*record_key, point->key_member);
          const std::string memo_key = std::string(kind) + '\n' + id;
          std::string image;
          std::optional<std::string> wire;
          try {
            std::optional<Statement> row = point->step(connection, id);
            if (!row) return std::nullopt;
            image = column_image(*row);
            if (std::optional<WireBytesMemo::Entry> known = wire_bytes_memo().find(memo_key, image))
              return known;
            wire = point->wire(*row);
          } catch (const SqliteError& error) {
            throw FederationError::backend(std::string(point->read_words) + error.what());
          } catch (const RowError& error) {
            throw FederationError::backend(std::string(point->read_words) + error.what());
          }
          if (!wire) return std::nullopt;
          WireBytesMemo::Entry entry{std::move(image), std::move(*wire), ""};
          entry.hash = sha256_hex(entry.bytes);
          wire_bytes_memo().remember(memo_key, entry);
          return entry;
        });
    if (reloaded) {
      bytes = std::move(reloaded->bytes);
      recomputed = std::move(reloaded->hash);
    }
  } else {
    const std::optional<std::string> record_key = backend_->run_reader_task(
        [&](Connection& connection) { return select_record_key(connection, kind, content_hash); });
    if (!record_key) return std::nullopt;
    // 3: the record as stored now; its errors pass unchanged. The reader is back in the pool.
    bytes = signed_wire_index_entry(*this, kind, *record_key);
  }
  if (!bytes) return std::nullopt;

  // 4-5: a row whose record changed since it was indexed answers nothing and stays as it is.
  return wire_bytes_if_current(kLogTarget, kind, content_hash, *bytes, std::move(recomputed));
}

std::uint64_t SqliteDirectory::rebuild_signed_wire_index() const {
  const std::vector<WireIndexEntry> entries = signed_wire_index_scan(*this);
  backend_->write_operation("rebuild_signed_wire_index: ", [&](Connection& connection) {
    for (const WireIndexEntry& entry : entries) {
      Statement statement = connection.prepare(kUpsertEntry);
      statement.bind(1, entry.kind).bind(2, entry.content_hash).bind(3, entry.record_key);
      statement.run();
    }
  });
  return entries.size();
}

std::vector<records::ServedOrganization> SqliteDirectory::list_organizations_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return backend_->read_operation("list_organizations_since: ", [&](Connection& connection) {
    return select_organizations_since(connection, since, limit);
  });
}

std::vector<records::ServedOrgMembership> SqliteDirectory::list_org_memberships_since(
    const std::optional<records::FeedPosition>& since, std::uint32_t limit) const {
  return backend_->read_operation("list_org_memberships_since: ", [&](Connection& connection) {
    return select_org_memberships_since(connection, since, limit);
  });
}

std::vector<records::SignedTransportDestination>
SqliteDirectory::list_signed_transport_destinations_for(std::string_view occurrence_key_id) const {
  return backend_->read_operation(
      "list_signed_transport_destinations_for: ", [&](Connection& connection) {
        return select_signed_transport_destinations_for(connection, occurrence_key_id);
      });
}

std::vector<records::SignedIdentityOccurrenceRevocation>
SqliteDirectory::list_signed_identity_occurrence_revocations_for(
    std::string_view identity_key_id) const {
  return backend_->read_operation(
      "list_signed_identity_occurrence_revocations_for: ", [&](Connection& connection) {
        return select_signed_identity_occurrence_revocations_for(connection, identity_key_id);
      });
}

}  // namespace fenra::store::sqlite
