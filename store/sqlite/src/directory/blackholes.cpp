// Blackhole rules on SQLite, in the table blackhole_rules. Instants are kept as stored-instant
// text ("+00:00", 0/3/6/9 fraction digits), whose text order is time order: the listing orders
// by it and the prune compares with it. The four writes run on the writer connection; the
// upsert's read of `added_at` and its write share one transaction, so no other write of this
// store lands between them. A hit is one UPDATE outside any transaction and never rehashes.

#include "fenra/federation/rules/blackholes.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/records/blackhole_record.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/common.hpp"

namespace fenra::store::sqlite {

namespace {

namespace rules = federation::rules;
using records::BlackholeRecord;

constexpr std::string_view kList =
    "SELECT identity_hash, until, reason, added_at, hits, persist_row_hash FROM blackhole_rules "
    "ORDER BY added_at ASC";
constexpr std::string_view kAddedAt =
    "SELECT added_at FROM blackhole_rules WHERE identity_hash = ?1";
constexpr std::string_view kUpdate =
    "UPDATE blackhole_rules SET until = ?2, reason = ?3, persist_row_hash = ?4 WHERE "
    "identity_hash = ?1";
constexpr std::string_view kInsert =
    "INSERT INTO blackhole_rules (identity_hash, until, reason, added_at, hits, persist_row_hash) "
    "VALUES (?1, ?2, ?3, ?4, 0, ?5)";
constexpr std::string_view kRemove = "DELETE FROM blackhole_rules WHERE identity_hash = ?1";
constexpr std::string_view kHit =
    "UPDATE blackhole_rules SET hits = hits + 1 WHERE identity_hash = ?1";
constexpr std::string_view kPrune =
    "DELETE FROM blackhole_rules WHERE until IS NOT NULL AND until < ?1";

// A stored instant that does not read as RFC 3339 reads as the present: one damaged row must
// neither fail the listing nor stop a revision of its rule.
base::Instant stored_or_now(const std::string& text) {
  try {
    return base::parse_rfc3339(text);
  } catch (const base::InstantParseError&) {
    return base::Instant::now();
  }
}

}  // namespace

std::vector<BlackholeRecord> SqliteDirectory::blackhole_list() const {
  return backend_->read_operation("blackhole_list sqlite: ", [&](Connection& connection) {
    Statement list = connection.prepare(kList);
    std::vector<BlackholeRecord> out;
    while (list.step()) {
      BlackholeRecord rule;
      rule.identity_hash = list.column_blob(0);
      if (const auto until = list.column_optional_text(1)) rule.until = stored_or_now(*until);
      rule.reason = list.column_optional_text(2);
      rule.added_at = stored_or_now(list.column_text(3));
      rule.hits = list.column_int64(4);
      rule.persist_row_hash = list.column_text(5);
      out.push_back(std::move(rule));
    }
    return out;
  });
}

void SqliteDirectory::blackhole_upsert(const std::vector<std::uint8_t>& identity_hash,
                                       const std::optional<base::Instant>& until,
                                       std::optional<std::string_view> reason) const {
  const rules::BlackholeUpsertInstants start = rules::begin_blackhole_upsert(identity_hash, until);
  const base::Instant now = start.now;
  const std::optional<base::Instant>& kept_until = start.until;
  std::optional<std::string> until_text;
  if (kept_until) until_text = stored_instant_text(*kept_until);
  backend_->write_operation("blackhole_upsert sqlite: ", [&](Connection& writer) {
    Transaction transaction(writer, Transaction::Begin::kImmediate);
    std::optional<base::Instant> stored_added_at;
    {
      Statement read = prepare_with_parameters(writer, kAddedAt, 1);
      read.bind_blob(1, identity_hash);
      if (read.step()) stored_added_at = stored_or_now(read.column_text(0));
    }
    const base::Instant added_at = stored_added_at.value_or(now);
    const std::string hash = rules::blackhole_row_hash(identity_hash, kept_until, reason, added_at);
    if (stored_added_at) {
      Statement update = prepare_with_parameters(writer, kUpdate, 4);
      update.bind_blob(1, identity_hash).bind(2, until_text).bind(4, hash);
      if (reason)
        update.bind(3, *reason);
      else
        update.bind(3, std::nullopt);
      update.run();
    } else {
      Statement insert = prepare_with_parameters(writer, kInsert, 5);
      insert.bind_blob(1, identity_hash).bind(2, until_text).bind(4, stored_instant_text(added_at));
      if (reason)
        insert.bind(3, *reason);
      else
        insert.bind(3, std::nullopt);
      insert.bind(5, hash);
      insert.run();
    }
    transaction.commit();
  });
}

void SqliteDirectory::blackhole_remove(const std::vector<std::uint8_t>& identity_hash) const {
  rules::check_blackhole_identity_hash(identity_hash);
  backend_->write_operation("blackhole_remove sqlite: ", [&](Connection& writer) {
    Statement remove = prepare_with_parameters(writer, kRemove, 1);
    remove.bind_blob(1, identity_hash);
    remove.run();
  });
}

void SqliteDirectory::blackhole_record_hit(const std::vector<std::uint8_t>& identity_hash) const {
  rules::check_blackhole_identity_hash(identity_hash);
  backend_->write_operation("blackhole_record_hit sqlite: ", [&](Connection& writer) {
    Statement hit = prepare_with_parameters(writer, kHit, 1);
    hit.bind_blob(1, identity_hash);
    hit.run();
  });
}

std::uint64_t SqliteDirectory::blackhole_prune_expired(const base::Instant& now) const {
  const std::string bound = stored_instant_text(rules::blackhole_prune_bound(now));
  return backend_->write_operation("blackhole_prune_expired sqlite: ", [&](Connection& writer) {
    Statement prune = prepare_with_parameters(writer, kPrune, 1);
    prune.bind(1, bound);
    prune.run();
    return static_cast<std::uint64_t>(writer.changes());
  });
}

}  // namespace fenra::store::sqlite
