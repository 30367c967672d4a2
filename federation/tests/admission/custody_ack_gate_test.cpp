// The custody report gate: a report is the holder's own, well formed, and placed within a cohort
// its device is party to; every other row passes it untouched.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/testing/null_accessors_directory.hpp"
#include "fenra/federation/admission/attestation_rules.hpp"
#include "fenra/federation/blob/custody_report.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::admission {
namespace {

using records::Attestation;

// A directory that holds no family and no community and resolves every key to itself.
class EmptyCohorts final : public fenra::testing::NullAccessorsDirectory {};

Attestation report(std::string signer, std::string about, std::string scope,
                   base::json::Value envelope) {
  Attestation row;
  row.attestation_id = "r1";
  row.attestation_type = "scores";
  row.attesting_key_id = std::move(signer);
  row.attested_key_id = std::move(about);
  row.cohort_scope = std::move(scope);
  row.attestation_envelope = std::move(envelope);
  return row;
}

// The cohort written into the envelope is independent of the scope on the row, so a case can make
// the two disagree. The family case does: the row says "family", the envelope says "self" with no
// target, and the refusal speaks of the family cohort, so the row's scope is the one that decides.
base::json::Value here_envelope(std::string_view cohort, std::optional<std::string_view> target) {
  BlobHash address{};
  address.fill(0xab);
  return blob::build_custody_envelope(address, blob::CustodyAckState::Here, 10, cohort, target);
}

// Turns the gate's void-or-throw result into text that a table can compare. Only a FederationError
// becomes a string; another exception type escapes and fails the test.
std::string refusal(const EmptyCohorts& directory, const Attestation& row) {
  try {
    check_custody_ack(directory, row);
  } catch (const records::FederationError& error) {
    return error.what();
  }
  return "";
}

TEST(CustodyAckGate, RefusesOtherDevicesMalformedReportsAndReportsOutsideTheirCohort) {
  const EmptyCohorts directory;
  base::json::Object other;
  other.push_back("dimension", base::json::Value("custody:probe:v1"));
  base::json::Object unrelated;
  unrelated.push_back("dimension", base::json::Value("score:helpful"));
  base::json::Object malformed;
  // This envelope has the report's dimension and nothing else, so it fails parsing. Signed by a
  // about b it still gets the self-report refusal, which shows that the signer check runs before
  // the envelope is parsed; signed by a about a it gets the malformed text.
  malformed.push_back("dimension", base::json::Value("custody:ack:v1"));
  struct Case {
    const char* what;
    Attestation row;
    std::string text;  // empty: the gate passes
  };
  // Initializers in a braced list run from first to last, so the case that copies malformed must
  // stay ahead of the case that moves it. Swapped, the copy would be taken from a moved-from
  // object.
  const std::vector<Case> cases = {
      {"not a custody row, whoever signs it",
       report("a", "b", "self", base::json::Value(std::move(unrelated))), ""},
      {"another device's report, before it is parsed",
       report("a", "b", "family", base::json::Value(malformed)),
       "invalid argument: custody_ack_not_self_report: custody:ack:v1 is a holder self-report "
       "(VR 3.1.3.3): attesting_key_id a must be the device the report is about (b) \u2014 "
       "nobody reports custody for another device"},
      {"a self-signed custody dimension that is no report",
       report("a", "a", "self", base::json::Value(std::move(other))), ""},
      {"a malformed report",
       report("a", "a", "self", base::json::Value(std::move(malformed))),
       "invalid argument: custody_ack_malformed: custody_state is REQUIRED on this leaf "
       "(custody:ack:v1, VR 3.1.3.3) \u2014 a malformed custody report is refused, never read "
       "as an absent one"},
      {"a family report naming no family",
       report("a", "a", "family", here_envelope("self", std::nullopt)),
       "invalid argument: custody_ack_outside_cohort: device a is not in the family cohort  its "
       "report is placed at (VR 3.1.3.3: a custody report stays within the blob's own cohort)"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(directory, c.row), c.text) << c.what;
}

}  // namespace
}  // namespace fenra::federation::admission
