// The audience gates of attestation rows: who may receive one row, the owner memo they share,
// and the gate that an advertise sweep or a fetch puts every attestation row through before a
// peer is offered it. Every gate fails closed: a read that fails withholds, never widens.
//
// Threads: any. The owner memo has its own mutex, held only to look up or store, never across a
// directory read; the per-sweep caches belong to one caller.

#include <algorithm>
#include <chrono>
#include <span>

#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/replication/bridge.hpp"
#include "fenra/federation/admission/principal.hpp"
#include "fenra/federation/audience/audience_nodes.hpp"
#include "fenra/federation/audience/replication_grants.hpp"
#include "fenra/federation/audience/self_collective.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/membership/membership_rows.hpp"
#include "fenra/federation/trust_root/trust_root_verdict.hpp"
#include "fenra/federation/trust_root/trusted_roots.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/cohort_target.hpp"
#include "fenra/records/record_peek.hpp"

namespace fenra::federation::admission {
// The ids a withdrawal, recantation or supersession among `rows` sets aside (the admission
// library's own rule, shared so that the gate and the admission agree on what is live).
std::set<std::string> withdrawn_attestation_ids(std::span<const records::Attestation> rows);
}  // namespace fenra::federation::admission

namespace fenra::edge::replication {

namespace {

constexpr std::string_view kTarget = "fenra_edge::replication::bridge";
// How long an owner answer is reused. An entry 29 seconds old is served from the memo and one of
// 30 seconds is read again, so a change of owner can go unseen for about that long.
constexpr auto kOwnerFresh = std::chrono::seconds(30);
// The scope words the consent reach carries. The words in the other reaches are among them, so a
// scope missing from this list is carried by no reach at all.
constexpr std::string_view kScopes[] = {"self",    "family",    "community", "affiliations",
                                        "species", "biosphere", "federation"};

const base::json::Value* member(const base::json::Value& v, std::string_view name) {
  return v.is_object() ? v.find(name) : nullptr;
}

// Gives nullopt for a non-object, a missing member or a non-string. An empty optional never equals
// a string, so callers below can compare the result directly without testing it first.
std::optional<std::string> text_of(const base::json::Value& v, std::string_view name) {
  const base::json::Value* m = member(v, name);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->as_string();
}

bool reach_carries(AttestationReach reach, std::string_view scope) {
  switch (reach) {
    case AttestationReach::consent:
      return std::find(std::begin(kScopes), std::end(kScopes), scope) != std::end(kScopes);
    case AttestationReach::self_collective:
      return scope == "self" || scope == "family";
    case AttestationReach::family:
      return scope == "family";
    case AttestationReach::first_contact:
      return scope == "federation";
  }
  return false;
}

// The basis records which rule decided. As used below, 0 is the row's author, 1 a party to the row
// itself, 2 an audience of everyone, and 3 a peer found through membership, invitation, a consent
// grant or the resolved audience nodes. On the withheld side, 5 marks an unreadable target and 4
// the other refusals. The gate at the end tests for basis 1, so the numbers cannot be reshuffled
// freely.
constexpr AudienceVerdict pass(std::uint8_t basis) { return {false, basis}; }
constexpr AudienceVerdict withheld(std::uint8_t basis) { return {true, basis}; }

bool contains(const std::vector<std::string>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

std::string_view attestation_reach_word(AttestationReach reach) noexcept {
  switch (reach) {
    case AttestationReach::consent:
      return "consent";
    case AttestationReach::self_collective:
      return "self_collective";
    case AttestationReach::family:
      return "family";
    case AttestationReach::first_contact:
      return "first_contact";
  }
  return "";
}

// Tells apart an owner, no owner, and a read that failed. "No owner" is stored as an empty
// optional and reused like any other answer. The lock is dropped during the directory read, so two
// threads that miss together may both read, and the later store wins.
OwnerLookup ReplicationBridge::owner_of_cached(const std::string& node) const {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(owner_mutex_);
    if (auto it = owners_.find(node); it != owners_.end()) {
      // An entry read "later than now" (a clock that stepped) counts as fresh.
      if (now < it->second.second || now - it->second.second < kOwnerFresh) {
        if (it->second.first) return {OwnerLookup::Kind::Owner, *it->second.first};
        return {OwnerLookup::Kind::NoOwner, {}};
      }
    }
  }
  // Counts attempts to read the directory, failed ones included; answers from the memo are not
  // counted.
  owner_reads_.fetch_add(1, std::memory_order_relaxed);
  std::optional<std::string> owner;
  try {
    owner = federation::admission::owner_of(*config_.directory, node);
  } catch (const std::exception& e) {
    base::log::debug(kTarget,
                     "owner_of unresolved — the Cohort-scoped advertise keeps the direct-key test "
                     "only (FenraEdge#523 fail-closed)",
                     {{"node", node}, {"error", e.what()}});
    // Nothing is stored on failure, so the next call asks the directory again instead of repeating
    // the failure for the whole freshness period.
    return {};
  }
  {
    std::lock_guard lock(owner_mutex_);
    // The stamp is the time taken before the read, so a slow read shortens the entry's life and
    // does not stretch it.
    owners_[node] = {owner, now};
  }
  if (owner) return {OwnerLookup::Kind::Owner, *owner};
  return {OwnerLookup::Kind::NoOwner, {}};
}

// Collects the ids of the live federation-scope rows by which the attester binds the attested
// node. A delegation counts by its own envelope; a superseding row counts by its own envelope or
// by the delegation it refers to. A failure of the first directory listing is thrown to the
// caller, which must treat it as no binding.
std::set<std::string> ReplicationBridge::live_owner_binding_ids(const std::string& attester,
                                                                const std::string& attested) const {
  const auto& dir = *config_.directory;
  const std::vector<records::Attestation> rows = dir.list_attestations_for(attested);
  const std::set<std::string> withdrawn = federation::admission::withdrawn_attestation_ids(rows);
  const base::Instant now = base::Instant::now();
  std::set<std::string> ids;
  for (const auto& w : rows) {
    if (w.attesting_key_id != attester || w.attested_key_id != attested) continue;
    if (w.cohort_scope != "federation") continue;
    if (withdrawn.contains(w.attestation_id)) continue;
    // Expiry is exclusive: a row is already dead at the very instant it expires.
    if (w.expires_at && !(now < *w.expires_at)) continue;
    const bool binding = records::is_owner_binding_envelope(w.attestation_envelope);
    if (w.attestation_type == "delegates_to") {
      if (binding) ids.insert(w.attestation_id);
    } else if (w.attestation_type == "supersedes") {
      if (binding) {
        ids.insert(w.attestation_id);
        continue;
      }
      // A superseding row without a binding envelope inherits the quality of the row it names.
      // Only one step is followed, so naming another superseding row does not qualify.
      const auto ref = text_of(w.attestation_envelope, "references_attestation_id");
      if (!ref) continue;
      std::optional<records::Attestation> referenced;
      // The rows already in hand are searched first, which saves a directory read when the
      // referenced delegation concerns the same node.
      for (const auto& r : rows)
        if (r.attestation_id == *ref) referenced = r;
      if (!referenced) {
        try {
          referenced = dir.get_attestation(*ref);
        } catch (const std::exception&) {
          // A failed lookup drops this one row and lets the remaining rows be judged.
          continue;
        }
      }
      if (referenced && referenced->attestation_type == "delegates_to" &&
          records::is_owner_binding_envelope(referenced->attestation_envelope))
        ids.insert(w.attestation_id);
    }
  }
  return ids;
}

// Judges a row by its group, from the broadest rule to the narrowest: a group that reaches
// everyone, then a key named by the caller, then the members, then live invitees. Errors other
// than an unknown group are thrown, and the verdict code that calls this turns them into a
// refusal.
AudienceVerdict ReplicationBridge::group_plane_verdict(
    const std::string& peer, const std::string& group, const std::string& kind_word,
    const std::optional<std::string>& named) const {
  const auto& dir = *config_.directory;
  if (federation::audience::group_reaches_everyone(dir, group)) return pass(2);
  // The peer stands for its whole self collective. Its own key is added explicitly so that it is
  // tested whether or not the collective lists it.
  std::vector<std::string> identities = federation::audience::resolve_self_collective(dir, peer);
  identities.push_back(peer);
  if (named && contains(identities, *named)) return pass(1);
  // A member's node: a node that is a member itself or stands for one. A group the directory
  // does not know has no members.
  std::vector<std::string> members;
  try {
    // Any word other than "family" is looked up as a community, so the caller must already know
    // that the row concerns a group.
    if (kind_word == "family") {
      for (const auto& m : dir.active_family_members(group)) members.push_back(m.key_id);
    } else {
      for (const auto& m : dir.active_community_members(group)) members.push_back(m.key_id);
    }
  } catch (const records::FederationError& e) {
    // Only InvalidArgument means that the group is unknown. Swallowing other kinds would make a
    // directory failure look like an empty group.
    if (e.kind() != records::FederationError::Kind::InvalidArgument) throw;
    members.clear();
  }
  for (const auto& member : members)
    if (contains(identities, member)) return pass(3);
  // A live invitee: an unexpired proposal into this group by one of its members, not set aside
  // by its author, naming an identity the peer stands for.
  const base::Instant now = base::Instant::now();
  // Costs one directory read per member, so it comes after the membership test, which needs none
  // beyond the member list. With no members the loop does not run and the peer is refused.
  for (const auto& member : members) {
    const auto rows = dir.list_attestations_by(member);
    const auto withdrawn = federation::admission::withdrawn_attestation_ids(rows);
    for (const auto& row : rows) {
      if (withdrawn.contains(row.attestation_id)) continue;
      const auto proposal = federation::membership::parse_membership_proposal(row);
      if (proposal && proposal->group_key_id == group && contains(identities, proposal->invitee) &&
          now < proposal->expires_at)
        return pass(3);
    }
  }
  return withheld(4);
}

AudienceVerdict ReplicationBridge::row_may_receive(const std::string& peer,
                                                   const records::Attestation& a,
                                                   RowMemo& memo) const {
  return row_verdict(peer, a, memo, true);
}

// Judges a row by its own fields only. The widening search calls this form, which keeps the
// recursion from going deeper than one step.
AudienceVerdict ReplicationBridge::row_may_receive_once(const std::string& peer,
                                                        const records::Attestation& a,
                                                        RowMemo& memo) const {
  return row_verdict(peer, a, memo, false);
}

// Works in two stages. The first derives a verdict from the row's own fields, or takes it from the
// memo; the second, run only when that verdict withholds and widenings are allowed, looks for
// another row that opens the audience.
AudienceVerdict ReplicationBridge::row_verdict(const std::string& peer,
                                               const records::Attestation& a, RowMemo& memo,
                                               bool widenings) const {
  // The memo key: the peer and every field the verdict reads. The reply's reference is part of
  // it, since a membership answer is judged by the proposal it names.
  AttestationAudienceKey key = audience_key(a, peer);
  // The memo holds the verdict of the row's own fields; whether the row was widened is its own
  // question (rows with the same fields may differ in it), asked afresh below.
  std::optional<AudienceVerdict> remembered;
  if (auto it = memo.find(key); it != memo.end()) remembered = it->second;

  // The lambda gives the many early returns one place to land, and an exception inside it becomes
  // a refusal. That refusal is stored in the memo like any other verdict, so after a failed read
  // it stands for as long as the caller keeps the memo.
  const auto own_verdict = remembered ? *remembered : [&]() -> AudienceVerdict {
    // The author is let through before any directory read, so this holds even while the directory
    // is failing.
    if (peer == a.attesting_key_id) return pass(0);
    const auto& dir = *config_.directory;
    namespace membership = federation::membership;
    try {
      // Rows of a key_grant: type skip both shortcuts below. Being named in such a row gives a
      // peer no pass by itself; the dimension, scope and audience rules decide.
      if (!a.attestation_type.starts_with("key_grant:")) {
        if (peer == a.attested_key_id || contains(a.subject_key_ids, peer) ||
            federation::audience::grant_for_key_id(a.attestation_envelope) == peer)
          return pass(1);
        if (const auto kind = membership::membership_row_kind(a)) {
          std::optional<std::string> group;
          try {
            group = membership::membership_row_group(a);
          } catch (const records::FederationError&) {
            // A row whose group cannot be read is judged by its envelope and audience.
          }
          if (group) {
            // The identities the peer stands for, so an invitation addressed to an owner also
            // reaches the nodes in that owner's collective.
            std::vector<std::string> s = federation::audience::resolve_self_collective(dir, peer);
            s.push_back(peer);
            const auto meets = [&](const std::vector<std::string>& keys) {
              return std::any_of(keys.begin(), keys.end(),
                                 [&](const std::string& k) { return contains(s, k); });
            };
            if (*kind == membership::MembershipRowKind::proposal) {
              // A proposal goes to its invitee's nodes directly, since an invitee is not yet a
              // member and the member test would miss it.
              if (meets(a.subject_key_ids)) return pass(1);
            } else if (const auto ref =
                           text_of(a.attestation_envelope, "references_attestation_id")) {
              // A reply must get back to whoever made the proposal. The referenced row is loaded,
              // parsed and checked to be the one this reply answers before the proposer's
              // collective is compared with the peer, so merely quoting some proposal's id earns
              // no pass.
              if (const auto row = dir.get_attestation(*ref)) {
                const auto proposal = membership::parse_membership_proposal(*row);
                if (proposal && membership::reply_answers_proposal(a, *proposal) &&
                    meets(federation::audience::resolve_self_collective(
                        dir, proposal->row.attesting_key_id)))
                  return pass(1);
              }
            }
            // Membership rows with a readable group end here and never reach the general audience
            // rules. The row's cohort scope serves as the word that picks family or community.
            return group_plane_verdict(peer, *group, a.cohort_scope, std::nullopt);
          }
        }
      }
      const auto dimension = text_of(a.attestation_envelope, "dimension");
      if (dimension == "consent:replication:v1" &&
          federation::audience::grant_for_key_id(a.attestation_envelope))
        return withheld(4);  // a consent grant goes only to its author and the key it is for
      // A self-scoped row reaches a peer only through a live replication grant for that peer,
      // issued by any key of the author's collective. If key A writes the row and key B of the
      // same collective has granted the peer, the peer passes. Without such a grant the answer is
      // a refusal, and the audience nodes are not consulted.
      if (a.cohort_scope == "self") {
        for (const auto& m : federation::audience::resolve_self_collective(dir, a.attesting_key_id))
          for (const auto& grant : dir.list_live_consent_grants_by(m))
            if (text_of(grant.attestation_envelope, "dimension") == "consent:replication:v1" &&
                federation::audience::grant_for_key_id(grant.attestation_envelope) == peer)
              return pass(3);
        return withheld(4);
      }
      std::optional<std::string> target;
      try {
        target = records::cohort_target_of_payload(a.attestation_envelope);
      } catch (const std::exception&) {
        // Caught separately from the outer handler so that an unreadable target keeps its own
        // basis, 5, and is not mixed with the general refusal.
        return withheld(5);
      }
      // The answer is either everyone or an explicit set of node keys, and only the second needs
      // the peer to be looked up.
      const auto nodes = federation::audience::resolve_audience_nodes(dir, a.cohort_scope, target);
      if (std::holds_alternative<federation::audience::audience_nodes::Everyone>(nodes))
        return pass(2);
      if (std::get<federation::audience::audience_nodes::Nodes>(nodes).keys.contains(peer))
        return pass(3);
      return withheld(4);
    } catch (const std::exception& e) {
      base::log::debug(kTarget,
                       "may_receive unresolved — the audience gate fails closed (FenraEdge#761)",
                       {{"peer", peer}, {"error", e.what()}});
      return withheld(4);
    }
  }();
  AudienceVerdict verdict = own_verdict;
  if (verdict.withheld && widenings) {
    // A row its author has widened into another audience (a `supersedes` of the same author
    // naming it, as a placement in a room is) reaches that audience too: the widening cannot be
    // admitted on a node that does not hold the row it widens. One level only: a widening is
    // judged by its own fields.
    try {
      // The withdrawn set is computed from the rows that refer to this one, so a widening that has
      // itself been set aside opens nothing.
      const auto rows = config_.directory->list_attestations_referencing(a.attestation_id);
      const auto withdrawn = federation::admission::withdrawn_attestation_ids(rows);
      for (const auto& w : rows) {
        if (w.attestation_type != "supersedes" || w.attesting_key_id != a.attesting_key_id ||
            w.cohort_scope == a.cohort_scope || withdrawn.contains(w.attestation_id))
          continue;
        // The envelope's own reference is compared again, so a row listed as referring to this one
        // for some other reason does not count as a widening.
        if (text_of(w.attestation_envelope, "references_attestation_id") != a.attestation_id)
          continue;
        // The widening is judged with a throwaway memo, so its verdict never lands in the
        // caller's.
        RowMemo inner;
        const AudienceVerdict widened = row_may_receive_once(peer, w, inner);
        if (!widened.withheld) {
          verdict = widened;
          break;
        }
      }
    } catch (const std::exception& e) {
      // A failure here leaves the first verdict, a refusal, in place.
      base::log::debug(kTarget,
                       "may_receive unresolved — the audience gate fails closed (FenraEdge#761)",
                       {{"peer", peer}, {"error", e.what()}});
    }
  }
  // Stores the verdict from the row's own fields, not the widened one. If rows A and B share the
  // same key and only A is widened, the memo says withheld for both, and A's pass is found again
  // on each call. The key is moved here because nothing needs it afterwards.
  if (!remembered) memo.emplace(std::move(key), own_verdict);
  return verdict;
}

// The keys whose rows this node offers as its own. A configured set replaces the default entirely,
// and if reading it throws, the result is empty with no fallback. The default is the local key
// plus its owner; an owner that is absent or unresolved leaves the local key alone.
std::vector<std::string> ReplicationBridge::publish_keys() const {
  if (config_.publish_set) {
    try {
      return config_.publish_set();
    } catch (const std::exception&) {
      return {};
    }
  }
  std::vector<std::string> keys;
  if (!config_.local_key_id) return keys;
  keys.push_back(*config_.local_key_id);
  const OwnerLookup owner = owner_of_cached(*config_.local_key_id);
  if (owner.kind == OwnerLookup::Kind::Owner) keys.push_back(owner.owner);
  return keys;
}

std::set<std::string> ReplicationBridge::publish_set_for_kind(EnvelopeKind kind) const {
  if (config_.publish_sets_by_kind) {
    std::optional<std::vector<std::string>> listed;
    try {
      // The callback has three outcomes: a list is used as it stands, even an empty one, nullopt
      // falls through to the general set, and an exception yields nothing.
      listed = config_.publish_sets_by_kind(kind);
    } catch (const std::exception&) {
      return {};  // fails closed: nothing of the plane is advertised on an unreadable answer
    }
    if (listed) return {listed->begin(), listed->end()};
  }
  // Without a self-publish set the node advertises its own key and its owner's, as every other
  // gate does: the configured peers' own rows are theirs to advertise, and a node that offered
  // them in place of its own would leave its peers without its key.
  const std::vector<std::string> listed = publish_keys();
  return {listed.begin(), listed.end()};
}

// Decides whether this node and the peer share a trust root that is valid for both. Each side is
// first reduced to its principal, then the root lists are intersected and each common root is
// checked on both sides. The answer is kept in the caller's caches whichever way it falls,
// including a refusal caused by a read error.
bool ReplicationBridge::rooted_with(const std::string& peer, GateCaches& caches) const {
  if (auto it = caches.rooted.find(peer); it != caches.rooted.end()) return it->second;
  const auto decide = [&]() -> bool {
    if (!config_.local_key_id) {
      base::log::warn(kTarget,
                      "rooted_with: no local_key_id wired — nothing can be Rooted with a node that "
                      "has no identity (fail-closed; wire ReplicationRuntimeConfig::local_key_id)",
                      {{"peer", peer}});
      return false;
    }
    // A node with an owner is judged as that owner and one without as itself. An unresolved owner
    // gives nullopt, not the node's own key, because a failed read must not pass for "no owner".
    const auto principal = [&](const std::string& key) -> std::optional<std::string> {
      const OwnerLookup o = owner_of_cached(key);
      if (o.kind == OwnerLookup::Kind::Owner) return o.owner;
      if (o.kind == OwnerLookup::Kind::NoOwner) return key;
      return std::nullopt;
    };
    const auto mine = principal(*config_.local_key_id);
    const auto theirs = principal(peer);
    if (!mine || !theirs) {
      base::log::debug(kTarget, "rooted_with: an owner could not be resolved — not Rooted",
                       {{"peer", peer}});
      return false;
    }
    const base::Instant now = base::Instant::now();
    std::vector<std::string> my_roots, peer_roots;
    try {
      my_roots = federation::trust_root::trusted_roots_of(*config_.directory, *mine, now);
      peer_roots = federation::trust_root::trusted_roots_of(*config_.directory, *theirs, now);
    } catch (const std::exception& e) {
      base::log::warn(kTarget,
                      "rooted_with: trusted_roots_of failed — not Rooted (read error, not a "
                      "verdict)",
                      {{"peer", peer}, {"error", e.what()}});
      return false;
    }
    // Freezes time at the instant used for the root lists, so no root can expire between one check
    // and the next within a single decision.
    const federation::trust_root::Clock clock = [now] { return now; };
    // Follows this node's own order and stops at the first root valid on both sides. With roots A,
    // B, C here and C, B at the peer, A is skipped, B is checked, and C is tried only if B fails.
    for (const auto& root : my_roots) {
      if (!contains(peer_roots, root)) continue;
      records::TrustRootVerdict ours, their;
      try {
        ours = federation::trust_root::trust_root_valid(*config_.directory, *mine, root, clock);
        their = federation::trust_root::trust_root_valid(*config_.directory, *theirs, root, clock);
      } catch (const std::exception& e) {
        base::log::warn(kTarget, "rooted_with: trust_root_valid failed — skipping this root",
                        {{"peer", peer}, {"root", root}, {"error", e.what()}});
        // An error on one root does not settle the question, since another common root may still
        // be valid.
        continue;
      }
      if (ours.valid && their.valid) {
        base::log::debug(kTarget, "rooted_with: a valid root in common — Rooted (FenraEdge#659)",
                         {{"peer", peer},
                          {"root", root},
                          {"my_subject", *mine},
                          {"peer_subject", *theirs},
                          {"bounded_until", ours.bounded_until.value_or("")}});
        return true;
      }
      base::log::debug(kTarget, "rooted_with: a root in common is not valid for both sides",
                       {{"peer", peer},
                        {"root", root},
                        {"ours_valid", ours.valid},
                        {"theirs_valid", their.valid},
                        {"halt_latched", their.halt_latched.value_or(false)}});
    }
    base::log::debug(kTarget,
                     "rooted_with: no valid root in common — Attributed at most, served nothing "
                     "(FenraEdge#659)",
                     {{"peer", peer},
                      {"my_subject", *mine},
                      {"peer_subject", *theirs},
                      {"my_roots", my_roots.size()},
                      {"peer_roots", peer_roots.size()}});
    return false;
  };
  const bool rooted = decide();
  caches.rooted[peer] = rooted;
  return rooted;
}

// Returns nullopt when the row may be offered, otherwise the reason for withholding it. The checks
// run in order: readable target, the reach by which the peer is known, the narrower first-contact
// rule, the row's audience, and last a common trust root. Passing one check does not excuse a row
// from the next, apart from the membership exception and the final test for published attesters.
std::optional<std::pair<WithholdReason, std::string>> ReplicationBridge::attestation_audience_gate(
    const records::Attestation& row, const std::string& peer, AttestationReach reach,
    std::string_view site, GateCaches& caches) const {
  using Withheld = std::pair<WithholdReason, std::string>;
  const std::string attester = row.attesting_key_id;
  const std::string scope = row.cohort_scope.empty() ? "federation" : row.cohort_scope;
  // Parsed only to see whether it throws; the value is dropped. Doing it first reports an
  // unreadable target as such, before the reach or audience checks can refuse the row for another
  // reason.
  try {
    (void)records::cohort_target_of_payload(row.attestation_envelope);
  } catch (const std::exception& e) {
    return Withheld{WithholdReason::recipient_not_in_send_set,
                    std::string("audience unreadable — ") + e.what()};
  }
  // First-contact reach carries only federation rows, so a family or community invitation could
  // never reach a new peer. This exception admits a membership row when the verdict rests on basis
  // 1, the peer being a party to it. Passing as a group member, basis 3, is not enough.
  bool membership_admitted = false;
  if (reach == AttestationReach::first_contact && (scope == "family" || scope == "community") &&
      federation::membership::membership_row_kind(row)) {
    const AudienceVerdict v = row_may_receive(peer, row, caches.rows);
    membership_admitted = !v.withheld && v.basis == 1;
  }
  if (!membership_admitted) {
    if (!reach_carries(reach, scope)) {
      base::log::debug(kTarget,
                       "attestation withheld — the recipient's send-set reach does not cover the "
                       "row's scope (persist `send_set_for` is per scope; FenraPersist#884)",
                       {{"peer", peer},
                        {"attester", attester},
                        {"audience", scope},
                        {"reach", attestation_reach_word(reach)},
                        {"site", site}});
      return Withheld{WithholdReason::recipient_not_in_send_set,
                      "peer reached by the `" + std::string(attestation_reach_word(reach)) +
                          "` axis, which carries no `" + scope + "` rows"};
    }
    if (reach == AttestationReach::first_contact) {
      const auto& env = row.attestation_envelope;
      const bool owner_binding = records::is_owner_binding_envelope(env);
      // True for a delegation made by a published key that is an owner-binding, points back to the
      // attester itself, or names one of the attester's trusted roots. The cheap tests come first
      // so that the roots are read only when needed.
      const auto allegiance = [&] {
        if (attester.empty() || row.attested_key_id.empty()) return false;
        if (!config_.publish_set && !config_.local_key_id) return false;
        if (!contains(publish_keys(), attester) || row.attestation_type != "delegates_to")
          return false;
        if (owner_binding || row.attested_key_id == attester) return true;
        auto it = caches.trusted_roots.find(attester);
        if (it == caches.trusted_roots.end()) {
          std::vector<std::string> roots;
          try {
            roots = federation::trust_root::trusted_roots_of(*config_.directory, attester,
                                                             base::Instant::now());
          } catch (const std::exception&) {
            // A failed read is cached as an empty list, so for the life of these caches the
            // attester's delegations to roots do not qualify here.
            roots.clear();
          }
          it = caches.trusted_roots.emplace(attester, std::move(roots)).first;
        }
        return contains(it->second, row.attested_key_id);
      };
      // Covers the reverse direction: an owner's binding of a node that this node publishes. The
      // row must come from the node's current owner and still be among the live binding ids. The
      // answer is cached by row id, so the bindings are not listed again for each peer checked
      // with the same caches.
      const auto announced = [&] {
        if (row.attestation_id.empty() || attester.empty() || row.attested_key_id.empty())
          return false;
        if (row.attestation_type != "supersedes" && row.attestation_type != "delegates_to")
          return false;
        if (!owner_binding || scope != "federation") return false;
        if (!contains(publish_keys(), row.attested_key_id)) return false;
        auto it = caches.announced.find(row.attestation_id);
        if (it == caches.announced.end()) {
          bool verdict = false;
          const OwnerLookup o = owner_of_cached(row.attested_key_id);
          // The memoized owner is compared first, so a row from anyone else is refused without
          // listing the bindings.
          if (o.kind == OwnerLookup::Kind::Owner && o.owner == attester) {
            try {
              verdict = live_owner_binding_ids(attester, row.attested_key_id)
                            .contains(row.attestation_id);
            } catch (const std::exception&) {
              verdict = false;
            }
          }
          it = caches.announced.emplace(row.attestation_id, verdict).first;
        }
        return it->second;
      };
      // Either ground is enough, and when the first holds the lookups of the second are skipped.
      if (!allegiance() && !announced()) {
        base::log::debug(kTarget,
                         "attestation withheld — the recipient is an Attributed stranger (first "
                         "contact) and this row is neither one of this node's allegiance facts nor "
                         "an announced owner-binding of a node it publishes (FenraEdge#671, #752, "
                         "RUZ/FIRST_CONTACT.md §2)",
                         {{"peer", peer}, {"attester", attester}, {"site", site}});
        return Withheld{WithholdReason::recipient_not_in_send_set,
                        "attestation: not consent-included — first-contact reach carries only "
                        "this node's allegiance facts and the announced owner-bindings of nodes it "
                        "publishes (FenraEdge#671, #752)"};
      }
    }
  }
  // Applies to admitted membership rows as well; for those the verdict normally comes from the
  // memo filled above.
  if (row_may_receive(peer, row, caches.rows).withheld) {
    base::log::debug(kTarget,
                     "attestation withheld — the recipient is not in the row's audience (VR 5.2: "
                     "self = the owner's own nodes; family/community = members' nodes)",
                     {{"peer", peer}, {"attester", attester}, {"audience", scope}, {"site", site}});
    return Withheld{WithholdReason::recipient_not_in_send_set,
                    "peer is outside the row's audience (`" + scope + "`)"};
  }
  // A common root is required only for rows attested by keys this node does not publish. Its own
  // rows and admitted membership rows stop here, which lets a new peer receive them before any
  // shared root exists.
  if (membership_admitted || contains(publish_keys(), attester)) return std::nullopt;
  if (rooted_with(peer, caches)) return std::nullopt;
  base::log::debug(kTarget,
                   "attestation withheld — the recipient is Attributed but not Rooted: no valid "
                   "trust root in common through the owner-bindings (FenraEdge#659)",
                   {{"peer", peer}, {"attester", attester}, {"site", site}});
  // The only refusal with this reason; the earlier ones use recipient_not_in_send_set, so a caller
  // can tell missing trust from a row outside the peer's reach or audience.
  return Withheld{WithholdReason::recipient_not_rooted,
                  "no valid trust root in common with this peer (FenraEdge#659)"};
}

}  // namespace fenra::edge::replication
