// The freshness floor on every backend: a touch claim passes its admission and the clock check
// or nothing is written; an admitted claim raises the floor only when strictly later, replacing
// the whole row; racing claims leave the latest.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/roster.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/touch_claim.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

namespace json = base::json;
using federation::crossing::testing::Signer;
using records::FederationError;
using records::SignedTouchClaim;
using records::SignerForm;

// The claim's envelope with its members in key order, as the relational stores keep it.
json::Value envelope_of(const SignedTouchClaim& c, const std::string& fresh_text) {
  // The text of the instant is passed in apart from the typed field, since the signature covers
  // its spelling and not just the moment it names. The signature itself is no member, because it
  // is made over this object.
  return json::Value(json::Object{
      {"attesting_key_id", json::Value(c.attesting_key_id)},
      {"cohort_scope", json::Value(c.cohort_scope)},
      {"fresh_as_of", json::Value(fresh_text)},
      {"signer_form", json::Value(std::string(records::signer_form_token(c.signer_form)))},
      {"target_key_id", json::Value(c.target_key_id)},
      {"target_kind", json::Value(c.target_kind)},
  });
}

// Signs a copy without the co-signatures, so shares can be added or replaced later without making
// this signature stale. A change to another member of the envelope needs a new call.
void sign(SignedTouchClaim& c, const Signer& signer) {
  json::Value bare = c.signed_envelope;
  bare.as_object().erase("touch_cosignatures");
  const auto signature = signer.sign(bare);
  c.signature.ed25519_signature_base64 = signature.classical;
  c.signature.mldsa65_signature_base64 = signature.pqc;
}

// Builds a claim that agrees with itself: the typed fields first, then the envelope copied from
// them, then the signature over the envelope. The order matters, since each step reads what the
// one before it filled in. Cases that need a bad claim start from this one and break a single
// thing.
SignedTouchClaim claim(const Signer& attester, std::string target, SignerForm form,
                       base::Instant fresh_as_of, std::string scope = "community") {
  SignedTouchClaim c;
  c.target_key_id = std::move(target);
  c.target_kind = "ownership_binding";
  c.fresh_as_of = fresh_as_of;
  c.signer_form = form;
  c.attesting_key_id = attester.key_id();
  c.cohort_scope = std::move(scope);
  c.signed_envelope = envelope_of(c, base::format_rfc3339(fresh_as_of));
  sign(c, attester);
  return c;
}

// A co-signature by `signer` over the claim's touch bytes, appended to its envelope.
void cosign(SignedTouchClaim& c, const Signer& signer, std::string member_id = {}) {
  // Earlier shares are removed from the copy, so each co-signer signs the same bytes whatever the
  // order of signing.
  json::Value bare = c.signed_envelope;
  bare.as_object().erase("touch_cosignatures");
  const auto signature = signer.sign(bare);
  // The label and the signing key can differ on purpose: cosign(c, other_, "node-c") makes a share
  // that claims to be node-c's but was signed by node-o.
  records::ThresholdSignature share{member_id.empty() ? signer.key_id() : member_id,
                                    signature.classical, signature.pqc};
  json::Object& envelope = c.signed_envelope.as_object();
  // The first share creates the array and later ones are appended to it. A member already there
  // must be an array.
  if (envelope.find("touch_cosignatures") == nullptr) {
    envelope.set("touch_cosignatures", json::Value(json::Array{}));
  }
  envelope.find("touch_cosignatures")->as_array().push_back(codecs::threshold_signature_value(share));
}

// Drops what is finer than a microsecond, so 123,456,789 ns becomes 123,456,000 ns. The claim is
// compared whole after storage, and a timestamp column with microsecond resolution, such as
// PostgreSQL's, would not give the rest back.
base::Instant micros_now() {
  base::Instant now = base::Instant::now();
  now.nanos -= now.nanos % 1000;
  return now;
}

// Seconds may be negative and are widened before the multiplication. The microseconds are
// multiplied in 32 bits, so keep them to a fraction of a second: 500'000 gives 500,000,000 ns,
// which fits.
base::Instant plus(base::Instant t, std::int64_t seconds, std::uint32_t micros = 0) {
  return base::Instant::from_unix_nanos(static_cast<std::int64_t>(
      t.unix_nanos() + static_cast<__int128>(seconds) * 1'000'000'000 + micros * 1000));
}

// Must not lie ahead of the running clock by more than the tolerance, nor may the instants built
// on it up to an hour later, or the claims would be refused for their time.
const base::Instant kTen = at("2026-01-01T10:00:00Z");

// Gives each test a fresh directory and five signers, four of them registered. Tests build claims
// with the signers, put them, and look at floor() to see what was kept.
template <typename Store>
class TouchClaimsOnBackends : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    // The base SetUp may have skipped or failed the test without a usable directory, and returning
    // from it does not stop this function.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    // node-u is left out on purpose; the admission cases need an attester and a co-signer whose
    // key the directory does not know.
    for (const Signer* s : {&node_, &witness_, &cosigner_, &other_}) put(this->dir(), s->record());
  }

  // A floor is kept per target and kind. claim() writes this same kind, so the two have to change
  // together.
  std::optional<SignedTouchClaim> floor(const std::string& target = "node-a") const {
    return this->dir().lookup_freshness_floor(target, "ownership_binding");
  }

  Signer node_{"node-a", 21};
  Signer witness_{"node-w", 22};
  Signer cosigner_{"node-c", 23};
  Signer other_{"node-o", 24};
  Signer unregistered_{"node-u", 25};
};

TYPED_TEST_SUITE(TouchClaimsOnBackends, AllBackends);

TYPED_TEST(TouchClaimsOnBackends, TheFloorOnlyAdvancesAndAdvancingReplacesTheRow) {
  const SignedTouchClaim first = claim(this->node_, "node-a", SignerForm::SelfTouch, kTen);
  struct Step {
    const char* name;
    SignedTouchClaim put;
    bool not_fresher;
    SignedTouchClaim stored;
  };
  // One microsecond is enough to advance the floor. The form, scope and attester differ from the
  // first claim as well, so a store that updated only the instant would fail the comparison.
  const SignedTouchClaim later = claim(this->witness_, "node-a", SignerForm::WitnessTouch,
                                       plus(kTen, 0, 1), "family");
  // The steps build on each other: each claim meets the floor left by the step before, so their
  // order cannot change. An equal instant counts as not fresher, even when the claim differs
  // otherwise.
  const std::vector<Step> steps = {
      {"first claim", first, false, first},
      {"the same claim again", first, true, first},
      {"same instant, other form and scope",
       claim(this->witness_, "node-a", SignerForm::WitnessTouch, kTen, "family"), true, first},
      {"earlier", claim(this->node_, "node-a", SignerForm::SelfTouch, plus(kTen, -60)), true,
       first},
      {"a microsecond later, other form and scope", later, false, later},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The call returns true when the claim was not fresher and the floor stayed, and false when
    // the claim was stored.
    EXPECT_EQ(this->dir().put_touch_claim(step.put), step.not_fresher);
    EXPECT_EQ(this->floor(), step.stored);
  }
  // Other targets and kinds are their own floors; one dated years back is stored.
  EXPECT_EQ(this->dir().lookup_freshness_floor("node-a", "canonical_key"), std::nullopt);
  EXPECT_EQ(this->floor("node-c"), std::nullopt);
  // Age alone is no ground for refusal. The claim from 2019 becomes the floor of node-c because
  // there was none, and the floor of node-a is not touched.
  const SignedTouchClaim old =
      claim(this->witness_, "node-c", SignerForm::WitnessTouch, at("2019-06-01T00:00:00Z"));
  EXPECT_FALSE(this->dir().put_touch_claim(old));
  EXPECT_EQ(this->floor("node-c"), old);
  EXPECT_EQ(this->floor(), later);
}

TYPED_TEST(TouchClaimsOnBackends, AClaimAheadOfTheClockBeyondTheToleranceIsRefused) {
  // Taken before the claim is signed, so by the time of the check the clock has moved on and the
  // lead is at most 300 seconds.
  const base::Instant now = micros_now();
  const SignedTouchClaim at_limit = claim(this->node_, "node-a", SignerForm::SelfTouch,
                                          plus(now, 300));
  EXPECT_FALSE(this->dir().put_touch_claim(at_limit));
  EXPECT_EQ(this->floor(), at_limit);

  // Reads the clock again, because time spent on the first claim would eat into the half second of
  // margin. That margin must outlast the signing and the call; the lead is then still over 300
  // seconds and is reported as the whole number 300.
  const SignedTouchClaim beyond =
      claim(this->cosigner_, "node-c", SignerForm::SelfTouch, plus(micros_now(), 300, 500'000));
  const FederationError error = refusal_of([&] { this->dir().put_touch_claim(beyond); });
  EXPECT_EQ(error.kind(), FederationError::Kind::InvalidArgument);
  EXPECT_THAT(error.what(),
              ::testing::MatchesRegex(
                  "invalid argument: signed touch_claim: fresh_as_of \\S+\\+00:00 is 300s ahead "
                  "of now \\(\\S+\\+00:00\\), beyond the 300s skew tolerance .*"));
  EXPECT_THAT(error.what(), ::testing::EndsWith(
                                "\u2014 a lying clock cannot jump the freshness floor into the "
                                "future"));
  // node-c had no floor before, so an empty lookup shows that the refused claim was not written.
  EXPECT_EQ(this->floor("node-c"), std::nullopt);
}

TYPED_TEST(TouchClaimsOnBackends, AdmissionRefusalsWriteNothing) {
  using Kind = FederationError::Kind;
  const Signer& node = this->node_;
  const Signer& witness = this->witness_;
  // Builds a new valid claim on each call, so what one case breaks does not reach the next.
  auto witness_claim = [&] { return claim(witness, "node-a", SignerForm::WitnessTouch, kTen); };
  auto cosigned = [&] { return claim(witness, "node-a", SignerForm::NOfMCosigned, kTen); };
  struct Case {
    const char* name;
    std::function<SignedTouchClaim()> make;
    Kind kind;
    std::string text;
  };
  // Each case breaks one rule. Where a signed member of the envelope changes, the claim is signed
  // again, so the refusal comes from the rule under test and not from a stale signature.
  const std::vector<Case> cases = {
      {"envelope lacks a member",
       [&] {
         auto c = witness_claim();
         c.signed_envelope.as_object().erase("target_kind");
         // The signature is valid over the shortened envelope, so only the absent member is left
         // to object to.
         sign(c, witness);
         return c;
       },
       Kind::InvalidArgument, "signed touch_claim envelope missing string field `target_kind`"},
      {"typed instant altered after signing",
       [&] {
         auto c = witness_claim();
         // Only the typed field moves, by one second. The envelope and its signature still hold,
         // so the mismatch between the two is what gets refused.
         c.fresh_as_of = plus(kTen, 1);
         return c;
       },
       Kind::InvalidArgument,
       "signed touch_claim: typed fresh_as_of diverges from the signed envelope (rejected)"},
      {"envelope instant without offset",
       [&] {
         auto c = witness_claim();
         // RFC 3339 requires an offset, and without one the text does not name a single instant.
         c.signed_envelope.as_object().set("fresh_as_of", json::Value("2026-01-01T10:00:00"));
         sign(c, witness);
         return c;
       },
       Kind::InvalidArgument, "signed touch_claim envelope `fresh_as_of` not RFC-3339: "},
      {"typed signer form altered",
       [&] {
         auto c = witness_claim();
         c.signer_form = SignerForm::NOfMCosigned;
         return c;
       },
       Kind::InvalidArgument,
       "signed touch_claim: typed signer_form diverges from the signed envelope (rejected)"},
      {"scope outside the vocabulary",
       [&] { return claim(witness, "node-a", SignerForm::WitnessTouch, kTen, "planet"); },
       Kind::CohortScopeRejected, ""},
      {"unregistered attester",
       [&] { return claim(this->unregistered_, "node-a", SignerForm::WitnessTouch, kTen); },
       Kind::SignatureInvalid,
       "signed touch_claim: attesting_key_id node-u is not a registered federation key"},
      {"signed by another key",
       [&] {
         auto c = witness_claim();
         // The envelope still names node-w as attester, so the check runs against node-w's key and
         // fails on node-o's signature.
         sign(c, this->other_);
         return c;
       },
       Kind::SignatureInvalid,
       "signed touch_claim for (node-a, ownership_binding) not authentic (hybrid 1-of-1 over "
       "JCS(envelope) failed against the pinned key of node-w)"},
      {"witness of itself",
       [&] { return claim(node, "node-a", SignerForm::WitnessTouch, kTen); },
       Kind::SignatureInvalid,
       "signed touch_claim: signer_form WitnessTouch requires an attester independent of the "
       "touched target node-a \u2014 a witness cannot be the thing it witnesses"},
      {"self touch by an unrelated key",
       [&] { return claim(this->other_, "node-a", SignerForm::SelfTouch, kTen); },
       Kind::SignatureInvalid, "signed touch_claim: signer node-o is neither identity node-a"},
      {"co-signed without a set", cosigned, Kind::SignatureInvalid,
       "signed touch_claim: signer_form NOfMCosigned requires a `touch_cosignatures` co-signature "
       "set in the signed envelope"},
      {"co-signature set not an array",
       [&] {
         auto c = cosigned();
         // No new signature is needed here or in the cases below, because the co-signature set is
         // not part of the signed bytes.
         c.signed_envelope.as_object().set("touch_cosignatures", json::Value("x"));
         return c;
       },
       Kind::InvalidArgument,
       "signed touch_claim: `touch_cosignatures` is not a threshold-signature array: invalid "
       "type: string \"x\", expected a sequence"},
      {"empty co-signature set",
       [&] {
         auto c = cosigned();
         // An empty set has a different error from a missing one: it passes the check for presence
         // and then fails the count with 0.
         c.signed_envelope.as_object().set("touch_cosignatures", json::Value(json::Array{}));
         return c;
       },
       Kind::SignatureInvalid,
       "signed touch_claim: NOfMCosigned needs >= 1 distinct valid co-signer(s) beyond the "
       "primary attester; got 0"},
      {"only the attester co-signs",
       [&] {
         auto c = cosigned();
         // The attester's own share is valid but does not count, so the number of co-signers stays
         // at 0.
         cosign(c, witness);
         return c;
       },
       Kind::SignatureInvalid,
       "signed touch_claim: NOfMCosigned needs >= 1 distinct valid co-signer(s) beyond the "
       "primary attester; got 0"},
      {"the target co-signs after a valid co-signer",
       [&] {
         auto c = cosigned();
         cosign(c, this->cosigner_);
         // node-c's share already meets the minimum of one, and the claim is still refused. The
         // check has to look at every share and not stop once it has enough.
         cosign(c, node);
         return c;
       },
       Kind::SignatureInvalid,
       "signed touch_claim: NOfMCosigned co-signer node-a is the touched target \u2014 "
       "independence required"},
      {"an unregistered co-signer beside a valid one",
       [&] {
         auto c = cosigned();
         cosign(c, this->cosigner_);
         // The same holds for an unknown key: one bad share sinks the claim, it is not simply left
         // uncounted.
         cosign(c, this->unregistered_);
         return c;
       },
       Kind::SignatureInvalid,
       "signed touch_claim: NOfMCosigner node-u is not a registered federation key"},
      {"a co-signature by another key",
       [&] {
         auto c = cosigned();
         // The label decides which key the share is checked against, so node-o's signature fails
         // under node-c's name.
         cosign(c, this->other_, "node-c");
         return c;
       },
       Kind::SignatureInvalid,
       "signed touch_claim: NOfMCosigner node-c's signature is not authentic over the touch "
       "envelope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FederationError error = refusal_of([&] { this->dir().put_touch_claim(c.make()); });
    EXPECT_EQ(error.kind(), c.kind) << error.what();
    EXPECT_THAT(error.what(), ::testing::HasSubstr(c.text));
    // Every case targets node-a, which has no floor until the loop is over, so a write by one of
    // them would show up here.
    EXPECT_EQ(this->floor(), std::nullopt);
  }

  // Co-signatures ride outside the signed bytes: a counted co-signer, repeated, and the
  // attester's own share admit the claim without re-signing it.
  SignedTouchClaim admitted = cosigned();
  // Three shares from two keys: the attester's is not counted and node-c's counts once, which
  // leaves one and just meets the minimum.
  cosign(admitted, witness);
  cosign(admitted, this->cosigner_);
  cosign(admitted, this->cosigner_);
  EXPECT_FALSE(this->dir().put_touch_claim(admitted));
  EXPECT_EQ(this->floor(), admitted);
  // The same instant spelled with another offset binds the typed instant; a self touch by the
  // target itself is admitted.
  SignedTouchClaim offset = claim(node, "node-a", SignerForm::SelfTouch, plus(kTen, 3600));
  // 13:00 at +02:00 is 11:00 UTC, the typed instant of 10:00 plus 3600 seconds. The text is part
  // of the signed bytes, so the claim is signed again after the change.
  offset.signed_envelope.as_object().set("fresh_as_of", json::Value("2026-01-01T13:00:00+02:00"));
  sign(offset, node);
  EXPECT_FALSE(this->dir().put_touch_claim(offset));
  EXPECT_EQ(this->floor()->fresh_as_of, plus(kTen, 3600));
}

TYPED_TEST(TouchClaimsOnBackends, RacingClaimsLeaveTheLatest) {
  std::vector<SignedTouchClaim> claims;
  for (int i = 0; i < 8; ++i) {
    // Since 5 and 8 share no factor, the offsets run 0, 5, 2, 7, 4, 1, 6, 3, each value once. The
    // latest claim is the fourth to start, so a store that kept whichever was written last could
    // fail.
    claims.push_back(claim(this->witness_, "node-a", SignerForm::WitnessTouch,
                           plus(kTen, (i * 5) % 8)));
  }
  std::vector<std::thread> threads;
  for (const SignedTouchClaim& c : claims) {
    // Each thread refers to an element of claims, so the vector must not change until the joins
    // are done. The result is dropped because whether a claim was fresher depends on the order the
    // threads ran in.
    threads.emplace_back([&] { (void)this->dir().put_touch_claim(c); });
  }
  for (std::thread& t : threads) t.join();
  // Read only after all the joins, when no write can still be under way.
  ASSERT_TRUE(this->floor().has_value());
  EXPECT_EQ(this->floor()->fresh_as_of, plus(kTen, 7));
}

// Limited to the relational stores because the stored row is spoiled with SQL.
template <typename Store>
class StoredFloorsOnRelationalBackends : public TouchClaimsOnBackends<Store> {};
TYPED_TEST_SUITE(StoredFloorsOnRelationalBackends, RelationalBackends);

// A stored signer form that is not one of the three tokens fails the lookup with the backend's
// text; the row stays as it is.
TYPED_TEST(StoredFloorsOnRelationalBackends, AnUnknownStoredSignerFormFailsTheLookup) {
  // Puts down the one row that the UPDATE below spoils. With no WHERE clause it changes the whole
  // table, which here is that row.
  ASSERT_FALSE(this->dir().put_touch_claim(
      claim(this->node_, "node-a", SignerForm::SelfTouch, kTen)));
  std::string expected;
  if constexpr (std::is_same_v<TypeParam, SqliteStore>) {
    this->store_.backend->run_writer_task([](sqlite::Connection& writer) {
      writer.prepare_uncached("UPDATE freshness_floor SET signer_form = 'SelfTouch'").run();
    });
    // The backends word the failure differently, so each branch sets its own expected text, which
    // is compared whole.
    expected = "backend: lookup_freshness_floor: unknown freshness_floor.signer_form \"SelfTouch\"";
  } else {
    this->store_.scratch->connect().exec(
        "UPDATE fenralens.freshness_floor SET signer_form = 'SelfTouch'");
    expected = "backend: freshness_floor.signer_form has an unknown token: \"SelfTouch\"";
  }
  // The second lookup shows that the first neither repaired nor removed the bad row.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const FederationError error = refusal_of([&] { (void)this->floor(); });
    EXPECT_EQ(error.kind(), FederationError::Kind::Backend);
    EXPECT_EQ(std::string(error.what()), expected);
  }
}

}  // namespace
}  // namespace fenra::store::test
