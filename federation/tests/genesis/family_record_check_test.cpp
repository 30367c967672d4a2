#include "fenra/federation/genesis/family_record_check.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "fenra/records/federation_error.hpp"

namespace fenra::federation::genesis {
namespace {

TEST(FamilyRecordCheck, SignatureErrorNamesTheSignerAndKeepsTheErrorsText) {
  const records::FederationError error = records::FederationError::invalid_argument("pq half");
  EXPECT_EQ(family_signature_error("A1", error),
            std::string("A1's signature over the family record: ") + error.what());
  EXPECT_EQ(family_signature_error("", std::runtime_error("")),
            "'s signature over the family record: ");
}

}  // namespace
}  // namespace fenra::federation::genesis
