#pragma once

// The two ends of a resource transfer as state machines over one link.
//
// Sender: build_resource_segment makes an OutgoingResource (compressed, sealed into a transfer
// body, cut into parts, hashed into a hashmap, advertised); handle_request answers each part
// request with part packets and, when the receiver ran out of map hashes, the next hashmap
// segment; resource_tick says what its timeouts ask for; validate_proof closes it.
//
// Receiver: IncomingResource::create takes a decoded advertisement and answers the first part
// request; receive_part, handle_hashmap_update and receiver_tick move it on window by window;
// assemble opens, checks and proves the whole.
//
// Nothing here sends, sleeps or locks: every operation takes the time and returns the bytes to
// send. The node core owns one outgoing and one incoming resource per link and calls these
// under its lock; a resource is touched only by the thread holding it. The one exception is the
// compression of a split payload's next segment (SegmentPlan::ahead), which the node core runs
// on a thread of its own over bytes nothing else writes.

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "bravindle/core/error.hpp"
#include "bravindle/core/link.hpp"
#include "bravindle/core/resource_wire.hpp"
#include "bravindle/core/result.hpp"
#include "bravindle/core/token.hpp"

namespace bravindle {

enum class ResourceStatus : std::uint8_t {
  None = 0,
  Queued = 1,
  Advertised = 2,
  Transferring = 3,
  AwaitingProof = 4,
  Assembling = 5,
  Complete = 6,
  Failed = 7,
  Corrupt = 8,
};
// The variant name, "Transferring" and so on.
const char* to_string(ResourceStatus status) noexcept;

// ---- sender ----

// Where one data segment sits in its payload. A single-segment resource is the default.
struct ResourceSegment {
  std::uint32_t index = 1;  // i, from 1
  std::uint32_t total = 1;  // l
  // d: the whole payload with its metadata prefix; a single segment advertises len(D) instead.
  std::uint64_t data_size = 0;
  // The first segment's resource hash; absent on the first segment, which advertises its own.
  std::optional<Hash32> first_segment_hash;
  // Set on every segment of a payload that carries metadata.
  bool has_metadata = false;
};

struct OutgoingResource {
  std::optional<std::uint64_t> adv_timeout_ms;
  std::vector<std::vector<std::uint8_t>> parts;
  std::vector<MapHash> map_hashes;
  std::vector<std::uint8_t> sent;  // 1 once the part has been sent at least once
  std::vector<std::uint8_t> advertisement;
  Hash32 resource_hash{};
  std::uint64_t transfer_size = 0;
  std::uint64_t data_size = 0;
  std::uint64_t search_start = 0;
  Hash32 expected_proof{};
  std::uint64_t retries = 0;
  std::uint64_t adv_retries = 0;
  std::uint64_t last_activity_ms = 0;
  RandomHash random_hash{};
  std::uint32_t segment_index = 1;
  std::uint32_t total_segments = 1;
  std::optional<std::vector<std::uint8_t>> request_id;
  ResourceFlags flags;
  bool request_received = false;
  ResourceStatus status = ResourceStatus::Advertised;
};

// LinkNotActive unless the link is Active with its key; CryptoError when the transfer body
// cannot be sealed; ResourceTooLarge for metadata whose length does not fit the 3-byte prefix.
// Draws the 4 prefix bytes, the 16-byte IV and then r (again on every hashmap collision).
Result<OutgoingResource, ResourceError> build_resource_segment(
    const Link& link, ByteView data, std::optional<ByteView> metadata, bool compression_allowed,
    const ResourceSegment& segment, std::optional<ByteView> request_id, bool is_response,
    std::uint64_t now_ms, const RandomSource& random);

// What build_resource_segment does first with D: bzip2 when compression is allowed and D is
// not too long for it; none otherwise or when the compressor fails. The segment goes
// compressed only when this is shorter than D. Pure, so it may run on any thread.
std::optional<std::vector<std::uint8_t>> pack_segment_data(ByteView d, bool compression_allowed);

// A payload travelling as one or more segments, each advertised and proved on its own.
struct SegmentPlan {
  // Without metadata. Shared and never written after create(), so that the compression of a
  // segment ahead of its turn can read it while the plan itself is dropped.
  std::shared_ptr<const std::vector<std::uint8_t>> payload;
  std::optional<std::vector<std::uint8_t>> metadata;
  std::uint64_t metadata_prefix = 0;  // m: 3 + metadata length, 0 without
  std::uint64_t data_size = 0;        // d = m + payload length
  std::uint32_t total_segments = 1;   // l
  std::optional<Hash32> first_segment_hash;  // set by the caller once segment 1 is built
  std::uint32_t next_segment = 1;
  bool compression_allowed = true;
  // The next segment's pack_segment_data, started while the current one is in flight so that
  // its proof finds the slow part of the build done. Its thread owns the result's shared state
  // and a reference to the payload; dropping the plan (cancel, failure, link closed) drops
  // the result unseen and the thread ends on its own.
  struct PackedAhead {
    std::uint32_t segment = 0;
    std::future<std::optional<std::vector<std::uint8_t>>> packed;
  };
  std::optional<PackedAhead> ahead;

  static SegmentPlan create(std::vector<std::uint8_t> payload,
                            std::optional<std::vector<std::uint8_t>> metadata,
                            bool compression_allowed);
  // [start, end) of the payload bytes segment k holds.
  std::pair<std::uint64_t, std::uint64_t> window(std::uint32_t k) const;
};
// Segment k of the plan, with no request id and not a response. `packed`, when given for a
// segment after the first, is pack_segment_data of its payload window (its D: only the first
// segment carries the metadata) done beforehand; the build then does not compress again.
Result<OutgoingResource, ResourceError> build_plan_segment(
    const SegmentPlan& plan, std::uint32_t k, const Link& link, std::uint64_t now_ms,
    const RandomSource& random, const std::optional<std::vector<std::uint8_t>>* packed = nullptr);

// What one part request produced. `error` is the request's result (nothing is to be sent when
// it is set); a request dropped before it reached the resource (inactive link, undecryptable,
// no resource) has neither error nor packets.
struct ServedRequest {
  std::optional<ResourceError> error;
  // Part packets, then an optional sealed hashmap update: send them in order.
  std::vector<std::vector<std::uint8_t>> packets;
  // Set when the host should be told of progress (ResourceProgress, is_sender true).
  std::optional<float> progress;
};
// One ResourceReq packet payload (still sealed) for the link whose outgoing slot is `slot`.
// Refreshes the link's inbound time and activity. The resource stays in the slot with every
// change made before a failure.
ServedRequest handle_request(std::optional<OutgoingResource>& slot, Link& link, ByteView payload,
                             std::uint64_t now_ms, std::uint64_t now_s,
                             const RandomSource& random);

struct ResourceTickAction {
  enum class Kind : std::uint8_t { Idle, ResendAdvertisement, QueryProofCache, Failed };
  Kind kind = Kind::Idle;
  // ResendAdvertisement: the advertisement; QueryProofCache: resource hash | expected proof.
  std::vector<std::uint8_t> bytes;
};
ResourceTickAction resource_tick(OutgoingResource& resource, std::uint64_t now_ms,
                                 std::uint64_t rtt_ms);

// Complete (the status becomes Complete), or Cancelled for a Failed resource, or InvalidProof
// (nothing changes).
Result<ResourceStatus, ResourceError> validate_proof(OutgoingResource& resource, ByteView proof);

// ---- receiver ----

struct IncomingResource {
  std::optional<std::uint64_t> req_sent_ms;
  std::vector<std::optional<std::vector<std::uint8_t>>> parts;
  std::vector<std::optional<MapHash>> hashmap;
  std::vector<std::uint8_t> last_request;
  std::optional<std::vector<std::uint8_t>> request_id;
  Hash32 resource_hash{};
  Hash32 first_segment_hash{};
  std::uint64_t transfer_size = 0;
  std::uint64_t data_size = 0;
  std::uint64_t hashmap_height = 0;  // known entries, not a prefix length
  std::uint64_t consecutive_height = 0;
  std::uint64_t window = 4;
  std::uint64_t window_max = 10;
  std::uint64_t window_min = 2;
  std::uint64_t cycle_parts = 0;
  std::uint64_t cycle_bytes = 0;
  std::uint64_t cycles = 0;
  std::uint64_t growth_cycles = 0;
  std::uint64_t fast_cycles = 0;
  std::uint64_t very_slow_cycles = 0;
  std::uint64_t outstanding = 0;
  std::uint64_t last_activity_ms = 0;
  std::uint64_t rtt_rate = 0;
  std::uint64_t retries = 0;
  std::uint64_t link_mdu = 0;
  std::uint64_t sdu = 0;
  RandomHash random_hash{};
  std::uint32_t num_parts = 0;
  std::uint32_t segment_index = 1;
  std::uint32_t total_segments = 1;
  ResourceFlags flags;
  bool part_seen = false;
  bool waiting_for_hmu = false;
  std::optional<Hash32> proof;
  std::uint8_t window_mode = 0;
  ResourceStatus status = ResourceStatus::Transferring;

  // ResourceTooLarge above `max_size`; InvalidAdvertisement for a data size above its segments
  // or more parts than the transfer size allows; InvalidRequest for an SDU of 0. Returns the
  // resource with its first request.
  static Result<std::pair<IncomingResource, std::vector<std::uint8_t>>, ResourceError> create(
      const ResourceAdvertisement& advertisement, std::uint64_t link_mdu, std::uint64_t sdu,
      std::uint64_t now_ms, std::uint64_t max_size, std::uint8_t window_mode);
};

// The next request for the current window; kept as last_request.
std::vector<std::uint8_t> build_request(IncomingResource& resource);

struct PartOutcome {
  enum class Kind : std::uint8_t { Request, Accepted, Complete, Ignored };
  Kind kind = Kind::Ignored;
  std::vector<std::uint8_t> request;  // Request
};
PartOutcome receive_part(IncomingResource& resource, ByteView part, std::uint64_t now_ms);

// The next request, or Cancelled for a Failed resource, or InvalidHashmap (nothing changes).
Result<std::vector<std::uint8_t>, ResourceError> handle_hashmap_update(IncomingResource& resource,
                                                                       std::uint64_t now_ms,
                                                                       ByteView payload);

struct ReceiverTick {
  enum class Kind : std::uint8_t { Idle, Request, Failed };
  Kind kind = Kind::Idle;
  std::vector<std::uint8_t> request;  // Request
};
ReceiverTick receiver_tick(IncomingResource& resource, std::uint64_t now_ms, std::uint64_t rtt_ms,
                           std::uint64_t per_part_allowance, std::uint64_t base_allowance);

struct AssembledResource {
  std::vector<std::uint8_t> data;  // without the metadata prefix
  std::optional<std::vector<std::uint8_t>> metadata;
};
// After receive_part answered Complete: opens the joined parts under the link key, checks the
// resource hash (Corrupt and HashMismatch when it differs), keeps the proof and splits off the
// metadata; the status becomes Complete. The proof payload to send is then
// resource_proof_payload(resource_hash, *proof).
Result<AssembledResource, ResourceError> assemble(IncomingResource& resource, ByteView link_key);

}  // namespace bravindle
