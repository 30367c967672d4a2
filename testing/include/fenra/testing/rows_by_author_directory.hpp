#pragma once

// RowsByAuthorDirectory: a directory double whose attestations by a key are the kept rows that
// key attested, in the order kept; with `down` set every such read fails as an unreachable
// store's does (the backend error "attestations down"). Every other operation is unscripted.

#include <string_view>
#include <vector>

#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/testing/directory_doubles.hpp"

namespace fenra::testing {

class RowsByAuthorDirectory : public UnscriptedDirectory {
 public:
  std::vector<records::Attestation> rows;
  bool down = false;

  std::vector<records::Attestation> list_attestations_by(std::string_view key_id) const override {
    if (down) throw records::FederationError::backend("attestations down");
    std::vector<records::Attestation> out;
    for (const records::Attestation& row : rows) {
      if (row.attesting_key_id == key_id) out.push_back(row);
    }
    return out;
  }
};

}  // namespace fenra::testing
