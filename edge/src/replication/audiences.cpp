// The audiences the drains, fetch, deliver and pull paths share: who may receive the identity
// rows about a node, the publish set widened by owners, the membership plane of a private group
// and the key-grant rows addressed to a peer. Every one fails closed: a read that fails narrows
// the audience (to the node itself, to the key alone, or to nobody), never widens it.
//
// Threads: any. The identity-audience memo has its own mutex, held only to look up or store,
// never across a directory read; concurrent misses may read twice and the later store wins.
// The membership-plane context belongs to one caller's sweep.

#include <chrono>

#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/replication/attestation_projection.hpp"
#include "fenra/edge/replication/bridge.hpp"
#include "fenra/federation/admission/owned_nodes.hpp"
#include "fenra/federation/audience/audience_nodes.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "replication/generated/envelope_kinds.hpp"

namespace fenra::edge::replication {

namespace {

constexpr std::string_view kTarget = "fenra_edge::replication::bridge";
constexpr auto kIdentityFresh = std::chrono::seconds(30);

std::string peer_label(const std::optional<std::string>& peer) {
  if (!peer) return "<unattributed>";
  if (peer->empty()) return "<empty-peer-id>";
  return *peer;
}

// Some member of a family or community row is one of `keys`.
bool members_meet(const ReplicatedDocument& doc, const std::set<std::string>& keys) {
  if (const auto* f = std::get_if<records::SignedFamily>(&doc)) {
    for (const auto& m : f->family.members)
      if (keys.contains(m.key_id)) return true;
    return false;
  }
  if (const auto* c = std::get_if<records::SignedCommunity>(&doc)) {
    for (const auto& m : c->community.members)
      if (keys.contains(m.key_id)) return true;
    return false;
  }
  return true;
}

}  // namespace

IdentityAudience ReplicationBridge::identity_row_audience(const std::string& node) const {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(identity_mutex_);
    if (auto it = identities_.find(node); it != identities_.end()) {
      // An entry read "later than now" (a clock that stepped) counts as fresh.
      if (now < it->second.second || now - it->second.second < kIdentityFresh)
        return it->second.first;
    }
  }
  identity_reads_.fetch_add(1, std::memory_order_relaxed);
  const IdentityAudience audience = [&]() -> IdentityAudience {
    const OwnerLookup owner = owner_of_cached(node);
    if (owner.kind == OwnerLookup::Kind::Unresolved)
      return {IdentityAudience::Kind::Unresolved, {}};
    if (owner.kind == OwnerLookup::Kind::NoOwner) return {IdentityAudience::Kind::Everyone, {}};
    try {
      if (!live_owner_binding_ids(owner.owner, node).empty())
        return {IdentityAudience::Kind::Everyone, {}};
    } catch (const std::exception& e) {
      base::log::debug(kTarget,
                       "announce state unresolved — identity rows are served to the node itself "
                       "only (FenraEdge#682 fail-closed)",
                       {{"subject", node}, {"error", e.what()}});
      return {IdentityAudience::Kind::Unresolved, {}};
    }
    try {
      const auto owned = federation::admission::nodes_owned_by(*config_.directory, owner.owner);
      return {IdentityAudience::Kind::Nodes, std::set<std::string>(owned.begin(), owned.end())};
    } catch (const std::exception& e) {
      base::log::debug(kTarget,
                       "nodes_owned_by unresolved — an unannounced node's identity rows are served "
                       "to itself only (FenraEdge#682 fail-closed)",
                       {{"subject", node}, {"error", e.what()}});
      return {IdentityAudience::Kind::Unresolved, {}};
    }
  }();
  // An unresolved audience is never remembered: the next question reads again.
  if (audience.kind != IdentityAudience::Kind::Unresolved) {
    std::lock_guard lock(identity_mutex_);
    identities_[node] = {audience, now};
  }
  return audience;
}

std::optional<WithholdReason> identity_row_verdict(const IdentityAudience& audience,
                                                   const std::string& subject,
                                                   const std::optional<std::string>& recipient) {
  using K = IdentityAudience::Kind;
  if (recipient && *recipient == subject) return std::nullopt;
  switch (audience.kind) {
    case K::Everyone:
      return std::nullopt;
    case K::Unresolved:
      return WithholdReason::identity_row_announce_unresolved;
    case K::Nodes:
      if (recipient && audience.nodes.contains(*recipient)) return std::nullopt;
      return WithholdReason::identity_row_node_not_announced;
  }
  return WithholdReason::identity_row_announce_unresolved;
}

std::set<std::string> ReplicationBridge::expand_with_owners() const {
  // The default source only: this node's publish set as configured, else its own key.
  std::vector<std::string> listed;
  if (config_.publish_set) {
    try {
      listed = config_.publish_set();
    } catch (const std::exception&) {
      listed.clear();
    }
  } else if (config_.local_key_id) {
    listed.push_back(*config_.local_key_id);
  }
  const std::set<std::string> keys(listed.begin(), listed.end());
  std::set<std::string> expanded = keys;
  for (const std::string& key : keys) {
    const OwnerLookup owner = owner_of_cached(key);
    if (owner.kind == OwnerLookup::Kind::Owner) {
      expanded.insert(owner.owner);
    } else if (owner.kind == OwnerLookup::Kind::Unresolved) {
      withhold(WithholdReason::send_set_unresolved, key,
               "owner_of unresolved — cohort advertise falls back to the direct-key test "
               "(FenraEdge#523)");
    }
  }
  return expanded;
}

std::optional<GroupPlaneRef> ReplicationBridge::group_plane_ref_of(EnvelopeKind kind,
                                                                   const ReplicatedDocument& doc) {
  return kinds::with_group_plane(
      kind,
      [&]<typename K>() -> std::optional<GroupPlaneRef> {
        const auto& row = std::get<typename K::Document>(doc);
        return GroupPlaneRef{std::string(K::kGroupWord), K::group_key(row), K::group_member(row)};
      },
      [] { return std::optional<GroupPlaneRef>(); });
}

bool ReplicationBridge::membership_plane_may_receive(MembershipPlaneContext& context,
                                                     const GroupPlaneRef& ref) const {
  // The sweep serves one peer, so the peer is not part of the memo's key.
  const std::string key =
      ref.kind_word + '\n' + ref.group_key_id + '\n' + ref.named_member.value_or("");
  auto it = context.memo.find(key);
  if (it == context.memo.end()) {
    bool allowed = false;
    try {
      if (context.peer) {
        allowed =
            !group_plane_verdict(*context.peer, ref.group_key_id, ref.kind_word, ref.named_member)
                 .withheld;
      } else {
        // An unattributed request receives only the membership plane of a public group.
        allowed =
            federation::audience::group_reaches_everyone(*config_.directory, ref.group_key_id);
      }
    } catch (const std::exception& e) {
      base::log::debug(kTarget,
                       "membership-plane audience unresolved — withheld (fail-closed, "
                       "FenraEdge#761)",
                       {{"group", ref.group_key_id}, {"error", e.what()}});
      allowed = false;
    }
    it = context.memo.emplace(key, allowed).first;
  }
  if (it->second) return true;
  const std::string_view kind_word = envelope_kind_token(context.kind);
  withhold(WithholdReason::group_record_not_member_or_invitee, context.peer,
           context.site + ": " + std::string(kind_word) +
               ": the peer is not in the group's membership-plane audience (persist "
               "may_receive_group_plane; FenraEdge#758/#761, VR 5.4.6)");
  base::log::debug(kTarget,
                   "membership-plane row withheld — the recipient is neither a member's node, a "
                   "live invitee's node nor the named member's node of this private group "
                   "(FenraEdge#758/#761, VR 5.4.6)",
                   {{"peer", peer_label(context.peer)},
                    {"group", ref.group_key_id},
                    {"kind", kind_word},
                    {"site", context.site}});
  return false;
}

std::optional<std::vector<bool>> ReplicationBridge::membership_plane_filter(
    EnvelopeKind kind, std::span<const ReplicatedDocument> page, MembershipPlaneContext* context,
    const std::set<std::string>* keys) const {
  if (context == nullptr) return std::nullopt;
  // No membership plane: the caller's own rule decides.
  if (kinds::facts(kind).group == kinds::Group::None) return std::nullopt;
  std::vector<bool> mask;
  mask.reserve(page.size());
  for (const ReplicatedDocument& doc : page) {
    const bool grouped = kind == EnvelopeKind::family || kind == EnvelopeKind::community;
    if (grouped && keys != nullptr && !members_meet(doc, *keys)) {
      mask.push_back(false);
      continue;
    }
    const std::optional<GroupPlaneRef> ref = group_plane_ref_of(kind, doc);
    mask.push_back(ref && membership_plane_may_receive(*context, *ref));
  }
  return mask;
}

bool ReplicationBridge::key_grant_row_may_receive(const base::json::Value& row,
                                                  const std::string& peer) const {
  if (!attestation_names_key(row, peer)) return false;
  const base::json::Value* type = row.find("attestation_type");
  if (type == nullptr || !type->is_string() || !type->as_string().starts_with("key_grant:"))
    return true;
  std::optional<ReplicatedDocument> doc;
  try {
    doc = read_wire_document(EnvelopeKind::key_grant, base::json::write_compact(row));
  } catch (const std::exception&) {
    return false;  // a set that does not decode goes to nobody
  }
  RowMemo memo;
  return !row_may_receive(peer, std::get<records::Attestation>(*doc), memo).withheld;
}

}  // namespace fenra::edge::replication
