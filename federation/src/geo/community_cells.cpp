/*
 * Picks out the communities whose geographic constraint covers a given H3 cell.
 * communities_containing_cell parses the asked cell once, takes each candidate's cell text from
 * its policy blob through constraint_cell_of, and keeps the candidate if the parsed constraint
 * contains the asked cell. Communities without a usable constraint drop out without an error.
 */
#include "fenra/federation/geo/community_cells.hpp"

#include <utility>

#include "geo/h3_cell.hpp"

namespace fenra::federation::geo {

std::optional<std::string> constraint_cell_of(const records::Community& community) {
  if (!community.policy_blob || !community.policy_blob->is_object()) return std::nullopt;
  const base::json::Value& policy = *community.policy_blob;
  const base::json::Value* subkind = policy.find("cohort_subkind");
  if (subkind == nullptr || !subkind->is_string() || subkind->as_string() != "geographic") {
    return std::nullopt;
  }
  const base::json::Value* constraint = policy.find("geographic_constraint");
  if (constraint == nullptr || !constraint->is_object()) return std::nullopt;
  const base::json::Value* cell_id = constraint->find("cell_id");
  if (cell_id == nullptr || !cell_id->is_string()) return std::nullopt;
  // The text is returned unparsed; the caller settles whether it names a cell.
  return cell_id->as_string();
}

std::vector<records::Community> communities_containing_cell(
    std::vector<records::Community> candidates, std::string_view cell) {
  std::vector<records::Community> kept;
  const std::optional<H3Cell> asked = H3Cell::parse(cell);
  // An unreadable cell matches nothing, so the result is empty.
  if (!asked) return kept;
  for (records::Community& community : candidates) {
    const std::optional<std::string> constraint_text = constraint_cell_of(community);
    if (!constraint_text) continue;
    const std::optional<H3Cell> constraint = H3Cell::parse(*constraint_text);
    // Kept communities are moved out of the by-value list and stay in its order.
    if (constraint && constraint->contains(*asked)) kept.push_back(std::move(community));
  }
  return kept;
}

}  // namespace fenra::federation::geo
