// The final genesis verification over the test's own genesis seed (holders with real hybrid
// keys made here): each refusal in check order with its text, each run starting from an empty
// scratch store, and the node's own seed documents left as they were.

#include "fenra/store/memory/final_genesis.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "federation/tests/genesis/ceremony_keys.hpp"
#include "federation/tests/genesis/seed_documents.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/family.hpp"
#include "fenra/codecs/genesis_bundle.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/genesis/bundle.hpp"
#include "fenra/federation/genesis/ceremony.hpp"
#include "fenra/federation/genesis/family_record_check.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/records/signing_value.hpp"

namespace fenra::store::memory {
namespace {

namespace genesis = federation::genesis;
using genesis::test::HybridMember;
using genesis::test::SeedDocuments;

const SeedDocuments& docs() {
  static const SeedDocuments d;
  return d;
}

records::RosterCosignature signature_by(const HybridMember& m, const records::Family& family) {
  const records::ThresholdSignature share =
      m.share(base::json::jcs_canonicalize(records::signing_value(codecs::family_value(family))));
  return {m.key_id(), share.ed25519_signature_base64, share.mldsa65_signature_base64};
}

// The seed's bundle completed the way a ceremony finishes one: a charter committing every
// holder, the family's genesis head signed by all three, the canonical community's birth, and
// the authorizations of `signers` over the result.
records::GenesisBundle finished(std::vector<const HybridMember*> signers,
                                const std::function<void(records::GenesisBundle&)>& change = {}) {
  const SeedDocuments& d = docs();
  records::GenesisBundle b = d.bundle;
  b.attestations[0] = {genesis::test::baked_row(
      d.a1, d.b1, "genesis-charter", "delegates_to", "duduzavo-dizivo",
      R"({"recovery_commitments":{"A1":"ca","B1":"cb","C1":"cc"},)"
      R"("scope":["infra:attest","infra:serve","infra:store","infra:transport"]})")};
  records::SignedFamily family;
  family.family = genesis::accord_family_genesis_head("duduzavo-dizivo", "quorum:2/3", d.holders,
                                                      genesis::baked_charter_digest(b));
  records::RosterCosignature own = signature_by(d.a1, family.family);
  family.authority_key_id = own.authority_key_id;
  family.scrub_signature_classical = own.scrub_signature_classical;
  family.scrub_signature_pqc = own.scrub_signature_pqc;
  family.cosignatures = {signature_by(d.b1, family.family), signature_by(d.c1, family.family)};
  records::SignedCommunity birth;
  birth.community.community_key_id = "fenra-canonical";
  birth.community.consensus_protocol = "quorum:2/3";
  b.roster_records = {family, birth};
  if (change) change(b);
  b.authorizations.clear();
  const auto digest = genesis::authorization_digest(b);
  for (const HybridMember* holder : signers) {
    const records::ThresholdSignature share = holder->share(digest);
    b.authorizations.push_back(
        {holder->key_id(), share.ed25519_signature_base64, *share.mldsa65_signature_base64});
  }
  return b;
}

std::string failure_of(const std::string& text) {
  base::log::Capture quiet;
  const auto outcome = verify_final_genesis(text);
  if (const auto* failure = std::get_if<std::string>(&outcome)) return *failure;
  return "verified";
}
std::string failure_of(const records::GenesisBundle& b) {
  return failure_of(codecs::write_genesis_bundle(b));
}

class FinalGenesis : public ::testing::Test {
 protected:
  federation::accord::ScopedAccordSeed seed_{docs().accord_holder_seed_json(),
                                             docs().canonical_seed_json()};
};

TEST_F(FinalGenesis, EachRefusalInCheckOrderWithItsText) {
  const SeedDocuments& d = docs();
  const HybridMember& a = d.a1;
  const HybridMember& b = d.b1;
  struct Case {
    const char* name;
    std::string text;
    std::string failure_prefix;
  };
  const auto without_birth =
      finished({&a, &b}, [](records::GenesisBundle& g) { g.roster_records.pop_back(); });
  const auto two_holders =
      finished({&a, &b}, [](records::GenesisBundle& g) { g.holders.pop_back(); });
  records::SignedKeyRecord other_pq = d.holders[2];
  other_pq.record.pubkey_ml_dsa_65_base64 = d.a1.mldsa65_public_base64();
  const auto changed_key =
      finished({&a, &b}, [&](records::GenesisBundle& g) { g.holders[2] = other_pq; });
  // The holders in another order pass the holder step and meet the family record check.
  const auto reordered_no_family = finished({&a, &b}, [](records::GenesisBundle& g) {
    std::swap(g.holders[0], g.holders[2]);
    g.roster_records.erase(g.roster_records.begin());
  });
  const auto two_founders = finished({&a, &b}, [&](records::GenesisBundle& g) {
    std::get<records::SignedFamily>(g.roster_records[0]).cosignatures.pop_back();
  });
  const Case cases[] = {
      {"not a bundle", "{\"version\":", "bundle: genesis bundle refused: bundle parse: "},
      {"no birth record", codecs::write_genesis_bundle(without_birth),
       "the bundle carries no fenra-canonical birth record (VR rc7: the birth is a member of "
       "bundle.attestations)"},
      {"a holder short", codecs::write_genesis_bundle(two_holders),
       R"(the bundle carries holders ["A1", "B1"] ; this build's accord roster is ["A1", "B1", "C1"])"},
      {"another post-quantum key", codecs::write_genesis_bundle(changed_key),
       R"(the bundle carries holders ["A1", "B1", "C1"] ; this build's accord roster is ["A1", "B1", "C1"])"},
      {"holders reordered, no family", codecs::write_genesis_bundle(reordered_no_family),
       "the bundle carries no duduzavo-dizivo family record (VR rc7: the family's genesis head "
       "is a member of bundle.attestations)"},
      {"a founder's signature missing", codecs::write_genesis_bundle(two_founders),
       R"(the family record lacks the founding signature of ["C1"] (every holder signs the genesis head))"},
      {"quorum short", codecs::write_genesis_bundle(finished({&a})),
       "genesis bundle refused: quorum not met: 1 distinct verified holder(s), 2 required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failure = failure_of(c.text);
    EXPECT_EQ(failure.substr(0, c.failure_prefix.size()), c.failure_prefix) << failure;
  }
}

TEST_F(FinalGenesis, TheQuorumAppliesTheInstallsCustodyCheckAndRunsShareNothing) {
  // The test's holders carry custody evidence this build cannot verify: the scratch store's
  // built-in custody policy refuses them at the quorum, as an install would, and a second run
  // starts from an empty store and ends the same way.
  const std::string text = codecs::write_genesis_bundle(finished({&docs().a1, &docs().b1}));
  const std::string first = failure_of(text);
  EXPECT_EQ(first.rfind("genesis bundle refused: holder A1: custody evidence would be REFUSED at "
                        "install time (federation_accord_holder_requires_attestation_evidence: ",
                        0),
            0u)
      << first;
  EXPECT_EQ(failure_of(text), first);
}

}  // namespace
}  // namespace fenra::store::memory

namespace fenra::store::memory {
namespace {

// The bundle a ceremony of stewards finishes, its serve node a plain node, with those holders'
// seed in force: it passes every check, its quorum verifies and the bake lands the serve node,
// the charter and the grant, until the lifecycle row, whose accord dimension only an accord
// holder may attest.
TEST(FinalGenesisOfACeremony, AStewardsBundleStopsAtTheLifecycleRow) {
  namespace ct = federation::genesis::test;
  federation::genesis::CeremonyInputs inputs = ct::inputs();
  for (records::SignedKeyRecord& holder : inputs.holders) holder.record.identity_type = "steward";
  inputs.serve_nodes[0].identity_type = "node";
  const records::GenesisBundle bundle = federation::genesis::finish_ceremony(
      ct::fully_signed(federation::genesis::open_ceremony(inputs)));
  const std::string text = codecs::write_genesis_bundle(bundle);
  federation::accord::ScopedAccordSeed in_force(ct::holder_seed_json(bundle), text);
  EXPECT_EQ(failure_of(text),
            "genesis-lifecycle: federation_accord_dimension_requires_accord_holder: accord:* "
            "dimensions require identity_type=accord_holder (got "
            "dimension=\"accord:lifecycle:v1\", attesting identity_type=\"steward\")");
}

// A ceremony of holders the test mints, each with custody evidence under the test's own custody
// root: opened, signed item by item with the state read back after every partial, and finished.
// With those holders' seed and that root in force the bundle passes the final verification: its
// quorum verifies, and the serve node, the charter, the grant and the lifecycle row all land on
// the scratch store.
TEST(FinalGenesisOfACeremony, TheFinishedBundleInstallsOnAFreshNode) {
  namespace ct = federation::genesis::test;
  const federation::accord::test::CustodyFixture custody(
      std::string(FENRA_TEST_DATA_DIR) + "/../../../federation/tests/vectors/coscrub.json");
  federation::genesis::CeremonyState state =
      ct::reloaded(federation::genesis::open_ceremony(ct::inputs_with_custody(custody)));
  // Every item is owed by every holder, the second stage's too while it waits on the charter.
  const federation::genesis::ceremony_error::Owed owed = federation::genesis::owed_items(state);
  EXPECT_EQ(owed.size(), 2 * 1 + 5u);
  for (const auto& [item, holders] : owed) {
    EXPECT_EQ(holders, (std::vector<std::string>{"A1", "B1", "C1"})) << item;
  }
  state = ct::fully_signed(std::move(state));
  EXPECT_TRUE(federation::genesis::owed_items(state).empty());
  const records::GenesisBundle bundle = federation::genesis::finish_ceremony(state);
  const std::string text = codecs::write_genesis_bundle(bundle);

  const federation::accord::ScopedAccordSeed in_force(ct::holder_seed_json(bundle), text,
                                                      custody.root_der());
  base::log::Capture quiet;
  const auto outcome = verify_final_genesis(text);
  ASSERT_TRUE(std::holds_alternative<FinalGenesisVerified>(outcome))
      << std::get<std::string>(outcome);
  EXPECT_EQ(std::get<FinalGenesisVerified>(outcome),
            (FinalGenesisVerified{3,
                                  {"srv-1"},
                                  {"genesis-charter", "genesis-grant:srv-1", "genesis-lifecycle"}}));
}

}  // namespace
}  // namespace fenra::store::memory
