// The quorum-gated community supersede on every backend, with real Ed25519 + ML-DSA-65 keys: a
// cosigned change is stored with its proof and authorization; each refusal (a member added, a
// promotion to trust-root grade, a short quorum) leaves the stored community and its history as
// they were; and of eight concurrent supersedes of one community exactly one is stored.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/federation/community/community_supersede.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/records/group_version.hpp"
#include "store/tests/directory/held_community_fixture.hpp"

namespace fenra::store::test {
namespace {

namespace json = base::json;
using records::Cohort;
using records::FederationError;
using records::SignedCommunity;

// Drives the supersede operations against the held community "com" and then reads back the stored
// row and the version history. A test takes the next version from next(), describes it with
// envelope_for(), has that envelope cosigned, and hands row, envelope and shares to the directory.
// The order matters: a change to the community after next() needs sign() again, and the envelope
// must be built from the final row. Two separate signatures are involved, alice's authority
// signature over the community and the quorum shares over the envelope.
template <typename Store>
class CommunitySupersede : public HeldCommunity<Store> {
 protected:
  using HeldCommunity<Store>::keys_;

  // The held community renamed, chained to the held head and signed by alice.
  SignedCommunity next(const std::string& name) const {
    SignedCommunity v;
    // The lookup result is dereferenced unchecked, so "com" must already be held.
    v.community = *this->dir().lookup_community("com");
    v.community.community_name = name;
    // The held hash is copied before it is cleared, or the link to the held head would be empty:
    // with "h" stored, prev_head_digest becomes "h" and persist_row_hash "". Signing comes last
    // because it covers the community as it then stands.
    v.community.prev_head_digest = v.community.persist_row_hash;
    v.community.persist_row_hash.clear();
    sign(v);
    return v;
  }
  // Only v.community is signed, so the proof and the lineage can be set afterwards without signing
  // again. A second call replaces the earlier signature, which lets a test change a row from
  // next() and sign it anew.
  static void sign(SignedCommunity& v) {
    const records::ThresholdSignature s =
        keys_->at("alice").cosign(federation::founders::community_signing_value(v.community));
    v.authority_key_id = "alice";
    v.scrub_signature_classical = s.ed25519_signature_base64;
    v.scrub_signature_pqc = s.mldsa65_signature_base64;
  }
  // Roster and protocol come from the row passed in, not from the store, so a changed row and its
  // envelope agree and a refusal must have another cause.
  json::Value envelope_for(const SignedCommunity& v) const {
    std::vector<std::string> ids;
    for (const records::CommunityMember& m : v.community.members) ids.push_back(m.key_id);
    return this->dir().build_membership_change_envelope(
        Cohort::community, "com", ids, false, std::string_view(v.community.consensus_protocol));
  }
  // A single share is enough here: the held community is "founder_only" and alice is its founder.
  std::vector<records::ThresholdSignature> cosign(const json::Value& envelope,
                                                  const char* signer = "alice") const {
    return {keys_->at(signer).cosign(envelope)};
  }
  std::vector<std::uint32_t> versions() const {
    std::vector<std::uint32_t> out;
    for (const records::GroupVersion& v : this->dir().list_group_versions(Cohort::community, "com")) {
      out.push_back(v.version);
    }
    return out;
  }

};

TYPED_TEST_SUITE(CommunitySupersede, AllBackends);

TYPED_TEST(CommunitySupersede, ACosignedChangeIsStoredWithItsProofAndAuthorization) {
  const SignedCommunity row = this->next("renamed");
  const json::Value envelope = this->envelope_for(row);
  EXPECT_EQ(this->dir().supersede_community_with_quorum(row, envelope, this->cosign(envelope)), 2u);
  EXPECT_EQ(this->dir().lookup_community("com")->community_name, "renamed");
  const std::vector<records::GroupVersion> history =
      this->dir().list_group_versions(Cohort::community, "com");
  // Entry 0 is version 1, the one replaced. The authorization of a change is kept with the version
  // it supersedes, not with the new one.
  ASSERT_EQ(history.size(), 2u);
  ASSERT_TRUE(history[0].authorization.has_value());
  EXPECT_EQ(*history[0].authorization->find("change_envelope"), envelope);
}

TYPED_TEST(CommunitySupersede, ARefusedSupersedeLeavesTheStoreAsItWas) {
  const records::Community before = *this->dir().lookup_community("com");
  struct Case {
    const char* name;
    void (*change)(SignedCommunity&);
    const char* signer;
    const char* kind;
    const char* text;
  };
  // Each case spoils one thing. The added member also appears in the envelope, and the non-founder
  // case keeps the row signed by alice while only the quorum share comes from bob.
  const std::vector<Case> cases = {
      {"adds a member",
       [](SignedCommunity& v) {
         v.community.members.push_back({"carol", at("2026-01-02T00:00:00Z"), std::nullopt});
       },
       "alice", "federation_membership_acceptance_refused", "membership_supersede_cannot_add"},
      {"signed by a non-founder", [](SignedCommunity&) {}, "bob", "federation_invalid_argument",
       "founder_only"},
      {"malformed protocol", [](SignedCommunity& v) { v.community.consensus_protocol = "most"; },
       "alice", "federation_invalid_argument", "consensus_protocol most"},
  };
  for (const Case& c : cases) {
    SignedCommunity row = this->next("refused");
    c.change(row);
    // The change came after next() had signed, so without a new signature the row would carry one
    // made over other contents.
    CommunitySupersede<TypeParam>::sign(row);
    // This stands outside refusal_of, so only an error from the supersede itself counts as the
    // refusal.
    const json::Value envelope = this->envelope_for(row);
    const FederationError e = refusal_of([&] {
      this->dir().supersede_community_with_quorum(row, envelope, this->cosign(envelope, c.signer));
    });
    EXPECT_EQ(e.kind_token(), c.kind) << c.name << ": " << e.what();
    EXPECT_THAT(e.what(), ::testing::HasSubstr(c.text)) << c.name;
    EXPECT_EQ(*this->dir().lookup_community("com"), before) << c.name;
    // The history may be empty or hold version 1 after a refusal; a version 2 would mean that
    // something was stored.
    EXPECT_TRUE(this->versions().empty() || this->versions() == std::vector<std::uint32_t>{1u})
        << c.name;
  }
}

// The envelope must describe exactly the new version: its group, then its protocol, then its
// roster as a set. A difference is refused before any quorum is counted, and nothing is stored.
TYPED_TEST(CommunitySupersede, AnEnvelopeThatDescribesAnotherVersionIsRefused) {
  const records::Community before = *this->dir().lookup_community("com");
  const SignedCommunity row = this->next("refused");
  const json::Value good = this->envelope_for(row);
  // Works on a copy of the good envelope, so each case built with it differs in one field only.
  auto with = [&](const char* key, json::Value value) {
    json::Value e = good;
    e.as_object().set(key, std::move(value));
    return e;
  };
  // A value that is not an object has no group to read, so its id counts as "" and the group
  // comparison refuses it. In the last roster, neither the number 7 nor the bare string "bob"
  // stands in for a member's key id.
  const struct {
    const char* name;
    json::Value envelope;
    const char* text;
  } cases[] = {
      {"another group, roster and protocol matching", with("family_key_id", json::Value("com-2")),
       "invalid argument: supersede: change_envelope family_key_id \"com-2\" != group \"com\""},
      {"not an object", json::Value("envelope"),
       "invalid argument: supersede: change_envelope family_key_id \"\" != group \"com\""},
      {"another protocol", with("consensus_protocol", json::Value("majority")),
       "invalid argument: supersede: change_envelope consensus_protocol \"majority\" != "
       "superseding row \"founder_only\""},
      {"a roster short of a member", with("members", json::parse(R"([{"key_id":"alice"}])")),
       "invalid argument: supersede: change_envelope roster does not match the superseding "
       "roster"},
      {"a member without a text key id",
       with("members", json::parse(R"([{"key_id":"alice"},{"key_id":7},"bob"])")),
       "invalid argument: supersede: change_envelope roster does not match the superseding "
       "roster"},
  };
  // The affiliations amendment holds its envelope to the new version the same way.
  for (const bool affiliations : {false, true}) {
    for (const auto& c : cases) {
      // The shares are made over the altered envelope itself, so they fit what is submitted and
      // the mismatch with the row is the only fault.
      const FederationError e = refusal_of([&] {
        if (affiliations) {
          this->dir().supersede_affiliations_with_quorum(row, c.envelope,
                                                         this->cosign(c.envelope));
        } else {
          this->dir().supersede_community_with_quorum(row, c.envelope, this->cosign(c.envelope));
        }
      });
      EXPECT_EQ(e.kind_token(), "federation_invalid_argument") << c.name;
      EXPECT_EQ(std::string(e.what()), c.text) << c.name;
      EXPECT_EQ(*this->dir().lookup_community("com"), before) << c.name;
    }
  }
  EXPECT_TRUE(this->versions().empty() || this->versions() == std::vector<std::uint32_t>{1u});
}

// The proof the caller put in the row is replaced by the operation's own, and the authorization
// carries the caller's shares. The member quorum of an ordinary community is always verified:
// an empty share list is refused and stores nothing.
TYPED_TEST(CommunitySupersede, TheProofAndAuthorizationAreTheOperationsOwn) {
  SignedCommunity row = this->next("renamed");
  // Set after signing on purpose: the proof lies outside the signed community, so the row's
  // signature still fits.
  row.supersede_proof = records::GroupSupersedeProof{"forged", json::Value("x"), {}};
  const json::Value envelope = this->envelope_for(row);
  (void)refusal_of([&] { this->dir().supersede_community_with_quorum(row, envelope, {}); });
  EXPECT_EQ(this->dir().lookup_community("com")->community_name, "the com");

  std::vector<records::ThresholdSignature> shares = this->cosign(envelope);
  // The same row can be used again because the attempt without shares left version 1 as the head
  // it chains to.
  EXPECT_EQ(this->dir().supersede_community_with_quorum(row, envelope, shares), 2u);
  const std::optional<SignedCommunity> stored = this->dir().lookup_signed_community("com");
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(stored->supersede_proof.has_value());
  // "h" is the hash of the row being replaced, read from the store; the "forged" value from the
  // caller is gone.
  EXPECT_EQ(stored->supersede_proof->prior_persist_row_hash, "h");
  EXPECT_EQ(stored->supersede_proof->change_envelope, envelope);
  EXPECT_EQ(stored->supersede_proof->quorum_signatures, shares);
  const std::vector<records::GroupVersion> history =
      this->dir().list_group_versions(Cohort::community, "com");
  ASSERT_EQ(history.size(), 2u);
  ASSERT_TRUE(history[0].authorization.has_value());
  const json::Value& signed_share =
      history[0].authorization->find("quorum_signatures")->as_array().at(0);
  EXPECT_EQ(signed_share.find("member_id")->as_string(), "alice");
  EXPECT_NE(signed_share.find("mldsa65_signature_base64"), nullptr);
}

// The signers of a trust-root-grade version count as standing members through their principals,
// which no backend resolves yet; the canonical check's refusal of a promotion is shown on its own.
TYPED_TEST(CommunitySupersede, APromotionToTrustRootGradeIsRefused) {
  SignedCommunity row = this->next("promoted");
  // The constraint is null, yet the row is still refused as a change of grade: the key being there
  // is enough.
  row.community.policy_blob =
      json::parse(R"({"cohort_subkind_payload":{"infrastructure_constraint":null}})");
  // The same row is refused either way, but the reason given depends on the flag: false names the
  // changed grade, true the trust-root chain.
  for (const bool via_link : {false, true}) {
    const FederationError e = refusal_of([&] {
      federation::community::check_canonical_community_supersede(this->dir(), row, via_link);
    });
    EXPECT_THAT(e.what(), ::testing::HasSubstr(via_link ? "(trust_root_chain)" : "(grade_changed)"));
  }
  SignedCommunity plain = this->next("plain");
  // The braces copy the row before the assignment, so the lineage holds one entry whose own
  // lineage is empty. The check must hand an ordinary row back unaltered, lineage included.
  plain.lineage = {plain};
  EXPECT_EQ(federation::community::check_canonical_community_supersede(this->dir(), plain, false),
            plain);
  EXPECT_LE(this->versions().size(), 1u);  // the check itself writes nothing
}

TYPED_TEST(CommunitySupersede, EightConcurrentSupersedesOneWins) {
  constexpr int kRacers = 8;
  std::vector<SignedCommunity> rows;
  std::vector<json::Value> envelopes;
  // All rows are built before any thread starts, so all eight chain to the same head. Built inside
  // the threads, a late one could chain to the winner's version and be stored as version 3.
  for (int i = 0; i < kRacers; ++i) {
    rows.push_back(this->next("racing " + std::to_string(i)));
    envelopes.push_back(this->envelope_for(rows.back()));
  }
  std::atomic<int> stored{0};
  // Sized up front with one slot per racer, so the threads write to separate elements and need no
  // lock.
  std::vector<std::optional<FederationError>> refused(kRacers);
  std::latch start(kRacers);
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    racers.emplace_back([&, i] {
      // No racer goes on until all eight have arrived, which makes their supersedes overlap as far
      // as possible.
      start.arrive_and_wait();
      try {
        if (this->dir().supersede_community_with_quorum(rows[i], envelopes[i],
                                                        this->cosign(envelopes[i])) == 2u) {
          ++stored;
        }
      } catch (const FederationError& error) {
        refused[i] = error;
      }
    });
  }
  // Joining first makes the slots written by the threads safe to read below.
  for (std::thread& t : racers) t.join();
  EXPECT_EQ(stored.load(), 1);
  for (const auto& error : refused) {
    // The winner leaves its slot empty; the losers must fail with a conflict, not with some other
    // error.
    if (!error) continue;
    EXPECT_EQ(error->kind_token(), "federation_conflict") << error->what();
  }
  EXPECT_THAT(this->versions(), ::testing::ElementsAre(1u, 2u));
  EXPECT_THAT(this->dir().lookup_community("com")->community_name,
              ::testing::StartsWith("racing "));
}

}  // namespace
}  // namespace fenra::store::test
