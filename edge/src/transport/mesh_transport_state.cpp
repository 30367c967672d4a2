// The mesh transport state's lifetime, its announces, what a new link carries first and the
// network events it publishes.

#include "transport/mesh_transport_state.hpp"

#include <algorithm>

#include "fenra/base/log.hpp"
#include "fenra/edge/intake_guards.hpp"
#include "fenra/edge/metrics.hpp"
#include "fenra/edge/transport/announce_attestation.hpp"

namespace fenra::edge::transport {

using namespace mesh_state;

namespace {

namespace log = fenra::base::log;

}  // namespace

// ---- lifetime ----
MeshTransport::State::~State() {
  shut_down();
  node.reset();
}

void MeshTransport::State::shut_down() noexcept {
  std::lock_guard lock(shut_down_mutex);
  if (shut) return;
  shut = true;
  stopping.store(true);
  // No accepted connection is attached from here on.
  if (registration_thread.joinable()) registration_thread.join();
  if (node) node->stop();
  work.reset();
  io->stop();
  if (io_thread.joinable()) io_thread.join();
  // The tasks left suspended on the runtime own the interfaces' sockets: destroying the
  // runtime destroys them, so the listening ports are free once this returns.
  io.reset();
}

// ---- announces ----
Stage1Context MeshTransport::State::stage1_context() {
  Stage1Context context;
  context.peers = peer_table;
  context.enforcement = config.transport_binding_enforcement;
  context.links.live_links = [this] {
    std::lock_guard lock(mutex);
    std::vector<LinkBytes> out;
    for (const auto& link : live_links) out.push_back(link.bytes);
    return out;
  };
  context.links.remote_identity =
      [this](const LinkBytes& link) -> std::optional<std::array<std::uint8_t, 16>> {
    auto lock = lock_recovering(node->driver().core_mutex);
    const auto it = node->driver().core.links.find(link_of(link));
    if (it == node->driver().core.links.end()) return std::nullopt;
    return identity_hash_of(it->second.remote_identity);
  };
  context.links.bind_link = [this](const LinkBytes& link, const std::string& key) {
    std::lock_guard lock(mutex);
    link_peer_keys[link_of(link)] = key;
  };
  context.peer_bound = [this](const std::string& key, bool by_link) {
    peer_bound_tx.send({key, by_link});
  };
  context.priority_lane = priority_lane ? &*priority_lane : nullptr;
  context.queue = cold_start_queue ? &*cold_start_queue : nullptr;
  return context;
}

void MeshTransport::State::take_announce(const bravindle::ReceivedAnnounce& received) {
  AnnounceView view;
  view.app_data = received.app_data;
  view.dest_hash = received.destination_hash.bytes;
  view.transport_public_key = received.public_key;
  if (auto identity = bravindle::Identity::from_public_key(received.public_key); identity.ok())
    view.dest_hash_ok = named_destination(identity.value(), bravindle::Direction::Out).hash ==
                        received.destination_hash;
  (void)announce_stage1(view, Carrier{CarrierKind::Rns, std::nullopt}, stage1_context());
}

void MeshTransport::State::announce_named(std::string_view failure_text) {
  if (auto failed = node->announce(named, announce_app_data))
    log::warn(kAnnounceLogTarget, failure_text, {{"error", failed->display()}});
}

// ---- link-up pushes ----
std::size_t MeshTransport::State::message_budget(const bravindle::LinkId& link) {
  auto lock = lock_recovering(node->driver().core_mutex);
  const auto it = node->driver().core.links.find(link);
  const std::uint32_t mtu =
      it == node->driver().core.links.end() ? bravindle::kLinkDefaultMtu : it->second.mtu;
  return channel_payload_budget(mtu);
}

LinkPushPort MeshTransport::State::push_port(bool confirmed) {
  LinkPushPort port;
  port.link_mdu = [this](const std::array<std::uint8_t, 16>& id) -> std::optional<std::uint64_t> {
    auto lock = lock_recovering(node->driver().core_mutex);
    const auto it = node->driver().core.links.find(link_of(id));
    if (it == node->driver().core.links.end()) return std::nullopt;
    return it->second.mtu;
  };
  port.send = [this, confirmed](const std::array<std::uint8_t, 16>& id,
                                const std::vector<FrameBytes>& fragments) {
    const bravindle::LinkId link = link_of(id);
    if (confirmed) {
      const ChannelSend sent = send_messages(link, fragments);
      return LinkPushPort::StreamReport{sent.sent, sent.total, sent.stalled};
    }
    const auto report = bravindle::send_on_link_stream(node->driver(), link, fragments);
    return LinkPushPort::StreamReport{report.sent, report.total, report.reason};
  };
  return port;
}

void MeshTransport::State::push_on_dialled_link(const bravindle::LinkId& link) {
  const LinkPushPort port = push_port(true);
  if (own_announce_frame) push_own_announce(port, *own_announce_frame, link.bytes);
  if (own_build_bundle_frame) push_own_bundle(port, *own_build_bundle_frame, link.bytes);
  if (config.owner_binding_source)
    push_own_owner_binding(config.owner_binding_source, port, link.bytes, attached_metrics().get());
}

void MeshTransport::State::push_on_accepted_link(const bravindle::LinkId& link) {
  {
    std::lock_guard lock(mutex);
    if (dialed_links.contains(link)) return;
  }
  {
    auto lock = lock_recovering(node->driver().core_mutex);
    const auto it = node->driver().core.links.find(link);
    if (it != node->driver().core.links.end() && it->second.initiator) return;
  }
  if (own_build_bundle_frame)
    push_own_bundle(push_port(false), *own_build_bundle_frame, link.bytes);
}

// ---- network events ----
std::shared_ptr<EdgeMetrics> MeshTransport::State::attached_metrics() const {
  std::lock_guard lock(metrics_mutex);
  return metrics;
}

void MeshTransport::State::publish_event(NetworkEvent event) const {
  std::shared_ptr<NetworkEventBus> bus;
  {
    std::lock_guard lock(metrics_mutex);
    bus = network_events;
  }
  if (bus) bus->publish(std::move(event));
}

void MeshTransport::State::publish_link_event(NetworkEventKind kind, const bravindle::LinkId& link,
                                              std::string message,
                                              NetworkEventSeverity severity) const {
  NetworkEvent event = link_event(kind, link.bytes, std::nullopt, std::move(message));
  event.severity = severity;
  publish_event(std::move(event));
}

}  // namespace fenra::edge::transport
