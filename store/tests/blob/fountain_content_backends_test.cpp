// Fountain content on every backend: the publisher's listing of the units it holds (the held
// count by content_id alone, the bytes it makes, the cohort scope its envelope carries, whether
// it is still recoverable), eviction to each retention tier keeping the best-ranked symbols
// (lowest retention priority, then lowest symbol id), the revocation hard delete, the manifest
// as the one key to both (an unknown (content, corpus kind) pair sheds nothing), and a writer
// killed while it evicts leaving every unit whole or cut at a tier, never part-way. No writer of
// fountain content is carried on every backend, so each store seeds its own rows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fenra/testing/eventually.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/codecs/fountain_manifest.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/records/aggregation_tier.hpp"
#include "fenra/records/fountain_held_meta.hpp"
#include "fenra/records/fountain_tier.hpp"
#include "fenra/store/common/aggregation_tier.hpp"
#include "fenra/store/common/fountain_read.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/postgres/fountain_store.hpp"
#include "fenra/store/sqlite/fountain_store.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/process_race.hpp"

namespace fenra::store::test {
namespace {

using records::FountainHeldMeta;
using records::FountainTier;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// One manifest row in a form each store's seed can translate. The counts are signed 64-bit, wider
// than the unsigned 32-bit values the records hold, so a test can store -1 or 5000000000. The
// defaults give 10 source and 5 repair symbols with 6 as the minimum for recovery.
struct Manifest {
  std::string content_id;
  std::string corpus_kind = "trace";
  std::int64_t n_source = 10;
  std::int64_t k_repair = 5;
  std::int64_t min_viable_symbols = 6;
  std::int64_t symbol_size = 64;
  std::string envelope = R"({"cohort_scope":"family:f-1"})";
  std::string pqc_key_id = "publisher-1";
  std::string admitted_at = "2026-05-01T00:00:00Z";
  std::int64_t manifest_version = 1;
};

// Only the id and the priority matter to eviction ranking, so the seeds make up the symbol bytes
// themselves.
struct Symbol {
  std::uint32_t symbol_id;
  std::uint8_t retention_priority;
};

// The symbols of one unit's N + K with priorities that tie: ranked by (priority, id) they run
// 1 2 8 4 5 6 7 10 11 12 13 0 9 3 14.
const std::vector<Symbol> kRanked15 = {{0, 5},  {1, 0},  {2, 0},  {3, 9},  {4, 1},
                                       {5, 1},  {6, 2},  {7, 2},  {8, 0},  {9, 7},
                                       {10, 3}, {11, 3}, {12, 3}, {13, 4}, {14, 255}};

// Equal priorities leave the symbol id as the tie-break, so an eviction that keeps 8 of these
// keeps ids 0 to 7.
std::vector<Symbol> plain(std::uint32_t count) {
  std::vector<Symbol> out;
  for (std::uint32_t i = 0; i < count; ++i) out.push_back({i, 1});
  return out;
}

// A hash per symbol; a manifest whose counts are out of range gets a short list.
std::string hashes_json(std::int64_t count) {
  // Keeps the text small and the loop bounded for counts that are wrong on purpose: -1 gives an
  // empty list and 5000000000 gives 32 entries. The digests match no symbol, which is enough for
  // listing and eviction.
  count = std::clamp<std::int64_t>(count, 0, 32);
  std::string out = "[";
  for (std::int64_t i = 0; i < count; ++i) out += (i ? ",\"" : "\"") + std::string(64, 'a') + "\"";
  return out + "]";
}

// ---- Seeding and reading symbols, one overload per store --------------------------------------

void seed(MemoryStore& store, const Manifest& m) {
  // Writes straight into the memory state. The counts are narrowed to 32 bits here, so this store
  // can't hold the out-of-range rows that the relational tests seed. The admission instant and the
  // manifest version are not carried over.
  store.backend->with_state([&](memory::MemoryState& state) {
    memory::FountainManifest manifest;
    manifest.content_id = m.content_id;
    manifest.corpus_kind = m.corpus_kind;
    manifest.n_source = static_cast<std::uint32_t>(m.n_source);
    manifest.k_repair = static_cast<std::uint32_t>(m.k_repair);
    manifest.min_viable_symbols = static_cast<std::uint32_t>(m.min_viable_symbols);
    manifest.symbol_size = static_cast<std::uint32_t>(m.symbol_size);
    manifest.original_content_length = 600;
    manifest.envelope = base::json::parse(m.envelope);
    manifest.signature = "sig";
    manifest.signature_ml_dsa_65 = "pq-sig";
    manifest.pqc_key_id = m.pqc_key_id;
    // Keyed by the pair, so one content id can have a manifest for each corpus kind, and seeding
    // the same pair again replaces it.
    state.content_manifest.insert_or_assign({m.content_id, m.corpus_kind}, manifest);
  });
}
void seed(MemoryStore& store, const std::string& content_id, const std::vector<Symbol>& symbols) {
  // Symbols hang off the content id alone, with no corpus kind, which is why two manifests of one
  // id share them.
  store.backend->with_state([&](memory::MemoryState& state) {
    for (const Symbol& s : symbols) {
      state.content_symbols[content_id][s.symbol_id] =
          memory::FountainSymbol{s.retention_priority, {std::uint8_t(s.symbol_id)}};
    }
  });
}
std::vector<std::uint32_t> symbol_ids(MemoryStore& store, const std::string& content_id) {
  // Nothing is sorted here, so the ascending order the tests compare with comes from the
  // container's own iteration. An unknown content id gives an empty list.
  return store.backend->with_state([&](const memory::MemoryState& state) {
    std::vector<std::uint32_t> out;
    if (auto found = state.content_symbols.find(content_id); found != state.content_symbols.end()) {
      for (const auto& [id, symbol] : found->second) out.push_back(id);
    }
    return out;
  });
}

// Works on a connection handed in, so the caller decides the transaction. The kill test relies on
// this to refill a unit inside one transaction of its own.
void seed_connection(sqlite::Connection& db, const Manifest& m) {
  sqlite::Statement s = db.prepare_uncached(
      "INSERT INTO content_manifest (content_id, corpus_kind, manifest_version, n_source, "
      "k_repair, symbol_size, original_content_length, min_viable_symbols, symbol_hashes, "
      "envelope, signature, signature_ml_dsa_65, pqc_key_id, admitted_at) VALUES (?1, ?2, ?3, "
      "?4, ?5, ?6, 600, ?7, ?8, ?9, 'sig', 'pq-sig', ?10, ?11)");
  // The values bind to ?1 to ?11 in argument order, which follows the column list except for the
  // literals 600, 'sig' and 'pq-sig'. The hash list is sized to source plus repair.
  s.bind_all(m.content_id, m.corpus_kind, m.manifest_version, m.n_source, m.k_repair,
             m.symbol_size, m.min_viable_symbols, hashes_json(m.n_source + m.k_repair),
             m.envelope, m.pqc_key_id, stored_instant_text(at(m.admitted_at)));
  s.run();
}
// Symbols may be seeded over ones still held. A refill after an eviction then restores the missing
// ids and resets the priority of those left, instead of failing on the key.
void seed_connection(sqlite::Connection& db, const std::string& content_id,
                     const std::vector<Symbol>& symbols) {
  for (const Symbol& sym : symbols) {
    sqlite::Statement s = db.prepare_uncached(
        "INSERT INTO content_symbols (content_id, symbol_id, retention_priority, symbol_bytes) "
        "VALUES (?1, ?2, ?3, x'00ff') ON CONFLICT (content_id, symbol_id) DO UPDATE SET "
        "retention_priority = excluded.retention_priority");
    // Widened to 64 bits before binding, so ids up to 4294967295 are stored as positive numbers.
    s.bind_all(content_id, static_cast<std::int64_t>(sym.symbol_id),
               static_cast<std::int64_t>(sym.retention_priority));
    s.run();
  }
}
// The insert goes through the backend's writer task, the same way the store's other writes in
// these tests are made.
void seed(SqliteStore& store, const Manifest& m) {
  store.backend->run_writer_task([&](sqlite::Connection& db) { seed_connection(db, m); });
}
void seed(SqliteStore& store, const std::string& content_id, const std::vector<Symbol>& symbols) {
  store.backend->run_writer_task(
      [&](sqlite::Connection& db) { seed_connection(db, content_id, symbols); });
}
// Takes a connection rather than a store so the kill test, which has a bare backend and no
// fixture, can use it too.
std::vector<std::uint32_t> symbol_ids_on(sqlite::Connection& db, const std::string& content_id) {
  sqlite::Statement s = db.prepare_uncached(
      "SELECT symbol_id FROM content_symbols WHERE content_id = ?1 ORDER BY symbol_id");
  s.bind(1, content_id);
  std::vector<std::uint32_t> out;
  while (s.step()) out.push_back(static_cast<std::uint32_t>(s.column_int64(0)));
  return out;
}
std::vector<std::uint32_t> symbol_ids(SqliteStore& store, const std::string& content_id) {
  return store.backend->run_reader_task(
      [&](sqlite::Connection& db) { return symbol_ids_on(db, content_id); });
}

// Uses a connection of its own from the scratch database. The casts tell the server the types of
// the parameters whose columns are narrower or JSON.
void seed(PostgresStore& store, const Manifest& m) {
  store.scratch->connect().exec(
      "INSERT INTO fenralens.content_manifest (content_id, corpus_kind, manifest_version, "
      "n_source, k_repair, symbol_size, original_content_length, min_viable_symbols, "
      "symbol_hashes, envelope, signature, signature_ml_dsa_65, pqc_key_id, admitted_at) VALUES "
      "($1, $2, $3::int, $4, $5, $6, 600, $7, $8::jsonb, $9::jsonb, 'sig', 'pq-sig', $10, $11)",
      {m.content_id, m.corpus_kind, m.manifest_version, m.n_source, m.k_repair, m.symbol_size,
       m.min_viable_symbols, hashes_json(m.n_source + m.k_repair), m.envelope, m.pqc_key_id,
       at(m.admitted_at)});
}
// A plain insert with no conflict clause, unlike the SQLite seed, so here a unit's symbols are
// seeded once per test.
void seed(PostgresStore& store, const std::string& content_id, const std::vector<Symbol>& symbols) {
  postgres::PgConnection db = store.scratch->connect();
  for (const Symbol& s : symbols) {
    db.exec(
        "INSERT INTO fenralens.content_symbols (content_id, symbol_id, retention_priority, "
        "symbol_bytes) VALUES ($1, $2, $3::smallint, '\\x00ff')",
        {content_id, static_cast<std::int64_t>(s.symbol_id),
         static_cast<std::int64_t>(s.retention_priority)});
  }
}
// Reads over a fresh connection, so it sees committed rows and not the state of the store's own
// connections.
std::vector<std::uint32_t> symbol_ids(PostgresStore& store, const std::string& content_id) {
  const postgres::PgResult rows = store.scratch->connect().exec(
      "SELECT symbol_id FROM fenralens.content_symbols WHERE content_id = $1 ORDER BY symbol_id",
      {content_id});
  std::vector<std::uint32_t> out;
  for (int row = 0; row < rows.rows(); ++row) {
    out.push_back(static_cast<std::uint32_t>(rows.int64(row, 0)));
  }
  return out;
}

// Shared helpers for seeding a unit and reading back its symbols. The calls go to the free
// functions above, chosen by the store's type, so the test bodies stay the same for each backend.
template <typename Store>
class FountainContent : public DirectoryOnBackends<Store> {
 protected:
  // Writes the manifest first and then its symbols. Tests that need a manifest without symbols, or
  // two manifests over one set, call the seeds directly.
  void seed_unit(const Manifest& m, const std::vector<Symbol>& symbols) {
    seed(this->store_, m);
    seed(this->store_, m.content_id, symbols);
  }
  std::vector<std::uint32_t> held(const std::string& content_id) {
    return symbol_ids(this->store_, content_id);
  }
  // The memory store keeps no admission instant and orders by content_id alone.
  static std::string admitted_text(const std::string& when) {
    // Gives the admission text a listing should show: empty for the memory store, and otherwise
    // the store's own rendering of the instant, so differences in how the input was written don't
    // matter.
    return std::is_same_v<Store, MemoryStore> ? std::string() : stored_instant_text(at(when));
  }
};

TYPED_TEST_SUITE(FountainContent, AllBackends);

// Walks one unit down through the tiers. The steps share state, so their order matters: each
// removed count is measured from what the step before it left.
TYPED_TEST(FountainContent, EachTierKeepsTheBestRankedSymbolsAndOnlyEverSheds) {
  const federation::FederationDirectory& dir = this->dir();
  this->seed_unit(Manifest{"unit"}, kRanked15);
  struct Step {
    FountainTier tier;
    std::uint64_t removed;
    std::vector<std::uint32_t> left;
  };
  // With the ranking 1 2 8 4 5 6 7 10 11 12 13 0 9 3 14, T2 keeps the first ten and drops 13, 0,
  // 9, 3 and 14. T3 keeps eight and drops 11 and 12. T4 keeps six and drops 7 and 10. The lists
  // below are the survivors sorted by id, not by rank.
  const std::vector<Step> steps = {
      {FountainTier::Full, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
      {FountainTier::T2, 5, {1, 2, 4, 5, 6, 7, 8, 10, 11, 12}},  // the repair count goes
      {FountainTier::Full, 0, {1, 2, 4, 5, 6, 7, 8, 10, 11, 12}},  // nothing comes back
      {FountainTier::T3, 2, {1, 2, 4, 5, 6, 7, 8, 10}},  // N 10, M 6: the midpoint 8
      {FountainTier::T4, 2, {1, 2, 4, 5, 6, 8}},         // M
      {FountainTier::T5, 6, {}},
      {FountainTier::T5, 0, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(static_cast<int>(step.tier));
    // The returned count is checked next to the surviving ids, since the right number could be
    // removed while the wrong symbols were chosen.
    EXPECT_EQ(dir.evict_fountain_content_to_tier("unit", "trace", step.tier), step.removed);
    EXPECT_EQ(this->held("unit"), step.left);
    // The claimable read names exactly the rows left, ascending.
    EXPECT_EQ(dir.list_held_fountain_symbols("unit"), step.left);
  }
  // The manifest outlives its symbols: still listed, with nothing held.
  const std::vector<FountainHeldMeta> listed = dir.list_held_fountain_content("publisher-1");
  // Eviction works on symbol rows alone, so a unit cut to nothing still tells its publisher that
  // it exists and can't be rebuilt.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].held_symbols, 0u);
  EXPECT_FALSE(listed[0].recoverable);
}

// Reading held ids needs no corpus kind, unlike eviction, which names a manifest by the pair.
TYPED_TEST(FountainContent, TheHeldSymbolIdsAreReadByContentIdAlone) {
  const federation::FederationDirectory& dir = this->dir();
  // Seeded out of order and up to the top of the 32-bit range: read back ascending, unclipped.
  this->seed_unit(Manifest{"c1", "trace"}, {{4294967295u, 0}, {7, 3}, {0, 9}, {65536, 1}});
  // Gives the same content id a manifest of kind blob. The four symbols must still be listed once,
  // not once per manifest.
  seed(this->store_, Manifest{"c1", "blob"});  // a second manifest adds no symbols
  this->seed_unit(Manifest{"c2"}, plain(3));
  EXPECT_THAT(dir.list_held_fountain_symbols("c1"), ElementsAre(0u, 7u, 65536u, 4294967295u));
  EXPECT_THAT(dir.list_held_fountain_symbols("c2"), ElementsAre(0u, 1u, 2u));
  EXPECT_THAT(dir.list_held_fountain_symbols("c-none"), IsEmpty());
  EXPECT_THAT(dir.list_held_fountain_symbols("C1"), IsEmpty());  // ids compare exactly
  // The delete goes through the blob manifest although the symbols were seeded with the trace one,
  // and it still removes all four.
  ASSERT_EQ(dir.evict_fountain_content_hard_delete("c1", "blob"), 4u);
  EXPECT_THAT(dir.list_held_fountain_symbols("c1"), IsEmpty());
  EXPECT_THAT(dir.list_held_fountain_symbols("c2"), ElementsAre(0u, 1u, 2u));
}

// T3 keeps the midpoint of the minimum M and the source count N, rounded down, when M is below N.
// Otherwise it keeps N.
TYPED_TEST(FountainContent, TheMiddleTierSitsBetweenTheMinimumAndTheSourceCount) {
  const federation::FederationDirectory& dir = this->dir();
  struct Case {
    std::int64_t n, k, m;
    std::uint64_t removed;  // of n + k plain symbols, evicted to t3
  };
  // Rounding down is what the odd sums test: N 10 with M 9 gives 19 / 2 = 9, N 5 with M 4 gives 9
  // / 2 = 4, and N 1 with M 0 gives 0. Rounding up would keep 10, 5 and 1, which would shed
  // nothing in those cases.
  const std::vector<Case> cases = {
      {10, 5, 6, 7},   // keeps 8
      {10, 0, 9, 1},   // keeps 9: never all N while M < N
      {10, 2, 10, 2},  // keeps N
      {10, 0, 12, 0},  // M above N keeps N
      {10, 0, 4, 3},   // keeps 7
      {5, 0, 4, 1},    // keeps 4
      {1, 0, 0, 1},    // keeps 0
  };
  int unit = 0;
  for (const Case& c : cases) {
    // A new content id for each case keeps the symbol sets apart, as symbols are shared by id.
    const std::string id = "u" + std::to_string(unit++);
    SCOPED_TRACE(id);
    Manifest m{id};
    m.n_source = c.n;
    m.k_repair = c.k;
    m.min_viable_symbols = c.m;
    this->seed_unit(m, plain(static_cast<std::uint32_t>(c.n + c.k)));
    EXPECT_EQ(dir.evict_fountain_content_to_tier(id, "trace", FountainTier::T3), c.removed);
    // Cross-checks the reported count against the rows left, so a wrong return value and a wrong
    // delete are told apart.
    EXPECT_EQ(this->held(id).size(), static_cast<std::size_t>(c.n + c.k) - c.removed);
  }
}

// An eviction needs an exact manifest match to act, but what it then removes is the content id's
// whole shared set.
TYPED_TEST(FountainContent, TheManifestPairIsTheKeyAndSymbolsAreSharedByContentId) {
  const federation::FederationDirectory& dir = this->dir();
  // Symbols held under a content id whose manifest is of another corpus kind: nothing sheds.
  this->seed_unit(Manifest{"c1", "trace"}, plain(15));
  // The unary plus turns each captureless lambda into a plain function pointer. Without it the
  // three lambdas would have three different types and could not share one list.
  for (auto evict : {+[](const federation::FederationDirectory& d) {
                       return d.evict_fountain_content_to_tier("c1", "blob", FountainTier::T5);
                     },
                     +[](const federation::FederationDirectory& d) {
                       return d.evict_fountain_content_hard_delete("c1", "blob");
                     },
                     +[](const federation::FederationDirectory& d) {
                       return d.evict_fountain_content_hard_delete("c-none", "trace");
                     }}) {
    EXPECT_EQ(evict(dir), 0u);
  }
  // Fifteen symbols still held shows the mismatched pairs did nothing, even for T5 and the hard
  // delete, which would otherwise empty the unit.
  EXPECT_EQ(this->held("c1").size(), 15u);

  // Two manifests of one content id share its symbols: evicting through either thins both.
  Manifest blob{"c2", "blob"};
  // The blob manifest counts 4 source symbols against the trace manifest's 10, so the tier's cut
  // depends on which manifest is named.
  blob.n_source = 4;
  blob.k_repair = 0;
  blob.min_viable_symbols = 2;
  blob.pqc_key_id = "publisher-2";
  Manifest trace{"c2", "trace"};
  trace.pqc_key_id = "publisher-2";
  trace.admitted_at = "2026-05-02T00:00:00Z";
  seed(this->store_, blob);
  this->seed_unit(trace, plain(15));
  // T2 through the blob manifest keeps that manifest's 4 source symbols, so 11 of the 15 go,
  // although the trace manifest would have kept 10.
  EXPECT_EQ(dir.evict_fountain_content_to_tier("c2", "blob", FountainTier::T2), 11u);
  // Both manifests must report the 4 left, since each listing counts the same shared rows.
  for (const FountainHeldMeta& unit : dir.list_held_fountain_content("publisher-2")) {
    EXPECT_EQ(unit.held_symbols, 4u) << unit.corpus_kind;
  }
  // The hard delete removes every symbol whatever its priority; the manifests stay.
  EXPECT_EQ(dir.evict_fountain_content_hard_delete("c2", "trace"), 4u);
  // Repeating the hard delete finds the manifest but no symbols, and answers 0 instead of failing.
  EXPECT_EQ(dir.evict_fountain_content_hard_delete("c2", "trace"), 0u);
  EXPECT_EQ(dir.list_held_fountain_content("publisher-2").size(), 2u);
  // Work on c2 must not reach the symbols of c1.
  EXPECT_EQ(this->held("c1").size(), 15u);
}

// Checks whole listing entries, including the derived fields. The two ids are chosen so that one
// expected order fits every store: u-b was admitted later than u-a, and where no instant is kept
// the ids run in descending order.
TYPED_TEST(FountainContent, APublisherSeesEachUnitWithWhatIsHeldOfIt) {
  const federation::FederationDirectory& dir = this->dir();
  Manifest older{"u-a"};
  // A scope that is a number must be listed as absent, without failing the rest of the listing.
  older.envelope = R"({"cohort_scope":7})";  // not a text: no scope
  older.min_viable_symbols = 6;
  Manifest newer{"u-b"};
  // The fraction of a second has to survive into the listed admission text.
  newer.admitted_at = "2026-05-03T00:00:00.25Z";
  newer.symbol_size = 1000;
  this->seed_unit(older, plain(6));
  this->seed_unit(newer, plain(5));
  Manifest other{"u-c"};
  // A full unit under another key, which must stay out of this publisher's listing.
  other.pqc_key_id = "someone-else";
  this->seed_unit(other, plain(15));

  // Builds the expected entry from the seeded manifest plus what the test knows about the held
  // symbols. The constants 600, 10, 5 and 6 mirror the seeds and the Manifest defaults, so a unit
  // with other counts can't use this helper.
  auto unit = [&](const Manifest& m, std::uint32_t held, std::optional<std::string> scope,
                  bool recoverable) {
    FountainHeldMeta meta;
    meta.content_id = m.content_id;
    meta.corpus_kind = m.corpus_kind;
    meta.pqc_key_id = m.pqc_key_id;
    meta.original_content_length = 600;
    meta.n_source = 10;
    meta.k_repair = 5;
    meta.min_viable_symbols = 6;
    meta.symbol_size = static_cast<std::uint32_t>(m.symbol_size);
    meta.held_symbols = held;
    // Bytes held are the symbol count times the symbol size: 5 * 1000 = 5000 for the newer unit
    // and 6 * 64 = 384 for the older one.
    meta.content_bytes = std::uint64_t(held) * m.symbol_size;
    meta.cohort_scope = std::move(scope);
    meta.recoverable = recoverable;
    meta.admitted_at = TestFixture::admitted_text(m.admitted_at);
    return meta;
  };
  // Newest first (by content id where no admission instant is kept); exactly the minimum held is
  // still recoverable.
  EXPECT_THAT(dir.list_held_fountain_content("publisher-1"),
              ElementsAre(unit(newer, 5, "family:f-1", false), unit(older, 6, std::nullopt, true)));
  EXPECT_THAT(dir.list_held_fountain_content("publisher-9"), IsEmpty());
}

// Limited to the relational stores, because only their columns can hold a count too wide for the
// record.
template <typename Store>
class FountainManifestRows : public FountainContent<Store> {};

TYPED_TEST_SUITE(FountainManifestRows, RelationalBackends);

// Eviction reads the manifest strictly and gives up before deleting, whereas the listing tolerates
// the same row. Losing symbols because of a corrupt count could not be undone.
TYPED_TEST(FountainManifestRows, AManifestThatDoesNotReadShedsNothing) {
  const federation::FederationDirectory& dir = this->dir();
  struct Case {
    std::string content_id;
    std::int64_t manifest_version, n_source;
    std::string text;
  };
  // 70000 is above the 16-bit limit of 65535, 5000000000 is above the 32-bit limit of 4294967295,
  // and -1 is below zero.
  const std::vector<Case> cases = {
      {"v", 70000, 10, "manifest_version out of u16 range"},
      {"n", 1, 5'000'000'000, "n_source out of u32 range"},
      {"neg", 1, -1, "n_source out of u32 range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_id);
    Manifest m{c.content_id};
    m.manifest_version = c.manifest_version;
    m.n_source = c.n_source;
    // With no repair symbols, the hash list depends on n_source alone and is clamped to between 0
    // and 32 entries.
    m.k_repair = 0;
    seed(this->store_, m);
    seed(this->store_, c.content_id, plain(3));
    // Both ways of evicting run on the same unit. The hard delete would need no counts to do its
    // work, yet it must refuse the unreadable manifest too.
    for (bool hard : {false, true}) {
      const records::FederationError error = refusal_of([&] {
        if (hard) {
          dir.evict_fountain_content_hard_delete(c.content_id, "trace");
        } else {
          dir.evict_fountain_content_to_tier(c.content_id, "trace", FountainTier::T5);
        }
      });
      EXPECT_EQ(error.kind_token(), "federation_backend");
      EXPECT_THAT(std::string(error.what()), ::testing::HasSubstr(c.text));
    }
    // Checked after both attempts, so a delete made by either one before its error would show.
    EXPECT_EQ(this->held(c.content_id).size(), 3u);
  }
  // The listing reads the same row leniently: out-of-range integers read as 0.
  bool listed_v = false;
  // The bad rows must not make the listing throw. The order is not of interest here, so the units
  // are looked up by content id.
  for (const FountainHeldMeta& meta : dir.list_held_fountain_content("publisher-1")) {
    if (meta.content_id == "n") {
      EXPECT_EQ(meta.n_source, 0u);
    }
    listed_v = listed_v || meta.content_id == "v";
  }
  EXPECT_TRUE(listed_v);
}

// ---- Units put and read back (the relational stores carry the writer) ------------------------

std::array<std::uint8_t, 32> key_seed(std::uint8_t byte) {
  // A fixed seed makes the same key pair on every run, so signatures and stored values can be
  // reproduced.
  std::array<std::uint8_t, 32> s{};
  s.fill(byte);
  return s;
}

// A producer with a real hybrid key: units of n_source + k_repair four-byte symbols whose
// manifest it signs.
class Producer {
 public:
  // The classical and post-quantum keys come from different seeds. Both are fixed, so any two
  // producers sign alike.
  Producer()
      : ed_(crypto::ed25519_keypair_from_seed(key_seed(7))),
        ml_(crypto::mldsa65_keypair_from_seed(key_seed(9))) {}

  // Makes four bytes from the id, the salt, 0xff and 0x00, so symbol 3 is 03 00 ff 00. The last
  // two check that stored bytes aren't treated as text or cut at a zero. Priority is not part of
  // the bytes, so it can change without breaking the signed hash.
  records::FountainSymbolV1 symbol(const std::string& content_id, std::uint32_t id,
                                   std::uint8_t priority = 1, std::uint8_t salt = 0) const {
    return {content_id, id, priority, {std::uint8_t(id), salt, 0xff, 0x00}};
  }
  // Returns ids 0 to count - 1 with the default priority, matching the hashes that manifest()
  // signs for them.
  std::vector<records::FountainSymbolV1> symbols(const std::string& content_id,
                                                 std::uint32_t count) const {
    std::vector<records::FountainSymbolV1> out;
    for (std::uint32_t i = 0; i < count; ++i) out.push_back(symbol(content_id, i));
    return out;
  }
  // Builds a signed manifest for 4 source and 2 repair symbols unless told otherwise. The length
  // of 15 is deliberately not a multiple of the symbol size: four symbols of 4 bytes hold 16.
  records::FountainManifestV1 manifest(const std::string& content_id, std::uint32_t n = 4,
                                       std::uint32_t k = 2, std::uint32_t m = 2) const {
    records::FountainManifestV1 out;
    out.content_id = content_id;
    out.corpus_kind = "blob";
    out.manifest_version = 1;
    out.n_source = n;
    out.k_repair = k;
    out.symbol_size = 4;
    out.original_content_length = 15;
    out.min_viable_symbols = m;
    // One hash for each of the n + k symbols, with the list index standing for the symbol id. A
    // put may bring fewer symbols and still match.
    for (const records::FountainSymbolV1& s : symbols(content_id, n + k)) {
      out.symbol_hashes.push_back(base::hex_encode(crypto::sha256(s.symbol_bytes)));
    }
    base::json::Object envelope;
    // The public halves of both keys travel inside the envelope.
    envelope.push_back("pubkey_ml_dsa_65",
                       base::json::Value(base::base64_encode(ml_.verifying_key())));
    envelope.push_back("pubkey_ed25519", base::json::Value(base::base64_encode(ed_.public_key())));
    envelope.push_back("cohort_scope", base::json::Value("community"));
    out.envelope = base::json::Value(std::move(envelope));
    out.pqc_key_id = "publisher-1";
    // Comes last, because it signs the fields set above. A test that changes a signed field
    // afterwards has to sign again or expect a refusal.
    sign(out);
    return out;
  }
  // The aggregator's bound hybrid signature over the inputs, with the same keys.
  void sign(records::AggregationMetaVerifyInputsV1& in) const {
    // Both commitments start as 32 zero bytes. When the inputs carry no mass commitment, that zero
    // value is what goes into the signed message.
    std::array<std::uint8_t, 32> member{}, mass{};
    const std::vector<std::uint8_t> member_bytes = base::hex_decode(in.member_commitment_hex);
    std::copy(member_bytes.begin(), member_bytes.end(), member.begin());
    if (!in.mass_commitment_hex.empty()) {
      const std::vector<std::uint8_t> mass_bytes = base::hex_decode(in.mass_commitment_hex);
      std::copy(mass_bytes.begin(), mass_bytes.end(), mass.begin());
    }
    std::vector<std::uint8_t> message = records::aggregation_signing_preimage(in, member, mass);
    const crypto::Ed25519Signature classical = ed_.sign(message);
    // The classical signature is appended to the message before the post-quantum key signs. The
    // second signature then covers the first, and neither can be swapped for one from another
    // signing.
    message.insert(message.end(), classical.begin(), classical.end());
    in.sig_ed25519_b64 = base::base64_encode(classical);
    in.sig_ml_dsa_65_b64 =
        base::base64_encode(crypto::mldsa65_sign_deterministic(ml_.signing_key(), message));
  }
  // Uses the same two-step binding as the aggregation inputs above, over the manifest's own
  // signing bytes.
  void sign(records::FountainManifestV1& m) const {
    const std::string bytes = codecs::fountain_manifest_signing_bytes(m);
    // A view into the string above, not a copy, so the string has to stay alive and unchanged
    // until the classical signature is made.
    const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                bytes.size());
    const crypto::Ed25519Signature classical = ed_.sign(message);
    // A fresh copy, since the classical signature must be added behind the bytes without altering
    // the message it already signed.
    std::vector<std::uint8_t> bound(bytes.begin(), bytes.end());
    bound.insert(bound.end(), classical.begin(), classical.end());
    m.signature = base::base64_encode(classical);
    m.signature_ml_dsa_65 =
        base::base64_encode(crypto::mldsa65_sign_deterministic(ml_.signing_key(), bound));
  }

 private:
  crypto::Ed25519KeyPair ed_;
  crypto::MlDsa65KeyPair ml_;
};

// Overloads that send a put to the right backend's free function. The directory interface used by
// the tests above has no writer they could share.
void put(SqliteStore& store, const records::FountainManifestV1& m,
         const std::vector<records::FountainSymbolV1>& s) {
  sqlite::put_fountain_content(*store.backend, m, s);
}
void put(PostgresStore& store, const records::FountainManifestV1& m,
         const std::vector<records::FountainSymbolV1>& s) {
  postgres::put_fountain_content(*store.backend, m, s);
}
// The kind defaults to blob because Producer signs its manifests with that corpus kind. Tests pass
// another kind to ask for a pair that isn't there.
std::optional<FountainRead> get(SqliteStore& store, const std::string& id,
                                const std::string& kind = "blob") {
  return sqlite::get_fountain_content(*store.backend, id, kind);
}
std::optional<FountainRead> get(PostgresStore& store, const std::string& id,
                                const std::string& kind = "blob") {
  return postgres::get_fountain_content(*store.backend, id, kind);
}
std::optional<records::FountainManifestV1> get_manifest(SqliteStore& store, const std::string& id) {
  return sqlite::get_fountain_manifest(*store.backend, id, "blob");
}
std::optional<records::FountainManifestV1> get_manifest(PostgresStore& store,
                                                        const std::string& id) {
  return postgres::get_fountain_manifest(*store.backend, id, "blob");
}
// `sql` names the tables as {t}content_manifest and {t}content_symbols.
void exec_sql(SqliteStore& store, std::string sql) {
  // SQLite's tables have no schema prefix, so the marker is simply removed. The parameter is a
  // copy, which lets the loop edit it until no marker is left.
  for (std::size_t at; (at = sql.find("{t}")) != std::string::npos;) sql.erase(at, 3);
  store.backend->run_writer_task([&](sqlite::Connection& db) { db.execute_batch(sql); });
}
void exec_sql(PostgresStore& store, std::string sql) {
  // Here the marker becomes the schema name. The replacement doesn't contain the marker, so the
  // loop ends.
  for (std::size_t at; (at = sql.find("{t}")) != std::string::npos;) {
    sql.replace(at, 3, "fenralens.");
  }
  store.scratch->connect().exec_script(sql);
}

// Runs the body and hands back the StoreError it throws. Another exception type is not caught and
// fails the test by itself.
template <typename Body>
StoreError store_error_of(Body&& body) {
  try {
    body();
  } catch (const StoreError& error) {
    return error;
  }
  // Records the failure and still returns an error of kind kBackend, so the caller's later checks
  // can run without a special case.
  ADD_FAILURE() << "no StoreError";
  return StoreError::backend("none");
}

// Adds a signing producer to the fountain fixture. Puts go through the store's admission, which
// the direct seeds above bypass.
template <typename Store>
class FountainUnits : public FountainContent<Store> {
 protected:
  Producer producer_;
};

TYPED_TEST_SUITE(FountainUnits, RelationalBackends);

// Follows one unit through two puts: the first fixes the manifest row and its admission instant,
// and the second may only add or rewrite symbols.
TYPED_TEST(FountainUnits, AUnitReadsBackAsPutAndARepeatedPutOnlyTouchesSymbols) {
  const Producer& p = this->producer_;
  const records::FountainManifestV1 manifest = p.manifest("u1");
  // Given out of id order and with differing priorities, so the read can't match by repeating the
  // order of the put.
  std::vector<records::FountainSymbolV1> first = {p.symbol("u1", 3, 4), p.symbol("u1", 0, 9),
                                                  p.symbol("u1", 1), p.symbol("u1", 2)};
  put(this->store_, manifest, first);
  std::optional<FountainRead> read = get(this->store_, "u1");
  ASSERT_TRUE(read);
  // Four symbols reach the source count, so the unit reads as Full although neither repair symbol
  // is held.
  EXPECT_EQ(read->state, FountainReadState::Full);
  EXPECT_EQ(read->present, 4u);
  EXPECT_EQ(read->manifest, manifest);
  // The read returns symbols by ascending id, so the expected list is sorted before the
  // comparison.
  std::sort(first.begin(), first.end(),
            [](const auto& a, const auto& b) { return a.symbol_id < b.symbol_id; });
  EXPECT_EQ(read->symbols, first);
  EXPECT_EQ(get_manifest(this->store_, "u1"), manifest);
  const std::string admitted = this->dir().list_held_fountain_content("publisher-1")[0].admitted_at;

  // Again, with a re-prioritised symbol 0 and the two repair symbols: the manifest row stays as
  // first admitted (a put stamped now would read later), symbol rows are added or rewritten.
  test_support::clock_passes(base::parse_rfc3339(admitted));
  // Symbol 0 moves from priority 9 to 2, while 4 and 5 are new. Symbols 1, 2 and 3 are not in this
  // put and must stay, which makes six held.
  put(this->store_, manifest, {p.symbol("u1", 0, 2), p.symbol("u1", 4), p.symbol("u1", 5)});
  read = get(this->store_, "u1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->present, 6u);
  EXPECT_EQ(read->symbols[0].retention_priority, 2);
  EXPECT_EQ(this->held("u1"), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  const std::vector<FountainHeldMeta> listed =
      this->dir().list_held_fountain_content("publisher-1");
  ASSERT_EQ(listed.size(), 1u);
  // An unchanged instant shows the repeated put kept the first manifest row instead of replacing
  // it.
  EXPECT_EQ(listed[0].admitted_at, admitted);

  // Unknown pairs read as nothing, even with symbols held under the content id.
  EXPECT_FALSE(get(this->store_, "u1", "trace"));
  EXPECT_FALSE(get(this->store_, "nobody"));
  EXPECT_FALSE(get_manifest(this->store_, "nobody"));
}

// The source count is tested first, then the minimum: at least n held is Full, at least m is
// Partial, and fewer is EnvelopeOnly.
TYPED_TEST(FountainUnits, TheStateFollowsTheHeldCountAgainstTheThresholds) {
  const Producer& p = this->producer_;
  struct Case {
    std::uint32_t n, m, held;
    FountainReadState state;
    std::uint32_t present;
  };
  // With n 4 and m 2, holding 1 symbol reads as EnvelopeOnly with 0 present, so a set too small to
  // use is not returned. With m 0, holding nothing is already Partial. With n also 0 it is Full,
  // because the source count is checked first.
  const std::vector<Case> cases = {
      {4, 2, 6, FountainReadState::Full, 6},         {4, 2, 4, FountainReadState::Full, 4},
      {4, 2, 3, FountainReadState::Partial, 3},      {4, 2, 2, FountainReadState::Partial, 2},
      {4, 2, 1, FountainReadState::EnvelopeOnly, 0}, {4, 2, 0, FountainReadState::EnvelopeOnly, 0},
      {4, 0, 0, FountainReadState::Partial, 0},      {0, 0, 0, FountainReadState::Full, 0},
  };
  int unit = 0;
  for (const Case& c : cases) {
    const std::string id = "s" + std::to_string(unit++);
    SCOPED_TRACE(id);
    // The manifest still signs n + 2 hashes, whatever number of symbols is put with it.
    put(this->store_, p.manifest(id, c.n, 2, c.m), p.symbols(id, c.held));
    const std::optional<FountainRead> read = get(this->store_, id);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->state, c.state);
    EXPECT_EQ(read->present, c.present);
    EXPECT_EQ(read->symbols.size(), c.present);
  }
}

// Each case starts from a valid unit of three symbols and spoils one thing, so the refusal can be
// traced to that change.
TYPED_TEST(FountainUnits, ARefusedPutWritesNothing) {
  const Producer& p = this->producer_;
  using Mutate =
      std::function<void(records::FountainManifestV1&, std::vector<records::FountainSymbolV1>&)>;
  struct Case {
    std::string name;
    Mutate mutate;
    StoreError::Kind kind;
    std::string code;  // the refusal's token, or a backend text it contains
  };
  // The version case is not signed again, yet it is refused for its version, which shows that
  // check comes before the signatures. The later manifest cases do sign again, because otherwise
  // the signature check would answer in place of the one under test. Symbol changes need no new
  // signature.
  const std::vector<Case> cases = {
      {"classical-only", [](auto& m, auto&) { m.signature_ml_dsa_65.clear(); },
       StoreError::Kind::kFountainAdmit, "fountain_admit_hybrid_required"},
      {"unsigned change", [](auto& m, auto&) { m.min_viable_symbols = 1; },
       StoreError::Kind::kFountainAdmit, "fountain_admit_hybrid_verify"},
      {"version", [](auto& m, auto&) { m.manifest_version = 2; }, StoreError::Kind::kFountainAdmit,
       "fountain_admit_unsupported_version"},
      {"hashes",
       [&](auto& m, auto&) {
         // Leaves 5 hashes for the 6 symbols the counts promise. Signing again makes the manifest
         // valid apart from that mismatch.
         m.symbol_hashes.pop_back();
         p.sign(m);
       },
       StoreError::Kind::kFountainAdmit, "fountain_admit_symbol_hashes_len"},
      {"range", [&](auto& m, auto& s) { s.push_back(p.symbol(m.content_id, 6)); },
       StoreError::Kind::kFountainAdmit, "fountain_admit_symbol_id_range"},
      {"duplicate", [&](auto& m, auto& s) { s.push_back(p.symbol(m.content_id, 0)); },
       StoreError::Kind::kFountainAdmit, "fountain_admit_duplicate_symbol_id"},
      {"content id", [&](auto&, auto& s) { s.push_back(p.symbol("other", 3)); },
       StoreError::Kind::kFountainAdmit, "fountain_admit_symbol_content_id"},
      {"bytes", [](auto&, auto& s) { s[1].symbol_bytes[0] ^= 1; }, StoreError::Kind::kFountainAdmit,
       "fountain_admit_symbol_hash"},
      {"length",
       [&](auto& m, auto&) {
         // This is 2^63, one past the largest signed 64-bit value the column can take. The
         // admission checks accept it, so the refusal is a backend error and not an admission one.
         m.original_content_length = 9223372036854775808ull;
         p.sign(m);
       },
       StoreError::Kind::kBackend, "original_content_length exceeds i64"},
  };
  int unit = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "r" + std::to_string(unit++);
    records::FountainManifestV1 manifest = p.manifest(id);
    std::vector<records::FountainSymbolV1> symbols = p.symbols(id, 3);
    // Applied to fresh copies, so one case's damage doesn't carry into the next.
    c.mutate(manifest, symbols);
    const StoreError error = store_error_of([&] { put(this->store_, manifest, symbols); });
    EXPECT_EQ(error.kind(), c.kind);
    // Admission refusals carry a stable token in code(), while the backend error is recognised by
    // its text in detail().
    if (c.kind == StoreError::Kind::kFountainAdmit) {
      EXPECT_EQ(error.code(), c.code);
    } else {
      EXPECT_EQ(error.detail(), c.code);
    }
    EXPECT_FALSE(get_manifest(this->store_, id));
    EXPECT_THAT(this->held(id), IsEmpty());
    // The content id case brings a symbol that names this other unit, so the check must look there
    // as well as under the case's own id.
    EXPECT_THAT(this->held("other"), IsEmpty());
  }
  // The largest signed length is stored and reads back.
  records::FountainManifestV1 longest = p.manifest("r-max");
  // 2^63 - 1, the other side of the limit refused above. It is put with no symbols, which
  // admission allows.
  longest.original_content_length = 9223372036854775807ull;
  p.sign(longest);
  put(this->store_, longest, {});
  EXPECT_EQ(get_manifest(this->store_, "r-max")->original_content_length, 9223372036854775807ull);
}

// Forces an error after the manifest has been inserted, to show that the manifest and its symbols
// share one transaction.
TYPED_TEST(FountainUnits, AFailureInsideTheTransactionLeavesNoManifestBehind) {
  const Producer& p = this->producer_;
  // Symbols can no longer be written: the manifest insert before them must not survive.
  exec_sql(this->store_,
           "ALTER TABLE {t}content_symbols RENAME TO content_symbols_gone; CREATE TABLE "
           "{t}content_symbols (content_id TEXT NOT NULL, symbol_id BIGINT NOT NULL, "
           "retention_priority SMALLINT NOT NULL, symbol_bytes BYTEA NOT NULL, PRIMARY KEY "
           "(content_id, symbol_id), CHECK (symbol_id < 2))");
  // The replacement table accepts ids below 2, so symbols 0 and 1 can go in before symbol 2 breaks
  // the CHECK. A put that committed row by row would leave those two and the manifest behind.
  const StoreError error =
      store_error_of([&] { put(this->store_, p.manifest("t1"), p.symbols("t1", 3)); });
  EXPECT_EQ(error.kind(), StoreError::Kind::kBackend);
  // The stores word the failure by different steps, so either prefix is accepted.
  EXPECT_THAT(error.detail(), ::testing::AnyOf(::testing::StartsWith("put_fountain_content: "),
                                               ::testing::StartsWith("insert content_symbols: ")));
  EXPECT_FALSE(get_manifest(this->store_, "t1"));
  EXPECT_THAT(this->held("t1"), IsEmpty());
}

// Each stored symbol is hashed again on reading and compared with its signed entry. One mismatch
// fails the read, even if enough good symbols remain.
TYPED_TEST(FountainUnits, AStoredSymbolThatNoLongerMatchesFailsTheWholeRead) {
  const Producer& p = this->producer_;
  put(this->store_, p.manifest("i1"), p.symbols("i1", 4));
  // Doubles the four bytes of symbol 2 behind the store's back. The other three symbols would
  // still have met the minimum of 2.
  exec_sql(this->store_,
           "UPDATE {t}content_symbols SET symbol_bytes = symbol_bytes || symbol_bytes WHERE "
           "content_id = 'i1' AND symbol_id = 2");
  StoreError error = store_error_of([&] { get(this->store_, "i1"); });
  EXPECT_EQ(error.kind(), StoreError::Kind::kFountainIntegrity);
  EXPECT_THAT(
      error.detail(),
      ::testing::MatchesRegex("stored symbol 2 sha256 [0-9a-f]{64} != signed hash [0-9a-f]{64}"));

  // A symbol with no signed entry, and an entry stored in upper case over intact bytes.
  put(this->store_, p.manifest("i2"), p.symbols("i2", 2));
  // The manifest signs 4 + 2 = 6 hashes, for ids 0 to 5, so an id of 9 has nothing to be checked
  // against.
  exec_sql(this->store_,
           "INSERT INTO {t}content_symbols (content_id, symbol_id, retention_priority, "
           "symbol_bytes) VALUES ('i2', 9, 0, '')");
  error = store_error_of([&] { get(this->store_, "i2"); });
  EXPECT_EQ(error.kind(), StoreError::Kind::kFountainIntegrity);
  EXPECT_EQ(error.detail(), "symbol_id 9 has no signed hash (symbol_hashes len 6)");
  const records::FountainManifestV1 upper = p.manifest("i3");
  put(this->store_, upper, p.symbols("i3", 1));
  std::string upper_hashes = "[";
  // Rewrites the whole list with only entry 0 in upper case, the entry of the one symbol that was
  // put.
  for (std::size_t i = 0; i < upper.symbol_hashes.size(); ++i) {
    std::string h = upper.symbol_hashes[i];
    if (i == 0) std::transform(h.begin(), h.end(), h.begin(), ::toupper);
    upper_hashes += (i ? ",\"" : "\"") + h + "\"";
  }
  exec_sql(this->store_, "UPDATE {t}content_manifest SET symbol_hashes = '" + upper_hashes +
                             "]' WHERE content_id = 'i3'");
  // The comparison is by exact text against a lower-case digest, so a change of letter case counts
  // as a mismatch although the bytes are intact.
  error = store_error_of([&] { get(this->store_, "i3"); });
  EXPECT_EQ(error.kind(), StoreError::Kind::kFountainIntegrity);
  EXPECT_THAT(error.detail(), ::testing::StartsWith("stored symbol 0 sha256 "));
}

// Rows that went out of range after admission must stop the read with a backend error that names
// the column, not be narrowed silently.
TYPED_TEST(FountainUnits, StoredRowsOutOfTheirRangesFailTheRead) {
  const Producer& p = this->producer_;
  // The two stores detect a bad priority or hash list at different layers and word it differently,
  // so the expected text is picked by store.
  constexpr bool kSqlite = std::is_same_v<TypeParam, SqliteStore>;
  struct Case {
    std::string id, sql, text;
  };
  const std::vector<Case> cases = {
      {"v", "UPDATE {t}content_manifest SET manifest_version = 70000 WHERE content_id = 'v'",
       "manifest_version out of u16 range"},
      {"n", "UPDATE {t}content_manifest SET n_source = 5000000000 WHERE content_id = 'n'",
       "n_source out of u32 range"},
      {"len",
       "UPDATE {t}content_manifest SET original_content_length = -1 WHERE content_id = 'len'",
       "original_content_length out of u64 range"},
      {"prio", "UPDATE {t}content_symbols SET retention_priority = 256 WHERE content_id = 'prio'",
       kSqlite ? "read content_symbols: Integer 256 out of range at index 2"
               : "retention_priority out of u8 range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The unit is put while valid and damaged afterwards, since a put with such values would be
    // refused at admission or could not be expressed.
    put(this->store_, p.manifest(c.id), p.symbols(c.id, 1));
    exec_sql(this->store_, c.sql);
    const StoreError error = store_error_of([&] { get(this->store_, c.id); });
    EXPECT_EQ(error.kind(), StoreError::Kind::kBackend);
    EXPECT_EQ(error.detail(), c.text);
  }
  // An object is valid JSON but not a list. Unit v still has the version 70000 from the loop
  // above, and the error now names the hashes, so those are read before the version is checked.
  exec_sql(this->store_,
           "UPDATE {t}content_manifest SET symbol_hashes = '{}' WHERE content_id = 'v'");
  const StoreError error = store_error_of([&] { get(this->store_, "v"); });
  EXPECT_THAT(error.detail(), kSqlite ? ::testing::StartsWith("parse symbol_hashes: ")
                                      : ::testing::StartsWith("symbol_hashes not a JSON array"));
}

// A writer SIGKILLed while it sheds symbols: each delete is one statement, so after the kill every
// unit holds all fifteen symbols or exactly the best-ranked of a tier's count, and the store opens
// and evicts again.
TEST(FountainEvictionKilled, AKilledEvictionLeavesEveryUnitWholeOrCutAtATier) {
  // Several units give the kill more places to land, and each one is judged separately afterwards.
  constexpr int kUnits = 8;
  // The writer sheds and refills every unit, tier by tier, until killed.
  run_if_race_child("evictor", [](const RaceChild& me) {
    // Runs in the child process only. The loop has no exit of its own, so the child works until it
    // is killed.
    base::log::Capture quiet;
    auto backend = sqlite::open(me.store(), false);
    auto directory = sqlite::SqliteDirectory::create(backend);
    for (;;) {
      for (int u = 0; u < kUnits; ++u) {
        const std::string id = "k" + std::to_string(u);
        // Taken in shrinking order, because an eviction never restores symbols. Each tier's cut is
        // thus on disk for a while and can be the state the kill leaves.
        for (FountainTier tier :
             {FountainTier::T2, FountainTier::T3, FountainTier::T4, FountainTier::T5}) {
          directory->evict_fountain_content_to_tier(id, "trace", tier);
        }
        // The refill is one transaction, so it too leaves all or nothing.
        backend->run_writer_task([&](sqlite::Connection& db) {
          // Without the transaction, the fifteen inserts would commit one by one, and a kill among
          // them would leave a set that matches no tier.
          sqlite::Transaction refill(db);
          seed_connection(db, id, kRanked15);
          refill.commit();
        });
        // Reports progress once per unit, after its refill has been committed.
        me.tell();
      }
    }
  });
  // The process id in the name keeps parallel runs apart, and clearing the directory first removes
  // what an earlier run with the same id may have left.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("fountain_kill_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string dsn = "sqlite:///" + (dir / "node.db").string();
  {
    // The braces end the parent's use of the database before the child starts writing to it. The
    // seeded units are complete at that point.
    base::log::Capture quiet;
    auto backend = sqlite::open(dsn, false);
    backend->run_writer_task([&](sqlite::Connection& db) {
      for (int u = 0; u < kUnits; ++u) {
        seed_connection(db, Manifest{"k" + std::to_string(u)});
        seed_connection(db, "k" + std::to_string(u), kRanked15);
      }
    });
  }
  // An assertion and not an expectation: if the writer was not killed as planned, the checks below
  // would prove nothing.
  ASSERT_TRUE(kill_while_writing("evictor", dsn, kUnits, std::chrono::microseconds(1500)));

  base::log::Capture quiet;
  auto backend = sqlite::open(dsn, false);
  // The best-ranked prefixes of each tier's count, in symbol id order.
  const std::vector<std::vector<std::uint32_t>> allowed = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14},
      {1, 2, 4, 5, 6, 7, 8, 10, 11, 12},
      {1, 2, 4, 5, 6, 7, 8, 10},
      {1, 2, 4, 5, 6, 8},
      {}};
  // Which state each unit is in depends on timing, so the test accepts any of the five and refuses
  // anything between them.
  for (int u = 0; u < kUnits; ++u) {
    const std::string id = "k" + std::to_string(u);
    const std::vector<std::uint32_t> left = backend->run_reader_task(
        [&](sqlite::Connection& db) { return symbol_ids_on(db, id); });
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), left), allowed.end())
        << id << " holds " << ::testing::PrintToString(left);
  }
  // The reopened store sheds as before.
  backend->run_writer_task([&](sqlite::Connection& db) { seed_connection(db, "k0", kRanked15); });
  // Unit k0 was refilled to fifteen first, whatever the kill had left. T4 keeps the minimum of 6,
  // so 9 go, and the hard delete then takes the remaining 6.
  auto directory = sqlite::SqliteDirectory::create(backend);
  EXPECT_EQ(directory->evict_fountain_content_to_tier("k0", "trace", FountainTier::T4), 9u);
  EXPECT_EQ(backend->run_reader_task(
                [&](sqlite::Connection& db) { return symbol_ids_on(db, "k0"); }).size(),
            6u);
  EXPECT_EQ(directory->evict_fountain_content_hard_delete("k0", "trace"), 6u);
  // The directory goes before the backend it was created from, and both before the files are
  // deleted, so nothing has the database open at that time.
  directory.reset();
  backend.reset();
  std::filesystem::remove_all(dir);
}

// ---- Aggregated tiers: a composite admitted with its provenance record ------------------------

void put_tier(SqliteStore& store, const records::FountainManifestV1& m,
              const std::vector<records::FountainSymbolV1>& s, const records::AggregationMetaV1& a,
              std::int64_t at) {
  // The last argument is the time of aggregation in Unix milliseconds. It is supplied by the
  // caller, so the tests can fix it and read it back exactly.
  sqlite::put_aggregated_tier(*store.backend, m, s, a, at);
}
void put_tier(PostgresStore& store, const records::FountainManifestV1& m,
              const std::vector<records::FountainSymbolV1>& s, const records::AggregationMetaV1& a,
              std::int64_t at) {
  postgres::put_aggregated_tier(*store.backend, m, s, a, at);
}
// Looks a record up by its aggregate content id alone, with no corpus kind.
std::optional<records::AggregationRecordV1> get_record(SqliteStore& store, const std::string& id) {
  return sqlite::get_aggregation(*store.backend, id);
}
std::optional<records::AggregationRecordV1> get_record(PostgresStore& store,
                                                       const std::string& id) {
  return postgres::get_aggregation(*store.backend, id);
}
// Lists one level's records up to the limit, in the order the store gives them.
std::vector<records::AggregationRecordV1> at_level(SqliteStore& store, std::int64_t level,
                                                   std::int64_t limit) {
  return sqlite::list_aggregations_at_level(*store.backend, level, limit);
}
std::vector<records::AggregationRecordV1> at_level(PostgresStore& store, std::int64_t level,
                                                   std::int64_t limit) {
  return postgres::list_aggregations_at_level(*store.backend, level, limit);
}

// 64 hex digits for 32 bytes, with letters among them so that a change of case is a real change of
// text.
const std::string kCommitment =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Builds on the unit fixture because a composite is an ordinary fountain unit with a provenance
// record stored alongside.
template <typename Store>
class AggregatedTiers : public FountainUnits<Store> {
 protected:
  // A record for `id` whose version-3 inputs pass both gates, signed by the composite's keys.
  records::AggregationMetaV1 meta(const std::string& id, std::uint64_t level = 1) const {
    // The record has its own fields and the signed inputs repeat several of them, so both halves
    // are filled from the same values. Tests then change one half to see which comparisons are
    // made.
    records::AggregationMetaV1 out;
    out.aggregate_content_id = id;
    out.source_corpus_kind = "trace";
    out.aggregation_level = level;
    out.fan_in = 10;
    out.member_commitment = kCommitment;
    // Includes a zero byte and 0xff, so the payload must be kept as raw bytes.
    out.aggregation_meta = {0x00, 0xff, 0x10};
    records::AggregationMetaVerifyInputsV1& in = out.verification;
    in.version = 3;
    in.content_id = id;
    in.corpus_kind = "aggregate:trace";
    in.tier = static_cast<std::uint32_t>(level);
    in.aggregation_algorithm_id = "mean-pool";
    // With 10 sources, an n_eff of 5 and a multiplicity of 5 both lie right at the limit: the
    // refusal test shows 4 and 6 failing.
    in.source_count = 10;
    in.n_eff = 5;
    in.max_source_multiplicity = 5;
    in.member_commitment_hex = kCommitment;
    in.noise_floor_descriptor = "floor:0.1";
    // Signed after the inputs are complete. The record's own fields are outside this signature, so
    // they can be changed without signing again.
    this->producer_.sign(in);
    return out;
  }
  // Joins the ids in list order, so one string comparison checks both membership and order.
  std::string ids(const std::vector<records::AggregationRecordV1>& records) const {
    std::string out;
    for (const auto& r : records) out += (out.empty() ? "" : ",") + r.aggregate_content_id;
    return out;
  }
};

TYPED_TEST_SUITE(AggregatedTiers, RelationalBackends);

// The first record for an aggregate stays as it was written, while the composite's symbols can
// still grow with later puts.
TYPED_TEST(AggregatedTiers, ACompositeAndItsRecordAreStoredOnceAndReadBack) {
  const Producer& p = this->producer_;
  records::AggregationMetaV1 first = this->meta("c1");
  // Letter case differs from the signed commitment: accepted, stored as given.
  for (char& c : first.member_commitment) c = static_cast<char>(std::toupper(c));
  put_tier(this->store_, p.manifest("c1"), p.symbols("c1", 3), first, 1000);
  // The commitment is expected in the upper case it was given in, not in the lower-case form that
  // was signed.
  const records::AggregationRecordV1 expected{"c1", "trace", 1, 10, first.member_commitment,
                                              {0x00, 0xff, 0x10}, 1000};
  EXPECT_EQ(get_record(this->store_, "c1"), expected);
  EXPECT_EQ(get(this->store_, "c1")->present, 3u);

  // A second put with other values keeps the first record; its symbols are still upserted.
  records::AggregationMetaV1 second = this->meta("c1", 1);
  // The second record claims a fan-in of 99 while its signed inputs still say 10 sources. The put
  // goes through, so the two are not compared, and the stored record must not pick up the new
  // value.
  second.fan_in = 99;
  second.aggregation_meta.clear();
  put_tier(this->store_, p.manifest("c1"), {p.symbol("c1", 4), p.symbol("c1", 5)}, second, 5);
  EXPECT_EQ(get_record(this->store_, "c1"), expected);
  // Three symbols from the first put and two from the second.
  EXPECT_EQ(get(this->store_, "c1")->present, 5u);

  // The record's key is not compared with the manifest's content id; an empty payload stays
  // empty; a unit with no record has none.
  records::AggregationMetaV1 other = this->meta("elsewhere");
  other.aggregation_meta.clear();
  // The unit is c2 but the record is for elsewhere, and it is found under its own id. The time of
  // -7 shows that an instant before 1970 is kept.
  put_tier(this->store_, p.manifest("c2"), p.symbols("c2", 2), other, -7);
  EXPECT_TRUE(get_record(this->store_, "elsewhere")->aggregation_meta.empty());
  EXPECT_EQ(get_record(this->store_, "elsewhere")->aggregated_at_unix_ms, -7);
  EXPECT_FALSE(get_record(this->store_, "c2"));
  // A unit put without a record must not gain one.
  put(this->store_, p.manifest("plain"), p.symbols("plain", 1));
  EXPECT_FALSE(get_record(this->store_, "plain"));
}

TYPED_TEST(AggregatedTiers, ARefusedCompositeWritesNothing) {
  // The composite's checks, the record's checks and the column limits can each refuse the put, and
  // none of them may leave a manifest, a symbol or a record.
  const Producer& p = this->producer_;
  using Mutate = std::function<void(records::FountainManifestV1&, records::AggregationMetaV1&)>;
  // Wraps a change to the signed inputs as a case. By default it signs again, so that the rule
  // itself refuses and not the signature. With resign false, the broken signature is what is being
  // tested. The change is captured by copy, as it has to outlive this call.
  const auto inputs = [&](std::function<void(records::AggregationMetaVerifyInputsV1&)> change,
                          bool resign = true) -> Mutate {
    return [&p, change, resign](auto&, records::AggregationMetaV1& a) {
      change(a.verification);
      if (resign) p.sign(a.verification);
    };
  };
  struct Case {
    std::string name;
    Mutate mutate;
    StoreError::Kind kind;
    std::string code;  // the refusal's token, or the backend text
  };
  // 62 hex digits, so 31 bytes where the commitment needs 32.
  const std::string short_hex = kCommitment.substr(0, 62);
  // The dominance cases are refused before the multiplicity ones: version 1 fails at the first,
  // while version 2 passes it and fails at the second. The 64-bit limits come after both, and when
  // level and fan-in are both too large the level is named.
  const std::vector<Case> cases = {
      {"classical-only composite", [](auto& m, auto&) { m.signature_ml_dsa_65.clear(); },
       StoreError::Kind::kFountainAdmit, "fountain_admit_hybrid_required"},
      {"0x commitment", [](auto&, auto& a) { a.member_commitment = "0x" + kCommitment; },
       StoreError::Kind::kAggregationMetaRejected, "aggregation_meta_member_commitment"},
      {"signed field changed", inputs([](auto& in) { in.tier = 7; }, false),
       StoreError::Kind::kAggregationMetaRejected, "aggregation_meta_hybrid_required"},
      {"no pq signature", inputs([](auto& in) { in.sig_ml_dsa_65_b64.clear(); }, false),
       StoreError::Kind::kAggregationMetaRejected, "aggregation_meta_hybrid_required"},
      {"short commitment",
       [&](auto&, auto& a) {
         // Both copies are shortened alike, so the refusal is for the length and not for a
         // disagreement between them. The inputs aren't signed again, which shows the shape is
         // checked before the signature.
         a.member_commitment = short_hex;
         a.verification.member_commitment_hex = short_hex;
       },
       StoreError::Kind::kAggregationMetaRejected, "aggregation_meta_invalid"},
      {"version 1", inputs([](auto& in) { in.version = 1; }),
       StoreError::Kind::kAggregationMetaRejected, "aggregation_meta_dominated"},
      {"n_eff 4 of 10", inputs([](auto& in) { in.n_eff = 4; }),
       StoreError::Kind::kAggregationMetaRejected, "aggregation_meta_dominated"},
      {"version 2", inputs([](auto& in) { in.version = 2; }),
       StoreError::Kind::kAggregationMetaRejected, "aggregation_meta_multiplicity"},
      {"cluster 6 of 10", inputs([](auto& in) { in.max_source_multiplicity = 6; }),
       StoreError::Kind::kAggregationMetaRejected, "aggregation_meta_multiplicity"},
      {"level", [](auto&, auto& a) { a.aggregation_level = 9223372036854775808ull; },
       StoreError::Kind::kBackend, "aggregation_level exceeds i64"},
      {"level before fan-in",
       [](auto&, auto& a) { a.aggregation_level = a.fan_in = 9223372036854775808ull; },
       StoreError::Kind::kBackend, "aggregation_level exceeds i64"},
      {"fan-in", [](auto&, auto& a) { a.fan_in = 9223372036854775808ull; },
       StoreError::Kind::kBackend, "fan_in exceeds i64"},
  };
  int unit = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "x" + std::to_string(unit++);
    records::FountainManifestV1 manifest = p.manifest(id);
    records::AggregationMetaV1 record = this->meta(id);
    // Changes either the manifest or the record, after both were built valid for this case's id.
    c.mutate(manifest, record);
    const StoreError error = store_error_of(
        [&] { put_tier(this->store_, manifest, p.symbols(id, 2), record, 1); });
    EXPECT_EQ(error.kind(), c.kind);
    // Backend errors are compared by their text and the refusals by their token, because the token
    // doesn't tell one column from another.
    EXPECT_EQ(c.kind == StoreError::Kind::kBackend ? error.detail() : error.code(), c.code);
    EXPECT_FALSE(get_manifest(this->store_, id));
    EXPECT_THAT(this->held(id), IsEmpty());
    // The record is looked up under the case's id, which meta() also used as the aggregate id.
    EXPECT_FALSE(get_record(this->store_, id));
  }
}

// Records are ordered by aggregation time and then by id.
TYPED_TEST(AggregatedTiers, ALevelListsOldestFoldFirstUpToTheLimit) {
  const Producer& p = this->producer_;
  const struct {
    std::string id;
    std::uint64_t level;
    std::int64_t at;
  } folds[] = {{"b", 2, 50}, {"c", 2, 50}, {"a", 2, 50}, {"late", 2, 60},
               {"early", 2, -1}, {"other", 3, 0}};
  // Put in an order that matches neither time nor id, and without symbols, which a level listing
  // doesn't need.
  for (const auto& f : folds) {
    put_tier(this->store_, p.manifest(f.id), {}, this->meta(f.id, f.level), f.at);
  }
  const struct {
    std::int64_t level, limit;
    std::string ids;
  } cases[] = {{2, 10, "early,a,b,c,late"}, {2, 2, "early,a"}, {2, 0, ""},
               {2, -1, ""},                 {3, 10, "other"},  {-2, 10, ""}};
  // At level 2, early at -1 comes first, then a, b and c tied at 50 by id, then late at 60. A
  // limit of 2 cuts that to early and a. Zero and negative limits give nothing, although SQLite
  // itself reads a negative LIMIT as no limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + "/" + std::to_string(c.limit));
    EXPECT_EQ(this->ids(at_level(this->store_, c.level, c.limit)), c.ids);
  }

  // One stored negative fan-in fails its whole level, and its point read.
  exec_sql(this->store_, "UPDATE {t}content_aggregation SET fan_in = -1 WHERE "
                         "aggregate_content_id = 'late'");
  // The damaged record is the last of its level, so the good ones before it must not be returned
  // as a partial list.
  StoreError error = store_error_of([&] { at_level(this->store_, 2, 10); });
  EXPECT_EQ(error.kind(), StoreError::Kind::kBackend);
  EXPECT_EQ(error.detail(), "fan_in out of u64 range");
  error = store_error_of([&] { get_record(this->store_, "late"); });
  EXPECT_EQ(error.detail(), "fan_in out of u64 range");
  // Other levels stay readable, since the damaged row is not among theirs.
  EXPECT_EQ(this->ids(at_level(this->store_, 3, 10)), "other");
  exec_sql(this->store_, "UPDATE {t}content_aggregation SET aggregation_level = -3, fan_in = -1 "
                         "WHERE aggregate_content_id = 'other'");
  // Both columns are negative now and the error names the level, so that one is checked first.
  // Asking for level -3 is itself allowed, as the empty answer for -2 showed.
  error = store_error_of([&] { at_level(this->store_, -3, 10); });
  EXPECT_EQ(error.detail(), "aggregation_level out of u64 range");
}

// Moving the record table away leaves the manifest and symbol tables usable, so the failure comes
// from the record alone.
TYPED_TEST(AggregatedTiers, AFailedRecordInsertTakesTheCompositeWithIt) {
  const Producer& p = this->producer_;
  exec_sql(this->store_, "ALTER TABLE {t}content_aggregation RENAME TO content_aggregation_gone");
  // The unit and record are valid, which takes the put past its checks and into the transaction.
  const StoreError error = store_error_of(
      [&] { put_tier(this->store_, p.manifest("t1"), p.symbols("t1", 3), this->meta("t1"), 1); });
  EXPECT_EQ(error.kind(), StoreError::Kind::kBackend);
  EXPECT_THAT(error.detail(),
              ::testing::AnyOf(::testing::StartsWith("put_aggregated_tier: "),
                               ::testing::StartsWith("insert content_aggregation: ")));
  // If the record were written in a transaction of its own, the composite would remain here
  // without its provenance.
  EXPECT_FALSE(get_manifest(this->store_, "t1"));
  EXPECT_THAT(this->held("t1"), IsEmpty());
}

}  // namespace
}  // namespace fenra::store::test
