#pragma once

// Session claims over plain containers, for the tests of the claims and of the features they
// gate: a directory of the people's devices as occurrences and of the claim rows, and a node
// whose pen writes each claim as a row of that directory.

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/testing/directory_doubles.hpp"
#include "node/session_claims/session_claims.hpp"

namespace fenra::server::loops::session_claims::doubles {

// The people ("u", "v" and whoever is given a device) with their devices as occurrences; a read
// of a key in `fail` fails.
class Devices : public fenra::testing::UnscriptedDirectory {
 public:
  std::vector<records::Attestation> rows;
  std::vector<records::IdentityOccurrence> occurrences;
  std::set<std::string> fail;  // keys whose attestation listing fails
  std::set<std::string> people{"u", "v"};  // the keys registered as users

  void device(const std::string& person, const std::string& id) {
    people.insert(person);
    records::IdentityOccurrence o;
    o.identity_key_id = person;
    o.occurrence_key_id = id;
    o.asserted_at = base::parse_rfc3339("2026-01-01T00:00:00Z");
    occurrences.push_back(o);
  }

  std::optional<records::KeyRecord> lookup_public_key(std::string_view key) const override {
    if (!people.contains(std::string(key))) return std::nullopt;
    records::KeyRecord record;
    record.key_id = std::string(key);
    record.identity_type = "user";
    return record;
  }
  std::vector<records::Attestation> list_attestations_for(std::string_view key) const override {
    if (fail.contains(std::string(key))) throw records::FederationError::backend("attestations down");
    std::vector<records::Attestation> out;
    for (const records::Attestation& a : rows) {
      if (a.attested_key_id == key) out.push_back(a);
    }
    return out;
  }
  std::vector<records::Attestation> list_attestations_by(std::string_view key) const override {
    std::vector<records::Attestation> out;
    for (const records::Attestation& a : rows) {
      if (a.attesting_key_id == key) out.push_back(a);
    }
    return out;
  }
  std::vector<records::IdentityOccurrence> list_identity_occurrences_for(
      std::string_view key) const override {
    std::vector<records::IdentityOccurrence> out;
    for (const auto& o : occurrences) {
      if (o.identity_key_id == key) out.push_back(o);
    }
    return out;
  }
  std::vector<records::IdentityOccurrence> list_identity_occurrences_by_occurrence_key(
      std::string_view key) const override {
    std::vector<records::IdentityOccurrence> out;
    for (const auto& o : occurrences) {
      if (o.occurrence_key_id == key) out.push_back(o);
    }
    return out;
  }
  std::vector<records::IdentityOccurrenceRevocation> list_identity_occurrence_revocations_for(
      std::string_view) const override {
    return {};
  }
};

// Holds the pens of the occurrences in `pens`; an emit for a community in `refuse` fails.
class Node : public ClaimsNode {
 private:
  mutable Devices own_;

 public:
  Node() : dir(own_) {}
  // A pen over `shared`, the claim rows that several devices' nodes read and write alike.
  explicit Node(Devices& shared) : dir(shared) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  Devices& dir;
  std::set<std::string> pens{"phone"};
  std::set<std::string> refuse;
  mutable std::vector<std::string> kicks;

  const federation::FederationDirectory& directory() const override { return dir; }
  std::string emit_claim(const std::string& occurrence,
                         records::EmitAttestationInput input) const override {
    if (!pens.contains(occurrence)) throw std::runtime_error(no_pen_text(occurrence));
    const base::json::Value envelope = codecs::envelope_core_value(input.attestation_envelope);
    if (refuse.contains(envelope.find("community_id")->as_string())) {
      throw std::runtime_error("attestation store: disk full");
    }
    claim_row(occurrence, envelope);
    last_input = input;
    return dir.rows.back().attestation_id;
  }
  void kick_replication(std::string_view reason) const override { kicks.emplace_back(reason); }

  void claim_row(const std::string& occurrence, base::json::Value envelope) const {
    records::Attestation a;
    a.attestation_id = "att-" + std::to_string(dir.rows.size());
    a.attestation_type = "scores";
    a.attesting_key_id = occurrence;
    a.attested_key_id = occurrence;
    a.attestation_envelope = std::move(envelope);
    dir.rows.push_back(std::move(a));
  }
  // Another device's claim, written the way the claims are.
  void other_claims(const std::string& occurrence, const std::string& community,
                    base::Instant claimed_at, base::Instant valid_until) const {
    claim_row(occurrence,
              codecs::envelope_core_value(
                  claim_input(community, "s1", claimed_at, valid_until).attestation_envelope));
  }
  std::size_t written() const { return dir.rows.size(); }
  std::string claimed_at_of(std::size_t row) const {
    return dir.rows.at(row).attestation_envelope.find("claimed_at")->as_string();
  }

  mutable std::optional<records::EmitAttestationInput> last_input;
};

}  // namespace fenra::server::loops::session_claims::doubles
