// The accord quorum evidence feed on SQLite: the bundles a node serves, assembled from its
// stored proposals and their participations. Rows are placed with direct inserts (the accord
// writes belong to another area) and read back through the directory's feed.

#include "fenra/federation/accord/quorum_evidence.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/accord_evidence.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/backend.hpp"

namespace fenra::federation::accord {
namespace {

using store::sqlite::Connection;
using store::sqlite::SqliteBackend;
using store::sqlite::SqliteDirectory;

// Passed as the page limit where a test wants everything left in the feed: 4294967295 rows, far
// beyond the two proposals stored here.
constexpr std::uint32_t kAll = std::numeric_limits<std::uint32_t>::max();

// Only the nonce varies, so two proposals from here differ in nothing else and the tests tell them
// apart by the digest it leads to.
records::AccordProposal proposal(const std::string& nonce) {
  return {
      "duduzavo-dizivo", records::AccordAction::fire, nonce, "2026-06-01T00:00:00Z", "pf", "ps"};
}

// The signing time and window are the same for each vote, so neither can explain an order seen in
// the feed; only the member and the arrival time given to insert_vote differ.
records::AccordParticipation vote(const std::string& digest, const std::string& member) {
  return {"duduzavo-dizivo",
          digest,
          member,
          records::AccordVote::yes,
          "2026-06-01T00:00:00Z",
          "2026-05-01T00:00:00Z",
          {member, "sig-" + member, std::nullopt}};
}

TEST(ProposalDigest, HashesTheFixedLineForm) {
  // The literal pins the hashed form: a changed field order, separator or spelling gives another
  // digest, and stored participations refer to their proposal by that digest.
  EXPECT_EQ(compute_proposal_digest(proposal("n-1")),
            "16c511237e3be1d491a39169f27fcc9059c54e5b138a61cc3572c2bded201e48");
  records::AccordProposal other = proposal("n-1");
  // The nonce stays "n-1", so a digest that left out the action would come out equal and fail
  // here.
  other.action = records::AccordAction::resume;
  EXPECT_NE(compute_proposal_digest(other), compute_proposal_digest(proposal("n-1")));
}

class AccordEvidenceFeedTest : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture, so each starts with an empty in-memory database. The
  // capture lasts until the end of SetUp and so spans the opening only.
  void SetUp() override {
    base::log::Capture quiet;
    backend_ = store::sqlite::open("sqlite::memory:", true);
    directory_ = SqliteDirectory::create(backend_);
  }

  // The action column is the literal 'fire' whatever p holds, so pass only fire proposals, or the
  // column will disagree with the digest and the JSON.
  void insert_proposal(const records::AccordProposal& p, const std::string& created_at,
                       std::optional<std::string> authority_signature = std::nullopt) {
    backend_->run_writer_task([&](Connection& db) {
      db.prepare_uncached(
            "INSERT INTO accord_proposal (proposal_digest, family_key_id, action, nonce, "
            "window_until, prior_family_digest, payload_sha256, proposal_json, "
            "authority_signature, persist_row_hash, created_at) VALUES (?1, ?2, 'fire', ?3, ?4, "
            "?5, ?6, ?7, ?8, 'h', ?9)")
          .bind_all(compute_proposal_digest(p), p.family_key_id, p.nonce, p.window_until,
                    p.prior_family_digest, p.payload_sha256, codecs::write_accord_proposal(p),
                    authority_signature, created_at)
          .run();
    });
  }

  // A given json replaces only the stored document; the other columns still come from v, so the
  // row keeps its link to the proposal. The vote column is the literal 'yes'.
  void insert_vote(const records::AccordParticipation& v, const std::string& arrived_at,
                   std::optional<std::string> json = std::nullopt) {
    backend_->run_writer_task([&](Connection& db) {
      db.prepare_uncached(
            "INSERT INTO accord_participation (proposal_digest, member_id, pinned_pubkey, vote, "
            "window_until, signed_at, server_arrival_at, participation_json, persist_row_hash) "
            "VALUES (?1, ?2, ?3, 'yes', ?4, ?5, ?6, ?7, 'h')")
          .bind_all(v.proposal_digest, v.member_id, "pk-" + v.member_id, v.window_until,
                    v.signed_at, arrived_at, json.value_or(codecs::write_accord_participation(v)))
          .run();
    });
  }

  // Shared with the directory, so rows inserted through the backend are the ones the feed reads.
  std::shared_ptr<SqliteBackend> backend_;
  std::shared_ptr<SqliteDirectory> directory_;
};

TEST_F(AccordEvidenceFeedTest, BundlesComeInEvidenceOrderWithVotesByMember) {
  const records::AccordProposal a = proposal("n-a"), b = proposal("n-b");
  const std::string da = compute_proposal_digest(a), db = compute_proposal_digest(b);
  // Created before b, yet expected after it: the newest arrival, May 3, outranks b's creation on
  // May 2. Sorting by creation would put a first.
  insert_proposal(a, "2026-05-01T00:00:00+00:00", R"({"sig":"x"})");
  insert_proposal(b, "2026-05-02T00:00:00+00:00");
  // Votes on `a` arrive out of member order, the last after `b` was created.
  insert_vote(vote(da, "m-c"), "2026-05-01T01:00:00+00:00");
  insert_vote(vote(da, "m-a"), "2026-05-01T02:00:00+00:00");
  insert_vote(vote(da, "m-b"), "2026-05-03T00:00:00+00:00");

  const auto page = directory_->list_signed_accord_quorum_evidence_since(std::nullopt, kAll);
  ASSERT_EQ(page.size(), 2u);
  // b's position is its creation (no votes); a's the arrival of its newest vote.
  EXPECT_EQ(page[0].proposal, b);
  EXPECT_TRUE(page[0].participations.empty());
  EXPECT_FALSE(page[0].authority_signature);
  EXPECT_EQ(page[0].evidence_at, base::parse_rfc3339("2026-05-02T00:00:00Z"));
  EXPECT_EQ(page[1].proposal, a);
  EXPECT_EQ(page[1].evidence_at, base::parse_rfc3339("2026-05-03T00:00:00Z"));
  EXPECT_EQ(page[1].authority_signature, base::json::parse(R"({"sig":"x"})"));
  // Arrival order was m-c, m-a, m-b, so this fails if votes come back as they were inserted.
  EXPECT_EQ(page[1].participations,
            (std::vector{vote(da, "m-a"), vote(da, "m-b"), vote(da, "m-c")}));

  // Paging from b's position serves a once; after a new vote on b, b comes round again.
  const records::FeedPosition after_b{page[0].evidence_at, db};
  // The position pairs the instant with the digest, and b itself must not return. With a limit of
  // 1, a is the single row left after it.
  const auto rest = directory_->list_signed_accord_quorum_evidence_since(after_b, 1);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].proposal, a);
  const records::FeedPosition after_a{rest[0].evidence_at, da};
  EXPECT_TRUE(directory_->list_signed_accord_quorum_evidence_since(after_a, kAll).empty());
  // Moves b from May 2 to May 4, past a's May 3, so the old position after a now has b ahead of
  // it. Here db is b's digest.
  insert_vote(vote(db, "m-a"), "2026-05-04T00:00:00+00:00");
  const auto again = directory_->list_signed_accord_quorum_evidence_since(after_a, kAll);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].proposal, b);
  EXPECT_EQ(again[0].participations, std::vector{vote(db, "m-a")});
}

TEST_F(AccordEvidenceFeedTest, AParticipationThatDoesNotDecodeFailsTheWholeCallWithItsOwnPrefix) {
  const records::AccordProposal a = proposal("n-a");
  insert_proposal(a, "2026-05-01T00:00:00+00:00");
  // The empty object lacks the fields of a participation, while the row's columns stay valid, so
  // the failure comes from decoding.
  insert_vote(vote(compute_proposal_digest(a), "m-a"), "2026-05-01T01:00:00+00:00", "{}");
  try {
    directory_->list_signed_accord_quorum_evidence_since(std::nullopt, kAll);
    // Reached only when the call returns without throwing.
    ADD_FAILURE();
  } catch (const records::FederationError& e) {
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(std::string(e.what()).rfind("backend: list_accord_participations: ", 0), 0u)
        << e.what();
  }
}

}  // namespace
}  // namespace fenra::federation::accord
