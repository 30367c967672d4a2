// The owner's login fold over every store backend: the two devices as local occurrences, the
// partnership both ways, the local delegation on a node that is not the owner, the re-grant's
// exclusions and the destinations' epochs across a second login.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/tests/accord_test_support.hpp"
#include "server/tests/auth_backends.hpp"
#include "engine/tests/test_signers.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/self_at_login.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "fenra/records/transport_destination.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"

namespace fenra::server::routes::auth {
namespace {

namespace json = base::json;

class SelfAtLogin : public node::sign_in::test::BackendTest {
 protected:
  void SetUp() override {
    // A skip in the base SetUp returns only from that function, so this one has to check for it
    // before touching a backend that may not be there.
    node::sign_in::test::BackendTest::SetUp();
    if (IsSkipped()) return;
    // The blob storage must sit on the same database as the directory, so it is chosen by
    // whichever backend this run has opened.
    if (backend_.postgres()) {
      storage_ = std::make_unique<store::postgres::PostgresBlobStorage>(backend_.postgres());
    } else {
      storage_ = std::make_unique<store::sqlite::SqliteBlobStorage>(backend_.sqlite());
    }
    services_.directory = backend_.store().directory();
    // The fold accepts only devices whose keys are registered, so all three keys go in before any
    // test runs. The "stranger" test depends on one that was left out.
    for (const char* key : {"owner", "app", "agent"}) register_key(key);
  }
  // A self-signed key record, as each device's own registration leaves it.
  void register_key(const std::string& key_id) {
    const routes::accord::test::Holder keys(key_id, static_cast<std::uint8_t>(key_id.size() + 60));
    json::Object reg;
    reg.set("identity_type", json::Value("user"));
    reg.set("key_id", json::Value(key_id));
    reg.set("pubkey_ed25519_base64", json::Value(keys.ed_public()));
    reg.set("pubkey_ml_dsa_65_base64", json::Value(keys.pq_public()));
    const json::Value envelope(std::move(reg));
    // The signatures and the content hash are both taken over these canonical bytes. Changing the
    // envelope after this line would leave the two not matching the stored record.
    const std::string bytes = json::jcs_canonical_bytes(envelope);
    const records::ThresholdSignature sig = keys.sign_text(bytes);
    records::KeyRecord record;
    record.key_id = key_id;
    record.pubkey_ed25519_base64 = keys.ed_public();
    record.pubkey_ml_dsa_65_base64 = keys.pq_public();
    record.algorithm = "hybrid";
    record.identity_type = "user";
    record.registration_envelope = envelope;
    record.original_content_hash = routes::accord::sha256_hex(bytes);
    record.scrub_signature_classical = sig.ed25519_signature_base64;
    record.scrub_signature_pqc = sig.mldsa65_signature_base64;
    // The record names its own key as the signer, which is what makes it self-signed.
    record.scrub_key_id = key_id;
    // The fraction of a second is dropped, and the same whole-second instant serves for all three
    // time fields.
    const base::Instant now{base::Instant::now().seconds, 0};
    record.valid_from = record.scrub_timestamp = now;
    record.pqc_completed_at = now;
    services_.directory->put_public_key(records::SignedKeyRecord{record});
  }
  engine::SelfAtLoginRequest login(std::string https) const {
    engine::SelfAtLoginRequest request;
    request.identity_key_id = "owner";
    // Only the https address varies between logins, while the reticulum one stays the same, so a
    // test can change one destination and watch that the other is left alone. The agent lists
    // none, which makes two destinations in all.
    request.app = {"app", "laptop", std::nullopt, {{"https", std::move(https)}, {"reticulum", "ab"}}};
    request.agent = {"agent", "agent", std::nullopt, {}};
    request.bilateral_pair_id = "fold:owner:agent";
    return request;
  }
  // Only the app's rows are searched. If the kind is missing the failure is recorded here, and 99
  // is returned just to let the test go on; no test expects that value.
  std::uint64_t epoch_of(const std::string& kind) const {
    for (const auto& row : services_.directory->list_transport_destinations_for("app")) {
      if (row.transport_kind == kind) return row.epoch;
    }
    ADD_FAILURE() << "no " << kind << " destination";
    return 99;
  }

  engine::EngineServices services_;
  std::unique_ptr<fenra::federation::BlobStorage> storage_;
};

TEST_P(SelfAtLogin, BothDevicesJoinAndTheDelegationStaysLocal) {
  // services_ carries no signer here, so the engine cannot act as the owner and the delegation has
  // to stay local.
  const engine::SelfAtLoginOutcome outcome =
      engine::self_at_login(services_, *storage_, nullptr, login("h1"));
  // The order is part of the check: the app is written before the agent. The test with the
  // unregistered device relies on this.
  EXPECT_EQ(outcome.occurrences_local_only, (std::vector<std::string>{"app", "agent"}));
  EXPECT_FALSE(outcome.delegation_promoted);  // this engine cannot name itself
  EXPECT_EQ(outcome.transport_destinations_registered, 2u);
  // Neither device publishes content keys: the one the re-grant may serve is named.
  EXPECT_EQ(outcome.self_dek_excluded, (std::vector<std::string>{"app"}));

  std::vector<std::string> devices;
  for (const auto& o : services_.directory->active_identity_occurrences_for("owner")) {
    devices.push_back(o.occurrence_key_id + ":" + o.device_class);
  }
  // The devices are sorted first, so the check does not depend on the order in which a backend
  // returns its rows.
  std::sort(devices.begin(), devices.end());
  EXPECT_EQ(devices, (std::vector<std::string>{"agent:agent", "app:laptop"}));

  // The partnership is two rows with the keys swapped, grant from owner to agent and accept from
  // agent to owner. The delegation runs one way only.
  const struct {
    std::string id, from, to, type, scope, dimension;
  } rows[] = {
      {outcome.partnership_grant_id, "owner", "agent", "scores", "self",
       "consent:partnership_grant:v1"},
      {outcome.partnership_accept_id, "agent", "owner", "scores", "self",
       "consent:partnership_accept:v1"},
      {outcome.delegation_id, "owner", "agent", "delegates_to", "self",
       "self:delegates_to:agent_occurrence:v1"},
  };
  for (const auto& expected : rows) {
    const auto row = services_.directory->get_attestation(expected.id);
    ASSERT_TRUE(row) << expected.dimension;
    EXPECT_EQ(row->attesting_key_id, expected.from);
    EXPECT_EQ(row->attested_key_id, expected.to);
    EXPECT_EQ(row->attestation_type, expected.type);
    EXPECT_EQ(row->cohort_scope, expected.scope);
    EXPECT_EQ(row->attestation_envelope.find("dimension")->as_string(), expected.dimension);
    // All three rows carry the same pair id, so they can be recognised as results of one fold.
    EXPECT_EQ(row->attestation_envelope.find("bilateral_pair_id")->as_string(), "fold:owner:agent");
  }
  const auto delegation = services_.directory->get_attestation(outcome.delegation_id);
  // The request set no delegation_scope, so this is the default list, in the order it is written.
  EXPECT_EQ(json::write_compact(*delegation->attestation_envelope.find("scope")),
            R"(["act_on_behalf","message_io","network_presence","sub_delegation"])");
}

TEST_P(SelfAtLogin, ASecondLoginMovesOnlyTheEpochOfAChangedDestination) {
  engine::self_at_login(services_, *storage_, nullptr, login("h1"));
  EXPECT_EQ(epoch_of("https"), 0u);
  engine::SelfAtLoginRequest again = login("h1");
  // An empty list is not the same as no list: unset gives the default scopes, while this must be
  // stored as an empty scope.
  again.delegation_scope = std::vector<std::string>{};
  const auto same = engine::self_at_login(services_, *storage_, nullptr, again);
  // The count covers the destinations handled and not those changed, so it is 2 again although
  // both epochs stay where they were.
  EXPECT_EQ(same.transport_destinations_registered, 2u);
  EXPECT_EQ(epoch_of("https"), 0u);
  EXPECT_EQ(json::write_compact(*services_.directory->get_attestation(same.delegation_id)
                                     ->attestation_envelope.find("scope")),
            "[]");  // an empty scope is kept
  engine::self_at_login(services_, *storage_, nullptr, login("h2"));
  // The https address went from "h1" to "h2", so its epoch rises from 0 to 1. The reticulum
  // address is the same in all three logins and stays at 0.
  EXPECT_EQ(epoch_of("https"), 1u);
  EXPECT_EQ(epoch_of("reticulum"), 0u);
}

TEST_P(SelfAtLogin, AnUnregisteredDeviceFailsTheFoldWithTheStoresText) {
  engine::SelfAtLoginRequest request = login("h1");
  // No key was registered under this id, so the store refuses to record it as an occurrence of the
  // owner.
  request.agent.occurrence_key_id = "stranger";
  try {
    engine::self_at_login(services_, *storage_, nullptr, request);
    ADD_FAILURE() << "an unregistered device joined";
  } catch (const std::exception& e) {
    // The text names the store operation that failed, so the error must reach the caller with that
    // detail intact.
    EXPECT_NE(std::string(e.what()).find("put_identity_occurrence_local"), std::string::npos)
        << e.what();
  }
  // The app written before the failing device stays; no partnership was recorded.
  EXPECT_EQ(services_.directory->active_identity_occurrences_for("owner").size(), 1u);
}

TEST_P(SelfAtLogin, OnTheOwnersOwnNodeTheDelegationIsSignedAndPromoted) {
  // This engine's own key is the owner: it signs the delegation at federation tier.
  const engine::test::Identity node = engine::test::make_identity("node", 23);
  // With both signers set the engine has a key of its own. Registering it must come next, because
  // the registration returns the key id that the request uses as the owner.
  services_.local_signer = node.local;
  services_.classical_signer = node.classical;
  engine::SelfKeyRegistration registration;
  registration.identity_type = "node";
  registration.identity_ref = "node";
  base::log::Capture quiet;
  const std::string owner = engine::register_self_federation_key(
      services_, [](const std::string&) {}, registration);
  engine::SelfAtLoginRequest request = login("h1");
  // This replaces "owner" with the engine's own key id. Promotion depends on the two being the
  // same.
  request.identity_key_id = owner;
  const auto outcome = engine::self_at_login(services_, *storage_, nullptr, request);
  EXPECT_TRUE(outcome.delegation_promoted);
  const auto row = services_.directory->get_attestation(outcome.delegation_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->attesting_key_id, owner);
  EXPECT_EQ(row->attested_key_id, "agent");
  // In the local case this row has the scope "self". Here it is "federation", and it carries a
  // post-quantum signature as well.
  EXPECT_EQ(row->cohort_scope, "federation");
  EXPECT_TRUE(row->scrub_signature_pqc.has_value());
  EXPECT_EQ(row->attestation_envelope.find("agent_occurrence_key_id")->as_string(), "agent");
}

// Each fold test runs once per backend, so the SQLite and PostgreSQL directories are held to the
// same results.
INSTANTIATE_TEST_SUITE_P(Backends, SelfAtLogin, ::testing::ValuesIn(node::sign_in::test::backend_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace fenra::server::routes::auth
