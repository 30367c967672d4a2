#pragma once

// The state behind a mesh transport: the node it drives, the links and the tables about them,
// and the members that dial, send and receive over them. Private to the transport; its member
// bodies live in the mesh_transport_*.cpp files by what they do.

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bravindle/core/destination.hpp"
#include "bravindle/core/resource_wire.hpp"
#include "bravindle/driver/node.hpp"
#include "bravindle/std/interface_build.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/transport/announce_stages.hpp"
#include "fenra/edge/transport/bootstrap_door.hpp"
#include "fenra/edge/transport/link_frames.hpp"
#include "fenra/edge/transport/link_pushes.hpp"
#include "fenra/edge/transport/link_waits.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/edge/transport/scoped_links.hpp"
#include "transport/blackhole_consult.hpp"
#include "transport/dial_candidates.hpp"
#include "transport/resource_send.hpp"
#include "transport/scoped_lane.hpp"

namespace fenra::edge {
class LogThrottle;
}

namespace fenra::edge::transport {
namespace mesh_state {

inline std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline std::string link_text(const bravindle::LinkId& id) { return base::hex_encode(id.bytes); }

inline bravindle::LinkId link_of(const std::array<std::uint8_t, 16>& bytes) {
  bravindle::LinkId id;
  id.bytes = bytes;
  return id;
}

// The destination of this system's edges under a transport identity.
bravindle::Destination named_destination(const bravindle::Identity& identity,
                                         bravindle::Direction direction);
// The named destination of this system's edges under a transport identity hash: what a peer
// that proved the identity on a link announces as its own.
MeshDestination expected_named_destination(const std::array<std::uint8_t, 16>& identity_hash);

// The reverse path's warnings, per destination key id: at most five per minute from each.
LogThrottle& reverse_path_stall_throttle();
LogThrottle& reverse_path_fallback_throttle();
// Frames the receive path drops, per drop reason: at most three warnings per minute each.
LogThrottle& inbound_drop_throttle();
// Events the node dropped before this transport read them: six warnings a minute in all.
LogThrottle& control_overflow_throttle();
// Frames whose link resolves to no peer, per link: at most five warnings per minute each.
LogThrottle& unattributed_link_throttle();
// Links and frames that cannot be attributed to a peer, per identity or peer key id: at most
// five warnings per minute each. Shared by the link identification and the inbound gate.
LogThrottle& link_attribution_throttle();
// Payload events the node dropped: six warnings a minute in all.
LogThrottle& data_drop_throttle();
// Dials that had a path but never came up, per key id: at most two warnings in 5 minutes each.
LogThrottle& dial_never_established_throttle();

// Dials to one destination that may run at once; a further dial waits for a permit.
constexpr std::ptrdiff_t kDialPermits = 4;
// The peer-bound broadcast holds this many notices for a receiver that falls behind.
constexpr std::size_t kPeerBoundCapacity = 256;
using DialGate = std::counting_semaphore<kDialPermits>;

// One permit of a destination's dial gate, given back however the dial ends.
class DialPermit {
 public:
  // Waits for a permit; a stop of the transport ends the wait ("dial gate closed").
  DialPermit(DialGate& gate, const std::atomic<bool>& stopping) : gate_(gate) {
    while (!gate_.try_acquire_for(std::chrono::milliseconds(20))) {
      if (stopping.load()) throw TransportError::io("dial gate closed: the transport is stopping");
    }
  }
  ~DialPermit() { gate_.release(); }
  DialPermit(const DialPermit&) = delete;
  DialPermit& operator=(const DialPermit&) = delete;

 private:
  DialGate& gate_;
};

}  // namespace mesh_state

struct MeshTransport::State {
  MeshTransportConfig config;
  // The interface runtime; destroyed at shut_down, and with it every task it holds and the
  // sockets those tasks own (listeners and connections).
  std::optional<boost::asio::io_context> io{std::in_place};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io->get_executor()};
  std::thread io_thread;
  // The interface runtime the node's builder starts the configured sections on; it outlives
  // the node (declared before it, and the destructor drops the node first).
  bravindle::interfaces::InterfaceBuildContext context;
  bravindle::interfaces::AutoInterfaceRegistry autos;
  bravindle::interfaces::Receiver<bravindle::interfaces::InterfaceHandle> registrations;
  // The handles of connections accepted at run time (the node keeps its sections' own).
  std::vector<bravindle::interfaces::InterfaceHandle> handles;
  std::thread registration_thread;
  // Set once the transport is asked to stop (stop(), the listener's stop token, destruction):
  // every wait for a path, a link or a peer's confirmation ends at its next look, the listen
  // loop returns and accepted connections are no longer attached.
  std::atomic<bool> stopping{false};

  std::unique_ptr<bravindle::driver::ReticulumNode> node;
  std::optional<bravindle::driver::NodeEvents> events;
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
  // Peer-bound notices: (key id, false) from announce Stage 1, (key id, true) from link
  // attribution. A notice without receivers is dropped.
  BroadcastSender<PeerBoundNotice> peer_bound_tx{mesh_state::kPeerBoundCapacity};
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
  std::map<bravindle::DestinationHash, std::shared_ptr<mesh_state::DialGate>> dial_gates;
  // The plane of every link this node dialled (true: a scoped lane), fixed before the link is
  // established; the scoped links per member address; the leases scoped sends hold on them.
  // Each behind its own mutex, taken after `mutex` where both are held.
  LinkPlanes link_planes;
  ScopedLinksByDestination scoped_links_by_destination;
  std::shared_ptr<ScopedLinkLeaseSet> scoped_link_leases = std::make_shared<ScopedLinkLeaseSet>();
  std::unique_ptr<BlackholeConsult> blackholes;
  FrameReassembler reassembler;
  // The item-2 answers the heal of a not-attributed frame asks for.
  TransportBindingMemo binding_memo;
  // The stage of every resource in flight, written by the event thread, read by the sends.
  ResourceStages resource_stages;

  // ---- lifetime ----
  ~State();
  // Stops the transport, stops the node and closes every interface, its listening sockets
  // among them, before it returns. The node object stays: a later call on it answers that it
  // is not running. Idempotent; any thread but the interface runtime's own.
  void shut_down() noexcept;
  std::mutex shut_down_mutex;
  bool shut = false;  // guarded by shut_down_mutex

  // ---- announces and network events ----
  Stage1Context stage1_context();

  // A network announce: Stage 1 here, Stage 2 queued. Whether its destination recomputes from
  // its keys under this node's destination name decides `dest_hash_ok`.
  void take_announce(const bravindle::ReceivedAnnounce& received);

  void announce_named(std::string_view failure_text);

  // The payload one channel message carries on this link: the link's MTU (the default until
  // the link's signalling raised it) less the encryption and channel envelope overhead.
  std::size_t message_budget(const bravindle::LinkId& link);

  // The node as the link-up pushes reach it: the size the node keeps for the link (none once
  // the link is gone) and the channel send. `confirmed`: a send counts as complete only once
  // the peer has proven every message (what a dial needs before anything else may ride the
  // link); otherwise once the channel took them all.
  LinkPushPort push_port(bool confirmed);

  std::shared_ptr<EdgeMetrics> attached_metrics() const;

  // Publishes on the attached bus, outside the lock; without a bus the event goes nowhere.
  void publish_event(NetworkEvent event) const;
  void publish_link_event(NetworkEventKind kind, const bravindle::LinkId& link, std::string message,
                          NetworkEventSeverity severity = NetworkEventSeverity::Info) const;

  // ---- sends ----
  struct ChannelSend {
    std::size_t sent = 0;
    std::size_t total = 0;
    std::optional<std::string> stalled;  // why not every message got through (confirmed)
  };

  // Hands the messages of one frame to the link's channel and waits for the peer's proofs.
  // A stopping transport hands over nothing: a frame waiting for room in a gone peer's window
  // would hold the send (and the host joining it) for the channel's whole per-frame deadline.
  ChannelSend send_messages(const bravindle::LinkId& link, const std::vector<FrameBytes>& messages);

  // Sends one frame as the link messages it needs; throws TransportError (at once when the
  // transport is stopping, as send_messages).
  void send_frame_on(const bravindle::LinkId& link, std::span<const std::uint8_t> frame);

  bool fits_channel(const bravindle::LinkId& link, std::size_t bytes);

  // Claims `link` for one resource send; false when another send holds it.
  bool mark_link_busy(const bravindle::LinkId& link);
  void clear_link_busy(const bravindle::LinkId& link);
  // Clears a claim when the send that made it ends, however it ends.
  struct BusyClaim {
    State& s;
    bravindle::LinkId link;
    ~BusyClaim() { s.clear_link_busy(link); }
  };

  bool link_active(const bravindle::LinkId& link);

  // The peer's freshest live link attributed to it: the latest last inbound second, then the
  // latest establishment; a missing time counts as 0, a full tie keeps the first in map order.
  std::optional<bravindle::LinkId> live_inbound_link(std::string_view key);

  // Delivers `frame` over a link the peer holds to this node: `given` (the link a request came
  // on) or, without one, the peer's freshest live link. A frame of at most eight link messages
  // goes over the channel first; otherwise, or when the channel stalled, as a resource. While
  // the link's resource slot is taken by another transfer the frame rides the channel beside
  // it, and failing that the whole attempt is tried again every 500 ms for 8 s, the link looked
  // up afresh each time. Never throws: true when the peer has the frame, false when the caller
  // must dial or give up (every false after a link was found is logged).
  bool try_reverse_path(std::string_view key, std::span<const std::uint8_t> frame,
                        std::optional<bravindle::LinkId> given);

  std::function<bool()> stop_check();

  // A message handed to the link's channel is only queued: the send reports delivered once the
  // peer has proven every message the channel holds, and fails when the link goes first or the
  // proofs stop coming within the link wait.
  void await_confirmed(const bravindle::LinkId& link);

  // Whether the link was dialled on the identity plane: a scoped link never carries a plain
  // send, and a link with no recorded plane is passed over. Takes the planes' mutex.
  bool on_identity_plane(const bravindle::LinkId& link);

  void set_plane(const bravindle::LinkId& link, bool scoped);

  // The plane of a link that came up, fixed for its lifetime: the one its dial recorded, else
  // scoped when the link's destination is one of the installed scope table's addresses, else
  // the identity plane. True when scoped.
  bool fix_plane(const bravindle::LinkId& link, const bravindle::DestinationHash& dest);

  void drop_plane(const bravindle::LinkId& link);

  // A live identity-plane link this node dialled to the destination whose own-announce frame is
  // through. Under `mutex`.
  std::optional<bravindle::LinkId> dialled_link_to(const bravindle::DestinationHash& dest);

  // Such a link that no resource send holds, claimed for the caller's. Under `mutex`.
  std::optional<bravindle::LinkId> claim_idle_dialled_link(const bravindle::DestinationHash& dest);

  // The reusable link of a send: any introduced one for the channel, an idle one claimed for a
  // resource. Under `mutex`.
  std::optional<bravindle::LinkId> reusable_link_to(const bravindle::DestinationHash& dest,
                                                    bool claim);

  // ---- paths and dials ----
  bool has_path(const MeshDestination& dest);

  // The path table as the no-route error lists it: at most 16 entries, then how many more.
  std::vector<std::string> known_paths();

  std::shared_ptr<mesh_state::DialGate> dial_gate_for(const bravindle::DestinationHash& dest);

  // A dial that had a path but never came up: at most twice per key id in 5 minutes.
  static void warn_dial_never_established(std::string_view key, std::chrono::seconds timeout);

  // The dial of one chosen candidate under a permit of its destination's gate. A dial that
  // waited behind others first takes a link one of them established.
  // With `claim` the link comes back claimed for the caller's resource send.
  bravindle::LinkId dial_task(std::string_view key, const DialCandidate& candidate,
                              bool candidate_has_path, std::chrono::seconds timeout,
                              mesh_state::DialGate& gate, bool claim);

  // The signing key of an announced destination, asking the network for a path and waiting for
  // the announce when none is known yet.
  std::array<std::uint8_t, 32> await_identity(const bravindle::DestinationHash& dest);

  bravindle::LinkId dial(std::string_view key, const DialCandidate& candidate,
                         bool candidate_has_path, std::chrono::seconds timeout, bool claim);

  // A scoped link to a derived address: recorded as dialled on the scoped plane before it is
  // established, identified once up, and nothing pushed on it (no announce, bundle or owner
  // binding: those would tie the scoped lane to this node's federation identity).
  bravindle::LinkId connect_scoped(std::string_view key, const MeshDestination& dest_bytes,
                                   const std::array<std::uint8_t, 32>& peer_key);

  std::optional<ScopedLinkLease> reserve_idle_scoped(const MeshDestination& member);

  // The scope lane's dial: one permit of the member address's gate, an idle scoped link that
  // came up while this dial waited, else a new scoped link listed for the member address.
  ScopedLinkLease scoped_dial_task(std::string_view key, const MeshDestination& member,
                                   const std::array<std::uint8_t, 32>& peer_key);

  // ---- link-up pushes ----
  // What a link this node dialled carries before anything else: the own announce, the build
  // bundle, the owner binding, each when there is one. A push that falls short is logged and
  // the link is used all the same: the peer binds this node from its announce instead.
  void push_on_dialled_link(const bravindle::LinkId& link);

  // A link a peer opened to this node: the bundle only. The own announce binds only the
  // identity its link proved to the receiver, and this end of an accepted link can prove none
  // (identifying is the dialler's step alone), so the dialler would refuse it on every link;
  // the dialler already holds this node's identity, the one it dialled. A link this node
  // dialled (its dial records it, and the node marks it as the initiator's, which covers a
  // dial that has not recorded it yet) gets its pushes from the dial, after it identified.
  void push_on_accepted_link(const bravindle::LinkId& link);

  // ---- the receive side ----
  // The destination a link belongs to: the one a peer opened it to, or, for a link this node
  // dialled (the node keeps none for those), the one the dial recorded.
  std::optional<bravindle::DestinationHash> link_destination(const bravindle::LinkId& link);

  // The peer a link resolves to: the key its identification or own announce bound it to, else
  // the peer whose binding names the link's destination. `self` when that is this node.
  struct Resolution {
    std::optional<std::string> claimed;
    bool self = false;
  };
  Resolution resolve_link(const bravindle::LinkId& link,
                          const std::optional<bravindle::DestinationHash>& dest);

  // The receive side's one choke point: a payload completes a frame, the frame's link resolves
  // to a peer, the frames this transport consumes itself are taken, and every other frame goes
  // on to inbound dispatch, attributed only to a peer that passes the attribution gate.
  void handle_inbound(const bravindle::LinkId& link, std::span<const std::uint8_t> payload,
                      const InboundSender& sender);

  AttributionContext attribution_context(EdgeMetrics* metrics);

  // The transport identity the remote end proved on the link, or none.
  std::optional<std::array<std::uint8_t, 64>> link_remote_identity(const bravindle::LinkId& link);

  // `peer`: the key the frame is attributed to after the gate; `claimed`: the key the link
  // resolved to before it, with which inbound dispatch may still take the self-authenticating
  // rows of a peer whose route has not reached this node yet. `scope`: the derived address the
  // link belongs to; it goes with the frame so the responder answers for the audience the
  // request arrived on.
  void deliver(const bravindle::LinkId& link, FrameBytes frame,
               const std::optional<std::string>& peer, const std::optional<std::string>& claimed,
               const std::optional<AddressBinding>& scope, const InboundSender& sender);

  std::optional<std::string> link_peer(const bravindle::LinkId& link);

  bool dialled(const bravindle::LinkId& link);

  std::optional<bool> plane_of(const bravindle::LinkId& link);

  // The installed scope table's entry for a link's destination, when it is a derived address.
  std::optional<AddressBinding> scope_entry_of(
      const std::optional<bravindle::DestinationHash>& dest);

  // Replication, own-announce and bundle frames ride identity-plane links only: on a scoped
  // link they would tie the lane to the sender's federation identity.
  void drop_identity_frame_on_scoped_link(const bravindle::LinkId& link,
                                          const std::optional<bravindle::DestinationHash>& dest,
                                          const std::optional<AddressBinding>& scope,
                                          std::span<const std::uint8_t> frame);

  void drop_self_attributed(const bravindle::LinkId& link, std::string_view key);

  // The own-announce frame a peer pushes first on a link it opened: it attributes the link to
  // the rooted peer whose destination it names, once the named destination is the one its keys
  // derive and, where this node heard the peer's announce, the keys are the announced ones.
  void take_own_announce(const bravindle::LinkId& link, std::span<const std::uint8_t> frame);

  // A link packet or channel message: every one carries a frame or a fragment of one; on a link
  // this node dialled these are the replies that come back on the request's link.
  void take_link_payload(const bravindle::LinkId& link, std::span<const std::uint8_t> data,
                         const InboundSender& sender);

  // The remote end proved a transport identity on the link: the link belongs to the peer bound
  // to that identity, or to the destination that identity names under this system's name.
  void take_identified(const bravindle::node_event::LinkIdentified& identified);

  // A resource the peer sent: the frame the node joined from its segments (a segment the node
  // passed on unjoined is dropped, the transport joins none itself); the node's proof of a
  // resource this node sent carries nothing to hand on.
  void take_resource(const bravindle::node_event::ResourceCompleted& done,
                     const InboundSender& sender);

  void on_event(const bravindle::NodeEvent& event, const InboundSender& sender);
};

}  // namespace fenra::edge::transport
