#pragma once

// Scoped links of the mesh transport: links this node dials to a peer's scope-derived address.
// A derived address is never announced, so only a directly attached neighbour answers it; the
// links to it stay apart from the identity-plane links of the federation (each link's plane is
// fixed when it is dialled, and a plain send never rides a scoped link). A scoped send holds its
// link by a lease for as long as its request is out; an idle scoped link is reused by the next
// send to the same member address.
//
// Threads: any thread, any number at once. Scoped dials are serialized by the transport's
// scoped dial lock and bounded per destination by the destination's dial gate; no table lock
// is held across a wait.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/edge/transport/link_waits.hpp"
#include "fenra/edge/transport/peer_bindings.hpp"

namespace fenra::edge::transport {

class MeshTransport;

using MeshLinkId = std::array<std::uint8_t, 16>;

// How long a scoped dial waits for the derived destination to answer: a fixed value, not the
// plain dial's path-dependent one (the default of MeshTransportConfig::waits.scoped_establish).
inline constexpr std::chrono::seconds kScopedEstablishWait{5};

// The destinations the transport knows for a key id, in dial-candidate order.
std::vector<MeshDestination> known_destinations(const MeshTransport& transport,
                                                std::string_view key_id);

// The node's path to a destination: its hop count and, when it goes through a relay, the next
// hop. None without a path-table entry.
struct MeshPathEntry {
  std::uint8_t hops = 0;
  std::optional<MeshDestination> next_hop;
  bool operator==(const MeshPathEntry&) const = default;
};
std::optional<MeshPathEntry> path_entry(const MeshTransport& transport,
                                        const MeshDestination& destination);

// Consults the blackhole rules for every destination known for the key id; throws the
// consult's TransportError (PeerBlackholed, or the store's failure).
void consult_blackholes(const MeshTransport& transport, std::string_view key_id);

// The Ed25519 key of the peer's transport identity: the first destination known for the key id
// that carries the key (or whose announce the node holds). None when no destination yields one.
std::optional<std::array<std::uint8_t, 32>> peer_transport_key(const MeshTransport& transport,
                                                               std::string_view key_id);

// Opens a scoped link to `destination` (a derived address of `key_id`) with the peer's transport
// key, waits the configured scoped establishment wait for it and identifies this node's transport
// identity on it. The link is recorded as a dialled link on the scoped plane before it is
// established. Throws TransportError: Io "reticulum connect (scoped): {}"; NoRouteToPeer (has_path
// false, the known-paths summary) when the destination did not answer, after the error log that
// says why nothing else is tried; Io "reticulum identify_link (scoped): {}".
MeshLinkId connect_scoped(MeshTransport& transport, std::string_view key_id,
                          const MeshDestination& destination,
                          const std::array<std::uint8_t, 32>& peer_key);

// A live, unleased scoped link to the member address, leased to the caller; none when there is
// no such link.
std::optional<ScopedLinkLease> reserve_idle_scoped_link(MeshTransport& transport,
                                                        const MeshDestination& member);

// The dial of a scope lane: under the transport's scoped dial lock and a permit of the
// destination's dial gate, an idle scoped link that came up meanwhile, else a new one
// (connect_scoped) listed among the member address's scoped links. Returns the lease on it.
// Throws connect_scoped's errors, Io "dial gate closed: {}" when the transport stops first.
ScopedLinkLease scoped_dial_task(MeshTransport& transport, std::string_view key_id,
                                 const MeshDestination& destination,
                                 const std::array<std::uint8_t, 32>& peer_key);

// The payload one channel message carries on the link; 0 when the transport has no such link.
std::size_t channel_fragment_size(const MeshTransport& transport, const MeshLinkId& link);

// How far the link's channel took a frame's fragments: all of them (and the peer proved them),
// or `sent` of `total` and why it stopped.
struct ChannelReport {
  std::size_t sent = 0;
  std::size_t total = 0;
  std::optional<std::string> stalled;
};
ChannelReport send_on_link_channel(MeshTransport& transport, const MeshLinkId& link,
                                   const std::vector<std::vector<std::uint8_t>>& fragments);

// Sends the frame as a resource over the link; true once the peer proved it, false when the
// link already carries an outgoing resource. Throws the resource send's TransportError.
bool send_resource_on_link(MeshTransport& transport, const MeshLinkId& link,
                           std::span<const std::uint8_t> frame,
                           std::chrono::milliseconds stall_timeout,
                           std::chrono::milliseconds hard_cap);

// Whether the node holds the link in the active state.
bool link_is_active(const MeshTransport& transport, const MeshLinkId& link);

// Drops the link from the member address's scoped links (a dead link found by a send).
void forget_scoped_link(MeshTransport& transport, const MeshDestination& member,
                        const MeshLinkId& link);

// The links leased now and the scoped links listed for a member address, in order: what a
// caller (and a test) reads to see that a send gave its lease back.
std::vector<MeshLinkId> leased_scoped_links(const MeshTransport& transport);
std::vector<MeshLinkId> scoped_links_to(const MeshTransport& transport,
                                        const MeshDestination& member);
// The plane recorded for a link: true scoped, false identity plane, none when not recorded.
std::optional<bool> link_plane(const MeshTransport& transport, const MeshLinkId& link);

}  // namespace fenra::edge::transport
