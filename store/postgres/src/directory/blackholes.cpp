// PostgresDirectory: blackhole rules in fenralens.blackhole_rules. The upsert reads the stored
// `added_at` and writes inside one transaction, dropped uncommitted on any failure; a hit is a
// single increment outside any transaction, so concurrent hits all count and an upsert, which
// never writes `hits`, cannot lose one. No operation but the upsert recomputes the row hash.

#include "fenra/federation/rules/blackholes.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/operation.hpp"
#include "directory/rows.hpp"
#include "fenra/records/blackhole_record.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

namespace {

namespace rules = federation::rules;
using records::BlackholeRecord;

// The aliases in this select are the names blackhole_list passes to read_column, so a renamed
// column has to change in both places. Rules that share an added_at come back in no fixed order.
constexpr std::string_view kList =
    "SELECT identity_hash, until, reason, added_at, hits, persist_row_hash FROM "
    "fenralens.blackhole_rules ORDER BY added_at ASC";
constexpr std::string_view kAddedAt =
    "SELECT added_at FROM fenralens.blackhole_rules WHERE identity_hash = $1";
// Neither added_at nor hits is set, so renewing a rule keeps its first instant and its count. The
// new hash is computed over that same stored added_at, so the two stay in step.
constexpr std::string_view kUpdate =
    "UPDATE fenralens.blackhole_rules SET until = $2, reason = $3, persist_row_hash = $4 WHERE "
    "identity_hash = $1";
constexpr std::string_view kInsert =
    "INSERT INTO fenralens.blackhole_rules (identity_hash, until, reason, added_at, hits, "
    "persist_row_hash) VALUES ($1, $2, $3, $4, 0, $5)";
constexpr std::string_view kRemove =
    "DELETE FROM fenralens.blackhole_rules WHERE identity_hash = $1";
constexpr std::string_view kHit =
    "UPDATE fenralens.blackhole_rules SET hits = hits + 1 WHERE identity_hash = $1";
// A rule without an until never expires. The comparison is strict: with a bound of 12:00:00, a
// rule until 11:59:59 goes and one until 12:00:00 stays.
constexpr std::string_view kPrune =
    "DELETE FROM fenralens.blackhole_rules WHERE until IS NOT NULL AND until < $1";

// An absent reason is bound as SQL NULL, which blackhole_list reads back as an empty optional.
PgParam optional_text(std::optional<std::string_view> text) {
  if (!text) return PgParam(std::nullopt);
  return PgParam(*text);
}

}  // namespace

// Loads the whole table in one result, with no paging; an empty table gives an empty vector.
std::vector<BlackholeRecord> PostgresDirectory::blackhole_list() const {
  PgPool::Client client = take_client(*backend_);
  const PgResult result = run_labelled("blackhole_list", [&] { return client->exec(kList); });
  std::vector<BlackholeRecord> out;
  out.reserve(static_cast<std::size_t>(result.rows()));
  for (int row = 0; row < result.rows(); ++row) {
    BlackholeRecord rule;
    rule.identity_hash = read_column(result, row, "identity_hash", &PgResult::bytes);
    // The opt_ readers go with the two columns an upsert may write as NULL, until and reason.
    rule.until = read_column(result, row, "until", &PgResult::opt_instant);
    rule.reason = read_column(result, row, "reason", &PgResult::opt_text);
    rule.added_at = read_column(result, row, "added_at", &PgResult::instant);
    rule.hits = read_column(result, row, "hits", &PgResult::int64);
    rule.persist_row_hash = read_column(result, row, "persist_row_hash", &PgResult::text);
    out.push_back(std::move(rule));
  }
  return out;
}

// Creates the rule or renews it: the lookup of added_at both picks the statement and supplies an
// input of the row hash, so it must come before either.
void PostgresDirectory::blackhole_upsert(const std::vector<std::uint8_t>& identity_hash,
                                         const std::optional<base::Instant>& until,
                                         std::optional<std::string_view> reason) const {
  // Runs before a client is taken, so an input refused here costs no pooled connection.
  const rules::BlackholeUpsertInstants start = rules::begin_blackhole_upsert(identity_hash, until);
  const base::Instant now = start.now;
  // From here on the until returned by the rules is used, not the argument: the hash and the
  // column must be given the same value. The reference stays valid because start lives to the end
  // of the function.
  const std::optional<base::Instant>& kept_until = start.until;
  PgPool::Client client = take_client(*backend_);
  PgTransaction transaction(*client, "blackhole_upsert begin tx");
  const PgResult held = run_labelled("blackhole_upsert existence", [&] {
    return client->exec(kAddedAt, {PgParam::bytes(identity_hash)});
  });
  std::optional<base::Instant> stored_added_at;
  if (held.rows() > 0) stored_added_at = read_column(held, 0, "added_at", &PgResult::instant);
  // A rule first added at 10:00 and upserted again at 12:00 is hashed with 10:00; one with no
  // stored row takes 12:00 as its added_at.
  const base::Instant added_at = stored_added_at.value_or(now);
  // The hit count is not an input, so blackhole_record_hit can raise it without making the stored
  // hash stale.
  const std::string hash = rules::blackhole_row_hash(identity_hash, kept_until, reason, added_at);
  if (stored_added_at) {
    run_labelled("blackhole_upsert update", [&] {
      return client->exec(kUpdate, {PgParam::bytes(identity_hash), PgParam(kept_until),
                                    optional_text(reason), PgParam(hash)});
    });
  } else {
    run_labelled("blackhole_upsert insert", [&] {
      return client->exec(kInsert, {PgParam::bytes(identity_hash), PgParam(kept_until),
                                    optional_text(reason), PgParam(added_at), PgParam(hash)});
    });
  }
  transaction.commit("blackhole_upsert commit");
}

// The affected count is ignored, so removing an identity that has no rule succeeds silently.
void PostgresDirectory::blackhole_remove(const std::vector<std::uint8_t>& identity_hash) const {
  rules::check_blackhole_identity_hash(identity_hash);
  PgPool::Client client = take_client(*backend_);
  run_labelled("blackhole_remove",
               [&] { return client->exec(kRemove, {PgParam::bytes(identity_hash)}); });
}

// A hit on an identity without a rule updates no row and creates none. The until is not consulted,
// so an expired rule that has not been pruned still counts hits.
void PostgresDirectory::blackhole_record_hit(const std::vector<std::uint8_t>& identity_hash) const {
  rules::check_blackhole_identity_hash(identity_hash);
  PgPool::Client client = take_client(*backend_);
  run_labelled("blackhole_record_hit",
               [&] { return client->exec(kHit, {PgParam::bytes(identity_hash)}); });
}

// The cutoff is what blackhole_prune_bound makes of now, and the answer is the number of rules
// deleted, 0 when none had expired.
std::uint64_t PostgresDirectory::blackhole_prune_expired(const base::Instant& now) const {
  PgPool::Client client = take_client(*backend_);
  const PgResult pruned = run_labelled("blackhole_prune_expired", [&] {
    return client->exec(kPrune, {PgParam(rules::blackhole_prune_bound(now))});
  });
  return static_cast<std::uint64_t>(pruned.affected());
}

}  // namespace fenra::store::postgres
