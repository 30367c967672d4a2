// The trust-root bundle on every backend, over real hybrid keys: one node serves its rooted
// "fenra-canonical" row beside a genesis bundle its test holders authorized, and a second node of
// the same backend pins it from the JSON text alone; a steward withdrawal travels as its accord
// evidence and is projected again there. A bundle that was changed or lacks its quorum, a
// response without a row and one carrying another community's row pin nothing. The serving side
// withholds a row that does not stand rooted, or whose founder is not eligible now, with the
// standing's reason.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "federation/tests/genesis/seed_documents.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/genesis_bundle.hpp"
#include "fenra/codecs/membership.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/federation/genesis/bundle.hpp"
#include "fenra/federation/lineage/trust_root_bundle.hpp"
#include "fenra/federation/standing/offered_trust_root_chain.hpp"
#include "store/tests/accord_test_rows.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

namespace json = base::json;
namespace founders = federation::founders;
namespace lineage = federation::lineage;
using federation::genesis::test::HybridMember;
using federation::genesis::test::SeedDocuments;
using records::SignedCommunity;
using ::testing::HasSubstr;

const SeedDocuments& docs() {
  static const SeedDocuments d;
  return d;
}
const HybridMember& plain_member() {
  static const HybridMember m("N1", 90);
  return m;
}

// The seed's bundle without its accord-holder records (this node verifies no custody evidence),
// authorized over its digest by `signers`.
records::GenesisBundle authorized(std::vector<const HybridMember*> signers,
                                  const std::function<void(records::GenesisBundle&)>& change = {}) {
  records::GenesisBundle b = docs().bundle;
  b.holders.clear();
  if (change) change(b);
  b.authorizations.clear();
  const auto digest = federation::genesis::authorization_digest(b);
  for (const HybridMember* holder : signers) {
    const records::ThresholdSignature share = holder->share(digest);
    b.authorizations.push_back(
        {holder->key_id(), share.ed25519_signature_base64, *share.mldsa65_signature_base64});
  }
  return b;
}
const records::GenesisBundle& built_in_bundle() {
  static const records::GenesisBundle b = authorized({&docs().a1, &docs().b1});
  return b;
}

base::Instant days_ago(int days) {
  base::Instant t = base::Instant::now();
  t.seconds -= static_cast<std::int64_t>(days) * 86400;
  t.nanos = 0;
  return t;
}

// The accord birth of the trust root: the seats A1, B1, C1 its founders and N1 a plain member,
// signed by A1 with B1 co-signing.
const SignedCommunity& birth() {
  static const SignedCommunity v = [] {
    SignedCommunity head;
    head.community.community_key_id = "fenra-canonical";
    head.community.community_name = "the root";
    const base::Instant joined = days_ago(10);
    head.community.members = {{"A1", joined, "founder"},
                              {"B1", joined, "founder"},
                              {"C1", joined, "founder"},
                              {"N1", joined, std::nullopt}};
    head.community.founded_at = joined;
    head.community.consensus_protocol = "quorum:2/3";
    head.community.policy_blob = json::parse(
        R"({"cohort_subkind":"infrastructure","cohort_subkind_payload":{"infrastructure_constraint":)"
        R"({"admission_quorum_basis":"founders"}},"consensus_protocol_entrenched":true})");
    const json::Value signing = founders::community_signing_value(head.community);
    const records::ThresholdSignature own = docs().a1.cosign(signing);
    head.authority_key_id = "A1";
    head.scrub_signature_classical = own.ed25519_signature_base64;
    head.scrub_signature_pqc = own.mldsa65_signature_base64;
    const records::ThresholdSignature co = docs().b1.cosign(signing);
    head.cosignatures.push_back({"B1", co.ed25519_signature_base64, co.mldsa65_signature_base64});
    return head;
  }();
  return v;
}

// A held row of the trust root that carries no signature.
records::Community unsigned_trust_root() {
  records::Community held;
  held.community_key_id = "fenra-canonical";
  held.community_name = "unsigned";
  held.consensus_protocol = "quorum:2/3";
  held.members = {{"A1", at("2026-01-01T00:00:00Z"), "founder"}};
  held.founded_at = at("2026-01-01T00:00:00Z");
  return held;
}

template <typename Store>
class TrustRootBundle : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    seed_.emplace(docs().accord_holder_seed_json(),
                  codecs::write_genesis_bundle(built_in_bundle()));
    peer_directory_ = peer_.open();
    for (const federation::FederationDirectory* d : {&this->dir(), peer_directory_.get()}) {
      for (const HybridMember* holder : {&docs().a1, &docs().b1, &docs().c1}) put(*d, key(*holder));
      records::Family accord =
          family("duduzavo-dizivo", {member("A1"), member("B1"), member("C1")});
      accord.consensus_protocol = "majority";
      d->put_family_local(accord);
    }
    put(this->dir(), key(plain_member()));
  }
  void TearDown() override {
    peer_directory_.reset();
    DirectoryOnBackends<Store>::TearDown();
  }

  static records::KeyRecord key(const HybridMember& m) {
    records::KeyRecord record = admissible(m.key_id(), "agent");
    record.pubkey_ed25519_base64 = m.ed25519_public_base64();
    record.pubkey_ml_dsa_65_base64 = m.mldsa65_public_base64();
    return record;
  }

  // This node roots the trust root from its accord birth, over an unsigned held row.
  void found() {
    if (!this->dir().lookup_community("fenra-canonical"))
      seed(this->store_, unsigned_trust_root());
    ASSERT_EQ(federation::standing::apply_trust_root_amendment(this->dir(), birth()),
              std::optional<std::uint32_t>(1u));
  }

  // The response this node serves, as the peer reads it off the wire.
  lineage::TrustRootBundleResponse served() const {
    return lineage::read_trust_root_bundle_response(
        lineage::write_trust_root_bundle_response(lineage::trust_root_bundle_response(this->dir())));
  }

  const federation::FederationDirectory& peer() const { return *peer_directory_; }
  // What a pin may have written on the peer.
  bool peer_untouched() const {
    return !peer().lookup_community("fenra-canonical") && !peer().lookup_public_key("N1");
  }

  std::optional<federation::accord::ScopedAccordSeed> seed_;
  Store peer_;
  std::shared_ptr<const federation::FederationDirectory> peer_directory_;
};

TYPED_TEST_SUITE(TrustRootBundle, AllBackends);

TYPED_TEST(TrustRootBundle, AServedRowPinsOnAnotherNode) {
  this->found();
  const std::string text =
      lineage::write_trust_root_bundle_response(lineage::trust_root_bundle_response(this->dir()));
  const lineage::TrustRootBundleResponse response = lineage::read_trust_root_bundle_response(text);
  EXPECT_EQ(response.bundle, built_in_bundle());
  EXPECT_EQ(response.authorization_digest,
            base::hex_encode(federation::genesis::authorization_digest(built_in_bundle())));
  EXPECT_EQ(response.charter_root_key_id, "duduzavo-dizivo");
  ASSERT_TRUE(response.community);
  EXPECT_EQ(*response.community, *this->dir().lookup_signed_community("fenra-canonical"));
  EXPECT_FALSE(response.community_withheld);
  // Founders first, then the version's other members; A1 (authority) and B1 (cosigner) once.
  std::vector<std::string> served_keys;
  for (const records::KeyRecord& record : response.community_member_records)
    served_keys.push_back(record.key_id);
  EXPECT_THAT(served_keys, ::testing::ElementsAre("A1", "B1", "C1", "N1"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("steward_withdrawal_evidence")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("community_withheld")));

  // The digest and the charter root are the sender's words: wrong ones change nothing.
  lineage::TrustRootBundleResponse wrong_words = response;
  wrong_words.authorization_digest = std::string(64, '0');
  wrong_words.charter_root_key_id = "someone-else";
  const records::KeyRecord held_a1 = *this->peer().lookup_public_key("A1");
  const lineage::PinnedTrust pinned =
      lineage::pin_trust_from_bundle_response(this->peer(), wrong_words);
  EXPECT_EQ(lineage::write_pinned_trust(pinned),
            R"({"family":"duduzavo-dizivo","bundle_holders_verified":2,"community":)"
            R"({"community_key_id":"fenra-canonical","founders":["A1","B1","C1"],)"
            R"("members":["N1"],"cohort_subkind":"infrastructure","consensus_protocol":)"
            R"("quorum:2/3","consensus_protocol_entrenched":true,"live":true,"witnessed":false,)"
            R"("unwitnessed_tail":0}})");
  // The record the peer lacked was admitted; the ones it held stay as they were.
  EXPECT_TRUE(this->peer().lookup_public_key("N1"));
  EXPECT_EQ(*this->peer().lookup_public_key("A1"), held_a1);
  EXPECT_EQ(this->peer().lookup_signed_community("fenra-canonical"), response.community);

  // Pinned again from the same response: the same answer.
  EXPECT_EQ(lineage::pin_trust_from_bundle_response(this->peer(), response), pinned);
}

TYPED_TEST(TrustRootBundle, AChangedOrShortBundleOrAMissingRowPinsNothing) {
  this->found();
  const lineage::TrustRootBundleResponse good = this->served();
  struct Case {
    std::string name;
    std::function<void(lineage::TrustRootBundleResponse&)> change;
    std::string kind;
    std::string text;  // a part of the refusal's text
  };
  const std::vector<Case> cases = {
      {"changed after signing",
       [](auto& r) { r.bundle.produced_at = "2026-04-04T00:00:00.000000000+00:00"; },
       "federation_genesis_bundle_invalid", ""},
      {"one holder short of the quorum",
       [](auto& r) { r.bundle = authorized({&docs().a1}); }, "federation_genesis_bundle_invalid",
       ""},
      // The quorum is judged first: a bad bundle without a row reports the bundle.
      {"short quorum and no row",
       [](auto& r) {
         r.bundle = authorized({&docs().a1});
         r.community.reset();
       },
       "federation_genesis_bundle_invalid", ""},
      {"no row",
       [](auto& r) { r.community.reset(); }, "federation_invalid_argument",
       "invalid argument: trust-root response carries no fenra-canonical community row beside "
       "the bundle — nothing to pin (FENRAPersist#926)"},
      {"no row, withheld",
       [](auto& r) {
         r.community.reset();
         r.community_withheld = "not a trust-root community";
       },
       "federation_invalid_argument",
       "invalid argument: trust-root response carries no fenra-canonical community row beside "
       "the bundle — nothing to pin (FENRAPersist#926); the server withheld it: not a "
       "trust-root community"},
      {"another community's row",
       [](auto& r) { r.community->community.community_key_id = "fenra-canonical2"; },
       "federation_invalid_argument",
       "invalid argument: trust-root response carries community fenra-canonical2, not "
       "fenra-canonical"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lineage::TrustRootBundleResponse response = good;
    c.change(response);
    const records::FederationError refusal =
        refusal_of([&] { lineage::pin_trust_from_bundle_response(this->peer(), response); });
    EXPECT_EQ(refusal.kind_token(), c.kind);
    if (!c.text.empty()) EXPECT_EQ(std::string(refusal.what()), c.text);
    EXPECT_TRUE(this->peer_untouched());
  }
}

// The accord withdrew N1's steward role on the serving node: the decision's evidence is served
// beside the row, re-tallied by the peer against its own seats, and the peer projects the same
// withdrawal from it.
TYPED_TEST(TrustRootBundle, AStewardWithdrawalTravelsWithItsEvidence) {
  this->found();
  const records::AccordProposal proposal = accord_proposal(
      std::string(federation::accord::kHumanityAccordFamily), "nonce-1",
      federation::accord::canonical_withdrawal_payload(
          federation::accord::withdrawal_action("steward"), "N1", std::nullopt));
  this->dir().issue_accord_nonce(proposal.family_key_id, proposal.nonce);
  this->dir().put_accord_proposal(proposal, std::nullopt);
  const std::string digest = federation::accord::compute_proposal_digest(proposal);
  std::vector<records::ThresholdMember> standing;
  for (const HybridMember* holder : {&docs().a1, &docs().b1, &docs().c1})
    standing.push_back(holder->pinned());
  for (const HybridMember* holder : {&docs().a1, &docs().b1})
    this->dir().put_accord_participation(accord_vote(*holder, proposal, records::AccordVote::yes),
                                         standing);
  const std::vector<std::string> seats = federation::accord::accord_holder_bootstrap_anchor();
  ASSERT_TRUE(federation::accord::check_role_withdrawal_authority(this->dir(), "steward", "N1",
                                                                  seats));

  const std::string text =
      lineage::write_trust_root_bundle_response(lineage::trust_root_bundle_response(this->dir()));
  const lineage::TrustRootBundleResponse response = lineage::read_trust_root_bundle_response(text);
  ASSERT_EQ(response.steward_withdrawal_evidence.size(), 1u);
  EXPECT_EQ(response.steward_withdrawal_evidence[0].proposal, proposal);
  EXPECT_EQ(response.steward_withdrawal_evidence[0].participations.size(), 2u);

  EXPECT_FALSE(this->peer().lookup_role_withdrawal("steward", "N1"));
  (void)lineage::pin_trust_from_bundle_response(this->peer(), response);
  const std::optional<records::RoleWithdrawal> projected =
      this->peer().lookup_role_withdrawal("steward", "N1");
  ASSERT_TRUE(projected);
  EXPECT_EQ(projected->authority_decision_digest, digest);
  EXPECT_FALSE(this->peer().lookup_role_withdrawal("steward", "A1"));
}

TYPED_TEST(TrustRootBundle, ARowThatDoesNotStandRootedIsWithheld) {
  // No row: the bundle alone.
  const std::string none =
      lineage::write_trust_root_bundle_response(lineage::trust_root_bundle_response(this->dir()));
  EXPECT_THAT(none, HasSubstr(R"(,"charter_root_key_id":"duduzavo-dizivo","community":null,)"
                              R"("community_member_records":[]})"));

  // A held row without a signature is no trust root: withheld with the standing's reason.
  seed(this->store_, unsigned_trust_root());
  const lineage::TrustRootBundleResponse unsigned_row = this->served();
  EXPECT_FALSE(unsigned_row.community);
  EXPECT_EQ(unsigned_row.community_withheld,
            std::optional<std::string>("the stored row carries no authority signature"));
  EXPECT_TRUE(unsigned_row.community_member_records.empty());
  EXPECT_THAT(refusal_of([&] {
                lineage::pin_trust_from_bundle_response(this->peer(), unsigned_row);
              }).what(),
              ::testing::EndsWith("; the server withheld it: the stored row carries no authority "
                                  "signature"));

  // A rooted row whose founder resigned is stored and rooted, but not served.
  this->found();
  records::SignedCommunityMembershipRevocation resignation;
  records::CommunityMembershipRevocation& body = resignation.community_membership_revocation;
  body.community_key_id = "fenra-canonical";
  body.removed_identity_key_id = "C1";
  body.removed_at = days_ago(1);
  body.effective_at = body.removed_at;
  json::Value signing = codecs::community_membership_revocation_value(body);
  signing.as_object().erase("persist_row_hash");
  const records::ThresholdSignature share = docs().c1.cosign(signing);
  resignation.authority_key_id = "C1";
  resignation.scrub_signature_classical = share.ed25519_signature_base64;
  resignation.scrub_signature_pqc = share.mldsa65_signature_base64;
  this->dir().put_community_membership_revocation(resignation);
  const lineage::TrustRootBundleResponse resigned = this->served();
  EXPECT_FALSE(resigned.community);
  EXPECT_EQ(resigned.community_withheld,
            std::optional<std::string>(
                "founder C1 is not eligible now (human, accord-conferred, not withdrawn, not "
                "resigned since seated); a founders' amendment that retires it roots the row "
                "again"));
  EXPECT_TRUE(resigned.community_member_records.empty());
}

}  // namespace
}  // namespace fenra::store::test
