#pragma once

// RowsDirectory: key records, attestations and identity occurrences in plain containers, read
// as a store would list them: the attestations about a key and by a key, the occurrences of an
// identity and those of a device key. A read whose "<read> <key>" is in `fail` throws the backend
// error "<read> down". Every other operation is unscripted.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/testing/directory_doubles.hpp"

namespace fenra::federation::testing {

class RowsDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  std::map<std::string, records::KeyRecord, std::less<>> keys;
  std::vector<records::Attestation> rows;
  std::vector<records::IdentityOccurrence> occurrences;
  std::set<std::string> fail;

  std::optional<records::KeyRecord> lookup_public_key(std::string_view key) const override {
    check("lookup_public_key", key);
    const auto it = keys.find(key);
    return it == keys.end() ? std::nullopt : std::optional(it->second);
  }
  std::vector<records::Attestation> list_attestations_for(std::string_view key) const override {
    check("list_attestations_for", key);
    return select(rows, [&](const records::Attestation& a) { return a.attested_key_id == key; });
  }
  std::vector<records::Attestation> list_attestations_by(std::string_view key) const override {
    check("list_attestations_by", key);
    return select(rows, [&](const records::Attestation& a) { return a.attesting_key_id == key; });
  }
  std::vector<records::IdentityOccurrence> list_identity_occurrences_for(
      std::string_view key) const override {
    check("list_identity_occurrences_for", key);
    return select(occurrences, [&](const auto& o) { return o.identity_key_id == key; });
  }
  std::vector<records::IdentityOccurrence> list_identity_occurrences_by_occurrence_key(
      std::string_view key) const override {
    check("list_identity_occurrences_by_occurrence_key", key);
    return select(occurrences, [&](const auto& o) { return o.occurrence_key_id == key; });
  }

  void key(const std::string& id, const std::string& identity_type) {
    records::KeyRecord record;
    record.key_id = id;
    record.identity_type = identity_type;
    keys[id] = record;
  }
  // A row by `by` about `about`, asserted at `asserted`, its id numbered in laying order.
  records::Attestation& attest(const std::string& by, const std::string& about,
                               const std::string& type, base::json::Value envelope,
                               base::Instant asserted) {
    records::Attestation row;
    row.attestation_id = "r" + std::to_string(rows.size());
    row.attestation_type = type;
    row.attesting_key_id = by;
    row.attested_key_id = about;
    row.attestation_envelope = std::move(envelope);
    row.asserted_at = asserted;
    rows.push_back(std::move(row));
    return rows.back();
  }
  void occurrence(const std::string& identity, const std::string& device, base::Instant asserted) {
    records::IdentityOccurrence o;
    o.identity_key_id = identity;
    o.occurrence_key_id = device;
    o.asserted_at = asserted;
    occurrences.push_back(o);
  }

 private:
  void check(const char* read, std::string_view key) const {
    if (fail.contains(std::string(read) + " " + std::string(key)))
      throw records::FederationError::backend(std::string(read) + " down");
  }
  template <typename Row, typename Pred>
  static std::vector<Row> select(const std::vector<Row>& all, Pred pred) {
    std::vector<Row> out;
    for (const Row& row : all) {
      if (pred(row)) out.push_back(row);
    }
    return out;
  }
};

}  // namespace fenra::federation::testing
