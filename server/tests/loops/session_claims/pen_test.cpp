// The claims' pen on a real store: a node whose signer carries a bare label and whose registered
// key is the id formed from that label and its public key writes its claim under the registered
// key (the store refuses an attester it does not know), and refuses an occurrence it holds no key
// of, writing nothing.

#include <gtest/gtest.h>

#include <span>

#include "node/identity_pins.hpp"
#include "server/tests/auth_backends.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/key_id.hpp"
#include "test_signers.hpp"
#include "node/session_claims/claims_node.hpp"
#include "node/session_claims/session_claims.hpp"

namespace fenra::server::loops::session_claims {
namespace {

class ClaimsPen : public node::sign_in::test::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    services_.directory = backend_.store().directory();
    services_.local_signer = node_.local;
    services_.classical_signer = node_.classical;
    key_id_ = engine::register_self_federation_key(
        services_, [](const std::string&) {},
        {.identity_type = "node", .identity_ref = "ref:claims-pen", .valid_until = std::nullopt,
         .registration_envelope = std::nullopt, .roles = {}});
    // As node start-up pins it: the signer's bare label and its public key.
    node::NodeSignerPin pin;
    pin.label = node_.local->key_id();
    const auto& public_key = node_.local->public_key();
    std::copy(public_key.begin(), public_key.end(), pin.ed25519_public_key.begin());
    if (!node::pin_node_signer(pin)) GTEST_SKIP() << "another node signer is pinned in this process";
  }

  std::size_t rows_by(const std::string& key_id) const {
    return services_.directory->list_attestations_by(key_id).size();
  }

  engine::test::Identity node_ = engine::test::make_identity("fenra-node", 73);
  engine::EngineServices services_;
  std::string key_id_;
};

TEST_P(ClaimsPen, TheNodeWritesItsClaimUnderItsRegisteredKey) {
  ASSERT_NE(key_id_, node_.local->key_id());  // the label alone names no registered key
  ASSERT_EQ(key_id_, records::format_key_id(node_.local->key_id(),
                                            std::span(node_.local->public_key())));
  const auto claims = engine_claims_node(services_, services_.local_signer);
  SessionClaimsState state;
  const base::Instant now = base::Instant::now();
  const Me me{"owner-of-the-node", key_id_};
  EXPECT_EQ(write_session_claim(*claims, state, me, "community-1", "session-1", now, std::nullopt),
            std::nullopt);
  const auto rows = services_.directory->list_attestations_by(key_id_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].attesting_key_id, key_id_);
  EXPECT_EQ(rows[0].attested_key_id, key_id_);
  EXPECT_EQ(rows[0].cohort_scope, "self");

  // An occurrence this process holds no key of gets the no-pen text, and nothing is written.
  const Me other{"owner-of-the-node", "fenra-other-device"};
  EXPECT_EQ(write_session_claim(*claims, state, other, "community-1", "session-1", now, std::nullopt),
            no_pen_text("fenra-other-device"));
  EXPECT_EQ(rows_by(key_id_), 1u);
  EXPECT_EQ(rows_by("fenra-other-device"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, ClaimsPen, ::testing::ValuesIn(node::sign_in::test::backend_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace fenra::server::loops::session_claims
