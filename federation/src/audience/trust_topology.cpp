/*
 * Builds two views of the directory's attestations. query_trust_topology folds score rows into
 * weighted edges between pairs of keys, then marks or drops the pairs that have a withdrawal.
 * delegates_to_graph walks delegation rows breadth first from one key up to a depth cap, and
 * reports whether a key at the cap delegates further. Both read their rows from the directory on
 * each call, keep no state between calls and sort their edges before returning.
 */
#include "fenra/federation/audience/trust_topology.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::federation::audience {

namespace {

using records::Attestation;
using records::FederationError;
namespace json = base::json;

constexpr std::string_view kScores = "scores";
constexpr std::string_view kDelegatesTo = "delegates_to";

// Narrower than is_retraction in replication_grants.cpp: supersedes doesn't count as a withdrawal
// here.
bool is_withdrawal(std::string_view type) { return type == "withdraws" || type == "recants"; }

// The envelope's text member `dimension`, if it has one.
const std::string* dimension_of(const json::Value& envelope) {
  if (!envelope.is_object()) return nullptr;
  const json::Value* member = envelope.find("dimension");
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

// A missing or malformed member gives an empty list and items that aren't text are skipped, so odd
// evidence doesn't cost the edge that carries it.
std::vector<std::string> evidence_refs_of(const json::Value& envelope) {
  std::vector<std::string> refs;
  if (!envelope.is_object()) return refs;
  const json::Value* member = envelope.find("evidence_refs");
  if (member == nullptr || !member->is_array()) return refs;
  for (const json::Value& item : member->as_array()) {
    if (item.is_string()) refs.push_back(item.as_string());
  }
  return refs;
}

// Keeps, per key, the newest of the withdrawals offered; among equally new ones the first
// offered. The listings come newest first, so this is the first one met, whatever order a
// backend happens to list in.
template <typename Entry>
void keep_newest(std::map<std::string, Entry, std::less<>>& by_key, const std::string& key,
                 Entry entry, base::Instant Entry::*at) {
  // try_emplace is handed a copy, so entry is still whole if it has to replace the stored one.
  auto [it, inserted] = by_key.try_emplace(key, entry);
  if (!inserted && entry.*at > it->second.*at) it->second = std::move(entry);
}

// Running total of the scores that share attester, attested key and dimension: weights add up, and
// granted_at is the earliest of them.
struct ScoreGroup {
  double weight = 0.0;
  base::Instant granted_at;
};

}  // namespace

// Accepts text or an array of text: ["read", 7, "write"] becomes "read,write". An array holding no
// text gives nullopt, the same as a missing member, whereas an empty string is returned as a
// value.
std::optional<std::string> envelope_text_member(const json::Value& envelope,
                                                std::string_view name) {
  if (!envelope.is_object()) return std::nullopt;
  const json::Value* member = envelope.find(name);
  if (member == nullptr) return std::nullopt;
  if (member->is_string()) return member->as_string();
  if (!member->is_array()) return std::nullopt;
  std::optional<std::string> joined;
  for (const json::Value& item : member->as_array()) {
    if (!item.is_string()) continue;
    if (joined) {
      joined->push_back(',');
      joined->append(item.as_string());
    } else {
      joined = item.as_string();
    }
  }
  return joined;
}

// Looks only for a delegation row and doesn't weigh withdrawals, so a withdrawn delegation still
// counts as a chain that goes on.
bool has_outgoing_delegation(const FederationDirectory& directory, std::string_view key_id) {
  const std::vector<Attestation> rows = directory.list_attestations_by(key_id);
  return std::any_of(rows.begin(), rows.end(),
                     [](const Attestation& row) { return row.attestation_type == kDelegatesTo; });
}

records::TrustTopology query_trust_topology(const FederationDirectory& directory,
                                            const records::FederationDirectoryFilter& filter) {
  // One of the two keys is needed to pick a listing below; a purpose alone can't select rows.
  if (!filter.granter_key && !filter.grantee_key) {
    throw FederationError::invalid_argument(
        "FederationDirectoryFilter must set at least one of granter_key or grantee_key");
  }
  // With both keys set, the granter's listing is read and the filter below keeps only its rows
  // about the grantee.
  std::vector<Attestation> rows = filter.granter_key
                                      ? directory.list_attestations_by(*filter.granter_key)
                                      : directory.list_attestations_for(*filter.grantee_key);
  std::erase_if(rows, [&](const Attestation& row) {
    if (filter.granter_key && filter.grantee_key && row.attested_key_id != *filter.grantee_key) {
      return true;
    }
    // The purpose test covers rows of all types, so withdrawals and delegations need the matching
    // dimension just as scores do.
    if (filter.purpose) {
      const std::string* dimension = dimension_of(row.attestation_envelope);
      return dimension == nullptr || *dimension != *filter.purpose;
    }
    return false;
  });

  using Pair = std::pair<std::string, std::string>;  // (attester, attested)
  std::map<Pair, base::Instant> revoked;  // the newest withdrawal of each pair
  std::set<std::string, std::less<>> delegation_holders;
  // These point into rows, which must not be resized or reordered from here on.
  std::vector<const Attestation*> scores;
  for (const Attestation& row : rows) {
    if (row.attestation_type == kScores) {
      scores.push_back(&row);
    } else if (is_withdrawal(row.attestation_type)) {
      // try_emplace leaves an existing entry alone, so a repeated pair takes the later time
      // explicitly and listing order doesn't matter.
      auto [it, inserted] =
          revoked.try_emplace({row.attesting_key_id, row.attested_key_id}, row.asserted_at);
      if (!inserted) it->second = std::max(it->second, row.asserted_at);
    } else if (row.attestation_type == kDelegatesTo) {
      delegation_holders.insert(row.attested_key_id);
    }
  }

  // An attester that anyone delegated to speaks as a delegate, whether or not that delegation
  // is among the rows the filter selected.
  std::set<std::string, std::less<>> attesters;
  for (const Attestation* row : scores) attesters.insert(row->attesting_key_id);
  for (const std::string& attester : attesters) {
    const std::vector<Attestation> about = directory.list_attestations_for(attester);
    if (std::any_of(about.begin(), about.end(),
                    [](const Attestation& row) { return row.attestation_type == kDelegatesTo; })) {
      delegation_holders.insert(attester);
    }
  }

  using GroupKey = std::tuple<std::string, std::string, std::string>;  // (attester, attested, dim)
  std::map<GroupKey, ScoreGroup> groups;
  for (const Attestation* row : scores) {
    const std::string* dimension = dimension_of(row->attestation_envelope);
    // A score without a dimension falls under the empty string, together with scores whose
    // dimension is empty.
    GroupKey key{row->attesting_key_id, row->attested_key_id, dimension ? *dimension : ""};
    // A missing weight counts as 1.0, so two scores in one group, one of 0.5 and one without a
    // weight, sum to 1.5.
    const double weight = row->weight.value_or(1.0);
    auto [it, inserted] = groups.try_emplace(std::move(key), ScoreGroup{weight, row->asserted_at});
    if (!inserted) {
      it->second.weight += weight;
      it->second.granted_at = std::min(it->second.granted_at, row->asserted_at);
    }
  }

  records::TrustTopology topology;
  std::set<std::string> node_keys;
  for (const auto& [key, group] : groups) {
    const auto& [attester, attested, dimension] = key;
    records::TopologyEdge edge{attested,         attester,     dimension,
                               dimension,        group.weight, records::TopologyEdgeType::direct,
                               group.granted_at, std::nullopt};
    // Withdrawals are matched on the pair alone: if A scored B in two dimensions, one withdrawal
    // marks both edges. It also outranks a delegation, whose branch is tried only when no
    // withdrawal is found.
    if (const auto it = revoked.find({attester, attested}); it != revoked.end()) {
      // Skipping before node_keys is filled keeps keys that appear only on dropped edges out of
      // the node list.
      if (!filter.include_revoked) continue;
      edge.edge_type = records::TopologyEdgeType::adversarial;
      edge.revoked_at = it->second;
    } else if (delegation_holders.contains(attester)) {
      edge.edge_type = records::TopologyEdgeType::delegated;
    }
    node_keys.insert(edge.from_key);
    node_keys.insert(edge.to_key);
    topology.edges.push_back(std::move(edge));
  }

  for (const std::string& key_id : node_keys) {  // a std::set of std::string: bytewise order
    records::TopologyNode node{key_id, "", std::nullopt};
    // A key without a record still gets a node, with an empty identity type, so both ends of an
    // edge can be found among the nodes.
    if (const std::optional<records::KeyRecord> record = directory.lookup_public_key(key_id)) {
      node.identity_type = record->identity_type;
      node.identity_ref = record->identity_ref;
    }
    topology.nodes.push_back(std::move(node));
  }
  std::sort(topology.edges.begin(), topology.edges.end(),
            [](const records::TopologyEdge& a, const records::TopologyEdge& b) {
              return std::tie(a.from_key, a.to_key, a.purpose) <
                     std::tie(b.from_key, b.to_key, b.purpose);
            });
  return topology;
}

// The queue serves keys in order of depth, so a key is first reached by its shortest chain, and
// visited lets its rows be expanded only once. That also ends the walk when delegations form a
// cycle.
records::DelegationGraph delegates_to_graph(const FederationDirectory& directory,
                                            std::string_view from_key,
                                            std::optional<std::uint64_t> max_depth) {
  if (from_key.empty()) throw FederationError::invalid_argument("from_key must be non-empty");
  // A requested depth is lowered to MAX_DELEGATION_DEPTH if it is larger; the default applies only
  // when none is given.
  const std::uint64_t cap =
      max_depth ? std::min(*max_depth, MAX_DELEGATION_DEPTH) : kDefaultDelegationDepth;

  records::DelegationGraph graph;
  graph.root_key = std::string(from_key);
  graph.max_depth = cap;
  bool beyond_cap = false;
  // A cap of zero yields no edges and only answers whether the root delegates at all.
  if (cap == 0) {
    beyond_cap = has_outgoing_delegation(directory, from_key);
  } else {
    std::deque<std::pair<std::string, std::uint64_t>> queue{{graph.root_key, 0}};
    std::set<std::string, std::less<>> visited{graph.root_key};
    // Frontier delegates already probed without finding a delegation: not listed twice.
    std::set<std::string, std::less<>> probed;
    while (!queue.empty()) {
      // The pair is moved into locals first, because pop_front destroys the element.
      auto [key, depth] = std::move(queue.front());
      queue.pop_front();
      if (depth >= cap) continue;
      const std::vector<Attestation> rows = directory.list_attestations_by(key);
      // Collected before the edges are built, so a withdrawal reaches its delegation wherever
      // either stands in the listing.
      std::map<std::string, records::WithdrawalEntry, std::less<>> withdrawals;
      for (const Attestation& row : rows) {
        if (!is_withdrawal(row.attestation_type)) continue;
        keep_newest(
            withdrawals, row.attested_key_id,
            records::WithdrawalEntry{row.attesting_key_id, row.asserted_at, row.attestation_type},
            &records::WithdrawalEntry::withdrawn_at);
      }
      for (const Attestation& row : rows) {
        if (row.attestation_type != kDelegatesTo) continue;
        const std::string& target = row.attested_key_id;
        // The scope text comes from scope, then from dimension, and is empty when the envelope has
        // neither.
        std::optional<std::string> scope = envelope_text_member(row.attestation_envelope, "scope");
        if (!scope) {
          const std::string* dimension = dimension_of(row.attestation_envelope);
          scope = dimension ? *dimension : std::string();
        }
        std::optional<records::WithdrawalEntry> withdrawn_by;
        if (const auto it = withdrawals.find(target); it != withdrawals.end()) {
          withdrawn_by = it->second;
        }
        // The edge is added before the visited test, so second routes and cycles show up as edges
        // although their target isn't walked again. A withdrawn delegation is kept as well, with
        // its withdrawal attached, and doesn't stop the walk.
        graph.edges.push_back({key, target, std::move(*scope), row.asserted_at,
                               evidence_refs_of(row.attestation_envelope), std::move(withdrawn_by),
                               depth + 1});
        if (visited.contains(target)) continue;
        // With a cap of 2, a delegate of the root gives 0 + 1 < 2 and is queued. A delegate of
        // that one gives 1 + 1 = 2, so its edge is recorded but it is only probed.
        if (depth + 1 < cap) {
          visited.insert(target);
          queue.emplace_back(target, depth + 1);
        } else if (!beyond_cap && !probed.contains(target)) {
          // The last level: the target is not walked, only asked whether a chain runs on.
          beyond_cap = has_outgoing_delegation(directory, target);
          probed.insert(target);
        }
      }
    }
  }
  graph.depth_outcome = beyond_cap ? records::DepthOutcome::beyond_cap_self_verify
                                   : records::DepthOutcome::within_cap;
  // Repeated delegations between the same two keys at one depth compare equal; the stable sort
  // keeps them in listing order.
  std::stable_sort(graph.edges.begin(), graph.edges.end(),
                   [](const records::DelegationEdge& a, const records::DelegationEdge& b) {
                     return std::tie(a.depth, a.from_key, a.to_key) <
                            std::tie(b.depth, b.from_key, b.to_key);
                   });
  return graph;
}

}  // namespace fenra::federation::audience
