// The memoized directory reads of one canonical-community check: key records and a community's
// self-revocations, each read at most once per memo when found or not found, never kept on an
// error.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/federation/founders/chain_check_memo.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/roster_signers.hpp"

namespace fenra::federation::founders {
namespace {

using records::FederationError;
using records::RosterSigner;

base::Instant second(std::int64_t s) { return base::Instant{s, 0}; }

class CountingDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  std::map<std::string, records::KeyRecord> keys;
  std::map<std::string, records::RosterSigners> rosters;
  mutable std::vector<std::string> reads;
  // The error the next read of a key id or community throws, once.
  mutable std::map<std::string, FederationError> failing;

  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    reads.push_back("key:" + std::string(key_id));
    fail_once(std::string(key_id));
    const auto it = keys.find(std::string(key_id));
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
  records::RosterSigners community_roster_signers(std::string_view community) const override {
    reads.push_back("roster:" + std::string(community));
    fail_once(std::string(community));
    const auto it = rosters.find(std::string(community));
    if (it == rosters.end()) throw FederationError::invalid_argument("unknown community");
    return it->second;
  }

 private:
  void fail_once(const std::string& name) const {
    if (const auto it = failing.find(name); it != failing.end()) {
      const FederationError error = it->second;
      failing.erase(it);
      throw error;
    }
  }
};

records::KeyRecord record(std::string key_id) {
  records::KeyRecord r;
  r.key_id = std::move(key_id);
  r.pubkey_ed25519_base64 = "ed";
  r.roles = {"steward"};
  return r;
}

TEST(MemoReads, KeyRecordsReadOncePerCheck) {
  CountingDirectory directory;
  directory.keys.emplace("k1", record("k1"));
  directory.keys.emplace("", record(""));
  ChainCheckMemo memo(second(100));

  std::optional<records::KeyRecord> first = lookup_public_key_cached(memo, directory, "k1");
  ASSERT_TRUE(first);
  first->roles.clear();  // the caller's copy; the memo keeps its own
  EXPECT_EQ(lookup_public_key_cached(memo, directory, "k1"), record("k1"));
  // Not found is kept too, even once the record is written behind the memo's back.
  EXPECT_FALSE(lookup_public_key_cached(memo, directory, "absent"));
  directory.keys.emplace("absent", record("absent"));
  EXPECT_FALSE(lookup_public_key_cached(memo, directory, "absent"));
  // Exact bytes: case and spaces make other entries; the empty key id is a key id.
  EXPECT_FALSE(lookup_public_key_cached(memo, directory, "K1"));
  EXPECT_FALSE(lookup_public_key_cached(memo, directory, " k1"));
  EXPECT_EQ(lookup_public_key_cached(memo, directory, ""), record(""));
  EXPECT_EQ(lookup_public_key_cached(memo, directory, ""), record(""));
  EXPECT_EQ(directory.reads,
            (std::vector<std::string>{"key:k1", "key:absent", "key:K1", "key: k1", "key:"}));

  // An error passes unchanged and is not kept: the next call reads again and keeps its answer.
  directory.failing.emplace("k2", FederationError::backend("store locked"));
  directory.keys.emplace("k2", record("k2"));
  try {
    lookup_public_key_cached(memo, directory, "k2");
    FAIL() << "the failed read answered";
  } catch (const FederationError& e) {
    EXPECT_EQ(e.kind_token(), "federation_backend");
  }
  EXPECT_EQ(lookup_public_key_cached(memo, directory, "k2"), record("k2"));
  EXPECT_EQ(lookup_public_key_cached(memo, directory, "k2"), record("k2"));
  EXPECT_EQ(std::count(directory.reads.begin(), directory.reads.end(), "key:k2"), 2);

  // A new check starts empty and reads again.
  ChainCheckMemo next(second(100));
  directory.reads.clear();
  EXPECT_EQ(lookup_public_key_cached(next, directory, "absent"), record("absent"));
  EXPECT_EQ(directory.reads, std::vector<std::string>{"key:absent"});
}

TEST(MemoReads, SelfRevocationsAreTheMembersOwnUncosignedRemovals) {
  CountingDirectory directory;
  records::RosterSigners signers;
  signers.record_authority_key_id = "m";
  // A widening signed by the member alone counts for nothing.
  signers.widening_signers = {RosterSigner{"m", second(5), "m", {}}};
  signers.revocation_signers = {
      RosterSigner{"m", second(10), "m", {}},
      RosterSigner{"m", second(20), "m", {"c"}},      // co-signed
      RosterSigner{"m", second(30), "other", {}},     // signed by another key
      RosterSigner{"m", second(40), std::nullopt, {}},
      RosterSigner{"m", second(9'000), "m", {}},      // in the future: no time filter
      RosterSigner{"m", second(10), "m", {}},         // a repeated instant is kept
      RosterSigner{"n", second(50), "n", {}},
      RosterSigner{"M", second(60), "m", {}},         // the signer differs from the member
  };
  directory.rosters.emplace("c1", signers);
  ChainCheckMemo memo(second(100));

  EXPECT_EQ(member_self_revocations(memo, directory, "c1", "m"),
            (std::vector<base::Instant>{second(10), second(9'000), second(10)}));
  EXPECT_EQ(member_self_revocations(memo, directory, "c1", "n"),
            std::vector<base::Instant>{second(50)});
  EXPECT_TRUE(member_self_revocations(memo, directory, "c1", "M").empty());
  EXPECT_TRUE(member_self_revocations(memo, directory, "c1", " m").empty());
  EXPECT_TRUE(member_self_revocations(memo, directory, "C1", "m").empty());
  // An unknown community is no revocations, kept as such.
  EXPECT_TRUE(member_self_revocations(memo, directory, "unknown", "m").empty());
  EXPECT_TRUE(member_self_revocations(memo, directory, "unknown", "n").empty());
  EXPECT_EQ(directory.reads,
            (std::vector<std::string>{"roster:c1", "roster:C1", "roster:unknown"}));
}

TEST(MemoReads, SelfRevocationReadErrors) {
  CountingDirectory directory;
  records::RosterSigners signers;
  signers.revocation_signers = {RosterSigner{"m", second(10), "m", {}}};
  directory.rosters.emplace("c1", signers);
  directory.rosters.emplace("capsule", signers);
  ChainCheckMemo memo(second(100));

  // A directory without the listing (the capsule) answers no revocations, kept for the memo.
  directory.failing.emplace("capsule", FederationError::unsupported("community_roster_signers"));
  EXPECT_TRUE(member_self_revocations(memo, directory, "capsule", "m").empty());
  EXPECT_TRUE(member_self_revocations(memo, directory, "capsule", "m").empty());
  // A store failure passes and keeps nothing: the next call reads again and answers.
  directory.failing.emplace("c1", FederationError::backend("store locked"));
  try {
    member_self_revocations(memo, directory, "c1", "m");
    FAIL() << "the failed read answered";
  } catch (const FederationError& e) {
    EXPECT_EQ(e.kind_token(), "federation_backend");
  }
  EXPECT_EQ(member_self_revocations(memo, directory, "c1", "m"),
            std::vector<base::Instant>{second(10)});
  EXPECT_EQ(member_self_revocations(memo, directory, "c1", "m"),
            std::vector<base::Instant>{second(10)});
  EXPECT_EQ(directory.reads,
            (std::vector<std::string>{"roster:capsule", "roster:c1", "roster:c1"}));
}

}  // namespace
}  // namespace fenra::federation::founders
