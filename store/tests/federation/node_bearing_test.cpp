/*
 * Checks when a key counts as bearing a node: for good if its own key record declares the node
 * type, or during time windows derived from its occurrence history under node identities. A window
 * needs the key's own attestation and can be cut short by a revocation. The founder walk for
 * infrastructure communities applies the same test to listed and widened members. Most cases set
 * rows in a scripted directory and then inspect its log of reads, since skipped reads and their
 * order are part of what is checked; the last case repeats the key record rules on SQLite.
 */
#include "fenra/federation/roster/node_bearing.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "store/sqlite/tests/keys_test_rows.hpp"
#include "fenra/base/json/reader.hpp"
#include "federation/tests/roster/roster_test_support.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"

namespace fenra::federation::roster {
namespace {

using records::FederationError;
using test::at;

// The four instants lie two hours apart in ascending order, and the expected windows below rely on
// that order.
const base::Instant kT1 = at("2026-05-01T10:00:00Z");
const base::Instant kT2 = at("2026-05-01T12:00:00Z");
const base::Instant kT3 = at("2026-05-01T14:00:00Z");
const base::Instant kT4 = at("2026-05-01T16:00:00Z");

records::KeyRecord key(std::string id, std::string identity_type) {
  records::KeyRecord k;
  k.key_id = std::move(id);
  k.identity_type = std::move(identity_type);
  return k;
}

// The last two arguments decide the outcome: no until leaves the assertion open-ended, and an
// attester equal to the occurrence makes it a self-attestation.
records::IdentityOccurrenceHistoryRow assertion(std::string identity, std::string occurrence,
                                                base::Instant asserted,
                                                std::optional<base::Instant> until,
                                                std::optional<std::string> attester) {
  return {std::move(identity), std::move(occurrence), asserted, until, std::move(attester)};
}

// Uses one instant for both revoked_at and effective_at, so these cases do not tell the two apart.
records::IdentityOccurrenceRevocation cut(std::string identity, std::string occurrence,
                                          base::Instant effective) {
  records::IdentityOccurrenceRevocation r;
  r.identity_key_id = std::move(identity);
  r.occurrence_key_id = std::move(occurrence);
  r.revoked_at = effective;
  r.effective_at = effective;
  return r;
}

// Items are split at commas only and trimmed, including the no-break and ideographic spaces, and
// empty items are skipped. The comparison is exact: case counts, "nodes" is a different item, and
// a space inside "no de" is not removed.
TEST(DeclaresNodeTest, OneItemOfTheTypeListMustBeExactlyNode) {
  for (const char* yes :
       {"node", "agent,node", "agent, node", "node ,agent", "\u00a0node\u3000", ",,node,"}) {
    EXPECT_TRUE(declares_node(yes)) << yes;
  }
  for (const char* no : {"", "Node", "nodes", "agent", "no de", "agent;node"}) {
    EXPECT_FALSE(declares_node(no)) << no;
  }
}

class NodeBearingTest : public ::testing::Test {
 protected:
  NodeBearingTest() {
    // One identity that declares a node and one that does not; a key's windows come only from the
    // first kind.
    dir_.keys["id-node"] = key("id-node", "node");
    dir_.keys["id-user"] = key("id-user", "user");
  }
  test::MapDirectory dir_;
};

TEST_F(NodeBearingTest, ANodeKeyIsAlwaysNodeBearingAndItsHistoryIsNeverRead) {
  dir_.keys["k"] = key("k", "agent, node");
  EXPECT_EQ(founder_eligible(dir_, "k"), (NodeBearing{true, {}}));
  EXPECT_FALSE(dir_.read("list_identity_occurrence_history_by_occurrence"));
  // The second member is the instant at which the answer next changes, and is empty when it never
  // does.
  EXPECT_EQ(node_bearing_at(dir_, "k", kT1), (NodeBearingAt{true, std::nullopt}));
}

// The first row would run from kT1 to kT3, but the revocation ends it at kT2. The row asserted at
// kT4 comes after that revocation and stays open; it needs no attestation by k, because k already
// attested itself at kT1. The revocation of "other" leaves k alone.
TEST_F(NodeBearingTest, ARevocationCutsTheSelfAttestedWindowButNotALaterAssertion) {
  dir_.history["k"] = {assertion("id-node", "k", kT1, kT3, "k"),
                       assertion("id-node", "k", kT4, std::nullopt, "id-node"),
                       assertion("k", "k", kT1, std::nullopt, "k")};  // itself: ignored
  dir_.occurrence_revocations["id-node"] = {cut("id-node", "k", kT2), cut("id-node", "other", kT1)};
  const NodeBearing bearing = founder_eligible(dir_, "k");
  EXPECT_FALSE(bearing.always);
  EXPECT_EQ(bearing.windows, (std::vector<BearingWindow>{{kT1, kT2}, {kT4, std::nullopt}}));

  // Gives 11:59:59.000000001, inside the first window and less than a second before its end.
  base::Instant before = kT2;
  before.nanos = 1;
  before.seconds -= 1;
  EXPECT_EQ(node_bearing_at(dir_, "k", before), (NodeBearingAt{true, kT2}));
  // The end of a window is exclusive and its start inclusive: at kT2 the key no longer bears a
  // node, at kT4 it does again.
  EXPECT_EQ(node_bearing_at(dir_, "k", kT2), (NodeBearingAt{false, kT4}));
  EXPECT_EQ(node_bearing_at(dir_, "k", at("2026-05-01T09:00:00Z")), (NodeBearingAt{false, kT1}));
  EXPECT_EQ(node_bearing_at(dir_, "k", kT4), (NodeBearingAt{true, std::nullopt}));
}

TEST_F(NodeBearingTest, WindowsStartAtTheFirstSelfAttestationAndNeedANodeIdentity) {
  struct Case {
    const char* name;
    std::vector<records::IdentityOccurrenceHistoryRow> rows;
    std::vector<BearingWindow> windows;
    // Whether revocations are expected to be read at all: an identity that yields no window does
    // not cost that read.
    bool revocations_read;
  };
  // In the last case the self-attestation is at kT2, so the row from kT1 to kT4 shrinks to kT2 to
  // kT4, and the one from kT1 to kT2 becomes empty and is dropped. Overlapping windows are kept
  // side by side, not merged.
  const std::vector<Case> cases = {
      {"signed only by another key",
       {assertion("id-node", "k", kT1, std::nullopt, "id-node")},
       {},
       false},
      {"identity not a node", {assertion("id-user", "k", kT1, std::nullopt, "k")}, {}, false},
      {"identity without a key record",
       {assertion("id-gone", "k", kT1, std::nullopt, "k")},
       {},
       false},
      {"earlier row starts at the self-attestation",
       {assertion("id-node", "k", kT2, std::nullopt, "k"),
        assertion("id-node", "k", kT1, kT4, "id-node"),
        assertion("id-node", "k", kT1, kT2, "id-node")},
       {{kT2, std::nullopt}, {kT2, kT4}},
       true},
  };
  for (const Case& c : cases) {
    dir_.history["k"] = c.rows;
    // The directory is shared by the cases in this loop, so reads left from the previous one would
    // spoil the check.
    dir_.reads.clear();
    EXPECT_EQ(founder_eligible(dir_, "k").windows, c.windows) << c.name;
    EXPECT_EQ(dir_.read("list_identity_occurrence_revocations_for"), c.revocations_read) << c.name;
  }
}

TEST_F(NodeBearingTest, AFailingReadFailsTheWalkEvenAfterEarlierIdentitiesGaveWindows) {
  dir_.keys["id-node2"] = key("id-node2", "node");
  // Listed in descending identity order, so the ascending order of the reads below cannot come
  // from the rows.
  dir_.history["k"] = {assertion("id-node2", "k", kT1, std::nullopt, "k"),
                       assertion("id-node", "k", kT1, std::nullopt, "k")};
  // Naming the argument as well makes the read fail for this identity alone; the same read for
  // id-node succeeds.
  dir_.fail = {"list_identity_occurrence_revocations_for id-node2"};
  try {
    founder_eligible(dir_, "k");
    FAIL() << "expected the read's error";
  } catch (const FederationError& e) {
    EXPECT_STREQ(e.what(), "backend: list_identity_occurrence_revocations_for failed");
  }
  // Ascending identity order: the first already gave its window when the second failed.
  EXPECT_EQ(dir_.reads, (std::vector<std::string>{
                            "lookup_public_key k",
                            "list_identity_occurrence_history_by_occurrence k",
                            "lookup_public_key id-node",
                            "list_identity_occurrence_revocations_for id-node",
                            "lookup_public_key id-node2",
                            "list_identity_occurrence_revocations_for id-node2",
                        }));
}

TEST_F(NodeBearingTest, InfrastructureFoundersWalkEveryListedOrWidenedKeyOnce) {
  records::Community c;
  c.community_key_id = "c";
  // n is listed twice with different roles but must be looked up once, and plain has neither a key
  // record nor history, so it adds nothing to the result.
  c.members = {{"n", kT1, "founder"}, {"n", kT1, "member"}, {"plain", kT1, std::nullopt}};
  dir_.keys["n"] = key("n", "node");
  dir_.history["dev"] = {assertion("id-node", "dev", kT1, std::nullopt, "dev")};
  records::CommunityMembershipWidening w;
  w.community_key_id = "c";
  w.member_key_id = "dev";
  dir_.community_widenings = {w};

  // The subkind must be exactly the lower-case text under its key in an object. A different case,
  // an array or a bare string gives no founders and causes no reads.
  for (const char* subkind : {R"({"cohort_subkind":"Infrastructure"})",
                              R"({"cohort_subkind":["infrastructure"]})", R"("infrastructure")"}) {
    c.policy_blob = base::json::parse(subkind);
    dir_.reads.clear();
    EXPECT_EQ(infrastructure_founders(dir_, c), InfrastructureFounders{}) << subkind;
    EXPECT_TRUE(dir_.reads.empty()) << subkind;
  }

  c.policy_blob = base::json::parse(R"({"cohort_subkind":"infrastructure"})");
  dir_.reads.clear();
  const InfrastructureFounders founders = infrastructure_founders(dir_, c);
  EXPECT_EQ(founders.always, (KeySet{"n"}));
  ASSERT_EQ(founders.windows.size(), 1u);
  EXPECT_EQ(founders.windows.at("dev"), (std::vector<BearingWindow>{{kT1, std::nullopt}}));
  EXPECT_EQ(std::count(dir_.reads.begin(), dir_.reads.end(), "lookup_public_key n"), 1);

  // Although plain contributed nothing above, its history is still needed to know that, so a
  // failure there must fail the whole walk.
  dir_.fail = {"list_identity_occurrence_history_by_occurrence plain"};
  EXPECT_THROW(infrastructure_founders(dir_, c), FederationError);
}

// Key records alone decide for a key without occurrence history: the same cases over the
// scripted maps and over a SQLite store seeded with the same key rows.
TEST(NodeBearingBackendsTest, KeyRecordsDecideAlikeOnEveryBackend) {
  const std::vector<records::KeyRecord> seeded = {
      store::sqlite::key_test::key_record("k-node", "agent,node"),
      store::sqlite::key_test::key_record("k-user", "user"),
      store::sqlite::key_test::key_record("k-nodes", "nodes")};
  test::MapDirectory scripted;
  for (const auto& k : seeded) scripted.keys[k.key_id] = k;
  auto backend = store::sqlite::key_test::memory_store();
  for (const auto& k : seeded) store::sqlite::key_test::seed(*backend, k);
  const store::sqlite::SqliteDirectory sqlite(backend);

  struct Case {
    const char* key;
    NodeBearing bearing;
  };
  // A key without a record, "nobody", is answered as not bearing a node and is not an error.
  const Case cases[] = {{"k-node", {true, {}}}, {"k-user", {}}, {"k-nodes", {}}, {"nobody", {}}};
  for (const FederationDirectory* dir : {static_cast<const FederationDirectory*>(&scripted),
                                         static_cast<const FederationDirectory*>(&sqlite)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(dir == &scripted ? "scripted / " : "sqlite / ") + c.key);
      EXPECT_EQ(founder_eligible(*dir, c.key), c.bearing);
      // Without windows the answer cannot depend on the instant, so it must equal the always flag.
      EXPECT_EQ(is_node_bearing_at(*dir, c.key, kT1), c.bearing.always);
    }
  }
}

}  // namespace
}  // namespace fenra::federation::roster
