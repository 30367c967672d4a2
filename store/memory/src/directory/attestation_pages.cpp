// MemoryDirectory: the attestation pages by id that sweeps walk (the local tier for mesh entry,
// every row for a format migration, the narrow rows a widening pass may offer wider). One hold of
// the lock copies the rows after the cursor; they are sorted by id in byte order (stable, so
// equal ids keep arrival order) and cut to the limit.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/records/cohort_target.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"
#include "fenra/store/memory/memory_state.hpp"

namespace fenra::store::memory {

namespace {

using base::json::Value;

// `keep(row, state)` decides each row after the cursor, in order, under the same hold of the
// lock.
template <class Keep>
std::vector<records::Attestation> page_by_id(const MemoryBackend& backend,
                                             std::optional<std::string_view> after,
                                             std::uint32_t limit, Keep keep) {
  std::vector<records::Attestation> rows = backend.with_state([&](const MemoryState& state) {
    std::vector<records::Attestation> out;
    for (const records::Attestation& row : state.attestations) {
      if (after && !(std::string_view(row.attestation_id) > *after)) continue;
      if (keep(row, state)) out.push_back(row);
    }
    return out;
  });
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.attestation_id < b.attestation_id;
  });
  if (rows.size() > limit) rows.resize(limit);
  return rows;
}

// Whether the envelope binds the row to a party other than its producer: a non-empty group key
// member, or a community content pointer as a direct member or an element of an array member.
bool names_party(const Value& envelope) { return records::payload_names_cohort_target(envelope); }

std::optional<std::string_view> text_member(const Value& envelope, std::string_view member) {
  if (!envelope.is_object()) return std::nullopt;
  const Value* value = envelope.find(member);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->as_string());
}

bool narrow_scope(const std::string& cohort) { return cohort == "self" || cohort == "family"; }

// A narrow federation row that names no other party, that its own attester has not superseded
// and, for a delegation, that has no wider federation twin of the same attester, subject and
// dimension (two absent dimensions being the same). The supersessions and the wide delegations
// are gathered once per page, on the first row it tests, under the same hold of the lock.
class WideningCandidate {
 public:
  bool operator()(const records::Attestation& row, const MemoryState& state) {
    if (row.tier != "federation" || !narrow_scope(row.cohort_scope)) return false;
    if (names_party(row.attestation_envelope)) return false;
    if (!gathered_) gather(state);
    if (superseded_.contains({row.attesting_key_id, row.attestation_id})) return false;
    if (row.attestation_type != "delegates_to") return true;
    return !wide_delegations_.contains({row.attesting_key_id, row.attested_key_id,
                                        text_member(row.attestation_envelope, "dimension")});
  }

 private:
  using Twin = std::tuple<std::string_view, std::string_view, std::optional<std::string_view>>;

  void gather(const MemoryState& state) {
    gathered_ = true;
    for (const records::Attestation& other : state.attestations) {
      if (other.attestation_type == "supersedes") {
        if (auto target = text_member(other.attestation_envelope, "references_attestation_id"))
          superseded_.insert({other.attesting_key_id, *target});
      } else if (other.attestation_type == "delegates_to" && other.tier == "federation" &&
                 !narrow_scope(other.cohort_scope)) {
        wide_delegations_.insert({other.attesting_key_id, other.attested_key_id,
                                  text_member(other.attestation_envelope, "dimension")});
      }
    }
  }

  bool gathered_ = false;
  std::set<std::pair<std::string_view, std::string_view>> superseded_;
  std::set<Twin> wide_delegations_;
};

}  // namespace

std::vector<records::Attestation> MemoryDirectory::list_widening_candidates(
    std::optional<std::string_view> after, std::uint32_t limit) const {
  return page_by_id(*backend_, after, limit, WideningCandidate());
}

std::vector<records::Attestation> MemoryDirectory::list_local_tier_attestations(
    std::optional<std::string_view> after, std::uint32_t limit) const {
  return page_by_id(
      *backend_, after, limit,
      [](const records::Attestation& row, const MemoryState&) { return row.tier == "local"; });
}

std::vector<records::Attestation> MemoryDirectory::list_attestations_for_migration(
    std::optional<std::string_view> after, std::uint32_t limit) const {
  return page_by_id(*backend_, after, limit,
                    [](const records::Attestation&, const MemoryState&) { return true; });
}

}  // namespace fenra::store::memory
