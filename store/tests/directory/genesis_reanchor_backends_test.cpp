// The genesis re-anchor of a held key row on every backend: a bundle whose holders' quorum
// verifies (real hybrid holder keys made here, test seats stood in for the built-in seed)
// rewrites the row of a serve node it carries with a newer record, keeping the identity; every
// refusal leaves the row as it was.

#include <gtest/gtest.h>

#include <functional>

#include "federation/tests/membership/quorum_test_keys.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/genesis/bundle.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::membership::test::HybridMember;
using records::FederationError;

// Runs adopt_genesis_reanchor against one held node row, S1, and compares the row looked up
// afterwards with the one expected. SetUp stores the key rows of two signing holders and S1
// itself. newer() then derives a changed record from held_, and bundle() carries and signs it.
// Both helpers depend on SetUp having filled held_ and the holder rows, and a test alters the
// record before or after signing to choose which check it reaches.
template <typename Store>
class GenesisReanchorOnBackends : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // tested here before the directory is used.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    // C1 has a seat in seats_ but no key row and no signer here, so two signatures are the most a
    // bundle can get.
    for (const HybridMember* holder : {&a1_, &b1_}) {
      records::KeyRecord pinned = admissible(holder->key_id());
      pinned.pubkey_ed25519_base64 = holder->ed25519_public_base64();
      pinned.pubkey_ml_dsa_65_base64 = holder->mldsa65_public_base64();
      put(this->dir(), pinned);
    }
    held_ = admissible("S1", "node");
    // Set so that the rewrite test can see this local value survive a record that has none.
    held_.consent_role = "peer";
    put(this->dir(), held_);
    // Read back so that held_ equals what a lookup returns, including whatever the store set on
    // writing; the refusal test compares whole rows with it.
    held_ = *this->dir().lookup_public_key("S1");
  }

  // A newer record of S1: its post-quantum key, reference and signature changed, a co-scrub added.
  records::KeyRecord newer() const {
    // The copy keeps S1's key id and Ed25519 key, which are its identity. It also brings along the
    // old persist_row_hash, which does not belong to the changed fields.
    records::KeyRecord record = held_;
    record.consent_role.reset();  // a local annotation: the bundle's record carries none
    record.valid_from = at("2026-03-01T00:00:00.25Z");
    record.pubkey_ml_dsa_65_base64 = a1_.mldsa65_public_base64();
    record.identity_ref = "ref-2";
    record.scrub_signature_classical = "sig-2";
    record.additional_scrubs = {{"B1", "co", "co-pq", std::nullopt}};
    return record;
  }

  records::GenesisBundle bundle(const records::KeyRecord& serve_node, int signers = 2) const {
    records::GenesisBundle b;
    b.version = 2;
    b.family_key_id = "duduzavo-dizivo";
    b.consensus_protocol = "quorum:2/3";
    b.produced_at = "2026-03-01T00:00:00Z";
    b.serve_nodes = {{serve_node}};
    // Taken after the content fields are set and before the authorizations are added; a later
    // change to the content would leave the signatures covering something else.
    const auto digest = federation::genesis::authorization_digest(b);
    for (const HybridMember* holder : {&a1_, &b1_}) {
      // With signers = 1, A1 passes the test and lowers the count to 0, so the loop stops at B1;
      // with the default of 2 both sign.
      if (signers-- <= 0) break;
      const records::ThresholdSignature share = holder->share(digest);
      b.authorizations.push_back(
          {holder->key_id(), share.ed25519_signature_base64, *share.mldsa65_signature_base64});
    }
    return b;
  }

  const federation::accord::ScopedAccordSeed seats_{{"A1", "B1", "C1"}};
  HybridMember a1_{"A1", 41}, b1_{"B1", 42};
  records::KeyRecord held_;
};

TYPED_TEST_SUITE(GenesisReanchorOnBackends, AllBackends);

TYPED_TEST(GenesisReanchorOnBackends, RewritesTheRecordAndKeepsTheIdentity) {
  const records::KeyRecord record = this->newer();
  this->dir().adopt_genesis_reanchor(record, this->bundle(record));
  const records::KeyRecord stored = *this->dir().lookup_public_key("S1");
  EXPECT_EQ(stored.pubkey_ed25519_base64, this->held_.pubkey_ed25519_base64);
  EXPECT_EQ(stored.pubkey_ml_dsa_65_base64, record.pubkey_ml_dsa_65_base64);
  EXPECT_EQ(stored.valid_from, record.valid_from);
  EXPECT_EQ(stored.identity_ref, "ref-2");
  EXPECT_EQ(stored.scrub_signature_classical, "sig-2");
  EXPECT_EQ(stored.additional_scrubs, record.additional_scrubs);
  EXPECT_EQ(stored.consent_role, std::optional<std::string>("peer"));
  // The stored hash is the one computed for the record, never the one that arrived.
  records::KeyRecord expected = record;
  // The row keeps its own consent_role, so that value has to be put into the record before the
  // expected hash is computed.
  expected.consent_role = stored.consent_role;
  EXPECT_EQ(stored.persist_row_hash, codecs::key_record_row_hash(expected));
}

TYPED_TEST(GenesisReanchorOnBackends, RefusalsLeaveTheRowAsItWas) {
  struct Case {
    const char* name;
    // Called inside the loop, so each case builds its record afresh from held_ and signs its own
    // bundle.
    std::function<std::pair<records::KeyRecord, records::GenesisBundle>()> make;
    std::string text;
  };
  const Case cases[] = {
      {"quorum not met",
       [&] {
         const records::KeyRecord r = this->newer();
         return std::pair{r, this->bundle(r, 1)};
       },
       "genesis bundle refused: quorum not met: 1 distinct verified holder(s), 2 required"},
      {"record not carried",
       [&] {
         // The bundle is signed while the record still says ref-2; changing it to ref-3 afterwards
         // makes the two differ although the quorum is met.
         records::KeyRecord r = this->newer();
         const records::GenesisBundle b = this->bundle(r);
         r.identity_ref = "ref-3";
         return std::pair{r, b};
       },
       "invalid argument: re-anchor record S1 is not carried by the verified bundle"},
      {"no row",
       [&] {
         // Renamed before signing, so the bundle does carry S2 and the missing row is what remains
         // to refuse.
         records::KeyRecord r = this->newer();
         r.key_id = "S2";
         return std::pair{r, this->bundle(r)};
       },
       "invalid argument: re-anchor target S2 has no existing row"},
      {"identity change",
       [&] {
         records::KeyRecord r = this->newer();
         r.pubkey_ed25519_base64 = this->a1_.ed25519_public_base64();
         return std::pair{r, this->bundle(r)};
       },
       "conflicts with existing row: re-anchor S1: pubkey change refused"},
      {"same valid_from",
       [&] {
         records::KeyRecord r = this->newer();
         // The equal instant is the boundary: a re-anchor needs a strictly later valid_from.
         r.valid_from = this->held_.valid_from;
         return std::pair{r, this->bundle(r)};
       },
       "conflicts with existing row: re-anchor S1: valid_from not newer than anchored \u2014 "
       "rollback refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [record, bundle] = c.make();
    const FederationError error =
        refusal_of([&] { this->dir().adopt_genesis_reanchor(record, bundle); });
    EXPECT_EQ(std::string(error.what()), c.text);
    // The cases share one store, so this also shows that no earlier case left a change behind. For
    // the S2 case it checks the untouched neighbour.
    EXPECT_EQ(*this->dir().lookup_public_key("S1"), this->held_);
  }
}

}  // namespace
}  // namespace fenra::store::test
