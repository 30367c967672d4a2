/*
 * Reads the trust labels on attestation rows and answers the questions built on them: which
 * delegations are unlabelled, which rows are live acceptance edges and where they lead, and who
 * owned a key at a given time. A row without a trust label is generally let through the label
 * test, so it can stand in for any of the three kinds; unheld_unlabelled_delegations lets callers
 * find such rows that the directory does not report as held. The edge functions share one filter
 * and return pointers into the caller's rows, whereas the target and id lists are copies.
 */
#include "fenra/federation/trust_root/trust_labels.hpp"

#include <algorithm>
#include <type_traits>
#include <unordered_set>

#include "admission/steward_binding.hpp"
#include "fenra/federation/admission/row_checks.hpp"
#include "fenra/federation/admission/withdrawn_rows.hpp"
#include "fenra/federation/founders/trust_root_refusal.hpp"
#include "fenra/federation/genesis/guards.hpp"
#include "fenra/federation/rules/envelope_gate.hpp"
#include "fenra/federation/trust_root/row_rules.hpp"
#include "trust_root/row_terms.hpp"

namespace fenra::federation::trust_root {

using records::Attestation;

namespace {

bool is_trust_label(std::string_view dimension) {
  return dimension == kCharterLabel || dimension == kAcceptsLabel || dimension == kConfersLabel;
}

// Lets unheld_among serve spans of rows and spans of row pointers alike. The branch has to be
// resolved at compile time, as the wrong one would not compile for the given type.
template <typename Row>
const Attestation& row_of(const Row& row) {
  if constexpr (std::is_pointer_v<Row>) {
    return *row;
  } else {
    return row;
  }
}

// Collects the ids first and asks the directory afterwards, so a long listing costs one query
// instead of one for each row.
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

// Refuses only a row that carries a different trust label. Asked about the acceptance label, a row
// labelled as a charter fails, while one with no dimension, or with a dimension that is not a
// trust label, passes.
bool trust_dimension_matches(const base::json::Value& envelope, std::string_view label) {
  const std::optional<std::string_view> dimension = detail::string_member(envelope, "dimension");
  return !(dimension && is_trust_label(*dimension) && *dimension != label);
}

bool scope_set_contains(const base::json::Value& envelope, std::string_view word) {
  if (!envelope.is_object()) return false;
  const base::json::Value* scope = envelope.find("scope");
  if (scope == nullptr) return false;
  // A plain string has to equal the word as a whole; it is not split or searched.
  if (scope->is_string()) return scope->as_string() == word;
  if (!scope->is_array()) return false;
  bool named = false;
  for (const base::json::Value& element : scope->as_array()) {
    // A single non-string element voids the whole list, even after the word was found:
    // ["infra:serve", 7] names nothing. For that reason the loop does not stop at the first match.
    if (!element.is_string()) return false;
    named = named || element.as_string() == word;
  }
  return named;
}

// Unlabelled means without one of the three trust labels, so a row with some other dimension still
// counts. Genesis rows are left out.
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

// An unlabelled row can pass as an edge here. trust_root_valid afterwards drops those the
// directory does not report as held.
bool is_live_acceptance_edge(const Attestation& row, const std::set<std::string>& withdrawn,
                             const base::Instant& now) {
  return (row.attestation_type == "supersedes" || row.attestation_type == "delegates_to") &&
         detail::standing(row, withdrawn, now) &&
         trust_dimension_matches(row.attestation_envelope, kAcceptsLabel);
}

namespace {

// The live acceptance edges among `rows` that `keep` admits, in list order.
template <typename Keep>
std::vector<const Attestation*> live_edges_where(std::span<const Attestation> rows,
                                                 const std::set<std::string>& withdrawn,
                                                 const base::Instant& now, Keep keep) {
  std::vector<const Attestation*> out;
  for (const Attestation& row : rows) {
    // The pointers refer into `rows`, which must stay alive and unchanged while the result is in
    // use.
    if (keep(row) && is_live_acceptance_edge(row, withdrawn, now)) out.push_back(&row);
  }
  return out;
}

}  // namespace

std::vector<const Attestation*> acceptance_edges_into(std::span<const Attestation> rows,
                                                      std::string_view key_id,
                                                      const std::set<std::string>& withdrawn,
                                                      const base::Instant& now) {
  return live_edges_where(rows, withdrawn, now,
                          [&](const Attestation& row) { return row.attested_key_id == key_id; });
}

std::vector<const Attestation*> acceptance_edges_to_others(std::span<const Attestation> rows,
                                                           std::string_view key_id,
                                                           const std::set<std::string>& withdrawn,
                                                           const base::Instant& now) {
  return live_edges_where(rows, withdrawn, now,
                          [&](const Attestation& row) { return row.attested_key_id != key_id; });
}

std::vector<std::string> acceptance_targets(std::span<const Attestation> rows,
                                            std::string_view key_id,
                                            const std::set<std::string>& withdrawn,
                                            const base::Instant& now) {
  std::vector<std::string> out;
  // The views point at key ids inside `rows`, which outlives this set, so nothing is copied just
  // to spot repeats.
  std::unordered_set<std::string_view> seen;
  for (const Attestation* row : acceptance_edges_to_others(rows, key_id, withdrawn, now)) {
    // Each target is listed once, at its first appearance: edges to A, B and A give A, B.
    if (seen.insert(row->attested_key_id).second) out.push_back(row->attested_key_id);
  }
  return out;
}

std::vector<std::string> unlabelled_delegation_ids(std::span<const Attestation> rows) {
  std::vector<std::string> ids;
  for (const Attestation& row : rows) {
    if (is_unlabelled_delegation(row)) ids.push_back(row.attestation_id);
  }
  return ids;
}

// The issuer of the rows is not checked, so the caller must pass rows issued by `key_id`; here
// that key serves only to leave out edges back to itself. Only withdrawals found among the same
// rows are taken into account.
std::vector<std::string> standing_trust_edges(std::span<const Attestation> rows,
                                              std::string_view key_id, const base::Instant& now) {
  return acceptance_targets(rows, key_id, admission::withdrawn_attestation_ids(rows), now);
}

// Rebuilds who owned the key at a past or present moment `at`, by working out when each binding
// ended. An owner with two bindings in force is listed twice.
std::vector<std::string> owner_binding_delegators_at(std::span<const Attestation> rows,
                                                     std::span<const Attestation> withdrawals,
                                                     const base::Instant& at) {
  std::vector<std::string> owners;
  for (const Attestation& binding : rows) {
    if (binding.attestation_type != "delegates_to" ||
        !admission::is_owner_binding_envelope(binding.attestation_envelope) ||
        binding.asserted_at > at)
      continue;
    // The end starts at the expiry and is pulled forward to the earliest withdrawal that applies.
    // A binding asserted at 10 and expiring at 50, withdrawn at 30, counts at 29 but not at 30.
    std::optional<base::Instant> end = binding.expires_at;
    for (const Attestation& withdrawal : withdrawals) {
      if (withdrawal.attestation_type != "withdraws") continue;
      const std::optional<std::string_view> reference =
          detail::string_member(withdrawal.attestation_envelope, "references_attestation_id");
      // A withdrawal that names an attestation id touches that binding alone; one without a
      // reference applies to every binding by the same attester.
      const bool applies = reference ? *reference == binding.attestation_id
                                     : withdrawal.attesting_key_id == binding.attesting_key_id;
      if (applies && (!end || withdrawal.asserted_at < *end)) end = withdrawal.asserted_at;
    }
    if (!end || at < *end) owners.push_back(binding.attesting_key_id);
  }
  return owners;
}

// Hashes the first matching delegation to the accord family and looks no further. No match and a
// failed hash both give an empty string, so callers cannot tell the two apart.
std::string accord_charter_digest(const records::GenesisBundle& bundle) {
  for (const records::SignedAttestation& signed_row : bundle.attestations) {
    const Attestation& row = signed_row.attestation;
    if (row.attestation_type != "delegates_to" || row.attested_key_id != founders::kAccordFamilyKeyId ||
        !trust_dimension_matches(row.attestation_envelope, kCharterLabel))
      continue;
    try {
      return rules::stable_attestation_row_hash(row);
    } catch (const std::exception&) {
      return {};
    }
  }
  return {};
}

}  // namespace fenra::federation::trust_root
