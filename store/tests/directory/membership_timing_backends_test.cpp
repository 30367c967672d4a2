// The future-dating limit of replicated community membership changes on the three backends: a
// signed widening or revocation dated more than 60 seconds after the store's clock is refused
// with its own words and stores nothing; one within the allowance, or in the past, is stored.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/codecs/membership.hpp"
#include "fenra/federation/community_dek/cascade_directory.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/membership.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::crossing::testing::Signer;
using records::FederationError;
using ::testing::IsEmpty;

template <typename Store>
class MembershipTiming : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    seed_rows();
  }

  // The signers' keys, and the community "com" founded by alice.
  void seed_rows() {
    for (const Signer* s : {&alice_, &bob_}) {
      records::KeyRecord record = admissible(s->key_id());
      const records::KeyRecord pinned = s->record();
      record.pubkey_ed25519_base64 = pinned.pubkey_ed25519_base64;
      record.pubkey_ml_dsa_65_base64 = pinned.pubkey_ml_dsa_65_base64;
      test::put(this->dir(), record);
    }
    records::Community c;
    c.community_key_id = "com";
    c.community_name = "the com";
    c.consensus_protocol = "founder_only";
    c.members = {{"alice", at("2026-01-02T00:00:00Z"), "founder"}};
    c.founded_at = at("2026-01-01T00:00:00Z");
    seed(this->store_, c);
  }

  static base::json::Value signing(base::json::Value value) {
    value.as_object().erase("persist_row_hash");
    return value;
  }

  records::SignedCommunityMembershipWidening widening(base::Instant effective_at) const {
    records::SignedCommunityMembershipWidening out;
    out.community_membership_widening = {"com", "bob", effective_at, effective_at, std::nullopt,
                                         ""};
    const auto signature = alice_.sign(
        signing(codecs::community_membership_widening_value(out.community_membership_widening)));
    out.authority_key_id = alice_.key_id();
    out.scrub_signature_classical = signature.classical;
    out.scrub_signature_pqc = signature.pqc;
    return out;
  }

  records::SignedCommunityMembershipRevocation revocation(base::Instant effective_at) const {
    records::SignedCommunityMembershipRevocation out;
    out.community_membership_revocation = {"com", "bob", effective_at, effective_at, "left", {},
                                           ""};
    const auto signature = alice_.sign(signing(
        codecs::community_membership_revocation_value(out.community_membership_revocation)));
    out.authority_key_id = alice_.key_id();
    out.scrub_signature_classical = signature.classical;
    out.scrub_signature_pqc = signature.pqc;
    return out;
  }

  Signer alice_{"alice", 2}, bob_{"bob", 3};
};

TYPED_TEST_SUITE(MembershipTiming, AllBackends);

TYPED_TEST(MembershipTiming, ChangesDatedBeyondTheAllowanceAreRefusedAndStoreNothing) {
  const base::Instant now = base::Instant::now();
  const auto ahead = [&](std::int64_t seconds) {
    return base::Instant{now.seconds + seconds, now.nanos};
  };
  struct Case {
    const char* name;
    base::Instant effective_at;
    bool refused;
  };
  // The store reads its own clock, later than `now`: the cases stay clear of the boundary,
  // which the checks' own test pins to the nanosecond.
  const Case cases[] = {
      {"two minutes ahead", ahead(120), true},
      {"an hour ahead", ahead(3600), true},
      {"thirty seconds ahead", ahead(30), false},
      {"a year in the past", ahead(-365 * 86'400), false},
  };
  std::size_t widenings = 0;
  std::size_t revocations = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto offered_widening = this->widening(c.effective_at);
    const auto offered_revocation = this->revocation(c.effective_at);
    if (!c.refused) {
      this->dir().put_community_membership_widening(offered_widening);
      this->dir().put_community_membership_revocation(offered_revocation);
      EXPECT_EQ(this->dir().list_community_membership_widenings_for("com").size(), ++widenings);
      EXPECT_EQ(this->dir().list_community_membership_revocations_for("com").size(),
                ++revocations);
      continue;
    }
    const std::string when = base::utc_text(c.effective_at);
    const FederationError widening_error =
        refusal_of([&] { this->dir().put_community_membership_widening(offered_widening); });
    EXPECT_EQ(widening_error.kind_token(), "federation_invalid_argument");
    EXPECT_EQ(std::string(widening_error.what()),
              "invalid argument: community membership widening effective_at " + when +
                  " is future-dated (> now + 60s)");
    const FederationError revocation_error =
        refusal_of([&] { this->dir().put_community_membership_revocation(offered_revocation); });
    EXPECT_EQ(revocation_error.kind_token(), "federation_invalid_argument");
    EXPECT_EQ(std::string(revocation_error.what()),
              "invalid argument: community membership revocation effective_at " + when +
                  " is future-dated (> now + 60s); community removal is immediate for "
                  "forward-secrecy (SecReview F4)");
    EXPECT_EQ(this->dir().list_community_membership_widenings_for("com").size(), widenings);
    EXPECT_EQ(this->dir().list_community_membership_revocations_for("com").size(), revocations);
  }
}

TYPED_TEST(MembershipTiming, ARefusedRemovalLeavesNoRemovalInEffect) {
  // The removal the next seal compares its epoch with: none after the refusal, the accepted
  // one after it.
  const base::Instant now = base::Instant::now();
  const auto latest_removal = [&] {
    return federation::community_dek::community_cascade_directory(
               this->dir(), *this->dir().lookup_community("com"))
        .latest_removal_at;
  };
  EXPECT_THROW(this->dir().put_community_membership_revocation(
                   this->revocation(base::Instant{now.seconds + 120, 0})),
               FederationError);
  EXPECT_EQ(latest_removal(), std::nullopt);
  EXPECT_THAT(this->dir().list_hard_case_events(std::nullopt, std::nullopt), IsEmpty());
  const base::Instant past{now.seconds - 10, 0};
  this->dir().put_community_membership_revocation(this->revocation(past));
  EXPECT_EQ(latest_removal(), past);
}

// The memory store on a clock the test drives: a row this node already holds is settled as held
// before the limit is checked, so its re-offer succeeds however far ahead it now lies; a row not
// held, dated as far ahead, is refused.
class MembershipTimingOnADrivenClock : public MembershipTiming<MemoryStore> {
 protected:
  void SetUp() override {
    memory::MemoryBackendOptions options;
    options.clock = [this] { return now_; };
    store_.backend = std::make_shared<memory::MemoryBackend>(std::move(options));
    auto opened = memory::MemoryDirectory::create(store_.backend);
    store_.directory = opened.get();
    directory_ = std::move(opened);
    seed_rows();
  }
  base::Instant now_ = at("2026-05-01T12:00:00Z");
};

TEST_F(MembershipTimingOnADrivenClock, AHeldRowIsSettledBeforeTheLimitIsChecked) {
  const base::Instant effective_at = at("2026-05-01T12:00:50Z");
  auto widening = this->widening(effective_at);
  auto revocation = this->revocation(effective_at);
  dir().put_community_membership_widening(widening);
  dir().put_community_membership_revocation(revocation);
  // Offered again as a peer holds them: with the row hash the store computed.
  widening.community_membership_widening.persist_row_hash =
      dir().list_community_membership_widenings_for("com").at(0).persist_row_hash;
  revocation.community_membership_revocation.persist_row_hash =
      dir().list_community_membership_revocations_for("com").at(0).persist_row_hash;
  now_ = at("2026-05-01T11:59:00Z");  // the rows now lie 110 seconds ahead
  EXPECT_NO_THROW(dir().put_community_membership_widening(widening));
  EXPECT_NO_THROW(dir().put_community_membership_revocation(revocation));
  EXPECT_EQ(dir().list_community_membership_widenings_for("com").size(), 1u);
  EXPECT_EQ(dir().list_community_membership_revocations_for("com").size(), 1u);
  // A row not held, dated a second later: refused, and nothing more is stored.
  const auto later = this->revocation(at("2026-05-01T12:00:51Z"));
  EXPECT_EQ(refusal_of([&] { dir().put_community_membership_revocation(later); }).kind_token(),
            "federation_invalid_argument");
  EXPECT_EQ(dir().list_community_membership_revocations_for("com").size(), 1u);
}

}  // namespace
}  // namespace fenra::store::test
