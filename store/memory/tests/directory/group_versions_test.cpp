// Group supersession behaviour that only the memory backend shows: communities (which no
// directory can write yet, so they are seeded into the state), the separate version chains of
// `community` and `affiliations`, what the install keeps and drops beside the row, the arrival
// stamp and the signed wire index entry of the new head.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/group_version.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {
namespace {

namespace json = base::json;
using base::Instant;
using records::FederationError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr Instant kNow{1'800'000'000, 0};

records::Community community(std::string key_id) {
  records::Community c;
  c.community_key_id = std::move(key_id);
  c.community_name = "the " + c.community_key_id;
  c.founded_at = Instant{1'700'000'000, 0};
  c.consensus_protocol = "unanimous";
  c.persist_row_hash = codecs::community_row_hash(c);
  return c;
}

class MemoryGroupVersionsTest : public ::testing::Test {
 protected:
  MemoryGroupVersionsTest() {
    MemoryBackendOptions options;
    options.clock = [this] { return now_; };
    backend_ = std::make_shared<MemoryBackend>(std::move(options));
    dir_ = MemoryDirectory::create(backend_);
    // A signed community with a lineage and a cosignature, as a replicated write leaves one.
    held_ = community("c-1");
    records::SignedCommunity earlier;
    earlier.community = community("c-0");
    backend_->with_state([&](MemoryState& s) {
      s.communities.emplace("c-1", held_);
      s.community_signatures.emplace("c-1", GroupSignatureEnvelope{"k-old", "b2xk", "cHE="});
      s.community_lineages.emplace("c-1", std::vector<records::SignedCommunity>{earlier});
      s.community_cosignatures.emplace(
          "c-1", std::vector<records::RosterCosignature>{{"k-co", "Y28=", std::nullopt}});
      s.community_supersede_proofs.emplace(
          "c-1", records::GroupSupersedeProof{"00", json::parse("{}"), {}});
    });
  }

  // A next version of c-1 chained to the current head, signed by k-new, with empty lists.
  records::SignedCommunity next_version() const {
    records::SignedCommunity next;
    next.community = *dir_->lookup_community("c-1");
    next.community.community_name += "+";
    next.community.prev_head_digest = next.community.persist_row_hash;
    next.authority_key_id = "k-new";
    next.scrub_signature_classical = "bmV3";
    return next;
  }
  std::uint32_t supersede(records::Cohort cohort, const records::SignedCommunity& next) const {
    return dir_->supersede_group_row(cohort, codecs::signed_community_value(next), std::nullopt);
  }
  std::vector<std::uint32_t> versions(records::Cohort cohort) const {
    std::vector<std::uint32_t> numbers;
    for (const auto& v : dir_->list_group_versions(cohort, "c-1")) numbers.push_back(v.version);
    return numbers;
  }

  Instant now_ = kNow;
  records::Community held_;
  std::shared_ptr<MemoryBackend> backend_;
  std::shared_ptr<MemoryDirectory> dir_;
};

TEST_F(MemoryGroupVersionsTest, TheInstallReplacesTheEnvelopeAndDropsEmptyLists) {
  const records::SignedCommunity next = next_version();
  EXPECT_EQ(supersede(records::Cohort::community, next), 2u);

  const records::SignedCommunity stored = *dir_->lookup_signed_community("c-1");
  records::Community expected = next.community;
  expected.persist_row_hash = codecs::community_row_hash(expected);
  EXPECT_EQ(stored.community, expected);
  EXPECT_EQ(stored.authority_key_id, "k-new");
  EXPECT_EQ(stored.scrub_signature_classical, "bmV3");
  EXPECT_EQ(stored.scrub_signature_pqc, std::nullopt);
  EXPECT_EQ(stored.supersede_proof, std::nullopt);
  EXPECT_THAT(stored.lineage, IsEmpty());
  EXPECT_THAT(stored.cosignatures, IsEmpty());
  backend_->with_state([](const MemoryState& s) {
    EXPECT_FALSE(s.community_lineages.contains("c-1"));
    EXPECT_FALSE(s.community_cosignatures.contains("c-1"));
  });

  // The history keeps the replaced row as it was.
  const std::vector<records::GroupVersion> chain =
      dir_->list_group_versions(records::Cohort::community, "c-1");
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(codecs::read_community(chain[0].snapshot), held_);
  EXPECT_EQ(chain[0].superseded_at, kNow);
  EXPECT_EQ(codecs::read_community(chain[1].snapshot), expected);
}

TEST_F(MemoryGroupVersionsTest, CommunityAndAffiliationsCountVersionsApart) {
  EXPECT_EQ(supersede(records::Cohort::community, next_version()), 2u);
  EXPECT_EQ(supersede(records::Cohort::community, next_version()), 3u);
  // The same row, judged against the same head, but under its own counter.
  EXPECT_EQ(supersede(records::Cohort::affiliations, next_version()), 2u);
  EXPECT_THAT(versions(records::Cohort::community), ElementsAre(1u, 2u, 3u));
  EXPECT_THAT(versions(records::Cohort::affiliations), ElementsAre(1u, 2u));
  const auto affiliations = dir_->list_group_versions(records::Cohort::affiliations, "c-1");
  EXPECT_EQ(affiliations[0].cohort, records::Cohort::affiliations);
  EXPECT_EQ(affiliations[1].snapshot,
            dir_->list_group_versions(records::Cohort::community, "c-1").back().snapshot);
  // The family of the same key has no chain.
  EXPECT_THAT(dir_->list_group_versions(records::Cohort::family, "c-1"), IsEmpty());
}

TEST_F(MemoryGroupVersionsTest, TheNewHeadIsStampedAfterEveryCommunityAndIndexed) {
  // A stored stamp ahead of the standing clock: the new head comes one microsecond after it.
  const Instant ahead{kNow.seconds + 5, 0};
  backend_->with_state([&](MemoryState& s) {
    s.communities.emplace("c-other", community("c-other"));
    s.kind_stamps["Community"].insert_or_assign("c-other", ahead);
  });
  const records::SignedCommunity next = next_version();
  supersede(records::Cohort::community, next);
  backend_->with_state([&](const MemoryState& s) {
    EXPECT_EQ(s.kind_stamps.at("Community").at("c-1"), (Instant{ahead.seconds, 1000}));
  });

  // The index names the head under the hash of its stored signed form.
  const std::string wire = codecs::write_signed_community(*dir_->lookup_signed_community("c-1"));
  std::optional<std::string> hash;
  backend_->with_state([&](const MemoryState& s) {
    for (const auto& [pair, record_key] : s.signed_wire_index) {
      if (pair.first == "Community") {
        EXPECT_EQ(record_key, R"({"community_key_id":"c-1"})");
        hash = pair.second;
      }
    }
  });
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(hash->size(), 64u);
}

TEST_F(MemoryGroupVersionsTest, ARefusalLeavesStateAndStampsAlone) {
  records::SignedCommunity stale = next_version();
  stale.supersede_proof = records::GroupSupersedeProof{"ff", json::parse("{}"), {}};
  const FederationError error = [&] {
    try {
      supersede(records::Cohort::community, stale);
    } catch (const FederationError& e) {
      return e;
    }
    return FederationError::backend("not refused");
  }();
  EXPECT_EQ(error.kind(), FederationError::Kind::Conflict);
  EXPECT_THAT(error.what(), ::testing::HasSubstr("community c-1: stale supersede_proof"));
  EXPECT_EQ(dir_->lookup_signed_community("c-1")->authority_key_id, "k-old");
  EXPECT_THAT(dir_->lookup_signed_community("c-1")->lineage, ::testing::SizeIs(1));
  backend_->with_state([](const MemoryState& s) {
    EXPECT_FALSE(s.kind_stamps.contains("Community"));
    EXPECT_TRUE(s.group_version_histories.empty());
    EXPECT_TRUE(s.group_version_counters.empty());
    EXPECT_TRUE(s.signed_wire_index.empty());
  });
}

// A counter at the top of its range cannot name a next version: refused, nothing installed.
TEST_F(MemoryGroupVersionsTest, AnExhaustedVersionCounterRefusesTheSupersede) {
  backend_->with_state([](MemoryState& s) {
    s.group_version_counters.insert_or_assign(TextPair{"community", "c-1"},
                                              std::numeric_limits<std::uint32_t>::max());
  });
  const records::SignedCommunity next = next_version();
  try {
    supersede(records::Cohort::community, next);
    ADD_FAILURE() << "not refused";
  } catch (const FederationError& error) {
    EXPECT_EQ(error.kind(), FederationError::Kind::Backend);
    EXPECT_STREQ(error.what(), "backend: supersede: version counter of community c-1 is exhausted");
  }
  EXPECT_EQ(dir_->lookup_community("c-1"), held_);
  EXPECT_EQ(dir_->lookup_signed_community("c-1")->authority_key_id, "k-old");
  backend_->with_state(
      [](const MemoryState& s) { EXPECT_TRUE(s.group_version_histories.empty()); });
}

// Two supersedes of one group, both chained to the same head: the lock serializes them, so the
// second is judged against the first one's result and refused, and the chain gains one version.
TEST_F(MemoryGroupVersionsTest, OfTwoSupersedesOfOneHeadExactlyOneWins) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    records::SignedCommunity left = next_version();
    left.community.community_name = "left";
    records::SignedCommunity right = next_version();
    right.community.community_name = "right";
    const auto attempt = [&](const records::SignedCommunity& next) {
      try {
        return std::string("version ") +
               std::to_string(supersede(records::Cohort::community, next));
      } catch (const FederationError& error) {
        return std::string(error.kind_token());
      }
    };
    std::future<std::string> a = std::async(std::launch::async, attempt, std::cref(left));
    std::future<std::string> b = std::async(std::launch::async, attempt, std::cref(right));
    std::vector<std::string> outcomes{a.get(), b.get()};
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"federation_conflict",
                                                  "version " + std::to_string(round + 2)}));
    EXPECT_EQ(versions(records::Cohort::community).size(), static_cast<std::size_t>(round + 2));
  }
}

}  // namespace
}  // namespace fenra::store::memory
