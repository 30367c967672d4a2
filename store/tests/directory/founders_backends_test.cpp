// Founders' links, the chain walk, trust-root chain verification and the founders check over
// real signed chains (Ed25519 + ML-DSA-65) on every backend: the accord family's seats found a
// trust-root community and sign its links; a human founder the accord did not confer counts for
// nothing; a broken link is reported where it breaks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "federation/tests/membership/quorum_test_keys.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/community/community_supersede.hpp"
#include "fenra/federation/accord/co_scrub_quorum.hpp"
#include "fenra/federation/founders/accord_conferred_role.hpp"
#include "fenra/federation/founders/chain_check_memo.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/federation/founders/founder_kind.hpp"
#include "fenra/federation/founders/founders_link.hpp"
#include "fenra/federation/founders/steward_conferral.hpp"
#include "fenra/federation/founders/trust_root_chain.hpp"
#include "fenra/federation/founders/trust_root_founders.hpp"
#include "fenra/federation/founders/trust_root_refusal.hpp"
#include "fenra/federation/roster/founder_liveness.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

namespace json = base::json;
namespace founders = federation::founders;
using federation::membership::test::HybridMember;
using records::FederationError;
using records::SignedCommunity;

base::Instant days_ago(int days) {
  base::Instant t = base::Instant::now();
  t.seconds -= static_cast<std::int64_t>(days) * 86400;
  t.nanos = 0;
  return t;
}

template <typename Store>
class FoundersOnBackends : public DirectoryOnBackends<Store> {
 protected:
  static void SetUpTestSuite() {
    keys_ = new std::map<std::string, HybridMember>();
    std::uint8_t seed = 90;
    for (const char* id : {"f1", "f2", "f3", "h1", "n1"}) keys_->emplace(id, HybridMember(id, seed++));
  }
  static void TearDownTestSuite() { delete keys_; }

  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (const auto& [id, k] : *keys_) {
      records::KeyRecord record = admissible(id, id == "h1" ? "user" : "agent");
      record.pubkey_ed25519_base64 = k.ed25519_public_base64();
      record.pubkey_ml_dsa_65_base64 = k.mldsa65_public_base64();
      put(this->dir(), record);
    }
    records::Family accord = family(std::string(founders::kAccordFamilyKeyId),
                                    {member("f1"), member("f2"), member("f3")});
    accord.consensus_protocol = "majority";
    this->dir().put_family_local(accord);
  }

  static const HybridMember& key(const std::string& id) { return keys_->at(id); }

  static void sign(SignedCommunity& v, const std::string& authority,
                   const std::vector<std::string>& cosigners = {}) {
    const json::Value signing = founders::community_signing_value(v.community);
    const records::ThresholdSignature own = key(authority).cosign(signing);
    v.authority_key_id = authority;
    v.scrub_signature_classical = own.ed25519_signature_base64;
    v.scrub_signature_pqc = own.mldsa65_signature_base64;
    v.cosignatures.clear();
    for (const std::string& c : cosigners) {
      const records::ThresholdSignature s = key(c).cosign(signing);
      v.cosignatures.push_back({c, s.ed25519_signature_base64, s.mldsa65_signature_base64});
    }
  }

  static SignedCommunity birth(std::vector<records::CommunityMember> members = {}) {
    SignedCommunity v;
    v.community.community_key_id = "tr";
    v.community.community_name = "the root";
    const base::Instant joined = days_ago(10);
    v.community.members = members.empty()
                              ? std::vector<records::CommunityMember>{{"f1", joined, "founder"},
                                                                      {"f2", joined, "founder"},
                                                                      {"f3", joined, "founder"},
                                                                      {"n1", joined, std::nullopt}}
                              : std::move(members);
    v.community.founded_at = days_ago(10);
    v.community.consensus_protocol = "quorum:2/3";
    v.community.policy_blob = json::parse(
        R"({"cohort_subkind":"infrastructure","cohort_subkind_payload":{"infrastructure_constraint":)"
        R"({"admission_quorum_basis":"founders"}},"consensus_protocol_entrenched":true})");
    sign(v, "f1", {"f2"});
    return v;
  }

  static json::Value envelope_for(const SignedCommunity& next, const base::Instant& amended_at) {
    json::Array members;
    for (const records::CommunityMember& m : next.community.members) {
      json::Object entry;
      entry.push_back("key_id", json::Value(m.key_id));
      entry.push_back("role", json::Value(m.role.value_or("member")));
      members.push_back(json::Value(std::move(entry)));
    }
    json::Object envelope;
    envelope.push_back("amended_at", json::Value(base::format_rfc3339(amended_at)));
    envelope.push_back("consensus_protocol", json::Value(next.community.consensus_protocol));
    envelope.push_back("family_key_id", json::Value(next.community.community_key_id));
    envelope.push_back("members", json::Value(std::move(members)));
    envelope.push_back("next_persist_row_hash",
                       json::Value(founders::community_persist_row_hash(next.community)));
    return json::Value(std::move(envelope));
  }

  // The next version after `prior`, renamed, its proof signed by `signers` and its row by
  // `authority`.
  static SignedCommunity link(const SignedCommunity& prior, const std::string& name,
                              const std::vector<std::string>& signers,
                              const std::string& authority, base::Instant amended_at) {
    SignedCommunity next;
    next.community = prior.community;
    next.community.community_name = name;
    const json::Value envelope = envelope_for(next, amended_at);
    std::vector<records::ThresholdSignature> shares;
    for (const std::string& s : signers) shares.push_back(key(s).cosign(envelope));
    next.supersede_proof = records::GroupSupersedeProof{
        founders::community_persist_row_hash(prior.community), envelope, shares};
    sign(next, authority);
    return next;
  }

  founders::ChainCheckMemo memo() const {
    founders::ChainCheckMemo m(base::Instant::now());
    m.accord_anchors = std::vector<std::string>{"f1", "f2", "f3"};
    return m;
  }

  static std::map<std::string, HybridMember>* keys_;
};
template <typename Store>
std::map<std::string, HybridMember>* FoundersOnBackends<Store>::keys_ = nullptr;

TYPED_TEST_SUITE(FoundersOnBackends, AllBackends);

TYPED_TEST(FoundersOnBackends, AccordSeatsFoundAChainThatVerifiesLinkByLink) {
  const SignedCommunity v0 = this->birth();
  const SignedCommunity v1 = this->link(v0, "the root, 1", {"f1", "f3"}, "f3", days_ago(5));
  const SignedCommunity v2 = this->link(v1, "the root, 2", {"f2", "f3"}, "f2", days_ago(1));
  const std::vector<SignedCommunity> chain{v0, v1, v2};

  founders::ChainCheckMemo memo = this->memo();
  EXPECT_NO_THROW(founders::verify_trust_root_chain(this->dir(), chain, memo));
  // f3 signed two links: its key record was read once for the whole walk.
  EXPECT_EQ(memo.key_records.count("f3"), 1u);

  founders::ChainCheckMemo classify = this->memo();
  const records::KeyRecord f1 = *this->dir().lookup_public_key("f1");
  const records::KeyRecord h1 = *this->dir().lookup_public_key("h1");
  EXPECT_EQ(founders::classify_founder_key(this->dir(), f1, classify.now).kind,
            founders::FounderKind::AccordSeat);
  EXPECT_EQ(founders::classify_founder_key(this->dir(), h1, classify.now).kind,
            founders::FounderKind::HumanKey);

  // The founders check: accord seats pass; the rooted supersede stores the held chain as the
  // version's lineage, whatever lineage was offered.
  EXPECT_NO_THROW(founders::check_trust_root_founders(this->dir(), v2, base::Instant::now(),
                                                      std::vector<std::string>{"f1"}));
  SignedCommunity v3 = this->link(v2, "the root, 3", {"f1", "f2"}, "f1", days_ago(0));
  v3.lineage = {v0};
  SignedCommunity head = v2;
  head.lineage = {v0, v1};
  const std::vector<std::string> seats{"f1", "f2", "f3"};
  const SignedCommunity stored = federation::community::check_rooted_community_supersede(
      this->dir(), v3, head, base::Instant::now(), std::span<const std::string>(seats));
  ASSERT_EQ(stored.lineage.size(), 3u);
  EXPECT_EQ(stored.lineage[2].community.community_name, "the root, 2");
  EXPECT_TRUE(stored.lineage[2].lineage.empty());
}

TYPED_TEST(FoundersOnBackends, AFounderTheAccordDidNotConferCountsForNothing) {
  const base::Instant joined = days_ago(10);
  SignedCommunity v0 = this->birth({{"f1", joined, "founder"},
                                    {"h1", joined, "founder"},
                                    {"f2", joined, "founder"}});
  // h1 is a human key claiming no conferred steward role: its share is not counted, so f1 and
  // h1 do not make two of quorum:2/3.
  const SignedCommunity short_quorum = this->link(v0, "renamed", {"f1", "h1"}, "f1", days_ago(1));
  founders::ChainCheckMemo memo = this->memo();
  const FederationError refused = refusal_of(
      [&] { founders::verify_founders_link(this->dir(), std::vector{v0}, short_quorum, memo); });
  EXPECT_EQ(refused.kind_token(), "federation_roster_authority_unauthorized");
  EXPECT_THAT(refused.what(), ::testing::HasSubstr("(roster_consensus_insufficient)"));
  EXPECT_FALSE(memo.steward_verdicts.at("h1"));

  // With the quorum met by accord seats, h1 as the authority is still no counted founder.
  const SignedCommunity by_h1 = this->link(v0, "renamed", {"f1", "f2", "h1"}, "h1", days_ago(1));
  founders::ChainCheckMemo again = this->memo();
  const FederationError authority = refusal_of(
      [&] { founders::verify_founders_link(this->dir(), std::vector{v0}, by_h1, again); });
  EXPECT_THAT(authority.what(),
              ::testing::HasSubstr("the version's authority h1 is not one of the founders its "
                                   "proof counted (VR 3.2 trust-root grade; FENRAPersist#926)"));

  // The founders check refuses the same founder as not accord-conferred.
  const FederationError founder = refusal_of([&] {
    founders::check_trust_root_founders(this->dir(), v0, base::Instant::now(),
                                        std::vector<std::string>{"f1", "f2", "f3"});
  });
  EXPECT_EQ(founder.kind_token(), "role_not_accord_conferred");
  EXPECT_THAT(founder.what(), ::testing::HasSubstr("a founder of trust-root community tr must be "
                                                   "an accord-conferred steward key (VR 3.2 T2)"));
  // Without seats passed in, a pre-genesis node has no constitutional root to verify against.
  const federation::accord::ScopedAccordSeed pre_genesis{std::vector<std::string>{}};
  const FederationError no_root = refusal_of(
      [&] { founders::check_trust_root_founders(this->dir(), v0, base::Instant::now()); });
  EXPECT_EQ(no_root.kind_token(), "federation_no_constitutional_root_yet");
}

TYPED_TEST(FoundersOnBackends, TheWalkReportsTheFirstBrokenLink) {
  const SignedCommunity v0 = this->birth();
  const SignedCommunity v1 = this->link(v0, "one", {"f1", "f2"}, "f1", days_ago(5));
  SignedCommunity v2 = this->link(v1, "two", {"f1", "f2"}, "f2", days_ago(1));
  v2.supersede_proof->prior_persist_row_hash = founders::community_persist_row_hash(v0.community);

  struct Case {
    const char* name;
    std::vector<SignedCommunity> chain;
    std::size_t from;
    const char* refusal;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"second link names the birth", {v0, v1, v2}, 0, "does not name the version it follows"},
      {"from past the broken link", {v0, v1, v2}, 2, ""},
      {"birth alone", {v0}, 0, ""},
      {"a later version without a proof", {v0, v0}, 0, "changes only by its founders' quorum"},
  };
  for (const Case& c : cases) {
    founders::ChainCheckMemo memo = this->memo();
    if (*c.refusal == '\0') {
      EXPECT_NO_THROW(founders::verify_chain_links(this->dir(), c.chain, memo, c.from)) << c.name;
    } else {
      const FederationError e =
          refusal_of([&] { founders::verify_chain_links(this->dir(), c.chain, memo, c.from); });
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.refusal)) << c.name;
    }
  }

  // A link dated more than 60 s ahead is refused, and bounds the check at A - 60 s.
  base::Instant ahead = base::Instant::now();
  ahead.seconds += 3600;
  const SignedCommunity future = this->link(v0, "future", {"f1", "f2"}, "f1", ahead);
  founders::ChainCheckMemo memo = this->memo();
  const FederationError e = refusal_of(
      [&] { founders::verify_founders_link(this->dir(), std::vector{v0}, future, memo); });
  EXPECT_THAT(e.what(), ::testing::HasSubstr("or in the future"));
  ASSERT_TRUE(memo.next_change.has_value());
  EXPECT_EQ(memo.next_change->seconds, ahead.seconds - 60);
}

TYPED_TEST(FoundersOnBackends, TheBirthNeedsTheAccordsQuorum) {
  SignedCommunity v0 = this->birth();
  this->sign(v0, "f1");  // one accord seat of three: no majority
  founders::ChainCheckMemo memo = this->memo();
  const FederationError e = refusal_of(
      [&] { founders::verify_trust_root_chain(this->dir(), std::vector{v0}, memo); });
  EXPECT_EQ(e.kind_token(), "federation_roster_authority_unauthorized");
  EXPECT_THAT(e.what(), ::testing::HasSubstr("signed by \"f1\" has no standing "
                                             "(roster_consensus_insufficient)"));
  founders::ChainCheckMemo empty = this->memo();
  EXPECT_EQ(refusal_of([&] {
              founders::verify_trust_root_chain(this->dir(), std::vector<SignedCommunity>{}, empty);
            }).what(),
            std::string("invalid argument: an empty trust-root chain"));
}

TYPED_TEST(FoundersOnBackends, AScrubQuorumOfTheSeatsConfersTheStewardRole) {
  records::KeyRecord h = *this->dir().lookup_public_key("h1");
  h.roles = {"steward"};
  h.registration_envelope = json::parse(R"({"identity_type":"user","key_id":"h1","pubkey_ed25519_base64":")" +
                                        h.pubkey_ed25519_base64 + R"(","pubkey_ml_dsa_65_base64":")" +
                                        *h.pubkey_ml_dsa_65_base64 + R"("})");
  const std::vector<std::string> seats{"f1", "f2", "f3"};
  const records::ThresholdSignature by_f1 = this->key("f1").cosign(h.registration_envelope);
  const records::ThresholdSignature by_f2 = this->key("f2").cosign(h.registration_envelope);
  h.scrub_key_id = "f1";
  h.scrub_signature_classical = by_f1.ed25519_signature_base64;
  h.scrub_signature_pqc = by_f1.mldsa65_signature_base64;
  EXPECT_THAT(federation::accord::verify_accord_co_scrub(this->dir(), h, seats),
              ::testing::Optional(::testing::HasSubstr("accord family m-of-n not met (2-of-3)")));
  h.additional_scrubs = {{"f2", by_f2.ed25519_signature_base64, by_f2.mldsa65_signature_base64,
                          std::nullopt}};
  EXPECT_EQ(federation::accord::verify_accord_co_scrub(this->dir(), h, seats), std::nullopt);
  EXPECT_TRUE(founders::is_anchor_conferred_role(this->dir(), h, "steward", seats));
  EXPECT_FALSE(founders::is_anchor_conferred_role(this->dir(), h, "Steward", seats));
}

// A group version is live while at least M + 1 of its founders stand: the accord's seats do, a
// human key the accord conferred nothing on does not; a key listed twice counts twice.
TYPED_TEST(FoundersOnBackends, AVersionIsLiveWhenMorePlusOneFoundersStand) {
  const base::Instant joined = days_ago(10);
  struct Case {
    std::vector<const char*> founders;
    const char* protocol;
    federation::roster::FounderLiveness expected;
  };
  // Before genesis there are no accord anchors to judge a human founder by.
  SignedCommunity pre = this->birth({{"h1", joined, "founder"}});
  {
    const federation::accord::ScopedAccordSeed pre_genesis{std::vector<std::string>{}};
    EXPECT_EQ(refusal_of([&] {
                federation::roster::count_active_founders(this->dir(), pre, base::Instant::now());
              }).kind_token(),
              "federation_no_constitutional_root_yet");
  }
  const std::vector<Case> cases = {
      {{"f1", "h1", "f2"}, "quorum:2/3", {false, 2}},
      {{"f1", "f2", "f3", "h1"}, "quorum:2/4", {true, 2}},
      {{"f1", "f1", "f2"}, "quorum:2/3", {true, 2}},
      {{"f1", "f2", "f3"}, "majority", {false, std::nullopt}},
      {{}, "quorum:2/3", {false, 2}},
  };
  for (const Case& k : cases) {
    std::vector<records::CommunityMember> members{{"n1", joined, "member"}};
    for (const char* f : k.founders) members.push_back({f, joined, "founder"});
    SignedCommunity head = this->birth(members);
    head.community.consensus_protocol = k.protocol;
    founders::ChainCheckMemo context = this->memo();
    EXPECT_EQ(federation::roster::count_active_founders(this->dir(), head, context), k.expected)
        << k.protocol << " over " << k.founders.size() << " founders";
  }
}

}  // namespace
}  // namespace fenra::store::test
