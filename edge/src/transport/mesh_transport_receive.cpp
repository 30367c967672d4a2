// The mesh transport state's receive side: which peer a link belongs to, the one choke point
// every inbound frame passes, and the node events the transport reads.

#include <algorithm>

#include "fenra/base/log.hpp"
#include "fenra/edge/intake_guards.hpp"
#include "fenra/edge/metrics.hpp"
#include "fenra/edge/transport/announce_attestation.hpp"
#include "fenra/edge/transport/link_bundle_rooting.hpp"
#include "fenra/edge/transport/transport_identity.hpp"
#include "transport/mesh_transport_state.hpp"

namespace fenra::edge::transport {

using namespace mesh_state;

namespace {

namespace bd = bravindle::driver;
namespace log = fenra::base::log;
using namespace std::chrono_literals;

// The one warning of every frame the receive path drops; the caller has decided the drop.
void log_inbound_drop(const std::optional<bravindle::LinkId>& link, std::string_view reason,
                      std::string_view detail) {
  // The throttle is keyed by the reason alone, so drops with the same reason on different links
  // share one budget. Suppression silences only the log line. The caller has to return by itself,
  // because nothing here stops the frame.
  const auto answer = inbound_drop_throttle().allow(reason);
  if (answer.suppress) return;
  log::warn(kReticulumLogTarget,
            "inbound frame DROPPED \u2014 not delivered (FenraEdge#425 receive-side choke point)",
            {{"link", link ? hex_or_dash(link->bytes) : std::string("-")},
             {"reason", reason},
             {"detail", detail},
             {"suppressed_prev", answer.suppressed_prev}});
}

}  // namespace

// ---- link attribution ----
std::optional<bravindle::DestinationHash> MeshTransport::State::link_destination(
    const bravindle::LinkId& link) {
  {
    // The core mutex lives in its own scope and is released before the state mutex is taken, so
    // the two are never held together here. Keep it that way: nesting them would add a lock order
    // that other code would have to follow.
    auto lock = lock_recovering(node->driver().core_mutex);
    const auto it = node->driver().core.links.find(link);
    // Only a link that the far end opened is answered from the core. For a link this node
    // initiated, control falls through to the destination written down at dial time. A link found
    // in neither place yields nullopt, which resolve_link treats as unattributable.
    if (it != node->driver().core.links.end() && !it->second.initiator)
      return it->second.destination_hash;
  }
  std::lock_guard lock(mutex);
  if (const auto d = dialed_links.find(link); d != dialed_links.end()) return d->second;
  return std::nullopt;
}

// Tries the key already recorded for the link, then a search of the peer table by destination. A
// result carries the key and whether it is this node's own. An empty result means nobody could be
// named; it is not an error, and handle_inbound goes on with the frame.
MeshTransport::State::Resolution MeshTransport::State::resolve_link(
    const bravindle::LinkId& link, const std::optional<bravindle::DestinationHash>& dest) {
  std::optional<std::string> known;
  {
    // The key is copied out under the lock, so the comparison and the logging below run without
    // it. The peer table's own mutex is likewise taken only after this one has been released.
    std::lock_guard lock(mutex);
    if (const auto it = link_peer_keys.find(link); it != link_peer_keys.end()) known = it->second;
  }
  if (known) return {known, *known == config.federation_key_id};
  if (!dest) {
    // Throttled per link, unlike the drop log: a busy unattributed link cannot hide the first
    // warning of another one. The later warning for an unmatched destination draws on the same
    // key, so the two share one budget for a given link.
    if (const auto a = unattributed_link_throttle().allow(link_text(link)); !a.suppress)
      log::warn(kReticulumLogTarget,
                "inbound frame's link has NO known destination \u2014 not LinkIdentified (no "
                "peer dialed us) and no dialed-dest record (Bravindle `link_destination`=None "
                "for own-dialed links). The #353 initiator arm cannot resolve a source; the "
                "frame is unattributed \u2014 a self-authenticating bootstrap kind may still "
                "route on the link's proven identity (FenraEdge#424/#624)",
                {{"link", link_text(link)}, {"suppressed_prev", a.suppressed_prev}});
    return {};
  }
  std::optional<std::string> found;
  {
    std::lock_guard lock(peer_table->mutex);
    // A linear scan that stops at the first binding with this destination. Should two keys be
    // bound to the same destination, the iteration order of the table decides which is returned.
    for (const auto& [key, binding] : peer_table->peers)
      if (binding.destination == dest->bytes) {
        found = key;
        break;
      }
  }
  if (found) {
    if (*found == config.federation_key_id) return {found, true};
    log::debug(kReticulumLogTarget,
               "inbound frame on a link WE dialed attributed via its recorded destination "
               "(initiator-side reverse path, FenraEdge#353/#424)",
               {{"link", link_text(link)}, {"peer", *found}});
    // This match is not written to link_peer_keys, so the next frame on the link searches again. A
    // peer that is bound later, or whose binding changes, is therefore picked up without the link
    // being reopened.
    return {found, false};
  }
  if (const auto a = unattributed_link_throttle().allow(link_text(link)); !a.suppress)
    log::warn(kReticulumLogTarget,
              "inbound frame UNATTRIBUTED \u2014 the link's destination matches NO rooted peer "
              "(dest resolved, peers-map lookup missed; peer not yet rooted, or rooted under a "
              "different dest). A non-bootstrap kind drops; a self-authenticating "
              "Key/IdentityOccurrence may still route on the link's proven identity "
              "(FenraEdge#425/#624)",
              {{"link", link_text(link)},
               {"dest", base::hex_encode(dest->bytes)},
               {"suppressed_prev", a.suppressed_prev}});
  return {};
}

// Bundles what the attribution helpers need. It holds references and raw pointers rather than
// owning anything, so the state, its rooting directory and the metrics object must outlive it.
// That is why handle_inbound keeps the metrics handle in a local variable for as long as it uses
// the context.
AttributionContext MeshTransport::State::attribution_context(EdgeMetrics* metrics) {
  return AttributionContext{
      *peer_table,
      config.rooting_directory.get(),
      &binding_memo,
      metrics,
      link_attribution_throttle(),
      config.hybrid_policy.kind == records::HybridPolicy::Kind::Strict,
  };
}

// Returns a copy of the public key, taken under the core mutex, so it stays valid if the link
// closes afterwards. An unknown link and a link that has proven no identity both give nullopt;
// callers cannot tell them apart.
std::optional<std::array<std::uint8_t, 64>> MeshTransport::State::link_remote_identity(
    const bravindle::LinkId& link) {
  auto lock = lock_recovering(node->driver().core_mutex);
  const auto it = node->driver().core.links.find(link);
  if (it == node->driver().core.links.end() || !it->second.remote_identity) return std::nullopt;
  return it->second.remote_identity->public_key();
}

// Returns a copy and not a reference, because the LinkClosed branch of on_event may erase the
// entry as soon as the lock is released.
std::optional<std::string> MeshTransport::State::link_peer(const bravindle::LinkId& link) {
  std::lock_guard lock(mutex);
  const auto it = link_peer_keys.find(link);
  if (it == link_peer_keys.end()) return std::nullopt;
  return it->second;
}

bool MeshTransport::State::dialled(const bravindle::LinkId& link) {
  std::lock_guard lock(mutex);
  return dialed_links.contains(link);
}

// ---- the receive choke point ----
void MeshTransport::State::handle_inbound(const bravindle::LinkId& link,
                                          std::span<const std::uint8_t> payload,
                                          const InboundSender& sender) {
  std::optional<FrameBytes> frame;
  {
    std::lock_guard lock(mutex);
    // The time is refreshed for each fragment, before it is known whether a frame is complete, so
    // a long multi-fragment transfer counts as activity throughout. The reassembler is guarded by
    // the same mutex, and the finished frame is moved into a local so that the rest runs unlocked.
    link_last_inbound[link] = unix_seconds();
    frame = reassembler.push_fragment(payload);
  }
  if (!frame) {
    log::trace(kReticulumLogTarget,
               "inbound fragment buffered; frame not yet complete (FenraEdge#414/#932)",
               {{"link", link_text(link)}, {"bytes", payload.size()}});
    return;
  }
  const auto dest = link_destination(link);
  const auto scope = scope_entry_of(dest);
  // The plane recorded for the link wins, and the scope table is consulted only when none was
  // recorded. For example, a recorded false with a scope entry present is not scoped, while no
  // record with an entry present is scoped.
  const std::optional<bool> plane = plane_of(link);
  const bool scoped = plane ? *plane : scope.has_value();
  // This check comes before any frame is classified for the transport's own use. If it came later,
  // an announce or bundle arriving on a scoped link could reach the rooting code and change peer
  // state.
  if (scoped && is_identity_plane_frame(*frame))
    return drop_identity_frame_on_scoped_link(link, dest, scope, *frame);
  // All three conditions are needed. A scoped link that has a recorded peer, or that the far end
  // dialled, carries on to normal attribution. Returning here also skips resolve_link, which would
  // warn about an unknown peer for a destination that is not expected in the table.
  if (scoped && !link_peer(link) && dialled(link)) {
    log::debug(kReticulumLogTarget,
               "inbound frame on a SCOPED lane this node dialled \u2014 the answer to its own "
               "scoped request, on the request's link (FenraEdge#739). A derived address is "
               "never in the peers map (#728), so it is delivered unattributed by design and "
               "admitted on its own signature and correlation (FenraEdge#749)",
               {{"link", link_text(link)},
                {"dest", dest ? base::hex_encode(dest->bytes) : std::string("-")},
                {"bytes", frame->size()}});
    return deliver(link, std::move(*frame), std::nullopt, std::nullopt, scope, sender);
  }
  const Resolution resolved = resolve_link(link, dest);
  // A claim to be this node itself ends the frame before its kind is looked at, so neither the
  // announce path, the bundle path nor the bootstrap door can act on it.
  if (resolved.self) return drop_self_attributed(link, *resolved.claimed);
  // Announces and build bundles are consumed by the transport and never reach the inbound channel.
  // Any other kind, replication included, goes on to attribution and deliver.
  const LinkFrameKind kind = classify_link_frame(*frame);
  if (kind == LinkFrameKind::OwnAnnounce) return take_own_announce(link, *frame);
  if (kind == LinkFrameKind::BuildBundle) {
    // Both facts are optional and are filled independently. A link may have a proven identity
    // without a known destination, or the reverse, and the rooting code has to cope with either
    // being absent.
    LinkFacts facts;
    if (const auto identity = link_remote_identity(link))
      facts.identity_hash = identity_hash_of(*identity);
    if (dest) facts.destination = dest->bytes;
    // The context refers to the peer table and bundles, and its callback captures the link by
    // reference. It is valid only for the duration of this call and must not be stored. The
    // callback sends refusals through the same throttled drop log as the other receive paths.
    const LinkBundleContext bundle_context{
        *peer_table,
        config.rooting_directory.get(),
        *peer_bundles,
        config.federation_key_id,
        config.bundle_save_gate,
        [&link](std::string_view reason, std::string_view detail) {
          log_inbound_drop(link, reason, detail);
        },
    };
    root_from_link_bundle(bundle_context, link_text(link), *frame, resolved.claimed, facts);
    return;
  }
  // Starts from what resolve_link found and may be filled in by the bootstrap door below. From
  // here on it is a claim only; peer is set separately, once the claim has passed the gate.
  std::optional<std::string> claimed = resolved.claimed;
  const auto metrics = attached_metrics();
  const AttributionContext context = attribution_context(metrics.get());
  const std::string link_id = link_text(link);
  // A deliver of self-authenticating rows may bind a link nothing else attributes, by the
  // identity the link proved.
  if (const auto door = run_bootstrap_door(context, link_id, claimed, link_remote_identity(link),
                                           named_keys_of_frame(*frame));
      door && door->kind == DoorDecision::Kind::Attributed) {
    {
      // Once recorded, the key is returned by resolve_link's first lookup for later frames on this
      // link. The entry lives until LinkClosed erases it.
      std::lock_guard lock(mutex);
      link_peer_keys[link] = door->key_id;
    }
    log::info(kReticulumLogTarget,
              "link ATTRIBUTED at the bootstrap door \u2014 a verified TransportBinding for "
              "this key holds the link's proven transport identity; the link now attributes "
              "through the identified table (FenraEdge#636)",
              {{"link", link_id},
               {"peer", door->key_id},
               {"binding_source", binding_source_name(door->source)}});
    claimed = door->key_id;
  }
  // The frame counts as the claimed peer's only when the binding's announcer proved control
  // of the peer's key id and a hybrid-verified signed route binds the peer to the binding's
  // destination; otherwise it is delivered unattributed, after the diagnostics had their
  // chance to heal a live binding the durable store has outgrown.
  std::optional<std::string> peer;
  // The route the frame carries is offered for admission before the gate is asked, so a frame that
  // brings its sender's route can be judged with that route in place. Its result is ignored
  // because the gate alone decides. With no claim, the whole step is skipped and peer stays empty.
  if (claimed) {
    (void)admit_carried_own_route(context, link_id, *claimed, *frame);
    // The order matters: the diagnosis runs only when the gate has refused, and a true result from
    // it lets the claim stand for this very frame instead of the next one.
    if (attribution_gate(context, link_id, *claimed) ||
        diagnose_not_attributed(context, link_id, *claimed,
                                dest ? std::optional(dest->bytes) : std::nullopt))
      peer = claimed;
  }
  // Both keys travel with the frame. If key A was claimed but refused, source_key_id is empty
  // while transport_identity_key_id still holds A, so a consumer can tell a refused claim from no
  // claim at all.
  deliver(link, std::move(*frame), peer, claimed, scope, sender);
}

// Takes the frame by value and moves it into the channel, so callers must not read it afterwards.
// Since peer and claimed may differ, code that needs an attributed sender has to read
// source_key_id. If the channel is closed, the frame is lost with an error log and no retry.
void MeshTransport::State::deliver(const bravindle::LinkId& link, FrameBytes frame,
                                   const std::optional<std::string>& peer,
                                   const std::optional<std::string>& claimed,
                                   const std::optional<AddressBinding>& scope,
                                   const InboundSender& sender) {
  InboundFrame out;
  out.envelope_bytes = std::move(frame);
  out.transport_id = std::string(kMeshTransportId);
  out.source_key_id = peer;
  out.transport_identity_key_id = claimed;
  out.source_address = std::pair{std::string(kMeshTransportId), link.bytes};
  out.scope = scope;
  if (!sender.send(std::move(out)))
    log::error(kReticulumLogTarget, "inbound channel send failed",
               {{"error", "the inbound channel is closed"}});
}

// ---- planes of received frames ----
std::optional<bool> MeshTransport::State::plane_of(const bravindle::LinkId& link) {
  // The answer has three states: scoped, identity plane, or no record. Nullopt must not be read as
  // false, because handle_inbound falls back to the scope table only in that case.
  std::lock_guard lock(link_planes.mutex);
  const auto it = link_planes.planes.find(link.bytes);
  if (it == link_planes.planes.end()) return std::nullopt;
  return it->second;
}

std::optional<AddressBinding> MeshTransport::State::scope_entry_of(
    const std::optional<bravindle::DestinationHash>& dest) {
  if (!dest) return std::nullopt;
  // Only the shared pointer is copied under the lock; the lookup runs on that snapshot. If another
  // thread installs a new table meanwhile, the old one stays alive until this lookup is done.
  std::shared_ptr<const ScopeAddressTable> table;
  {
    std::lock_guard lock(scoped_lane.mutex);
    table = scoped_lane.table;
  }
  if (!table) return std::nullopt;
  return table->lookup_scope_destination(dest->bytes);
}

void MeshTransport::State::drop_identity_frame_on_scoped_link(
    const bravindle::LinkId& link, const std::optional<bravindle::DestinationHash>& dest,
    const std::optional<AddressBinding>& scope, std::span<const std::uint8_t> frame) {
  // Serves only to choose a word for the log. Whatever is neither replication nor an announce is
  // called a bundle, so a new identity-plane kind would need its own case here to be named
  // correctly.
  const LinkFrameKind kind = classify_link_frame(frame);
  const std::string_view word = kind == LinkFrameKind::Replication   ? "replication"
                                : kind == LinkFrameKind::OwnAnnounce ? "announce"
                                                                     : "bundle";
  // With an entry for group g1 held by k1, the text is the scope's kind word followed by ":g1
  // member=k1". Without an entry, the link was judged scoped by its recorded plane alone, and the
  // text says peer-derived.
  const std::string scope_text = scope ? std::string(scope_kind_word(scope->scope)) + ":" +
                                             scope->group_id + " member=" + scope->holder_key_id
                                       : std::string("peer-derived");
  log_inbound_drop(
      link, "identity_frame_on_scoped_link",
      "an identity-plane " + std::string(word) + " frame (" + std::to_string(frame.size()) +
          " bytes) arrived on a SCOPED link \u2014 "
          "link=" +
          link_text(link) + " dest=" +
          hex_or_dash(dest ? std::optional(dest->bytes) : std::nullopt) + " scope=" + scope_text +
          ". The sender selected this link by peer alone (pre-#728); "
          "identity-plane traffic rides identity-plane links only "
          "(RUZ/FENRA_EDGE_TRANSPORT.md \u00a73.5)");
}

void MeshTransport::State::drop_self_attributed(const bravindle::LinkId& link,
                                                std::string_view key) {
  log_inbound_drop(link, "attribution_resolved_to_self",
                   "inbound link resolved to THIS node's own key " + std::string(key) +
                       " \u2014 the peers map holds a self-entry (FenraServer#607); an inbound "
                       "link's source is never us, so no responder is built for it "
                       "(FenraEdge#621)");
}

// ---- frames the transport takes ----
void MeshTransport::State::take_own_announce(const bravindle::LinkId& link,
                                             std::span<const std::uint8_t> frame) {
  // Three checks run in order: the frame decodes, the link has a proven identity, and the two
  // agree. Only then does the announce reach announce_stage1. Each refusal has its own reason
  // string, so each is throttled separately.
  const auto announce = decode_fann_frame(frame);
  // A peer can send these as often as it likes: every refusal goes through the drop log.
  auto refuse = [&](std::string_view why, std::string_view detail) {
    log_inbound_drop(link, why, detail);
  };
  if (!announce)
    return refuse(
        "announce_frame_malformed",
        "FANN frame did not decode (magic/version/length) \u2014 dropped (FenraEdge#627)");
  // An announce binds only the identity the link itself proved: the frame's keys are public
  // (every announce carries them), so a link that proved none, or another, could otherwise
  // pass as any peer whose announce it replays.
  //
  // A link this node dialled proves no remote identity to it (the far end proved only the
  // destination's signing key): a peer pushes no announce on a link it accepted, and one
  // that arrives there all the same is dropped here; the link stays attributed by the
  // destination it was dialled to.
  const auto proven = link_remote_identity(link);
  if (!proven)
    return refuse("announce_frame_link_unidentified",
                  "FANN frame on a link with no proven remote identity \u2014 dropped; an announce "
                  "binds only the identity the link proved (FenraEdge#627)");
  // The record Stage 1 takes, as for an announce heard over the air: whether the named
  // destination derives from the keys is Stage 1's to weigh, not a refusal here. Stage 1 binds
  // the link to a first-seen peer by the identity the link proved.
  const auto view = announce_from_fann_frame(*announce, *proven);
  // The comparison with the proven identity happens inside announce_from_fann_frame, and an empty
  // result means the keys differ. The announce is then passed on with this link as its carrier;
  // what Stage 1 answers does not matter to the receive path.
  if (!view)
    return refuse("announce_frame_identity_mismatch",
                  "FANN frame's transport key is not this link's proven remote identity \u2014 "
                  "dropped by name (a relayed/replayed announce cannot bind a link it did not "
                  "come from; FenraEdge#627)");
  (void)announce_stage1(*view, Carrier{CarrierKind::OnLink, link.bytes}, stage1_context());
}

void MeshTransport::State::take_link_payload(const bravindle::LinkId& link,
                                             std::span<const std::uint8_t> data,
                                             const InboundSender& sender) {
  // Returning here keeps an empty packet from reaching the reassembler and from refreshing the
  // link's last-inbound time.
  if (data.empty()) {
    log_inbound_drop(link, "empty-packet", "inbound link packet had no data");
    return;
  }
  log::debug(kReticulumLogTarget,
             "inbound link packet received (reverse-path reply, FenraEdge#353 ask #2)",
             {{"link", link_text(link)}, {"bytes", data.size()}});
  handle_inbound(link, data, sender);
}

void MeshTransport::State::take_identified(
    const bravindle::node_event::LinkIdentified& identified) {
  const bravindle::LinkId& link = identified.link_id;
  bool remote_identity_present = false;
  {
    // This flag is used only for logging and for the miss counter. Matching relies on the identity
    // hash in the event itself, so a link that has already left the core can still be matched.
    auto lock = lock_recovering(node->driver().core_mutex);
    const auto it = node->driver().core.links.find(link);
    remote_identity_present =
        it != node->driver().core.links.end() && it->second.remote_identity.has_value();
  }
  const std::string identity_hex = base::hex_encode(identified.identity_hash);
  log::debug(kReticulumLogTarget, "link_identified",
             {{"link", link_text(link)},
              {"remote_identity", remote_identity_present},
              {"link_proven_identity_hash", identity_hex}});
  // The destination this identity would have if it used the expected name. It lets a peer be found
  // when its binding holds the right destination but no matching identity hash.
  const MeshDestination expected = expected_named_destination(identified.identity_hash);

  std::optional<std::pair<std::string, std::string_view>> match;
  std::size_t peers_len = 0;
  std::string peer_sample;
  {
    std::lock_guard lock(peer_table->mutex);
    const auto& peers = peer_table->peers;
    peers_len = peers.size();
    // A binding to the proven identity outranks one to the destination it names.
    for (const auto& [key, binding] : peers)
      if (binding.identity_hash == identified.identity_hash) {
        match.emplace(key, "identity");
        break;
      }
    // A second full pass is needed, not one combined loop. If A matches by destination and comes
    // before B, which matches by identity, a single loop would pick A; two passes pick B.
    if (!match)
      for (const auto& [key, binding] : peers)
        if (binding.destination == expected) {
          match.emplace(key, "dest");
          break;
        }
    if (!match) {
      std::size_t listed = 0;
      for (const auto& [key, binding] : peers) {
        // At most eight keys are listed: the ninth entry finds the counter at 8 and ends the loop.
        // This bounds the length of the log line, while peers_len still gives the true size.
        if (listed++ == 8) break;
        if (!peer_sample.empty()) peer_sample += ", ";
        peer_sample += key;
      }
    }
  }
  if (match) {
    log::debug(kReticulumLogTarget, "link_attribution matched",
               {{"link", link_text(link)},
                {"key_id", match->first},
                {"branch", std::string(match->second)}});
    peer_bound_tx.send({match->first, true});
    std::lock_guard lock(mutex);
    // Overwrites any earlier key for the link, so the latest identification wins. From here
    // resolve_link and link_peer answer with this key without consulting the peer table.
    link_peer_keys[link] = match->first;
    return;
  }
  // Throttled by identity and not by link, so an unknown peer that keeps redialling under new link
  // ids does not earn a fresh warning each time.
  if (const auto answer = link_attribution_throttle().allow(identity_hex); !answer.suppress)
    log::warn(kReticulumLogTarget,
              "link_attribution_miss \u2014 inbound frames from this link cannot be attributed "
              "to a peer key_id (source_key_id will be None); rounds dropped. Both Branch A "
              "(identity) and Branch B (dest) missed (FenraEdge#317)",
              {{"link", link_text(link)},
               {"link_identity", identity_hex},
               {"expected_dest", base::hex_encode(expected)},
               {"remote_identity_present", remote_identity_present},
               {"peers_len", peers_len},
               {"peer_sample", peer_sample},
               {"suppressed_prev", answer.suppressed_prev}});
  // Stands outside the throttled block, so a miss is counted even when its warning is suppressed.
  // A link without an identity in the core at that moment is logged but not counted.
  if (remote_identity_present)
    if (const auto m = attached_metrics()) m->named_counters.add("link_attribution_miss");
}

void MeshTransport::State::take_resource(const bravindle::node_event::ResourceCompleted& done,
                                         const InboundSender& sender) {
  // Completions of this node's own sends arrive as the same event and carry nothing to receive.
  if (done.is_sender) return;
  if (done.data.empty()) {
    log_inbound_drop(done.link_id, "empty-resource",
                     "receiver-side resource completed with no data");
    return;
  }
  // The node joins a frame's segments into one completion, numbered as its last segment. A
  // segment it passed on alone (a transfer beyond its assembly budget, or one whose run broke)
  // is no frame: one before the last by its number, the last by its size (it holds at most one
  // resource's bytes, a joined frame of several segments more).
  if (done.segment_index != done.total_segments ||
      (done.total_segments > 1 && done.data.size() <= bravindle::kMaxSegmentBytes)) {
    // For a transfer of three, segment 2/3 is dropped by its number. Segment 3/3 is dropped if its
    // size is no more than kMaxSegmentBytes, and otherwise taken as the joined frame. A 1/1
    // resource passes at either size, as the size test applies only to several segments.
    log_inbound_drop(
        done.link_id, "resource-assembly-degraded",
        "segment " + std::to_string(done.segment_index) + "/" +
            std::to_string(done.total_segments) +
            " arrived UNASSEMBLED \u2014 Bravindle-std DECLINED transfer-level reassembly for "
            "this transfer (Bravindle#62 ceiling degradation; its RESOURCE_ASSEMBLY_DECLINED / "
            "RESOURCE_ASSEMBLY_OUT_OF_ORDER error names the cause). Edge runs no second "
            "reassembly layer \u2014 raise ReticulumNodeBuilder::max_assembled_resource_size. "
            "Segment dropped");
    return;
  }
  // Checked after the segment test, so this reason refers to a frame that was really joined or
  // came whole. A resource of exactly kMaxJoinedResourceBytes is still accepted.
  if (done.data.size() > kMaxJoinedResourceBytes) {
    log_inbound_drop(done.link_id, "resource-beyond-frame-limit",
                     "a joined resource of " + std::to_string(done.data.size()) +
                         " bytes is beyond the mesh frame limit");
    return;
  }
  log::debug(kMeshLogTarget, "inbound envelope resource completed",
             {{"link", link_text(done.link_id)},
              {"bytes", done.data.size()},
              {"segments",
               std::to_string(done.segment_index) + "/" + std::to_string(done.total_segments)}});
  // A completed resource takes the same road as a link packet, including the reassembler, so the
  // scope, attribution and self checks apply to it unchanged.
  handle_inbound(done.link_id, done.data, sender);
}

// ---- node events ----
void MeshTransport::State::on_event(const bravindle::NodeEvent& event,
                                    const InboundSender& sender) {
  namespace ev = bravindle::node_event;
  // Runs for each event before the dispatch below, so resource events that have no branch of their
  // own are still offered to the stage record.
  record_resource_event(resource_stages, event, std::chrono::steady_clock::now());
  if (const auto* up = std::get_if<ev::LinkEstablished>(&event)) {
    {
      // try_emplace keeps the first time if the same link is reported established twice, so its
      // age is not reset.
      std::lock_guard lock(mutex);
      live_links.insert(up->link_id);
      link_established_at.try_emplace(up->link_id, unix_seconds());
    }
    // The plane is settled before the link is published or anything is pushed on it. The result
    // decides at the end of this branch whether the push takes place, and plane_of reads the
    // record for inbound frames.
    const bool scoped = fix_plane(up->link_id, up->destination_hash);
    publish_link_event(NetworkEventKind::LinkEstablished, up->link_id, "link established");
    // Every link takes the resources its peer advertises: frames too large for the channel.
    (void)node->with_core([&](bravindle::StdNodeCore& core) {
      (void)bravindle::set_resource_strategy(core, up->link_id, bravindle::kResourceAcceptAll);
    });
    // A link coming up announces again, at most every 10 s: the far side learns this node
    // as soon as there is a way to it.
    const auto now = std::chrono::steady_clock::now();
    if (!last_link_up_announce || now - *last_link_up_announce >= 10s) {
      // Set before the attempt, so a failed announce also uses up the window. With links coming up
      // at 0 s, 4 s and 12 s, announces are tried at 0 s and 12 s.
      last_link_up_announce = now;
      if (auto failed = node->announce(named, announce_app_data)) {
        log::warn(kAnnounceLogTarget, "event-driven announce (link up) failed",
                  {{"error", failed->display()}});
      } else {
        log::debug(kAnnounceLogTarget,
                   "event-driven announce on link-up \u2014 RNS-aligned fast convergence "
                   "(FenraEdge#336)");
      }
    }
    // A scoped lane carries nothing that would name this node's federation identity.
    if (!scoped) push_on_accepted_link(up->link_id);
  } else if (const auto* heard = std::get_if<ev::AnnounceReceived>(&event)) {
    take_announce(heard->announce);
  } else if (const auto* m = std::get_if<ev::MessageReceived>(&event)) {
    take_link_payload(m->link_id, m->data, sender);
  } else if (const auto* d = std::get_if<ev::LinkDataReceived>(&event)) {
    take_link_payload(d->link_id, d->data, sender);
  } else if (const auto* identified = std::get_if<ev::LinkIdentified>(&event)) {
    // Identification is published under the LinkEstablished kind, so listeners may see that kind
    // twice for one link; this one carries the proven identity hash. It goes out before
    // take_identified, whether or not a peer is then matched.
    NetworkEvent proven = link_event(NetworkEventKind::LinkEstablished, identified->link_id.bytes,
                                     std::nullopt, "link identified");
    proven.identity_hash = std::vector<std::uint8_t>(identified->identity_hash.begin(),
                                                     identified->identity_hash.end());
    publish_event(std::move(proven));
    take_identified(*identified);
  } else if (const auto* stale = std::get_if<ev::LinkStale>(&event)) {
    // The link keeps its bookkeeping until it closes.
    publish_link_event(NetworkEventKind::LinkDropped, stale->link_id, "link became stale");
  } else if (const auto* done = std::get_if<ev::ResourceCompleted>(&event)) {
    take_resource(*done, sender);
  } else if (const auto* failed = std::get_if<ev::ResourceFailed>(&event)) {
    // The two directions are treated differently: a failed send is only a debug note, while a
    // failed receive means a lost inbound frame and goes to the drop log. No link is passed there,
    // so the log shows a dash.
    if (failed->is_sender) {
      log::debug(kReticulumLogTarget,
                 "reverse-path resource transfer FAILED at the driver (FenraEdge#353b)",
                 {{"resource", base::hex_encode(failed->resource_hash)},
                  {"error", failed->error.display()}});
    } else {
      log_inbound_drop(std::nullopt, "inbound-resource-failed",
                       "an inbound envelope resource transfer failed mid-flight (resource=" +
                           base::hex_encode(failed->resource_hash) +
                           "): " + failed->error.display());
    }
  } else if (const auto* closed = std::get_if<ev::LinkClosed>(&event)) {
    // Everything kept per link must be released in this branch. A new container keyed by link
    // needs its erase here as well, or its entries would outlive the link and the container would
    // keep growing.
    drop_plane(closed->link_id);
    std::unique_lock lock(mutex);
    live_links.erase(closed->link_id);
    link_established_at.erase(closed->link_id);
    link_peer_keys.erase(closed->link_id);
    link_last_inbound.erase(closed->link_id);
    dialed_links.erase(closed->link_id);
    introducing.erase(closed->link_id);
    busy_links.erase(closed->link_id);
    // Unlocked by hand so that the event is published without holding the state mutex; code that
    // reacts to the event and needs this mutex would otherwise block.
    lock.unlock();
    // A normal close and a stale link are expected ends and are published as Info. Any other
    // reason is raised to Warning.
    const bool orderly = closed->reason == bravindle::LinkCloseReason::Normal ||
                         closed->reason == bravindle::LinkCloseReason::Stale;
    publish_link_event(NetworkEventKind::LinkDropped, closed->link_id,
                       std::string("link closed: ") + bravindle::debug_name(closed->reason),
                       orderly ? NetworkEventSeverity::Info : NetworkEventSeverity::Warning);
  } else if (const auto* congested = std::get_if<ev::PeerCongested>(&event)) {
    if (congested->congested)
      log::warn(kReticulumLogTarget,
                "Bravindle opened the outbound circuit on this interface: traffic to the peer "
                "is being SHED, not queued. Producers on this node should stop generating for "
                "it rather than retry at rate \u2014 a packet sent now is discarded before it "
                "is masked (Bravindle#66)",
                {{"interface_id", congested->interface_index},
                 {"shed_packets", congested->shed_packets}});
    else
      log::info(kReticulumLogTarget,
                "Bravindle closed the outbound circuit on this interface: traffic is flowing "
                "again (Bravindle#66)",
                {{"interface_id", congested->interface_index},
                 {"shed_packets", congested->shed_packets}});
  } else if (const auto* lost = std::get_if<ev::FramesDropped>(&event)) {
    log::warn(kReticulumLogTarget,
              "transport DESTROYED " + std::to_string(lost->count) +
                  " in-flight frame(s) \u2014 their interface died and the driver cannot "
                  "re-home them; the durable dispatcher will re-send on a fresh link "
                  "(Bravindle#25)",
              {{"iface_id", lost->interface_index},
               {"frames", lost->count},
               {"reason", bravindle::node_event::debug_name(lost->reason)}});
  } else if (const auto* overflow = std::get_if<ev::ControlPlaneOverflow>(&event)) {
    // The bookkeeping is not repaired here: it converges as the affected links produce
    // further events.
    if (const auto answer = control_overflow_throttle().allow("overflow"); !answer.suppress)
      log::warn(
          kReticulumLogTarget,
          "Bravindle control-plane channel overflowed: " + std::to_string(overflow->dropped) +
              " lossless event(s) were DROPPED before this marker \u2014 edge may have "
              "missed link lifecycle or announce events and its link bookkeeping may be "
              "stale until the affected links next produce an event. Sustained overflow "
              "means the event consumer is stalling (Bravindle#58) or the channel is "
              "undersized for this deployment \u2014 raise it via "
              "ReticulumTransportConfig::control_channel_capacity or "
              "FENRA_EDGE_RETICULUM_CONTROL_CHANNEL_CAPACITY (FenraEdge#508)",
          {{"dropped_count", overflow->dropped}, {"suppressed_prev", answer.suppressed_prev}});
  } else if (!std::holds_alternative<ev::ResourceAdvertised>(event) &&
             !std::holds_alternative<ev::ResourceTransferStarted>(event) &&
             !std::holds_alternative<ev::ResourceProgress>(event)) {
    // The three resource events excluded above are known and need no action beyond the stage
    // record, so they are not reported as unhandled. Anything else without a branch ends up here,
    // which makes a newly added event type visible at trace level.
    log::trace(kReticulumLogTarget, "unhandled Reticulum event",
               {{"event", std::string(bd::event_type_name(event))}});
  }
}

}  // namespace fenra::edge::transport
