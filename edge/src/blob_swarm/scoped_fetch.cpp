/*
 * Requests one chunk from a holder at a scope-derived address and blocks until the answer, a
 * failure or the deadline. fetch_blob_chunk_scoped registers a waiter, chooses a carrier from the
 * path table, signs the request, sends it and passes the wait to await_chunk_answer. The waiter
 * goes in before the send so that a quick answer finds it, which means each failure before the
 * wait has to take it out again. A leased link is held across the wait and given back when the
 * fetch ends.
 */
#include "blob_swarm/scoped_fetch.hpp"

#include <algorithm>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/content_bodies.hpp"
#include "fenra/edge/envelope_signing.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/metrics.hpp"
#include "fenra/edge/sends.hpp"
#include "fenra/edge/transport/link_frames.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"

namespace fenra::edge::blob_swarm {
namespace {

namespace log = base::log;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "fenra_edge::blob_swarm";
// The most link messages a scoped frame takes over the channel; a larger one goes as a resource.
constexpr std::size_t kScopedChannelFragmentCap = 8;
constexpr auto kResourceStall = 30s;
constexpr auto kResourceHardCap = 120s;

// Takes the first mesh transport among the edge's transports. Null means there is none, which the
// fetch turns into a refusal instead of trying another transport.
std::shared_ptr<transport::MeshTransport> mesh_transport_of(const Edge& edge) {
  for (const auto& candidate : edge.transports())
    if (auto mesh = std::dynamic_pointer_cast<transport::MeshTransport>(candidate)) return mesh;
  return nullptr;
}

// The lease phase: the blackhole rules, the holder's transport key, a link to its derived
// address (an idle scoped link, else a scoped dial). Throws TransportError.
transport::ScopedLinkLease lease_link(transport::MeshTransport& transport,
                                      const ChunkHolder& holder) {
  // This runs first, so anything it throws ends the lease before a key lookup or a dial is spent
  // on the holder.
  transport::consult_blackholes(transport, holder.key_id);
  // The key is resolved before idle links are looked at, so a holder without a known transport key
  // fails even if a link to its address is idle.
  const auto peer_key = transport::peer_transport_key(transport, holder.key_id);
  if (!peer_key)
    throw TransportError::unreachable(
        "scope-native send: no transport identity resolved for destination_key_id=" +
        holder.key_id + " \u2014 cannot prove a link to its derived address (FenraEdge#499)");
  // The holder must carry a derived address; it is dereferenced without a test.
  const transport::MeshDestination& member = *holder.derived_address;
  if (auto idle = transport::reserve_idle_scoped_link(transport, member)) {
    log::trace(kTarget, "reusing an idle scoped link to this member address (FenraEdge#739)",
               {{"key_id", holder.key_id}, {"link", base::hex_encode(idle->link())}});
    return std::move(*idle);
  }
  return transport::scoped_dial_task(transport, holder.key_id, member, *peer_key);
}

// The send phase on the leased link. Throws TransportError.
void send_on_scoped_link(transport::MeshTransport& transport, const ChunkHolder& holder,
                         const transport::MeshLinkId& link, std::span<const std::uint8_t> frame) {
  // An oversized frame is refused before it is split, so nothing of it reaches the link.
  if (frame.size() > transport::kMaxMeshFrameBytes)
    throw TransportError::body_too_large(frame.size(), transport::kMaxMeshFrameBytes);
  const std::string link_hex = base::hex_encode(link);
  const auto fragments =
      transport::fragment_frame(frame, transport::channel_fragment_size(transport, link));
  // Eight fragments still go over the channel and nine go as a resource. A frame for which no
  // fragments come back also takes the resource path.
  if (fragments && fragments->size() <= kScopedChannelFragmentCap) {
    const transport::ChannelReport sent =
        transport::send_on_link_channel(transport, link, *fragments);
    if (!sent.stalled) {
      log::trace(kTarget, "scoped frame delivered as link PACKET(s), Channel-first (FenraEdge#739)",
                 {{"link", link_hex}, {"bytes", frame.size()}, {"fragments", sent.total}});
      return;
    }
    // After a stall the whole frame is sent again as a resource, not just the fragments that were
    // left over.
    log::debug(kTarget,
               "scoped Channel-first send stalled; trying the Resource path (FenraEdge#739)",
               {{"link", link_hex},
                {"fragments", sent.total},
                {"fragments_sent", sent.sent},
                {"stalled", *sent.stalled}});
  }
  // A link found dead here is no longer offered to the next send to this member address.
  const auto forget_if_dead = [&] {
    if (!transport::link_is_active(transport, link))
      transport::forget_scoped_link(transport, *holder.derived_address, link);
  };
  bool sent = false;
  try {
    // A false return without an exception also counts as a failed send and ends in the io error
    // below.
    sent =
        transport::send_resource_on_link(transport, link, frame, kResourceStall, kResourceHardCap);
  } catch (const TransportError&) {
    forget_if_dead();
    throw;
  }
  if (sent) return;
  forget_if_dead();
  throw TransportError::io("reticulum send_resource: transfer in progress");
}

}  // namespace

std::string path_choice_text(const PathChoice& choice) {
  switch (choice.kind) {
    case PathChoice::Kind::Direct:
      return "Direct { hops: " + std::to_string(choice.hops) + " }";
    case PathChoice::Kind::Forwarded:
      // The dash is for a Forwarded choice built without a next hop; choose_path fills it in for
      // each Forwarded choice it returns.
      return "Forwarded { hops: " + std::to_string(choice.hops) + ", next_hop: " +
             (choice.next_hop ? base::hex_encode(*choice.next_hop) : std::string("-")) + " }";
    case PathChoice::Kind::Unknown:
      break;
  }
  // Reached for Unknown, and for a value outside the enum too, since the switch has no default.
  return "Unknown";
}

std::string_view scoped_carrier_word(ScopedCarrier carrier) noexcept {
  return carrier == ScopedCarrier::IdentityLink ? "IdentityLink" : "DerivedAddress";
}

PathChoice choose_path(const std::vector<std::optional<transport::MeshPathEntry>>& entries) {
  // Every entry of this node's path table carries its route (a next hop or none), so each one
  // found is an item; the first minimum wins a tie in both walks.
  const transport::MeshPathEntry* direct = nullptr;
  // Entries of none, 4 hops through A, 2 through B and 2 through C give Forwarded with 2 hops
  // through B. Adding an entry with 1 hop turns the result into Direct, however many relayed
  // entries there are.
  const transport::MeshPathEntry* relayed = nullptr;
  for (const auto& entry : entries) {
    if (!entry) continue;
    if (entry->hops <= 1 && (!direct || entry->hops < direct->hops)) direct = &*entry;
    // An entry with one hop and a next hop is a candidate in both walks; it comes out as Direct
    // because that pointer is tested first.
    if (entry->next_hop && (!relayed || entry->hops < relayed->hops)) relayed = &*entry;
  }
  if (direct) return {PathChoice::Kind::Direct, direct->hops, std::nullopt};
  if (relayed) return {PathChoice::Kind::Forwarded, relayed->hops, relayed->next_hop};
  return {};
}

// The reasons are string literals, so the view in the result stays valid for as long as the
// program runs. They also serve as the keys of the carrier metric.
CarrierChoice carrier_for(const PathChoice& choice) noexcept {
  switch (choice.kind) {
    case PathChoice::Kind::Direct:
      return {ScopedCarrier::DerivedAddress, "send:derived_address"};
    case PathChoice::Kind::Forwarded:
      return {ScopedCarrier::IdentityLink, "send:identity_link"};
    case PathChoice::Kind::Unknown:
      break;
  }
  return {ScopedCarrier::DerivedAddress, "send:path_unknown_derived"};
}

// Each TransportError is rethrown as a Config EdgeError whose prefix names the phase that failed.
// Exceptions of other types pass through unchanged.
std::optional<transport::ScopedLinkLease> send_scope_native(transport::MeshTransport& transport,
                                                            const ChunkHolder& holder,
                                                            ScopedCarrier carrier,
                                                            std::span<const std::uint8_t> frame) {
  if (carrier == ScopedCarrier::IdentityLink) {
    try {
      (void)transport.send(holder.key_id, frame);
    } catch (const TransportError& e) {
      throw EdgeError::config(
          std::string("scope-native blob fetch send (identity-plane link, FenraEdge#718): ") +
          e.what());
    }
    return std::nullopt;
  }
  // Held in an optional so that the lease can leave its try block, be reset on a failed send, and
  // be returned to the caller on success.
  std::optional<transport::ScopedLinkLease> lease;
  try {
    lease.emplace(lease_link(transport, holder));
  } catch (const TransportError& e) {
    throw EdgeError::config(std::string("scope-native blob fetch lease: ") + e.what());
  }
  try {
    send_on_scoped_link(transport, holder, lease->link(), frame);
  } catch (const TransportError& e) {
    // Gives the link back before the new error is built and thrown.
    lease.reset();
    throw EdgeError::config(std::string("scope-native blob fetch send: ") + e.what());
  }
  return lease;
}

ChunkOutcome await_chunk_answer(const Edge& edge, const ChunkKey& key,
                                OneShot<ChunkOutcome>& waiter, std::chrono::milliseconds timeout,
                                std::string_view name) {
  // A negative timeout is treated as zero, which still picks up an answer that has already
  // arrived.
  std::optional<ChunkOutcome> outcome =
      waiter.wait_for(std::max(timeout, std::chrono::milliseconds(0)));
  if (outcome) return std::move(*outcome);
  // Tells a waiter that was closed without an answer from one that ran out of time; only the
  // second goes on to the cleanup below.
  if (waiter.closed_empty())
    throw EdgeError::config(std::string(name) + " channel closed before response");
  // Removal is by key: whatever waiter is registered under it now goes (a later request's
  // included), as the answer could no longer be told apart.
  if (auto registered = edge.take_chunk_waiter(key)) registered->close();
  // Closing comes before the last look. An answer that landed between the end of the wait and the
  // close is then still found by the zero-length wait, and none can slip in after it.
  waiter.close();
  if (std::optional<ChunkOutcome> late = waiter.wait_for(std::chrono::nanoseconds(0)))
    return std::move(*late);
  throw EdgeError::config(std::string(name) + " timeout after " + duration_text(timeout));
}

// The holder must have a derived address. Without a mesh transport the request is still signed and
// then refused, so a signing error is reported ahead of the missing transport.
ChunkOutcome fetch_blob_chunk_scoped(const Edge& edge, const ChunkHolder& holder,
                                     const records::Digest32& blob, const records::Digest32& chunk,
                                     std::chrono::milliseconds timeout) {
  const ChunkKey key{blob, chunk};
  OneShot<ChunkOutcome> waiter;
  edge.register_chunk_waiter(key, waiter);
  // Needed on each failure before the wait begins, or the key would keep a waiter that nobody
  // reads. From the wait on, await_chunk_answer does its own cleanup.
  const auto drop_waiter = [&] {
    if (auto registered = edge.take_chunk_waiter(key)) registered->close();
  };
  const std::shared_ptr<transport::MeshTransport> mesh = mesh_transport_of(edge);
  CarrierChoice choice;
  if (mesh) {
    std::vector<std::optional<transport::MeshPathEntry>> entries;
    // Destinations without a path are kept as empty entries, which choose_path skips. With no
    // destinations at all the choice is Unknown and the derived address is used.
    for (const auto& destination : transport::known_destinations(*mesh, holder.key_id))
      entries.push_back(transport::path_entry(*mesh, destination));
    const PathChoice path = choose_path(entries);
    choice = carrier_for(path);
    // Counted when the carrier is chosen, so a request that then fails to sign or send is
    // included.
    edge.metrics().blob_scoped_carriers.add(choice.reason);
    log::info(kTarget, "scoped fetch carrier chosen from the path table (VR 5.4.6, FenraEdge#718)",
              {{"event", "edge.blob_chunk_fetch.carrier"},
               {"holder", holder.key_id},
               {"blob_sha256", base::hex_encode(blob)},
               {"path", path_choice_text(path)},
               {"carrier", std::string(scoped_carrier_word(choice.carrier))},
               {"reason", std::string(choice.reason)}});
  }
  std::vector<std::uint8_t> bytes;
  try {
    records::BlobChunkFetch fetch{blob, chunk, std::nullopt, std::nullopt};
    // On the identity plane the request names the derived address it is meant for; on the
    // derived address itself the arrival says so.
    if (mesh && choice.carrier == ScopedCarrier::IdentityLink)
      fetch.scope_discriminator = holder.derived_address;
    bytes =
        build_signed_envelope(edge.signers(),
                              {holder.key_id, records::MessageType::BlobChunkFetch,
                               codecs::blob_chunk_fetch_value(fetch), std::nullopt, std::nullopt},
                              edge.config().max_body_bytes);
  } catch (...) {
    drop_waiter();
    throw;
  }
  if (!mesh) {
    drop_waiter();
    throw EdgeError::config(
        "scope-native blob fetch: holder '" + holder.key_id +
        "' resolved to a scope-derived address but this node has no Reticulum transport. HTTP "
        "and packet radio have no scope-derived destination plane, and shipping this request on "
        "the federation endpoint would re-collapse the context the address exists to separate — "
        "refusing (FenraEdge#499)");
  }
  // The lambda lets the lease be const and ties the catch to the send alone, so the waiter is
  // dropped here only for a failed send.
  const std::optional<transport::ScopedLinkLease> lease =
      [&]() -> std::optional<transport::ScopedLinkLease> {
    try {
      return send_scope_native(*mesh, holder, choice.carrier, bytes);
    } catch (...) {
      drop_waiter();
      throw;
    }
  }();
  // The lease, when one was taken, is given back as this returns or throws.
  return await_chunk_answer(edge, key, waiter, timeout, "fetch_blob_chunk_scoped");
}

}  // namespace fenra::edge::blob_swarm
