// The standing of a trust-root community and the adoption of offered chains on every backend,
// over real signed chains (Ed25519 + ML-DSA-65): the accord's seats found "fenra-canonical" over
// an unsigned held row; a standing is answered from the store's cache until its next change;
// a founder's resignation stalls it and each liveness change is recorded once as a hard case; an offered chain equal to the held one
// writes nothing, an extension writes only its new versions (whatever row hash it claims), a
// fork of a rooted trust root is refused; of two applies of one chain racing exactly one
// writes; and the trust root resolves as a community only once rooted, its signed head served
// alike by the lookup and the signed-communities feed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "federation/tests/membership/quorum_test_keys.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/membership.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/federation/founders/trust_root_refusal.hpp"
#include "fenra/federation/standing/community_liveness.hpp"
#include "fenra/federation/standing/community_roster_row.hpp"
#include "fenra/federation/standing/offered_trust_root_chain.hpp"
#include "fenra/federation/standing/standing_fingerprint.hpp"
#include "fenra/records/group_version.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/admission/attested_key.hpp"
#include "fenra/federation/lineage/community_resolution.hpp"
#include "fenra/federation/lineage/signed_chain.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/federation/community/community_amendment.hpp"
#include "fenra/federation/community/later_rules.hpp"
#include "fenra/federation/trust_root/trust_root_verdict.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/signed_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

namespace json = base::json;
namespace founders = federation::founders;
namespace standing = federation::standing;
namespace cs = records::community_standing;
using federation::membership::test::HybridMember;
using records::Cohort;
using records::FederationError;
using records::SignedCommunity;

constexpr std::string_view kCanonical = "fenra-canonical";

base::Instant days_ago(int days) {
  base::Instant t = base::Instant::now();
  t.seconds -= static_cast<std::int64_t>(days) * 86400;
  t.nanos = 0;
  return t;
}

template <typename Store>
class TrustRootStanding : public DirectoryOnBackends<Store> {
 protected:
  static void SetUpTestSuite() {
    keys_ = new std::map<std::string, HybridMember>();
    std::uint8_t seed_byte = 150;
    for (const char* id : {"f1", "f2", "f3", "n1"}) keys_->emplace(id, HybridMember(id, seed_byte++));
  }
  static void TearDownTestSuite() { delete keys_; }

  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (const char* id : {"f1", "f2", "f3"}) put_key(id);
    // The accord's seats f1, f2 and f3 found the trust root and are its founders.
    records::Family accord = family(std::string(founders::kAccordFamilyKeyId),
                                    {member("f1"), member("f2"), member("f3")});
    accord.consensus_protocol = "majority";
    this->dir().put_family_local(accord);
    records::Community held;
    held.community_key_id = std::string(kCanonical);
    held.community_name = "unsigned";
    held.consensus_protocol = "quorum:2/3";
    held.members = {{"f1", at("2026-01-01T00:00:00Z"), "founder"}};
    held.founded_at = at("2026-01-01T00:00:00Z");
    seed(this->store_, held);
  }

  void put_key(const std::string& id) {
    records::KeyRecord record = admissible(id, "agent");
    record.pubkey_ed25519_base64 = keys_->at(id).ed25519_public_base64();
    record.pubkey_ml_dsa_65_base64 = keys_->at(id).mldsa65_public_base64();
    put(this->dir(), record);
  }

  static void sign(SignedCommunity& v, const std::string& authority,
                   const std::vector<std::string>& cosigners = {}) {
    const json::Value signing = founders::community_signing_value(v.community);
    const records::ThresholdSignature own = keys_->at(authority).cosign(signing);
    v.authority_key_id = authority;
    v.scrub_signature_classical = own.ed25519_signature_base64;
    v.scrub_signature_pqc = own.mldsa65_signature_base64;
    v.cosignatures.clear();
    for (const std::string& c : cosigners) {
      const records::ThresholdSignature s = keys_->at(c).cosign(signing);
      v.cosignatures.push_back({c, s.ed25519_signature_base64, s.mldsa65_signature_base64});
    }
  }

  // The accord birth: founders f1, f2, f3 and the plain member n1, signed by two seats.
  static SignedCommunity birth(int founded_days_ago = 10) {
    SignedCommunity v;
    v.community.community_key_id = std::string(kCanonical);
    v.community.community_name = "the root";
    const base::Instant joined = days_ago(founded_days_ago);
    v.community.members = {{"f1", joined, "founder"},
                           {"f2", joined, "founder"},
                           {"f3", joined, "founder"},
                           {"n1", joined, std::nullopt}};
    v.community.founded_at = joined;
    v.community.consensus_protocol = "quorum:2/3";
    v.community.policy_blob = json::parse(
        R"({"cohort_subkind":"infrastructure","cohort_subkind_payload":{"infrastructure_constraint":)"
        R"({"admission_quorum_basis":"founders"}},"consensus_protocol_entrenched":true})");
    sign(v, "f1", {"f2"});
    return v;
  }

  // The founders' link after `prior`: renamed, naming the prior head, its proof signed by f1
  // and f2.
  static SignedCommunity link(const SignedCommunity& prior, const std::string& name,
                              base::Instant amended_at) {
    SignedCommunity next;
    next.community = prior.community;
    next.community.community_name = name;
    next.community.persist_row_hash.clear();
    next.community.prev_head_digest = founders::community_persist_row_hash(prior.community);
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
    const json::Value signed_envelope(std::move(envelope));
    next.supersede_proof = records::GroupSupersedeProof{
        founders::community_persist_row_hash(prior.community), signed_envelope,
        {keys_->at("f1").cosign(signed_envelope), keys_->at("f2").cosign(signed_envelope)}};
    sign(next, "f1");
    return next;
  }

  // The offer of a chain: its newest version carrying the earlier ones as lineage.
  static SignedCommunity offer(std::vector<SignedCommunity> chain) {
    SignedCommunity head = chain.back();
    chain.pop_back();
    head.lineage = std::move(chain);
    return head;
  }

  // f3 removes itself from the community, alone, effective at `at`.
  void resign_f3(base::Instant at) {
    records::SignedCommunityMembershipRevocation row;
    records::CommunityMembershipRevocation& body = row.community_membership_revocation;
    body.community_key_id = std::string(kCanonical);
    body.removed_identity_key_id = "f3";
    body.removed_at = at;
    body.effective_at = at;
    json::Value signing = codecs::community_membership_revocation_value(body);
    signing.as_object().erase("persist_row_hash");
    const records::ThresholdSignature share = keys_->at("f3").cosign(signing);
    row.authority_key_id = "f3";
    row.scrub_signature_classical = share.ed25519_signature_base64;
    row.scrub_signature_pqc = share.mldsa65_signature_base64;
    this->dir().put_community_membership_revocation(row);
  }

  std::size_t versions() const {
    return this->dir().list_group_versions(Cohort::community, kCanonical).size();
  }
  std::string held_name() const { return this->dir().lookup_community(kCanonical)->community_name; }

  std::vector<records::HardCaseEvent> hard_cases(std::string_view kind) const {
    return this->dir().list_hard_case_events(std::string(kind), std::nullopt);
  }

  // Founds the trust root from the unsigned held row; answers the born chain.
  SignedCommunity found() {
    const SignedCommunity v0 = birth();
    EXPECT_EQ(standing::apply_trust_root_amendment(this->dir(), v0), std::optional<std::uint32_t>(1u));
    return v0;
  }

  static std::map<std::string, HybridMember>* keys_;
};
template <typename Store>
std::map<std::string, HybridMember>* TrustRootStanding<Store>::keys_ = nullptr;

TYPED_TEST_SUITE(TrustRootStanding, AllBackends);

TYPED_TEST(TrustRootStanding, AStandingIsCachedUntilItsNextChange) {
  const base::Instant now = base::Instant::now();
  EXPECT_EQ(standing::check_community_liveness(this->dir(), "no-such-community", now),
            records::CommunityStanding(cs::Absent{}));
  EXPECT_EQ(standing::check_community_liveness(this->dir(), kCanonical, now),
            records::CommunityStanding(
                cs::NotTrustRoot{"the stored row carries no authority signature"}));

  this->found();
  const records::CommunityStanding rooted =
      standing::check_community_liveness(this->dir(), kCanonical, now);
  const auto* held = std::get_if<cs::Rooted>(&rooted);
  ASSERT_NE(held, nullptr) << records::CommunityStanding(rooted).index();
  EXPECT_EQ(held->chain.community.community_name, "the root");
  EXPECT_EQ(standing::community_anchor_family(this->dir(), kCanonical),
            std::optional<std::string>("duduzavo-dizivo"));

  // The fingerprint is the cache key: stable over an unchanged directory, moved by any absorbed
  // row (n1's key record, absent until now).
  const std::string fingerprint = standing::standing_fingerprint(this->dir(), held->chain);
  EXPECT_EQ(fingerprint.size(), 64u);
  EXPECT_EQ(standing::standing_fingerprint(this->dir(), held->chain), fingerprint);

  // A planted entry under that fingerprint answers inside [from, until) and nowhere else.
  records::StandingCache* cache = this->dir().standing_cache();
  ASSERT_NE(cache, nullptr);
  base::Instant until = now;
  until.seconds += 60;
  cache->insert_standing(fingerprint, {cs::NotTrustRoot{"planted"}, now, until});
  base::Instant inside = until;
  inside.nanos = 0;
  inside.seconds -= 1;
  EXPECT_EQ(standing::check_community_liveness(this->dir(), kCanonical, inside),
            records::CommunityStanding(cs::NotTrustRoot{"planted"}));
  EXPECT_TRUE(std::holds_alternative<cs::Rooted>(
      standing::check_community_liveness(this->dir(), kCanonical, until)));
  cache->insert_standing(fingerprint, {cs::NotTrustRoot{"planted"}, now, std::nullopt});
  this->put_key("n1");
  EXPECT_NE(standing::standing_fingerprint(this->dir(), held->chain), fingerprint);
  EXPECT_TRUE(std::holds_alternative<cs::Rooted>(
      standing::check_community_liveness(this->dir(), kCanonical, inside)));
}

TYPED_TEST(TrustRootStanding, ALivenessChangeIsRecordedOnceAsAHardCase) {
  this->found();
  base::Instant now = base::Instant::now();
  now.nanos = 120'000'000;
  // The first evaluation only observes: live, nothing recorded.
  EXPECT_TRUE(std::holds_alternative<cs::Rooted>(
      standing::check_community_liveness(this->dir(), kCanonical, now)));

  // f3 resigns: its seat no longer counts, the standing names it, and two active founders of
  // quorum:2/3 is stalled. The stall is recorded with the Unrooted reason.
  base::Instant resigned = now;
  resigned.seconds -= 10;
  resigned.nanos = 0;
  this->resign_f3(resigned);
  const records::CommunityStanding after = standing::check_community_liveness(this->dir(), kCanonical, now);
  const auto* unrooted = std::get_if<cs::Unrooted>(&after);
  ASSERT_NE(unrooted, nullptr);
  EXPECT_EQ(unrooted->reason,
            "founder f3 is not eligible now (human, accord-conferred, not withdrawn, not resigned "
            "since seated); a founders' amendment that retires it roots the row again");
  const std::vector<records::HardCaseEvent> stalls = this->hard_cases(standing::kLivenessStalled);
  ASSERT_EQ(stalls.size(), 1u);
  EXPECT_EQ(stalls[0].event_id,
            "community_liveness_stalled:fenra-canonical:" + std::to_string(now.seconds));
  EXPECT_EQ(stalls[0].target_key_id, std::optional<std::string>("fenra-canonical"));
  EXPECT_EQ(*stalls[0].detail.find("reason"), json::Value(unrooted->reason));
  EXPECT_THAT(stalls[0].detail.find("at")->as_string(), ::testing::EndsWith(".120+00:00"));

  // The same call again is answered from the cache: nothing more is recorded.
  EXPECT_EQ(standing::check_community_liveness(this->dir(), kCanonical, now), after);
  EXPECT_EQ(this->hard_cases(standing::kLivenessStalled).size(), 1u);

  // Before the resignation took effect the founders were live: the process, having seen the
  // stall, records the restoration once.
  base::Instant before = resigned;
  before.seconds -= 5;
  EXPECT_TRUE(std::holds_alternative<cs::Rooted>(
      standing::check_community_liveness(this->dir(), kCanonical, before)));
  EXPECT_TRUE(std::holds_alternative<cs::Rooted>(
      standing::check_community_liveness(this->dir(), kCanonical, before)));
  const std::vector<records::HardCaseEvent> restored =
      this->hard_cases(standing::kLivenessRestored);
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(*restored[0].detail.find("reason"),
            json::Value("the active founders reach M + 1 again"));
  EXPECT_EQ(this->hard_cases(standing::kLivenessStalled).size(), 1u);
}

TYPED_TEST(TrustRootStanding, AnOfferedChainWritesOnlyWhatItAdds) {
  const SignedCommunity v0 = this->found();
  ASSERT_EQ(this->versions(), 2u);  // the unsigned row and the birth
  const SignedCommunity v1 = this->link(v0, "one", days_ago(5));
  const SignedCommunity v2 = this->link(v1, "two", days_ago(1));

  // The held chain again, or its head alone: nothing to write.
  EXPECT_EQ(standing::apply_trust_root_amendment(this->dir(), v0), std::optional<std::uint32_t>(0u));
  EXPECT_EQ(this->versions(), 2u);

  // An extension by two, its newest row claiming a hash of its own: both written, oldest first,
  // each with its own proof as authorization; the stored hash is the recomputed one.
  SignedCommunity extension = this->offer({v0, v1, v2});
  extension.community.persist_row_hash = "forged by the peer";
  EXPECT_EQ(standing::apply_trust_root_amendment(this->dir(), extension),
            std::optional<std::uint32_t>(2u));
  EXPECT_EQ(this->held_name(), "two");
  EXPECT_EQ(this->dir().lookup_community(kCanonical)->persist_row_hash,
            founders::community_persist_row_hash(v2.community));
  const std::vector<records::GroupVersion> history =
      this->dir().list_group_versions(Cohort::community, kCanonical);
  ASSERT_EQ(history.size(), 4u);
  ASSERT_TRUE(history[2].authorization.has_value());
  EXPECT_EQ(*history[2].authorization->find("change_envelope"), v2.supersede_proof->change_envelope);
  // The held head alone is the held chain; an older prefix is no extension and is refused.
  EXPECT_EQ(standing::apply_trust_root_amendment(this->dir(), v2), std::optional<std::uint32_t>(0u));
  EXPECT_THAT(refusal_of([&] {
                standing::apply_trust_root_amendment(this->dir(), this->offer({v0, v1}));
              }).what(),
              ::testing::HasSubstr("(trust_root_chain)"));

  // An extension whose new link is broken is refused before anything is written.
  SignedCommunity bad = this->link(v2, "three", days_ago(0));
  bad.supersede_proof->quorum_signatures.pop_back();
  const FederationError short_quorum = refusal_of(
      [&] { standing::apply_trust_root_amendment(this->dir(), this->offer({v0, v1, v2, bad})); });
  EXPECT_EQ(short_quorum.kind_token(), "federation_roster_authority_unauthorized");

  // A fork of the rooted trust root is refused with its rule code and text.
  const SignedCommunity fork = this->link(v1, "fork", days_ago(0));
  const FederationError refused = refusal_of(
      [&] { standing::apply_trust_root_amendment(this->dir(), this->offer({v0, v1, fork})); });
  EXPECT_EQ(refused.kind_token(), "federation_community_consensus_protocol_violation");
  EXPECT_EQ(std::string(refused.what()),
            "hard_case:community_consensus_protocol_violation:fenra-canonical (trust_root_chain): "
            "the offered chain does not extend the version this node holds (a re-birth or a fork "
            "of a rooted trust root is refused) (VR 3.2 trust-root grade; FENRAPersist#926)");
  EXPECT_EQ(this->versions(), 4u);
  EXPECT_EQ(this->held_name(), "two");
}

TYPED_TEST(TrustRootStanding, OfTwoConcurrentAppliesOfOneChainExactlyOneWrites) {
  const SignedCommunity v0 = this->found();
  const SignedCommunity offered = this->offer({v0, this->link(v0, "one", days_ago(1))});
  constexpr int kRacers = 2;
  std::atomic<std::uint32_t> written{0};
  std::vector<std::string> failures(kRacers);
  std::latch start(kRacers);
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    racers.emplace_back([&, i] {
      start.arrive_and_wait();
      try {
        written += standing::apply_trust_root_amendment(this->dir(), offered).value_or(99u);
      } catch (const FederationError& error) {
        failures[i] = error.what();
      }
    });
  }
  for (std::thread& t : racers) t.join();
  EXPECT_THAT(failures, ::testing::Each(::testing::IsEmpty()));
  EXPECT_EQ(written.load(), 1u);
  EXPECT_EQ(this->versions(), 3u);
  EXPECT_EQ(this->held_name(), "one");
}

// The founders' rule of the roster planes, before the membership verdict: each case names the
// code it refuses with, or none when the rule lets the row through (the verdict then decides,
// and no founders' rule code may come out of it).
TYPED_TEST(TrustRootStanding, RosterPlaneRowsKeepTheFoundersRule) {
  const SignedCommunity v0 = this->found();
  const base::Instant head_at = v0.community.founded_at;
  base::Instant just_after = head_at;
  just_after.nanos += 1;
  const base::Instant now = base::Instant::now();
  using standing::RosterRowKind;
  struct Case {
    const char* name;
    records::RosterMember member;
    federation::roster::KeySet signers;
    base::Instant effective_at;
    RosterRowKind kind;
    std::string refusal;  // empty: the rule passes
  };
  const Case cases[] = {
      {"a founder widened", {"x", now, "founder"}, {"f1"}, now, RosterRowKind::Widening,
       "(founder_seat_on_plane): founder seats of a trust-root community move only through the "
       "record (a founders' amendment); the roster planes admit and remove members only (x "
       "widened)"},
      {"a listed founder widened as member", {"f2", now, "member"}, {"f1"}, now,
       RosterRowKind::Widening, "(f2 widened)"},
      {"a founder removed with a cosigner", {"f1", now, std::nullopt}, {"f1", "f2"}, now,
       RosterRowKind::Revocation, "(f1 revoked)"},
      {"a resignation at the head's instant", {"f1", head_at, std::nullopt}, {"f1"}, head_at,
       RosterRowKind::Revocation,
       "(resignation_backdated): f1's resignation is dated " + base::utc_text(head_at) +
           ", not strictly after the head's instant " + base::utc_text(head_at)},
      {"a resignation one nanosecond later", {"f1", just_after, std::nullopt}, {"f1"}, just_after,
       RosterRowKind::Revocation, ""},
      {"an ordinary member revoked", {"n1", now, std::nullopt}, {"f2", "f3"}, now,
       RosterRowKind::Revocation, ""},
      {"a member widened while live", {"x", now, "member"}, {"f1"}, now, RosterRowKind::Widening,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string outcome;
    try {
      standing::verify_community_roster_row(this->dir(), kCanonical, c.member, *c.signers.begin(),
                                            c.signers, c.effective_at, c.kind);
    } catch (const FederationError& error) {
      outcome = error.what();
    }
    if (c.refusal.empty()) {
      for (const char* code : {"founder_seat_on_plane", "resignation_backdated",
                               "liveness_stalled_non_admitting"}) {
        EXPECT_THAT(outcome, ::testing::Not(::testing::HasSubstr(code)));
      }
    } else {
      EXPECT_THAT(outcome, ::testing::HasSubstr(c.refusal));
      EXPECT_THAT(outcome, ::testing::StartsWith(
                               "hard_case:community_consensus_protocol_violation:fenra-canonical "));
    }
  }
  EXPECT_NO_THROW(standing::verify_community_roster_row(
      this->dir(), "no-such-community", {"x", now, "founder"}, "f1", {"f1"}, now,
      RosterRowKind::Widening));

  // Once f3 has resigned the trust root is stalled: no new member is admitted.
  base::Instant resigned = now;
  resigned.seconds -= 1;
  this->resign_f3(resigned);
  EXPECT_EQ(std::string(refusal_of([&] {
              standing::verify_community_roster_row(this->dir(), kCanonical, {"x", now, "member"},
                                                    "f1", {"f1"}, now, RosterRowKind::Widening);
            }).what()),
            "hard_case:community_consensus_protocol_violation:fenra-canonical "
            "(liveness_stalled_non_admitting): the trust root is stalled (active founders at or "
            "below M): valid but non-admitting (VR 3.2 T7) \u2014 x is not admitted until the "
            "margin is restored (VR 3.2 trust-root grade; FENRAPersist#926)");
}

// The rules that waited for the standing now judge by it: the supersede's trust-root standing,
// the known-subject rule of every attestation write, the verdict's community grading and the
// community amendment's trust-root branch, before and after the trust root is founded.
TYPED_TEST(TrustRootStanding, TheAdmissionRulesJudgeTheCommunityByItsStanding) {
  const Signer author("author-key", 31);
  put(this->dir(), registered_key(author));
  const auto about_root = [&](const std::string& id) {
    return records::SignedAttestation{
        signed_scores(author, id, std::string(kCanonical), microsecond_now())};
  };
  const std::string unplaced =
      "invalid argument: attested_key_id fenra-canonical resolves as neither a registered "
      "federation_keys row, a constitutional family, nor a trust-root community known to this node";

  EXPECT_EQ(federation::community::trust_root_standing(this->dir(), kCanonical,
                                                       base::Instant::now()),
            records::CommunityStanding(
                cs::NotTrustRoot{"the stored row carries no authority signature"}));
  EXPECT_EQ(std::string(refusal_of([&] { this->dir().put_attestation(about_root("a-1")); }).what()),
            unplaced);
  EXPECT_EQ(federation::trust_root::community_root_family(this->dir(), kCanonical), std::nullopt);
  EXPECT_EQ(federation::trust_root::trust_root_valid(this->dir(), "author-key", kCanonical).root_kind,
            records::RootKind::Key);

  const SignedCommunity v0 = this->found();
  EXPECT_TRUE(std::holds_alternative<cs::Rooted>(federation::community::trust_root_standing(
      this->dir(), kCanonical, base::Instant::now())));
  EXPECT_NO_THROW(this->dir().put_attestation(about_root("a-2")));
  EXPECT_EQ(federation::admission::community_root_of(this->dir(), kCanonical),
            std::optional<std::string>("duduzavo-dizivo"));
  EXPECT_EQ(federation::trust_root::trust_root_valid(this->dir(), "author-key", kCanonical).root_kind,
            records::RootKind::Community);

  // The amendment procedure: the held chain is unchanged, its extension supersedes, and a row
  // for a community not held is no amendment: its founding members must all have signed it.
  namespace community = federation::community;
  EXPECT_EQ(community::apply_community_amendment(this->dir(), v0),
            std::optional(community::AmendmentOutcome::Unchanged));
  EXPECT_EQ(community::apply_community_amendment(
                this->dir(), this->offer({v0, this->link(v0, "one", days_ago(1))})),
            std::optional(community::AmendmentOutcome::Superseded));
  SignedCommunity stranger = v0;
  stranger.community.community_key_id = "not-held";
  const records::FederationError unsigned_founder =
      refusal_of([&] { community::apply_community_amendment(this->dir(), stranger); });
  EXPECT_EQ(unsigned_founder.kind_token(), "federation_membership_acceptance_refused");
  EXPECT_THAT(unsigned_founder.what(), ::testing::HasSubstr("f3"));
  EXPECT_THAT(unsigned_founder.what(), ::testing::HasSubstr("membership_founding_member_unsigned"));
  // Founded by its two signers alone: checked, and left for the caller to insert.
  stranger.community.members.resize(2);
  this->sign(stranger, "f1", {"f2"});
  EXPECT_EQ(community::apply_community_amendment(this->dir(), stranger), std::nullopt);
  EXPECT_FALSE(this->dir().lookup_community("not-held"));
}

// Community resolution of a trust root: none while its row does not root; once rooted, founders from its head, the active others as
// members, its declaration, live while f1, f2 and f3 stand; after f3 resigns it still resolves
// (Unrooted), f3 still a founder, and no longer live. No charter declares a quorum, so nothing
// is witnessed.
TYPED_TEST(TrustRootStanding, ATrustRootResolvesFromItsVerifiedHead) {
  // The unsigned held row roots nothing: no answer although a row is stored.
  EXPECT_EQ(federation::lineage::resolve_community(this->dir(), kCanonical), std::nullopt);
  this->found();
  // The signed head is served alike by the lookup and the signed-communities feed.
  const std::optional<SignedCommunity> head = this->dir().lookup_signed_community(kCanonical);
  ASSERT_TRUE(head);
  const std::vector<records::ServedCommunity> feed =
      this->dir().list_signed_communities_since(std::nullopt, 256);
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].community, *head);
  EXPECT_TRUE(this->dir()
                  .list_signed_communities_since(
                      records::FeedPosition{feed[0].admitted_at, std::string(kCanonical)}, 256)
                  .empty());
  EXPECT_EQ(federation::lineage::load_signed_community_chain(this->dir(), kCanonical), head);

  const auto rooted = federation::lineage::resolve_community(this->dir(), kCanonical);
  ASSERT_TRUE(rooted);
  EXPECT_EQ(base::json::write_compact(federation::lineage::resolved_community_value(*rooted)),
            R"({"community_key_id":"fenra-canonical","founders":["f1","f2","f3"],)"
            R"("members":["n1"],"cohort_subkind":"infrastructure","consensus_protocol":)"
            R"("quorum:2/3","consensus_protocol_entrenched":true,"live":true,"witnessed":false,)"
            R"("unwitnessed_tail":0})");
  EXPECT_EQ(federation::lineage::trust_root_community_root(this->dir(), kCanonical),
            std::optional<std::string>(std::string(founders::kAccordFamilyKeyId)));

  base::Instant resigned = base::Instant::now();
  resigned.seconds -= 10;
  resigned.nanos = 0;
  this->resign_f3(resigned);
  const auto stalled = federation::lineage::resolve_community(this->dir(), kCanonical);
  ASSERT_TRUE(stalled);
  EXPECT_THAT(stalled->founders, ::testing::ElementsAre("f1", "f2", "f3"));
  EXPECT_FALSE(stalled->live);
}

}  // namespace
}  // namespace fenra::store::test
