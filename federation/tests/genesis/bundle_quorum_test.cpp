// The holder quorum of a genesis bundle over a directory pinning real hybrid holder keys made
// here, with test seats stood in for the built-in seed: the threshold this node requires, each
// refusal in check order with its text, and errors that are not refusals.

#include <gtest/gtest.h>

#include <functional>

#include "federation/tests/rooting/rooting_test_support.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/genesis/bundle.hpp"

namespace fenra::federation::genesis {
namespace {

using records::FederationError;
using rooting::testing::HybridMember;
using rooting::testing::KeysDirectory;

struct Holders {
  HybridMember a{"A1", 21}, b{"B1", 22}, c{"C1", 23}, d{"D1", 24};
};
// The members are built once, at the first call, and live until the program ends. The tables below
// can therefore hold plain pointers to them, and the keys pinned in a directory match those that
// sign.
const Holders& holders() {
  static const Holders h;
  return h;
}

// Both the directory and the bundle's holder list are filled from this record. It carries the
// identity type "steward" because an "accord_holder" record is refused without attestation
// evidence, as the last refusal case shows.
records::KeyRecord pinned(const HybridMember& m) {
  records::KeyRecord r;
  r.key_id = m.key_id();
  r.pubkey_ed25519_base64 = m.ed25519_public_base64();
  r.pubkey_ml_dsa_65_base64 = m.mldsa65_public_base64();
  r.identity_type = "steward";
  return r;
}

// Lists only A1 and B1 as holders and carries no authorizations, which each test adds. Signatures
// from C1 and D1 still count in the quorum table, so being seated and pinned decides, not being
// listed here.
records::GenesisBundle bundle(const std::string& protocol) {
  records::GenesisBundle b;
  b.version = 1;
  b.family_key_id = "duduzavo-dizivo";
  b.consensus_protocol = protocol;
  b.produced_at = "2026-05-01T00:00:00Z";
  b.holders = {{pinned(holders().a)}, {pinned(holders().b)}};
  return b;
}

// Signs the digest of the bundle as it stands at the call, so a test that edits the bundle
// afterwards may need fresh signatures. Callers add authorizations one after another and expect
// them all to verify, which holds only while the digest leaves the authorization list out.
records::GenesisAuthorization authorize(const HybridMember& m, const records::GenesisBundle& b) {
  const auto digest = authorization_digest(b);
  const records::ThresholdSignature share = m.share(digest);
  return {m.key_id(), share.ed25519_signature_base64, *share.mldsa65_signature_base64};
}

// Pins all four members, D1 included, so a refusal of D1 comes from the seats and not from a
// failed lookup.
KeysDirectory directory() {
  KeysDirectory d;
  const Holders& h = holders();
  for (const auto* m : {&h.a, &h.b, &h.c, &h.d}) d.add(pinned(*m));
  return d;
}

// Returns the refusal's text, or "accepted" when the call returns. An error of another kind fails
// the token check here but still hands back its text, and an exception of another type passes
// through to the test.
std::string refusal_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const FederationError& e) {
    EXPECT_EQ(e.kind_token(), "federation_genesis_bundle_invalid");
    return e.what();
  }
  return "accepted";
}

TEST(ParseGenesisQuorum, ReadsOnlyTheExactForm) {
  using Pair = std::pair<std::uint64_t, std::uint64_t>;
  // One plus sign and leading zeros are read, while spaces, a minus sign, a missing number or
  // trailing text give no value. The two long numbers sit on either side of the 64-bit limit:
  // 18446744073709551615 is the largest value that fits, and one more must be rejected, not
  // wrapped to 0.
  const std::pair<const char*, std::optional<Pair>> cases[] = {
      {"quorum:2/3", Pair{2, 3}},
      {"quorum:+2/+3", Pair{2, 3}},
      {"quorum:002/3", Pair{2, 3}},
      {"quorum:18446744073709551615/1", Pair{18446744073709551615u, 1}},
      {"quorum:18446744073709551616/1", std::nullopt},
      {"QUORUM:2/3", std::nullopt},
      {"quorum: 2/3", std::nullopt},
      {"quorum:2", std::nullopt},
      {"quorum:/3", std::nullopt},
      {"quorum:2/", std::nullopt},
      {"quorum:2/3/4", std::nullopt},
      {"quorum:2/-3", std::nullopt},
      {"quorum:2/3 ", std::nullopt},
      {"quorum:+/3", std::nullopt},
      {"quorum:++2/3", std::nullopt},
      {"quorum", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_genesis_quorum(text), expected);
  }
}

// The count required is the larger of the protocol's first number and half the seats rounded down
// plus one. With three seats, quorum:1/3 still needs 3/2 + 1 = 2 and quorum:5/3 needs 5. With four
// seats, quorum:2/3 needs 4/2 + 1 = 3, so the protocol's second number does not stand in for the
// seat count.
TEST(VerifyGenesisQuorum, RequiresAtLeastAStrictMajorityOfThisNodesSeats) {
  const Holders& h = holders();
  struct Case {
    std::vector<std::string> seats;
    const char* protocol;
    std::vector<const HybridMember*> signers;
    std::string outcome;  // the count, or the refusal
  };
  const std::vector<std::string> three = {"A1", "B1", "C1"};
  const Case cases[] = {
      {three, "quorum:0/3", {&h.a, &h.b}, "2"},
      {three,
       "quorum:1/3",
       {&h.a},
       "genesis bundle refused: quorum not met: 1 distinct verified holder(s), 2 required"},
      {three, "quorum:2/3", {&h.c, &h.a}, "2"},
      {three, "quorum:2/3", {&h.a, &h.b, &h.c}, "3"},
      {three,
       "quorum:3/3",
       {&h.a, &h.b},
       "genesis bundle refused: quorum not met: 2 distinct verified holder(s), 3 required"},
      {three,
       "quorum:5/3",
       {&h.a, &h.b, &h.c},
       "genesis bundle refused: quorum not met: 3 distinct verified holder(s), 5 required"},
      {three,
       "quorum:2/3",
       {},
       "genesis bundle refused: quorum not met: 0 distinct verified holder(s), 2 required"},
      {{"A1", "B1", "C1", "D1"},
       "quorum:2/3",
       {&h.a, &h.b},
       "genesis bundle refused: quorum not met: 2 distinct verified holder(s), 3 required"},
      {{"A1", "B1", "C1", "D1"}, "quorum:2/3", {&h.a, &h.b, &h.d}, "3"},
      {{"A1"}, "quorum:0/1", {&h.a}, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + std::string(" with ") + std::to_string(c.signers.size()));
    // The seats must be in place while the quorum is verified, so they are declared at the top of
    // the loop body and last for one case.
    accord::ScopedAccordSeed seats(c.seats);
    records::GenesisBundle b = bundle(c.protocol);
    for (const HybridMember* m : c.signers) b.authorizations.push_back(authorize(*m, b));
    const KeysDirectory d = directory();
    // The count and the refusal text share one string, so a case that should be refused also fails
    // when a count comes back.
    std::string outcome;
    try {
      outcome = std::to_string(verify_genesis_quorum(d, b));
    } catch (const FederationError& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST(VerifyGenesisQuorum, RefusesInCheckOrder) {
  const Holders& h = holders();
  accord::ScopedAccordSeed seats({"A1", "B1", "C1"});
  struct Case {
    const char* name;
    // Runs after A1 and B1 have signed and the directory is filled. A change to signed content
    // therefore leaves the earlier signatures behind unless the case signs again.
    std::function<void(records::GenesisBundle&, KeysDirectory&)> change;
    std::string refusal;
  };
  const Case cases[] = {
      {"unparseable protocol",
       [](records::GenesisBundle& b, KeysDirectory&) {
         // The text after the 3 makes the protocol unreadable. The refusal shows it escaped, so
         // the quote marks and the line feed cannot break up the message.
         b.consensus_protocol = "quorum:2/3 \"x\"\n";
       },
       "genesis bundle refused: unparseable consensus_protocol \"quorum:2/3 \\\"x\\\"\\n\" \u2014 "
       "a verifier must not guess the threshold"},
      {"duplicate holder",
       [&](records::GenesisBundle& b, KeysDirectory&) {
         // A1 and B1 already meet the quorum of 2, yet the repeated A1 refuses the whole bundle
         // instead of being skipped.
         b.authorizations.push_back(b.authorizations[0]);
       },
       "genesis bundle refused: duplicate authorization from A1 \u2014 m-of-n counts DISTINCT "
       "holders"},
      {"unseated signer",
       [&](records::GenesisBundle& b, KeysDirectory&) {
         b.authorizations.push_back(authorize(h.d, b));
       },
       "genesis bundle refused: D1 is not a seated holder on THIS node's roster"},
      {"holder not in the directory",
       [&](records::GenesisBundle& b, KeysDirectory& d) {
         // Neither B1 nor C1 is pinned any more, and the refusal names B1 because its
         // authorization comes first in the list.
         d = KeysDirectory();
         d.add(pinned(h.a));
         b.authorizations.push_back(authorize(h.c, b));
       },
       "genesis bundle refused: holder B1 not resolvable in this node's directory"},
      {"signature over another bundle",
       [&](records::GenesisBundle& b, KeysDirectory&) {
         // B1's signature is genuine but covers a copy with version 99, so it fails against the
         // digest of the bundle being verified.
         records::GenesisBundle other = b;
         other.version = 99;
         b.authorizations[1] = authorize(h.b, other);
       },
       "genesis bundle refused: B1: hybrid authorization failed to verify against the "
       "directory-pinned keys: crypto: Classical signature verification failed: Ed25519"},
      {"pinned key without ML-DSA-65",
       [&](records::GenesisBundle& b, KeysDirectory& d) {
         // The bundle's own entry for B1 keeps both public keys. The refusal shows that the keys
         // are taken from the directory, where the record added here has one half.
         records::KeyRecord classical = pinned(h.b);
         classical.pubkey_ml_dsa_65_base64.reset();
         d.add(classical);
       },
       "genesis bundle refused: B1: hybrid authorization failed to verify against the "
       "directory-pinned keys: PQC signature without pubkey (or vice versa) \u2014 both required"},
      {"accord-holder record without custody evidence",
       [&](records::GenesisBundle& b, KeysDirectory&) {
         // Both holders sign again after the edit, so their signatures match the changed bundle
         // and the custody check is what refuses it.
         b.holders[1].record.identity_type = "accord_holder";
         b.authorizations = {authorize(h.a, b), authorize(h.b, b)};
       },
       "genesis bundle refused: holder B1: custody evidence would be REFUSED at install time "
       "(federation_accord_holder_requires_attestation_evidence: accord_holder row requires "
       "non-null attestation_evidence (key_id=\"B1\"): missing) \u2014 a bundle that verifies "
       "must be a bundle that installs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records::GenesisBundle b = bundle("quorum:2/3");
    b.authorizations = {authorize(h.a, b), authorize(h.b, b)};
    KeysDirectory d = directory();
    c.change(b, d);
    EXPECT_EQ(refusal_of([&] { (void)verify_genesis_quorum(d, b); }), c.refusal);
  }
}

TEST(VerifyGenesisQuorum, SeatlessNodeAndDirectoryFailures) {
  const Holders& h = holders();
  // The protocol is unreadable on purpose: the refusal expected below speaks of the missing
  // roster, so the roster is checked before the protocol is parsed.
  records::GenesisBundle b = bundle("not even a protocol");
  {
    accord::ScopedAccordSeed seats({});
    const KeysDirectory d = directory();
    EXPECT_EQ(refusal_of([&] { (void)verify_genesis_quorum(d, b); }),
              "genesis bundle refused: no accord holder roster on this node");
  }
  accord::ScopedAccordSeed seats({"A1", "B1", "C1"});
  b = bundle("quorum:2/3");
  b.authorizations = {authorize(h.a, b), authorize(h.b, b)};
  KeysDirectory d = directory();
  // Makes the directory itself fail during verification. That must surface under its own kind, so
  // that a broken directory is not mistaken for a bad bundle.
  d.fail_at_lookup = 2;
  try {
    (void)verify_genesis_quorum(d, b);
    // Without this line a call that threw nothing would let the test pass.
    ADD_FAILURE() << "accepted";
  } catch (const FederationError& e) {
    EXPECT_EQ(e.kind_token(), "federation_backend");  // passed on, not a refusal
  }
}

}  // namespace
}  // namespace fenra::federation::genesis
