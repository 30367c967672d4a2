// The genesis documents this build carries, on every backend with no substitute seed: a fresh
// store takes the accord-holder rows and as much of the genesis install as this node carries, a
// second install changes nothing, and a `registry` claim co-scrubbed by the development holders is
// admitted while the same claim co-scrubbed by other keys under their seats is refused.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <variant>

#include "federation/tests/membership/quorum_test_keys.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/federation/accord/conferred_roles.hpp"
#include "fenra/federation/genesis/install.hpp"
#include "fenra/federation/genesis/posture.hpp"
#include "fenra/federation/genesis/seed_rows.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

namespace genesis = federation::genesis;
using federation::membership::test::HybridMember;
using records::FederationError;

// Each backend's writer of the accord-holder seed, as its store opening calls it. The memory
// store has no own-key writer of its own: its rows go through the ordinary key write, which
// checks the holders' custody evidence against the built-in root.
void write_holders(SqliteStore& store, const federation::FederationDirectory&) {
  sqlite::seed_genesis_rows(*store.backend, *genesis::accord_holder_seed());
}
void write_holders(PostgresStore&, const federation::FederationDirectory& dir) {
  const auto& postgres_dir = dynamic_cast<const postgres::PostgresDirectory&>(dir);
  genesis::write_accord_holder_seed(*genesis::accord_holder_seed(),
                                    [&](const records::KeyRecord& row) {
                                      return postgres_dir.insert_genesis_seed_row(row);
                                    });
}
void write_holders(MemoryStore&, const federation::FederationDirectory& dir) {
  genesis::write_accord_holder_seed(*genesis::accord_holder_seed(),
                                    [&](const records::KeyRecord& row) {
                                      dir.put_public_key(records::SignedKeyRecord{row});
                                      return true;
                                    });
}

std::string shown(const genesis::GenesisPosture& posture) {
  if (std::holds_alternative<genesis::Entrenched>(posture)) return "Entrenched";
  if (const auto* p = std::get_if<genesis::PreGenesis>(&posture)) return "PreGenesis: " + p->detail;
  if (const auto* d = std::get_if<genesis::Divergent>(&posture)) return "Divergent: " + d->detail;
  return "Unreadable: " + std::get<genesis::Unreadable>(posture).detail;
}

records::KeyRecord registry_claim() {
  std::ifstream in(std::string(FENRA_TEST_DATA_DIR) + "/vectors/dev_registry_claim.json");
  std::ostringstream text;
  text << in.rdbuf();
  return codecs::read_signed_key_records_text(text.str()).at(0).record;
}

template <typename Store>
class BuiltInGenesisOnEveryBackend : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    if (!genesis::compiled_genesis_seeds()) GTEST_SKIP() << "built without genesis documents";
  }
  // The store opening's genesis step: its failure, the detail of the pre-genesis warning it
  // logged, or "installed".
  std::string open_install() {
    base::log::Capture capture;
    const std::optional<std::string> failure = genesis::install_genesis_seed_on_open(
        this->dir(), [this] { write_holders(this->store_, this->dir()); });
    if (failure) return *failure;
    for (const base::log::Event& event : capture.events()) {
      if (event.message.starts_with("PRE-GENESIS BOOT:")) {
        return event.fields.back().value.value_or("");
      }
    }
    return "installed";
  }
};
TYPED_TEST_SUITE(BuiltInGenesisOnEveryBackend, AllBackends);

// The holders, the accord family, the canonical server (its `canonical` role admitted on the
// co-scrubs of three holders whose custody walks to the built-in root) and the baked delegation
// rows are installed once: a fresh store comes up entrenched, and a second opening changes
// nothing.
TYPED_TEST(BuiltInGenesisOnEveryBackend, AFreshStoreTakesTheGenesisRowsOnce) {
  const base::Instant now = base::Instant::now();
  EXPECT_EQ(shown(genesis::check_genesis_seed(this->dir(), now)),
            "PreGenesis: accord holder A1 not seeded");
  const std::string first = this->open_install();
  EXPECT_EQ(first, "installed");
  EXPECT_EQ(shown(genesis::check_genesis_seed(this->dir(), now)), "Entrenched");
  for (const records::SignedKeyRecord& holder : *genesis::accord_holder_seed()) {
    const std::optional<records::KeyRecord> held = this->dir().lookup_public_key(holder.record.key_id);
    ASSERT_TRUE(held) << holder.record.key_id;
    EXPECT_EQ(held->pubkey_ed25519_base64, holder.record.pubkey_ed25519_base64);
  }
  const std::optional<records::Family> family = this->dir().lookup_family("duduzavo-dizivo");
  ASSERT_TRUE(family);
  EXPECT_EQ(family->charter_digest, genesis::expected_accord_family().charter_digest);
  const records::KeyRecord& server = genesis::canonical_seed()->serve_nodes.at(0).record;
  const std::optional<records::KeyRecord> held_server = this->dir().lookup_public_key(server.key_id);
  ASSERT_TRUE(held_server);
  const std::optional<records::Attestation> charter = this->dir().get_attestation("genesis-charter");
  // Reopening changes nothing.
  EXPECT_EQ(this->open_install(), first);
  EXPECT_EQ(this->dir().get_attestation("genesis-charter"), charter);
  EXPECT_EQ(this->dir().lookup_family("duduzavo-dizivo"), family);
  EXPECT_EQ(this->dir().lookup_public_key(server.key_id), held_server);
}

TYPED_TEST(BuiltInGenesisOnEveryBackend, ARoleClaimStandsOnlyOnTheDevelopmentHoldersSignatures) {
  (void)this->open_install();
  const records::KeyRecord claim = registry_claim();

  // The same claim, its co-scrubs made by other keys under the seats A1 and B1.
  records::KeyRecord forged = claim;
  forged.key_id = forged.identity_ref = "dev-registry-forged";
  base::json::Object envelope;
  for (const auto& [name, value] : claim.registration_envelope.as_object().members()) {
    envelope.push_back(name, name == "key_id" ? base::json::Value(forged.key_id) : value);
  }
  forged.registration_envelope = base::json::Value(std::move(envelope));
  forged.additional_scrubs.clear();
  for (const HybridMember& other : {HybridMember("A1", 90), HybridMember("B1", 91)}) {
    const records::ThresholdSignature share = other.cosign(forged.registration_envelope);
    forged.additional_scrubs.push_back(
        {share.member_id, share.ed25519_signature_base64, share.mldsa65_signature_base64, {}});
  }
  const FederationError refused = refusal_of([&] { put(this->dir(), forged); });
  EXPECT_EQ(refused.kind_token(), "role_not_accord_conferred");
  EXPECT_FALSE(this->dir().lookup_public_key(forged.key_id));

  put(this->dir(), claim);
  ASSERT_TRUE(this->dir().lookup_public_key(claim.key_id));
  EXPECT_TRUE(federation::accord::has_accord_conferred_role(this->dir(), claim.key_id, "registry"));
}

}  // namespace
}  // namespace fenra::store::test
