/*
 * Supplies the row filters a trust-root verdict is built from: telling trust-labelled rows from
 * unlabelled delegations, picking out a root's own charters and dropping rows by id. Unlabelled
 * delegations pass through two stages. A cursor walks the listed rows and hands out candidate ids
 * one at a time, then late_unlabelled_among puts the whole batch to the directory in a single
 * call. Row lists travel as pointers, so the storage they point into must outlive them.
 */
#include "fenra/federation/trust_root/row_rules.hpp"

#include <algorithm>

#include "fenra/federation/trust_root/charter_delegation.hpp"
#include "fenra/federation/trust_root/trust_labels.hpp"
#include "fenra/federation/trust_root/trust_root_verdict.hpp"
#include "trust_root/row_terms.hpp"

namespace fenra::federation::trust_root {

using records::Attestation;

// A missing or non-string "dimension" counts as no label, and so does any string other than the
// three trust labels.
bool has_no_trust_label(const base::json::Value& payload) {
  const std::optional<std::string_view> dimension = detail::string_member(payload, "dimension");
  return !(dimension && (*dimension == kCharterLabel || *dimension == kConfersLabel ||
                         *dimension == kAcceptsLabel));
}

bool has_recovery_commitment(const base::json::Value& payload) {
  return is_well_formed_commitment(payload);
}

std::optional<std::string> next_unlabelled_delegation_id(RowCursor& cursor) {
  while (cursor.next < cursor.rows.size()) {
    // The position moves on before the row is tested, so a call made after a hit resumes at the
    // following row instead of returning the same one again.
    const Attestation& row = *cursor.rows[cursor.next++];
    if (is_unlabelled_delegation(row)) return row.attestation_id;
  }
  return std::nullopt;
}

std::optional<std::string> next_unlabelled_delegation_naming(NamingCursor& cursor) {
  const std::size_t total = cursor.first.size() + cursor.second.size();
  while (cursor.next < total) {
    // One index runs through both lists: with 3 rows in `first`, position 4 is second[1]. A row
    // present in both is handed out twice, and late_unlabelled_among removes the repeat.
    const std::size_t at = cursor.next++;
    const Attestation& row = at < cursor.first.size() ? cursor.first[at]
                                                       : cursor.second[at - cursor.first.size()];
    if (row.attested_key_id == cursor.key_id && is_unlabelled_delegation(row)) return row.attestation_id;
  }
  return std::nullopt;
}

std::set<std::string> late_unlabelled_among(const FederationDirectory& directory,
                                            std::vector<std::string> candidates) {
  if (candidates.empty()) return {};
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  const std::vector<std::string> held = directory.trust_direction_held_among(candidates);
  const std::set<std::string> held_set(held.begin(), held.end());
  std::set<std::string> late;
  for (std::string& id : candidates) {
    // What remains is each candidate the directory did not report as held.
    if (!held_set.contains(id)) late.insert(std::move(id));
  }
  return late;
}

void drop_rows_by_id(std::vector<const Attestation*>& rows, const std::set<std::string>& ids) {
  if (ids.empty()) return;
  std::erase_if(rows, [&](const Attestation* row) { return ids.contains(row->attestation_id); });
}

std::vector<const Attestation*> collect_root_charters(std::span<const Attestation> rows,
                                                      const CharterContext& context,
                                                      const std::set<std::string>& withdrawn,
                                                      std::string_view attester) {
  std::vector<const Attestation*> charters;
  for (const Attestation& row : rows) {
    // The charter must be issued by `attester` itself. The pointers kept here refer into `rows`.
    if (is_charter_delegation(context.root_key_id, context.now, context.late_unlabelled, row,
                              withdrawn) &&
        row.attesting_key_id == attester)
      charters.push_back(&row);
  }
  return charters;
}

void add_attesting_keys(std::set<std::string>& holders,
                        std::span<const Attestation* const> rows) {
  for (const Attestation* row : rows) holders.insert(row->attesting_key_id);
}

}  // namespace fenra::federation::trust_root
