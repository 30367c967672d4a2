#include "fenra/records/key_custody.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/records/federation_error.hpp"
#include "test_support.hpp"

namespace fenra::records {
namespace {

using test::expect_throw;

KeyRecord record_of(std::string identity_type, std::vector<std::string> roles,
                    std::optional<base::json::Value> evidence) {
  KeyRecord record;
  record.key_id = "holder-1";
  record.identity_type = std::move(identity_type);
  record.roles = std::move(roles);
  record.attestation_evidence = std::move(evidence);
  return record;
}

TEST(KeyCustodyTest, AccordHolderIsNeverAdmittedOnAnUncheckedClaim) {
  struct Case {
    KeyRecord record;
    const char* detail;
  };
  const Case cases[] = {
      {record_of("accord_holder", {}, std::nullopt), "missing"},
      {record_of("node", {"accord_holder"}, base::json::Value()), "null"},
      {record_of("node, accord_holder", {}, base::json::parse(R"({"body":{}})")),
       "custody evidence cannot be verified on this node"},
  };
  for (const Case& c : cases) {
    const FederationError error =
        expect_throw<FederationError>([&] { check_key_custody(c.record); });
    EXPECT_EQ(error.kind_token(), "federation_accord_holder_requires_attestation_evidence");
    EXPECT_EQ(std::string(error.what()),
              std::string("accord_holder row requires non-null attestation_evidence "
                          "(key_id=\"holder-1\"): ") +
                  c.detail);
  }
}

TEST(KeyCustodyTest, OtherRolesPassWithOrWithoutEvidence) {
  EXPECT_NO_THROW(check_key_custody(record_of("node", {"canonical"}, std::nullopt)));
  EXPECT_NO_THROW(check_key_custody(record_of("Accord_holder", {}, std::nullopt)));
  EXPECT_NO_THROW(check_key_custody(record_of("agent", {}, base::json::parse(R"({"x":1})"))));
}

}  // namespace
}  // namespace fenra::records
