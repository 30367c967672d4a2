// Widening a row already in the mesh, on every backend, with rows signed by real Ed25519 +
// ML-DSA-65 keys: a federation-tier prior is republished by its author as a `supersedes` at a
// wider audience; the widening is stored beside the untouched prior and reported crossed. Each
// refusal (of the widening rule, of the description, of the write-scope gate) leaves nothing
// written.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "federation/src/crossing/crossing_description.hpp"
#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/mesh_crossing.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/signed_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;
using records::Attestation;
using records::FederationError;

// Both the prior's body and the widening's body carry this value, and described() derives the
// information type from it, so the claim and its description stay in step when it changes.
constexpr std::string_view kDimension = "trust:x:v1";

// Alice authors the prior and bob is its subject. Bob's key is registered too, so a widening
// signed by him comes from a known key and differs from alice's only in who the author is.
template <typename Store>
class WidenAudience : public DirectoryOnBackends<Store> {
 protected:
  WidenAudience() : alice_("alice-key", 1), bob_("bob-key", 2) {}

  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it has to
    // be checked here before the directory is used.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (const Signer* signer : {&alice_, &bob_}) {
      // The record from admissible() supplies the other fields, and both public keys are then
      // replaced by the signer's own. Without that replacement the registered keys would not be
      // the ones that signed the rows below.
      records::KeyRecord record = admissible(signer->key_id());
      const records::KeyRecord pinned = signer->record();
      record.pubkey_ed25519_base64 = pinned.pubkey_ed25519_base64;
      record.pubkey_ml_dsa_65_base64 = pinned.pubkey_ml_dsa_65_base64;
      put(this->dir(), record);
    }
    // Read once per test, so the prior's asserted_at, the widening's copy of it and the widening's
    // widened_at all derive from one instant.
    now_ = microsecond_now();
  }

  // A federation-tier claim by alice about bob at `scope`, stored through the gated write.
  Attestation stored_prior(std::string scope) const {
    // The id is fixed, so a test can store one prior only; the fixture's other helpers and the
    // expected refusal texts rely on "a-prior".
    Attestation row;
    row.attestation_id = "a-prior";
    row.attested_key_id = bob_.key_id();
    row.attestation_type = "scores";
    row.asserted_at = now_;
    row.cohort_scope = std::move(scope);
    Object extra;
    extra.push_back("dimension", Value(std::string(kDimension)));
    extra.push_back("note", Value("n"));
    row = signed_as(alice_, std::move(row), extra);
    this->dir().put_attestation(records::SignedAttestation{row});
    // The row is read back instead of returning the local one, so a later equality check compares
    // two reads of the directory and covers whatever the write filled in.
    return *this->dir().get_attestation(row.attestation_id);
  }

  // The widening of `prior` at `scope` signed by `signer`, its body the prior's plus `extra`:
  // the same claim and instant, naming the prior, listing "cohort_scope" as what changed.
  Attestation widening(const Attestation& prior, std::string scope, const Signer& signer,
                       Object extra = {}) const {
    // This only builds and signs the row; nothing is stored until widen_audience is called. Every
    // widening has the id "a-wide", which is the id the tests look up to see whether anything was
    // written.
    Attestation row;
    row.attestation_id = "a-wide";
    row.attested_key_id = prior.attested_key_id;
    row.attestation_type = "supersedes";
    row.asserted_at = prior.asserted_at;
    row.cohort_scope = std::move(scope);
    row.subject_key_ids = prior.subject_key_ids;
    Object body;
    // The dimension and the note repeat what stored_prior put in the prior's body. The two places
    // must match, because a differing member is refused as re-authoring the claim, as the "changed
    // member" case shows.
    body.push_back("dimension", Value(std::string(kDimension)));
    body.push_back("note", Value("n"));
    body.push_back("references_attestation_id", Value(prior.attestation_id));
    body.push_back("widened_at", Value(base::format_rfc3339(now_)));
    body.push_back("differs_in", Value(Array{Value("cohort_scope")}));
    // Members are set, not appended, so `extra` can replace a default as well as add to it:
    // {"note": "changed"} overwrites the "n" above, while a community_key_id is simply added. This
    // happens before signing, so the signature covers the altered body.
    for (const auto& member : extra.members()) body.set(member.first, member.second);
    return signed_as(signer, std::move(row), body);
  }

  // What a truthful caller states: the widening's audience and sender, the claim's lifecycle
  // and content.
  static records::ContextualIntegrity described(const Attestation& prior, const Attestation& wide,
                                                records::Audience audience) {
    // The description starts from the widening row, and the four assignments below then replace
    // what must come from elsewhere. The widening is a `supersedes` row, so the lifecycle and the
    // content hash are taken from the prior, whose claim is being carried to the new audience.
    records::ContextualIntegrity ci = federation::crossing::testing::truthful(wide);
    ci.recipient_see = std::move(audience);
    ci.information_type = federation::crossing::attestation_type_class(kDimension);
    ci.temporal_lifecycle = {prior.asserted_at, prior.expires_at};
    ci.content = records::content_ref::Sha256Hex{prior.original_content_hash};
    return ci;
  }

  // Runs a widening that is expected to fail and hands back the error for the caller to inspect.
  // Only a FederationError is caught; any other exception escapes and fails the test.
  FederationError refusal(const Attestation& prior, const Attestation& wide,
                          const records::ContextualIntegrity& ci) const {
    try {
      this->dir().widen_audience(prior.attestation_id, ci, records::SignedAttestation{wide});
    } catch (const FederationError& error) {
      return error;
    }
    // An accepted widening is recorded as a non-fatal failure, since a function that returns a
    // value cannot use the ASSERT macros. The error returned next merely lets the caller go on to
    // its own checks.
    ADD_FAILURE() << "the widening was accepted";
    return FederationError::backend("accepted");
  }

  Signer alice_, bob_;
  base::Instant now_;
};

TYPED_TEST_SUITE(WidenAudience, AllBackends);

// The plain successful path: species to federation, same author, body unchanged and a description
// that matches. The refusal tests below each depart from this shape.
TYPED_TEST(WidenAudience, AWideningIsStoredBesideTheUntouchedPriorAndReportedCrossed) {
  const Attestation prior = this->stored_prior("species");
  const Attestation wide = this->widening(prior, "federation", this->alice_);
  const records::MeshCrossingOutcome outcome = this->dir().widen_audience(
      prior.attestation_id, this->described(prior, wide, records::audience::Federation{}),
      records::SignedAttestation{wide});

  // get_if yields null when the outcome holds another alternative, so the assertion must stop the
  // test before the pointer is dereferenced.
  const auto* crossed = std::get_if<records::MeshCrossing>(&outcome);
  ASSERT_NE(crossed, nullptr);
  EXPECT_EQ(crossed->attestation_id, "a-wide");
  EXPECT_EQ(crossed->audience, records::Audience(records::audience::Federation{}));
  EXPECT_EQ(crossed->custody, records::CrossingCustody(records::crossing_custody::ActorSigned{}));
  EXPECT_TRUE(crossed->replicates.discoverable);
  // Zero is allowed because the prior was asserted at the instant read in SetUp, which can fall
  // within the same millisecond as the crossing.
  EXPECT_GE(crossed->age_at_crossing_ms, 0);

  const std::optional<Attestation> stored = this->dir().get_attestation("a-wide");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->tier, "federation");
  EXPECT_EQ(stored->cohort_scope, "federation");
  EXPECT_EQ(stored->attestation_envelope, wide.attestation_envelope);
  EXPECT_EQ(stored->scrub_key_id, this->alice_.key_id());
  // Compares the whole row with the copy read before the widening, so a change to any compared
  // field of the prior would show, not just a change of scope.
  EXPECT_EQ(this->dir().get_attestation("a-prior"), prior);
}

// Each case breaks one thing about an otherwise acceptable widening of the same species prior, so
// the expected kind shows which check refused it.
TYPED_TEST(WidenAudience, RefusalsWriteNothing) {
  const Attestation prior = this->stored_prior("species");
  struct Case {
    std::string name;
    Attestation wide;
    std::optional<records::Audience> stated;  // none: the widening's own audience
    FederationError::Kind kind;
    std::string text;
  };
  // Replaces the prior's note "n" without declaring it in differs_in, which turns the widening
  // into a new claim.
  Object changed;
  changed.push_back("note", Value("changed"));
  // Here the body still equals the prior's; only the differs_in list is altered, by naming the
  // dimension next to the scope. Listing it is enough to be refused.
  Object stripped_protected;
  stripped_protected.push_back("differs_in",
                               Value(Array{Value("cohort_scope"), Value("/dimension")}));
  // The first two cases show that wider is meant strictly: from species, both community and
  // species itself are refused. In the last case the row says federation while the description
  // says biosphere, so the row alone is acceptable and only the description disagrees with it.
  const Case cases[] = {
      {"narrower", this->widening(prior, "community", this->alice_),
       records::Audience(records::audience::Community{"c-1"}),
       FederationError::Kind::AudienceNotWider,
       "widening of a-prior: requested audience \"community\" is not strictly wider than the "
       "prior's \"species\" (VR 4.4.3.3.1 \u2014 a supersedes widens; to narrow, withdraw)"},
      {"same scope", this->widening(prior, "species", this->alice_),
       records::Audience(records::audience::Species{}), FederationError::Kind::AudienceNotWider,
       "widening of a-prior: requested audience \"species\" is not strictly wider than the prior's "
       "\"species\" (VR 4.4.3.3.1 \u2014 a supersedes widens; to narrow, withdraw)"},
      {"another author", this->widening(prior, "federation", this->bob_), std::nullopt,
       FederationError::Kind::CustodyIsNotTheActor, ""},
      {"changed member", this->widening(prior, "federation", this->alice_, changed), std::nullopt,
       FederationError::Kind::WideningReAuthors,
       "widening of a-prior re-authors `note` \u2014 a supersedes that widens the audience "
       "carries the prior's body unchanged except for members it declares stripped in "
       "`differs_in`; anything else is a new claim, not a widening"},
      {"protected strip", this->widening(prior, "federation", this->alice_, stripped_protected),
       std::nullopt, FederationError::Kind::WideningMalformed,
       "widening of a-prior is malformed: `differs_in` lists protected member \"/dimension\"; a "
       "widening never strips it"},
      {"misdescribed", this->widening(prior, "federation", this->alice_),
       records::Audience(records::audience::Biosphere{}),
       FederationError::Kind::ContextualIntegrityMismatch, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fallback is federation because each case without a stated audience builds its widening
    // at that scope, which keeps the description truthful there.
    const records::ContextualIntegrity ci = this->described(
        prior, c.wide, c.stated.value_or(records::Audience(records::audience::Federation{})));
    const FederationError error = this->refusal(prior, c.wide, ci);
    EXPECT_EQ(error.kind(), c.kind) << error.what();
    // An empty text means that only the kind is checked for that case.
    if (!c.text.empty()) {
      EXPECT_EQ(std::string(error.what()), c.text);
    }
    // All cases share the one id, so this also confirms that no earlier case left a row behind for
    // the next one to meet.
    EXPECT_FALSE(this->dir().get_attestation("a-wide").has_value());
  }
}

// The widening and its description are the accepted ones from the first test; only the id passed
// as the prior is changed. The call is made directly because refusal() passes the id of the prior
// it is given.
TYPED_TEST(WidenAudience, ALocalOrMissingPriorIsRefusedFirst) {
  const Attestation prior = this->stored_prior("species");
  const Attestation wide = this->widening(prior, "federation", this->alice_);
  const auto ci = this->described(prior, wide, records::audience::Federation{});
  try {
    this->dir().widen_audience("a-none", ci, records::SignedAttestation{wide});
    ADD_FAILURE() << "a missing prior was accepted";
  } catch (const FederationError& error) {
    EXPECT_EQ(error.kind(), FederationError::Kind::InvalidArgument);
    EXPECT_STREQ(error.what(), "invalid argument: widen_audience: prior row a-none does not exist");
  }
}

// The prior is at self scope so that community counts as wider and the widening rule lets the row
// through to the gate. The community "c-unknown" is named alike in the body and in the
// description, and this test never registers it.
TYPED_TEST(WidenAudience, TheWriteScopeGateRefusesAnUnheldCommunity) {
  const Attestation prior = this->stored_prior("self");
  Object target;
  target.push_back("community_key_id", Value("c-unknown"));
  const Attestation wide = this->widening(prior, "community", this->alice_, target);
  const FederationError error = this->refusal(
      prior, wide, this->described(prior, wide, records::audience::Community{"c-unknown"}));
  EXPECT_EQ(error.kind(), FederationError::Kind::WriteScopeRefused) << error.what();
  // Searching backwards from position 0 can only match at the start, so this tests the prefix and
  // leaves the rest of the message free.
  EXPECT_EQ(std::string(error.what()).rfind("write-path cohort_scope refused: ", 0), 0u)
      << error.what();
  EXPECT_FALSE(this->dir().get_attestation("a-wide").has_value());
}

}  // namespace
}  // namespace fenra::store::test
