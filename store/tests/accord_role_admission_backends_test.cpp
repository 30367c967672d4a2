// The accord co-scrub quorum behind put_public_key on every backend, with five real hybrid
// holders standing in for the built-in seed: a `registry` claim is stored with three of five
// co-scrubs and refused with two, a standing role tombstone refuses it unless it names the key
// itself, and without any seat the claim is refused as having no constitutional root. A refusal
// stores nothing.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "federation/tests/membership/quorum_test_keys.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/accord/conferred_roles.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

namespace json = base::json;
using federation::membership::test::HybridMember;
using records::FederationError;

template <typename Store>
class AccordRoleAdmissionOnBackends : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (int i = 0; i < 5; ++i) {
      holders_.emplace_back("seat-" + std::to_string(i), static_cast<std::uint8_t>(60 + i));
      records::KeyRecord key = admissible(holders_.back().key_id(), "witness");
      key.pubkey_ed25519_base64 = holders_.back().ed25519_public_base64();
      key.pubkey_ml_dsa_65_base64 = holders_.back().mldsa65_public_base64();
      put(this->dir(), key);
      seats_.push_back(holders_.back().key_id());
    }
  }

  // A `registry` claimant whose envelope binds its subject, co-scrubbed by the first `signers`.
  records::KeyRecord claimant(std::string key_id, int signers) const {
    records::KeyRecord record = admissible(key_id, "agent, registry");
    json::Object envelope;
    envelope.push_back("identity_type", json::Value(record.identity_type));
    envelope.push_back("key_id", json::Value(record.key_id));
    envelope.push_back("pubkey_ed25519_base64", json::Value(record.pubkey_ed25519_base64));
    record.registration_envelope = json::Value(std::move(envelope));
    for (int i = 0; i < signers; ++i) {
      const records::ThresholdSignature share =
          holders_[static_cast<std::size_t>(i)].cosign(record.registration_envelope);
      record.additional_scrubs.push_back(
          {share.member_id, share.ed25519_signature_base64, share.mldsa65_signature_base64, {}});
    }
    return record;
  }

  std::vector<HybridMember> holders_;
  std::vector<std::string> seats_;
};

TYPED_TEST_SUITE(AccordRoleAdmissionOnBackends, AllBackends);

TYPED_TEST(AccordRoleAdmissionOnBackends, RegistryClaimNeedsAStrictMajorityOfSeats) {
  const federation::accord::ScopedAccordSeed seed(this->seats_);
  put(this->dir(), this->claimant("reg-3", 3));
  ASSERT_TRUE(this->dir().lookup_public_key("reg-3"));
  EXPECT_TRUE(federation::accord::has_accord_conferred_role(this->dir(), "reg-3", "registry"));

  const FederationError short_one = refusal_of([&] { put(this->dir(), this->claimant("reg-2", 2)); });
  EXPECT_EQ(short_one.kind_token(), "role_not_accord_conferred");
  EXPECT_NE(std::string(short_one.what())
                .find("reason: accord family m-of-n not met (3-of-5): insufficient distinct valid "
                      "signatures: 2 < threshold 3"),
            std::string::npos)
      << short_one.what();
  EXPECT_FALSE(this->dir().lookup_public_key("reg-2"));
}

// The memory backend records no role tombstones.
template <typename Store>
class AccordTombstoneOnBackends : public AccordRoleAdmissionOnBackends<Store> {};
TYPED_TEST_SUITE(AccordTombstoneOnBackends, RelationalBackends);

TYPED_TEST(AccordTombstoneOnBackends, StandingTombstoneRefusesUnlessItNamesTheKey) {
  const federation::accord::ScopedAccordSeed seed(this->seats_);
  this->dir().record_role_withdrawal("registry", "reg-w", std::nullopt, std::string(64, 'a'));
  const FederationError withdrawn =
      refusal_of([&] { put(this->dir(), this->claimant("reg-w", 5)); });
  EXPECT_EQ(withdrawn.kind_token(), "role_withdrawn");
  EXPECT_FALSE(this->dir().lookup_public_key("reg-w"));

  this->dir().record_role_withdrawal("registry", "reg-s", "reg-s", std::string(64, 'b'));
  put(this->dir(), this->claimant("reg-s", 3));
  EXPECT_TRUE(this->dir().lookup_public_key("reg-s"));
}

TYPED_TEST(AccordRoleAdmissionOnBackends, WithoutSeatsThereIsNoConstitutionalRoot) {
  const FederationError no_root = refusal_of([&] { put(this->dir(), this->claimant("reg-n", 5)); });
  EXPECT_EQ(no_root.kind_token(), "federation_no_constitutional_root_yet");
  EXPECT_FALSE(this->dir().lookup_public_key("reg-n"));
}

}  // namespace
}  // namespace fenra::store::test
