/*
 * Decides when a key counts as a node, either outright or during bounded windows of time.
 * founder_eligible first tries the key's own record, then the identities it is bound to as an
 * occurrence, and builds one window for each binding row that still has a non-empty span.
 * node_bearing_at reads that result at one instant, and infrastructure_founders collects it for
 * the candidate keys of an infrastructure community. The answers are rebuilt from the directory on
 * each call, with no cached state here.
 */
#include "fenra/federation/roster/node_bearing.hpp"

#include <algorithm>
#include <array>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/identity_occurrence_history.hpp"
#include "fenra/records/identity_occurrence_revocation.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/membership.hpp"

namespace fenra::federation::roster {
namespace {

// Length of the UTF-8 White_Space character at the front of `text`, 0 when there is none.
std::size_t leading_space(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (text.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    if (b1 == 0x85 || b1 == 0xA0) return 2;
  }
  if (text.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    const auto b2 = static_cast<unsigned char>(text[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
      return 3;                                            // U+2000..200A, 2028, 2029, 202F
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the White_Space character that ends `text`, 0 when there is none.
std::size_t trailing_space(std::string_view text) noexcept {
  // The length found must equal the length tried, so part of a longer character is not taken for a
  // space. For E3 80 80, the suffixes 80 and 80 80 give 0, and the three bytes together give 3.
  for (std::size_t len : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    if (text.size() < len) break;
    if (leading_space(text.substr(text.size() - len)) == len) return len;
  }
  return 0;
}

std::string_view trim_space(std::string_view text) noexcept {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

// A community without a policy blob, or whose cohort_subkind is absent or not a string, counts as
// ordinary.
bool is_infrastructure(const records::Community& community) {
  if (!community.policy_blob) return false;
  const base::json::Value* subkind = community.policy_blob->find("cohort_subkind");
  return subkind != nullptr && subkind->is_string() && subkind->as_string() == "infrastructure";
}

}  // namespace

// Treats the type as a comma-separated list and compares whole trimmed items, case-sensitively.
// "user, node" fails on "user", then matches " node" once trimmed, while "node2" does not match.
bool declares_node(std::string_view identity_type) {
  while (true) {
    const auto comma = identity_type.find(',');
    if (trim_space(identity_type.substr(0, comma)) == "node") return true;
    if (comma == std::string_view::npos) return false;
    identity_type.remove_prefix(comma + 1);
  }
}

// Takes the earliest assertion that the occurrence key itself attested for this identity. Rows may
// come in any order, and the result is empty when there is no such row.
std::optional<base::Instant> first_self_attested_at(
    std::span<const records::IdentityOccurrenceHistoryRow> history, std::string_view identity_key_id,
    std::string_view occurrence_key_id) {
  std::optional<base::Instant> first;
  for (const auto& row : history) {
    if (row.identity_key_id == identity_key_id && row.occurrence_key_id == occurrence_key_id &&
        row.attesting_key_id && *row.attesting_key_id == occurrence_key_id &&
        (!first || row.asserted_at < *first))
      first = row.asserted_at;
  }
  return first;
}

NodeBearing founder_eligible(const FederationDirectory& directory, std::string_view key_id) {
  if (const auto own = directory.lookup_public_key(key_id);
      own && declares_node(own->identity_type))
    return NodeBearing{true, {}};

  // The views collected in identities point into these rows, so history must stay alive and
  // unmodified until the loops below are done.
  const std::vector<records::IdentityOccurrenceHistoryRow> history =
      directory.list_identity_occurrence_history_by_occurrence(key_id);

  std::vector<std::string_view> identities;
  for (const auto& row : history) {
    // A row binding the key to itself adds nothing, as the key's own record was already tested
    // above.
    if (row.identity_key_id != key_id) identities.push_back(row.identity_key_id);
  }
  std::sort(identities.begin(), identities.end());
  // An identity can appear in several rows. The inner loop visits all of its rows, so a repeated
  // identity would yield each window twice.
  identities.erase(std::unique(identities.begin(), identities.end()), identities.end());

  NodeBearing out;
  for (std::string_view identity : identities) {
    const auto record = directory.lookup_public_key(identity);
    if (!record || !declares_node(record->identity_type)) continue;

    // A binding the occurrence key never signed makes no window.
    const std::optional<base::Instant> since = first_self_attested_at(history, identity, key_id);
    if (!since) continue;

    std::vector<base::Instant> cuts;
    for (const auto& revocation : directory.list_identity_occurrence_revocations_for(identity)) {
      if (revocation.occurrence_key_id == key_id) cuts.push_back(revocation.effective_at);
    }

    for (const auto& row : history) {
      if (row.identity_key_id != identity) continue;
      // No window opens before the key's own first attestation, even if another key asserted the
      // binding earlier. With since 20 and a row asserted at 10, valid until 50 and revoked at 30,
      // the window is [20, 30).
      const base::Instant start = std::max(*since, row.asserted_at);
      // A revocation effective before the assertion does not close it.
      std::optional<base::Instant> cut;
      for (const base::Instant& c : cuts) {
        if (c >= row.asserted_at && (!cut || c < *cut)) cut = c;
      }
      std::optional<base::Instant> end = row.valid_until;
      if (cut && (!end || *cut < *end)) end = cut;
      // Ends are exclusive, so a window whose end is not after its start covers nothing. In the
      // example above, a revocation at 15 would end the row before it starts at 20.
      if (end && !(start < *end)) continue;
      out.windows.push_back(BearingWindow{start, end});
    }
  }
  return out;
}

// Besides the answer at the given instant, reports the nearest window boundary strictly after it.
// Windows may overlap, so next_change marks when the answer may change, not when it must; it stays
// empty when the key bears node outright.
NodeBearingAt node_bearing_at(const FederationDirectory& directory, std::string_view key_id,
                              const base::Instant& at) {
  const NodeBearing bearing = founder_eligible(directory, key_id);
  NodeBearingAt out;
  out.node_bearing = bearing.always;
  for (const BearingWindow& w : bearing.windows) {
    if ((!w.start || *w.start <= at) && (!w.end || at < *w.end)) out.node_bearing = true;
    for (const auto& boundary : {w.start, w.end}) {
      if (boundary && at < *boundary && (!out.next_change || *boundary < *out.next_change))
        out.next_change = boundary;
    }
  }
  return out;
}

bool is_node_bearing_at(const FederationDirectory& directory, std::string_view key_id,
                        const base::Instant& at) {
  return node_bearing_at(directory, key_id, at).node_bearing;
}

// Candidates are the listed members plus keys named in widenings, so members added later are
// considered too. Keys that never qualify appear in neither part of the result, and a community
// that is not infrastructure gives an empty result.
InfrastructureFounders infrastructure_founders(const FederationDirectory& directory,
                                               const records::Community& community) {
  if (!is_infrastructure(community)) return {};
  KeySet candidates;
  for (const records::CommunityMember& m : community.members) candidates.insert(m.key_id);
  for (const auto& widening :
       directory.list_community_membership_widenings_for(community.community_key_id))
    candidates.insert(widening.member_key_id);

  InfrastructureFounders out;
  for (const std::string& key : candidates) {
    NodeBearing bearing = founder_eligible(directory, key);
    if (bearing.always) {
      out.always.insert(key);
    } else if (!bearing.windows.empty()) {
      out.windows.emplace(key, std::move(bearing.windows));
    }
  }
  return out;
}

}  // namespace fenra::federation::roster
