// The plain community and affiliations supersedes on every backend and over the directory
// capsule, with real Ed25519 + ML-DSA-65 keys: a version signed by a member is stored with the
// authorization (or none) on the version it replaces; each refusal, taken in its order (the
// protocol's form, the row's signatures, no member added, the canonical-community guard), has
// its kind and text under either word and leaves the community and its history as they were.
// Over the capsule the reads the procedure needs beyond the key lookups are not carried, so a
// row that passes its signatures ends at the first of them and nothing is stored.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/records/group_version.hpp"
#include "store/tests/directory/held_community_fixture.hpp"

namespace fenra::store::test {
namespace {

namespace json = base::json;
using records::Cohort;
using records::FederationError;
using records::SignedCommunity;

template <typename Store>
class PlainCommunitySupersede : public HeldCommunity<Store> {
 protected:
  using HeldCommunity<Store>::keys_;

  void SetUp() override {
    HeldCommunity<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    held_ = *this->dir().lookup_community("com");
  }

  // The held community renamed and chained to the held head, unsigned.
  SignedCommunity next(const std::string& name) const {
    SignedCommunity v;
    v.community = held_;
    v.community.community_name = name;
    v.community.prev_head_digest = held_.persist_row_hash;
    v.community.persist_row_hash.clear();
    return v;
  }
  // `v` signed by `authority` over its signing value, each of `cosigners` beside it.
  static SignedCommunity signed_by(SignedCommunity v, const char* authority,
                                   std::vector<const char*> cosigners = {}) {
    const json::Value signing = federation::founders::community_signing_value(v.community);
    const records::ThresholdSignature s = keys_->at(authority).cosign(signing);
    v.authority_key_id = authority;
    v.scrub_signature_classical = s.ed25519_signature_base64;
    v.scrub_signature_pqc = s.mldsa65_signature_base64;
    v.cosignatures.clear();
    for (const char* id : cosigners) {
      const records::ThresholdSignature c = keys_->at(id).cosign(signing);
      v.cosignatures.push_back({id, c.ed25519_signature_base64, c.mldsa65_signature_base64});
    }
    return v;
  }
  std::uint32_t supersede(Cohort cohort, const SignedCommunity& v,
                          const std::optional<json::Value>& authorization) const {
    return cohort == Cohort::community ? this->dir().supersede_community(v, authorization)
                                       : this->dir().supersede_affiliations(v, authorization);
  }
  // The community's version numbers; the capsule carries no history read, so there the held
  // row alone tells that nothing was stored.
  std::vector<std::uint32_t> versions() const {
    std::vector<std::uint32_t> out;
    if (over_capsule<Store>()) return out;
    for (const records::GroupVersion& v : this->dir().list_group_versions(Cohort::community,
                                                                          "com")) {
      out.push_back(v.version);
    }
    return out;
  }

  records::Community held_;
};

TYPED_TEST_SUITE(PlainCommunitySupersede, AllBackends);

TYPED_TEST(PlainCommunitySupersede, ASignedVersionIsStoredWithItsAuthorizationOrNone) {
  if (over_capsule<TypeParam>()) {
    // A row that would be stored ends at the first read the proxy does not carry.
    const records::Community before = *this->dir().lookup_community("com");
    for (const Cohort cohort : {Cohort::community, Cohort::affiliations}) {
      const FederationError e = refusal_of([&] {
        this->supersede(cohort, this->signed_by(this->next("renamed"), "alice"), std::nullopt);
      });
      EXPECT_EQ(e.kind_token(), "federation_ops_proxy_unsupported");
      EXPECT_THAT(e.what(), ::testing::HasSubstr("method community_roster_signers has no"));
      EXPECT_EQ(*this->dir().lookup_community("com"), before);
    }
    return;
  }
  const json::Value why = json::parse(R"({"change_envelope":{"because":"renamed"}})");
  EXPECT_EQ(this->supersede(Cohort::community,
                            this->signed_by(this->next("renamed"), "alice", {"bob"}), why),
            2u);
  SignedCommunity again = this->next("again");
  again.community.prev_head_digest = this->dir().lookup_community("com")->persist_row_hash;
  EXPECT_EQ(this->supersede(Cohort::affiliations, this->signed_by(again, "bob"), std::nullopt),
            3u);
  EXPECT_EQ(this->dir().lookup_community("com")->community_name, "again");
  const std::vector<records::GroupVersion> history =
      this->dir().list_group_versions(Cohort::community, "com");
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].authorization, why);
  EXPECT_FALSE(history[1].authorization.has_value());  // absent: the history row carries none
  for (const auto& [version, name] : {std::pair<std::size_t, const char*>{1, "renamed"},
                                      std::pair<std::size_t, const char*>{2, "again"}}) {
    const json::Value* stored = history[version].snapshot.find("community_name");
    ASSERT_NE(stored, nullptr) << version;
    EXPECT_EQ(stored->as_string(), name);
  }
}

TYPED_TEST(PlainCommunitySupersede, EachRefusalInItsOrderUnderEitherWordStoresNothing) {
  using Edit = std::function<SignedCommunity(SignedCommunity)>;
  const records::Community before = *this->dir().lookup_community("com");
  const auto sign = [](const char* authority, std::vector<const char*> cosigners = {}) {
    return [=](SignedCommunity v) {
      return PlainCommunitySupersede<TypeParam>::signed_by(std::move(v), authority, cosigners);
    };
  };
  const auto then = [](auto change, Edit finish) {
    return [=](SignedCommunity v) {
      change(v.community);
      return finish(std::move(v));
    };
  };
  const auto add_carol = [](records::Community& c) {
    c.members.push_back({"carol", at("2026-01-02T00:00:00Z"), std::nullopt});
  };
  const auto promote = [](records::Community& c) {
    c.policy_blob = json::parse(R"({"cohort_subkind_payload":{"infrastructure_constraint":{}}})");
  };
  const auto malform = [](records::Community& c) { c.consensus_protocol = "most of us"; };
  const auto unverified = [](std::string_view key, std::string_view cause) {
    return "federation-tier attestation \"\" (attesting_key_id=\"" + std::string(key) +
           "\") rejected at the bulk ingest gate: " + std::string(cause) +
           " \u2014 a federation-tier row MUST carry a valid hybrid Ed25519 + ML-DSA-65 signature "
           "verified against the attester's registered key (VR 5.3.2.4.3.1; classical-only / "
           "non-PQC producers are confined to local-tier)";
  };
  const auto unregistered = [&](std::string_view key) {
    return unverified(key, "attesting_key_id " + std::string(key) +
                               " is not registered \u2014 no pubkeys to verify the bound-hybrid "
                               "signature against");
  };
  const std::string added =
      "membership of \"carol\" in group \"com\" refused (membership_supersede_cannot_add): "
      "nobody joins a family or community without their own signed acceptance (FenraPersist#955)";
  // Over the capsule a row that passes its signatures ends at the first read not carried.
  const std::string uncarried =
      "directory ops proxy: method community_roster_signers has no DirectoryOp \u2014 the "
      "consumer needs it; add the op in persist (FenraPersist#329)";
  const std::string violation =
      "hard_case:community_consensus_protocol_violation:com (grade_changed): a supersede cannot "
      "promote a community to trust-root grade \u2014 the accord's quorum founds a trust root "
      "(put_community) (VR 3.2 trust-root grade; FENRAPersist#926)";
  const struct {
    const char* name;
    Edit edit;
    const char* kind;
    std::string text;
    bool past_signatures = true;
  } cases[] = {
      // The protocol's form is judged before any signature is read.
      {"malformed protocol, unsigned", then(malform, [](SignedCommunity v) { return v; }),
       "federation_consensus_protocol_malformed",
       "consensus_protocol \"most of us\" does not parse into a canonical shape (founder_only / "
       "unanimous / majority / quorum:m/n / weighted:rubric / custom:id)",
       false},
      {"unsigned", [](SignedCommunity v) { return v; }, "federation_federation_tier_unverified",
       unregistered(""), false},
      {"signed by a key the directory does not hold",
       [](SignedCommunity v) {
         v = PlainCommunitySupersede<TypeParam>::signed_by(std::move(v), "alice");
         v.authority_key_id = "dave";
         return v;
       },
       "federation_federation_tier_unverified", unregistered("dave"), false},
      {"signed over other content",
       [](SignedCommunity v) {
         v = PlainCommunitySupersede<TypeParam>::signed_by(std::move(v), "alice");
         v.community.community_name = "edited after signing";
         return v;
       },
       "federation_federation_tier_unverified",
       unverified("alice",
                  "hybrid-verify: crypto: Classical signature verification failed: Ed25519 "
                  "(verify_hybrid_crypto)"),
       false},
      {"the authority again as co-signer", sign("alice", {"alice"}), "federation_invalid_argument",
       "invalid argument: community: co-signer alice is the primary signer \u2014 a signature is "
       "counted once",
       false},
      {"a co-signer twice", sign("alice", {"bob", "bob"}), "federation_invalid_argument",
       "invalid argument: community: duplicate co-signer bob \u2014 a signature is counted once",
       false},
      // Signatures before membership: an added member under a bad signature is a signature
      // refusal.
      {"a member added, unsigned", then(add_carol, [](SignedCommunity v) { return v; }),
       "federation_federation_tier_unverified", unregistered(""), false},
      {"a member added", then(add_carol, sign("alice")),
       "federation_membership_acceptance_refused", added},
      // The signer of a trust-root-grade row joins the admitted set; a non-signer still may not.
      {"a member added to a promoted row", then([&](records::Community& c) {
         add_carol(c);
         promote(c);
       }, sign("alice")),
       "federation_membership_acceptance_refused", added},
      {"promoted, the new member its own co-signer", then([&](records::Community& c) {
         add_carol(c);
         promote(c);
       }, sign("alice", {"carol"})),
       "federation_community_consensus_protocol_violation", violation},
      {"promoted to trust-root grade", then(promote, sign("alice")),
       "federation_community_consensus_protocol_violation", violation},
  };
  for (const Cohort cohort : {Cohort::community, Cohort::affiliations}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(records::cohort_word(cohort)) + ": " + c.name);
      const SignedCommunity row = c.edit(this->next("refused"));
      const FederationError e =
          refusal_of([&] { this->supersede(cohort, row, json::parse(R"({"a":1})")); });
      const bool proxied = over_capsule<TypeParam>() && c.past_signatures;
      EXPECT_EQ(e.kind_token(), proxied ? "federation_ops_proxy_unsupported" : c.kind);
      EXPECT_EQ(std::string(e.what()), proxied ? uncarried : c.text);
      EXPECT_EQ(*this->dir().lookup_community("com"), before);
      EXPECT_THAT(this->versions(), ::testing::AnyOf(::testing::IsEmpty(),
                                                     ::testing::ElementsAre(1u)));
    }
  }
}

}  // namespace
}  // namespace fenra::store::test
