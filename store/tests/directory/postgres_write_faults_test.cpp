// PostgreSQL writes under faults a node meets in production. The server ends the session in the
// middle of a multi-statement write (a community chunk append under the epoch lock, a stream
// seal, a set of at-rest grants, an accord vote): the call fails with its step label, nothing of
// the write stays, and the next call, on a fresh pooled connection, writes it whole. Separate
// processes, each with its own engine on one database, race one accord proposal nonce and one
// tree-head size: every racer sees one stored winner, and a conflicting head is refused.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/blob/stream_receipts.hpp"
#include "fenra/store/postgres/blob/postgres_stream_receipts.hpp"
#include "store/tests/accord_test_rows.hpp"
#include "store/tests/postgres_session_end.hpp"
#include "store/tests/process_race.hpp"
#include "store/tests/stream_seal_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::BlobBytes;
using federation::BlobError;
using federation::accord::compute_proposal_digest;
using federation::membership::test::HybridMember;
using records::FederationError;
using ::testing::HasSubstr;
using ::testing::StartsWith;

template <typename F>
BlobError blob_failure(F&& call) {
  try {
    call();
  } catch (const BlobError& error) {
    return error;
  }
  ADD_FAILURE() << "the call succeeded";
  return BlobError::backend("none");
}

template <typename F>
FederationError directory_failure(F&& call) {
  try {
    call();
  } catch (const FederationError& error) {
    return error;
  }
  ADD_FAILURE() << "the call succeeded";
  return FederationError::backend("none");
}

// ---- The session ended inside a blob-storage transaction ----

class PostgresBlobSessionFaults : public StreamSealOnBackends<PostgresBlobs> {
 protected:
  postgres::test::ScratchDatabase& db() { return *this->store_.scratch; }
  // Every table a chunk append or a seal writes, as one comparable figure list.
  std::vector<std::int64_t> written() {
    std::vector<std::int64_t> counts;
    for (const char* table :
         {"federation_blobs", "federation_streams", "federation_stream_chunks",
          "federation_stream_epoch_counts", "federation_community_blob_epoch",
          "federation_manifest_children", "federation_attestations"}) {
      counts.push_back(this->rows(table));
    }
    counts.push_back(this->stamped("talk"));
    return counts;
  }
  const BlobBytes aad_{'c', 't', 'x'};
};

TEST_F(PostgresBlobSessionFaults, ACommunityChunkAppendEndedMidWriteLeavesNothingAndIsRepeatable) {
  // The first append of a stream: the stream row is claimed in the same transaction, so the
  // whole run goes. Then a later append: the stream row stays, its chunk does not.
  for (const std::uint64_t seq : {0, 1}) {
    const std::vector<std::int64_t> before = written();
    {
      const SessionEnd end(db(), "federation_community_blob_epoch");
      const BlobError error =
          blob_failure([&] { this->append("community", "talk", seq, "c1", aad_); });
      EXPECT_EQ(error.kind(), BlobError::Kind::Backend) << error.what();
      EXPECT_THAT(std::string(error.what()), HasSubstr("put_blob_chunk")) << error.what();
    }
    EXPECT_EQ(written(), before) << "seq " << seq;
    this->append("community", "talk", seq, "c1", aad_);
    EXPECT_NE(written(), before) << "seq " << seq;
  }
  EXPECT_EQ(this->rows("federation_stream_chunks"), 2);
}

TEST_F(PostgresBlobSessionFaults, ASealEndedAtItsLastStatementLeavesNoDagAndSealsWhenRepeated) {
  for (std::uint64_t seq = 0; seq < 3; ++seq) this->append("community", "talk", seq, "c1", aad_);
  const std::vector<std::int64_t> before = written();
  {
    // The chunks' sealed stamp is the seal's last write, after the DAG and its epoch binding.
    const SessionEnd end(db(), "federation_stream_chunks");
    const BlobError error = blob_failure([&] { this->seal("community", "talk", "c1", aad_); });
    EXPECT_EQ(error.kind(), BlobError::Kind::Backend) << error.what();
    EXPECT_THAT(std::string(error.what()), HasSubstr("seal_stream_with_scope")) << error.what();
  }
  EXPECT_EQ(written(), before);
  EXPECT_EQ(this->dag_rows(), 0);

  const federation::blob::ScopedSealOutcome out = this->seal("community", "talk", "c1", aad_);
  EXPECT_EQ(out.chunk_count, 3u);
  EXPECT_EQ(this->stamped("talk"), 3);
  EXPECT_EQ(this->read(out.manifest_sha256, out.total_size, "amy-phone", aad_),
            this->joined(0, 2));
}

TEST_F(PostgresBlobSessionFaults, AGrantSetEndedAfterItsFirstWrapStoresNoneOfIt) {
  const federation::BlobHash sha = crypto::sha256(BlobBytes{'s', 'e', 'l', 'f'});
  const std::string v2 = "x25519_mlkem768_aes256_gcm_hkdf_sha256";
  const std::vector<federation::AtRestGrant> grants = {{"alice", v2, "w-a"}, {"bob", v2, "w-b"}};
  {
    // The second wrap of the set finds the first one's row, visible to its own transaction.
    const SessionEnd end(db(), "federation_blob_key_grants",
                         "EXISTS (SELECT 1 FROM fenralens.federation_blob_key_grants g WHERE "
                         "g.at_rest_sha256 = NEW.at_rest_sha256)");
    const BlobError error = blob_failure([&] { this->blobs().put_at_rest_grants(sha, grants, "self"); });
    EXPECT_EQ(error.kind(), BlobError::Kind::Backend) << error.what();
    EXPECT_THAT(std::string(error.what()), HasSubstr("put_at_rest_grants")) << error.what();
  }
  EXPECT_EQ(this->rows("federation_blob_key_grants"), 0);
  EXPECT_EQ(this->blobs().put_at_rest_grants(sha, grants, "self"), 2u);
}

TEST_F(PostgresBlobSessionFaults, AMemberGrantSetEndedAfterItsFirstWrapStoresNoneOfIt) {
  const std::string v2 = "x25519_mlkem768_aes256_gcm_hkdf_sha256";
  const std::vector<federation::AtRestGrant> wraps = {
      {"alice-phone", v2, "w-a"}, {"bob-phone", v2, "w-b"}, {"carol-phone", v2, "w-c"}};
  {
    const SessionEnd end(db(), "federation_community_dek_member_grants",
                         "EXISTS (SELECT 1 FROM fenralens.federation_community_dek_member_grants g "
                         "WHERE g.community_key_id = NEW.community_key_id)");
    const BlobError error = blob_failure(
        [&] { this->blobs().community_dek_put_member_grants("c9", "minter", 4, wraps); });
    EXPECT_EQ(error.kind(), BlobError::Kind::Backend) << error.what();
    EXPECT_THAT(std::string(error.what()), StartsWith("backend: community_dek_put_member_grants: "))
        << error.what();
  }
  EXPECT_TRUE(this->blobs().community_dek_member_grant_recipients("c9", "minter", 4).empty());
  EXPECT_EQ(this->blobs().community_dek_put_member_grants("c9", "minter", 4, wraps), 3u);
}

// ---- The session ended inside an accord vote ----

records::AccordProposal proposal(std::string nonce) {
  return accord_proposal("fam-accord", std::move(nonce));
}

records::AccordParticipation vote(const HybridMember& holder, const records::AccordProposal& p) {
  return accord_vote(holder, p, records::AccordVote::yes);
}

using PostgresDirectorySessionFaults = DirectoryOnBackends<PostgresStore>;

TEST_F(PostgresDirectorySessionFaults, AVoteWhoseSessionEndsIsNotStoredAndIsTakenWhenSentAgain) {
  const auto& dir = this->dir();
  const HybridMember holder("seat-a", 70);
  const std::vector<records::ThresholdMember> standing = {holder.pinned()};
  const records::AccordProposal p = proposal("n-1");
  dir.issue_accord_nonce("fam-accord", "n-1");
  dir.put_accord_proposal(p, {});
  const records::AccordParticipation yes = vote(holder, p);
  {
    const SessionEnd end(*this->store_.scratch, "accord_participation");
    const FederationError error =
        directory_failure([&] { dir.put_accord_participation(yes, standing); });
    EXPECT_EQ(error.kind_token(), "federation_backend") << error.what();
  }
  EXPECT_TRUE(federation::accord::signed_participations_of(dir, compute_proposal_digest(p)).empty());
  dir.put_accord_participation(yes, standing);
  EXPECT_EQ(federation::accord::signed_participations_of(dir, compute_proposal_digest(p)),
            std::vector<records::AccordParticipation>{yes});
}

// ---- Separate processes on one database ----

// The racing children open the parent's database, and make none of their own.
class PostgresProcessRaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (race_child() != nullptr) return;
    REQUIRE_SERVER();
    scratch_.emplace("fenra_races");
    base::log::Capture quiet;
    postgres::run_migrations(*postgres::PostgresBackend::open(scratch_->url()));
  }
  std::shared_ptr<postgres::PostgresBackend> open() const {
    return postgres::PostgresBackend::open(url());
  }
  std::string url() const { return race_child() ? race_child()->store() : scratch_->url(); }
  std::optional<postgres::test::ScratchDatabase> scratch_;
};

// Six engines issue one nonce and store one proposal under it, each with an authority signature
// of its own: every one of them succeeds and reads back the one stored version, the first.
TEST_F(PostgresProcessRaces, EnginesStoringOneProposalOnOneNonceAllReadTheOneFirstStored) {
  const records::AccordProposal p = proposal("n-race");
  run_if_race_child("proposal", [&](const RaceChild& me) {
    const auto dir = postgres::PostgresDirectory::create(open());
    me.at_barrier();
    dir->issue_accord_nonce("fam-accord", "n-race");
    const base::json::Value mine =
        base::json::parse(R"({"by":")" + std::to_string(me.index()) + R"("})");
    dir->put_accord_proposal(p, mine);
    const auto stored = dir->get_accord_proposal(compute_proposal_digest(p));
    if (!stored || stored->proposal != p) return 2;
    return stored->authority_signature == mine ? 0 : 1;
  });
  const std::vector<ChildExit> exits = race_children("proposal", 6, url());
  ASSERT_EQ(exits.size(), 6u);
  EXPECT_EQ(std::count_if(exits.begin(), exits.end(), [](const ChildExit& c) { return c.code == 0; }),
            1);
  for (const ChildExit& child : exits) EXPECT_LE(child.code, 1) << "child exit " << child.code;
  const auto dir = postgres::PostgresDirectory::create(open());
  EXPECT_TRUE(dir->accord_nonce_issued("fam-accord", "n-race"));
  EXPECT_EQ(scratch_->connect().exec("SELECT COUNT(*) FROM fenralens.accord_proposal").int64(0, 0),
            1);
}

// Six producers sign different roots at one tree size of one stream: one head is stored, and
// every other producer is refused as an equivocation against it.
TEST_F(PostgresProcessRaces, ProducersRacingOneTreeSizeStoreOneHeadAndTheRestAreEquivocations) {
  const auto head = [](int i) {
    federation::StreamTreeHeadRow out;
    out.stream_id = "s-race";
    out.tree_size = 5;
    out.root_hash.fill(static_cast<std::uint8_t>(0xa0 + i));
    out.signed_at = base::Instant{1'800'000'005, 0};
    out.producer_key_id = "producer-" + std::to_string(i);
    out.signature_blob = {0x7b, static_cast<std::uint8_t>(i), 0x7d};
    return out;
  };
  run_if_race_child("head", [&](const RaceChild& me) {
    const postgres::PostgresStreamReceipts receipts(open());
    me.at_barrier();
    try {
      receipts.put_stream_sth(head(me.index()));
      return 0;
    } catch (const BlobError& error) {
      const std::string expected =
          "invalid argument: put_stream_sth: equivocation \u2014 an STH at stream=s-race "
          "tree_size=5 already exists with a different root";
      return error.what() == expected ? 1 : 2;
    }
  });
  const std::vector<ChildExit> exits = race_children("head", 6, url());
  ASSERT_EQ(exits.size(), 6u);
  int winner = -1;
  for (std::size_t i = 0; i < exits.size(); ++i) {
    EXPECT_LE(exits[i].code, 1) << "child " << i << " exit " << exits[i].code;
    if (exits[i].code == 0) {
      EXPECT_EQ(winner, -1) << "two heads stored";
      winner = static_cast<int>(i);
    }
  }
  ASSERT_GE(winner, 0);
  const postgres::PostgresStreamReceipts receipts(open());
  EXPECT_EQ(receipts.latest_stream_sth("s-race"), head(winner));
}

}  // namespace
}  // namespace fenra::store::test
