#pragma once

// The node core: the routing engine, the local destinations and the links, behind one lock
// that the driver holds around every call. Each operation ends with `on_packet_received`,
// which turns the engine's events into host events, hands link traffic to the link manager
// and returns one NodeOutput for the event loop to carry out. Nothing here blocks, waits,
// spawns or calls out to the host; every time is node milliseconds (`clock_now_ms` of the
// engine's clock) or whole node seconds derived from them.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bravindle/core/announce.hpp"
#include "bravindle/core/destination.hpp"
#include "bravindle/core/link.hpp"
#include "bravindle/core/resource.hpp"
#include "bravindle/core/transport.hpp"

namespace bravindle {

// Why a packet sent to a destination or on a link was not delivered.
enum class DeliveryError : std::uint8_t {
  Timeout = 0,
  LinkFailed = 1,
  InvalidProof = 2,
  LinkNotFound = 3,
  LinkNotActive = 4,
  PayloadTooLarge = 5,
  RequestNotFound = 6,
  EncryptionFailed = 7,
};

// The host events, one struct per variant, in the order of NodeEvent.
namespace node_event {
struct AnnounceReceived {
  ReceivedAnnounce announce;
  InterfaceId interface_index = 0;
};
struct PathFound {
  DestinationHash destination_hash;
  std::uint8_t hops = 0;
  InterfaceId interface_index = 0;
};
struct PathRequestReceived {
  DestinationHash destination_hash;
};
struct PathLost {
  DestinationHash destination_hash;
};
struct PacketReceived {
  DestinationHash destination;
  std::vector<std::uint8_t> data;
  InterfaceId interface_index = 0;
};
struct PacketDeliveryConfirmed {
  Hash16 packet_hash{};
};
struct DeliveryFailed {
  Hash16 packet_hash{};
  DeliveryError error = DeliveryError::Timeout;
};
struct LinkEstablished {
  LinkId link_id;
  DestinationHash destination_hash;
  bool is_initiator = false;
};
struct MessageReceived {
  LinkId link_id;
  std::vector<std::uint8_t> data;
  std::uint16_t msgtype = 0;
  std::uint16_t sequence = 0;
};
struct LinkDataReceived {
  LinkId link_id;
  std::vector<std::uint8_t> data;
};
struct LinkStale {
  LinkId link_id;
};
struct LinkRecovered {
  LinkId link_id;
};
struct ChannelRetransmit {
  LinkId link_id;
  std::uint16_t sequence = 0;
  std::uint8_t tries = 0;
};
struct LinkIdentified {
  LinkId link_id;
  Hash16 identity_hash{};
};
struct LinkClosed {
  LinkId link_id;
  DestinationHash destination_hash;
  LinkCloseReason reason = LinkCloseReason::Normal;
  bool is_initiator = false;
};
struct LinkRefused {
  DestinationHash destination_hash;
  std::uint64_t links = 0;
  std::uint64_t max = 0;
};
using AnnounceLearnedNotRelayed = bravindle::AnnounceLearnedNotRelayed;
using RelayDecided = bravindle::RelayDecided;
using AnnounceTransmitted = bravindle::AnnounceTransmitted;
struct PacketProofRequested {
  Hash32 packet_hash{};
  DestinationHash destination_hash;
  InterfaceId interface_index = 0;
  std::optional<Hash16> peer;
};
struct LinkProofRequested {
  LinkId link_id;
  Hash32 packet_hash{};
};
struct LinkDeliveryConfirmed {
  LinkId link_id;
  Hash32 packet_hash{};
};
struct LinkDeliveryFailed {
  LinkId link_id;
  Hash32 packet_hash{};
};
struct ResourceAdvertised {
  LinkId link_id;
  Hash32 resource_hash{};
  std::uint64_t transfer_size = 0;
  std::uint64_t data_size = 0;
};
struct ResourceTransferStarted {
  LinkId link_id;
  Hash32 resource_hash{};
  bool is_sender = false;
};
struct ResourceProgress {
  LinkId link_id;
  Hash32 resource_hash{};
  float progress = 0.0f;  // parts received (or sent at least once) over all parts
  std::uint64_t transfer_size = 0;
  std::uint64_t data_size = 0;
  bool is_sender = false;
};
struct ResourceCompleted {
  LinkId link_id;
  Hash32 resource_hash{};
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> metadata;
  std::uint32_t segment_index = 1;
  std::uint32_t total_segments = 1;
  bool is_sender = false;
  // The sender's: the payload this segment belongs to, by the hash send_resource returned for
  // it (its first segment's). Outcomes of one link's successive transfers reach the host later
  // than the core decided them, so only this tells whose outcome it is.
  std::optional<Hash32> first_segment_hash = std::nullopt;
};
struct ResourceFailed {
  LinkId link_id;
  Hash32 resource_hash{};
  ResourceError error;
  bool is_sender = false;
  std::optional<Hash32> first_segment_hash = std::nullopt;  // the sender's, as in ResourceCompleted
};
struct RequestReceived {
  LinkId link_id;
  DestinationHash destination_hash;  // the link's destination
  Hash16 request_id{};
  std::string path;  // the handler's path
  Hash16 path_hash{};
  std::vector<std::uint8_t> data;  // the encoded data value; empty for nil
  double requested_at = 0.0;       // the sender's timestamp, as sent
};
struct ResponseReceived {
  LinkId link_id;
  Hash16 request_id{};
  std::vector<std::uint8_t> response_data;            // the encoded response value
  std::optional<std::vector<std::uint8_t>> metadata;  // response resources with metadata only
};
struct RequestTimedOut {
  LinkId link_id;
  Hash16 request_id{};
};
struct InterfaceDown {
  InterfaceId interface_index = 0;
};
struct PeerCongested {
  InterfaceId interface_index = 0;
  bool congested = false;
  std::uint64_t shed_packets = 0;
};
// Why the driver dropped frames it had accepted for an interface: the dispatcher lost the
// interface, or the retry queue of a dead interface was purged.
enum class FrameDropReason : std::uint8_t { DispatchDisconnected, RetryQueuePurged };
// "DispatchDisconnected" or "RetryQueuePurged".
const char* debug_name(FrameDropReason reason) noexcept;
struct FramesDropped {
  std::uint64_t count = 0;
  InterfaceId interface_index = 0;
  FrameDropReason reason = FrameDropReason::DispatchDisconnected;
};
struct ControlPlaneOverflow {
  std::uint64_t dropped = 0;
};
struct CoreProcessorPanicked {
  std::string hook;  // "on_tick" or "on_event"
};
}  // namespace node_event

using NodeEvent = std::variant<
    node_event::AnnounceReceived, node_event::PathFound, node_event::PathRequestReceived,
    node_event::PathLost, node_event::PacketReceived, node_event::PacketDeliveryConfirmed,
    node_event::DeliveryFailed, node_event::LinkEstablished, node_event::MessageReceived,
    node_event::LinkDataReceived, node_event::LinkStale, node_event::LinkRecovered,
    node_event::ChannelRetransmit, node_event::LinkIdentified, node_event::LinkClosed,
    node_event::LinkRefused, node_event::AnnounceLearnedNotRelayed, node_event::RelayDecided,
    node_event::AnnounceTransmitted, node_event::PacketProofRequested,
    node_event::LinkProofRequested, node_event::LinkDeliveryConfirmed,
    node_event::LinkDeliveryFailed, node_event::ResourceAdvertised,
    node_event::ResourceTransferStarted, node_event::ResourceProgress,
    node_event::ResourceCompleted, node_event::ResourceFailed, node_event::RequestReceived,
    node_event::ResponseReceived, node_event::RequestTimedOut, node_event::InterfaceDown,
    node_event::PeerCongested, node_event::FramesDropped, node_event::ControlPlaneOverflow,
    node_event::CoreProcessorPanicked>;

// The variant names of the event fields' enumerations, as the events' debug form shows them.
const char* debug_name(DeliveryError error) noexcept;
const char* debug_name(LinkCloseReason reason) noexcept;
const char* debug_name(RelayOutcome outcome) noexcept;
const char* debug_name(AnnounceOccasion occasion) noexcept;

// The event's debug form: `InterfaceDown(3)`, or the variant name and its fields in braces
// (`PathLost { destination_hash: DestinationHash(..) }`), byte arrays as lists of decimal
// values, absent values as None. `alternate` spreads every field over its own line.
std::string debug_string(const NodeEvent& event, bool alternate = false);

struct NodeOutput {
  std::optional<std::uint64_t> next_deadline_ms;
  std::vector<TransportAction> actions;
  std::vector<NodeEvent> events;
};

// A packet this node sent on a link and whose proof it awaits.
struct LinkReceipt {
  Hash16 truncated_hash{};
  Hash32 packet_hash{};
  LinkId link_id;
  std::uint64_t deadline_ms = 0;
  std::optional<std::uint16_t> channel_sequence;
};

struct LinkRetryBudget {
  std::uint8_t retries_left = 0;
  std::uint8_t attempt = 1;
};

// A request awaiting its response on a link. It times out once `timeout_from_ms + timeout_ms`
// has passed; without a reference time (a response resource on its way) it never does.
struct PendingRequest {
  LinkId link_id;
  std::optional<std::uint64_t> timeout_from_ms;
  std::uint64_t timeout_ms = 0;
};

// Request and response payloads of this size or more do not travel, not even as a resource.
inline constexpr std::size_t kMaxRequestResourceBytes = 1048576;

// Who may call a request handler: nobody, everybody, or the peers that identified themselves
// on the link with one of the listed identity hashes.
struct RequestPolicy {
  enum class Kind : std::uint8_t { AllowNone, AllowAll, AllowList };
  Kind kind = Kind::AllowNone;
  std::vector<Hash16> allowed;  // AllowList only
};
struct RequestHandler {
  std::string path;
  RequestPolicy policy;
};
// Destination hash, then path hash: the key of the request-handler table.
using RequestHandlerKey = std::array<std::uint8_t, 32>;
RequestHandlerKey request_handler_key(const DestinationHash& destination, const Hash16& path_hash);
// SHA-256 of the path's bytes, cut to 16 bytes.
Hash16 request_path_hash(std::string_view path);

// What a link holds of resource transfers: at most one each way, an advertisement the host
// has not decided on yet, and the proofs this node sent, by the full hash of their packet.
struct LinkResources {
  std::optional<IncomingResource> incoming;
  std::optional<OutgoingResource> outgoing;
  // The rest of a payload that travels as several segments; set while `outgoing` is one of them.
  std::optional<SegmentPlan> outgoing_plan;
  std::optional<ResourceAdvertisement> pending_advertisement;
  std::map<Hash32, std::vector<std::uint8_t>> proof_cache;
};

// Strategy bytes of a link for advertised resources.
inline constexpr std::uint8_t kResourceAcceptNone = 0;
inline constexpr std::uint8_t kResourceAcceptAll = 1;
inline constexpr std::uint8_t kResourceAcceptApp = 2;

struct StdNodeCore {
  explicit StdNodeCore(TransportSettings settings = {}, const StorageCaps& caps = {});

  TransportEngine transport;
  RandomSource random = secure_random;

  std::map<DestinationHash, Destination> destinations;
  std::map<LinkId, Link> links;
  std::map<LinkId, LinkId> link_id_aliases;           // earlier id -> current id
  std::map<LinkId, LinkId> link_id_backward_aliases;  // current id -> first id the host knew
  std::map<LinkId, LinkRetryBudget> link_retry_budget;
  std::vector<LinkReceipt> link_receipts;
  std::map<Hash16, PendingRequest> pending_requests;
  std::map<RequestHandlerKey, RequestHandler> request_handlers;
  std::map<Hash32, Hash16> outgoing_request_resources;  // resource hash -> request id
  std::map<Hash32, Hash16> incoming_request_resources;

  // Identities learned from announces, by destination.
  std::map<DestinationHash, Identity> known_identities;
  bool known_identities_changed = false;
  std::uint64_t identities_learned = 0;

  // Per-interface time allowances of resource transfers, milliseconds; copied onto links.
  std::map<InterfaceId, std::uint64_t> per_part_time_ms;
  std::map<InterfaceId, std::uint64_t> base_time_ms;

  std::optional<std::uint64_t> keepalive_override;
  std::optional<std::uint64_t> link_cap;
  // Further messages the host can take now; absent: no limit. Set by the driver.
  std::optional<std::uint64_t> host_sink_budget;
  std::uint64_t channel_refused_count = 0;
  std::uint64_t channel_refused_logged_at_ms = 0;
  std::uint64_t rx_ring_dropped_count = 0;
  std::uint64_t rx_ring_dropped_logged_at_ms = 0;

  std::vector<NodeEvent> node_events;

  // Resource transfers by link; an entry goes with its link.
  std::map<LinkId, LinkResources> link_resources;
  // The largest transfer size of one incoming segment this node takes, and the receive window
  // mode handed to every incoming transfer.
  std::uint64_t max_resource_size = 16ull << 20;
  std::uint8_t resource_window_mode = 0;

  // Node time of the tick's last discovery path-request sweep.
  std::uint64_t last_discovery_retry_ms = 0;

  // The probe responder and remote management destinations, in registration order, which the
  // tick announces itself every two hours; the next cycle is due at
  // `next_management_announce_ms`, absent until the first one is registered.
  std::vector<DestinationHash> management_destinations;
  std::optional<std::uint64_t> next_management_announce_ms;
  // Answers yes for a destination that the node must not announce on its own.
  std::function<bool(const DestinationHash&)> announce_predicate;

  std::uint64_t now_ms() const { return transport.now_ms(); }
};

// Registers a local destination; its hash becomes one of the engine's local hashes.
void register_destination(StdNodeCore& core, Destination destination);
// Registers one of the node's management destinations; the first of them sets the first
// management announce cycle 15 to 20 seconds ahead.
void register_management_destination(StdNodeCore& core, Destination destination);

// The collection step every operation ends with.
NodeOutput on_packet_received(StdNodeCore& core);

// Announces one local destination now on every interface, with `app_data` or the destination's
// own; the packed announce is cached. DestinationNotFound for a hash that is not registered.
Result<NodeOutput, AnnounceError> announce_destination(
    StdNodeCore& core, const DestinationHash& destination,
    std::optional<std::span<const std::uint8_t>> app_data = std::nullopt);
// On an interface that has just come up: fresh announces of the local destinations whose
// announce is cached (explicit-hash ones and those the exclusion hook names left out), then the
// cached announces of local clients' destinations, unchanged, on that interface alone.
NodeOutput reannounce_on_interface(StdNodeCore& core, InterfaceId interface);
// The same pass aimed at one peer of the interface (none: the interface's own send), with the
// node time the caller read; gives the number of announces queued and collects no output.
std::size_t reannounce_on_interface(StdNodeCore& core, InterfaceId interface,
                                    const std::optional<Hash16>& peer, std::uint64_t now_ms);

// The spacing of announce passes for peers that come up: at most one pass per peer every
// 15 minutes, over a fixed table of 32 peers. Owned by one event loop.
struct PeerAnnounceLimiter {
  static constexpr std::size_t kSlots = 32;
  static constexpr std::uint64_t kSpacingMs = 900'000;
  struct Slot {
    bool used = false;
    Hash16 peer{};
    std::uint64_t last = 0;
  };
  std::array<Slot, kSlots> slots{};
};

// A peer came up on `interface`: unless the clock cannot be trusted (`clock_ok` false) or the
// peer had a pass less than 15 minutes ago, re-announce on that interface for that peer and
// give the core's output; a withheld pass gives an empty output and changes nothing in the core.
NodeOutput announce_on_peer_up(StdNodeCore& core, PeerAnnounceLimiter& limiter,
                               InterfaceId interface, const Hash16& peer, std::uint64_t now_ms,
                               bool clock_ok);
// The earliest node time at which a timer of the periodic tick falls due.
std::optional<std::uint64_t> next_deadline(const StdNodeCore& core);

// The node's side of losing an interface: the engine forgets everything it learnt through it
// (one PathLost per lost path, in destination order), then InterfaceDown closes the output,
// after any event queued before.
NodeOutput interface_down(StdNodeCore& core, InterfaceId interface);

// Feeds one received frame to the engine and collects the output.
NodeOutput receive_frame(StdNodeCore& core, InterfaceId interface,
                         std::span<const std::uint8_t> frame);

// --- link manager ---
// `packet_hash` is the full hash of the packet's bytes as received, when the engine has it;
// without it the packet is packed again and hashed where a handler needs the hash.
void handle_link_packet(StdNodeCore& core, const Packet& packet,
                        const std::optional<Hash32>& packet_hash, std::uint64_t now_ms,
                        InterfaceId interface);
void send_link_packet(StdNodeCore& core, const LinkId& link_id, std::span<const std::uint8_t> raw);
void remove_link(StdNodeCore& core, const LinkId& link_id);
void close_link_bookkeeping(StdNodeCore& core, const LinkId& link_id, LinkCloseReason reason,
                   bool is_initiator, const DestinationHash& destination_hash);
void confirm_rtt_by_inbound(std::map<LinkId, Link>& links, const LinkId& link_id);
void recover_from_stale(StdNodeCore& core, const LinkId& link_id, std::uint64_t now_s);
// Logs the refusal and queues LinkRefused.
void refuse_link_budget(StdNodeCore& core, const DestinationHash& destination);
void register_channel_receipt(std::vector<LinkReceipt>& receipts, std::span<const std::uint8_t> raw,
                              const LinkId& link_id, std::uint16_t sequence, std::uint64_t now_ms);
// max(1, rtt_us / 1000), or 500 without a measured RTT.
std::uint64_t link_rtt_ms(const Link& link);
// The current id of a link the host may know under an earlier one.
LinkId resolve_link_id(const StdNodeCore& core, const LinkId& link_id);

// --- resources on links, run with the core locked ---
void on_resource_advertisement(StdNodeCore& core, const LinkId& link_id,
                               std::span<const std::uint8_t> payload, std::uint64_t now_ms,
                               std::uint64_t now_s);
void on_resource_part(StdNodeCore& core, const LinkId& link_id,
                      std::span<const std::uint8_t> payload, std::uint64_t now_ms,
                      std::uint64_t now_s);
void on_resource_hashmap_update(StdNodeCore& core, const LinkId& link_id,
                                std::span<const std::uint8_t> payload, std::uint64_t now_ms,
                                std::uint64_t now_s);
// `initiator`: ResourceIcl (the sender gave up); else ResourceRcl (the receiver refused).
void on_resource_cancel(StdNodeCore& core, const LinkId& link_id, bool initiator);
void on_cache_request(StdNodeCore& core, const LinkId& link_id,
                      std::span<const std::uint8_t> payload, std::uint64_t now_s);
void handle_resource_request(StdNodeCore& core, const LinkId& link_id,
                             std::span<const std::uint8_t> payload, std::uint64_t now_ms,
                             std::uint64_t now_s);
// A ResourcePrf proof packet's payload on a link: closes the outgoing segment it proves and
// advertises the next one of a split payload.
void on_resource_proof(StdNodeCore& core, const LinkId& link_id,
                       std::span<const std::uint8_t> payload, std::uint64_t now_s);
// Flags 0x0F for context None, else 0x2F; hops 0; link id; context byte; payload in the clear.
// None unless the link is Active.
std::optional<std::vector<std::uint8_t>> build_link_proof_packet(
    const Link& link, std::span<const std::uint8_t> payload, PacketContext context);
void refresh_request_timeouts(StdNodeCore& core, const LinkId& link_id, std::uint64_t now_ms);
// Reports the link's transfers as failed with LinkClosed and drops what the link held of them.
void fail_link_transfers(StdNodeCore& core, const LinkId& link_id);
// The tick's resource sweep: re-advertising, re-requesting, proof queries and timeouts.
void sweep_link_resources(StdNodeCore& core, std::uint64_t tick_start_ms);

// Host operations: advertises `data` (split into segments above the segment limit) on the link;
// the resource hash of its first segment. LinkNotActive for an unknown or inactive link,
// TransferInProgress while the link has an outgoing transfer.
Result<Hash32, ResourceError> send_resource(StdNodeCore& core, const LinkId& link_id,
                                            std::vector<std::uint8_t> data,
                                            std::optional<std::vector<std::uint8_t>> metadata,
                                            bool compress);
// Gives up the link's outgoing transfer: ResourceIcl to the peer, ResourceFailed (Cancelled)
// to the host. NoPendingResource when there is none.
std::optional<ResourceError> cancel_outgoing_resource(StdNodeCore& core, const LinkId& link_id);
// The same, only while the link's outgoing transfer is `resource` or a later segment of the
// payload `resource` began: a sender that gave up waiting frees the link without ending a
// transfer another sender started on it since. NoPendingResource otherwise.
std::optional<ResourceError> cancel_outgoing_resource(StdNodeCore& core, const LinkId& link_id,
                                                      const Hash32& resource);
// The host's decision on an advertisement the AcceptApp strategy parked on the link: taken, the
// transfer starts as under AcceptAll; refused, the slot is emptied and nothing is sent (the
// sender's timeouts end its side). NoPendingResource when nothing is parked; the creation error
// when the transfer cannot be made.
std::optional<ResourceError> decide_pending_resource(StdNodeCore& core, const LinkId& link_id,
                                                     bool accept);
// Sets the link's strategy byte for advertised resources; false for an unknown link.
bool set_resource_strategy(StdNodeCore& core, const LinkId& link_id, std::uint8_t strategy);

// --- requests, responses and identify on links, run with the core locked ---
void on_request_packet(StdNodeCore& core, const LinkId& link_id,
                       std::span<const std::uint8_t> payload, const Hash32& packet_hash,
                       std::uint64_t now_s);
void dispatch_request(StdNodeCore& core, const LinkId& link_id, const Hash16& request_id,
                      std::span<const std::uint8_t> plain);
void on_response_packet(StdNodeCore& core, const LinkId& link_id,
                        std::span<const std::uint8_t> payload, std::uint64_t now_s);
void match_response(StdNodeCore& core, const LinkId& link_id, std::span<const std::uint8_t> plain);
// A response payload, [request id as a 16-byte bin, response value], split into the request id
// and the raw bytes of the value (what follows the value is ignored); none when it is not one.
struct ResponsePayload {
  Hash16 request_id{};
  std::vector<std::uint8_t> response;
};
std::optional<ResponsePayload> read_response_payload(std::span<const std::uint8_t> payload);
// A completed response resource: matched without metadata by the response payload it holds,
// with metadata by its advertised request id, against a pending request on any link. True when
// it was matched (the pending request gone, ResponseReceived queued).
bool match_response_resource(StdNodeCore& core, const LinkId& link_id,
                             std::span<const std::uint8_t> data,
                             const std::optional<std::vector<std::uint8_t>>& metadata,
                             const std::optional<std::vector<std::uint8_t>>& advertised_id);
void on_link_identify(StdNodeCore& core, const LinkId& link_id,
                      std::span<const std::uint8_t> payload, std::uint64_t now_s);
// Removes the pending requests whose time ran out before `tick_start_ms`; RequestTimedOut each.
void sweep_request_timeouts(StdNodeCore& core, std::uint64_t tick_start_ms);

// The request payload: fixarray 3, requested_at as float64, the path hash as bin8, then the
// encoded data value (nil when `data` is empty).
std::vector<std::uint8_t> pack_request(double requested_at, const Hash16& path_hash,
                                       std::span<const std::uint8_t> data);
// The response payload: fixarray 2, the request id as bin8, the encoded value unchanged.
std::vector<std::uint8_t> pack_response(const Hash16& request_id,
                                        std::span<const std::uint8_t> value);

// Host operations. A handler replaces the one registered before under the same key.
void register_request_handler(StdNodeCore& core, const DestinationHash& destination,
                              std::string path, RequestPolicy policy);
// Sends a request for `path` on an Active link this node opened or accepted: one Request packet
// when the payload fits the link MDU, else a request resource. `data` is one encoded value
// (empty: nil). The request id; the response or RequestTimedOut follows as an event.
// RequestError for the link and the encoding; ResourceError when the request resource cannot be
// made (ResourceTooLarge from kMaxRequestResourceBytes, TransferInProgress).
Result<Hash16, std::variant<RequestError, ResourceError>> send_request(
    StdNodeCore& core, const LinkId& link_id, std::string_view path,
    std::span<const std::uint8_t> data, std::uint64_t timeout_ms, double requested_at);
// The response's two forms; the driver tries the packet first, the resource after
// PayloadTooLarge.
std::optional<RequestError> send_link_response_packet(StdNodeCore& core, const LinkId& link_id,
                                                      const Hash16& request_id,
                                                      std::span<const std::uint8_t> value);
std::optional<ResourceError> send_link_response_resource(StdNodeCore& core, const LinkId& link_id,
                                                         const Hash16& request_id,
                                                         std::span<const std::uint8_t> value);
// Proves `identity` (with its private keys) to the far end of a link this node opened.
std::optional<LinkError> identify_on_link(StdNodeCore& core, const LinkId& link_id,
                                          const Identity& identity);

// --- periodic tick ---
void transport_tick(NodeOutput& out, StdNodeCore& core);

// --- host operations, run with the core locked ---
// Opens an outgoing link; TableFull when the link cap is reached.
Result<LinkId, LinkError> connect_link(StdNodeCore& core, const DestinationHash& destination,
                                       std::span<const std::uint8_t, 32> signing_key);
// Closes a link from this side: a close packet to the peer, then LinkClosed with Normal.
std::optional<LinkError> close_link(StdNodeCore& core, const LinkId& link_id);

// One attempt of a stream send of one frame as a channel message of type 0.
struct StreamSent {};
struct StreamNotFound {};
struct StreamNotSendable {};
struct StreamBusy {};
struct StreamPaced {
  std::uint64_t until_ms = 0;
};
using StreamAttempt =
    std::variant<StreamSent, StreamNotFound, StreamNotSendable, StreamBusy, StreamPaced>;
StreamAttempt link_stream_attempt(StdNodeCore& core, const LinkId& link_id,
                                  std::span<const std::uint8_t> frame);

}  // namespace bravindle
