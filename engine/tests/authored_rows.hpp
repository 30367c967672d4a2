#pragma once

// A directory double that keeps the attestations this node authors, in the order written; every
// other operation is unscripted (a test that reaches one fails).

#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::engine::test {

class AuthoredRows : public fenra::testing::UnscriptedDirectory {
 public:
  mutable std::vector<records::Attestation> rows;
  records::AttestationOutcome put_attestation_authored(
      const records::SignedAttestation& signed_row) const override {
    rows.push_back(signed_row.attestation);
    return records::AttestationOutcome::Inserted;
  }
};

}  // namespace fenra::engine::test
