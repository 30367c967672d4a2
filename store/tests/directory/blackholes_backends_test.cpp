// Blackhole rules on the three directory backends: a rule's first upsert, its revisions (which
// keep the hit count and the first instant and rehash), hits that never rehash, removal, the
// prune's strict "before now" at microsecond precision, the listing's oldest-first order, the
// refusal of an identity hash that is not 16 bytes and, on the relational stores, the texts of
// statement failures. The row hash is checked against SHA-256
// over the canonical text written out by hand.

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "fenra/testing/eventually.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/records/blackhole_record.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using records::BlackholeRecord;
using records::FederationError;

using Hash = std::vector<std::uint8_t>;

// Fills the hash with consecutive bytes, so hash_of(0) runs from 0x00 to 0x0f and hash_of(16) from
// 0x10 to 0x1f. Values of first that lie 16 apart share no byte and sort in the order of first.
// The cast wraps past 255, and a size of 0 gives an empty hash.
Hash hash_of(std::uint8_t first, std::size_t size = 16) {
  Hash h(size);
  for (std::size_t i = 0; i < size; ++i) h[i] = static_cast<std::uint8_t>(first + i);
  return h;
}

// SHA-256 in lower-case hex of the canonical object text: members in code-point order, the
// optional ones only when given.
std::string expected_row_hash(const Hash& identity, std::optional<std::string> until,
                              std::optional<std::string> reason, const std::string& added_at) {
  // The text is joined without JSON escaping, so a reason passed here must not hold quotes,
  // backslashes or control characters.
  std::string text = "{\"added_at\":\"" + added_at + "\",\"identity_hash\":\"" +
                     base::base64_encode(identity) + "\"";
  // An absent reason or until leaves its member out instead of writing null, and reason goes
  // before until to keep the members sorted.
  if (reason) text += ",\"reason\":\"" + *reason + "\"";
  if (until) text += ",\"until\":\"" + *until + "\"";
  text += "}";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Since digest is an array, sizeof gives its 32 bytes and the result has 64 hex digits.
  return base::hex_encode(std::span<const std::uint8_t>(digest, sizeof digest));
}

// Keeps the order of the listing, which lets the ordering test compare the result directly.
std::vector<Hash> hashes(const std::vector<BlackholeRecord>& rules) {
  std::vector<Hash> out;
  for (const auto& r : rules) out.push_back(r.identity_hash);
  return out;
}

template <typename Store>
class BlackholesOnBackends : public DirectoryOnBackends<Store> {
 protected:
  // The size check is non-fatal because a fatal assertion cannot be used in a function that
  // returns a value. An empty listing therefore yields a default record, as front() on an empty
  // vector is undefined.
  BlackholeRecord only_rule() const {
    const auto rules = this->dir().blackhole_list();
    EXPECT_EQ(rules.size(), 1u);
    return rules.empty() ? BlackholeRecord{} : rules.front();
  }
};
TYPED_TEST_SUITE(BlackholesOnBackends, AllBackends);

// One rule is carried through the whole test, so each block relies on the state the block before
// it left.
TYPED_TEST(BlackholesOnBackends, RuleLivesThroughRevisionsHitsAndRemoval) {
  const auto& dir = this->dir();
  const Hash h = hash_of(0);
  EXPECT_TRUE(dir.blackhole_list().empty());

  // The two clock readings enclose the first upsert and bound the instant the store may give the
  // rule.
  const base::Instant before = base::Instant::now();
  dir.blackhole_upsert(h, std::nullopt, std::nullopt);
  const base::Instant after = base::Instant::now();
  const BlackholeRecord first = this->only_rule();
  EXPECT_EQ(first.identity_hash, h);
  EXPECT_FALSE(first.until);
  EXPECT_FALSE(first.reason);
  EXPECT_EQ(first.hits, 0);
  // The stored instant is cut to microseconds and can lie up to 999 ns before the reading. With
  // nanos at 123456789 the lower bound becomes 123456000; without the cut, a rule added within the
  // same microsecond would fail. The upper bound needs no such care, since cutting only lowers a
  // time.
  const base::Instant before_cut{before.seconds, before.nanos - before.nanos % 1000};
  EXPECT_GE(first.added_at, before_cut);
  EXPECT_LE(first.added_at, after);
  EXPECT_EQ(first.added_at.nanos % 1000, 0u) << "kept in whole microseconds";
  // Taken from the stored record and reused for the hash of every revision below, because a
  // revision must not move the first instant.
  const std::string added_at = base::format_rfc3339(first.added_at);
  EXPECT_EQ(first.persist_row_hash, expected_row_hash(h, std::nullopt, std::nullopt, added_at));

  for (int i = 0; i < 3; ++i) dir.blackhole_record_hit(h);
  EXPECT_EQ(this->only_rule().hits, 3);
  EXPECT_EQ(this->only_rule().persist_row_hash, first.persist_row_hash) << "a hit never rehashes";

  struct Revision {
    const char* name;
    std::optional<base::Instant> until;
    std::optional<std::string> reason;
    std::optional<std::string> until_hashed;  // the expiry as the hash and the listing keep it
  };
  // Applied in order to the same rule: the second revision drops the expiry set by the first, and
  // the third drops the reason set by the second.
  const std::vector<Revision> revisions = {
      {"an expiry finer than microseconds is cut", at("2030-01-01T00:00:00.123456789Z"), "abuse",
       "2030-01-01T00:00:00.123456Z"},
      {"no expiry turns it permanent, a new reason replaces", std::nullopt, "noise", std::nullopt},
      {"no reason clears it", at("2031-06-01T12:00:00Z"), std::nullopt, "2031-06-01T12:00:00Z"},
  };
  for (const Revision& r : revisions) {
    SCOPED_TRACE(r.name);
    dir.blackhole_upsert(h, r.until, r.reason);
    const BlackholeRecord now = this->only_rule();
    EXPECT_EQ(now.hits, 3) << "a revision keeps the hits";
    EXPECT_EQ(now.added_at, first.added_at) << "and the first instant";
    EXPECT_EQ(now.reason, r.reason);
    EXPECT_EQ(now.until ? std::optional(base::format_rfc3339(*now.until)) : std::nullopt,
              r.until_hashed);
    // The expected hash uses the expiry as cut, so hashing the nine-digit expiry of the first
    // revision would fail here.
    EXPECT_EQ(now.persist_row_hash, expected_row_hash(h, r.until_hashed, r.reason, added_at));
  }

  // An identity with no rule: a hit and a removal succeed and change nothing.
  dir.blackhole_record_hit(hash_of(100));
  dir.blackhole_remove(hash_of(100));
  // Three hits on a single rule show that the stray hit neither landed on this rule nor created
  // one of its own.
  EXPECT_EQ(this->only_rule().hits, 3);

  dir.blackhole_remove(h);
  EXPECT_TRUE(dir.blackhole_list().empty());
  dir.blackhole_remove(h);  // again: nothing to remove is still success
}

TYPED_TEST(BlackholesOnBackends, IdentityHashOfAnotherLengthIsRefusedBeforeAnyWrite) {
  const auto& dir = this->dir();
  const Hash h = hash_of(0);
  // The known reason and the zero hit count are what a wrongly accepted call below would disturb.
  dir.blackhole_upsert(h, std::nullopt, "kept");
  struct Call {
    const char* name;
    std::function<void(const Hash&)> call;
  };
  const std::vector<Call> calls = {
      {"upsert", [&](const Hash& bad) { dir.blackhole_upsert(bad, std::nullopt, "other"); }},
      {"remove", [&](const Hash& bad) { dir.blackhole_remove(bad); }},
      {"record_hit", [&](const Hash& bad) { dir.blackhole_record_hit(bad); }},
  };
  for (const std::size_t size : {0u, 15u, 17u}) {
    const Hash bad = hash_of(0, size);  // 15 and 17 bytes share the stored rule's prefix
    for (const Call& c : calls) {
      SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(size) + " bytes");
      try {
        c.call(bad);
        ADD_FAILURE() << "accepted";
      } catch (const FederationError& e) {
        EXPECT_EQ(e.kind_token(), "federation_invalid_argument");
        EXPECT_EQ(std::string(e.what()),
                  "invalid argument: identity_hash must be 16 bytes, got " + std::to_string(size));
      }
    }
  }
  // The 17-byte hash begins with all 16 bytes of the stored one. A backend that cut it to length
  // would have changed the reason to "other", removed the rule or counted a hit.
  const BlackholeRecord rule = this->only_rule();
  EXPECT_EQ(rule.reason, "kept");
  EXPECT_EQ(rule.hits, 0);
}

TYPED_TEST(BlackholesOnBackends, PruneRemovesOnlyRulesThatExpiredBeforeNow) {
  const auto& dir = this->dir();
  const base::Instant t = at("2026-03-01T10:00:00.000001Z");
  // The first bytes 0, 16 and 32 make the sorted order early, later, permanent, as the steps list
  // them.
  const Hash early = hash_of(0), later = hash_of(16), permanent = hash_of(32);
  dir.blackhole_upsert(early, t, std::nullopt);
  dir.blackhole_upsert(later, at("2026-03-01T10:00:01Z"), std::nullopt);
  dir.blackhole_upsert(permanent, std::nullopt, "for good");
  struct Step {
    const char* now;
    std::uint64_t pruned;
    std::vector<Hash> left;
  };
  // The steps share one store and their times rise, so pruned counts what that step alone removes.
  // In the third step, a now cut to whole microseconds would equal the expiry and keep the rule.
  const std::vector<Step> steps = {
      {"2026-03-01T09:59:59Z", 0, {early, later, permanent}},
      {"2026-03-01T10:00:00.000001Z", 0, {early, later, permanent}},  // at the expiry: stays
      {"2026-03-01T10:00:00.0000015Z", 1, {later, permanent}},        // half a microsecond on
      {"2026-03-01T10:00:01.000001Z", 1, {permanent}},
      {"2100-01-01T00:00:00Z", 0, {permanent}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.now);
    EXPECT_EQ(dir.blackhole_prune_expired(at(s.now)), s.pruned);
    std::vector<Hash> left = hashes(dir.blackhole_list());
    // Rules upserted in quick succession can share a microsecond, so their listing order is not
    // relied on here.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, s.left);
  }
}

TYPED_TEST(BlackholesOnBackends, ListingIsOldestFirst) {
  const auto& dir = this->dir();
  // Deliberately not in byte order: a listing sorted by hash would give 0, 16, 48 and fail.
  const std::vector<Hash> order = {hash_of(48), hash_of(0), hash_of(16)};
  for (const Hash& h : order) {
    dir.blackhole_upsert(h, std::nullopt, std::nullopt);
    test_support::clock_passes(base::Instant::now());  // the next rule is added later
  }
  // If a revision renewed the added instant, this rule would move from first place to last.
  dir.blackhole_upsert(order[0], at("2030-01-01T00:00:00Z"), "revised");  // keeps its place
  EXPECT_EQ(hashes(dir.blackhole_list()), order);
}

// Drops the rule table, so every statement on it fails from then on.
void break_rules(SqliteStore& store) {
  store.backend->run_writer_task([](sqlite::Connection& connection) {
    connection.prepare_uncached("DROP TABLE blackhole_rules").step();
  });
}
void break_rules(PostgresStore& store) {
  store.scratch->connect().exec("DROP TABLE fenralens.blackhole_rules");
}

// Limited to the stores that have an SQL table to drop.
template <typename Store>
class BlackholesOnRelational : public DirectoryOnBackends<Store> {};
using Relational = ::testing::Types<SqliteStore, PostgresStore>;
TYPED_TEST_SUITE(BlackholesOnRelational, Relational);

TYPED_TEST(BlackholesOnRelational, StatementFailuresNameTheirOperation) {
  const auto& dir = this->dir();
  break_rules(this->store_);
  const bool sqlite = std::is_same_v<TypeParam, SqliteStore>;
  const Hash h = hash_of(0);
  struct Call {
    const char* sqlite_prefix;
    const char* postgres_prefix;
    std::function<void()> call;
  };
  // The two stores word their prefixes differently, and for an upsert PostgreSQL names the
  // existence step.
  const std::vector<Call> calls = {
      {"blackhole_list sqlite: ", "blackhole_list: ", [&] { (void)dir.blackhole_list(); }},
      {"blackhole_upsert sqlite: ", "blackhole_upsert existence: ",
       [&] { dir.blackhole_upsert(h, std::nullopt, std::nullopt); }},
      {"blackhole_remove sqlite: ", "blackhole_remove: ", [&] { dir.blackhole_remove(h); }},
      {"blackhole_record_hit sqlite: ", "blackhole_record_hit: ",
       [&] { dir.blackhole_record_hit(h); }},
      {"blackhole_prune_expired sqlite: ", "blackhole_prune_expired: ",
       [&] { (void)dir.blackhole_prune_expired(at("2026-01-01T00:00:00Z")); }},
  };
  for (const Call& c : calls) {
    const std::string prefix =
        std::string("backend: ") + (sqlite ? c.sqlite_prefix : c.postgres_prefix);
    SCOPED_TRACE(prefix);
    try {
      c.call();
      ADD_FAILURE() << "succeeded without its table";
    } catch (const FederationError& e) {
      EXPECT_EQ(e.kind_token(), "federation_backend");
      const std::string text = e.what();
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
      // No expected prefix contains the table's name, so finding it shows that the database's
      // message was passed on.
      EXPECT_NE(text.find("blackhole_rules"), std::string::npos) << "the database's own text";
    }
  }
}

}  // namespace
}  // namespace fenra::store::test
