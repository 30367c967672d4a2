// The accord's small durable state on every backend: a family's active halt (replaced by a newer
// set, cleared only by the matching id), the arrival stamps of proposals (strictly increasing in
// put order, never behind the newest stored), the decision written once whatever part of it
// differs, and nonces that stay issued however many proposals quote them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fenra/testing/eventually.hpp"
#include "fenra/federation/accord/quorum_evidence.hpp"
#include "fenra/records/accord_store.hpp"
#include "fenra/store/common/stored_instant.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::accord::compute_proposal_digest;
using records::FederationError;
using ::testing::IsEmpty;

records::AccordProposal proposal(std::string nonce) {
  records::AccordProposal p;
  p.family_key_id = "fam-h";
  p.action = records::AccordAction::fire;
  p.nonce = std::move(nonce);
  p.window_until = "2026-06-08T00:00:00Z";
  p.prior_family_digest = std::string(64, '0');
  p.payload_sha256 = std::string(64, 'a');
  return p;
}

base::Instant plus_micros(base::Instant instant, std::int64_t micros) {
  return base::Instant::from_unix_nanos(static_cast<std::int64_t>(instant.unix_nanos()) +
                                        micros * 1000);
}

// Moves a stored proposal's arrival stamp, as a clock that ran ahead would have left it.
void restamp(MemoryStore& store, const std::string& digest, base::Instant created_at) {
  store.backend->with_state([&](memory::MemoryState& state) {
    state.accord_proposals.find(digest)->second.created_at = created_at;
  });
}
void restamp(SqliteStore& store, const std::string& digest, base::Instant created_at) {
  store.backend->run_writer_task([&](sqlite::Connection& writer) {
    sqlite::Statement update = writer.prepare_uncached(
        "UPDATE accord_proposal SET created_at = ?1 WHERE proposal_digest = ?2");
    update.bind_all(stored_instant_text(created_at), digest);
    update.run();
  });
}
void restamp(PostgresStore& store, const std::string& digest, base::Instant created_at) {
  store.scratch->connect().exec(
      "UPDATE fenralens.accord_proposal SET created_at = $1::timestamptz WHERE proposal_digest "
      "= $2",
      {created_at, digest});
}

// Waits until this machine's clock, which the store stamps with, has passed `instant`.
void wait_past(base::Instant instant) { test_support::clock_passes(instant); }

template <typename Store>
class AccordHaltsOnBackends : public DirectoryOnBackends<Store> {};
TYPED_TEST_SUITE(AccordHaltsOnBackends, AllBackends);

TYPED_TEST(AccordHaltsOnBackends, AFamilysHaltIsReplacedBySetAndClearedOnlyByItsOwnId) {
  const auto& dir = this->dir();
  dir.clear_active_halt("fam-h", "halt-0");  // no halt: nothing to clear, no refusal
  EXPECT_FALSE(dir.get_active_halt("fam-h"));

  dir.set_active_halt("fam-h", "halt-1");
  dir.set_active_halt("fam-other", "halt-1");
  const std::optional<records::ActiveHalt> first = dir.get_active_halt("fam-h");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->family_key_id, "fam-h");
  EXPECT_EQ(first->active_halt_id, "halt-1");

  // Setting the same id again renews the stamp.
  wait_past(first->set_at);
  dir.set_active_halt("fam-h", "halt-1");
  const std::optional<records::ActiveHalt> renewed = dir.get_active_halt("fam-h");
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->active_halt_id, "halt-1");
  EXPECT_GT(renewed->set_at, first->set_at);

  // A newer halt replaces it; the stale id then clears nothing.
  dir.set_active_halt("fam-h", "halt-2");
  dir.clear_active_halt("fam-h", "halt-1");
  ASSERT_TRUE(dir.get_active_halt("fam-h"));
  EXPECT_EQ(dir.get_active_halt("fam-h")->active_halt_id, "halt-2");
  // Another family's id of the same name is not this family's halt.
  dir.clear_active_halt("fam-other", "halt-2");
  EXPECT_EQ(dir.get_active_halt("fam-other")->active_halt_id, "halt-1");

  dir.clear_active_halt("fam-h", "halt-2");
  EXPECT_FALSE(dir.get_active_halt("fam-h"));
  dir.clear_active_halt("fam-h", "halt-2");  // a replayed resume finds nothing and changes nothing
  EXPECT_FALSE(dir.get_active_halt("fam-h"));
  EXPECT_TRUE(dir.get_active_halt("fam-other"));
}

TYPED_TEST(AccordHaltsOnBackends, ProposalStampsGrowInPutOrderAndNeverFallBehindTheNewest) {
  const auto& dir = this->dir();
  for (const char* nonce : {"n-1", "n-2", "n-3", "n-4"}) dir.issue_accord_nonce("fam-h", nonce);
  std::vector<base::Instant> stamps;
  for (const char* nonce : {"n-1", "n-2", "n-3"}) {
    dir.put_accord_proposal(proposal(nonce), std::nullopt);
    stamps.push_back(dir.get_accord_proposal(compute_proposal_digest(proposal(nonce)))->created_at);
  }
  EXPECT_LT(stamps[0], stamps[1]);
  EXPECT_LT(stamps[1], stamps[2]);

  // A stamp left in the future by a clock that ran ahead: the next one follows it by 1us.
  // Whole microseconds, the precision the relational stores keep.
  const std::int64_t now_micros =
      static_cast<std::int64_t>(base::Instant::now().unix_nanos() / 1000);
  const base::Instant ahead =
      base::Instant::from_unix_nanos((now_micros + 3600LL * 1'000'000) * 1000);
  restamp(this->store_, compute_proposal_digest(proposal("n-2")), ahead);
  dir.put_accord_proposal(proposal("n-4"), std::nullopt);
  EXPECT_EQ(dir.get_accord_proposal(compute_proposal_digest(proposal("n-4")))->created_at,
            plus_micros(ahead, 1));

  // Every proposal quoted a nonce; each stays issued, and for its own family only.
  for (const char* nonce : {"n-1", "n-2", "n-3", "n-4"}) {
    EXPECT_TRUE(dir.accord_nonce_issued("fam-h", nonce)) << nonce;
    EXPECT_FALSE(dir.accord_nonce_issued("fam-other", nonce)) << nonce;
  }
  EXPECT_THAT(dir.list_accord_participations(compute_proposal_digest(proposal("n-1"))), IsEmpty());
}

TYPED_TEST(AccordHaltsOnBackends, ADecisionDifferingInAnyPartIsRefusedAndTheFirstStays) {
  const auto& dir = this->dir();
  dir.issue_accord_nonce("fam-h", "n-1");
  const records::AccordProposal p = proposal("n-1");
  dir.put_accord_proposal(p, std::nullopt);
  const std::string digest = compute_proposal_digest(p);
  const records::AccordDecision decision{p, {"holder-a", "holder-b", "holder-c"}, 2, 1, 0, true};
  dir.put_accord_decision(decision);
  const std::optional<records::StoredAccordDecision> first = dir.get_accord_decision(digest);
  ASSERT_TRUE(first);

  struct Case {
    const char* name;
    void (*change)(records::AccordDecision&);
  };
  const Case cases[] = {
      {"another yes count", [](records::AccordDecision& d) { d.yes = 3; }},
      {"another no count", [](records::AccordDecision& d) { d.no = 0; }},
      {"another abstain count", [](records::AccordDecision& d) { d.abstain = 1; }},
      {"another verdict", [](records::AccordDecision& d) { d.authorized = false; }},
      {"a smaller live set", [](records::AccordDecision& d) { d.live_set.pop_back(); }},
      {"the live set reordered",
       [](records::AccordDecision& d) { std::swap(d.live_set[0], d.live_set[1]); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records::AccordDecision other = decision;
    c.change(other);
    const FederationError error = refusal_of([&] { dir.put_accord_decision(other); });
    EXPECT_EQ(error.kind_token(), "federation_conflict");
    EXPECT_THAT(error.what(), ::testing::HasSubstr(digest));
    EXPECT_THAT(error.what(), ::testing::HasSubstr("(M2 \u2014 immutable)"));
  }
  // The same decision again is accepted and keeps the first decided_at.
  wait_past(first->decided_at);
  dir.put_accord_decision(decision);
  EXPECT_EQ(dir.get_accord_decision(digest), first);
}

// A stored decision rewritten in place, as another writer of the same database may hold it.
void rewrite_decision_json(SqliteStore& store, const std::string& digest, const std::string& json) {
  store.backend->run_writer_task([&](sqlite::Connection& writer) {
    sqlite::Statement update = writer.prepare_uncached(
        "UPDATE accord_decision SET decision_json = ?1 WHERE proposal_digest = ?2");
    update.bind_all(json, digest);
    update.run();
  });
}
void rewrite_decision_json(PostgresStore& store, const std::string& digest,
                           const std::string& json) {
  store.scratch->connect().exec(
      "UPDATE fenralens.accord_decision SET decision_json = $1::jsonb WHERE proposal_digest = $2",
      {json, digest});
}
// How each store names an undecodable stored decision.
std::string undecodable_decision_prefix(const SqliteStore&) {
  return "backend: get_accord_decision: ";
}
std::string undecodable_decision_prefix(const PostgresStore&) {
  return "backend: decision deserialize: ";
}

template <typename Store>
class StoredDecisionsOnBackends : public DirectoryOnBackends<Store> {};
TYPED_TEST_SUITE(StoredDecisionsOnBackends, RelationalBackends);

TYPED_TEST(StoredDecisionsOnBackends, AStoredDecisionReadsInEitherJsonFormAndNothingElse) {
  const auto& dir = this->dir();
  dir.issue_accord_nonce("fam-h", "n-1");
  const records::AccordProposal p = proposal("n-1");
  dir.put_accord_proposal(p, std::nullopt);
  const std::string digest = compute_proposal_digest(p);
  const records::AccordDecision decision{p, {"holder-a", "holder-b"}, 1, 0, 1, false};
  dir.put_accord_decision(decision);
  const std::optional<records::StoredAccordDecision> first = dir.get_accord_decision(digest);
  ASSERT_TRUE(first);

  const std::string proposal_json =
      R"({"family_key_id":"fam-h","action":"fire","nonce":"n-1",)"
      R"("window_until":"2026-06-08T00:00:00Z","prior_family_digest":")" +
      std::string(64, '0') + R"(","payload_sha256":")" + std::string(64, 'a') + R"("})";
  // The positional form: the six fields in their declared order.
  rewrite_decision_json(this->store_, digest,
                        "[" + proposal_json + R"(,["holder-a","holder-b"],1,0,1,false])");
  EXPECT_EQ(dir.get_accord_decision(digest), first);
  // Members in another order, and one this reader does not know, read the same.
  rewrite_decision_json(this->store_, digest,
                        R"({"authorized":false,"abstain":1,"no":0,"yes":1,"note":"x",)"
                        R"("live_set":["holder-a","holder-b"],"proposal":)" +
                            proposal_json + "}");
  EXPECT_EQ(dir.get_accord_decision(digest), first);

  const std::string broken[] = {
      "[" + proposal_json + R"(,["holder-a"],1,0,1])",
      R"({"authorized":false,"abstain":1,"no":0,"yes":-1,"live_set":[],"proposal":)" +
          proposal_json + "}",
      R"({"authorized":false,"abstain":1,"no":0,"live_set":[],"proposal":)" + proposal_json + "}",
  };
  for (const std::string& json : broken) {
    SCOPED_TRACE(json);
    rewrite_decision_json(this->store_, digest, json);
    const FederationError error = refusal_of([&] { (void)dir.get_accord_decision(digest); });
    EXPECT_EQ(error.kind_token(), "federation_backend");
    EXPECT_THAT(error.what(), ::testing::StartsWith(undecodable_decision_prefix(this->store_)));
  }
}

}  // namespace
}  // namespace fenra::store::test
