// The billing-data scan of operational envelopes: which texts match, and which match is met
// first in the walk.

#include "fenra/federation/operational/payment_identifiers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::operational {
namespace {

std::string scan(const char* envelope) {
  try {
    refuse_payment_processor_identifiers(base::json::parse(envelope));
  } catch (const records::FederationError& e) {
    const auto* refusal = e.get<records::federation_error::PaymentProcessorIdentifier>();
    return refusal ? refusal->matched_prefix : std::string("other: ") + e.what();
  }
  return "passes";
}

TEST(PaymentIdentifiers, FirstMatchInTheWalkWins) {
  struct Case {
    const char* envelope;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"id":"cus_"})", "passes"},  // nothing after the prefix
      {R"({"id":"cus_x"})", "cus_"},
      {R"({"id":"CUS_X"})", "passes"},  // case-sensitive
      {R"({"in_force":true})", "in_"},  // a key is tested too
      {R"({"status":"in_review"})", "in_"},
      {R"({"a":{"b":[1,["x","price_1"]]}})", "price_"},
      // Member keys in byte order: "a" (sub_zeta) is walked before "b" (ch_yak).
      {R"({"b":"ch_yak","a":"sub_zeta"})", "sub_"},
      {R"(["ch_yak","sub_zeta"])", "ch_"},
      {R"({"n":12345,"t":true,"z":null})", "passes"},
      {R"("re_x")", "re_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.envelope);
    EXPECT_EQ(scan(c.envelope), std::string(c.expected));
  }
  try {
    refuse_payment_processor_identifiers(base::json::parse(R"({"x":"cus_x"})"));
    ADD_FAILURE();
  } catch (const records::FederationError& e) {
    EXPECT_STREQ(e.what(),
                 "operational envelope carries a payment-processor identifier (matched prefix "
                 "\"cus_\"); billing data MUST NOT federate");
  }
}

}  // namespace
}  // namespace fenra::federation::operational
