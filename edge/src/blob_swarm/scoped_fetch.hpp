#pragma once

// The chunk request to a holder reached at a scope-derived address. The path table decides the
// carrier: the derived address itself when the holder is a direct neighbour (or nothing is
// known), the holder's identity-plane link, naming the derived address inside the request, when
// the path to it goes through a relay. A scoped request never goes to the federation address.
//
// Threads: any thread, any number at once; the calls block on the link, the send and the wait.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/edge/blob_swarm/swarm.hpp"
#include "fenra/edge/transport/scoped_links.hpp"

namespace fenra::edge::blob_swarm {

// What the path table says about a scoped holder.
struct PathChoice {
  enum class Kind : std::uint8_t { Direct, Forwarded, Unknown };
  Kind kind = Kind::Unknown;
  std::uint8_t hops = 0;                               // Direct, Forwarded
  std::optional<transport::MeshDestination> next_hop;  // Forwarded
  bool operator==(const PathChoice&) const = default;
};
// "Direct { hops: 1 }", "Forwarded { hops: 2, next_hop: <32 hex digits> }", "Unknown".
std::string path_choice_text(const PathChoice& choice);

enum class ScopedCarrier : std::uint8_t { DerivedAddress, IdentityLink };
std::string_view scoped_carrier_word(ScopedCarrier carrier) noexcept;

// The path entries of the holder's destinations, in the transport's order (none: no entry):
// a direct path (0 or 1 hop, the fewest, the earliest on a tie) is Direct; else the relayed
// entry with the fewest hops (the earliest on a tie) is Forwarded; else Unknown.
PathChoice choose_path(const std::vector<std::optional<transport::MeshPathEntry>>& entries);

// Direct -> DerivedAddress "send:derived_address"; Forwarded -> IdentityLink
// "send:identity_link"; Unknown -> DerivedAddress "send:path_unknown_derived".
struct CarrierChoice {
  ScopedCarrier carrier = ScopedCarrier::DerivedAddress;
  std::string_view reason;
};
CarrierChoice carrier_for(const PathChoice& choice) noexcept;

// Sends the signed request on the carrier: on the identity plane through the transport's send,
// on the derived address over a leased scoped link (an idle one reused, else dialled), the
// channel first when the frame takes at most eight messages, else (or when the channel stalls)
// as a resource. Returns the lease the fetch holds until its answer; none on the identity
// plane. Throws EdgeError (Config): "scope-native blob fetch send (identity-plane link,
// FenraEdge#718): {}", "scope-native blob fetch lease: {}", "scope-native blob fetch send: {}"
// around the transport's error; the lease is given back on every failure.
std::optional<transport::ScopedLinkLease> send_scope_native(transport::MeshTransport& transport,
                                                            const ChunkHolder& holder,
                                                            ScopedCarrier carrier,
                                                            std::span<const std::uint8_t> frame);

// fetch_blob_chunk for a holder with a derived address.
ChunkOutcome fetch_blob_chunk_scoped(const Edge& edge, const ChunkHolder& holder,
                                     const records::Digest32& blob, const records::Digest32& chunk,
                                     std::chrono::milliseconds timeout);

}  // namespace fenra::edge::blob_swarm

namespace fenra::edge::blob_swarm {

// The wait of a chunk request whose waiter is registered under `key`: the answer (taken even
// when the deadline has also passed); Config "{name} channel closed before response" when a
// later request replaced the waiter; Config "{name} timeout after {}" at the deadline, which
// removes whatever waiter the key holds then.
ChunkOutcome await_chunk_answer(const Edge& edge, const ChunkKey& key,
                                OneShot<ChunkOutcome>& waiter, std::chrono::milliseconds timeout,
                                std::string_view name);

}  // namespace fenra::edge::blob_swarm
