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
#include <memory>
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
#include "fenra/store/sqlite/wire_index.hpp"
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

// 1-2: the index row, bound exactly as given (no folding, no trimming); the statement is left
// standing on it, so that the read transaction it opened stays open while it lives.
std::optional<Statement> step_record_key(Connection& connection, std::string_view kind,
                                         std::string_view content_hash) {
  try {
    Statement statement = connection.prepare(kLookupRecordKey);
    statement.bind(1, kind).bind(2, content_hash);
    if (!statement.step()) return std::nullopt;
    return statement;
  } catch (const SqliteError& error) {
    throw FederationError::backend(std::string("signed_wire_index lookup: ") + error.what());
  } catch (const RowError& error) {
    throw FederationError::backend(std::string("signed_wire_index lookup: ") + error.what());
  }
}

std::optional<std::string> select_record_key(Connection& connection, std::string_view kind,
                                             std::string_view content_hash) {
  const std::optional<Statement> row = step_record_key(connection, kind, content_hash);
  if (!row) return std::nullopt;
  try {
    return row->column_text(0);
  } catch (const RowError& error) {
    throw FederationError::backend(std::string("signed_wire_index lookup: ") + error.what());
  }
}

// Every column of the row the statement stands on, type and bytes: two rows with one image
// decode to one record. Written by append_column_image, compared by same_column_image.
void append_column_image(sqlite3_stmt* stmt, int i, int type, std::string& image) {
  image.push_back(static_cast<char>(type));
  if (type == SQLITE_INTEGER) {
    const std::int64_t value = sqlite3_column_int64(stmt, i);
    image.append(reinterpret_cast<const char*>(&value), sizeof value);
  } else if (type == SQLITE_FLOAT) {
    const double value = sqlite3_column_double(stmt, i);
    image.append(reinterpret_cast<const char*>(&value), sizeof value);
  } else if (type != SQLITE_NULL) {
    const void* bytes = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(stmt, i))
                                            : sqlite3_column_blob(stmt, i);
    const auto size = static_cast<std::uint32_t>(sqlite3_column_bytes(stmt, i));
    image.append(reinterpret_cast<const char*>(&size), sizeof size);
    if (size != 0) image.append(static_cast<const char*>(bytes), size);
  }
}

std::string column_image(const Statement& row) {
  sqlite3_stmt* stmt = row.handle();
  const int count = sqlite3_column_count(stmt);
  std::string image;
  for (int i = 0; i < count; ++i) append_column_image(stmt, i, sqlite3_column_type(stmt, i), image);
  return image;
}

// Whether the row's image is `image`, read column by column off the statement without making
// the image: a hit costs no copy of the row.
bool same_column_image(const Statement& row, std::string_view image) {
  sqlite3_stmt* stmt = row.handle();
  const int count = sqlite3_column_count(stmt);
  std::size_t at = 0;
  const auto take = [&](const void* data, std::size_t size) {
    if (image.size() - at < size) return false;
    if (size != 0 && std::memcmp(image.data() + at, data, size) != 0) return false;
    at += size;
    return true;
  };
  for (int i = 0; i < count; ++i) {
    const int type = sqlite3_column_type(stmt, i);
    const char tag = static_cast<char>(type);
    if (!take(&tag, 1)) return false;
    if (type == SQLITE_INTEGER) {
      const std::int64_t value = sqlite3_column_int64(stmt, i);
      if (!take(&value, sizeof value)) return false;
    } else if (type == SQLITE_FLOAT) {
      const double value = sqlite3_column_double(stmt, i);
      if (!take(&value, sizeof value)) return false;
    } else if (type != SQLITE_NULL) {
      const void* bytes = type == SQLITE_TEXT
                              ? static_cast<const void*>(sqlite3_column_text(stmt, i))
                              : sqlite3_column_blob(stmt, i);
      const auto size = static_cast<std::uint32_t>(sqlite3_column_bytes(stmt, i));
      if (!take(&size, sizeof size) || !take(bytes, size)) return false;
    }
  }
  return at == image.size();
}

// The wire bytes and their hash, remembered per kind and index record key together with the
// row id that key names and the column image the bytes were made from. Decoding a row and
// writing its wire form depend on nothing but the row's columns, so an entry answers only a row
// whose image is byte for byte the one it was made from: a changed row, or another store's row
// under the same id, misses and is reloaded. Entries are immutable and shared, so a hit copies
// nothing.
//
// Bounded by the bytes it holds (images and wire forms), sized so that a few thousand records
// carrying post-quantum signatures fit: a re-sweep offers every held record in turn, and a memo
// smaller than that set would miss on every offer. Once full it starts again empty.
// Process-wide; `mutex_` guards `entries_` and `held_bytes_`.
class WireBytesMemo {
 public:
  struct Entry {
    std::string id;
    std::string image;
    std::string bytes;
    std::string hash;
  };

  std::shared_ptr<const Entry> find(const std::string& memo_key) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(memo_key);
    return it == entries_.end() ? nullptr : it->second;
  }

  void remember(const std::string& memo_key, std::shared_ptr<const Entry> entry) {
    const std::size_t size = entry_bytes(*entry);
    const std::lock_guard<std::mutex> lock(mutex_);
    if (const auto it = entries_.find(memo_key); it != entries_.end()) {
      held_bytes_ -= entry_bytes(*it->second);
      entries_.erase(it);
    }
    if (held_bytes_ + size > kCapacityBytes) {
      entries_.clear();
      held_bytes_ = 0;
    }
    entries_.emplace(memo_key, std::move(entry));
    held_bytes_ += size;
  }

 private:
  static constexpr std::size_t kCapacityBytes = std::size_t{64} << 20;
  static std::size_t entry_bytes(const Entry& entry) {
    return entry.id.size() + entry.image.size() + entry.bytes.size() + entry.hash.size();
  }

  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const Entry>> entries_;
  std::size_t held_bytes_ = 0;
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
  return attestation_wire_bytes(decode_attestation_row(row));
}

std::optional<std::string> key_row_wire(const Statement& row) {
  const records::SignedKeyRecord record{decode_key_record_row(row)};
  std::string out;
  try {
    codecs::write_signed_key_record(record, out);
  } catch (const std::exception& error) {
    throw signed_wire_index_reload_error("Key", error);
  }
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


// The row of a point-read kind under `record_key` as stored now, with its wire form and hash:
// the remembered entry when the row's image is unchanged since it was made, else a fresh one
// (remembered in its place). None for a row that is gone or that the kind does not serve. Runs
// on the caller's connection, inside whatever read transaction it has open; a failed read is
// the backend error worded after the kind's read.
std::shared_ptr<const WireBytesMemo::Entry> reload_point_row(Connection& connection,
                                                             const PointReload& point,
                                                             std::string memo_key,
                                                             std::size_t key_at) {
  const std::string_view record_key = std::string_view(memo_key).substr(key_at);
  const std::shared_ptr<const WireBytesMemo::Entry> known = wire_bytes_memo().find(memo_key);
  // The id a record key names never changes, so a known key skips its parse.
  std::string id = known ? known->id : record_key_field(record_key, point.key_member);
  WireBytesMemo::Entry made;
  try {
    std::optional<Statement> row = point.step(connection, id);
    if (!row) return nullptr;
    if (known && same_column_image(*row, known->image)) return known;
    made.image = column_image(*row);
    std::optional<std::string> wire = point.wire(*row);
    if (!wire) return nullptr;
    made.bytes = std::move(*wire);
  } catch (const SqliteError& error) {
    throw FederationError::backend(std::string(point.read_words) + error.what());
  } catch (const RowError& error) {
    throw FederationError::backend(std::string(point.read_words) + error.what());
  }
  made.id = std::move(id);
  made.hash = sha256_hex(made.bytes);
  auto entry = std::make_shared<const WireBytesMemo::Entry>(std::move(made));
  wire_bytes_memo().remember(memo_key, entry);
  return entry;
}

}  // namespace

namespace {

// The hash of a point-read kind's row as stored now; none for a row that is gone or unserved.
std::optional<std::string> point_row_hash(SqliteBackend& backend, const PointReload* point,
                                          std::string_view kind, std::string_view record_key) {
  // The wire form and hash the index entry is written with are the ones the next content-hash
  // read of this row would make: made once here and remembered, that read finds them.
  std::string memo_key(kind);
  memo_key += '\n';
  const std::size_t key_at = memo_key.size();
  memo_key += record_key;
  // A failed read passes unchanged, worded after the kind's read as the directory's is.
  const std::shared_ptr<const WireBytesMemo::Entry> entry =
      backend.run_reader_task([&](Connection& connection) {
        return reload_point_row(connection, *point, std::move(memo_key), key_at);
      });
  if (!entry) return std::nullopt;
  return entry->hash;
}

}  // namespace

WireContentHash point_wire_content_hash_source(SqliteBackend& backend,
                                               const federation::FederationDirectory& directory) {
  return [&backend, &directory](std::string_view kind,
                                std::string_view record_key) -> std::optional<std::string> {
    const PointReload* point = point_reload(kind);
    if (point == nullptr) return signed_wire_content_hash(directory, kind, record_key);
    return point_row_hash(backend, point, kind, record_key);
  };
}

WireContentHash point_row_content_hash_source(SqliteBackend& backend) {
  return [&backend](std::string_view kind,
                    std::string_view record_key) -> std::optional<std::string> {
    const PointReload* point = point_reload(kind);
    if (point == nullptr) {
      throw FederationError::backend("signed_wire_index: kind '" + std::string(kind) +
                                     "' is not read back by row");
    }
    return point_row_hash(backend, point, kind, record_key);
  };
}

std::optional<std::vector<std::uint8_t>> SqliteDirectory::lookup_signed_record_by_content_hash(
    std::string_view kind, std::string_view content_hash) const {
  if (const PointReload* point = point_reload(kind)) {
    // The reload is one point read by the row's key, so index row and record are read on one
    // borrowed reader, one after the other, each failing with its own operation's words. A row
    // unchanged since its wire form was last made reuses that form and its hash.
    const std::shared_ptr<const WireBytesMemo::Entry> reloaded = backend_->run_reader_task(
        [&](Connection& connection) -> std::shared_ptr<const WireBytesMemo::Entry> {
          // The index row stays stepped through the point read: both are read in one read
          // transaction, from one snapshot, for the price of one.
          const std::optional<Statement> index_row =
              step_record_key(connection, kind, content_hash);
          if (!index_row) return nullptr;
          std::string memo_key(kind);
          memo_key += '\n';
          const std::size_t key_at = memo_key.size();
          try {
            memo_key += index_row->column_text(0);
          } catch (const RowError& error) {
            throw FederationError::backend(std::string("signed_wire_index lookup: ") +
                                           error.what());
          }
          return reload_point_row(connection, *point, std::move(memo_key), key_at);
        });
    if (!reloaded) return std::nullopt;
    // 4-5: a row whose record changed since it was indexed answers nothing and stays as it is.
    // The current row, the common answer, is handed out as one block copy of its bytes.
    if (reloaded->hash == content_hash) {
      const auto* first = reinterpret_cast<const std::uint8_t*>(reloaded->bytes.data());
      return std::vector<std::uint8_t>(first, first + reloaded->bytes.size());
    }
    return wire_bytes_if_current(kLogTarget, kind, content_hash, reloaded->bytes, reloaded->hash);
  }
  const std::optional<std::string> record_key = backend_->run_reader_task(
      [&](Connection& connection) { return select_record_key(connection, kind, content_hash); });
  if (!record_key) return std::nullopt;
  // 3: the record as stored now; its errors pass unchanged. The reader is back in the pool.
  const std::optional<std::string> bytes = signed_wire_index_entry(*this, kind, *record_key);
  if (!bytes) return std::nullopt;
  return wire_bytes_if_current(kLogTarget, kind, content_hash, *bytes, std::nullopt);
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
