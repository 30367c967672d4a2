// The owner's login on the node that is itself the owner, over an engine opened on its key
// store (a P-256 platform key beside the node's hybrid identity): the node still names itself,
// so the delegation is signed by the node and promoted, never quietly kept local-only. Over an
// empty SQLite blob store; the rows are kept by a directory double.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/tests/authored_rows.hpp"
#include "engine/tests/test_signers.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/self_at_login.hpp"
#include "fenra/keyring/p256_software_signer.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/local_attestation.hpp"
#include "store/sqlite/tests/blob_storage_test_store.hpp"

namespace fenra::engine {
namespace {

// The authored rows, and the local ones as handed in; the login's other reads find nothing.
class LoginRows : public test::AuthoredRows {
 public:
  mutable std::vector<records::LocalAttestationInput> local;
  std::string attestation_upsert_local(const records::LocalAttestationInput& input) const override {
    local.push_back(input);
    return "local-" + std::to_string(local.size());
  }
  void put_identity_occurrence_local(const records::IdentityOccurrence&) const override {}
  std::vector<records::IdentityOccurrence> active_identity_occurrences_for(
      std::string_view) const override {
    return {};
  }
};

class SelfAtLoginNodeKey : public ::testing::Test {
 protected:
  SelfAtLoginOutcome login_as(const std::string& owner) {
    SelfAtLoginRequest request;
    request.identity_key_id = owner;
    request.app = {"app", "laptop", std::nullopt, {}};
    request.agent = {"agent", "agent", std::nullopt, {}};
    request.bilateral_pair_id = "fold:owner:agent";
    return self_at_login(services_, store_.storage(), node_.local.get(), request);
  }

  void SetUp() override {
    services_.directory = rows_;
    services_.local_signer = node_.local;
    services_.classical_signer = std::make_shared<keyring::SoftwareSigner>("node", dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  const std::filesystem::path dir_ = std::filesystem::path(::testing::TempDir()) /
                                     ("fenra-login-key-store-" + std::to_string(::getpid()));
  test::Identity node_ = test::make_identity("node", 9);
  std::shared_ptr<LoginRows> rows_ = std::make_shared<LoginRows>();
  EngineServices services_;
  store::sqlite::blob_test::Store store_;
};

TEST_F(SelfAtLoginNodeKey, TheNodeThatIsTheOwnerSignsTheDelegation) {
  const std::string node_key = derive_key_id(*node_.local);
  const SelfAtLoginOutcome outcome = login_as(node_key);
  EXPECT_TRUE(outcome.delegation_promoted);
  ASSERT_EQ(rows_->rows.size(), 1u);
  const records::Attestation& row = rows_->rows.front();
  EXPECT_EQ(row.attestation_id, outcome.delegation_id);
  EXPECT_EQ(row.attestation_type, "delegates_to");
  EXPECT_EQ(row.attesting_key_id, node_key);
  EXPECT_EQ(row.attested_key_id, "agent");
  EXPECT_EQ(row.cohort_scope, "federation");
  const std::string bytes = base::json::jcs_canonical_bytes(row.attestation_envelope);
  EXPECT_TRUE(
      crypto::ed25519_verify(node_.local->public_key(),
                             {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                             base::base64_decode(row.scrub_signature_classical)));
  // The two partnership rows only, both local.
  EXPECT_EQ(rows_->local.size(), 2u);
}

TEST_F(SelfAtLoginNodeKey, AnotherOwnersDelegationStaysLocal) {
  const SelfAtLoginOutcome outcome = login_as("owner");
  EXPECT_FALSE(outcome.delegation_promoted);
  EXPECT_TRUE(rows_->rows.empty());
  ASSERT_EQ(rows_->local.size(), 3u);
  EXPECT_EQ(rows_->local.back().attestation_type, "delegates_to");
  EXPECT_EQ(rows_->local.back().cohort_scope, "self");
  EXPECT_EQ(outcome.delegation_id, "local-3");
}

}  // namespace
}  // namespace fenra::engine
