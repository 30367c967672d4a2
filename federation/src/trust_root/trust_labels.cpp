#include "fenra/federation/trust_root/trust_labels.hpp"

#include <algorithm>
#include <type_traits>

#include "admission/steward_binding.hpp"
#include "fenra/federation/genesis/guards.hpp"
#include "fenra/federation/trust_root/row_rules.hpp"
#include "trust_root/row_terms.hpp"

namespace fenra::federation::trust_root {

using records::Attestation;

namespace {

bool is_trust_label(std::string_view dimension) {
  return dimension == kCharterLabel || dimension == kAcceptsLabel || dimension == kConfersLabel;
}

template <typename Row>
const Attestation& row_of(const Row& row) {
  if constexpr (std::is_pointer_v<Row>) {
    return *row;
  } else {
    return row;
  }
}

template <typename Row>
std::set<std::string> unheld_among(const FederationDirectory& directory, std::span<Row> rows) {
  std::vector<const Attestation*> listed;
  for (const auto& each : rows) listed.push_back(&row_of(each));
  RowCursor cursor{listed};
  std::vector<std::string> ids;
  while (std::optional<std::string> id = next_unlabelled_delegation_id(cursor))
    ids.push_back(std::move(*id));
  return late_unlabelled_among(directory, std::move(ids));
}

}  // namespace

bool trust_dimension_matches(const base::json::Value& envelope, std::string_view label) {
  const std::optional<std::string_view> dimension = detail::string_member(envelope, "dimension");
  return !(dimension && is_trust_label(*dimension) && *dimension != label);
}

bool scope_set_contains(const base::json::Value& envelope, std::string_view word) {
  if (!envelope.is_object()) return false;
  const base::json::Value* scope = envelope.find("scope");
  if (scope == nullptr) return false;
  if (scope->is_string()) return scope->as_string() == word;
  if (!scope->is_array()) return false;
  bool named = false;
  for (const base::json::Value& element : scope->as_array()) {
    if (!element.is_string()) return false;
    named = named || element.as_string() == word;
  }
  return named;
}

bool is_unlabelled_delegation(const Attestation& row) {
  if (row.attestation_type != "delegates_to") return false;
  const std::optional<std::string_view> dimension =
      detail::string_member(row.attestation_envelope, "dimension");
  if (dimension && is_trust_label(*dimension)) return false;
  return !genesis::is_genesis_attestation(row);
}

std::set<std::string> unheld_unlabelled_delegations(const FederationDirectory& directory,
                                                    std::span<const Attestation> rows) {
  return unheld_among(directory, rows);
}

std::set<std::string> unheld_unlabelled_delegations(const FederationDirectory& directory,
                                                    std::span<const Attestation* const> rows) {
  return unheld_among(directory, rows);
}

std::vector<const Attestation*> acceptance_edge_candidates(std::span<const Attestation> user_rows,
                                                           std::string_view root_key_id,
                                                           const std::set<std::string>& withdrawn,
                                                           const base::Instant& now) {
  std::vector<const Attestation*> out;
  for (const Attestation& row : user_rows) {
    if (row.attestation_type != "supersedes" && row.attestation_type != "delegates_to") continue;
    if (row.attested_key_id != root_key_id) continue;
    if (!detail::standing(row, withdrawn, now)) continue;
    if (!trust_dimension_matches(row.attestation_envelope, kAcceptsLabel)) continue;
    out.push_back(&row);
  }
  return out;
}

std::vector<std::string> standing_trust_edges(std::span<const Attestation> rows,
                                              std::string_view key_id, const base::Instant& now) {
  const std::set<std::string> withdrawn = admission::withdrawn_attestation_ids(rows);
  std::vector<std::string> out;
  for (const Attestation& row : rows) {
    if (row.attestation_type != "supersedes" && row.attestation_type != "delegates_to") continue;
    if (row.attested_key_id == key_id) continue;
    if (!detail::standing(row, withdrawn, now)) continue;
    if (!trust_dimension_matches(row.attestation_envelope, kAcceptsLabel)) continue;
    if (std::find(out.begin(), out.end(), row.attested_key_id) == out.end())
      out.push_back(row.attested_key_id);
  }
  return out;
}

}  // namespace fenra::federation::trust_root
