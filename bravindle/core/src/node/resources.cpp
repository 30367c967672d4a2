// Resource transfers on links: the receiving side (advertisements, parts, hashmap updates,
// proofs and their cache), the sending side (part requests, proofs, split payloads), the
// cancellations of both, the tick's sweep of their timers and the host's send.
//
// The transfer logic lives in the resource state machines; this file finds the link, checks
// its state, seals and opens link tokens, keeps the per-link slots and turns outcomes into
// packets and host events. Everything runs with the node core locked by the caller. A transfer
// being worked on is taken out of its slot and put back afterwards, so no handler sees it twice.

#include <algorithm>
#include <cstdio>
#include <future>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "bravindle/core/token.hpp"
#include "bravindle/core/node.hpp"
#include "node/common.hpp"

namespace bravindle {

using namespace node_detail;

namespace {

// Four bytes give eight hex digits, which keeps the diagnostic in on_resource_part within its
// fixed buffer.
std::string hex8(const Hash32& h) { return to_hex(std::span<const std::uint8_t>(h.data(), 4)); }

// The link MDU (largest plaintext of one encrypted packet) and the part size for a new incoming
// transfer; 0 when the MTU leaves no room.
std::uint64_t incoming_link_mdu(std::uint32_t mtu) {
  // 84 is the first MTU that leaves one whole 16-byte block: (84 - 68) / 16 = 1, giving 15. Below
  // that the formula would wrap around, so 0 is returned. An MTU of 500 leaves 432, which is 27
  // blocks, and gives 431.
  if (mtu < 84) return 0;
  return ((mtu - 68) / 16) * 16 - 1;
}
// An MTU of 500 gives parts of 464 bytes. The test keeps the unsigned subtraction from wrapping
// for an MTU under 36.
std::uint64_t incoming_part_size(std::uint32_t mtu) { return mtu < 36 ? 0 : mtu - 36; }

Link* active_link(StdNodeCore& core, const LinkId& id) {
  const auto it = core.links.find(id);
  if (it == core.links.end() || it->second.state != LinkState::Active) return nullptr;
  return &it->second;
}

void mark_activity(Link& link, std::uint64_t now_s) {
  link.last_inbound_s = now_s;
  link.has_inbound = true;
}

// Seals `plain` with the link's token under `context` and sends it; false when it cannot be built.
bool send_sealed(StdNodeCore& core, Link& link, std::span<const std::uint8_t> plain,
                 ContextKind context, std::uint64_t now_s) {
  // Does not look at the link's state; callers make sure it is Active. On failure neither the
  // outbound time nor anything else on the link is changed here.
  auto packet = link_encrypt(link, plain, PacketContext(context), core.random);
  if (!packet) return false;
  link.last_outbound_s = now_s;
  send_link_packet(core, link.link_id, packet.value());
  return true;
}

float progress_of(const IncomingResource& r) {
  // A resource without parts counts as finished, which also avoids dividing by zero. Three of four
  // parts present gives 0.75.
  if (r.parts.empty()) return 1.0f;
  const auto filled = static_cast<std::uint64_t>(
      std::count_if(r.parts.begin(), r.parts.end(), [](const auto& p) { return p.has_value(); }));
  return static_cast<float>(static_cast<double>(filled) / static_cast<double>(r.parts.size()));
}

// The link id the host knows this link under.
LinkId host_link_id(const StdNodeCore& core, const LinkId& id) {
  // An id without an alias is already the one the host knows.
  const auto it = core.link_id_backward_aliases.find(id);
  return it == core.link_id_backward_aliases.end() ? id : it->second;
}

// Creates the incoming transfer from an accepted advertisement and sends its first request.
std::optional<ResourceError> accept_advertisement(StdNodeCore& core, Link& link,
                                                 LinkResources& slots,
                                                 const ResourceAdvertisement& adv,
                                                 std::uint64_t now_ms, std::uint64_t now_s,
                                                 std::optional<Hash16> response_to) {
  // Everything that can fail runs before the slot is written: creating the transfer, then sealing
  // its first request. An error therefore leaves the slot empty and queues no event, and the link
  // can take another advertisement.
  auto created =
      IncomingResource::create(adv, incoming_link_mdu(link.mtu), incoming_part_size(link.mtu),
                               now_ms, core.max_resource_size, core.resource_window_mode);
  if (!created.ok()) {
    log::debug(kLinkManagement, "Failed to create IncomingResource: " + created.error().display());
    return created.error();
  }
  auto [resource, request] = std::move(created).value();
  auto packet = link_encrypt(link, request, PacketContext(ContextKind::ResourceReq), core.random);
  if (!packet) {
    log::debug(kLinkManagement, "Failed to build REQ packet: " + packet.error().display());
    return ResourceError(ResourceError::Kind::LinkNotActive);
  }
  slots.incoming = std::move(resource);
  link.last_outbound_s = now_s;
  send_link_packet(core, link.link_id, packet.value());
  core.node_events.emplace_back(
      node_event::ResourceTransferStarted{link.link_id, adv.resource_hash, false});
  // Set only for a response resource. The request's clock is stopped while its response arrives,
  // since sweep_request_timeouts skips entries without a start time; the transfer's own timers
  // take over. The table entry ties the resource to its request for the later cleanup.
  if (response_to) {
    core.incoming_request_resources[adv.resource_hash] = *response_to;
    if (const auto p = core.pending_requests.find(*response_to); p != core.pending_requests.end())
      p->second.timeout_from_ms.reset();
  }
  return std::nullopt;
}

// Starts compressing segment k of the plan on a thread of its own. The thread holds the payload
// and the result's shared state; nothing else of the node. Without a thread the segment is
// compressed when its turn comes, as if never started.
void pack_ahead(SegmentPlan& plan, std::uint32_t k) {
  plan.ahead.reset();
  // A segment number past the last one is normal here: advertise_segment always asks for the one
  // after its own.
  if (k > plan.total_segments || !plan.compression_allowed) return;
  const auto [start, end] = plan.window(k);
  // The window's end is exclusive, so the segment has end - start bytes. The future of a
  // packaged_task does not block when destroyed, so a cancelled plan can be dropped while the
  // detached thread is still working.
  std::packaged_task<std::optional<std::vector<std::uint8_t>>()> task(
      [payload = plan.payload, start = start, end = end, allowed = plan.compression_allowed] {
        return pack_segment_data(ByteView(*payload).subspan(start, end - start), allowed);
      });
  // The future must be taken before the task is moved into the thread.
  auto packed = task.get_future();
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error&) {
    return;
  }
  plan.ahead = SegmentPlan::PackedAhead{k, std::move(packed)};
}

// The hash the host knows the link's outgoing transfer by: its payload's first segment's, which
// a single resource (segmented or not) carries itself. Read before the slot is emptied.
Hash32 outgoing_payload_hash(const LinkResources& slots) {
  if (slots.outgoing_plan && slots.outgoing_plan->first_segment_hash)
    return *slots.outgoing_plan->first_segment_hash;
  // Without a recorded first segment the hash comes from the outgoing slot, which must therefore
  // be filled.
  return slots.outgoing->resource_hash;
}

// Builds and advertises segment k of the link's outgoing plan into its outgoing slot, then
// starts on the next segment's compression while this one is in flight.
std::optional<ResourceError> advertise_segment(StdNodeCore& core, Link& link, LinkResources& slots,
                                               std::uint32_t k, std::uint64_t now_ms,
                                               std::uint64_t now_s) {
  // The plan must exist. On an error it is left in place with the outgoing slot unfilled, and the
  // callers drop the plan.
  SegmentPlan& plan = *slots.outgoing_plan;
  // Waits under the core lock for whatever of the compression is still running; building here
  // would hold the lock longer.
  std::optional<std::optional<std::vector<std::uint8_t>>> packed;
  // A result prepared for another segment is of no use and is discarded below. The outer optional
  // says whether a prepared result is available; the inner one is what pack_segment_data returned,
  // which may itself be empty. build_plan_segment gets a null pointer when nothing was prepared.
  if (plan.ahead && plan.ahead->segment == k) {
    try {
      // Rethrows here whatever the worker thread threw. Running out of memory there costs only the
      // head start, because packed stays empty.
      packed = plan.ahead->packed.get();
    } catch (const std::bad_alloc&) {
      // Compressed again below, as if it had never been started.
    }
  }
  plan.ahead.reset();
  auto built = build_plan_segment(plan, k, link, now_ms, core.random, packed ? &*packed : nullptr);
  if (!built.ok()) return built.error();
  OutgoingResource resource = std::move(built).value();
  auto packet = link_encrypt(link, resource.advertisement, PacketContext(ContextKind::ResourceAdv),
                             core.random);
  if (!packet) return ResourceError(ResourceError::Kind::LinkNotActive);
  // Remembered for the rest of the payload: later segments have hashes of their own, but the
  // host's events go on carrying this one through outgoing_payload_hash.
  if (k == 1) plan.first_segment_hash = resource.resource_hash;
  plan.next_segment = k + 1;
  core.node_events.emplace_back(
      node_event::ResourceTransferStarted{link.link_id, resource.resource_hash, true});
  slots.outgoing = std::move(resource);
  link.last_outbound_s = now_s;
  send_link_packet(core, link.link_id, packet.value());
  pack_ahead(plan, k + 1);
  return std::nullopt;
}

}  // namespace

// Lays out 2 header bytes, the 16-byte link id, the context byte and the payload in the clear, 19
// bytes ahead of the payload. Nothing random goes in, so both ends build identical bytes for the
// same proof. The proof cache relies on that: the sender can compute the hash the receiver filed
// its proof under.
std::optional<std::vector<std::uint8_t>> build_link_proof_packet(
    const Link& link, std::span<const std::uint8_t> payload, PacketContext context) {
  if (link.state != LinkState::Active) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(19 + payload.size());
  out.push_back(context.kind() == ContextKind::None ? 0x0F : 0x2F);
  out.push_back(0x00);
  out.insert(out.end(), link.link_id.bytes.begin(), link.link_id.bytes.end());
  out.push_back(context.byte());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Restarts the clocks that are running for this link, so resource traffic on it postpones the
// timeout of its requests. A request without a start time stays stopped: its own resource is not
// yet proved, or its response is already arriving.
void refresh_request_timeouts(StdNodeCore& core, const LinkId& link_id, std::uint64_t now_ms) {
  for (auto& [id, pending] : core.pending_requests) {
    if (pending.link_id == link_id && pending.timeout_from_ms)
      pending.timeout_from_ms = now_ms;
  }
}

namespace {
// Whether any request handler is registered on the destination: the handler table is keyed by
// destination hash first, so its entries for one destination lie together.
bool serves_requests(const StdNodeCore& core, const DestinationHash& destination) {
  // A zero path hash makes the smallest key this destination can have, so lower_bound lands on its
  // first handler if there is one.
  const RequestHandlerKey first = request_handler_key(destination, Hash16{});
  const auto it = core.request_handlers.lower_bound(first);
  // When the destination has no handler the search stops at the next destination's entry or at the
  // end, so the prefix still has to be compared.
  return it != core.request_handlers.end() &&
         std::equal(destination.bytes.begin(), destination.bytes.end(), it->first.begin());
}
}  // namespace

void on_resource_advertisement(StdNodeCore& core, const LinkId& link_id,
                               std::span<const std::uint8_t> payload, std::uint64_t now_ms,
                               std::uint64_t now_s) {
  Link* link = active_link(core, link_id);
  if (!link) return;
  mark_activity(*link, now_s);
  LinkResources& slots = core.link_resources[link_id];
  // A link takes one incoming transfer at a time, and an advertisement waiting for the host's
  // decision holds the place too. The first one is kept, and the sender's repeats of it end here
  // as well.
  if (slots.incoming || slots.pending_advertisement) {
    log::debug(kLinkManagement, "Resource ADV on link with active resource, ignoring");
    return;
  }
  if (payload.size() < 64) {
    log::debug(kLinkManagement, "Resource ADV decryption failed");
    return;
  }
  const auto plain = link_decrypt(*link, payload);
  if (!plain) {
    log::debug(kLinkManagement, "Resource ADV decryption failed");
    return;
  }
  auto decoded = decode_advertisement(plain.value());
  if (!decoded.ok()) {
    log::debug(kLinkManagement, "Resource ADV parse failed");
    return;
  }
  const ResourceAdvertisement adv = std::move(decoded).value();
  const bool request_or_response = adv.flags.is_request || adv.flags.is_response;
  // Requests and responses must arrive in one segment: a request's id is the hash of its whole
  // payload, and on_resource_part matches a response only when it is single.
  if (request_or_response &&
      (adv.flags.split || adv.segment_index != 1 || adv.total_segments != 1)) {
    log::debug(kLinkManagement, "Split request/response Resources are unsupported",
               {{"segment", adv.segment_index}, {"total", adv.total_segments}});
    return;
  }
  if (adv.request_id && adv.flags.is_request) {
    // Taken whatever the link's strategy, but only by a destination that serves requests: which
    // handler, and so which policy, decides once it is whole. One without handlers would only
    // buffer the peer's bytes to drop them.
    if (!serves_requests(core, link->destination_hash)) {
      log::debug(kLinkManagement, "Request Resource for a destination without request handlers, "
                 "rejected", {{"link", hex(link_id)}});
      return;
    }
    accept_advertisement(core, *link, slots, adv, now_ms, now_s, std::nullopt);
  } else if (adv.request_id && adv.flags.is_response) {
    std::optional<Hash16> request;
    // Only an id of 16 bytes that is pending on this same link counts. Responses bypass the link's
    // strategy, so this check is what stops a peer from pushing data nobody asked for.
    if (adv.request_id->size() == 16) {
      Hash16 id{};
      std::copy(adv.request_id->begin(), adv.request_id->end(), id.begin());
      if (const auto p = core.pending_requests.find(id);
          p != core.pending_requests.end() && p->second.link_id == link_id) {
        request = id;
      }
    }
    if (!request) {
      log::trace(kLinkManagement, "Response Resource has no matching pending request, ignoring",
                 {{"link", hex(link_id)}});
      return;
    }
    accept_advertisement(core, *link, slots, adv, now_ms, now_s, request);
  } else {
    switch (link->resource_strategy) {
      case kResourceAcceptNone:
        log::trace(kLinkManagement, "Resource ADV rejected (strategy=AcceptNone)");
        break;
      // Nothing is sent to the peer yet. The stored advertisement waits for
      // decide_pending_resource, which starts the transfer or drops it.
      case kResourceAcceptApp:
        core.node_events.emplace_back(node_event::ResourceAdvertised{
            link_id, adv.resource_hash, adv.transfer_size, adv.data_size});
        slots.pending_advertisement = adv;
        break;
      // Any strategy value other than the two above accepts at once.
      default:
        accept_advertisement(core, *link, slots, adv, now_ms, now_s, std::nullopt);
        break;
    }
  }
  // Reached also when the strategy turned the advertisement down, but not by the early returns
  // above.
  refresh_request_timeouts(core, link_id, now_ms);
}

void on_resource_part(StdNodeCore& core, const LinkId& link_id,
                      std::span<const std::uint8_t> payload, std::uint64_t now_ms,
                      std::uint64_t now_s) {
  const auto it = core.links.find(link_id);
  if (it == core.links.end()) return;
  Link& link = it->second;
  if (link.state != LinkState::Active) {
    log::debug(kLinkManagement, "RESOURCE_PART_DROP",
               {{"reason", "link_not_active"},
                {"link", hex(link_id)},
                {"state", link_state_name(link.state)}});
    return;
  }
  mark_activity(link, now_s);
  LinkResources& slots = core.link_resources[link_id];
  if (!slots.incoming) {
    log::debug(kLinkManagement, "Resource data but no incoming resource");
    return;
  }
  // The slot stays empty unless a case puts the transfer back. Accepted, Request and Ignored do
  // so; Complete does not, which frees the link for the next advertisement whether assembly
  // succeeds or fails.
  IncomingResource resource = std::move(*slots.incoming);
  slots.incoming.reset();
  // A completed request or unmatched response goes on after the timeout refresh.
  std::optional<std::vector<std::uint8_t>> request_data;
  std::optional<std::vector<std::uint8_t>> response_data;
  Hash16 request_id{};
  // The part is passed on as received, without opening a link token. The link key comes into play
  // only in assemble, once all parts are there.
  PartOutcome outcome = receive_part(resource, payload, now_ms);
  switch (outcome.kind) {
    case PartOutcome::Kind::Accepted:
      slots.incoming = std::move(resource);
      break;
    case PartOutcome::Kind::Request: {
      // The event's values are copied out first, because the move on the next lines empties
      // resource.
      const float progress = progress_of(resource);
      const node_event::ResourceProgress event{link_id,           resource.resource_hash,
                                               progress,          resource.transfer_size,
                                               resource.data_size, false};
      slots.incoming = std::move(resource);
      core.node_events.emplace_back(event);
      auto packet =
          link_encrypt(link, outcome.request, PacketContext(ContextKind::ResourceReq), core.random);
      // The transfer is already back in its slot, so a request that could not be built does not
      // end it; the receiver timer in sweep_link_resources can ask again.
      if (!packet) {
        log::debug(kLinkManagement, "Resource REQ packet build failed on link " + hex(link_id) +
                                        ": " + packet.error().debug());
      } else {
        link.last_outbound_s = now_s;
        send_link_packet(core, link_id, packet.value());
      }
      break;
    }
    case PartOutcome::Kind::Ignored: {
      char line[96];
      std::snprintf(line, sizeof line,
                    "Received resource part with no matching hash (rh=%s, len=%zu)",
                    hex8(resource.resource_hash).c_str(), payload.size());
      slots.incoming = std::move(resource);
      log::debug(kLinkManagement, line);
      break;
    }
    case PartOutcome::Kind::Complete: {
      const auto key = link.link_key ? std::span<const std::uint8_t>(link.link_key->data(), 64)
                                     : std::span<const std::uint8_t>();
      auto assembled = assemble(resource, key);
      // No proof is sent for data that did not assemble, so the sender does not take it as
      // delivered. The transfer is not put back, and the host hears of the failure.
      if (!assembled.ok()) {
        log::debug(kLinkManagement, "Resource assembly failed: " + assembled.error().display());
        core.node_events.emplace_back(node_event::ResourceFailed{
            link_id, resource.resource_hash, assembled.error(), false});
        break;
      }
      const auto proof = resource_proof_payload(resource.resource_hash, *resource.proof);
      if (auto packet = build_link_proof_packet(link, proof, PacketContext(ContextKind::ResourcePrf))) {
        // Filed under the hash of the whole proof packet, because that is what a cache request
        // names. If this proof is lost the sender can have it sent again through on_cache_request.
        slots.proof_cache[full_packet_hash(*packet)] = *packet;
        link.last_outbound_s = now_s;
        send_link_packet(core, link_id, *packet);
      }
      link.completed_resource_bytes += resource.data_size;
      AssembledResource done = std::move(assembled).value();
      const bool single = resource.total_segments == 1 && resource.segment_index == 1;
      // A single-segment response is first offered to its pending request. When it is taken the
      // host gets a ResponseReceived event and no ResourceCompleted. When it is not, done is still
      // intact for the cases below.
      if (resource.flags.is_response && single &&
          match_response_resource(core, link_id, done.data, done.metadata, resource.request_id)) {
        break;
      }
      // A request does not appear to the host as a completed resource. Its data is kept for
      // dispatch_request, which checks handler and policy now that the path can be read.
      if (resource.request_id && resource.flags.is_request) {
        // The request id of a request that travelled as a resource covers its whole payload.
        request_data = std::move(done.data);
        request_id = truncated_hash(sha256(*request_data));
        break;
      }
      // Copied and not moved, because the event below takes the data as well.
      if (resource.request_id && resource.flags.is_response) response_data = done.data;
      core.node_events.emplace_back(node_event::ResourceCompleted{
          link_id, resource.resource_hash, std::move(done.data),
          done.metadata.value_or(std::vector<std::uint8_t>{}), resource.segment_index,
          resource.total_segments, false});
      break;
    }
  }
  refresh_request_timeouts(core, link_id, now_ms);
  // Run last, when the slot is settled and the timeouts are refreshed.
  if (request_data) dispatch_request(core, link_id, request_id, *request_data);
  if (response_data) match_response(core, link_id, *response_data);
}

void on_resource_hashmap_update(StdNodeCore& core, const LinkId& link_id,
                                std::span<const std::uint8_t> payload, std::uint64_t now_ms,
                                std::uint64_t now_s) {
  Link* link = active_link(core, link_id);
  if (!link) return;
  mark_activity(*link, now_s);
  const auto plain = link_decrypt(*link, payload);
  if (!plain) {
    log::debug(kLinkManagement, "Resource HMU decryption failed");
    return;
  }
  LinkResources& slots = core.link_resources[link_id];
  if (!slots.incoming) {
    log::debug(kLinkManagement, "Resource HMU but no incoming resource");
    return;
  }
  // Updates the transfer in its slot and yields the next part request. An update that cannot be
  // processed is dropped and the transfer stays as it is in the slot, subject to its timers.
  auto request = handle_hashmap_update(*slots.incoming, now_ms, plain.value());
  if (!request.ok()) {
    log::debug(kLinkManagement, "Resource HMU processing failed: " + request.error().display());
    return;
  }
  send_sealed(core, *link, request.value(), ContextKind::ResourceReq, now_s);
}

// initiator tells which end of the transfer gave up: true means its sender did, so our incoming
// side ends; false means its receiver turned it down, so our outgoing side ends. Nothing is sent
// back, and a cancel for an empty slot is ignored.
void on_resource_cancel(StdNodeCore& core, const LinkId& link_id, bool initiator) {
  const auto it = core.link_resources.find(link_id);
  if (it == core.link_resources.end()) return;
  LinkResources& slots = it->second;
  if (initiator) {
    if (!slots.incoming) return;
    const Hash32 hash = slots.incoming->resource_hash;
    slots.incoming.reset();
    core.node_events.emplace_back(node_event::ResourceFailed{
        link_id, hash, ResourceError(ResourceError::Kind::Cancelled), false});
  } else {
    if (!slots.outgoing) return;
    const Hash32 hash = slots.outgoing->resource_hash;
    // Must be read before the two resets, since it looks at both the plan and the slot.
    const Hash32 first_segment = outgoing_payload_hash(slots);
    slots.outgoing.reset();
    slots.outgoing_plan.reset();
    core.node_events.emplace_back(node_event::ResourceFailed{
        link_id, hash, ResourceError(ResourceError::Kind::RejectedByRemote), true, first_segment});
  }
}

void on_cache_request(StdNodeCore& core, const LinkId& link_id,
                      std::span<const std::uint8_t> payload, std::uint64_t now_s) {
  const auto it = core.links.find(link_id);
  if (it == core.links.end()) return;
  Link& link = it->second;
  mark_activity(link, now_s);
  // The payload is the bare 32-byte hash of the proof packet wanted, not a sealed token.
  if (payload.size() != 32) {
    log::debug(kLinkManagement, "CacheRequest with invalid length",
               {{"link", hex(link_id)}, {"len", payload.size()}});
    return;
  }
  Hash32 hash{};
  std::copy(payload.begin(), payload.end(), hash.begin());
  const auto slots = core.link_resources.find(link_id);
  const auto cached = slots == core.link_resources.end() ? nullptr : &slots->second.proof_cache;
  // Without slots cached is null and hit is a placeholder iterator. The test below looks at cached
  // first, so the placeholder is never compared.
  const auto hit = cached ? cached->find(hash) : decltype(cached->find(hash)){};
  if (!cached || hit == cached->end()) {
    log::debug(kLinkManagement, "CacheRequest for unknown hash",
               {{"link", hex(link_id)}, {"hash", to_hex(hash)}});
    return;
  }
  log::debug(kLinkManagement, "Re-sending cached resource proof", {{"link", hex(link_id)}});
  // Sent from a copy, so sending does not depend on the cache entry staying in place.
  const std::vector<std::uint8_t> copy = hit->second;
  link.last_outbound_s = now_s;
  send_link_packet(core, link_id, copy);
}

void handle_resource_request(StdNodeCore& core, const LinkId& link_id,
                             std::span<const std::uint8_t> payload, std::uint64_t now_ms,
                             std::uint64_t now_s) {
  const auto it = core.links.find(link_id);
  if (it == core.links.end()) return;
  Link& link = it->second;
  std::optional<OutgoingResource> none;
  const auto slots = core.link_resources.find(link_id);
  std::optional<OutgoingResource>& slot =
      slots == core.link_resources.end() ? none : slots->second.outgoing;
  ServedRequest served = handle_request(slot, link, payload, now_ms, now_s, core.random);
  if (served.error || !slot) return;
  // Queued ahead of sending the packets; progress is optional, and a request served without it
  // yields no event.
  if (served.progress) {
    core.node_events.emplace_back(node_event::ResourceProgress{
        link_id, slot->resource_hash, *served.progress, slot->transfer_size, slot->data_size, true});
  }
  for (const auto& packet : served.packets) send_link_packet(core, link_id, packet);
  link.last_outbound_s = now_s;
}

void on_resource_proof(StdNodeCore& core, const LinkId& link_id,
                       std::span<const std::uint8_t> payload, std::uint64_t now_s) {
  const auto it = core.links.find(link_id);
  const auto slots = core.link_resources.find(link_id);
  if (it == core.links.end() || slots == core.link_resources.end() ||
      !slots->second.outgoing) {
    if (it != core.links.end()) log::debug(kNode, "Resource proof but no outgoing resource");
    return;
  }
  Link& link = it->second;
  mark_activity(link, now_s);
  LinkResources& s = slots->second;
  OutgoingResource& resource = *s.outgoing;
  // The first 32 bytes name the resource the proof is for. A late proof, for instance a repeat for
  // the previous segment, is ignored and does not disturb the current one.
  if (payload.size() < 32 ||
      !std::equal(resource.resource_hash.begin(), resource.resource_hash.end(), payload.begin())) {
    log::debug(kNode, "Resource proof for another resource, ignoring");
    return;
  }
  // Copies, because resource refers into the slot that is reset further down, while the events
  // still need the hashes.
  const Hash32 hash = resource.resource_hash;
  const Hash32 first_segment = outgoing_payload_hash(s);
  auto checked = validate_proof(resource, payload);
  // A proof that names this resource but does not validate ends the whole payload, plan included;
  // later segments are not tried.
  if (!checked.ok()) {
    log::debug(kNode, "Resource proof validation failed: " + checked.error().display());
    s.outgoing_plan.reset();
    s.outgoing.reset();
    core.node_events.emplace_back(
        node_event::ResourceFailed{link_id, hash, checked.error(), true, first_segment});
    return;
  }
  // Read before the slot is emptied, which ends the lifetime of resource.
  const std::uint32_t index = resource.segment_index;
  const std::uint32_t total = resource.total_segments;
  link.completed_resource_bytes = sat_add(link.completed_resource_bytes, resource.data_size);
  s.outgoing.reset();
  // The host hears of a split payload once, when its last segment is proved.
  const auto completed = [&](std::uint32_t i, std::uint32_t l) {
    core.node_events.emplace_back(
        node_event::ResourceCompleted{link_id, hash, {}, {}, i, l, true, first_segment});
  };
  // Requests and responses are sent without a plan, so their proof completes them at once.
  if (!s.outgoing_plan) return completed(index, total);
  // With a plan of 3 segments the proofs of 1 and 2 go on to the next segment below, and the proof
  // of 3 reports completion as 3 of 3.
  if (index >= s.outgoing_plan->total_segments) {
    const std::uint32_t segments = s.outgoing_plan->total_segments;
    s.outgoing_plan.reset();
    return completed(segments, segments);
  }
  const std::uint32_t next = index + 1;
  // Refills the outgoing slot just emptied. On failure the slot stays empty, the plan is dropped
  // and the host gets one failure under the hash of the segment proved last, along with the first
  // segment's.
  if (auto error = advertise_segment(core, link, s, next, core.now_ms(), now_s)) {
    log::debug(kNode, "Failed to build resource segment " + std::to_string(next) + ": " +
                          error->display());
    log::debug(kNode, "Resource segment advance failed: " + error->display() +
                          "; reporting failure");
    s.outgoing_plan.reset();
    core.node_events.emplace_back(
        node_event::ResourceFailed{link_id, hash, *error, true, first_segment});
  }
}

// Reports both directions as failed and then forgets everything kept for the link: slots, plan,
// waiting advertisement and cached proofs. The hashes are read from the entry, so the erase has to
// come last. The events carry the id the host knows, which may differ from link_id.
void fail_link_transfers(StdNodeCore& core, const LinkId& link_id) {
  const auto it = core.link_resources.find(link_id);
  if (it == core.link_resources.end()) return;
  const LinkId host_id = host_link_id(core, link_id);
  const ResourceError closed(ResourceError::Kind::LinkClosed);
  if (it->second.outgoing) {
    core.node_events.emplace_back(
        node_event::ResourceFailed{host_id, it->second.outgoing->resource_hash, closed, true,
                                   outgoing_payload_hash(it->second)});
  }
  if (it->second.incoming) {
    core.node_events.emplace_back(
        node_event::ResourceFailed{host_id, it->second.incoming->resource_hash, closed, false});
  }
  core.link_resources.erase(it);
}

void sweep_link_resources(StdNodeCore& core, std::uint64_t tick_start_ms) {
  if (core.link_resources.empty()) return;
  const std::uint64_t now_s = tick_start_ms / 1000;
  // The ids are collected first, and link and slots are looked up afresh on each round, so the
  // loop holds no iterator into the tables while it sends and changes slots.
  std::vector<LinkId> ids;
  for (const auto& [id, slots] : core.link_resources) {
    if (slots.outgoing || slots.incoming) ids.push_back(id);
  }
  for (const LinkId& id : ids) {
    const auto l = core.links.find(id);
    const auto s = core.link_resources.find(id);
    if (l == core.links.end() || s == core.link_resources.end()) continue;
    Link& link = l->second;
    LinkResources& slots = s->second;
    // Microseconds to whole milliseconds, at least 1, so that a fast link at 300 us gives 1 and
    // not 0. A link without a measured round trip is taken as 500 ms.
    const std::uint64_t rtt = link.rtt_us ? std::max<std::uint64_t>(*link.rtt_us / 1000, 1) : 500;
    // Retransmissions go out on a Stale link too, whereas new transfers need an Active one.
    const bool sendable = link.state == LinkState::Active || link.state == LinkState::Stale;
    // A timer's retransmission: sealed and sent while the link can carry it, else the retry is
    // spent and the reason logged.
    const auto retransmit = [&](ByteView payload, ContextKind kind, std::string_view what) {
      auto packet = sendable ? link_encrypt(link, payload, PacketContext(kind), core.random)
                             : Result<std::vector<std::uint8_t>, LinkError>(
                                   Err{LinkError(LinkError::Kind::InvalidState)});
      if (packet) {
        link.last_outbound_s = now_s;
        send_link_packet(core, id, packet.value());
      } else {
        log::warn(kLinkManagement, "link_mgr: resource " + std::string(what) +
                                       " retransmit on link <" + hex(id) + "> built nothing (" +
                                       packet.error().debug() + ", state " +
                                       link_state_name(link.state) + "); the retry is spent unsent");
      }
    };
    if (slots.outgoing) {
      const ResourceTickAction action = resource_tick(*slots.outgoing, tick_start_ms, rtt);
      switch (action.kind) {
        case ResourceTickAction::Kind::Idle:
          break;
        case ResourceTickAction::Kind::ResendAdvertisement:
          retransmit(action.bytes, ContextKind::ResourceAdv, "ADV");
          break;
        // The sender is still waiting for its proof. It builds the proof packet it expects, hashes
        // it and asks the peer to send the packet filed under that hash. The query is 2 + 16 + 1 +
        // 32 = 51 bytes and is not sealed.
        case ResourceTickAction::Kind::QueryProofCache: {
          // build_link_proof_packet returns nothing unless the link is Active, and its result is
          // dereferenced below.
          if (link.state != LinkState::Active) break;
          const auto proof = build_link_proof_packet(
              link, action.bytes, PacketContext(ContextKind::ResourcePrf));
          const Hash32 h = full_packet_hash(*proof);
          std::vector<std::uint8_t> query{0x2C, 0x00};
          query.insert(query.end(), id.bytes.begin(), id.bytes.end());
          query.push_back(PacketContext(ContextKind::CacheRequest).byte());
          query.insert(query.end(), h.begin(), h.end());
          link.last_outbound_s = now_s;
          send_link_packet(core, id, query);
          break;
        }
        case ResourceTickAction::Kind::Failed: {
          const Hash32 hash = slots.outgoing->resource_hash;
          const Hash32 first_segment = outgoing_payload_hash(slots);
          slots.outgoing.reset();
          slots.outgoing_plan.reset();
          // The peer is told only over an Active link. The local side has given up already, so the
          // result of the send does not matter.
          if (link.state == LinkState::Active)
            send_sealed(core, link, hash, ContextKind::ResourceIcl, now_s);
          core.node_events.emplace_back(node_event::ResourceFailed{
              id, hash, ResourceError(ResourceError::Kind::Timeout), true, first_segment});
          break;
        }
      }
    }
    if (slots.incoming) {
      // The link's measured timings feed the receiver's timer. It either stays quiet, asks again
      // for parts or gives up; on giving up no packet is sent and just the host is told.
      const ReceiverTick action = receiver_tick(*slots.incoming, tick_start_ms, rtt,
                                                link.per_part_time_ms, link.base_time_ms);
      if (action.kind == ReceiverTick::Kind::Request) {
        retransmit(action.request, ContextKind::ResourceReq, "REQ");
      } else if (action.kind == ReceiverTick::Kind::Failed) {
        const Hash32 hash = slots.incoming->resource_hash;
        slots.incoming.reset();
        core.node_events.emplace_back(node_event::ResourceFailed{
            id, hash, ResourceError(ResourceError::Kind::Timeout), false});
      }
    }
  }
}

// Sends host data as a plan of one or more segments. Only the first is advertised here;
// on_resource_proof advances the rest as each one is proved. The data is moved into the plan,
// which therefore has to live until the last proof.
Result<Hash32, ResourceError> send_resource(StdNodeCore& core, const LinkId& requested,
                                            std::vector<std::uint8_t> data,
                                            std::optional<std::vector<std::uint8_t>> metadata,
                                            bool compress) {
  const LinkId id = resolve_link_id(core, requested);
  Link* link = active_link(core, id);
  if (!link || !link->link_key) return Err{ResourceError(ResourceError::Kind::LinkNotActive)};
  LinkResources& slots = core.link_resources[id];
  // One outgoing transfer per link, shared with requests and responses sent as resources. Between
  // the segments of a split payload on_resource_proof refills the slot before it returns, so the
  // link does not look free halfway.
  if (slots.outgoing) return Err{ResourceError(ResourceError::Kind::TransferInProgress)};
  slots.outgoing_plan = SegmentPlan::create(std::move(data), std::move(metadata), compress);
  const std::uint64_t now_ms = core.now_ms();
  if (auto error = advertise_segment(core, *link, slots, 1, now_ms, now_ms / 1000)) {
    slots.outgoing_plan.reset();
    return Err{*error};
  }
  // This is the first segment's hash, by which the host can later cancel the payload whatever
  // segment is in flight.
  return slots.outgoing->resource_hash;
}

std::optional<ResourceError> cancel_outgoing_resource(StdNodeCore& core, const LinkId& requested) {
  const LinkId id = resolve_link_id(core, requested);
  const auto s = core.link_resources.find(id);
  if (s == core.link_resources.end() || !s->second.outgoing)
    return ResourceError(ResourceError::Kind::NoPendingResource);
  const Hash32 hash = s->second.outgoing->resource_hash;
  const Hash32 first_segment = outgoing_payload_hash(s->second);
  s->second.outgoing.reset();
  s->second.outgoing_plan.reset();
  // Telling the peer is optional: if the link is no longer Active the local transfer is cancelled
  // all the same and the host still gets its event.
  if (Link* link = active_link(core, id)) {
    send_sealed(core, *link, hash, ContextKind::ResourceIcl, core.now_ms() / 1000);
  }
  core.node_events.emplace_back(node_event::ResourceFailed{
      id, hash, ResourceError(ResourceError::Kind::Cancelled), true, first_segment});
  return std::nullopt;
}

// Cancels only if the hash names what is being sent now, so a late call for a finished transfer
// cannot hit the one that followed it.
std::optional<ResourceError> cancel_outgoing_resource(StdNodeCore& core, const LinkId& requested,
                                                      const Hash32& resource) {
  const auto s = core.link_resources.find(resolve_link_id(core, requested));
  if (s == core.link_resources.end() || !s->second.outgoing)
    return ResourceError(ResourceError::Kind::NoPendingResource);
  // Either hash will do: that of the segment in flight or that of the first segment, which
  // send_resource returned. While segment 3 is being sent the first segment's hash still matches
  // through the plan.
  const bool ours = s->second.outgoing->resource_hash == resource ||
                    (s->second.outgoing_plan && s->second.outgoing_plan->first_segment_hash == resource);
  if (!ours) return ResourceError(ResourceError::Kind::NoPendingResource);
  return cancel_outgoing_resource(core, requested);
}

std::optional<ResourceError> decide_pending_resource(StdNodeCore& core, const LinkId& requested,
                                                     bool accept) {
  const LinkId id = resolve_link_id(core, requested);
  const auto s = core.link_resources.find(id);
  if (s == core.link_resources.end() || !s->second.pending_advertisement)
    return ResourceError(ResourceError::Kind::NoPendingResource);
  // Taken out before the decision is acted on, so each advertisement is decided once. A second
  // call gets NoPendingResource, even when accepting failed.
  const ResourceAdvertisement adv = std::move(*s->second.pending_advertisement);
  s->second.pending_advertisement.reset();
  // A refusal sends nothing to the peer; it just frees the place for another advertisement.
  if (!accept) return std::nullopt;
  Link* link = active_link(core, id);
  if (!link) return ResourceError(ResourceError::Kind::LinkNotActive);
  const std::uint64_t now_ms = core.now_ms();
  // The incoming slot is free here, because on_resource_advertisement takes no other advertisement
  // while one is waiting.
  auto error = accept_advertisement(core, *link, s->second, adv, now_ms, now_ms / 1000, std::nullopt);
  refresh_request_timeouts(core, id, now_ms);
  return error;
}

bool set_resource_strategy(StdNodeCore& core, const LinkId& requested, std::uint8_t strategy) {
  const auto it = core.links.find(resolve_link_id(core, requested));
  if (it == core.links.end()) return false;
  // Read when an advertisement arrives, so a transfer already running or waiting for a decision is
  // not affected. Requests and responses do not consult it.
  it->second.resource_strategy = strategy;
  return true;
}

}  // namespace bravindle
