/*
 * Decides whether an inbound mesh frame may be attributed to a peer key. The bootstrap door
 * matches a link's transport identity against the bindings of the keys a replication deliver
 * names, while the attribution gate tests one candidate peer on two items: a live binding that
 * owns its key, and a verified transport binding for its destination. When attribution fails, the
 * diagnosis logs the operands and may repair the live peer table from the directory's stored
 * binding. A route the peer signed for itself can be admitted from a deliver first, so that later
 * frames are judged against it. All of this works on one AttributionContext, whose peer table is
 * read and written under its mutex.
 */
#include "fenra/edge/transport/bootstrap_door.hpp"

#include <algorithm>

#include "bravindle/core/identity.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/outcomes.hpp"
#include "fenra/edge/intake_guards.hpp"
#include "fenra/edge/metrics.hpp"
#include "fenra/edge/replication/protocol.hpp"
#include "fenra/edge/transport/link_waits.hpp"
#include "fenra/edge/transport/transport_identity.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/provenance.hpp"

namespace fenra::edge::transport {
namespace {

namespace log = base::log;
namespace json = base::json;

constexpr std::string_view kTarget = "fenra_edge::transport::reticulum";
// Used in place of a heal verdict when the peer has no live binding. It must differ from 2 and 3,
// the verdicts diagnose_not_attributed acts on, because the code behind both reads the live
// binding.
constexpr std::uint8_t kNoLiveBinding = 255;

std::string hash_text(const std::optional<std::array<std::uint8_t, 16>>& hash) {
  return hash ? base::hex_encode(*hash) : std::string("-");
}

std::string dest_text(const std::optional<MeshDestination>& dest) {
  return dest ? base::hex_encode(*dest) : std::string("-");
}

std::string joined(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& key : keys) {
    if (!out.empty()) out += ',';
    out += key;
  }
  return out;
}

// The text member at `path` of one delivered row; none when the row is no JSON or the path
// does not end at a text.
std::optional<std::string> row_text_at(std::span<const std::uint8_t> row,
                                       std::initializer_list<std::string_view> path) {
  // A row that does not parse counts as one without the text, so a single bad row does not end the
  // caller's loop over the rest of the deliver.
  try {
    const json::Value document = json::parse_bytes(row);
    const json::Value* at = &document;
    for (const auto step : path) {
      at = at->find(step);
      if (at == nullptr) return std::nullopt;
    }
    // A number or object at the path is not converted: a key id that is not a JSON string reads as
    // absent.
    if (!at->is_string()) return std::nullopt;
    return at->as_string();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_all_zero(const std::array<std::uint8_t, 64>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Hands out a copy taken under the lock, so callers can read it and call the directory without
// holding the mutex. The table may change as soon as this returns, so a copy is a snapshot and
// must not be written back whole.
std::optional<PeerBinding> live_binding(PeerTable& peers, std::string_view key) {
  std::lock_guard lock(peers.mutex);
  const auto it = peers.peers.find(key);
  if (it == peers.peers.end()) return std::nullopt;
  return it->second;
}

std::string_view provenance_or_none(const std::optional<BindingTier>& tier) {
  return tier ? provenance_name(*tier) : std::string_view("none");
}

// Each link needs both the ML-DSA-65 public key and the post-quantum signature; one link lacking
// either fails the whole chain.
bool chain_is_hybrid_complete(const records::ProvenanceChain& chain) {
  return std::all_of(chain.chain.begin(), chain.chain.end(), [](const auto& link) {
    return link.pubkey_ml_dsa_65_base64 && link.scrub_signature_pqc;
  });
}

// The report of a failed attribution whose operands heal nothing.
void log_attribution_operands(std::string_view link, const std::string& peer,
                              const std::optional<PeerBinding>& live,
                              const std::optional<BindingTier>& stored_provenance,
                              std::uint64_t suppressed_prev) {
  // Without a live binding there are no resolved operands to print, so this case reports only what
  // the store holds and returns before live is dereferenced.
  if (!live) {
    log::warn(kTarget,
              "inbound frame DROPPED \u2014 item 1 has NO binding in the peers map for this "
              "link's key_id (candidate resolved, peers-map miss) (FenraEdge#404 link-resolution "
              "miss). A stored_provenance=Rooted here means the durable store knows this peer "
              "but the live map lost it (cap eviction / restart ordering) \u2014 divergence "
              "detected, not auto-installed (no link-proven identity in the map to bind against) "
              "(FenraEdge#432)",
              {{"link", link},
               {"peer", peer},
               {"stored_provenance", provenance_or_none(stored_provenance)},
               {"suppressed_prev", suppressed_prev}});
    return;
  }
  std::string_view reading;
  // The order of the cases matters. A binding that does not own its key is reported as such
  // whatever the tiers say; the tiers are compared only once ownership holds. For example,
  // owns_key true with live Advisory and stored Rooted gives the second reading, and with no
  // stored tier the last one.
  if (!live->owns_key)
    reading =
        "an owns_key failure \u2014 the announce could not prove control of the federation key "
        "(UnknownKeyId / PubkeyMismatch / pre-match rejection)";
  else if (stored_provenance == BindingTier::Rooted && live->tier == BindingTier::Advisory)
    reading =
        "item 1 passes (owns_key); the durable store held a CONFERRED binding the live map lost "
        "to an owner reroute \u2014 a churn downgrade of conferral, not of attribution. If this "
        "frame was dropped, item 2 failed and was reported above";
  else
    reading =
        "unreachable for item 1 (owns_key passes, FenraEdge#659); if this frame was dropped, "
        "item 2 (the hybrid transport binding) failed and was reported above";
  const std::string message =
      "inbound frame NOT attributed \u2014 these are the ACTUAL operands (FenraEdge#404). " +
      std::string(reading);
  log::warn(kTarget, message,
            {{"link", link},
             {"peer", peer},
             {"resolved_provenance", provenance_name(live->tier)},
             {"resolved_owns_key", live->owns_key},
             {"resolved_epoch", live->epoch},
             {"stored_provenance", provenance_or_none(stored_provenance)},
             {"suppressed_prev", suppressed_prev}});
}

// Whether the directory's own record of the peer's federation key roots at this node's anchor
// (hybrid-complete under a Strict policy): only then may the store's Rooted verdict reach the
// live map.
bool roots_at_anchor(const AttributionContext& context, const std::string& peer) {
  // Each missing piece answers false: no directory, no federation key stored for the peer, or an
  // answer that is not a chain. The key is looked up in the directory and not taken from the
  // frame.
  if (context.directory == nullptr) return false;
  const auto federation_key = context.directory->stored_federation_key(peer);
  if (!federation_key) return false;
  const RootingAnswer answer = context.directory->root_binding(peer, *federation_key);
  const auto* chain = std::get_if<std::shared_ptr<const records::ProvenanceChain>>(&answer);
  // Two different nulls are ruled out: the answer may hold another alternative than a chain, or
  // hold the chain alternative with an empty pointer.
  if (chain == nullptr || !*chain) return false;
  return !context.strict_hybrid || chain_is_hybrid_complete(**chain);
}

// Dereferences the directory unchecked, so callers must have established that there is one.
// attribution_gate tests it directly; diagnose_not_attributed gets here only after roots_at_anchor
// has returned true, which needs a directory.
bool item2_holds(const AttributionContext& context, const std::string& peer,
                 const MeshDestination& dest) {
  if (context.memo != nullptr)
    return check_transport_binding_memoized(*context.memo, *context.directory, peer, dest);
  return context.directory->has_verified_transport_binding(peer, dest);
}

}  // namespace

// None and an empty list mean different things to run_bootstrap_door. None says the frame is no
// deliver of the three kinds handled here, and the door does not run. An empty list says it is one
// but no row gave a readable key; the door then runs, and an unattributed link with known keys
// comes out Unbound.
std::optional<std::vector<std::string>> named_keys_of_frame(std::span<const std::uint8_t> frame) {
  std::optional<replication::DecodedFrame> decoded;
  try {
    decoded = replication::decode_frame(frame);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!decoded) return std::nullopt;
  const auto* deliver = std::get_if<replication::DeliverMessage>(&decoded->message);
  if (deliver == nullptr) return std::nullopt;
  bool key_rows = false;
  switch (deliver->kind) {
    case replication::EnvelopeKind::key:
      key_rows = true;
      break;
    case replication::EnvelopeKind::identity_occurrence:
    case replication::EnvelopeKind::transport_destination:
      break;
    default:
      return std::nullopt;
  }
  std::vector<std::string> keys;
  // The key id sits at a different place by kind: inside "record" for key rows, at the top level
  // as the attesting key for the other two. Rows without it are skipped.
  for (const auto& row : deliver->envelopes) {
    auto key = key_rows ? row_text_at(row, {"record", "key_id"})
                        : row_text_at(row, {"attesting_key_id"});
    if (key) keys.push_back(std::move(*key));
  }
  // std::unique drops only neighbouring duplicates, so the sort has to come first: b, a, b becomes
  // a, b, b and then a, b. The sorted order also carries through to the door, where the first
  // matching binding wins.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

bool admit_carried_own_route(const AttributionContext& context, std::string_view link,
                             const std::string& peer, std::span<const std::uint8_t> frame) {
  if (context.directory == nullptr) return false;
  // The early admission is kept for peers whose live binding already owns the key, the same item 1
  // that attribution_gate asks for. It can therefore help with item 2 but does not stand in for
  // item 1.
  if (const auto live = live_binding(context.peers, peer); !live || !live->owns_key) return false;
  std::optional<replication::DecodedFrame> decoded;
  try {
    decoded = replication::decode_frame(frame);
  } catch (const std::exception&) {
    return false;
  }
  if (!decoded) return false;
  const auto* deliver = std::get_if<replication::DeliverMessage>(&decoded->message);
  if (deliver == nullptr || deliver->kind != replication::EnvelopeKind::transport_destination)
    return false;
  bool admitted = false;
  // A member that is missing or not a text reads as none, which compares unequal to the peer, so
  // such a row is skipped like a third party's.
  for (const auto& row : deliver->envelopes) {
    // Only the peer's own route: a third party's row waits for the replication apply.
    if (row_text_at(row, {"attesting_key_id"}) != peer ||
        row_text_at(row, {"transport_destination", "occurrence_key_id"}) != peer)
      continue;
    // The call stands left of the || so that it runs for each of the peer's rows. With the
    // operands swapped, the first success would short-circuit and leave the later rows unadmitted.
    admitted = context.directory->admit_signed_route(row) || admitted;
  }
  if (!admitted) return false;
  // Answers memoized before this route arrived may say that no verified binding exists. Without
  // forgetting them, item2_holds could go on failing the peer from the memo although the directory
  // now has the route.
  if (context.memo != nullptr) forget_transport_binding_answers(*context.memo, peer);
  log::debug(kTarget,
             "signed route carried by a replication deliver admitted on arrival \u2014 the "
             "peer's next frame is judged against it",
             {{"link", link}, {"peer", peer}});
  return true;
}

std::string_view binding_source_name(BindingSource source) noexcept {
  return source == BindingSource::PeersMap ? "peers_map" : "stored_transport_destination";
}

// The word is both the label counted in bootstrap_door_outcomes and the decision field in the log,
// so changing one changes the metric as well.
std::string_view door_decision_word(DoorDecision::Kind kind) noexcept {
  switch (kind) {
    case DoorDecision::Kind::Attributed: return "attributed";
    case DoorDecision::Kind::Unbound: return "unbound";
    case DoorDecision::Kind::NotApplicable: break;
  }
  return "not_applicable";
}

DoorDecision bootstrap_door_decision(
    bool link_attributed, const std::optional<std::array<std::uint8_t, 64>>& link_public_keys,
    const std::optional<std::vector<TransportBindingRecord>>& records) {
  // No comparison is made when the link is already attributed or either side of it is missing; the
  // default decision goes back.
  if (link_attributed || !link_public_keys || !records) return {};
  const auto link_hash = identity_hash_of(*link_public_keys);
  // The hash is optional, and two empty optionals compare equal. Without this test, a link whose
  // keys give no hash would match the first record whose key gives none either, and be attributed
  // to it.
  if (link_hash)
    for (const auto& record : *records)
      if (identity_hash_of(record.transport_public_key) == link_hash)
        return {DoorDecision::Kind::Attributed, record.key_id, record.source};
  // Only the kind means something here: the key is empty and the source is a filler value.
  return {DoorDecision::Kind::Unbound, {}, BindingSource::PeersMap};
}

// Renders the records as key=hash pairs joined by commas, with "-" for a key that yields no hash,
// such as "a=-,b=" followed by the hex of b's hash.
std::string compared_bindings_text(const std::vector<TransportBindingRecord>& records) {
  std::string out;
  for (const auto& record : records) {
    if (!out.empty()) out += ',';
    out += record.key_id + "=" + hash_text(identity_hash_of(record.transport_public_key));
  }
  return out;
}

std::vector<TransportBindingRecord> collect_door_bindings(const AttributionContext& context,
                                                          const std::vector<std::string>& keys) {
  std::vector<TransportBindingRecord> out;
  for (const auto& key : keys) {
    // Each key yields at most one record, and the live table wins over the directory. A live
    // binding whose transport key is all zero bytes counts as having no key, so the stored binding
    // is tried instead.
    if (const auto live = live_binding(context.peers, key);
        live && !is_all_zero(live->transport_public_key)) {
      out.push_back({key, live->transport_public_key, BindingSource::PeersMap});
      continue;
    }
    if (context.directory == nullptr) continue;
    if (const auto stored = context.directory->stored_transport_binding(key))
      out.push_back({key, stored->transport_public_key, BindingSource::StoredTransportDestination});
  }
  return out;
}

std::optional<DoorDecision> run_bootstrap_door(
    const AttributionContext& context, std::string_view link,
    const std::optional<std::string>& claimed,
    const std::optional<std::array<std::uint8_t, 64>>& link_public_keys,
    const std::optional<std::vector<std::string>>& named_keys) {
  if (!named_keys) return std::nullopt;
  std::optional<std::vector<TransportBindingRecord>> records;
  // A link that already has a claimed key skips the lookups. The records then stay none, which
  // differs from an empty list: that means the lookups ran and no named key had a binding.
  if (!claimed) records = collect_door_bindings(context, *named_keys);
  const DoorDecision decision =
      bootstrap_door_decision(claimed.has_value(), link_public_keys, records);
  // Without the link's public keys there was nothing to compare, so the decision goes back with
  // neither a metric nor a log entry.
  if (!link_public_keys) return decision;

  const std::string_view word = door_decision_word(decision.kind);
  if (context.metrics != nullptr) context.metrics->bootstrap_door_outcomes.add(word);
  const std::string link_hash = hash_text(identity_hash_of(*link_public_keys));
  const std::string named = joined(*named_keys);
  const std::string compared = records ? compared_bindings_text(*records) : std::string();
  if (decision.kind == DoorDecision::Kind::NotApplicable) {
    log::debug(kTarget,
               "bootstrap door (FenraEdge#636): link already attributed \u2014 no belt, no drop",
               {{"link", link},
                {"link_transport_identity_hash", link_hash},
                {"candidate", claimed ? std::string_view(*claimed) : std::string_view("-")},
                {"named_keys", named},
                {"compared_bindings", compared},
                {"decision", word}});
  } else {
    log::info(kTarget,
              "bootstrap door (FenraEdge#636): the link's transport identity vs the verified "
              "bindings of the keys this Deliver names \u2014 `attributed` binds the link now; "
              "`unbound` delivers un-attributed (admitted on its own signature) and the binding "
              "it carries attributes the next frame",
              {{"link", link},
               {"link_transport_identity_hash", link_hash},
               {"named_keys", named},
               {"bindings_held", records ? records->size() : std::size_t{0}},
               {"compared_bindings", compared},
               {"decision", word}});
  }
  return decision;
}

std::string held_signed_route_text(const StoredSignedRoute& held) {
  // A failed read is kept apart from "none", so that the warning in attribution_gate does not
  // suggest the route never arrived when it merely could not be read.
  if (held.error) return "read-error: " + *held.error;
  if (!held.row) return "none";
  const records::TransportDestination& route = held.row->transport_destination;
  // "hybrid=true" says only that the row carries an ML-DSA-65 signature; nothing is verified while
  // building this text.
  return "dest=" + route.destination +
         " hybrid=" + (held.row->signature.mldsa65_signature_base64 ? "true" : "false") +
         " epoch=" + std::to_string(route.epoch) +
         " provenance=" + std::string(codecs::binding_provenance_word(route.binding_provenance));
}

// Answers true only when both items hold, testing the cheap table lookup before the directory. The
// destination judged is the one in the live binding, so the peer table decides which (peer, dest)
// pair must be verified.
bool attribution_gate(const AttributionContext& context, std::string_view link,
                      const std::string& peer) {
  const std::optional<PeerBinding> live = live_binding(context.peers, peer);
  // Failing item 1 is silent here; diagnose_not_attributed is the function that reports those
  // operands.
  if (!live || !live->owns_key) return false;
  if (context.directory == nullptr) {
    // Throttled under one fixed key instead of the peer, because the cause is the node's wiring:
    // many peers failing this way share a single warning budget.
    if (const auto allowed = context.throttle.allow("no-rooting-directory"); !allowed.suppress)
      log::warn(kTarget,
                "inbound frame DROPPED \u2014 NO ROOTING DIRECTORY wired on this transport, so "
                "item 2 can never be evaluated (fail-closed). This nulls EVERY attribution "
                "regardless of kind or path \u2014 check the Edge builder wires a "
                "RootingDirectory (FenraEdge#393 item 2)",
                {{"link", link}, {"peer", peer}, {"suppressed_prev", allowed.suppressed_prev}});
    return false;
  }
  if (item2_holds(context, peer, live->destination)) return true;
  // Asked only after a failure, so frames that pass do not touch the throttle.
  // diagnose_not_attributed uses the same peer key, so a warning given here can count against one
  // there.
  const auto allowed = context.throttle.allow(peer);
  if (allowed.suppress) return false;
  log::warn(kTarget,
            "inbound frame DROPPED \u2014 item 1 PASSED (owns_key) but item 2 FAILED: no "
            "hybrid-verified SignedTransportDestination binds this (peer, dest) pair "
            "(FenraEdge#393 item 2). This is the ONLY failing conjunct. "
            "`held_signed_route=none` \u21d2 the peer's TransportDestination row has not "
            "reached this node; a held dest \u2260 `dest` \u21d2 the peer announces on a "
            "destination its signed route does not name (FenraEdge#722)",
            {{"link", link},
             {"peer", peer},
             {"dest", base::hex_encode(live->destination)},
             {"held_signed_route",
              held_signed_route_text(context.directory->stored_signed_route(peer))},
             {"suppressed_prev", allowed.suppressed_prev}});
  return false;
}

// Returns true only when the live binding was healed and item 2 then holds for it, so the caller
// may attribute the frame after all. The dest argument is only logged; the check after a heal uses
// the destination found in the peer table.
bool diagnose_not_attributed(const AttributionContext& context, std::string_view link,
                             const std::string& peer, const std::optional<MeshDestination>& dest) {
  std::optional<PeerBinding> live = live_binding(context.peers, peer);
  log::debug(kTarget,
             "inbound frame NOT attributed \u2014 operands (every drop; the WARN is per-key "
             "throttled) (FenraEdge#659)",
             {{"link", link},
              {"peer", peer},
              {"resolved_binding",
               live ? std::string(provenance_name(live->tier)) + " dest=" +
                          base::hex_encode(live->destination)
                    : std::string("none")},
              {"item1_owns_key", live && live->owns_key},
              {"dest", dest_text(dest)},
              {"rooting_directory_wired", context.directory != nullptr}});

  // The throttle covers more than the warnings: a suppressed call returns before the store is
  // read, so it attempts no heal either. The debug entry above is written regardless.
  const auto allowed = context.throttle.allow(peer);
  if (allowed.suppress) return false;

  std::optional<StoredTransportBinding> stored;
  if (context.directory != nullptr) stored = context.directory->stored_transport_binding(peer);
  const std::optional<BindingTier> stored_provenance =
      stored ? std::optional(stored->provenance) : std::nullopt;
  // A heal compares the live binding with the stored one, so with either missing there is nothing
  // to weigh and only the operands are reported.
  if (!live || !stored) {
    log_attribution_operands(link, peer, live, stored_provenance, allowed.suppressed_prev);
    return false;
  }

  // Read again because the directory was consulted without the lock, and another thread may have
  // changed or removed the binding meanwhile. If it is gone, the verdict becomes kNoLiveBinding
  // and the operand report follows.
  live = live_binding(context.peers, peer);
  const std::uint8_t verdict =
      live ? heal_verdict(live->tier, live->owns_key, live->identity_hash, *stored) : kNoLiveBinding;
  if (verdict == 2) {
    log::warn(kTarget,
              "divergence detected but NOT healed \u2014 the durable store roots a DIFFERENT "
              "transport identity than this link proved (stale rotation, or an identity-squat "
              "attempt); trust is never laundered across identities (FenraEdge#432)",
              {{"link", link},
               {"peer", peer},
               {"resolved_provenance", provenance_name(live->tier)},
               {"resolved_owns_key", live->owns_key},
               {"suppressed_prev", allowed.suppressed_prev}});
    return false;
  }
  // Only verdict 3 goes on to the heal. Anything else, including the no-binding marker, ends in
  // the operand report.
  if (verdict != 3) {
    log_attribution_operands(link, peer, live, stored_provenance, allowed.suppressed_prev);
    return false;
  }

  // The stored Rooted tier is not enough by itself; the peer's federation key must also root
  // through the directory. This runs before the lock is taken, so the directory is not called
  // while the peer table is held.
  if (!roots_at_anchor(context, peer)) {
    log::warn(kTarget,
              "durable store holds `Rooted` for this peer but its provenance chain does NOT root "
              "against this node's anchor \u2014 a replicated self-claim (a peer's own "
              "SignedTransportDestination), not this node's verdict; NOT laundered into "
              "attribution (FenraEdge#393, v19.0.0)",
              {{"link", link},
               {"peer", peer},
               {"resolved_provenance", provenance_name(live->tier)},
               {"resolved_owns_key", live->owns_key},
               {"stored_epoch", stored->epoch},
               {"suppressed_prev", allowed.suppressed_prev}});
    return false;
  }

  // Stage 2 may have changed or dropped the binding since the verdict: the heal writes only
  // the three fields into whatever binding the peer has now, and nothing when it has none.
  std::optional<MeshDestination> healed_dest;
  {
    std::lock_guard lock(context.peers.mutex);
    if (const auto it = context.peers.peers.find(peer); it != context.peers.peers.end()) {
      it->second.tier = BindingTier::Rooted;
      it->second.owns_key = true;
      // Taking the larger epoch keeps the live one from moving backwards: live 7 with stored 5
      // stays 7, live 3 becomes 5.
      it->second.epoch = std::max(it->second.epoch, stored->epoch);
      // Copied under the same lock as the heal, so item 2 is judged against the destination of the
      // very binding that was upgraded, not the earlier snapshot's.
      healed_dest = it->second.destination;
    }
  }
  log::warn(kTarget,
            "live peers map DIVERGED from the durable store \u2014 HEALED in place (resolved "
            "failed Rooted\u2227owns_key, store holds rooted for the SAME link-proven transport "
            "identity). This peer was admitted at Advisory on first contact and rooted through a "
            "writer that never updated the live map; pre-heal the plane stayed dark until a "
            "restart (FenraEdge#432)",
            {{"link", link},
             {"peer", peer},
             {"resolved_provenance", provenance_name(live->tier)},
             {"resolved_owns_key", live->owns_key},
             {"stored_epoch", stored->epoch},
             {"suppressed_prev", allowed.suppressed_prev}});
  // The binding was removed after the verdict, so nothing was upgraded and there is no destination
  // to check.
  if (!healed_dest) return false;
  // The heal settles item 1 only, so item 2 is still required before the frame counts as
  // attributed. If it fails, the upgraded binding stays in the table and later frames start from
  // it.
  if (item2_holds(context, peer, *healed_dest)) return true;
  log::warn(kTarget,
            "FenraEdge#432 heal upgraded item 1, but item 2 still FAILS: no hybrid-verified "
            "SignedTransportDestination binds this (peer, dest) pair \u2014 see FenraEdge#406 "
            "(the signed transport-dest producer gap)",
            {{"link", link}, {"peer", peer}, {"dest", base::hex_encode(*healed_dest)}});
  return false;
}

}  // namespace fenra::edge::transport
