#include "fenra/federation/family/signed_family_ingest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "federation/tests/family/family_test_support.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::family {
namespace {

using records::FederationError;
using testing::AccordFixture;
using testing::Signer;

std::string outcome(const FederationDirectory& directory, const records::SignedFamily& version) {
  try {
    ingest_signed_family(directory, version);
    return "admitted";
  } catch (const FederationError& error) {
    return std::string(error.kind_token()) + ": " + error.what();
  }
}

const std::string kReserved =
    "federation_constitutional_family_reserved: family_key_id \"duduzavo-dizivo\" is the "
    "constitutional accord family and is reserved: it is established by the genesis ceremony, "
    "never by a peer declaration (attesting key ";

TEST(SignedFamilyIngest, AnOrdinaryFamilyNeedsItsSignaturesAndDistinctCoSigners) {
  AccordFixture f;
  const Signer c("C", 0x21);
  f.directory.add_key(c.record());
  records::SignedFamily version;
  version.family.family_key_id = "Duduzavo-Dizivo";  // not the accord: letter case counts
  version.family.family_name = "Stone";
  version.family.members = {testing::seat("A")};
  version.family.consensus_protocol = "majority";
  testing::sign_as(version, f.a);
  const auto cosign = [&](const Signer& s) {
    const auto signature = s.sign(testing::family_signing(version.family));
    return records::RosterCosignature{s.key_id(), signature.classical, signature.pqc};
  };
  version.cosignatures = {cosign(c)};
  EXPECT_EQ(outcome(f.directory, version), "admitted");
  // The row hash is outside the signing value.
  version.family.persist_row_hash = "anything";
  EXPECT_EQ(outcome(f.directory, version), "admitted");

  records::SignedFamily primary_again = version;
  primary_again.cosignatures.push_back(cosign(f.a));
  EXPECT_EQ(outcome(f.directory, primary_again),
            "federation_invalid_argument: invalid argument: family: co-signer A is the primary "
            "signer \u2014 a signature is counted once");

  records::SignedFamily renamed = version;
  renamed.family.family_name = "Stone, renamed";
  EXPECT_EQ(outcome(f.directory, renamed).rfind("federation_federation_tier_unverified: ", 0), 0u);
  // None of this touched the accord's routes.
  for (const std::string& call : f.directory.calls) EXPECT_NE(call, "lookup_family");
}

TEST(SignedFamilyIngest, APeerCannotDeclareTheAccord) {
  AccordFixture f;
  records::SignedFamily declared;
  declared.family = f.held;
  testing::sign_as(declared, f.a);
  EXPECT_EQ(outcome(f.directory, declared), kReserved + "\"A\")");
}

TEST(SignedFamilyIngest, AVerifiedRecoveryPassesTheGateAndKeepsTheCommitmentsWhole) {
  AccordFixture f;
  EXPECT_EQ(outcome(f.directory, f.recovery_version()), "admitted");
  // Signed by the new key but co-signed by the old one as well: every signer counts once and
  // must verify, so a forged co-signature still refuses the row.
  records::SignedFamily cosigned = f.recovery_version();
  cosigned.cosignatures = {{"B", cosigned.scrub_signature_classical, cosigned.scrub_signature_pqc}};
  EXPECT_EQ(outcome(f.directory, cosigned).rfind("federation_federation_tier_unverified: ", 0), 0u);
}

// An accord version that changes only its charter, signed over its change envelope by `signers`
// of the four live holders.
records::SignedFamily charter_only(AccordFixture& f, const std::vector<const Signer*>& signers,
                                   bool with_next_hash = true) {
  records::SignedFamily version;
  version.family = f.held;
  version.family.charter_digest = "charter-2";
  version.family.prev_head_digest = f.held.persist_row_hash;
  version.family.persist_row_hash.clear();
  base::json::Object envelope{{"kind", base::json::Value("fenra.accord_charter.v1")}};
  if (with_next_hash) {
    envelope.set("next_persist_row_hash", codecs::family_row_hash(version.family));
  }
  const base::json::Value change(std::move(envelope));
  std::vector<records::ThresholdSignature> shares;
  for (const Signer* s : signers) shares.push_back(testing::share_of(*s, change));
  version.supersede_proof = records::GroupSupersedeProof{f.held.persist_row_hash, change, shares};
  testing::sign_as(version, f.a);
  return version;
}

TEST(SignedFamilyIngest, ACharterOnlyVersionNeedsAMajorityOfTheLiveHolders) {
  AccordFixture f;
  const Signer c("C", 0x31);
  const Signer d("D", 0x32);
  f.directory.add_key(c.record());
  f.directory.add_key(d.record());
  f.directory.active[std::string(testing::kAccord)] = {testing::seat("A"), testing::seat("B"),
                                                        testing::seat("C"), testing::seat("D")};
  f.add_charter("charter-2", R"({"A":"ca","B":"cb"})");

  const records::SignedFamily three = charter_only(f, {&f.a, &f.b, &c});
  EXPECT_TRUE(check_accord_charter_only_version(f.directory, three));
  EXPECT_EQ(outcome(f.directory, three), "admitted");

  // Two of four is no majority; being neither a recovery nor a roster change, it is reserved.
  const records::SignedFamily two = charter_only(f, {&f.a, &f.b});
  EXPECT_FALSE(check_accord_charter_only_version(f.directory, two));
  EXPECT_EQ(outcome(f.directory, two), kReserved + "\"A\")");

  // A repeated signer counts once.
  const records::SignedFamily repeated = charter_only(f, {&f.a, &f.a, &f.b});
  EXPECT_FALSE(check_accord_charter_only_version(f.directory, repeated));
  EXPECT_EQ(outcome(f.directory, repeated), kReserved + "\"A\")");
  EXPECT_FALSE(check_accord_charter_only_version(f.directory, charter_only(f, {&f.a, &f.b, &c}, false)));

  // Anything beyond the charter and the chain link differs: not charter-only.
  for (const auto& change : std::vector<std::function<void(records::Family&)>>{
           [](records::Family& fam) { fam.family_name = "Renamed"; },
           [](records::Family& fam) { fam.members.push_back(testing::seat("E")); },
           [](records::Family& fam) { fam.founded_at.nanos += 1; },
       }) {
    records::SignedFamily changed = three;
    change(changed.family);
    EXPECT_FALSE(check_accord_charter_only_version(f.directory, changed));
  }

  // A quorum refusal is a no; a store failure ends the call.
  f.directory.quorum_refusal = FederationError::invalid_argument("quorum not met");
  EXPECT_FALSE(check_accord_charter_only_version(f.directory, three));
  f.directory.quorum_refusal = FederationError::backend("verify_membership_quorum: disk gone");
  EXPECT_EQ(outcome(f.directory, three),
            "federation_backend: backend: verify_membership_quorum: disk gone");

  // An empty live roster has no majority.
  f.directory.quorum_refusal.reset();
  f.directory.active.clear();
  EXPECT_FALSE(check_accord_charter_only_version(f.directory, three));
}

}  // namespace
}  // namespace fenra::federation::family
