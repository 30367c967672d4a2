// An accord holder's key record is admitted only with hardware custody the node can verify, on
// every backend: without evidence, with the test marker and with evidence of another form the
// write is refused with the custody kind and nothing is stored; a key of any other role needs
// none.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fenra/base/json/reader.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

template <typename Store>
class KeyCustody : public DirectoryOnBackends<Store> {};

TYPED_TEST_SUITE(KeyCustody, AllBackends);

TYPED_TEST(KeyCustody, AnAccordHolderWithoutVerifiableCustodyIsRefusedAndNothingStored) {
  const auto& dir = this->dir();
  struct Case {
    const char* key_id;
    const char* identity_type;
    std::optional<std::string> evidence;
  };
  const Case refused[] = {
      {"holder-none", "accord_holder", std::nullopt},
      {"holder-marker", "agent,accord_holder", R"({"tier":"SoftwareOnly_TEST","test_anchor":true})"},
      {"holder-other", "accord_holder", R"({"x":1})"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.key_id);
    records::KeyRecord record = admissible(c.key_id, c.identity_type);
    if (c.evidence) record.attestation_evidence = base::json::parse(*c.evidence);
    const records::FederationError error = refusal_of([&] { put(dir, record); });
    EXPECT_EQ(error.kind_token(),
              refusal_kind<TypeParam>("federation_accord_holder_requires_attestation_evidence"));
    EXPECT_NE(std::string(error.what()).find(c.key_id), std::string::npos) << error.what();
    EXPECT_FALSE(dir.lookup_public_key(c.key_id));
  }
  // The role named only in `roles` counts the same.
  records::KeyRecord by_role = admissible("holder-role");
  by_role.roles = {"accord_holder"};
  refusal_of([&] { put(dir, by_role); });
  EXPECT_FALSE(dir.lookup_public_key("holder-role"));
  // Any other role carries no custody.
  put(dir, admissible("plain-agent"));
  EXPECT_TRUE(dir.lookup_public_key("plain-agent"));
}

}  // namespace
}  // namespace fenra::store::test
