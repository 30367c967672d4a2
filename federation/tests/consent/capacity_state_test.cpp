// The capacity read over the directory: it folds the rows about the key at the current instant,
// and a failed read is an error, never the "unknown" that reads as full capacity.

#include "fenra/federation/consent/capacity_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/testing/null_accessors_directory.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::consent {
namespace {

using records::Attestation;
using records::CapacityState;
using records::FederationError;

// Stands in for the store with a fixed list. It returns the same rows whichever key is asked for,
// so the filtering by domain seen below happens in the code under test.
class RowsAbout final : public fenra::testing::NullAccessorsDirectory {
 public:
  std::vector<Attestation> rows;
  bool fail = false;
  mutable std::vector<std::string> asked;

  std::vector<Attestation> list_attestations_for(std::string_view key) const override {
    // Logged before the throw, so a failed read still leaves its key in the log.
    asked.emplace_back(key);
    if (fail) throw FederationError::backend("list_attestations_for: store unavailable");
    return rows;
  }
};

Attestation row(std::string type, base::Instant asserted, std::optional<base::Instant> expires) {
  Attestation a;
  // The type is copied into the id here and moved two lines later; the other way round the id
  // would take a moved-from string.
  a.attestation_id = type;
  a.attested_key_id = "person";
  a.attestation_type = std::move(type);
  a.asserted_at = asserted;
  a.expires_at = expires;
  a.attestation_envelope = base::json::Object{};
  return a;
}

TEST(CapacityStateRead, FoldsTheRowsAboutTheKeyAtTheCurrentInstant) {
  const base::Instant now = base::Instant::now();
  base::Instant past = now;
  past.seconds -= 60;
  base::Instant later = now;
  later.seconds += 3'600;
  RowsAbout dir;
  // The capacitated row is the newer one but expired 60 seconds ago; the older incapacitated row
  // has an hour left. A fold that ignored expiry would answer capacitated.
  dir.rows = {row("capacity_assurance:panel:finance:capacitated:v1", now, past),
              row("capacity_assurance:panel:finance:incapacitated", past, later)};
  EXPECT_EQ(capacity_state(dir, "person", "finance"), CapacityState::incapacitated);
  EXPECT_EQ(capacity_state(dir, "person", "health"), CapacityState::unknown);
  // One read per call, by key alone: the domain never reaches the directory.
  EXPECT_EQ(dir.asked, (std::vector<std::string>{"person", "person"}));
}

TEST(CapacityStateRead, AFailedReadIsAnErrorNotUnknown) {
  RowsAbout dir;
  dir.fail = true;
  try {
    (void)capacity_state(dir, "person", "finance");
    ADD_FAILURE() << "answered";
  } catch (const FederationError& error) {
    EXPECT_NE(std::string(error.what()).find("store unavailable"), std::string::npos);
  }
}

}  // namespace
}  // namespace fenra::federation::consent
