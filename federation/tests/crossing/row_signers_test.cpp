// Co-signatures of a signed group row: each co-signer counted once (the primary signer never,
// a repeat never, both judged before any signature is looked at), then each verified against
// its own key record in list order.

#include "crossing/row_signers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/base/json/reader.hpp"

namespace fenra::federation::crossing {
namespace {

using records::FederationError;
using records::RosterCosignature;
using namespace testing;

// Four signers share one directory, and "A" is the primary signer in every check. The ids "b" and
// "B" differ only in case but belong to separate keys, so an id comparison that ignored case would
// show up as a false duplicate or a false match.
class CheckCosigners : public ::testing::Test {
 protected:
  CheckCosigners() : a_("A", 1), b_("b", 2), big_b_("B", 3), c_("C", 4) {
    for (const Signer* s : {&a_, &b_, &big_b_, &c_}) directory_.add_key(s->record());
  }

  RosterCosignature cosign(const Signer& s) const {
    const HybridSignature signature = s.sign(body_);
    return {s.key_id(), signature.classical, signature.pqc};
  }
  // Only the classical half is swapped, for a_'s signature over the same body; the key id and the
  // post-quantum half stay those of s. Pass a signer other than a_, because for a_ the swap puts
  // its own signature back.
  RosterCosignature forged(const Signer& s) const {
    RosterCosignature c = cosign(s);
    c.scrub_signature_classical = cosign(a_).scrub_signature_classical;
    return c;
  }

  // "ok", or the refusal as "{kind}: {text}".
  std::string outcome(std::string_view label, const std::vector<RosterCosignature>& list) {
    // Only FederationError becomes text. Another exception type escapes and fails the test instead
    // of passing for a refusal.
    try {
      check_cosigners(directory_, label, "A", body_, list);
      return "ok";
    } catch (const FederationError& error) {
      return std::string(error.kind_token()) + ": " + error.what();
    }
  }

  Signer a_, b_, big_b_, c_;
  MapDirectory directory_;
  base::json::Value body_ = base::json::parse(R"({"community_key_id":"c-1","members":["A"]})");
};

TEST_F(CheckCosigners, EachCoSignerCountsOnceBeforeAnySignatureIsRead) {
  const std::string invalid = "federation_invalid_argument: invalid argument: ";
  struct Case {
    const char* name;
    std::string label;
    std::vector<RosterCosignature> list;
    std::string outcome;
    // Key records fetched while judging the list. Zero shows the refusal came before any key was
    // looked up, even with a forgery ahead of the repeat; an accepted list costs one lookup per
    // co-signer.
    int lookups;
  };
  const std::vector<Case> cases = {
      {"none", "community", {}, "ok", 0},
      {"two distinct", "community", {cosign(b_), cosign(c_)}, "ok", 2},
      {"ids differing in case are distinct", "family", {cosign(b_), cosign(big_b_)}, "ok", 2},
      {"a repeat behind a forgery", "family", {cosign(b_), forged(c_), cosign(b_)},
       invalid + "family: duplicate co-signer b \u2014 a signature is counted once", 0},
      {"the primary signer, validly signed", "SignedFamilyMembershipWidening", {cosign(a_)},
       invalid +
           "SignedFamilyMembershipWidening: co-signer A is the primary signer \u2014 a signature "
           "is counted once",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory lives as long as the test, so its counter would otherwise carry the previous
    // case's lookups into this one.
    directory_.key_lookups = 0;
    EXPECT_EQ(outcome(c.label, c.list), c.outcome);
    EXPECT_EQ(directory_.key_lookups, c.lookups);
  }
}

// Each list has one bad entry: an id without a key record, a missing post-quantum half, a
// signature under another key's id, or a foreign classical half. The paired string is the key id
// the error must name.
TEST_F(CheckCosigners, EveryCoSignatureMustVerifyAgainstItsOwnKey) {
  RosterCosignature stranger = cosign(c_);
  stranger.authority_key_id = "D";
  RosterCosignature classical_only = cosign(c_);
  classical_only.scrub_signature_pqc.reset();
  RosterCosignature as_other_case = cosign(b_);
  as_other_case.authority_key_id = "B";  // b's signature under B's record
  const std::vector<std::pair<std::vector<RosterCosignature>, std::string>> cases = {
      {{cosign(b_), stranger}, "D"},
      {{classical_only}, "C"},
      {{as_other_case}, "B"},
      {{cosign(c_), forged(b_)}, "b"},
  };
  for (const auto& [list, failing] : cases) {
    SCOPED_TRACE(failing);
    const FederationError error =
        error_of([&] { check_cosigners(directory_, "community", "A", body_, list); });
    EXPECT_EQ(error.kind_token(), "federation_federation_tier_unverified");
    const auto* fields = error.get<records::federation_error::FederationTierUnverified>();
    // Stops the test here, since the next lines dereference the pointer.
    ASSERT_NE(fields, nullptr);
    EXPECT_EQ(fields->attestation_id, "");
    EXPECT_EQ(fields->attesting_key_id, failing);
  }
}

// Both faults are present: the primary signature covers "{}" instead of body_, and b is listed
// twice. A repeat gives federation_invalid_argument, so the unverified token shows that the
// primary was judged first.
TEST_F(CheckCosigners, AForgedPrimaryIsRefusedBeforeARepeatedCoSigner) {
  const HybridSignature other = a_.sign(base::json::parse("{}"));
  const FederationError error = error_of([&] {
    verify_row_signers(directory_, "community", body_, "A", other.classical, other.pqc,
                       {cosign(b_), cosign(b_)});
  });
  EXPECT_EQ(error.kind_token(), "federation_federation_tier_unverified");
}

}  // namespace
}  // namespace fenra::federation::crossing
