// A node killed with SIGKILL in the middle of its first store opening, on a SQLite file and on a
// PostgreSQL database: the opening runs in a process of its own (genesis_open_peer) with the
// seed of a ceremony the test runs with holders it mints, and is held before a chosen statement
// of the genesis install until the kill lands there. The next opening completes the install:
// the store ends as one uninterrupted opening leaves it, with the constitutional root
// entrenched.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "federation/tests/accord/custody_evidence.hpp"
#include "federation/tests/genesis/ceremony_keys.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/genesis_bundle.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/genesis/posture.hpp"
#include "fenra/store/backend.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "store/tests/peer/peer_process.hpp"

namespace fenra::store::test {
namespace {

namespace genesis = federation::genesis;

// The seed a ceremony of the test's holders finishes: their seed document, the bundle and the
// custody root their evidence leads to.
struct CeremonySeed {
  std::string holders;
  std::string bundle;
  std::vector<std::uint8_t> root;
};

const CeremonySeed& ceremony_seed() {
  static const CeremonySeed seed = [] {
    const federation::accord::test::CustodyFixture custody(
        std::string(FENRA_TEST_DATA_DIR) + "/../../federation/tests/vectors/coscrub.json");
    const records::GenesisBundle bundle = genesis::finish_ceremony(genesis::test::fully_signed(
        genesis::open_ceremony(genesis::test::inputs_with_custody(custody))));
    return CeremonySeed{genesis::test::holder_seed_json(bundle),
                        codecs::write_genesis_bundle(bundle), custody.root_der()};
  }();
  return seed;
}

// What a genesis install leaves, as the rows' content: the holders' and the serve node's keys,
// the accord family, the delegation rows and the canonical community. Serve positions and
// admission instants are the opening's own and are left out.
struct Installed {
  std::vector<std::optional<std::string>> keys;
  std::optional<std::string> family;
  std::vector<std::optional<std::string>> rows;
  std::optional<std::string> community;
  bool operator==(const Installed&) const = default;
};
void PrintTo(const Installed& in, std::ostream* os) {
  *os << "keys " << ::testing::PrintToString(in.keys) << ", family "
      << ::testing::PrintToString(in.family) << ", rows " << ::testing::PrintToString(in.rows)
      << ", community " << ::testing::PrintToString(in.community);
}

// The signed wire index's entries of each kind the install writes, sorted.
using WireEntries = std::map<std::string, std::vector<std::string>>;
WireEntries wire_entries(const federation::FederationDirectory& dir) {
  WireEntries out;
  for (const char* kind : {"Key", "Family", "Attestation", "Community"}) {
    std::vector<std::string> hashes = dir.list_wire_hashes_since(kind, std::nullopt, 100);
    std::sort(hashes.begin(), hashes.end());
    out[kind] = std::move(hashes);
  }
  return out;
}

Installed installed(const federation::FederationDirectory& dir) {
  Installed out;
  for (const char* id : {"A1", "B1", "C1", "srv-1"}) {
    const std::optional<records::KeyRecord> key = dir.lookup_public_key(id);
    out.keys.push_back(key ? std::optional(key->identity_type + " " + key->persist_row_hash)
                           : std::nullopt);
  }
  if (const auto family = dir.lookup_family("duduzavo-dizivo")) out.family = family->charter_digest;
  for (const char* id : {"genesis-charter", "genesis-grant:srv-1", "genesis-lifecycle"}) {
    const std::optional<records::Attestation> row = dir.get_attestation(id);
    out.rows.push_back(row ? std::optional(row->persist_row_hash) : std::nullopt);
  }
  if (const auto community = dir.lookup_community("fenra-canonical")) {
    out.community = community->persist_row_hash;
  }
  return out;
}

struct Opened {
  Installed rows;
  bool entrenched = false;
  std::vector<std::string> warnings;
  // After a rebuild: a PostgreSQL record's entry is written once the record's own write is
  // durable, outside its transaction, so a kill between the two leaves the entry to the rebuild.
  WireEntries wire;
};

// An opening in this process, with the ceremony's seed in force.
Opened open_here(const std::string& dsn) {
  const CeremonySeed& seed = ceremony_seed();
  const federation::accord::ScopedAccordSeed in_force(seed.holders, seed.bundle, seed.root);
  base::log::Capture capture;
  const std::shared_ptr<Backend> backend = open(dsn);
  Opened out;
  out.rows = installed(*backend->directory());
  out.entrenched = std::holds_alternative<genesis::Entrenched>(
      genesis::check_genesis_seed(*backend->directory(), base::Instant::now()));
  for (const base::log::Event& event : capture.events()) {
    if (event.level >= base::log::Level::kWarn) out.warnings.push_back(event.message);
  }
  backend->directory()->rebuild_signed_wire_index();
  out.wire = wire_entries(*backend->directory());
  return out;
}

// Where the killed opening is held: before the `occurrence`-th statement holding `pattern`.
struct KillPoint {
  const char* name;
  const char* pattern;
  int occurrence;
};

// The helper's opening of `dsn`, killed where `point` says once it reports it is held there.
void open_killed(const std::string& dsn, const ScratchDir& seed_dir, const KillPoint& point) {
  PeerProcess opener(FENRA_GENESIS_OPEN_PEER,
                     {dsn, seed_dir.path().string(), point.pattern,
                      std::to_string(point.occurrence)});
  std::optional<std::string> line;
  while ((line = opener.read_line()) && !line->starts_with("paused ")) {
  }
  ASSERT_TRUE(line) << "the opening never reached the point: " << opener.finish().err;
  ASSERT_EQ(::kill(opener.pid(), SIGKILL), 0);
  const PeerRun run = opener.finish();
  ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << run.status;
}

// Every point, on fresh stores made by `fresh` (each returns a connection string): the store
// an interrupted opening leaves is completed by the next one.
void each_kill_point_is_completed(const std::function<std::string(int)>& fresh,
                                  const std::vector<KillPoint>& points) {
  const CeremonySeed& seed = ceremony_seed();
  const ScratchDir seed_dir;
  seed_dir.write_text("accord_holder_seed.json", seed.holders);
  seed_dir.write_text("canonical_seed.json", seed.bundle);
  seed_dir.write("custody_root.der", seed.root);

  const Opened whole = open_here(fresh(0));
  ASSERT_TRUE(whole.entrenched);
  EXPECT_EQ(whole.warnings, std::vector<std::string>{});
  for (const auto& key : whole.rows.keys) ASSERT_TRUE(key);
  for (const auto& row : whole.rows.rows) ASSERT_TRUE(row);
  ASSERT_TRUE(whole.rows.family && whole.rows.community);

  int n = 0;
  for (const KillPoint& point : points) {
    SCOPED_TRACE(point.name);
    const std::string dsn = fresh(++n);
    open_killed(dsn, seed_dir, point);
    {
      // Looked at by a pre-genesis opening, which writes nothing of its own: cut short.
      const federation::accord::ScopedAccordSeed pre_genesis{std::vector<std::string>{}};
      const base::log::Capture quiet;
      EXPECT_NE(installed(*open(dsn)->directory()), whole.rows);
    }
    const Opened next = open_here(dsn);
    EXPECT_TRUE(next.entrenched);
    EXPECT_EQ(next.warnings, std::vector<std::string>{});
    EXPECT_EQ(next.rows, whole.rows);
    EXPECT_EQ(next.wire, whole.wire);
    EXPECT_EQ(open_here(dsn).rows, whole.rows);  // and a further opening changes nothing
  }
}

// Each store is at the newest schema before the killed opening (a pre-genesis opening of the
// file, a migrated database), so the statements counted are the genesis install's own. The
// install writes, in order: the three holders' keys, the accord family, the canonical server's
// key, the three delegation rows (each in a transaction of its own) and the canonical community;
// the server's key, each row and the community take an entry in the signed wire index (on
// PostgreSQL the holders' keys too).

TEST(GenesisOpenKilled, ASqliteFileIsCompletedByTheNextOpening) {
  const ScratchDir stores;
  each_kill_point_is_completed(
      [&](int n) {
        const std::string dsn = "sqlite:///" + stores.file("node-" + std::to_string(n) + ".db");
        const federation::accord::ScopedAccordSeed pre_genesis{std::vector<std::string>{}};
        const base::log::Capture quiet;
        open(dsn);
        return dsn;
      },
      {
          {"before the first holder is written", "federation_keys (key_id", 1},
          {"between two holders", "federation_keys (key_id", 2},
          {"before the accord family is written", "federation_families (family_key_id", 1},
          {"before the canonical server's key is written", "federation_keys (key_id", 4},
          {"before the first delegation row is written", "federation_attestations (attestation_id",
           1},
          // The key's wire entry is the first; the second row's is written in the row's
          // transaction, which the kill leaves open.
          {"inside the second row's transaction, its row written", "signed_wire_index (kind", 3},
          {"before the canonical community is written", "federation_communities (community_key_id",
           1},
      });
}

TEST(GenesisOpenKilled, APostgresDatabaseIsCompletedByTheNextOpening) {
  REQUIRE_SERVER();
  std::vector<std::unique_ptr<postgres::test::ScratchDatabase>> databases;
  each_kill_point_is_completed(
      [&](int) {
        databases.push_back(
            std::make_unique<postgres::test::ScratchDatabase>("fenra_genesis_killed"));
        return databases.back()->url();
      },
      {
          {"before the first holder is written", "federation_keys (key_id", 1},
          {"between two holders", "federation_keys (key_id", 2},
          {"between a holder's key and its wire entry", "signed_wire_index (kind", 1},
          {"before the accord family is written", "federation_families (family_key_id", 1},
          {"before the canonical server's key is written", "federation_keys (key_id", 4},
          {"before the first delegation row is written", "federation_attestations (attestation_id",
           1},
          {"before the second row's commit, its row written", "COMMIT", 2},
          {"between the second row's commit and its wire entry", "signed_wire_index (kind", 6},
          {"before the canonical community is written", "federation_communities (community_key_id",
           1},
      });
}

}  // namespace
}  // namespace fenra::store::test
