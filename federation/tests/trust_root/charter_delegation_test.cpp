/*
 * Checks is_charter_delegation one condition at a time, by applying a small edit to a fresh copy
 * of a charter row that passes and comparing the answer with the expected one. Since a case
 * changes a single property, a failure points at the condition behind it. The clock is a fixed
 * instant and the withdrawn and set-aside ids are passed in as sets, so no directory is involved.
 */
#include "fenra/federation/trust_root/charter_delegation.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "fenra/base/json/reader.hpp"

namespace fenra::federation::trust_root {
namespace {

const base::Instant kNow{1'780'000'000, 0};

// The passing row: attester and attested key are the same, and both match the root the test asks
// about. Tier and expiry keep their defaults, which the unchanged case shows to be accepted.
records::Attestation charter() {
  records::Attestation row;
  row.attestation_id = "att-1";
  row.attesting_key_id = "root-aaaa";
  row.attested_key_id = "root-aaaa";
  row.attestation_type = "delegates_to";
  row.attestation_envelope = base::json::parse(
      R"({"dimension":"trust:charter:v1","scope":["infra:serve","infra:attest"]})");
  return row;
}

TEST(CharterDelegation, EachTestOfTheRowDecides) {
  struct Case {
    const char* name;
    std::function<void(records::Attestation&)> change;
    bool expected;
  };
  auto envelope = [](const char* text) {
    return [text](records::Attestation& row) { row.attestation_envelope = base::json::parse(text); };
  };
  // Scope must be an array holding serve and attest, in any order and with extras allowed. A
  // missing or unrelated dimension still passes, but another trust label does not. Expiry is
  // strict: 1'780'000'001 passes and 1'780'000'000, equal to now, fails.
  const Case cases[] = {
      {"the plain charter", [](records::Attestation&) {}, true},
      {"scope one string", envelope(R"({"dimension":"trust:charter:v1","scope":"infra:serve"})"),
       false},
      {"scope of three in another order",
       envelope(R"({"dimension":"trust:charter:v1",)"
                R"("scope":["infra:attest","infra:serve","infra:detect"]})"),
       true},
      {"no dimension", envelope(R"({"scope":["infra:serve","infra:attest"]})"), true},
      {"dimension outside the labels",
       envelope(R"({"dimension":"infra:detect","scope":["infra:serve","infra:attest"]})"), true},
      {"dimension of the confers label",
       envelope(R"({"dimension":"trust:confers:v1","scope":["infra:serve","infra:attest"]})"),
       false},
      {"dimension of the accepts label",
       envelope(R"({"dimension":"trust:accepts:v1","scope":["infra:serve","infra:attest"]})"),
       false},
      {"attested to another key", [](records::Attestation& r) { r.attested_key_id = "other"; },
       false},
      {"of another type", [](records::Attestation& r) { r.attestation_type = "supersedes"; },
       false},
      {"local tier", [](records::Attestation& r) { r.tier = "local"; }, false},
      {"expires one second later",
       [](records::Attestation& r) { r.expires_at = base::Instant{kNow.seconds + 1, 0}; }, true},
      {"expires now", [](records::Attestation& r) { r.expires_at = kNow; }, false},
      {"withdrawn", [](records::Attestation& r) { r.attestation_id = "gone"; }, false},
      {"set aside", [](records::Attestation& r) { r.attestation_id = "aside"; }, false},
  };
  // The sets match on attestation id. Only the last two cases rename the row to "gone" or "aside";
  // the others keep "att-1", which is in neither set.
  const std::set<std::string> set_aside{"aside"};
  const std::set<std::string> withdrawn{"gone"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records::Attestation row = charter();
    c.change(row);
    EXPECT_EQ(is_charter_delegation("root-aaaa", kNow, set_aside, row, withdrawn), c.expected);
  }
  EXPECT_TRUE(is_charter_delegation("root-aaaa", kNow, {}, charter(), {}));
}

}  // namespace
}  // namespace fenra::federation::trust_root
