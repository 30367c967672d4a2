#include "fenra/edge/transport/mesh_transport.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <mutex>
#include <semaphore>
#include <set>
#include <thread>

#include "bravindle/core/channel.hpp"
#include "bravindle/core/destination.hpp"
#include "bravindle/core/link.hpp"
#include "bravindle/driver/identity_file.hpp"
#include "bravindle/driver/node.hpp"
#include "bravindle/std/interface_build.hpp"
#include "bravindle/std/interface_config.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/intake_guards.hpp"
#include "fenra/edge/metrics.hpp"
#include "fenra/edge/sends.hpp"
#include "fenra/edge/transport/announce_attestation.hpp"
#include "fenra/edge/transport/announce_stages.hpp"
#include "fenra/edge/transport/bootstrap_door.hpp"
#include "fenra/edge/transport/link_bundle_rooting.hpp"
#include "fenra/edge/transport/link_frames.hpp"
#include "fenra/edge/transport/link_pushes.hpp"
#include "fenra/edge/transport/link_waits.hpp"
#include "fenra/edge/transport/scoped_links.hpp"
#include "fenra/edge/transport/self_route.hpp"
#include "fenra/edge/transport/store_and_forward.hpp"
#include "fenra/edge/transport/transport_identity.hpp"
#include "transport/blackhole_consult.hpp"
#include "transport/blackhole_store.hpp"
#include "transport/dial_candidates.hpp"
#include "transport/mesh_event_access.hpp"
#include "transport/process_throttles.hpp"
#include "transport/resource_send.hpp"
#include "transport/scoped_lane.hpp"

namespace fenra::edge::transport {
namespace {

namespace bi = bravindle::interfaces;
namespace bd = bravindle::driver;
namespace log = fenra::base::log;
using namespace std::chrono_literals;

const std::vector<std::string> kEdgeAspects{"edge"};
constexpr std::uint64_t kDataEventCapacity = 4096;
// The most link messages one frame may take over a link's channel; a larger frame goes as a
// resource.
constexpr std::size_t kChannelFragmentCap = 8;
// How long a frame for a peer's own link keeps trying while the link is busy with another
// resource, and the pause between tries.
constexpr auto kReversePathWindow = 8s;
constexpr auto kReversePathRetryStep = 500ms;
// Why a channel send of a stopping transport handed nothing over.
constexpr std::string_view kStoppingText = "the transport is stopping";

using Clock = std::chrono::steady_clock;

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// How many link messages `frame` takes under the message budget `mdu` (as fragment_frame would
// cut it); none when it cannot cross. Counted, not cut: a frame headed for a resource is not
// fragmented (and hashed) first.
std::optional<std::size_t> message_count(std::size_t bytes, std::size_t mdu) {
  const std::size_t cap = std::min(mdu, kMaxFragmentBytes);
  if (bytes <= cap) return 1;
  if (mdu < kMinFragmentableMdu) return std::nullopt;
  const std::size_t chunk = cap - kFragmentHeaderBytes;
  const std::size_t count = (bytes + chunk - 1) / chunk;
  if (count > 65'535) return std::nullopt;
  return count;
}

// The reverse path's warnings, per destination key id: at most five per minute from each.
LogThrottle& reverse_path_stall_throttle() {
  static LogThrottle throttle(std::chrono::seconds(60), 5, 256);
  return throttle;
}
LogThrottle& reverse_path_fallback_throttle() {
  static LogThrottle throttle(std::chrono::seconds(60), 5, 256);
  return throttle;
}
// Frames the receive path drops, per drop reason: at most three warnings per minute each.
LogThrottle& inbound_drop_throttle() {
  static LogThrottle throttle(std::chrono::seconds(60), 3, 64);
  return throttle;
}
// Events the node dropped before this transport read them: six warnings a minute in all.
LogThrottle& control_overflow_throttle() {
  static LogThrottle throttle(std::chrono::seconds(60), 6, 1);
  return throttle;
}

// Frames whose link resolves to no peer, per link: at most five warnings per minute each.
LogThrottle& unattributed_link_throttle() {
  static LogThrottle throttle(std::chrono::seconds(60), 5, 256);
  return throttle;
}
// Links and frames that cannot be attributed to a peer, per identity or peer key id: at most
// five warnings per minute each. Shared by the link identification and the inbound gate.
LogThrottle& link_attribution_throttle() {
  static LogThrottle throttle(std::chrono::seconds(60), 5, 1024);
  return throttle;
}

// Payload events the node dropped: six warnings a minute in all.
LogThrottle& data_drop_throttle() {
  static LogThrottle throttle(std::chrono::seconds(60), 6, 1);
  return throttle;
}

// Dials that had a path but never came up, per key id: at most two warnings in 5 minutes each.
LogThrottle& dial_never_established_throttle() {
  static LogThrottle throttle(std::chrono::seconds(300), 2, 256);
  return throttle;
}

// The one warning of every frame the receive path drops; the caller has decided the drop.
void log_inbound_drop(const std::optional<bravindle::LinkId>& link, std::string_view reason,
                      std::string_view detail) {
  const auto answer = inbound_drop_throttle().allow(reason);
  if (answer.suppress) return;
  log::warn(kReticulumLogTarget,
            "inbound frame DROPPED \u2014 not delivered (FenraEdge#425 receive-side choke point)",
            {{"link", link ? hex_or_dash(link->bytes) : std::string("-")},
             {"reason", reason},
             {"detail", detail},
             {"suppressed_prev", answer.suppressed_prev}});
}

std::string link_text(const bravindle::LinkId& id) { return base::hex_encode(id.bytes); }

bravindle::LinkId link_of(const std::array<std::uint8_t, 16>& bytes) {
  bravindle::LinkId id;
  id.bytes = bytes;
  return id;
}

bravindle::Destination named_destination(const bravindle::Identity& identity,
                                         bravindle::Direction direction) {
  auto made = bravindle::Destination::create(
      identity, direction, bravindle::DestinationType::Single, "fenra", kEdgeAspects);
  if (!made.ok()) throw TransportError::config("named destination: " + made.error().display());
  return std::move(made).value();
}

// The named destination of this system's edges under a transport identity hash: what a peer
// that proved the identity on a link announces as its own.
MeshDestination expected_named_destination(const std::array<std::uint8_t, 16>& identity_hash) {
  static const bravindle::NameHash name = bravindle::destination_name_digest("fenra", kEdgeAspects);
  std::array<std::uint8_t, 26> material{};
  std::copy(name.begin(), name.end(), material.begin());
  std::copy(identity_hash.begin(), identity_hash.end(), material.begin() + name.size());
  const auto digest = crypto::sha256(material);
  MeshDestination out{};
  std::copy(digest.begin(), digest.begin() + out.size(), out.begin());
  return out;
}

// The transport identity, from the keystore when one is configured, else from the identity
// file of the storage directory. The storage directory holds the node's tables either way.
bd::NodeIdentity choose_identity(const MeshTransportConfig& config) {
  std::error_code ec;
  std::filesystem::create_directories(config.storage_dir, ec);
  if (ec)
    throw TransportError::config("storage directory " + config.storage_dir.string() + ": " +
                                 ec.message());
  const auto path = config.storage_dir / bd::kTransportIdentityFile;
  if (config.transport_keystore)
    return load_keystore_identity(path, config.keystore_alias.value_or(config.federation_key_id),
                                  *config.transport_keystore);
  return load_or_create_file_identity(path);
}

// Dials to one destination that may run at once; a further dial waits for a permit.
constexpr std::ptrdiff_t kDialPermits = 4;
using DialGate = std::counting_semaphore<kDialPermits>;

// One permit of a destination's dial gate, given back however the dial ends.
class DialPermit {
 public:
  // Waits for a permit; a stop of the transport ends the wait ("dial gate closed").
  DialPermit(DialGate& gate, const std::atomic<bool>& stopping) : gate_(gate) {
    while (!gate_.try_acquire_for(20ms)) {
      if (stopping.load()) throw TransportError::io("dial gate closed: the transport is stopping");
    }
  }
  ~DialPermit() { gate_.release(); }
  DialPermit(const DialPermit&) = delete;
  DialPermit& operator=(const DialPermit&) = delete;

 private:
  DialGate& gate_;
};

// Whole seconds as a timeout's compact form ("30s").
std::string seconds_text(std::chrono::seconds s) { return std::to_string(s.count()) + "s"; }

}  // namespace

struct MeshTransport::State {
  MeshTransportConfig config;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread io_thread;
  // The interface runtime the node's builder starts the configured sections on; it outlives
  // the node (declared before it, and the destructor drops the node first).
  bi::InterfaceBuildContext context;
  bi::AutoInterfaceRegistry autos;
  bi::Receiver<bi::InterfaceHandle> registrations;
  // The handles of connections accepted at run time (the node keeps its sections' own).
  std::vector<bi::InterfaceHandle> handles;
  std::thread registration_thread;
  // Set once the transport is asked to stop (stop(), the listener's stop token, destruction):
  // every wait for a path, a link or a peer's confirmation ends at its next look, the listen
  // loop returns and accepted connections are no longer attached.
  std::atomic<bool> stopping{false};

  std::unique_ptr<bd::ReticulumNode> node;
  std::optional<bd::NodeEvents> events;
  bravindle::DestinationHash named{};
  MeshDestination named_bytes{};
  std::array<std::uint8_t, 64> public_keys{};
  // The transport identity, proven on every link this node dials so the far side can check an
  // own-announce frame against the identity the link carries.
  std::optional<bravindle::Identity> identity;
  ScopedLane scoped_lane;  // the derived destinations of the scope lifecycle
  std::vector<std::uint8_t> announce_app_data;
  std::optional<FrameBytes> own_announce_frame;
  // The FBND frame of the own build bundle, pushed after the own announce on every link-up.
  std::optional<FrameBytes> own_build_bundle_frame;

  mutable std::mutex metrics_mutex;
  std::shared_ptr<EdgeMetrics> metrics;  // guarded by metrics_mutex; null until attached
  // The edge's network-event bus; guarded by metrics_mutex, null until attached (nothing is
  // published before).
  std::shared_ptr<NetworkEventBus> network_events;

  // The peer bindings, behind their own lock (taken after `mutex` where both are held).
  std::shared_ptr<PeerTable> peer_table = std::make_shared<PeerTable>();
  // The peers' build-attestation bundles, behind the store's own lock.
  std::shared_ptr<PeerBundleStore> peer_bundles = std::make_shared<PeerBundleStore>();
  // The senders of the cold-start lanes while `listen` runs; only the listening thread, which
  // runs announce Stage 1, uses them.
  std::optional<ColdStartSender> priority_lane;
  std::optional<ColdStartSender> cold_start_queue;
  std::optional<std::chrono::steady_clock::time_point> last_link_up_announce;

  mutable std::mutex mutex;  // guards every table below; never held across a wait
  std::map<bravindle::LinkId, std::string> link_peer_keys;
  std::map<bravindle::LinkId, bravindle::DestinationHash> dialed_links;
  std::set<bravindle::LinkId> live_links;
  // Unix seconds of a link's establishment and of the last payload it brought: the freshest
  // of a peer's links carries what goes back to it.
  std::map<bravindle::LinkId, std::int64_t> link_established_at;
  std::map<bravindle::LinkId, std::int64_t> link_last_inbound;
  // Links a resource send of this node holds (marked by the send that claimed the link, cleared
  // by it when its resource ends): a send picking a dialled link for a resource takes only an
  // unmarked one, so a second large frame dials a link of its own instead of being declined.
  std::set<bravindle::LinkId> busy_links;
  // Links this node dialled whose own-announce frame is not yet through: nothing else may ride
  // them before it, or the far side could not attribute what arrives first.
  std::set<bravindle::LinkId> introducing;
  // Created on the first dial to a destination, never removed.
  std::map<bravindle::DestinationHash, std::shared_ptr<DialGate>> dial_gates;
  // The plane of every link this node dialled (true: a scoped lane), fixed before the link is
  // established; the scoped links per member address; the leases scoped sends hold on them.
  // Each behind its own mutex, taken after `mutex` where both are held.
  LinkPlanes link_planes;
  ScopedLinksByDestination scoped_links_by_destination;
  std::shared_ptr<ScopedLinkLeaseSet> scoped_link_leases = std::make_shared<ScopedLinkLeaseSet>();
  // Serializes the dials of scoped links.
  std::mutex scoped_dial_mutex;
  std::unique_ptr<BlackholeConsult> blackholes;
  FrameReassembler reassembler;
  // The item-2 answers the heal of a not-attributed frame asks for.
  TransportBindingMemo binding_memo;
  // The stage of every resource in flight, written by the event thread, read by the sends.
  ResourceStages resource_stages;
  // Inbound resources above the node's segment limit, joined back per link (event thread only).
  ResourceSegmentJoiner resource_segments;

  ~State() {
    stopping.store(true);
    if (registration_thread.joinable()) registration_thread.join();
    if (node) node->stop();
    node.reset();
    work.reset();
    io.stop();
    if (io_thread.joinable()) io_thread.join();
  }

  Stage1Context stage1_context() {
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
      std::lock_guard lock(node->driver().core_mutex);
      const auto it = node->driver().core.links.find(link_of(link));
      if (it == node->driver().core.links.end()) return std::nullopt;
      return identity_hash_of(it->second.remote_identity);
    };
    context.links.bind_link = [this](const LinkBytes& link, const std::string& key) {
      std::lock_guard lock(mutex);
      link_peer_keys[link_of(link)] = key;
    };
    context.priority_lane = priority_lane ? &*priority_lane : nullptr;
    context.queue = cold_start_queue ? &*cold_start_queue : nullptr;
    return context;
  }

  // A network announce: Stage 1 here, Stage 2 queued. Whether its destination recomputes from
  // its keys under this node's destination name decides `dest_hash_ok`.
  void take_announce(const bravindle::ReceivedAnnounce& received) {
    AnnounceView view;
    view.app_data = received.app_data;
    view.dest_hash = received.destination_hash.bytes;
    view.transport_public_key = received.public_key;
    if (auto identity = bravindle::Identity::from_public_key(received.public_key); identity.ok())
      view.dest_hash_ok = named_destination(identity.value(), bravindle::Direction::Out).hash ==
                          received.destination_hash;
    (void)announce_stage1(view, Carrier{CarrierKind::Rns, std::nullopt}, stage1_context());
  }

  void announce_named(std::string_view failure_text) {
    if (auto failed = node->announce(named, announce_app_data))
      log::warn(kAnnounceLogTarget, failure_text, {{"error", failed->display()}});
  }

  // The payload one channel message carries on this link: the link's MTU (the default until
  // the link's signalling raised it) less the encryption and channel envelope overhead.
  std::size_t message_budget(const bravindle::LinkId& link) {
    std::lock_guard lock(node->driver().core_mutex);
    const auto it = node->driver().core.links.find(link);
    const std::uint32_t mtu =
        it == node->driver().core.links.end() ? bravindle::kLinkDefaultMtu : it->second.mtu;
    return channel_payload_budget(mtu);
  }

  // The node as the link-up pushes reach it: the size the node keeps for the link (none once
  // the link is gone) and the channel send. `confirmed`: a send counts as complete only once
  // the peer has proven every message (what a dial needs before anything else may ride the
  // link); otherwise once the channel took them all.
  LinkPushPort push_port(bool confirmed) {
    LinkPushPort port;
    port.link_mdu = [this](const std::array<std::uint8_t, 16>& id) -> std::optional<std::uint64_t> {
      std::lock_guard lock(node->driver().core_mutex);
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

  std::shared_ptr<EdgeMetrics> attached_metrics() const {
    std::lock_guard lock(metrics_mutex);
    return metrics;
  }

  // Publishes on the attached bus, outside the lock; without a bus the event goes nowhere.
  void publish_event(NetworkEvent event) const {
    std::shared_ptr<NetworkEventBus> bus;
    {
      std::lock_guard lock(metrics_mutex);
      bus = network_events;
    }
    if (bus) bus->publish(std::move(event));
  }
  void publish_link_event(NetworkEventKind kind, const bravindle::LinkId& link, std::string message,
                          NetworkEventSeverity severity = NetworkEventSeverity::Info) const {
    NetworkEvent event = link_event(kind, link.bytes, std::nullopt, std::move(message));
    event.severity = severity;
    publish_event(std::move(event));
  }

  struct ChannelSend {
    std::size_t sent = 0;
    std::size_t total = 0;
    std::optional<std::string> stalled;  // why not every message got through (confirmed)
  };

  // Hands the messages of one frame to the link's channel and waits for the peer's proofs.
  // A stopping transport hands over nothing: a frame waiting for room in a gone peer's window
  // would hold the send (and the host joining it) for the channel's whole per-frame deadline.
  ChannelSend send_messages(const bravindle::LinkId& link,
                            const std::vector<FrameBytes>& messages) {
    if (stopping.load()) return ChannelSend{0, messages.size(), std::string(kStoppingText)};
    const auto report = bravindle::send_on_link_stream(node->driver(), link, messages);
    ChannelSend out{report.sent, report.total, report.reason};
    if (out.stalled) return out;
    try {
      await_confirmed(link);
    } catch (const TransportError& e) {
      out.stalled = e.what();
    }
    return out;
  }

  // Sends one frame as the link messages it needs; throws TransportError (at once when the
  // transport is stopping, as send_messages).
  void send_frame_on(const bravindle::LinkId& link, std::span<const std::uint8_t> frame) {
    if (stopping.load()) throw TransportError::io(std::string(kStoppingText));
    auto messages = fragment_frame(frame, message_budget(link));
    if (!messages)
      throw TransportError::io("frame of " + std::to_string(frame.size()) +
                               " bytes cannot cross link " + link_text(link));
    const auto report = bravindle::send_on_link_stream(node->driver(), link, *messages);
    if (report.reason)
      throw TransportError::io("link " + link_text(link) + " send: " + *report.reason + " (" +
                               std::to_string(report.sent) + " of " + std::to_string(report.total) +
                               " messages)");
    await_confirmed(link);
  }

  bool fits_channel(const bravindle::LinkId& link, std::size_t bytes) {
    const auto count = message_count(bytes, message_budget(link));
    return count && *count <= kChannelFragmentCap;
  }

  // Claims `link` for one resource send; false when another send holds it.
  bool mark_link_busy(const bravindle::LinkId& link) {
    std::lock_guard lock(mutex);
    return busy_links.insert(link).second;
  }
  void clear_link_busy(const bravindle::LinkId& link) {
    std::lock_guard lock(mutex);
    busy_links.erase(link);
  }
  // Clears a claim when the send that made it ends, however it ends.
  struct BusyClaim {
    State& s;
    bravindle::LinkId link;
    ~BusyClaim() { s.clear_link_busy(link); }
  };

  bool link_active(const bravindle::LinkId& link) {
    std::lock_guard lock(node->driver().core_mutex);
    const auto it = node->driver().core.links.find(link);
    return it != node->driver().core.links.end() &&
           it->second.state == bravindle::LinkState::Active;
  }

  // The peer's freshest live link attributed to it: the latest last inbound second, then the
  // latest establishment; a missing time counts as 0, a full tie keeps the first in map order.
  std::optional<bravindle::LinkId> live_inbound_link(std::string_view key) {
    std::vector<std::pair<bravindle::LinkId, std::pair<std::int64_t, std::int64_t>>> found;
    {
      std::lock_guard lock(mutex);
      for (const auto& [link, peer] : link_peer_keys) {
        // A scoped lane never carries what is meant for the peer's federation identity.
        if (peer != key || !live_links.contains(link) || !on_identity_plane(link)) continue;
        const auto last = link_last_inbound.find(link);
        const auto up = link_established_at.find(link);
        found.push_back({link,
                         {last == link_last_inbound.end() ? 0 : last->second,
                          up == link_established_at.end() ? 0 : up->second}});
      }
    }
    std::optional<bravindle::LinkId> best;
    std::pair<std::int64_t, std::int64_t> best_at{};
    for (const auto& [link, at] : found) {
      if (!link_active(link)) continue;
      if (!best || at > best_at) {
        best = link;
        best_at = at;
      }
    }
    return best;
  }

  // Delivers `frame` over a link the peer holds to this node: `given` (the link a request came
  // on) or, without one, the peer's freshest live link. A frame of at most eight link messages
  // goes over the channel first; otherwise, or when the channel stalled, as a resource. While
  // the link's resource slot is taken by another transfer the frame rides the channel beside
  // it, and failing that the whole attempt is tried again every 500 ms for 8 s, the link looked
  // up afresh each time. Never throws: true when the peer has the frame, false when the caller
  // must dial or give up (every false after a link was found is logged).
  bool try_reverse_path(std::string_view key, std::span<const std::uint8_t> frame,
                        std::optional<bravindle::LinkId> given) {
    const auto deadline = Clock::now() + kReversePathWindow;
    const std::string key_text(key);
    std::uint32_t attempts = 0;
    while (true) {
      std::optional<bravindle::LinkId> link;
      if (given) {
        if (link_active(*given)) link = given;
      } else {
        link = live_inbound_link(key);
      }
      if (!link) {
        if (attempts == 0) return false;
        if (const auto a = reverse_path_fallback_throttle().allow(key); !a.suppress)
          log::warn(kReticulumLogTarget,
                    "reverse-path link died during busy-retry and no fresh inbound link exists; "
                    "falling back to an outbound dial (FenraEdge#353)",
                    {{"destination_key_id", key_text},
                     {"attempts", attempts},
                     {"suppressed_prev", a.suppressed_prev}});
        return false;
      }
      const bool retry = attempts++ > 0;
      const std::string link_hex = link_text(*link);
      if (!retry) {
        const std::size_t budget = message_budget(*link);
        if (const auto count = message_count(frame.size(), budget)) {
          if (*count > kChannelFragmentCap) {
            log::debug(kReticulumLogTarget,
                       "Channel-first SKIPPED \u2014 frame exceeds the fragment cap; the Resource "
                       "path goes first (FenraEdge#722 / #636)",
                       {{"destination_key_id", key_text},
                        {"link", link_hex},
                        {"mdu", budget},
                        {"bytes", frame.size()},
                        {"fragments", *count},
                        {"max_fragments", kChannelFragmentCap}});
            if (const auto metrics = attached_metrics())
              metrics->channel_first_skipped_over_cap.fetch_add(1, std::memory_order_relaxed);
          } else {
            const auto sent = send_messages(*link, *fragment_frame(frame, budget));
            if (!sent.stalled) {
              log::debug(kReticulumLogTarget,
                         "delivered over the peer's live inbound link as link PACKET(s), "
                         "Channel-first (FenraEdge#636)",
                         {{"destination_key_id", key_text},
                          {"link", link_hex},
                          {"mdu", budget},
                          {"bytes", frame.size()},
                          {"fragments", sent.total}});
              return true;
            }
            log::debug(kReticulumLogTarget,
                       "Channel-first send stalled; trying the Resource path (FenraEdge#636)",
                       {{"destination_key_id", key_text},
                        {"link", link_hex},
                        {"fragments", sent.total},
                        {"fragments_sent", sent.sent},
                        {"stalled", *sent.stalled}});
          }
        }
      }
      ResourceSendOutcome outcome = ResourceSendOutcome::Declined;
      // A link another send has claimed for its resource counts as taken: its transfer may not
      // have been handed to the node yet.
      if (mark_link_busy(*link)) {
        BusyClaim claim{*this, *link};
        try {
          outcome = send_frame_as_resource(*node, resource_stages, *link, frame,
                                           config.waits.reply_resource_stall, 45s, stop_check());
        } catch (const TransportError& e) {
          if (const auto a = reverse_path_fallback_throttle().allow(key); !a.suppress)
            log::warn(kReticulumLogTarget,
                      "reverse-path send over the peer's inbound link failed (non-busy); falling "
                      "back to an outbound dial (FenraEdge#353)",
                      {{"destination_key_id", key_text},
                       {"link", link_hex},
                       {"error", std::string(e.what())},
                       {"attempts", attempts},
                       {"suppressed_prev", a.suppressed_prev}});
          return false;
        }
      }
      if (outcome == ResourceSendOutcome::Sent) {
        log::debug(kReticulumLogTarget,
                   "delivered over the peer's live inbound link (reverse path, FenraEdge#353)",
                   {{"destination_key_id", key_text}, {"link", link_hex}, {"attempts", attempts}});
        return true;
      }
      // The link is busy with another transfer: the frame's messages ride its channel beside it.
      const std::size_t budget = message_budget(*link);
      if (const auto messages = fragment_frame(frame, budget); !messages) {
        if (const auto a = reverse_path_stall_throttle().allow(key); !a.suppress)
          log::warn(kReticulumLogTarget,
                    "reverse-path link MDU too small to fragment (< MIN_FRAGMENTABLE_MDU); cannot "
                    "use the packet path (FenraEdge#414/#932) \u2014 falling back to resource "
                    "busy-retry",
                    {{"destination_key_id", key_text},
                     {"link", link_hex},
                     {"attempts", attempts},
                     {"mdu", budget},
                     {"bytes", frame.size()},
                     {"suppressed_prev", a.suppressed_prev}});
      } else {
        const auto sent = send_messages(*link, *messages);
        if (!sent.stalled) {
          log::debug(kReticulumLogTarget,
                     "delivered as " + std::to_string(sent.total) +
                         " link PACKET(s), interleaving the busy resource transfer (FenraEdge#353 "
                         "ask #2 / Bravindle#27, fragmented per FenraEdge#414/#932)",
                     {{"destination_key_id", key_text},
                      {"link", link_hex},
                      {"attempts", attempts},
                      {"mdu", budget},
                      {"bytes", frame.size()},
                      {"fragments", sent.total}});
          return true;
        }
        if (const auto a = reverse_path_stall_throttle().allow(key); !a.suppress)
          log::warn(kReticulumLogTarget,
                    "reverse-path link Channel send stalled mid-frame (" +
                        std::to_string(sent.sent) + "/" + std::to_string(sent.total) +
                        " landed after absorbing pacing, FenraEdge#636); frame will re-fragment "
                        "next round (FenraEdge#414/#932) \u2014 falling back to resource "
                        "busy-retry",
                    {{"destination_key_id", key_text},
                     {"link", link_hex},
                     {"attempts", attempts},
                     {"mdu", budget},
                     {"bytes", frame.size()},
                     {"fragments", sent.total},
                     {"fragments_sent", sent.sent},
                     {"stalled", *sent.stalled},
                     {"suppressed_prev", a.suppressed_prev}});
      }
      if (Clock::now() + kReversePathRetryStep >= deadline || stopping.load()) {
        if (const auto a = reverse_path_fallback_throttle().allow(key); !a.suppress)
          log::warn(kReticulumLogTarget,
                    "reverse-path link stayed BUSY and the reply did not fit a link packet (too "
                    "large / channel backpressured) through the whole retry window; falling back "
                    "to an outbound dial as LAST resort (FenraEdge#353)",
                    {{"destination_key_id", key_text},
                     {"link", link_hex},
                     {"attempts", attempts},
                     {"window_secs", std::chrono::seconds(kReversePathWindow).count()},
                     {"suppressed_prev", a.suppressed_prev}});
        return false;
      }
      std::this_thread::sleep_for(kReversePathRetryStep);
    }
  }

  std::function<bool()> stop_check() {
    return [this] { return stopping.load(); };
  }

  // A message handed to the link's channel is only queued: the send reports delivered once the
  // peer has proven every message the channel holds, and fails when the link goes first or the
  // proofs stop coming within the link wait.
  void await_confirmed(const bravindle::LinkId& link) {
    auto& driver = node->driver();
    const auto deadline = std::chrono::steady_clock::now() + config.link_timeout;
    while (true) {
      {
        std::lock_guard lock(driver.core_mutex);
        const auto it = driver.core.links.find(link);
        if (it == driver.core.links.end())
          throw TransportError::io("link " + link_text(link) +
                                   " closed before the peer confirmed the frame");
        if (!it->second.channel || it->second.channel->tx_ring.empty()) return;
      }
      if (std::chrono::steady_clock::now() >= deadline || stopping.load())
        throw TransportError::timeout(duration_text(config.link_timeout));
      std::this_thread::sleep_for(100us);
    }
  }

  // Whether the link was dialled on the identity plane: a scoped link never carries a plain
  // send, and a link with no recorded plane is passed over. Takes the planes' mutex.
  bool on_identity_plane(const bravindle::LinkId& link) {
    std::lock_guard lock(link_planes.mutex);
    const auto it = link_planes.planes.find(link.bytes);
    return it != link_planes.planes.end() && !it->second;
  }

  void set_plane(const bravindle::LinkId& link, bool scoped) {
    std::lock_guard lock(link_planes.mutex);
    link_planes.planes.insert_or_assign(link.bytes, scoped);
  }

  // The plane of a link that came up, fixed for its lifetime: the one its dial recorded, else
  // scoped when the link's destination is one of the installed scope table's addresses, else
  // the identity plane. True when scoped.
  bool fix_plane(const bravindle::LinkId& link, const bravindle::DestinationHash& dest) {
    std::shared_ptr<const ScopeAddressTable> table;
    {
      std::lock_guard lock(scoped_lane.mutex);
      table = scoped_lane.table;
    }
    bool scoped = false;
    bool fixed_now = false;
    {
      std::lock_guard lock(link_planes.mutex);
      const auto it = link_planes.planes.find(link.bytes);
      if (it != link_planes.planes.end()) {
        scoped = it->second;
      } else {
        scoped = table && table->lookup_scope_destination(dest.bytes).has_value();
        link_planes.planes.emplace(link.bytes, scoped);
        fixed_now = true;
      }
    }
    if (fixed_now)
      log::debug(kReticulumLogTarget,
                 "link established \u2014 plane fixed for its lifetime (FenraEdge#728)",
                 {{"link", link_text(link)},
                  {"dest", base::hex_encode(dest.bytes)},
                  {"plane", scoped ? "scoped" : "identity"}});
    return scoped;
  }

  void drop_plane(const bravindle::LinkId& link) {
    std::lock_guard lock(link_planes.mutex);
    link_planes.planes.erase(link.bytes);
  }

  // A live identity-plane link this node dialled to the destination whose own-announce frame is
  // through. Under `mutex`.
  std::optional<bravindle::LinkId> dialled_link_to(const bravindle::DestinationHash& dest) {
    for (const auto& [link, d] : dialed_links)
      if (d == dest && live_links.contains(link) && !introducing.contains(link) &&
          on_identity_plane(link))
        return link;
    return std::nullopt;
  }

  // Such a link that no resource send holds, claimed for the caller's. Under `mutex`.
  std::optional<bravindle::LinkId> claim_idle_dialled_link(const bravindle::DestinationHash& dest) {
    for (const auto& [link, d] : dialed_links)
      if (d == dest && live_links.contains(link) && !introducing.contains(link) &&
          on_identity_plane(link) && busy_links.insert(link).second)
        return link;
    return std::nullopt;
  }

  // The reusable link of a send: any introduced one for the channel, an idle one claimed for a
  // resource. Under `mutex`.
  std::optional<bravindle::LinkId> reusable_link_to(const bravindle::DestinationHash& dest,
                                                    bool claim) {
    return claim ? claim_idle_dialled_link(dest) : dialled_link_to(dest);
  }

  bool has_path(const MeshDestination& dest) {
    bravindle::DestinationHash hash{};
    hash.bytes = dest;
    std::lock_guard lock(node->driver().core_mutex);
    return node->driver().core.transport.path_table.get(hash) != nullptr;
  }

  // The path table as the no-route error lists it: at most 16 entries, then how many more.
  std::vector<std::string> known_paths() {
    constexpr std::size_t kListed = 16;
    std::vector<std::string> out;
    std::lock_guard lock(node->driver().core_mutex);
    const auto& entries = node->driver().core.transport.path_table.entries();
    for (const auto& [dest, entry] : entries) {
      if (out.size() == kListed) {
        out.push_back("\u2026(+" + std::to_string(entries.size() - kListed) + " more)");
        break;
      }
      const bravindle::PathEntry& path = entry.second;
      std::string text = base::hex_encode(dest.bytes);
      if (path.next_hop && path.hops > 1)
        text += " via " + base::hex_encode(*path.next_hop) + " hops=" + std::to_string(path.hops);
      else
        text += " direct hops=" + std::to_string(path.hops);
      out.push_back(std::move(text));
    }
    return out;
  }

  std::shared_ptr<DialGate> dial_gate_for(const bravindle::DestinationHash& dest) {
    std::lock_guard lock(mutex);
    auto& gate = dial_gates[dest];
    if (!gate) gate = std::make_shared<DialGate>(kDialPermits);
    return gate;
  }

  // A dial that had a path but never came up: at most twice per key id in 5 minutes.
  static void warn_dial_never_established(std::string_view key, std::chrono::seconds timeout) {
    const auto answer = dial_never_established_throttle().allow(key);
    if (answer.suppress) return;
    log::warn(kMeshLogTarget,
              "outbound dial had a path but never established, and the peer has NO live inbound "
              "link to ride \u2014 if this peer is NAT'd / initiator-only it is structurally "
              "unreachable outbound; delivery will succeed over the peer's NEXT inbound link "
              "(reverse path, FenraEdge#353)",
              {{"destination_key_id", std::string(key)},
               {"establish_timeout_secs", std::to_string(timeout.count())},
               {"suppressed_prev", std::to_string(answer.suppressed_prev)}});
  }

  // The dial of one chosen candidate under a permit of its destination's gate. A dial that
  // waited behind others first takes a link one of them established.
  // With `claim` the link comes back claimed for the caller's resource send.
  bravindle::LinkId dial_task(std::string_view key, const DialCandidate& candidate,
                              bool candidate_has_path, std::chrono::seconds timeout, DialGate& gate,
                              bool claim) {
    DialPermit permit(gate, stopping);
    bravindle::DestinationHash dest{};
    dest.bytes = candidate.destination;
    {
      std::lock_guard lock(mutex);
      if (const auto link = reusable_link_to(dest, claim)) {
        log::trace(kMeshLogTarget,
                   "another send established this peer's link while we waited on the dial gate "
                   "\u2014 reusing it (FenraEdge#532)",
                   {{"key_id", std::string(key)}, {"link", link_text(*link)}});
        return *link;
      }
    }
    return dial(key, candidate, candidate_has_path, timeout, claim);
  }

  // The signing key of an announced destination, asking the network for a path and waiting for
  // the announce when none is known yet.
  std::array<std::uint8_t, 32> await_identity(const bravindle::DestinationHash& dest) {
    auto& driver = node->driver();
    const auto deadline = std::chrono::steady_clock::now() + config.path_timeout;
    bool asked = false;
    while (true) {
      {
        std::lock_guard lock(driver.core_mutex);
        const auto it = driver.core.known_identities.find(dest);
        if (it != driver.core.known_identities.end() &&
            driver.core.transport.path_table.get(dest) != nullptr) {
          std::array<std::uint8_t, 32> key{};
          std::copy(it->second.ed25519_public().begin(), it->second.ed25519_public().end(),
                    key.begin());
          return key;
        }
      }
      if (!asked) {
        (void)bravindle::request_path(driver, dest.bytes);
        asked = true;
      }
      if (std::chrono::steady_clock::now() >= deadline || stopping.load())
        throw TransportError::unreachable("no path to " + base::hex_encode(dest.bytes) +
                                          " within the path wait");
      std::this_thread::sleep_for(20ms);
    }
  }

  bravindle::LinkId dial(std::string_view key, const DialCandidate& candidate,
                         bool candidate_has_path, std::chrono::seconds timeout, bool claim) {
    bravindle::DestinationHash dest{};
    dest.bytes = candidate.destination;
    // A peer bound without its transport key is dialled with the key its announce carried.
    const bool keyless =
        std::all_of(candidate.transport_ed25519_key.begin(), candidate.transport_ed25519_key.end(),
                    [](std::uint8_t b) { return b == 0; });
    const auto signing_key = keyless ? await_identity(dest) : candidate.transport_ed25519_key;
    if (keyless) {
      // The key wait returns only once the path table holds a path: the dial has one now.
      candidate_has_path = true;
      timeout = 30s;
    }
    auto handle = bravindle::connect_link(node->driver(), dest, signing_key);
    if (!handle.ok()) throw TransportError::io("reticulum connect: " + handle.error().display());
    const bravindle::LinkId link = handle.value().link_id;
    {
      std::lock_guard lock(mutex);
      dialed_links[link] = dest;
      introducing.insert(link);
    }
    set_plane(link, false);
    const LinkOutcome outcome = await_link_outcome(handle.value().waiter, timeout, stop_check());
    if (outcome.kind != LinkOutcome::Kind::Established) {
      (void)node->close_link(link);
      {
        std::lock_guard lock(mutex);
        dialed_links.erase(link);
        introducing.erase(link);
      }
      drop_plane(link);
      if (stopping.load() || candidate_has_path) {
        if (!stopping.load()) warn_dial_never_established(key, timeout);
        throw TransportError::timeout(seconds_text(timeout));
      }
      const std::string target = base::hex_encode(dest.bytes);
      auto paths = known_paths();
      std::string listed;
      for (const auto& p : paths) listed += (listed.empty() ? "" : ", ") + p;
      log::error(kMeshLogTarget,
                 "link_request target has no route \u2014 un-routable dest (FenraEdge#336). A "
                 "no-path dest is broadcast-only and no directly-attached neighbor answered; if "
                 "the peer is relay-reachable it must be addressed on its announced (named) "
                 "dest, which appears in known_paths.",
                 {{"key_id", std::string(key)},
                  {"target_dest", target},
                  {"has_path", "false"},
                  {"known_paths", listed}});
      throw TransportError::no_route_to_peer(std::string(key), target, false, std::move(paths));
    }
    {
      std::lock_guard lock(mutex);
      live_links.insert(link);
      link_established_at.try_emplace(link, unix_seconds());
    }
    if (identity) {
      if (auto failed = bravindle::identify_on_link(node->driver(), link, *identity)) {
        (void)node->close_link(link);
        drop_plane(link);
        std::lock_guard lock(mutex);
        live_links.erase(link);
        dialed_links.erase(link);
        introducing.erase(link);
        throw TransportError::io("reticulum identify_link: " + failed->display());
      }
    }
    // Who this node is goes first on the link, so the far side attributes what follows.
    // The claim is made as the link leaves `introducing`, under one lock: no other send can
    // take the new link for a resource between the two.
    struct Introduced {
      State& s;
      bravindle::LinkId link;
      bool claim = false;
      bool through = false;
      ~Introduced() {
        std::lock_guard lock(s.mutex);
        s.introducing.erase(link);
        if (through && claim) s.busy_links.insert(link);
      }
    } introduced{*this, link, claim};
    push_on_dialled_link(link);
    introduced.through = true;
    return link;
  }

  // A scoped link to a derived address: recorded as dialled on the scoped plane before it is
  // established, identified once up, and nothing pushed on it (no announce, bundle or owner
  // binding: those would tie the scoped lane to this node's federation identity).
  bravindle::LinkId connect_scoped(std::string_view key, const MeshDestination& dest_bytes,
                                   const std::array<std::uint8_t, 32>& peer_key) {
    bravindle::DestinationHash dest{};
    dest.bytes = dest_bytes;
    auto handle = bravindle::connect_link(node->driver(), dest, peer_key);
    if (!handle.ok())
      throw TransportError::io("reticulum connect (scoped): " + handle.error().display());
    const bravindle::LinkId link = handle.value().link_id;
    {
      std::lock_guard lock(mutex);
      dialed_links[link] = dest;
    }
    set_plane(link, true);
    const LinkOutcome outcome =
        await_link_outcome(handle.value().waiter, config.waits.scoped_establish, stop_check());
    if (outcome.kind != LinkOutcome::Kind::Established) {
      const std::string target = base::hex_encode(dest.bytes);
      log::error(kMeshLogTarget,
                 "scope-native send: derived destination did not establish. A derived address is "
                 "announce-suppressed by design (VR 5.4), so it is broadcast-only \u2014 only a "
                 "directly-attached neighbour answers. Making a scoped address relay-routable "
                 "without re-publishing the reachability fact is unspecified upstream "
                 "(FenraEdge#499). NOT retried on the federation address: that would collapse "
                 "the very context this address exists to separate.",
                 {{"key_id", std::string(key)}, {"target_dest", target}});
      // The pending request is withdrawn, as a plain dial's is: nobody answers it later.
      (void)node->close_link(link);
      {
        std::lock_guard lock(mutex);
        dialed_links.erase(link);
      }
      drop_plane(link);
      throw TransportError::no_route_to_peer(std::string(key), target, false, known_paths());
    }
    {
      std::lock_guard lock(mutex);
      live_links.insert(link);
      link_established_at.try_emplace(link, unix_seconds());
    }
    if (identity) {
      if (auto failed = bravindle::identify_on_link(node->driver(), link, *identity)) {
        (void)node->close_link(link);
        {
          std::lock_guard lock(mutex);
          live_links.erase(link);
          dialed_links.erase(link);
        }
        drop_plane(link);
        throw TransportError::io("reticulum identify_link (scoped): " + failed->display());
      }
    }
    return link;
  }

  std::optional<ScopedLinkLease> reserve_idle_scoped(const MeshDestination& member) {
    return reserve_idle_scoped_link(
        [this](const std::array<std::uint8_t, 16>& link) { return link_active(link_of(link)); },
        scoped_links_by_destination, link_planes, scoped_link_leases, member);
  }

  // The scope lane's dial: one permit of the member address's gate, an idle scoped link that
  // came up while this dial waited, else a new scoped link listed for the member address.
  ScopedLinkLease scoped_dial_task(std::string_view key, const MeshDestination& member,
                                   const std::array<std::uint8_t, 32>& peer_key) {
    std::lock_guard dial_lock(scoped_dial_mutex);
    bravindle::DestinationHash dest{};
    dest.bytes = member;
    DialPermit permit(*dial_gate_for(dest), stopping);
    if (auto lease = reserve_idle_scoped(member)) return std::move(*lease);
    const bravindle::LinkId link = connect_scoped(key, member, peer_key);
    ScopedLinkLease lease = lease_scoped_link(scoped_link_leases, link.bytes);
    std::lock_guard lock(scoped_links_by_destination.mutex);
    scoped_links_by_destination.lists[member].push_back(link.bytes);
    return lease;
  }

  // What a link this node dialled carries before anything else: the own announce, the build
  // bundle, the owner binding, each when there is one. A push that falls short is logged and
  // the link is used all the same: the peer binds this node from its announce instead.
  void push_on_dialled_link(const bravindle::LinkId& link) {
    const LinkPushPort port = push_port(true);
    if (own_announce_frame) push_own_announce(port, *own_announce_frame, link.bytes);
    if (own_build_bundle_frame) push_own_bundle(port, *own_build_bundle_frame, link.bytes);
    if (config.owner_binding_source)
      push_own_owner_binding(config.owner_binding_source, port, link.bytes,
                             attached_metrics().get());
  }

  // A link a peer opened to this node: the bundle only. The own announce binds only the
  // identity its link proved to the receiver, and this end of an accepted link can prove none
  // (identifying is the dialler's step alone), so the dialler would refuse it on every link;
  // the dialler already holds this node's identity, the one it dialled. A link this node
  // dialled (its dial records it, and the node marks it as the initiator's, which covers a
  // dial that has not recorded it yet) gets its pushes from the dial, after it identified.
  void push_on_accepted_link(const bravindle::LinkId& link) {
    {
      std::lock_guard lock(mutex);
      if (dialed_links.contains(link)) return;
    }
    {
      std::lock_guard lock(node->driver().core_mutex);
      const auto it = node->driver().core.links.find(link);
      if (it != node->driver().core.links.end() && it->second.initiator) return;
    }
    if (own_build_bundle_frame)
      push_own_bundle(push_port(false), *own_build_bundle_frame, link.bytes);
  }

  // The destination a link belongs to: the one a peer opened it to, or, for a link this node
  // dialled (the node keeps none for those), the one the dial recorded.
  std::optional<bravindle::DestinationHash> link_destination(const bravindle::LinkId& link) {
    {
      std::lock_guard lock(node->driver().core_mutex);
      const auto it = node->driver().core.links.find(link);
      if (it != node->driver().core.links.end() && !it->second.initiator)
        return it->second.destination_hash;
    }
    std::lock_guard lock(mutex);
    if (const auto d = dialed_links.find(link); d != dialed_links.end()) return d->second;
    return std::nullopt;
  }

  // The peer a link resolves to: the key its identification or own announce bound it to, else
  // the peer whose binding names the link's destination. `self` when that is this node.
  struct Resolution {
    std::optional<std::string> claimed;
    bool self = false;
  };
  Resolution resolve_link(const bravindle::LinkId& link,
                          const std::optional<bravindle::DestinationHash>& dest) {
    std::optional<std::string> known;
    {
      std::lock_guard lock(mutex);
      if (const auto it = link_peer_keys.find(link); it != link_peer_keys.end()) known = it->second;
    }
    if (known) return {known, *known == config.federation_key_id};
    if (!dest) {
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

  // The receive side's one choke point: a payload completes a frame, the frame's link resolves
  // to a peer, the frames this transport consumes itself are taken, and every other frame goes
  // on to inbound dispatch, attributed only to a peer that passes the attribution gate.
  void handle_inbound(const bravindle::LinkId& link, std::span<const std::uint8_t> payload,
                      const InboundSender& sender) {
    std::optional<FrameBytes> frame;
    {
      std::lock_guard lock(mutex);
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
    const std::optional<bool> plane = plane_of(link);
    const bool scoped = plane ? *plane : scope.has_value();
    if (scoped && is_identity_plane_frame(*frame))
      return drop_identity_frame_on_scoped_link(link, dest, scope, *frame);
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
    if (resolved.self) return drop_self_attributed(link, *resolved.claimed);
    const LinkFrameKind kind = classify_link_frame(*frame);
    if (kind == LinkFrameKind::OwnAnnounce) return take_own_announce(link, *frame);
    if (kind == LinkFrameKind::BuildBundle) {
      LinkFacts facts;
      if (const auto identity = link_remote_identity(link))
        facts.identity_hash = identity_hash_of(*identity);
      if (dest) facts.destination = dest->bytes;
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
    if (claimed) {
      (void)admit_carried_own_route(context, link_id, *claimed, *frame);
      if (attribution_gate(context, link_id, *claimed) ||
          diagnose_not_attributed(context, link_id, *claimed,
                                  dest ? std::optional(dest->bytes) : std::nullopt))
        peer = claimed;
    }
    deliver(link, std::move(*frame), peer, claimed, scope, sender);
  }

  AttributionContext attribution_context(EdgeMetrics* metrics) {
    return AttributionContext{
        *peer_table,
        config.rooting_directory.get(),
        &binding_memo,
        metrics,
        link_attribution_throttle(),
        config.hybrid_policy.kind == records::HybridPolicy::Kind::Strict,
    };
  }

  // The transport identity the remote end proved on the link, or none.
  std::optional<std::array<std::uint8_t, 64>> link_remote_identity(const bravindle::LinkId& link) {
    std::lock_guard lock(node->driver().core_mutex);
    const auto it = node->driver().core.links.find(link);
    if (it == node->driver().core.links.end() || !it->second.remote_identity) return std::nullopt;
    return it->second.remote_identity->public_key();
  }

  // `peer`: the key the frame is attributed to after the gate; `claimed`: the key the link
  // resolved to before it, with which inbound dispatch may still take the self-authenticating
  // rows of a peer whose route has not reached this node yet. `scope`: the derived address the
  // link belongs to; it goes with the frame so the responder answers for the audience the
  // request arrived on.
  void deliver(const bravindle::LinkId& link, FrameBytes frame,
               const std::optional<std::string>& peer, const std::optional<std::string>& claimed,
               const std::optional<AddressBinding>& scope, const InboundSender& sender) {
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

  std::optional<std::string> link_peer(const bravindle::LinkId& link) {
    std::lock_guard lock(mutex);
    const auto it = link_peer_keys.find(link);
    if (it == link_peer_keys.end()) return std::nullopt;
    return it->second;
  }

  bool dialled(const bravindle::LinkId& link) {
    std::lock_guard lock(mutex);
    return dialed_links.contains(link);
  }

  std::optional<bool> plane_of(const bravindle::LinkId& link) {
    std::lock_guard lock(link_planes.mutex);
    const auto it = link_planes.planes.find(link.bytes);
    if (it == link_planes.planes.end()) return std::nullopt;
    return it->second;
  }

  // The installed scope table's entry for a link's destination, when it is a derived address.
  std::optional<AddressBinding> scope_entry_of(
      const std::optional<bravindle::DestinationHash>& dest) {
    if (!dest) return std::nullopt;
    std::shared_ptr<const ScopeAddressTable> table;
    {
      std::lock_guard lock(scoped_lane.mutex);
      table = scoped_lane.table;
    }
    if (!table) return std::nullopt;
    return table->lookup_scope_destination(dest->bytes);
  }

  // Replication, own-announce and bundle frames ride identity-plane links only: on a scoped
  // link they would tie the lane to the sender's federation identity.
  void drop_identity_frame_on_scoped_link(const bravindle::LinkId& link,
                                          const std::optional<bravindle::DestinationHash>& dest,
                                          const std::optional<AddressBinding>& scope,
                                          std::span<const std::uint8_t> frame) {
    const LinkFrameKind kind = classify_link_frame(frame);
    const std::string_view word = kind == LinkFrameKind::Replication   ? "replication"
                                  : kind == LinkFrameKind::OwnAnnounce ? "announce"
                                                                       : "bundle";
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

  void drop_self_attributed(const bravindle::LinkId& link, std::string_view key) {
    log_inbound_drop(link, "attribution_resolved_to_self",
                     "inbound link resolved to THIS node's own key " + std::string(key) +
                         " \u2014 the peers map holds a self-entry (FenraServer#607); an inbound "
                         "link's source is never us, so no responder is built for it "
                         "(FenraEdge#621)");
  }

  // The own-announce frame a peer pushes first on a link it opened: it attributes the link to
  // the rooted peer whose destination it names, once the named destination is the one its keys
  // derive and, where this node heard the peer's announce, the keys are the announced ones.
  void take_own_announce(const bravindle::LinkId& link, std::span<const std::uint8_t> frame) {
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
      return refuse(
          "announce_frame_link_unidentified",
          "FANN frame on a link with no proven remote identity \u2014 dropped; an announce "
          "binds only the identity the link proved (FenraEdge#627)");
    // The record Stage 1 takes, as for an announce heard over the air: whether the named
    // destination derives from the keys is Stage 1's to weigh, not a refusal here. Stage 1 binds
    // the link to a first-seen peer by the identity the link proved.
    const auto view = announce_from_fann_frame(*announce, *proven);
    if (!view)
      return refuse("announce_frame_identity_mismatch",
                    "FANN frame's transport key is not this link's proven remote identity \u2014 "
                    "dropped by name (a relayed/replayed announce cannot bind a link it did not "
                    "come from; FenraEdge#627)");
    (void)announce_stage1(*view, Carrier{CarrierKind::OnLink, link.bytes}, stage1_context());
  }

  // A link packet or channel message: every one carries a frame or a fragment of one; on a link
  // this node dialled these are the replies that come back on the request's link.
  void take_link_payload(const bravindle::LinkId& link, std::span<const std::uint8_t> data,
                         const InboundSender& sender) {
    if (data.empty()) {
      log_inbound_drop(link, "empty-packet", "inbound link packet had no data");
      return;
    }
    log::debug(kReticulumLogTarget,
               "inbound link packet received (reverse-path reply, FenraEdge#353 ask #2)",
               {{"link", link_text(link)}, {"bytes", data.size()}});
    handle_inbound(link, data, sender);
  }

  // The remote end proved a transport identity on the link: the link belongs to the peer bound
  // to that identity, or to the destination that identity names under this system's name.
  void take_identified(const bravindle::node_event::LinkIdentified& identified) {
    const bravindle::LinkId& link = identified.link_id;
    bool remote_identity_present = false;
    {
      std::lock_guard lock(node->driver().core_mutex);
      const auto it = node->driver().core.links.find(link);
      remote_identity_present =
          it != node->driver().core.links.end() && it->second.remote_identity.has_value();
    }
    const std::string identity_hex = base::hex_encode(identified.identity_hash);
    log::debug(kReticulumLogTarget, "link_identified",
               {{"link", link_text(link)},
                {"remote_identity", remote_identity_present},
                {"link_proven_identity_hash", identity_hex}});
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
      if (!match)
        for (const auto& [key, binding] : peers)
          if (binding.destination == expected) {
            match.emplace(key, "dest");
            break;
          }
      if (!match) {
        std::size_t listed = 0;
        for (const auto& [key, binding] : peers) {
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
      std::lock_guard lock(mutex);
      link_peer_keys[link] = match->first;
      return;
    }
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
    if (remote_identity_present)
      if (const auto m = attached_metrics()) m->named_counters.add("link_attribution_miss");
  }

  // A resource the peer sent: the frame once its last segment is in; the node's proof of a
  // resource this node sent carries nothing to hand on.
  void take_resource(const bravindle::node_event::ResourceCompleted& done,
                     const InboundSender& sender) {
    if (done.is_sender) return;
    if (done.data.empty()) {
      log_inbound_drop(done.link_id, "empty-resource",
                       "receiver-side resource completed with no data");
      return;
    }
    auto frame =
        resource_segments.push(done.link_id, done.segment_index, done.total_segments, done.data);
    if (!frame) return;
    log::debug(kMeshLogTarget, "inbound envelope resource completed",
               {{"link", link_text(done.link_id)},
                {"bytes", frame->size()},
                {"segments",
                 std::to_string(done.segment_index) + "/" + std::to_string(done.total_segments)}});
    handle_inbound(done.link_id, *frame, sender);
  }

  void on_event(const bravindle::NodeEvent& event, const InboundSender& sender) {
    namespace ev = bravindle::node_event;
    record_resource_event(resource_stages, event, std::chrono::steady_clock::now());
    if (const auto* up = std::get_if<ev::LinkEstablished>(&event)) {
      {
        std::lock_guard lock(mutex);
        live_links.insert(up->link_id);
        link_established_at.try_emplace(up->link_id, unix_seconds());
      }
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
      if (failed->is_sender) {
        log::debug(kReticulumLogTarget,
                   "reverse-path resource transfer FAILED at the driver (FenraEdge#353b)",
                   {{"resource", base::hex_encode(failed->resource_hash)},
                    {"error", failed->error.display()}});
      } else {
        resource_segments.drop(failed->link_id);
        log_inbound_drop(std::nullopt, "inbound-resource-failed",
                         "an inbound envelope resource transfer failed mid-flight (resource=" +
                             base::hex_encode(failed->resource_hash) +
                             "): " + failed->error.display());
      }
    } else if (const auto* closed = std::get_if<ev::LinkClosed>(&event)) {
      resource_segments.drop(closed->link_id);
      drop_plane(closed->link_id);
      std::unique_lock lock(mutex);
      live_links.erase(closed->link_id);
      link_established_at.erase(closed->link_id);
      link_peer_keys.erase(closed->link_id);
      link_last_inbound.erase(closed->link_id);
      dialed_links.erase(closed->link_id);
      introducing.erase(closed->link_id);
      busy_links.erase(closed->link_id);
      lock.unlock();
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
      log::trace(kReticulumLogTarget, "unhandled Reticulum event",
                 {{"event", std::string(bd::event_type_name(event))}});
    }
  }
};

MeshTransport::MeshTransport(MeshTransportConfig config) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.config = std::move(config);
  if (s.config.federation_key_id.empty())
    throw TransportError::config("the mesh transport needs this node's federation key id");
  if (s.config.announce_interval.count() <= 0)
    throw TransportError::config("the announce interval must be positive");
  bd::NodeIdentity identity = choose_identity(s.config);
  bravindle::Destination named = named_destination(identity.identity(), bravindle::Direction::In);
  s.named = named.hash;
  s.named_bytes = named.hash.bytes;
  s.public_keys = identity.identity().public_key();
  s.identity = identity.identity();
  s.announce_app_data = s.config.announce_app_data;
  std::optional<std::array<std::uint8_t, 32>> bundle_commitment;
  if (const auto& bundle = s.config.own_build_bundle) {
    if (bundle->size() > kOwnBuildBundleCap)
      throw TransportError::config("own_build_bundle is " + std::to_string(bundle->size()) +
                                   " bytes; the peer-bundle cap is " +
                                   std::to_string(kOwnBuildBundleCap) + " (FenraEdge#436/#437)");
    bundle_commitment = bundle_manifest_commitment(*bundle);
    if (!bundle_commitment)
      throw TransportError::config(
          "own_build_bundle is not a build_attestation_bundle SignedMrgObject with a "
          "canonicalizable manifest_contribution \u2014 no manifest commitment can be announced "
          "(FenraEdge#436)");
    s.own_build_bundle_frame = encode_fbnd_frame(*bundle);
  }
  if (s.config.federation_signer) {
    try {
      s.announce_app_data = build_announce_app_data(*s.config.federation_signer, s.public_keys,
                                                    s.config.local_epoch, bundle_commitment);
    } catch (const base::Error& e) {
      throw TransportError::config(e.what());
    }
  }
  // Announces the node makes by itself (on a new or restored connection, in answer to a path
  // request) carry the attestation too.
  if (!s.announce_app_data.empty()) named.app_data = s.announce_app_data;
  if (!s.announce_app_data.empty()) {
    OwnAnnounce own;
    std::copy(s.public_keys.begin(), s.public_keys.begin() + 32, own.x25519_public.begin());
    std::copy(s.public_keys.begin() + 32, s.public_keys.end(), own.ed25519_public.begin());
    own.named_destination = s.named_bytes;
    own.app_data = s.announce_app_data;
    s.own_announce_frame = encode_fann_frame(own);
    if (!s.own_announce_frame) throw TransportError::config("announce app data exceeds 300 bytes");
  }

  s.io_thread = std::thread([&s] { s.io.run(); });
  auto [tx, rx] = bi::make_channel<bi::InterfaceHandle>(64);
  s.context.runtime = &s.io;
  s.context.storage_dir = s.config.storage_dir;
  // Fresh: the node's start takes the sections' ids, the connections accepted later the next.
  s.context.ids = std::make_shared<bi::InterfaceIdCounter>();
  s.context.registrations = std::move(tx);
  s.context.core = std::make_shared<bi::NodeCore>();
  s.context.transport_identity_hash = identity.hash();
  s.registrations = std::move(rx);

  bd::ReticulumConfig node_config;
  node_config.enable_transport = s.config.enable_transport;
  node_config.storage_path = s.config.storage_dir.string();
  // Every fragment of a frame is one payload event: a lane too small for a burst of them loses
  // fragments, and the frame with them.
  node_config.data_channel_capacity = kDataEventCapacity;
  // The sections are the builder's records: its start brings each enabled one up on this
  // transport's interface runtime under its position as interface id and applies the section
  // to the node core (mode, access code, bitrate), as for a node built from a file.
  node_config.interfaces = s.config.interfaces;
  bd::ReticulumNodeBuilder builder;
  builder.config(std::move(node_config))
      .identity(std::move(identity))
      // Under a keystore the secret lives there alone; the identity file was archived at
      // adoption and must not come back.
      .persist_identity(!s.config.transport_keystore)
      .interface_runtime(s.context, s.autos);
  auto built = builder.build();
  if (!built.ok()) throw TransportError::config(built.error().display());
  s.node = std::move(built).value();
  if (auto failed = s.node->start()) {
    // A section that does not start says why in its own words.
    if (failed->kind == bd::NodeError::Kind::Config) throw TransportError::config(failed->detail);
    if (failed->kind == bd::NodeError::Kind::Io) throw TransportError::io(failed->detail);
    throw TransportError::io(failed->display());
  }
  s.events = s.node->take_events();
  s.blackholes =
      std::make_unique<BlackholeConsult>(s.config.blackhole_store, s.config.blackhole_cache_clock);
  if (auto failed = s.node->register_destination(std::move(named)))
    throw TransportError::io(failed->display());

  // Connections a server section accepts arrive at run time and join the running node.
  s.registration_thread = std::thread([&s] {
    while (!s.stopping.load()) {
      auto handle = s.registrations.recv_for(50ms);
      if (!handle) continue;
      if (auto failed = s.node->attach_interface(bd::node_interface(*handle)))
        log::warn(kMeshLogTarget, "accepted interface not attached",
                  {{"interface", handle->name}, {"error", failed->display()}});
      std::lock_guard lock(s.mutex);
      s.handles.push_back(std::move(*handle));
    }
  });
}

MeshTransport::~MeshTransport() = default;

void MeshTransport::stop() noexcept { state_->stopping.store(true); }

std::string MeshTransport::transport_id() const { return std::string(kMeshTransportId); }

std::shared_ptr<BlackholeRuleStore> MeshTransport::blackhole_rules() const {
  return blackhole_rule_store_of(state_->config.blackhole_store);
}

const MeshDestination& MeshTransport::destination() const noexcept { return state_->named_bytes; }

const std::array<std::uint8_t, 64>& MeshTransport::transport_public_keys() const noexcept {
  return state_->public_keys;
}

const std::vector<std::uint8_t>& MeshTransport::announce_app_data() const noexcept {
  return state_->announce_app_data;
}

void MeshTransport::announce() {
  if (auto failed = state_->node->announce(state_->named, state_->announce_app_data))
    throw TransportError::io("announce: " + failed->display());
}

void MeshTransport::bind_peer(std::string key_id, PeerBinding binding) {
  binding.owns_key = true;
  binding.confirmed_at = std::chrono::steady_clock::now();
  std::lock_guard lock(state_->peer_table->mutex);
  auto [it, inserted] = state_->peer_table->peers.try_emplace(std::move(key_id), binding);
  if (inserted) return;
  const BindingTier tier = std::max(it->second.tier, binding.tier);
  it->second = binding;
  it->second.tier = tier;
}

std::shared_ptr<PeerBundleStore> MeshTransport::peer_bundles() const noexcept {
  return state_->peer_bundles;
}

std::optional<PeerBinding> MeshTransport::peer_binding(std::string_view key_id) const {
  std::lock_guard lock(state_->peer_table->mutex);
  const auto it = state_->peer_table->peers.find(key_id);
  if (it == state_->peer_table->peers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> MeshTransport::link_peer(
    const std::array<std::uint8_t, 16>& link) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->link_peer_keys.find(link_of(link));
  if (it == state_->link_peer_keys.end()) return std::nullopt;
  return it->second;
}

std::size_t MeshTransport::live_link_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->live_links.size();
}

void MeshTransport::attach_metrics(std::shared_ptr<EdgeMetrics> metrics) {
  std::lock_guard lock(state_->metrics_mutex);
  state_->metrics = std::move(metrics);
}

void MeshTransport::attach_event_bus(std::shared_ptr<NetworkEventBus> bus) {
  std::lock_guard lock(state_->metrics_mutex);
  state_->network_events = std::move(bus);
}

std::optional<std::uint16_t> MeshTransport::tcp_server_port(std::size_t section_index) const {
  std::lock_guard lock(state_->context.core->mutex);
  const auto it = state_->context.core->interfaces.find(section_index);
  if (it == state_->context.core->interfaces.end()) return std::nullopt;
  const auto& name = it->second.name;
  const auto colon = name.rfind(':');
  const auto close = name.rfind(']');
  if (colon == std::string::npos || close == std::string::npos || close < colon)
    return std::nullopt;
  return static_cast<std::uint16_t>(std::stoul(name.substr(colon + 1, close - colon - 1)));
}

void MeshTransport::listen(InboundSender sender, std::stop_token stop) {
  State& s = *state_;
  if (!s.events) throw TransportError::config("the mesh transport is already listening");
  bd::NodeEvents events = std::move(*s.events);
  s.events.reset();
  // The listener's stop is the transport's: a send waiting for a path or a link on another
  // thread (a replication round the host is joining) ends now, not at its own deadline.
  std::stop_callback stop_waits(stop, [&s] { s.stopping.store(true); });
  log::info(kAnnounceLogTarget, "Reticulum transport listening",
            {{"named_dest", base::hex_encode(s.named_bytes)}});
  {
    // The node's one destination is its named one; its interfaces are where it listens.
    std::string addr;
    {
      std::lock_guard lock(s.context.core->mutex);
      for (const auto& [index, entry] : s.context.core->interfaces) {
        if (!addr.empty()) addr += ", ";
        addr += entry.name;
      }
    }
    const std::string dest = base::hex_encode(s.named_bytes);
    NetworkEvent up;
    up.at = base::Instant::now();
    up.kind = NetworkEventKind::TransportUp;
    up.message = "Reticulum transport listening on " + addr + " (dest " + dest + ", named-dest " +
                 dest + ")";
    up.transport_id = std::string(TRANSPORT_ID_RETICULUM);
    s.publish_event(std::move(up));
  }
  // However the listen ends.
  struct PublishDown {
    State& s;
    ~PublishDown() {
      NetworkEvent down;
      down.at = base::Instant::now();
      down.kind = NetworkEventKind::TransportDown;
      down.message = "Reticulum transport listen loop exited";
      down.transport_id = std::string(TRANSPORT_ID_RETICULUM);
      s.publish_event(std::move(down));
    }
  } publish_down{s};
  s.announce_named("initial announce (named destination) failed");

  // The two cold-start lanes and their worker: Stage 2 of every announce Stage 1 takes here.
  auto [priority_tx, priority_rx] = bi::make_channel<ColdStartJob>(kColdStartPriorityCapacity);
  auto [queue_tx, queue_rx] = bi::make_channel<ColdStartJob>(kColdStartQueueCapacity);
  s.priority_lane.emplace(std::move(priority_tx));
  s.cold_start_queue.emplace(std::move(queue_tx));
  Stage2Context stage2;
  stage2.rooting_directory = s.config.rooting_directory;
  stage2.enforcement = s.config.transport_binding_enforcement;
  stage2.hybrid_policy = s.config.hybrid_policy;
  stage2.peers = s.peer_table;
  stage2.bundle_store = s.peer_bundles;
  stage2.bundle_save_gate = s.config.bundle_save_gate;
  stage2.viewing_key_id = s.config.federation_key_id;
  {
    std::lock_guard lock(s.metrics_mutex);
    stage2.network_events = s.network_events;
  }
  std::jthread worker =
      spawn_cold_start_worker(std::move(priority_rx), std::move(queue_rx), std::move(stage2));
  struct EndLanes {
    State& s;
    std::jthread& worker;
    ~EndLanes() {
      s.priority_lane.reset();
      s.cold_start_queue.reset();
      if (worker.joinable()) worker.join();
    }
  } end_lanes{s, worker};

  auto next_announce = std::chrono::steady_clock::now() + s.config.announce_interval;
  std::uint64_t data_dropped_seen = 0;
  OwnRouteFlags route_flags;  // one listen's warnings, each given once
  while (!stop.stop_requested() && !s.stopping.load() && s.node->running()) {
    if (std::chrono::steady_clock::now() >= next_announce) {
      next_announce += s.config.announce_interval;
      s.announce_named("periodic announce (named destination) failed");
      if (s.config.route_signer && s.config.route_directory) {
        try {
          (void)publish_own_route({*s.config.route_signer, destination(), transport_public_keys(),
                                   s.config.local_epoch, *s.config.route_directory},
                                  route_flags);
        } catch (const std::exception& e) {
          log::warn(kAnnounceLogTarget, "own signed route re-publication failed",
                    {{"error", e.what()}});
        }
      }
    }
    // Payload events the node could not queue are lost with their frames; the senders' proofs
    // or retries cover them, so they are only counted here.
    const std::uint64_t data_dropped = s.node->event_counters().data_dropped_total.load();
    if (data_dropped != data_dropped_seen) {
      data_dropped_seen = data_dropped;
      if (const auto answer = data_drop_throttle().allow("data"); !answer.suppress)
        log::warn(kMeshLogTarget, "node events dropped before this transport read them",
                  {{"dropped_total", std::to_string(data_dropped)},
                   {"suppressed_prev", answer.suppressed_prev}});
    }
    // Lifecycle events the node dropped are marked before the events that follow them.
    if (auto marker = bd::take_overflow_marker(events.overflow, false)) s.on_event(*marker, sender);
    // Control events first (a link's establishment precedes its payloads), then the payload
    // lane. An idle loop waits for either lane, so a resource's completion on the control lane
    // is read as soon as it comes, not after the payload lane's wait.
    while (auto event = events.control.try_recv()) s.on_event(*event, sender);
    bool any = false;
    while (auto event = events.data.try_recv()) {
      any = true;
      s.on_event(*event, sender);
    }
    if (!any) (void)events.wait(1ms);
  }
}

SendOutcome MeshTransport::send(std::string_view key_id, std::span<const std::uint8_t> bytes) {
  State& s = *state_;
  if (bytes.size() > kMaxMeshFrameBytes)
    throw TransportError::body_too_large(bytes.size(), kMaxMeshFrameBytes);
  const auto candidates =
      resolve_dial_candidates(*s.peer_table, s.config.peer_key_source.get(), key_id);
  if (candidates.empty()) {
    log::warn(kMeshLogTarget,
              "replication/send: target is admitted but NOT rooted (knows_peer=false) — no "
              "Reticulum destination resolved. Cause: a v7 explicit-hash peer (e.g. "
              "fenra-canonical-1) that was never prime_peer'd, or an announce-rooted peer whose "
              "announce has not been received. This send cannot address the peer; anti-entropy "
              "will not converge until it roots.",
              {{"destination_key_id", std::string(key_id)}});
    if (s.config.store_and_forward_enabled && s.config.store_and_forward) {
      try {
        s.config.store_and_forward->queue(key_id, bytes);
      } catch (const std::exception& e) {
        throw TransportError::io(std::string("store-and-forward queue: ") + e.what());
      }
      log::info(
          kMeshLogTarget,
          "replication/send: unrooted target queued for store-and-forward wake-up fetch (§24)",
          {{"destination_key_id", std::string(key_id)}});
      return {SendOutcome::Kind::Queued, {}, {}};
    }
    throw TransportError::unreachable(
        "no Reticulum destination known for destination_key_id=" + std::string(key_id) +
        " (not directory-resolvable and no announce received)");
  }
  // Every destination the peer may be reached at is cleared before anything goes out: a rule on
  // any of them refuses the send.
  for (const auto& candidate : candidates) s.blackholes->consult(candidate.destination);

  // No table lock is held across the send.
  if (s.try_reverse_path(key_id, bytes, std::nullopt)) return {};

  std::vector<bool> paths;
  paths.reserve(candidates.size());
  for (const auto& candidate : candidates) paths.push_back(s.has_path(candidate.destination));
  const auto chosen_at = choose_dial_candidate(candidates, paths);
  if (!chosen_at)
    throw TransportError::unreachable("dial selection yielded no candidate for " +
                                      std::string(key_id));
  const DialCandidate& chosen = candidates[*chosen_at];
  const bool chosen_has_path = paths[*chosen_at];
  {
    std::string listed;
    for (std::size_t i = 0; i < candidates.size(); ++i)
      listed += (i ? ", " : "") + describe_candidate(candidates[i], paths[i]);
    const std::string described = describe_candidate(chosen, chosen_has_path);
    const std::string key(key_id);
    if (*chosen_at != 0 && chosen_has_path)
      log::info(kMeshLogTarget,
                "dial target chosen by ROUTABILITY over legacy preference (FenraEdge#336 v13.8.0)",
                {{"destination_key_id", key}, {"chosen", described}, {"candidates", listed}});
    else
      log::debug(kMeshLogTarget, "dial candidate selection (FenraEdge#336)",
                 {{"destination_key_id", key}, {"chosen", described}, {"candidates", listed}});
  }
  const std::chrono::seconds dial_timeout =
      chosen_has_path ? 30s : s.config.waits.dial_without_path;
  bravindle::DestinationHash dest{};
  dest.bytes = chosen.destination;

  // A frame for the channel rides any live dialled link, beside whatever resource it carries.
  // A frame for a resource needs a link no other resource send holds: an idle one is claimed,
  // or a link of its own is dialled (claimed as it comes up).
  auto reused = [&](const bravindle::LinkId& link) {
    log::trace(kMeshLogTarget, "reusing the live identified link to this peer (FenraEdge#532)",
               {{"key_id", std::string(key_id)}, {"link", link_text(link)}});
  };
  std::optional<bravindle::LinkId> live;
  {
    std::lock_guard lock(s.mutex);
    live = s.dialled_link_to(dest);
  }
  if (live && s.fits_channel(*live, bytes.size())) {
    reused(*live);
    s.send_frame_on(*live, bytes);
    return {};
  }
  {
    std::lock_guard lock(s.mutex);
    live = s.claim_idle_dialled_link(dest);
  }
  if (live)
    reused(*live);
  else
    live = s.dial_task(key_id, chosen, chosen_has_path, dial_timeout, *s.dial_gate_for(dest), true);
  State::BusyClaim claim{s, *live};
  if (s.fits_channel(*live, bytes.size())) {
    s.send_frame_on(*live, bytes);
    return {};
  }
  if (send_frame_as_resource(*s.node, s.resource_stages, *live, bytes,
                             s.config.waits.resource_stall, 120s,
                             s.stop_check()) == ResourceSendOutcome::Declined)
    throw TransportError::io("reticulum send_resource: transfer in progress");
  return {};
}

void MeshTransport::send_reply(std::string_view key_id,
                               const std::pair<std::string, std::array<std::uint8_t, 16>>& source,
                               std::span<const std::uint8_t> bytes) {
  State& s = *state_;
  if (bytes.size() > kMaxMeshFrameBytes)
    throw TransportError::body_too_large(bytes.size(), kMaxMeshFrameBytes);
  // A blackholed peer is refused before any link is touched, as a send by route would be.
  consult_blackholes(*this, key_id);
  const auto link = link_of(source.second);
  bool live = false;
  {
    std::lock_guard lock(s.mutex);
    live = source.first == kMeshTransportId && s.live_links.contains(link);
  }
  if (!live)
    throw TransportError::unreachable("transport " + transport_id() +
                                      " has no live link to ride (" + source.first + ":" +
                                      base::hex_encode(source.second) + ")");
  if (!s.try_reverse_path(key_id, bytes, link))
    throw TransportError::unreachable(
        "no live reply path " + link_text(link) + " to " + std::string(key_id) +
        " \u2014 the link the request arrived on is gone or would not carry the reply "
        "(FenraEdge#739)");
  log::debug(kReticulumLogTarget,
             "answer delivered on the link its request arrived on (FenraEdge#683/#353)",
             {{"destination_key_id", std::string(key_id)}, {"link", link_text(link)}});
}

ResourceSendOutcome MeshResourceAccess::send(MeshTransport& transport,
                                             const std::array<std::uint8_t, 16>& link,
                                             std::span<const std::uint8_t> frame,
                                             std::chrono::milliseconds stall_timeout,
                                             std::chrono::milliseconds hard_cap) {
  auto& s = *transport.state_;
  return send_frame_as_resource(*s.node, s.resource_stages, link_of(link), frame, stall_timeout,
                                hard_cap, s.stop_check());
}

MeshScopedAccess::Handles MeshScopedAccess::of(const MeshTransport& transport) {
  auto& s = *transport.state_;
  return {s.node.get(), &*s.identity, &s.scoped_lane};
}

MeshTransport::State& MeshScopedAccess::state_of(const MeshTransport& transport) {
  return *transport.state_;
}

// ---- scoped links ----

std::vector<MeshDestination> known_destinations(const MeshTransport& transport,
                                                std::string_view key_id) {
  auto& s = MeshScopedAccess::state_of(transport);
  std::vector<MeshDestination> out;
  for (const auto& candidate :
       resolve_dial_candidates(*s.peer_table, s.config.peer_key_source.get(), key_id))
    out.push_back(candidate.destination);
  return out;
}

std::optional<MeshPathEntry> path_entry(const MeshTransport& transport,
                                        const MeshDestination& destination) {
  auto& s = MeshScopedAccess::state_of(transport);
  bravindle::DestinationHash hash{};
  hash.bytes = destination;
  std::lock_guard lock(s.node->driver().core_mutex);
  const bravindle::PathEntry* entry = s.node->driver().core.transport.path_table.get(hash);
  if (!entry) return std::nullopt;
  MeshPathEntry out;
  out.hops = entry->hops;
  if (entry->next_hop) {
    MeshDestination next{};
    std::copy(entry->next_hop->begin(), entry->next_hop->end(), next.begin());
    out.next_hop = next;
  }
  return out;
}

void consult_blackholes(const MeshTransport& transport, std::string_view key_id) {
  auto& s = MeshScopedAccess::state_of(transport);
  for (const auto& candidate :
       resolve_dial_candidates(*s.peer_table, s.config.peer_key_source.get(), key_id))
    s.blackholes->consult(candidate.destination);
}

std::optional<std::array<std::uint8_t, 32>> peer_transport_key(const MeshTransport& transport,
                                                               std::string_view key_id) {
  auto& s = MeshScopedAccess::state_of(transport);
  for (const auto& candidate :
       resolve_dial_candidates(*s.peer_table, s.config.peer_key_source.get(), key_id)) {
    const auto& key = candidate.transport_ed25519_key;
    if (std::any_of(key.begin(), key.end(), [](std::uint8_t b) { return b != 0; })) return key;
    // A binding without the key: the key the destination's announce carried, when heard.
    bravindle::DestinationHash dest{};
    dest.bytes = candidate.destination;
    std::lock_guard lock(s.node->driver().core_mutex);
    const auto it = s.node->driver().core.known_identities.find(dest);
    if (it == s.node->driver().core.known_identities.end()) continue;
    std::array<std::uint8_t, 32> heard{};
    std::copy(it->second.ed25519_public().begin(), it->second.ed25519_public().end(),
              heard.begin());
    return heard;
  }
  return std::nullopt;
}

MeshLinkId connect_scoped(MeshTransport& transport, std::string_view key_id,
                          const MeshDestination& destination,
                          const std::array<std::uint8_t, 32>& peer_key) {
  return MeshScopedAccess::state_of(transport).connect_scoped(key_id, destination, peer_key).bytes;
}

std::optional<ScopedLinkLease> reserve_idle_scoped_link(MeshTransport& transport,
                                                        const MeshDestination& member) {
  return MeshScopedAccess::state_of(transport).reserve_idle_scoped(member);
}

ScopedLinkLease scoped_dial_task(MeshTransport& transport, std::string_view key_id,
                                 const MeshDestination& destination,
                                 const std::array<std::uint8_t, 32>& peer_key) {
  return MeshScopedAccess::state_of(transport).scoped_dial_task(key_id, destination, peer_key);
}

std::size_t channel_fragment_size(const MeshTransport& transport, const MeshLinkId& link) {
  auto& s = MeshScopedAccess::state_of(transport);
  {
    std::lock_guard lock(s.node->driver().core_mutex);
    if (!s.node->driver().core.links.contains(link_of(link))) return 0;
  }
  return s.message_budget(link_of(link));
}

ChannelReport send_on_link_channel(MeshTransport& transport, const MeshLinkId& link,
                                   const std::vector<std::vector<std::uint8_t>>& fragments) {
  const auto sent = MeshScopedAccess::state_of(transport).send_messages(link_of(link), fragments);
  return {sent.sent, sent.total, sent.stalled};
}

bool send_resource_on_link(MeshTransport& transport, const MeshLinkId& link,
                           std::span<const std::uint8_t> frame,
                           std::chrono::milliseconds stall_timeout,
                           std::chrono::milliseconds hard_cap) {
  return MeshResourceAccess::send(transport, link, frame, stall_timeout, hard_cap) ==
         ResourceSendOutcome::Sent;
}

bool link_is_active(const MeshTransport& transport, const MeshLinkId& link) {
  return MeshScopedAccess::state_of(transport).link_active(link_of(link));
}

void forget_scoped_link(MeshTransport& transport, const MeshDestination& member,
                        const MeshLinkId& link) {
  auto& lists = MeshScopedAccess::state_of(transport).scoped_links_by_destination;
  std::lock_guard lock(lists.mutex);
  const auto it = lists.lists.find(member);
  if (it == lists.lists.end()) return;
  std::erase(it->second, link);
  if (it->second.empty()) lists.lists.erase(it);
}

std::vector<MeshLinkId> leased_scoped_links(const MeshTransport& transport) {
  auto& leases = *MeshScopedAccess::state_of(transport).scoped_link_leases;
  std::lock_guard lock(leases.mutex);
  return {leases.held.begin(), leases.held.end()};
}

std::vector<MeshLinkId> scoped_links_to(const MeshTransport& transport,
                                        const MeshDestination& member) {
  auto& lists = MeshScopedAccess::state_of(transport).scoped_links_by_destination;
  std::lock_guard lock(lists.mutex);
  const auto it = lists.lists.find(member);
  if (it == lists.lists.end()) return {};
  return it->second;
}

std::optional<bool> link_plane(const MeshTransport& transport, const MeshLinkId& link) {
  auto& planes = MeshScopedAccess::state_of(transport).link_planes;
  std::lock_guard lock(planes.mutex);
  const auto it = planes.planes.find(link);
  if (it == planes.planes.end()) return std::nullopt;
  return it->second;
}

std::size_t MeshResourceAccess::tracked_resources(MeshTransport& transport) {
  auto& s = *transport.state_;
  std::lock_guard lock(s.resource_stages.mutex);
  return s.resource_stages.entries.size();
}

std::optional<std::size_t> MeshResourceAccess::free_dial_permits(
    MeshTransport& transport, const std::array<std::uint8_t, 16>& destination) {
  auto& s = *transport.state_;
  bravindle::DestinationHash dest{};
  dest.bytes = destination;
  std::shared_ptr<DialGate> gate;
  {
    std::lock_guard lock(s.mutex);
    const auto it = s.dial_gates.find(dest);
    if (it == s.dial_gates.end()) return std::nullopt;
    gate = it->second;
  }
  // Taken and given straight back: a dial that starts meanwhile waits at most one release.
  std::size_t free = 0;
  while (free < static_cast<std::size_t>(kDialPermits) && gate->try_acquire()) ++free;
  if (free > 0) gate->release(static_cast<std::ptrdiff_t>(free));
  return free;
}

void MeshResourceAccess::take_resources(MeshTransport& transport,
                                        const std::array<std::uint8_t, 16>& link, bool take) {
  (void)transport.state_->node->with_core([&](bravindle::StdNodeCore& core) {
    (void)bravindle::set_resource_strategy(
        core, link_of(link), take ? bravindle::kResourceAcceptAll : bravindle::kResourceAcceptNone);
  });
}

SendOutcome MeshTransport::send_answer(
    std::string_view key_id,
    const std::optional<std::pair<std::string, std::array<std::uint8_t, 16>>>& source,
    std::span<const std::uint8_t> bytes) {
  if (source && source->first == kMeshTransportId) {
    try {
      send_reply(key_id, *source, bytes);
      return {};
    } catch (const TransportError& e) {
      log::debug(kMeshLogTarget, "answer cannot ride the request's link; sending by route",
                 {{"key_id", std::string(key_id)}, {"error", e.what()}});
    }
  }
  return send(key_id, bytes);
}

}  // namespace fenra::edge::transport

namespace fenra::edge::transport {

void forget_process_throttles() {
  for (LogThrottle* throttle :
       {&reverse_path_stall_throttle(), &reverse_path_fallback_throttle(), &inbound_drop_throttle(),
        &control_overflow_throttle(), &unattributed_link_throttle(), &link_attribution_throttle(),
        &data_drop_throttle(), &dial_never_established_throttle(), &push_log_throttle(),
        &bundle_refusal_throttle()})
    throttle->clear();
  AnnounceThrottles& announces = process_announce_throttles();
  for (LogThrottle* throttle :
       {&announces.directory_and_advisory, &announces.foreign_app_data, &announces.route_changes,
        &announces.admissions, &announces.capacity})
    throttle->clear();
}

void MeshEventAccess::handle(MeshTransport& transport, const bravindle::NodeEvent& event,
                             const InboundSender& sender) {
  transport.state_->on_event(event, sender);
}

}  // namespace fenra::edge::transport
