// Steward bindings over user-role keys on every backend and through the directory capsule: a
// binding over a user whose age is not proven, and a guardianship of a self-declared minor by a
// granter whose own age is not proven, are refused with their kind and text and leave nothing
// stored; a plain delegation between sovereign users and a binding over an agent are stored.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/signed_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

using base::json::Object;
using base::json::Value;
using records::Attestation;
using records::AttestationOutcome;

template <typename Store>
class UserTargetBinding : public DirectoryOnBackends<Store> {
 protected:
  UserTargetBinding() : granter_("granter-key", 3), child_("child-key", 4) {}

  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    records::KeyRecord granter = registered_key(granter_);
    granter.identity_type = "user";
    put(this->dir(), granter);
    put(this->dir(), admissible("unaged-key", "user"));
    put(this->dir(), admissible("agent-key", "agent"));
    records::KeyRecord child = registered_key(child_);
    child.identity_type = "user";
    put(this->dir(), child);
    // The child's own declaration of a sub-adult band makes it a proven minor.
    Object declared;
    declared.push_back("dimension", Value("age_self_declared:band:13_15:v1"));
    ASSERT_EQ(this->dir().put_attestation(records::SignedAttestation{signed_federation_row(
                  child_, "age-1", "scores", "child-key", microsecond_now(), declared)}),
              AttestationOutcome::Inserted);
  }

  Attestation delegation(std::string id, std::string target, Object extra) const {
    return signed_federation_row(granter_, std::move(id), "delegates_to", std::move(target),
                                 microsecond_now(), extra);
  }

  // The row as the store itself holds it, read past the capsule.
  std::optional<Attestation> held(const std::string& id) const {
    return this->store_.directory->get_attestation(id);
  }

  Signer granter_, child_;
};
TYPED_TEST_SUITE(UserTargetBinding, AllBackends);

std::string forbidden_text(const std::string& target, const std::string& reason) {
  return "delegates_to to user-role target \"" + target + "\" refused (" + reason +
         "): a user-target steward-binding is admissible only as minor-guardianship \u2014 the "
         "target MUST be a proven minor and the granter a proven adult user (VR 3.2 / VR 1.15.6 "
         "\u2014 an adult is un-stewardable; presumption of sovereignty for an unverified age)";
}

TYPED_TEST(UserTargetBinding, BindingsOverUnprovenUsersAreRefusedAndPlainDelegationsStored) {
  Object owner;
  owner.push_back("delegation_purpose", Value("owner_binding"));
  Object legitimacy;
  legitimacy.push_back("binding_legitimacy_source", Value("prior_will_proxy"));
  Object plain;
  plain.push_back("scope", Value("calendar"));
  const struct {
    const char* name;
    Attestation row;
    std::optional<std::string> reason;  // none: stored
  } cases[] = {
      {"an owner binding over an unaged user", this->delegation("b-1", "unaged-key", owner),
       "target_age_unverified"},
      {"a legitimacy source over an unaged user", this->delegation("b-2", "unaged-key", legitimacy),
       "target_age_unverified"},
      {"a minor under a granter of unproven age", this->delegation("b-3", "child-key", owner),
       "granter_not_adult_user"},
      {"a plain delegation to a minor is a guardianship too",
       this->delegation("b-6", "child-key", plain), "granter_not_adult_user"},
      {"a plain delegation to an unaged user", this->delegation("b-4", "unaged-key", plain),
       std::nullopt},
      {"an owner binding over an agent", this->delegation("b-5", "agent-key", owner), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.reason) {
      EXPECT_EQ(this->dir().put_attestation(records::SignedAttestation{c.row}),
                AttestationOutcome::Inserted);
      EXPECT_NE(this->held(c.row.attestation_id), std::nullopt);
      continue;
    }
    const records::FederationError error =
        refusal_of([&] { (void)this->dir().put_attestation(records::SignedAttestation{c.row}); });
    EXPECT_EQ(error.kind_token(),
              refusal_kind<TypeParam>("federation_user_target_steward_binding_forbidden"));
    EXPECT_EQ(error.what(),
              refusal_text<TypeParam>(forbidden_text(c.row.attested_key_id, *c.reason)));
    EXPECT_EQ(this->held(c.row.attestation_id), std::nullopt);
  }
}

}  // namespace
}  // namespace fenra::store::test
