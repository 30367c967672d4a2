// The set-semantics check of partner envelopes: which arrays must be sorted, which are skipped,
// and which member a refusal names.

#include <gtest/gtest.h>

#include <string>

#include "fenra/federation/operational/partner_quorum.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::operational {
namespace {

std::string check(const char* envelope) {
  try {
    check_set_semantics_sorted(base::json::parse(envelope),
                               std::vector<std::string_view>(std::begin(kPartnerSetMembers),
                                                             std::end(kPartnerSetMembers)));
  } catch (const records::FederationError& e) {
    return std::string(e.kind_token()) + ": " + e.what();
  }
  return "sorted";
}

std::string refused(const char* member) {
  return std::string(
             "federation_set_semantics_unsorted: partner_record set-semantics array not sorted: "
             "Integrity check error: set-semantics array `") +
         member +
         "` is not lexicographically sorted (§0.9.2.1 rule 1) — multi-signer JCS bytes would "
         "diverge";
}

TEST(SetSemantics, OnlyAllStringArraysOfTheSetMembersMustBeSorted) {
  struct Case {
    const char* envelope;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"capabilities_granted":["a","a","b"]})", "sorted"},  // equal neighbours pass
      {R"({"capabilities_granted":["b","a"]})", refused("capabilities_granted")},
      {R"({"capabilities_granted":["b",1,"a"]})", "sorted"},  // a non-string: skipped
      {R"({"capabilities_granted":"b,a"})", "sorted"},        // not an array: skipped
      {R"({"other_list":["b","a"]})", "sorted"},              // not a set member
      {R"({"capabilities_granted":["B","a"]})", "sorted"},    // byte order: "B" < "a"
      // Both unsorted: the first in checking order is named, whatever the envelope's order.
      {R"({"geographic_restrictions":["z","y"],"allowed_identity_templates":["b","a"]})",
       refused("allowed_identity_templates")},
      {R"(["b","a"])", "sorted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.envelope);
    EXPECT_EQ(check(c.envelope), c.expected);
  }
}

}  // namespace
}  // namespace fenra::federation::operational
