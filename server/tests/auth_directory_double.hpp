/*
 * Answers four directory reads by scanning vectors that the test fills, directly or through
 * delegate() and withdraw(). Edges and their withdrawals share one list, and the reads return
 * matching rows in insertion order without judging them. Deciding whether an edge still holds is
 * therefore left to the code under test. Each of these reads checks `down` first, so a test can
 * flip it between calls.
 */
#pragma once

// A federation directory of plain containers for the sign-in gates: the delegates_to edges and
// the identity occurrences they walk, and a switch that makes every read fail.

#include <string>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::server::node::sign_in::test {

class GateDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  std::vector<records::Attestation> rows;
  std::vector<records::IdentityOccurrence> occurrences;
  std::vector<records::IdentityOccurrenceRevocation> revocations;
  bool down = false;

  // Filters by issuer alone, not by type, so a withdrawal comes back beside the edge it targets.
  std::vector<records::Attestation> list_attestations_by(std::string_view key) const override {
    check();
    std::vector<records::Attestation> out;
    for (const auto& row : rows) {
      if (row.attesting_key_id == key) out.push_back(row);
    }
    return out;
  }
  std::vector<records::Attestation> list_attestations_for(std::string_view key) const override {
    check();
    std::vector<records::Attestation> out;
    for (const auto& row : rows) {
      if (row.attested_key_id == key) out.push_back(row);
    }
    return out;
  }
  // Revoked occurrences are not taken out here; the caller has to combine this list with the
  // revocations.
  std::vector<records::IdentityOccurrence> list_identity_occurrences_for(
      std::string_view identity) const override {
    check();
    std::vector<records::IdentityOccurrence> out;
    for (const auto& row : occurrences) {
      if (row.identity_key_id == identity) out.push_back(row);
    }
    return out;
  }
  std::vector<records::IdentityOccurrenceRevocation> list_identity_occurrence_revocations_for(
      std::string_view identity) const override {
    check();
    std::vector<records::IdentityOccurrenceRevocation> out;
    for (const auto& row : revocations) {
      if (row.identity_key_id == identity) out.push_back(row);
    }
    return out;
  }

  // Ids follow the row count (att-0, att-1), so they stay unique while rows are only added. The
  // returned reference lets a test adjust the stored edge, but it points into `rows`: use it
  // before the next row is added, as growth may move the elements.
  records::Attestation& delegate(const std::string& by, const std::string& to,
                                 const std::string& scope) {
    records::Attestation a;
    a.attestation_id = "att-" + std::to_string(rows.size());
    a.attestation_type = "delegates_to";
    a.attesting_key_id = by;
    a.attested_key_id = to;
    a.attestation_envelope = base::json::Object{{"scope", base::json::Value(scope)}};
    a.asserted_at = base::Instant{1'700'000'000, 0};
    rows.push_back(a);
    return rows.back();
  }
  // A withdrawal of an earlier edge by its issuer.
  void withdraw(const records::Attestation& edge) {
    // The values are copied out of `edge` before the push, so the reference delegate() returned
    // can be passed straight in.
    records::Attestation w;
    w.attestation_id = "att-" + std::to_string(rows.size());
    w.attestation_type = "withdraws";
    w.attesting_key_id = edge.attesting_key_id;
    w.attested_key_id = edge.attested_key_id;
    w.attestation_envelope =
        base::json::Object{{"target_attestation_id", base::json::Value(edge.attestation_id)}};
    // 100 seconds after the time delegate() stamps, so the withdrawal is the later of the two.
    w.asserted_at = base::Instant{1'700'000'100, 0};
    rows.push_back(w);
  }

 private:
  void check() const {
    if (down) throw records::FederationError::backend("directory unreadable");
  }
};

}  // namespace fenra::server::node::sign_in::test
