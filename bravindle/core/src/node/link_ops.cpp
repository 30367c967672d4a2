// The link manager's shared operations (sending on a link, removal and teardown, liveness
// bookkeeping) and the host operations that open, close and stream on links.

#include <algorithm>

#include "bravindle/core/node.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "node/common.hpp"

namespace bravindle {

using namespace node_detail;

std::uint64_t link_rtt_ms(const Link& link) {
  if (!link.rtt_us) return 500;
  return std::max<std::uint64_t>(*link.rtt_us / 1000, 1);
}

LinkId resolve_link_id(const StdNodeCore& core, const LinkId& link_id) {
  const auto it = core.link_id_aliases.find(link_id);
  return it == core.link_id_aliases.end() ? link_id : it->second;
}

void send_link_packet(StdNodeCore& core, const LinkId& link_id, std::span<const std::uint8_t> raw) {
  const auto it = core.links.find(link_id);
  if (it == core.links.end()) return;
  bravindle::send_link_packet(
      core.transport, LinkRoute{it->second.attached_interface, it->second.destination_hash}, raw);
}

void remove_link(StdNodeCore& core, const LinkId& link_id) {
  fail_link_transfers(core, link_id);
  core.links.erase(link_id);
  core.link_retry_budget.erase(link_id);
  core.transport.local_destinations.erase(link_id.bytes);
  std::erase_if(core.link_id_aliases, [&](const auto& e) { return e.second == link_id; });
}

void close_link_bookkeeping(StdNodeCore& core, const LinkId& link_id, LinkCloseReason reason,
                   bool is_initiator, const DestinationHash& destination_hash) {
  LinkId host_id = link_id;
  if (const auto it = core.link_id_backward_aliases.find(link_id);
      it != core.link_id_backward_aliases.end()) {
    host_id = it->second;
    core.link_id_backward_aliases.erase(it);
  }
  std::erase_if(core.link_receipts,
                [&](const LinkReceipt& r) { return r.link_id == link_id || r.link_id == host_id; });
  std::erase_if(core.pending_requests, [&](const auto& e) {
    return e.second.link_id == link_id || e.second.link_id == host_id;
  });
  const auto orphaned = [&](const auto& e) { return !core.pending_requests.contains(e.second); };
  std::erase_if(core.outgoing_request_resources, orphaned);
  std::erase_if(core.incoming_request_resources, orphaned);
  if (reason == LinkCloseReason::Timeout && is_initiator &&
      !core.transport.settings.enable_transport) {
    if (core.transport.path_table.remove(destination_hash)) {
      // Straight to the host queue, so that the host hears of the lost path before the
      // LinkClosed below; through the engine's queue it would come after it.
      core.node_events.emplace_back(node_event::PathLost{destination_hash});
    }
    const std::uint64_t now = core.now_ms();
    const auto asked = request_path(core.transport, destination_hash, std::nullopt,
                                    own_path_request_tag(now, destination_hash));
    if (!asked) {
      log::debug(kLinkManagement, "path request failed (best-effort)",
                 {{"e", asked.error().display()}});
    }
  }
  core.node_events.emplace_back(
      node_event::LinkClosed{host_id, destination_hash, reason, is_initiator});
}

void confirm_rtt_by_inbound(std::map<LinkId, Link>& links, const LinkId& link_id) {
  const auto it = links.find(link_id);
  if (it == links.end()) return;
  Link& link = it->second;
  if (!link.initiator || link.rtt_confirmed) return;
  link.rtt_confirmed = true;
  link.rtt_sent_at_ms.reset();
  log::debug(kLinkManagement, "Link <" + hex(link_id) + "> RTT confirmed by inbound traffic");
}

void recover_from_stale(StdNodeCore& core, const LinkId& link_id, std::uint64_t now_s) {
  const auto it = core.links.find(link_id);
  if (it == core.links.end() || it->second.state != LinkState::Stale) return;
  it->second.state = LinkState::Active;
  it->second.last_inbound_s = now_s;
  it->second.has_inbound = true;
  core.node_events.emplace_back(node_event::LinkRecovered{link_id});
  log::debug(kLinkManagement, "link_mgr: recovered from stale", {{"link", hex(link_id)}});
}

void register_channel_receipt(std::vector<LinkReceipt>& receipts, std::span<const std::uint8_t> raw,
                              const LinkId& link_id, std::uint16_t sequence, std::uint64_t now_ms) {
  std::erase_if(receipts, [&](const LinkReceipt& r) {
    return r.link_id == link_id && r.channel_sequence == sequence;
  });
  LinkReceipt receipt;
  receipt.packet_hash = full_packet_hash(raw);
  std::copy_n(receipt.packet_hash.begin(), 16, receipt.truncated_hash.begin());
  receipt.link_id = link_id;
  receipt.deadline_ms = sat_add(now_ms, 30000);
  receipt.channel_sequence = sequence;
  log::debug(kLinkManagement, "link_mgr: registered channel receipt",
             {{"hash", to_hex(receipt.packet_hash)}, {"link", hex(link_id)}});
  receipts.push_back(receipt);
}

Result<LinkId, LinkError> connect_link(StdNodeCore& core, const DestinationHash& destination,
                                       std::span<const std::uint8_t, 32> signing_key) {
  if (core.link_cap && core.links.size() >= *core.link_cap) {
    refuse_link_budget(core, destination);
    return Err{LinkError::table_full(*core.link_cap)};
  }
  const PathEntry* path = core.transport.path_table.get(destination);
  const std::uint8_t hops = path ? path->hops : 1;
  std::optional<Hash16> next_hop;
  if (path && hops >= 2 && path->next_hop) next_hop = path->next_hop;
  const std::uint64_t t_ms = core.now_ms();
  std::optional<std::uint32_t> mtu;
  if (path) {
    if (const auto m = core.transport.interface_hw_mtu.find(path->interface);
        m != core.transport.interface_hw_mtu.end()) {
      mtu = m->second;
    }
  }
  Link link = Link::create(true, core.random);
  link.destination_hash = destination;
  link.keepalive_override_s = core.keepalive_override;
  if (core.keepalive_override)
    link.set_keepalive(std::max<std::uint64_t>(*core.keepalive_override, 5));
  link.airtime_per_mtu_ms = hops >= 2 ? 13333 : 0;
  if (path) {
    if (const auto a = core.transport.announce_airtime.find(path->interface);
        a != core.transport.announce_airtime.end()) {
      link.airtime_per_mtu_ms = a->second.bitrate == 0 ? 0 : 4'000'000 / a->second.bitrate;
    }
    if (const auto p = core.per_part_time_ms.find(path->interface);
        p != core.per_part_time_ms.end()) {
      link.per_part_time_ms = p->second;
    }
    if (const auto b = core.base_time_ms.find(path->interface); b != core.base_time_ms.end()) {
      link.base_time_ms = b->second;
    }
  }
  auto request = link_request_retry_frame(link, next_hop, hops, mtu);
  link.hops = hops;
  if (fenra::crypto::ed25519_public_key_is_valid(signing_key)) {
    std::array<std::uint8_t, 32> key{};
    std::copy(signing_key.begin(), signing_key.end(), key.begin());
    link.peer_ed25519_public = key;
  } else {
    log::debug(kLinkManagement, "set_destination_keys failed", {{"e", "key exchange failed"}});
  }
  link.phase = LinkPhase{LinkPhase::Kind::PendingOutgoing, t_ms, 0};
  const LinkId id = link.link_id;
  core.links.insert_or_assign(id, std::move(link));
  const std::uint8_t retries = std::max<std::uint8_t>(hops, 2);
  core.link_retry_budget[id] = LinkRetryBudget{retries, 1};
  core.transport.local_destinations.insert(id.bytes);
  const bool routed = send_to_destination(core.transport, destination, *request).ok();
  if (!routed) broadcast_packet(core.transport, *request);
  if (log::enabled(log::Level::kDebug)) {
    log::debug(kLink, "LINK_REQUEST_TX link=" + hex(id) + " dest=" + hex(destination) +
                          " t_ms=" + std::to_string(t_ms) + " hops=" + std::to_string(hops) +
                          " routed=" + yes_no(routed) +
                          " attempt=1 retries_left=" + std::to_string(retries));
  }
  return id;
}

std::optional<LinkError> close_link(StdNodeCore& core, const LinkId& requested) {
  const LinkId id = resolve_link_id(core, requested);
  const auto it = core.links.find(id);
  if (it == core.links.end()) return LinkError(LinkError::Kind::NotFound);
  if (auto close = build_close_packet(it->second, core.random)) {
    send_link_packet(core, id, close.value());
  }
  it->second.state = LinkState::Closed;
  end_link(core, id, LinkCloseReason::Normal);
  return std::nullopt;
}

StreamAttempt link_stream_attempt(StdNodeCore& core, const LinkId& requested,
                                  std::span<const std::uint8_t> frame) {
  const LinkId id = resolve_link_id(core, requested);
  const auto it = core.links.find(id);
  if (it == core.links.end()) return StreamNotFound{};
  Link& link = it->second;
  const std::uint64_t now = core.now_ms();
  if (link.attached_interface) {
    if (const auto p = core.transport.pacing_ready_at.find(*link.attached_interface);
        p != core.transport.pacing_ready_at.end() && p->second > now) {
      link.pacing_deferrals = sat_add(link.pacing_deferrals, 1);
      return StreamPaced{p->second};
    }
  }
  if (link.state != LinkState::Active) return StreamNotSendable{};
  const std::uint64_t mdu = link_mdu(link.mtu);
  const std::uint64_t rtt = link_rtt_ms(link);
  if (!link.channel) link.channel = channel_new(rtt);
  auto envelope = channel_send(*link.channel, 0, frame, mdu, now, rtt);
  if (!envelope) {
    if (envelope.error().kind == ChannelError::Kind::Busy) return StreamBusy{};
    if (envelope.error().kind == ChannelError::Kind::PacingDelay) {
      return StreamPaced{envelope.error().ready_at_ms};
    }
    return StreamNotSendable{};
  }
  auto packet =
      link_encrypt(link, envelope.value(), PacketContext(ContextKind::Channel), core.random);
  if (!packet) return StreamNotSendable{};
  register_channel_receipt(core.link_receipts, packet.value(), id,
                           static_cast<std::uint16_t>(link.channel->next_tx - 1), now);
  send_link_packet(core, id, packet.value());
  return StreamSent{};
}

}  // namespace bravindle
