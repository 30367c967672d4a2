// Community DEK epochs: the current-epoch pointer of each (community, minter), its bump and
// retention policy, and the epochs this node minted with their key states and mint instants.
// Reads run on a reader (the writer when the store has none); the bump runs its upsert and its
// read-back in one hold of the writer, so the epoch it returns is the one it produced.

#include <limits>
#include <utility>

#include "blob/dek_values.hpp"
#include "fenra/federation/blob/floor.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "sql/community_keys.hpp"

namespace fenra::store::sqlite {

using federation::blob::quoted_debug;

namespace {

constexpr std::string_view kBumpEpoch =
    "INSERT INTO federation_community_dek_epoch (community_key_id, minter_key_id, epoch, "
    "rotated_at) VALUES (?1, ?2, 1, strftime('%Y-%m-%d %H:%M:%f', 'now')) ON CONFLICT "
    "(community_key_id, minter_key_id) DO UPDATE SET epoch = epoch + 1, rotated_at = "
    "strftime('%Y-%m-%d %H:%M:%f', 'now')";
constexpr std::string_view kSetRetainPastEpochs =
    "INSERT INTO federation_community_dek_epoch (community_key_id, minter_key_id, epoch, "
    "retain_past_epochs) VALUES (?1, ?2, 0, ?3) ON CONFLICT (community_key_id, minter_key_id) DO "
    "UPDATE SET retain_past_epochs = excluded.retain_past_epochs";

// A stored minted_at: RFC 3339 (any offset), else SQLite's own "YYYY-MM-DD HH:MM:SS[.fff]" read
// as UTC.
std::optional<base::Instant> parse_minted_at(std::string_view text) {
  try {
    return base::parse_rfc3339_strict(text);
  } catch (const base::InstantParseError&) {
  }
  if (text.size() >= 19 && text[10] == ' ') {
    try {
      return base::parse_rfc3339_strict(std::string(text) + "Z");
    } catch (const base::InstantParseError&) {
    }
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t SqliteBlobStorage::community_dek_current_epoch(std::string_view community_key_id,
                                                             std::string_view minter_key_id) const {
  const std::optional<std::int64_t> epoch =
      read_operation("community_dek_current_epoch", [&](Connection& connection) {
        return sqlite::community_dek_current_epoch(connection, community_key_id, minter_key_id);
      });
  return epoch ? stored_epoch(*epoch) : 0;
}

std::uint64_t SqliteBlobStorage::community_dek_bump_epoch(std::string_view community_key_id,
                                                          std::string_view minter_key_id) const {
  return write_operation("community_dek_bump_epoch", [&](Connection& writer) {
    Statement bump = prepare_with_parameters(writer, kBumpEpoch, 2);
    bump.bind(1, community_key_id).bind(2, minter_key_id);
    bump.run();
    const std::optional<std::int64_t> epoch =
        sqlite::community_dek_current_epoch(writer, community_key_id, minter_key_id);
    // The upsert above always leaves a row; its absence would be a store fault.
    if (!epoch) throw SqliteError(SqliteError::Kind::kStep, 101, "Query returned no rows");
    return stored_epoch(*epoch);
  });
}

std::vector<std::pair<std::uint64_t, federation::CommunityDekKeyState>> SqliteBlobStorage::community_dek_epochs(
    std::string_view community_key_id, std::string_view minter_key_id) const {
  const std::vector<CommunityDekEpoch> rows =
      read_operation("community_dek_epochs", [&](Connection& connection) {
        return sqlite::community_dek_epochs(connection, community_key_id, minter_key_id);
      });
  std::vector<std::pair<std::uint64_t, federation::CommunityDekKeyState>> epochs;
  epochs.reserve(rows.size());
  for (const CommunityDekEpoch& row : rows) {
    // A state word that does not parse fails the whole list, unprefixed.
    epochs.emplace_back(stored_epoch(row.epoch), parse_community_dek_key_state(row.key_state));
  }
  return epochs;
}

std::optional<base::Instant> SqliteBlobStorage::community_dek_minted_at(
    std::string_view community_key_id, std::string_view minter_key_id, std::uint64_t epoch) const {
  const std::optional<std::string> stored =
      read_operation("community_dek_minted_at", [&](Connection& connection) {
        return sqlite::community_dek_minted_at(connection, community_key_id, minter_key_id,
                                               bound_epoch(epoch));
      });
  if (!stored) return std::nullopt;
  std::optional<base::Instant> instant = parse_minted_at(*stored);
  if (!instant) {
    throw federation::BlobError::backend("community_dek_minted_at: " + quoted_debug(*stored) +
                             " is neither RFC 3339 nor a SQLite instant");
  }
  return instant;
}

std::vector<std::string> SqliteBlobStorage::community_dek_communities() const {
  return read_operation("community_dek_communities", [&](Connection& connection) {
    return sqlite::community_dek_communities(connection);
  });
}

void SqliteBlobStorage::community_dek_set_retain_past_epochs(
    std::string_view community_key_id, std::string_view minter_key_id,
    std::optional<std::uint64_t> retain_past_epochs) const {
  const std::optional<std::int64_t> bound = bound_retain_past_epochs(retain_past_epochs);
  write_operation("community_dek_set_retain_past_epochs", [&](Connection& writer) {
    Statement upsert = prepare_with_parameters(writer, kSetRetainPastEpochs, 3);
    upsert.bind(1, community_key_id).bind(2, minter_key_id).bind(3, bound);
    upsert.run();
  });
}

}  // namespace fenra::store::sqlite
