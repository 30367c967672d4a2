// MemoryDirectory: the reads the trust-root walk makes beyond the attestation listings — the
// held-direction set of the label rule, the statements referencing a row, the families naming a
// member, and the active accord halt of a family. Each scan holds the backend lock for one
// collection and copies out what matches; ordering happens with the lock released. The
// referencing read tests only the rows the citation index files under the referenced id.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "directory/attestation_citations.hpp"
#include "fenra/records/accord_store.hpp"
#include "fenra/records/family.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

// Returns the given ids that have an entry in trust_directions, sorted and without repeats. Asked
// for b, a, b, x with only a and b held, it gives a, b; ids not held are dropped without an error.
std::vector<std::string> MemoryDirectory::trust_direction_held_among(
    const std::vector<std::string>& attestation_ids) const {
  std::vector<std::string> held = backend_->with_state([&](const MemoryState& state) {
    std::vector<std::string> kept;
    for (const std::string& id : attestation_ids) {
      if (state.trust_directions.contains(id)) kept.push_back(id);
    }
    return kept;
  });
  std::sort(held.begin(), held.end());
  // std::unique drops only neighbouring equals, so it depends on the sort before it.
  held.erase(std::unique(held.begin(), held.end()), held.end());
  return held;
}

std::vector<records::Attestation> MemoryDirectory::list_attestations_referencing(
    std::string_view attestation_id) const {
  std::vector<records::Attestation> rows = backend_->with_state([&](const MemoryState& state) {
    std::vector<records::Attestation> kept;
    // The index yields pointers to rows inside the state. They are used only during this hold, and
    // matches are copied into `kept` before the lock is released.
    for (const records::Attestation* filed :
         rows_filed_under(state, state.attestations_by_reference, {std::string(attestation_id)})) {
      const records::Attestation& row = *filed;
      if (row.tier != "federation") continue;
      // Only these three statement types count as references here; a row of another type is passed
      // over even when its envelope names the id.
      if (row.attestation_type != "withdraws" && row.attestation_type != "recants" &&
          row.attestation_type != "supersedes")
        continue;
      // Being filed under the id is not enough: the envelope must itself carry it. A row is left
      // out when the envelope is no object, or the field is missing, not a string or a different
      // id. The type tests come before find and as_string.
      const base::json::Value& envelope = row.attestation_envelope;
      const base::json::Value* reference =
          envelope.is_object() ? envelope.find("references_attestation_id") : nullptr;
      if (reference != nullptr && reference->is_string() &&
          reference->as_string() == attestation_id)
        kept.push_back(row);
    }
    return kept;
  });
  // Newest first. The stable sort leaves rows with equal asserted_at in the order the index gave
  // them.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const records::Attestation& a, const records::Attestation& b) {
                     return b.asserted_at < a.asserted_at;
                   });
  return rows;
}

// A member belongs to a family through its member list or through a widening record. Both sources
// feed one set of family keys, so a family that names the member in both ways is returned once.
std::vector<records::Family> MemoryDirectory::list_families_for_member(
    std::string_view member_identity_key_id) const {
  std::vector<records::Family> families = backend_->with_state([&](const MemoryState& state) {
    std::set<std::string> named;
    for (const auto& [key, family] : state.families) {
      for (const records::FamilyMember& member : family.members) {
        if (member.key_id == member_identity_key_id) named.insert(key);
      }
    }
    for (const records::SignedFamilyMembershipWidening& signed_widening :
         state.family_membership_widenings) {
      const records::FamilyMembershipWidening& widening =
          signed_widening.family_membership_widening;
      if (widening.member_key_id == member_identity_key_id) named.insert(widening.family_key_id);
    }
    std::vector<records::Family> kept;
    for (const std::string& key : named) {
      // A widening may name a family that is not held; its key then yields no row.
      if (auto found = state.families.find(key); found != state.families.end())
        kept.push_back(found->second);
    }
    return kept;
  });
  std::sort(families.begin(), families.end(),
            [](const records::Family& a, const records::Family& b) {
              return a.family_key_id < b.family_key_id;
            });
  return families;
}

// A family has at most one active halt. Setting another replaces the earlier id and its set_at.
void MemoryDirectory::set_active_halt(std::string_view family_key_id,
                                      std::string_view active_halt_id) const {
  const base::Instant set_at = backend_->now();
  backend_->with_state([&](MemoryState& state) {
    state.active_halts.insert_or_assign(
        std::string(family_key_id),
        records::ActiveHalt{std::string(family_key_id), std::string(active_halt_id), set_at});
  });
}

std::optional<records::ActiveHalt> MemoryDirectory::get_active_halt(
    std::string_view family_key_id) const {
  return backend_->with_state([&](const MemoryState& state) -> std::optional<records::ActiveHalt> {
    const auto found = state.active_halts.find(family_key_id);
    if (found == state.active_halts.end()) return std::nullopt;
    return found->second;
  });
}

void MemoryDirectory::clear_active_halt(std::string_view family_key_id,
                                        std::string_view active_halt_id) const {
  backend_->with_state([&](MemoryState& state) {
    const auto found = state.active_halts.find(family_key_id);
    // Clears only the halt the caller names. If H1 was set and then replaced by H2, clearing H1
    // leaves H2 active. A missing or different halt is not reported to the caller.
    if (found != state.active_halts.end() && found->second.active_halt_id == active_halt_id)
      state.active_halts.erase(found);
  });
}

}  // namespace fenra::store::memory
