// The canonical recognition set on memory, SQLite and PostgreSQL directories: an id leaves it
// only when a withdrawal tombstone stands for a key that is no longer canonical; every doubt,
// and every failing directory read (which warns), keeps it.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "edge_test_support.hpp"
#include "fenra/edge/retirements.hpp"
#include "fenra/edge/run_loop.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/federation/generated/forwarding_directory.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/testing/eventually.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::edge {
namespace {

using base::log::Level;

// Compared character for character with the logged message, so a change of wording there has to be
// made here too.
constexpr std::string_view kHonored =
    "canonical retirement honored: #377 tombstone found \u2014 dropping from the canonical "
    "recognition set (FenraEdge#281)";
// Has the shape of a 32-byte digest in hex. It goes into each tombstone and is expected back in
// the log's authority_decision_digest field.
const std::string kDigest(64, 'd');

// The wrapped store, with reads that fail for the ids named and a count of every read. Its
// records of the ids in `canonical` claim the canonical role: storing such a record needs an
// accord decision, which is not what is tried here; the tombstones are the store's own.
class FlakyDirectory final : public federation::ForwardingFederationDirectory {
 public:
  using ForwardingFederationDirectory::ForwardingFederationDirectory;
  // The two failure sets are independent: record_fails breaks only the key record read,
  // withdrawal_fails only the tombstone read. The transparent comparator lets a string_view be
  // looked up without building a string.
  std::set<std::string, std::less<>> canonical, record_fails, withdrawal_fails;
  // Mutable because the overridden reads are const, and atomic because the run loop reads the
  // directory from another thread. It is raised before the failure check, so failing reads count
  // as well.
  mutable std::atomic<int> reads{0};

  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    ++reads;
    if (record_fails.contains(key_id))
      throw records::FederationError::backend("lookup_public_key: gone");
    // The qualified call reaches the wrapped store; an unqualified one would call this override
    // again without end.
    std::optional<records::KeyRecord> record =
        ForwardingFederationDirectory::lookup_public_key(key_id);
    // Only the returned record is changed, not the stored one. An id the store does not know stays
    // absent even when it is listed in `canonical`.
    if (record && canonical.contains(key_id)) record->identity_type = "canonical";
    return record;
  }
  std::optional<records::CanonicalWithdrawal> lookup_canonical_withdrawal(
      std::string_view key_id) const override {
    ++reads;
    if (withdrawal_fails.contains(key_id))
      throw records::FederationError::backend("lookup_canonical_withdrawal: gone");
    return ForwardingFederationDirectory::lookup_canonical_withdrawal(key_id);
  }
};

enum class Kind { Memory, Sqlite, Postgres };

class CanonicalRetirements : public ::testing::TestWithParam<Kind> {
 protected:
  // Leaves the same members ready for all three backends, so the test bodies need not know which
  // one they run on.
  void SetUp() override {
    if (GetParam() == Kind::Postgres) {
      REQUIRE_SERVER();
      // The PostgreSQL case keeps the memory store for its outbound queue and replaces only the
      // directory.
      store_ = testing::open_store(testing::Backend::Memory);
      scratch_.emplace("fenra_retire");
      store_->directory = store::postgres::PostgresDirectory::create(
          store::postgres::PostgresBackend::open(scratch_->url()));
    } else {
      store_ = testing::open_store(GetParam() == Kind::Sqlite ? testing::Backend::Sqlite
                                                              : testing::Backend::Memory);
    }
    // Has to follow the branch above: wrapped any earlier, the PostgreSQL case would still read
    // the memory directory it replaces.
    flaky_ = std::make_shared<FlakyDirectory>(*store_->directory);
    self_ = testing::make_node(60, *store_->directory);
  }

  // The edge reads through flaky_ while the tests write to store_->directory. Both reach the same
  // rows, but only the edge's reads are counted or made to fail.
  Edge edge_over(std::vector<std::string> recognized) {
    return EdgeBuilder()
        .transport(std::make_shared<testing::InProcessTransport>("inproc"))
        .outbound_queue(store_->queue)
        .local_signer(self_.signer)
        .directory(flaky_)
        .canonical_bootstrap_peers(std::move(recognized))
        .build();
  }

  std::unique_ptr<testing::Store> store_;
  std::optional<store::postgres::test::ScratchDatabase> scratch_;
  std::shared_ptr<FlakyDirectory> flaky_;
  testing::Node self_;
};

// Each id stands for one combination of role, tombstone and failing read, and all are checked in a
// single refresh, so a failure on one id must not stop the others from being handled.
TEST_P(CanonicalRetirements, OnlyATombstoneForAKeyNoLongerCanonicalRetiresIt) {
  const auto& dir = *store_->directory;
  const std::string live = testing::make_node(62, dir).key_id;
  const std::string withdrawn = testing::make_node(64, dir).key_id;
  const std::string plain = testing::make_node(66, dir).key_id;
  const std::string doubted = testing::make_node(68, dir).key_id;  // not canonical, no tombstone
  const std::string unknown = "no-such-key";
  const std::string check_fails = testing::make_node(70, dir).key_id;
  const std::string lookup_fails = testing::make_node(72, dir).key_id;
  // The only tombstone that names a successor, which the superseded_by field must repeat; the
  // others carry none.
  dir.record_canonical_withdrawal(withdrawn, live, kDigest);
  dir.record_canonical_withdrawal(plain, std::nullopt, kDigest);
  dir.record_canonical_withdrawal(check_fails, std::nullopt, kDigest);
  // This key has a tombstone and no canonical role, just like `plain`, which is dropped. The
  // failing tombstone read is all that keeps it.
  dir.record_canonical_withdrawal(lookup_fails, std::nullopt, kDigest);
  // `withdrawn` still claims the canonical role in its record and is dropped all the same, so the
  // role alone does not outweigh a tombstone. `live` has the role and no tombstone, and stays.
  flaky_->canonical = {live, withdrawn, check_fails};
  flaky_->record_fails.insert(check_fails);
  flaky_->withdrawal_fails.insert(lookup_fails);

  const Edge edge =
      edge_over({live, withdrawn, plain, doubted, unknown, check_fails, lookup_fails});
  base::log::Capture log;
  // The two are `withdrawn` and `plain`; ids kept because of a failed read are not counted.
  EXPECT_EQ(refresh_canonical_retirements(edge), 2u);

  struct Case {
    const std::string& key_id;
    bool kept;
  };
  for (const Case& c :
       {Case{live, true}, Case{withdrawn, false}, Case{plain, false}, Case{doubted, true},
        Case{unknown, true}, Case{check_fails, true}, Case{lookup_fails, true}}) {
    EXPECT_EQ(edge.is_canonical_bootstrap_peer(c.key_id), c.kept) << c.key_id;
  }

  std::vector<std::string> seen;
  for (const auto& event : log.events()) {
    // Events logged under other targets are passed over, so the exact comparison below covers the
    // edge's own lines only.
    if (event.target != "fenra_edge::edge") continue;
    ASSERT_FALSE(event.fields.empty());
    EXPECT_EQ(event.fields.front().name, "key_id");
    // Any level other than info is written as WARN here.
    seen.push_back(std::string(event.level == Level::kInfo ? "INFO " : "WARN ") +
                   *event.fields.front().value + " " + event.message);
    if (event.level == Level::kInfo) {
      ASSERT_EQ(event.fields.size(), 3u);
      EXPECT_EQ(event.fields[1].name, "superseded_by");
      // The field is present in both cases. For `withdrawn` its value is the successor's id, for
      // `plain` it has no value.
      EXPECT_EQ(event.fields[1].value,
                *event.fields.front().value == withdrawn ? std::optional(live) : std::nullopt);
      EXPECT_EQ(event.fields[2].name, "authority_decision_digest");
      EXPECT_EQ(event.fields[2].value, kDigest);
    }
  }
  // In the set's order, which is the order of the checks.
  std::map<std::string, std::string> expected{
      {withdrawn, "INFO " + withdrawn + " " + std::string(kHonored)},
      {plain, "INFO " + plain + " " + std::string(kHonored)},
      {check_fails, "WARN " + check_fails +
                        " refresh_canonical_retirements: is_canonical_effective failed \u2014 "
                        "keeping id (retire only on positive tombstone evidence): backend: "
                        "lookup_public_key: gone"},
      {lookup_fails, "WARN " + lookup_fails +
                         " refresh_canonical_retirements: lookup_canonical_withdrawal failed "
                         "\u2014 keeping id (retire only on positive tombstone evidence): "
                         "backend: lookup_canonical_withdrawal: gone"}};
  // Iterating the map gives the lines sorted by key id, whatever order the ids were handed over
  // in. `live`, `doubted` and `unknown` have no entry, so a line logged for one of them fails the
  // comparison.
  std::vector<std::string> want;
  for (const auto& [key, line] : expected) want.push_back(line);
  EXPECT_EQ(seen, want);

  // A second run finds nothing more to drop.
  EXPECT_EQ(refresh_canonical_retirements(edge), 0u);
}

TEST_P(CanonicalRetirements, AnEmptySetReadsNothing) {
  // A tombstone is on record, yet nothing may be read: the refresh has to start from the
  // recognition set, not from the stored withdrawals.
  const std::string withdrawn = testing::make_node(64, *store_->directory).key_id;
  store_->directory->record_canonical_withdrawal(withdrawn, std::nullopt, kDigest);
  const Edge empty = edge_over({});
  // Reset after the edge is built, so that reads made while building it do not count against the
  // refresh.
  flaky_->reads = 0;
  EXPECT_EQ(refresh_canonical_retirements(empty), 0u);
  EXPECT_EQ(flaky_->reads.load(), 0);
}

TEST_P(CanonicalRetirements, TheRunLoopRetiresBeforeItServes) {
  const std::string withdrawn = testing::make_node(64, *store_->directory).key_id;
  store_->directory->record_canonical_withdrawal(withdrawn, std::nullopt, kDigest);
  const Edge edge = edge_over({withdrawn});
  base::log::Capture quiet;
  engine::Runtime runtime{{.worker_threads = 1}};
  ShutdownSender shutdown;
  // Declared last, so it is destroyed first and joins before the runtime, the shutdown sender and
  // the edge it refers to go away.
  std::jthread run([&] { run_edge(edge, shutdown.subscribe(), runtime); });
  EXPECT_TRUE(fenra::test_support::eventually([&] { return edge.serving_since().has_value(); }));
  // Checked once, without polling: by the time serving_since is set, the retirement must already
  // have happened.
  EXPECT_FALSE(edge.is_canonical_bootstrap_peer(withdrawn));
  // Ends run_edge. The lambda takes no stop token, so without this the join at the end of the
  // scope would wait for ever.
  shutdown.send();
}

INSTANTIATE_TEST_SUITE_P(Backends, CanonicalRetirements,
                         ::testing::Values(Kind::Memory, Kind::Sqlite, Kind::Postgres),
                         [](const auto& info) {
                           // The names become part of the test names. PostgreSQL leaves the switch
                           // for the return below it, so every path returns a string without a
                           // default case.
                           switch (info.param) {
                             case Kind::Memory:
                               return std::string("memory");
                             case Kind::Sqlite:
                               return std::string("sqlite");
                             case Kind::Postgres:
                               break;
                           }
                           return std::string("postgres");
                         });

}  // namespace
}  // namespace fenra::edge
