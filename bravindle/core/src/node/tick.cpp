// The periodic tick: the engine's timed upkeep, then the link timers in a fixed order
// (establishment, receipts, RTT re-sends, keepalives, staleness, channels), the resource and
// request timers and the management announces, then the collection step. Each link phase walks
// `links` in id order, collecting the ids to act on first and looking each up again, so no
// phase changes the map it walks.

#include <algorithm>

#include "bravindle/core/node.hpp"
#include "node/common.hpp"

namespace bravindle {

using namespace node_detail;

namespace {

// Retries, refreshes, ages and ends links according to how long each has waited, measured against
// one clock reading that `transport_tick` passes to each link phase. A phase first copies the ids
// of qualifying links through `collect`, then changes those links, queues packets and appends to
// `core.node_events`. A link that fails to establish is either re-filed under a new id or ended;
// an established one that falls silent goes from Active to Stale and then to Closed. Marking stale
// runs before closing stale links, so a long silence can pass through both steps in a single tick.
template <class Pred>
std::vector<LinkId> collect(const StdNodeCore& core, Pred qualifies) {
  std::vector<LinkId> ids;
  ids.reserve(4);
  for (const auto& [id, link] : core.links) {
    if (qualifies(link)) ids.push_back(id);
  }
  return ids;
}

// Anything other than PendingOutgoing falls to the proof timestamp, so callers must rule out
// Established first, as `expire_link_establishments` does.
std::uint64_t pending_since(const Link& link) {
  return link.phase.kind == LinkPhase::Kind::PendingOutgoing ? link.phase.created_at_ms
                                                             : link.phase.proof_sent_at_ms;
}

void give_up_establishment(StdNodeCore& core, const LinkId& id, std::uint64_t tick_start_ms) {
  log::debug(kLinkManagement, "Link <" + hex(id) + "> establishment timed out (no retries left)");
  const auto it = core.links.find(id);
  if (it == core.links.end()) return;
  const Link& link = it->second;
  if (log::enabled(log::Level::kDebug)) {
    const auto budget = core.link_retry_budget.find(id);
    // A link without a budget entry was never set up for retries, so it is reported as one
    // attempt.
    const unsigned attempts = budget == core.link_retry_budget.end() ? 1 : budget->second.attempt;
    log::debug(kLink,
               "LINK_DIED link=" + hex(id) + " reason=other detail=handshake_timeout" +
                   " elapsed_since_activity_ms=" +
                   std::to_string(sat_sub(tick_start_ms, sat_mul(link.last_inbound_s, 1000))) +
                   " threshold_ms=" + std::to_string(establishment_threshold_ms(link)) +
                   " attempts=" + std::to_string(attempts) +
                   " rtt_ms=" + std::to_string(link_rtt_ms(link)) +
                   " keepalives_sent=" + std::to_string(link.keepalives_sent) +
                   " keepalives_acked=" + std::to_string(link.keepalives_acked));
  }
  end_link(core, id, LinkCloseReason::Timeout);
}

// The caller must have checked that the link exists and that its budget has at least one retry
// left: an absent id would yield an empty node, and zero retries would wrap the subtraction below.
void retry_establishment(StdNodeCore& core, const LinkId& old_id) {
  const std::uint64_t t = core.now_ms();
  // Extracting the node allows its key to be changed without copying the link; map keys cannot be
  // edited in place.
  auto node = core.links.extract(old_id);
  Link& link = node.mapped();
  const DestinationHash d = link.destination_hash;
  const PathEntry* path = core.transport.path_table.get(d);
  // With no known path the request is framed as for one hop. A next hop is passed on only for
  // paths of two hops or more.
  const std::uint8_t hops = path ? path->hops : 1;
  std::optional<Hash16> next_hop;
  if (path && hops >= 2 && path->next_hop) next_hop = path->next_hop;
  std::optional<std::uint32_t> mtu;
  if (path) {
    if (const auto m = core.transport.interface_hw_mtu.find(path->interface);
        m != core.transport.interface_hw_mtu.end()) {
      mtu = m->second;
    }
  }
  // Fresh ephemeral keys and jitter; the old secrets are wiped as they are replaced.
  Link fresh = Link::create(true, core.random);
  link.own_x25519_private = std::move(fresh.own_x25519_private);
  link.own_x25519_public = fresh.own_x25519_public;
  link.own_ed25519 = std::move(fresh.own_ed25519);
  link.establishment_jitter = fresh.establishment_jitter;
  // The frame must be built after the new keys are in place. The link id is not among the fields
  // copied from `fresh`, so it is read back from the link only after this call.
  auto request = link_request_retry_frame(link, next_hop, hops, mtu);
  const LinkId new_id = link.link_id;
  // Restarting the phase at the current time gives the new attempt a full establishment threshold
  // of its own.
  link.phase = LinkPhase{LinkPhase::Kind::PendingOutgoing, t, 0};
  // Copied by value because the old entry is erased below. For example, 2 retries left on attempt
  // 1 become 1 retry left on attempt 2 under the new id.
  const LinkRetryBudget old_budget = core.link_retry_budget[old_id];
  const unsigned left = old_budget.retries_left - 1u;
  log::debug(kLinkManagement, "Link <" + hex(old_id) +
                                  "> establishment timed out, retrying with fresh keys as <" +
                                  hex(new_id) + "> (" + std::to_string(left) + " retries left)");
  node.key() = new_id;
  // Inserting a node whose key is already present would fail and the link would be lost with the
  // handle, so the slot is cleared first.
  core.links.erase(new_id);
  core.links.insert(std::move(node));
  core.transport.local_destinations.erase(old_id.bytes);
  core.transport.local_destinations.insert(new_id.bytes);
  core.link_retry_budget.erase(old_id);
  // Held at 255 so the 8-bit counter does not wrap to 0.
  const std::uint8_t attempt =
      old_budget.attempt == 255 ? 255 : static_cast<std::uint8_t>(old_budget.attempt + 1);
  core.link_retry_budget[new_id] = LinkRetryBudget{static_cast<std::uint8_t>(left), attempt};
  // Repoints earlier ids straight at the newest one, so a lookup takes one step however many
  // retries occurred. If A was retried as B and B now becomes C, both A and B map to C.
  for (auto& [earlier, current] : core.link_id_aliases) {
    if (current == old_id) current = new_id;
  }
  core.link_id_aliases[old_id] = new_id;
  // The backward map leads from the current id to the first id the link had. In the A, B, C case
  // the entry for B is removed and C maps to A; on a first retry the old id is itself the origin.
  LinkId first = old_id;
  if (const auto origin = core.link_id_backward_aliases.find(old_id);
      origin != core.link_id_backward_aliases.end()) {
    first = origin->second;
    core.link_id_backward_aliases.erase(origin);
  }
  core.link_id_backward_aliases[new_id] = first;
  bool routed = false;
  if (request) {
    routed = send_to_destination(core.transport, d, *request).ok();
    // Falls back to broadcasting when the request could not be sent toward the destination. If no
    // request was built, nothing goes out, yet the link stays filed under its new id with one
    // retry fewer.
    if (!routed) broadcast_packet(core.transport, *request);
  }
  if (log::enabled(log::Level::kDebug)) {
    log::debug(kLink, "LINK_REQUEST_RETX link=" + hex(new_id) + " prev=" + hex(old_id) + " dest=" +
                          hex(d) + " t_ms=" + std::to_string(t) + " hops=" + std::to_string(hops) +
                          " routed=" + yes_no(routed) + " attempt=" + std::to_string(attempt) +
                          " retries_left=" + std::to_string(left));
  }
}

void expire_link_establishments(StdNodeCore& core, std::uint64_t tick_start_ms) {
  const auto due = collect(core, [&](const Link& link) {
    if (link.phase.kind == LinkPhase::Kind::Established) return false;
    // The wait must exceed the threshold; a link exactly at it is left for a later tick.
    return sat_sub(tick_start_ms, pending_since(link)) > establishment_threshold_ms(link);
  });
  for (const LinkId& id : due) {
    const auto it = core.links.find(id);
    if (it == core.links.end()) continue;
    const auto budget = core.link_retry_budget.find(id);
    // Only links started on this side, with a budget entry and retries remaining, are tried again;
    // the rest are ended. A re-keyed link is not visited again in this pass because the ids were
    // collected beforehand.
    if (!it->second.initiator || budget == core.link_retry_budget.end() ||
        budget->second.retries_left == 0) {
      give_up_establishment(core, id, tick_start_ms);
    } else {
      retry_establishment(core, id);
    }
  }
}

void expire_link_receipts(StdNodeCore& core, std::uint64_t tick_start_ms) {
  std::vector<LinkReceipt> taken;
  // Removes by moving the last receipt into the gap, so order is not kept and the index must stay
  // put to examine the moved one. With A expired, B live and C expired, A is taken, C moves to
  // slot 0 and is taken, then B moves there and stays.
  for (std::size_t i = 0; i < core.link_receipts.size();) {
    if (core.link_receipts[i].deadline_ms <= tick_start_ms) {
      taken.push_back(core.link_receipts[i]);
      core.link_receipts[i] = core.link_receipts.back();
      core.link_receipts.pop_back();
    } else {
      ++i;
    }
  }
  for (const auto& r : taken) {
    // Receipts carrying a channel sequence are dropped without a failure event; retransmission and
    // giving up for those come from `channel_tick`.
    if (!r.channel_sequence) {
      core.node_events.emplace_back(node_event::LinkDeliveryFailed{r.link_id, r.packet_hash});
    }
  }
}

void resend_link_rtts(StdNodeCore& core, std::uint64_t tick_start_ms) {
  const auto due = collect(core, [&](const Link& link) {
    if (!link.initiator || link.state != LinkState::Active || link.rtt_confirmed) return false;
    // Requires an earlier send, which set the count to at least 1. Each resend adds one, so the
    // fifth brings it to 6 and ends the resending.
    if (link.rtt_attempts < 1 || link.rtt_attempts > 5 || !link.rtt_sent_at_ms) return false;
    // Waits three round trips but no less than 10 seconds: an RTT of 200 ms gives 10000 ms, one of
    // 4000 ms gives 12000 ms.
    const std::uint64_t wait =
        link.rtt_us ? std::max<std::uint64_t>(sat_mul(3, link_rtt_ms(link)), 10000) : 10000;
    return sat_sub(tick_start_ms, *link.rtt_sent_at_ms) >= wait;
  });
  for (const LinkId& id : due) {
    const auto it = core.links.find(id);
    if (it == core.links.end()) continue;
    Link& link = it->second;
    // Converts microseconds to seconds, so 250000 becomes 0.25; half a second is reported when no
    // RTT has been measured.
    const double reported = link.rtt_us ? static_cast<double>(*link.rtt_us) / 1e6 : 0.5;
    auto packet = build_rtt_packet(link, reported, core.random);
    if (!packet) {
      log::warn(kLinkManagement, "RTT retry build failed: " + packet.error().debug());
      continue;
    }
    // Time and count change only after a successful build, so a failed build uses no attempt and
    // is tried again on the next tick.
    link.rtt_sent_at_ms = tick_start_ms;
    ++link.rtt_attempts;
    log::debug(kLinkManagement, "Resending RTT on link <" + hex(id) + "> (attempt " +
                                    std::to_string(link.rtt_attempts) + "/6)");
    send_link_packet(core, id, packet.value());
  }
}

void send_link_keepalives(StdNodeCore& core, std::uint64_t tick_start_ms) {
  const std::uint64_t now_s = tick_start_ms / 1000;
  const auto due = collect(core, [&](const Link& link) {
    if (!link.initiator || link.state != LinkState::Active) return false;
    // Zero in `last_keepalive_s` means none has been sent, so the interval then runs from
    // establishment. A link with neither time is not due.
    const std::optional<std::uint64_t> basis =
        link.last_keepalive_s != 0 ? std::optional(link.last_keepalive_s) : link.established_at_s;
    return basis && sat_sub(now_s, *basis) >= link.keepalive_s;
  });
  for (const LinkId& id : due) {
    const auto it = core.links.find(id);
    if (it == core.links.end()) continue;
    Link& link = it->second;
    auto packet = build_keepalive_packet(link);
    // Skipping here leaves `last_keepalive_s` untouched, so the link is still due on the next
    // tick.
    if (!packet) continue;
    log::trace(kLinkManagement, "Sent keepalive on link <" + hex(id) + ">");
    link.last_keepalive_s = now_s;
    link.keepalives_sent = sat_add(link.keepalives_sent, 1);
    if (log::enabled(log::Level::kDebug)) {
      log::debug(kLink, "LINK_KEEPALIVE_TX link=" + hex(id) +
                            " t_ms=" + std::to_string(sat_mul(now_s, 1000)) +
                            " keepalives_sent=" + std::to_string(link.keepalives_sent));
    }
    send_link_packet(core, id, packet.value());
  }
}

void mark_stale_links(StdNodeCore& core, std::uint64_t tick_start_ms) {
  const std::uint64_t now_s = tick_start_ms / 1000;
  const auto due = collect(core, [&](const Link& link) {
    // A link that has received nothing is not judged by silence, since `last_inbound_s` would have
    // no meaning for it.
    return link.state == LinkState::Active && link.has_inbound &&
           sat_sub(now_s, link.last_inbound_s) > link.stale_s;
  });
  for (const LinkId& id : due) {
    const auto it = core.links.find(id);
    if (it == core.links.end()) continue;
    log::debug(kLinkManagement, "Link <" + hex(id) + "> marked stale, no activity");
    it->second.state = LinkState::Stale;
    core.node_events.emplace_back(node_event::LinkStale{id});
  }
}

// Extra seconds a stale link gets before closing: four round trips, cut to whole seconds, plus 5.
// An RTT of 600000 microseconds gives 2.4, cut to 2, so 7 in total.
std::uint64_t grace_s(const Link& link) {
  if (!link.rtt_us) return 5;
  return static_cast<std::uint64_t>(4.0 * static_cast<double>(*link.rtt_us) / 1e6) + 5;
}

// Sends the close packet when it can be built, then ends the link with `reason`.
void close_and_end(StdNodeCore& core, const LinkId& id, LinkCloseReason reason) {
  const auto it = core.links.find(id);
  if (it == core.links.end()) return;
  // Built before the state becomes Closed and sent before `end_link`. A failed build only skips
  // the send; the link is ended regardless.
  auto close = build_close_packet(it->second, core.random);
  it->second.state = LinkState::Closed;
  if (reason == LinkCloseReason::Stale) {
    log::debug(kLinkManagement, "Closing stale link <" + hex(id) + ">");
  }
  if (close) send_link_packet(core, id, close.value());
  end_link(core, id, reason);
}

void close_stale_links(StdNodeCore& core, std::uint64_t tick_start_ms) {
  const std::uint64_t now_s = tick_start_ms / 1000;
  const auto due = collect(core, [&](const Link& link) {
    // Silence is counted from the last inbound traffic, not from the moment of marking. With
    // `stale_s` at 100 and a grace of 7, the link closes once 108 whole seconds have passed.
    return link.state == LinkState::Stale && link.has_inbound &&
           sat_sub(now_s, link.last_inbound_s) > sat_add(link.stale_s, grace_s(link));
  });
  for (const LinkId& id : due) {
    const auto it = core.links.find(id);
    if (it == core.links.end()) continue;
    const Link& link = it->second;
    if (log::enabled(log::Level::kDebug)) {
      // Affects only the logged reason; the link is closed as Stale in both cases.
      const bool unanswered = link.initiator && link.keepalives_sent > link.keepalives_acked;
      log::debug(kLink, "LINK_DIED link=" + hex(id) +
                            " reason=" + (unanswered ? "keepalive_timeout" : "stale") +
                            " elapsed_since_activity_ms=" +
                            std::to_string(sat_mul(sat_sub(now_s, link.last_inbound_s), 1000)) +
                            " threshold_ms=" +
                            std::to_string(sat_mul(sat_add(link.stale_s, grace_s(link)), 1000)) +
                            " rtt_ms=" + std::to_string(link_rtt_ms(link)) +
                            " keepalives_sent=" + std::to_string(link.keepalives_sent) +
                            " keepalives_acked=" + std::to_string(link.keepalives_acked));
    }
    close_and_end(core, id, LinkCloseReason::Stale);
  }
}

void service_link_channels(StdNodeCore& core, std::uint64_t tick_start_ms) {
  const auto ids = collect(core, [](const Link& link) { return link.channel.has_value(); });
  for (const LinkId& id : ids) {
    auto it = core.links.find(id);
    if (it == core.links.end() || !it->second.channel) continue;
    const auto actions = channel_tick(*it->second.channel, tick_start_ms, link_rtt_ms(it->second));
    for (const auto& action : actions) {
      if (std::holds_alternative<ChannelTearDown>(action)) {
        log::debug(kLinkManagement, "link_mgr: channel teardown — closing link");
        close_and_end(core, id, LinkCloseReason::ChannelExhausted);
        // Later actions would apply to a link that has just been ended, so the rest are dropped.
        break;
      }
      const auto& retransmit = std::get<ChannelRetransmit>(action);
      log::debug(kLinkManagement, "link_mgr: queuing channel retransmit",
                 {{"seq", retransmit.sequence}});
      // Looked up afresh for each action, so no iterator is carried over from the sends of earlier
      // rounds.
      it = core.links.find(id);
      if (it == core.links.end()) continue;
      const Link& link = it->second;
      // Starts as an error so that a link neither Active nor Stale takes the same failure path as
      // an encryption that fails.
      Result<std::vector<std::uint8_t>, LinkError> packet =
          Err{LinkError(LinkError::Kind::InvalidState)};
      if (link.state == LinkState::Active || link.state == LinkState::Stale) {
        packet = link_encrypt(link, retransmit.envelope, PacketContext(ContextKind::Channel),
                              core.random);
      }
      if (!packet) {
        log::warn(kLinkManagement,
                  "link_mgr: channel retransmit seq=" + std::to_string(retransmit.sequence) +
                      " on link <" + hex(id) + "> built nothing (" + packet.error().debug() +
                      ", state " + link_state_name(link.state) + "); try " +
                      std::to_string(retransmit.tries) + " is spent unsent");
        continue;
      }
      // Reached only with a built packet, so a failed try leaves neither receipt nor event. The
      // receipt is registered before sending, so it is already in place when the packet leaves.
      register_channel_receipt(core.link_receipts, packet.value(), id, retransmit.sequence,
                               tick_start_ms);
      core.node_events.emplace_back(
          node_event::ChannelRetransmit{id, retransmit.sequence, retransmit.tries});
      send_link_packet(core, id, packet.value());
    }
  }
}

}  // namespace

void transport_tick(NodeOutput& out, StdNodeCore& core) {
  // Shared by the link phases so that they measure ages against the same instant, however long the
  // earlier phases take.
  const std::uint64_t tick_start_ms = core.now_ms();
  transport_maintenance(core.transport);
  // Read again because maintenance may have taken time; only the discovery retries use this later
  // value.
  const std::uint64_t now_ms = core.now_ms();
  retry_discovery_path_requests(core.transport, now_ms, core.last_discovery_retry_ms);
  expire_link_establishments(core, tick_start_ms);
  expire_link_receipts(core, tick_start_ms);
  resend_link_rtts(core, tick_start_ms);
  send_link_keepalives(core, tick_start_ms);
  mark_stale_links(core, tick_start_ms);
  close_stale_links(core, tick_start_ms);
  service_link_channels(core, tick_start_ms);
  sweep_link_resources(core, tick_start_ms);
  sweep_request_timeouts(core, tick_start_ms);
  run_management_announces(core, tick_start_ms);
  // Kept last so that it runs after the phases have queued their packets and events. The result
  // replaces whatever `out` held before.
  out = on_packet_received(core);
}

}  // namespace bravindle
