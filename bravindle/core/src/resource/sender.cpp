/*
 * Sends a block of data over a link as a resource: the bytes are sealed, cut into parts and
 * tracked until the receiver proves it has them. A SegmentPlan slices a large payload, and
 * build_segment turns one slice into an OutgoingResource with its parts, map hashes and encoded
 * advertisement. After that handle_request answers the receiver's requests, resource_tick acts on
 * silence, and validate_proof completes the transfer. All three work on the resource's status, and
 * the first two also on its retry count and last activity time. Packets and actions are handed
 * back to the caller rather than transmitted here.
 */
#include <algorithm>
#include <limits>
#include <memory>
#include <span>
#include <string>

#include "bravindle/core/resource.hpp"
#include "resource/alongside.hpp"
#include "resource/bzip2.hpp"
#include "resource/diagnostics.hpp"

namespace bravindle {
namespace {

using Kind = ResourceError::Kind;
using resource_trace::Level;
using resource_trace::rh;
using resource_trace::sat_add;
using resource_trace::sat_mul;

// Inputs above 64 MiB go out uncompressed; one of exactly this size is still tried.
constexpr std::uint64_t kCompressLimit = 67'108'864;
// The timeout that brings retries to 16 fails the transfer, so 15 in a row are survived.
constexpr std::uint64_t kMaxRetries = 16;
// Three timeouts resend the advertisement and the fourth fails the resource.
constexpr std::uint64_t kMaxAdvertisementRetries = 4;
constexpr std::uint64_t kMetadataLengthLimit = 0xFFFFFF;

// Both halves matter: build_segment dereferences link_key with no further test, so an Active link
// without a key has to count as inactive.
bool link_active(const Link& link) { return link.state == LinkState::Active && link.link_key; }

// Returns before the hash is turned into text when debug tracing is off. The advertisement count
// is logged just for Advertised, the one status in which resource_tick raises it.
void tx_state(const OutgoingResource& r) {
  if (!resource_trace::enabled(Level::kDebug)) return;
  const std::string h = rh(r.resource_hash);
  if (r.status == ResourceStatus::Advertised) {
    resource_trace::event(Level::kDebug, "RESOURCE_TX_STATE",
                          {{"rh", h},
                           {"status", to_string(r.status)},
                           {"retries", r.retries},
                           {"adv_retries", r.adv_retries}});
  } else {
    resource_trace::event(Level::kDebug, "RESOURCE_TX_STATE",
                          {{"rh", h}, {"status", to_string(r.status)}, {"retries", r.retries}});
  }
}

// Whether two map hashes within the guard distance of each other are equal.
bool has_collision(const std::vector<MapHash>& hashes) {
  // serve depends on this check: it matches requested hashes inside a window of
  // kCollisionGuardSize parts, where two equal hashes would make one request send both parts.
  for (std::size_t j = 0; j < hashes.size(); ++j) {
    // Clamped so the unsigned subtraction cannot wrap. With a guard of 10, j = 4 would look back
    // to 0 and j = 25 to 15.
    const std::size_t from = j > kCollisionGuardSize ? j - kCollisionGuardSize : 0;
    if (std::find(hashes.begin() + static_cast<std::ptrdiff_t>(from),
                  hashes.begin() + static_cast<std::ptrdiff_t>(j), hashes[j]) !=
        hashes.begin() + static_cast<std::ptrdiff_t>(j)) {
      return true;
    }
  }
  return false;
}

}  // namespace

const char* to_string(ResourceStatus status) noexcept {
  switch (status) {
    case ResourceStatus::None:
      return "None";
    case ResourceStatus::Queued:
      return "Queued";
    case ResourceStatus::Advertised:
      return "Advertised";
    case ResourceStatus::Transferring:
      return "Transferring";
    case ResourceStatus::AwaitingProof:
      return "AwaitingProof";
    case ResourceStatus::Assembling:
      return "Assembling";
    case ResourceStatus::Complete:
      return "Complete";
    case ResourceStatus::Failed:
      return "Failed";
    case ResourceStatus::Corrupt:
      return "Corrupt";
  }
  // A value that matches no case ends up here.
  return "None";
}

// No value means the data goes out as it is. A value may still be longer than the input, so
// build_segment compares the sizes before using it.
std::optional<std::vector<std::uint8_t>> pack_segment_data(ByteView d, bool compression_allowed) {
  if (!compression_allowed || d.size() > kCompressLimit) return std::nullopt;
  return resource_bzip2::compress(d);
}

namespace {

// build_resource_segment, with D's compression already done when `packed_ahead` is set.
Result<OutgoingResource, ResourceError> build_segment(
    const Link& link, ByteView data, std::optional<ByteView> metadata, bool compression_allowed,
    const ResourceSegment& segment, std::optional<ByteView> request_id, bool is_response,
    std::uint64_t now_ms, const RandomSource& random,
    const std::optional<std::vector<std::uint8_t>>* packed_ahead) {
  if (!link_active(link)) return Err{ResourceError(Kind::LinkNotActive)};
  // The 3-byte prefix cannot say a longer length; cutting it would corrupt the data.
  if (metadata && metadata->size() > kMetadataLengthLimit) {
    return Err{ResourceError(Kind::ResourceTooLarge)};
  }

  // D: the caller's bytes themselves, or a joined copy when a metadata prefix goes first.
  std::vector<std::uint8_t> joined;
  ByteView d = data;
  if (metadata) {
    joined.reserve(3 + metadata->size() + data.size());
    const std::size_t m = metadata->size();
    // The length goes out high byte first: 70,000 is 0x011170 and becomes 01 11 70.
    joined.push_back(static_cast<std::uint8_t>(m >> 16));
    joined.push_back(static_cast<std::uint8_t>(m >> 8));
    joined.push_back(static_cast<std::uint8_t>(m));
    joined.insert(joined.end(), metadata->begin(), metadata->end());
    joined.insert(joined.end(), data.begin(), data.end());
    // Taken after the last insert, since growing the vector would leave the view stale. joined is
    // declared outside this block because d refers to it until the end of the function.
    d = joined;
  }

  // These four bytes lead the plaintext and are encrypted with it, but the digest is fed D alone,
  // so the resource hash does not cover them. Drawing them and the IV here keeps random out of the
  // digest task, so the two tasks below do not both call it.
  std::array<std::uint8_t, 4> prefix;
  random(prefix);
  std::array<std::uint8_t, kTokenIvBytes> iv;
  random(iv);

  // Gives packed something to refer to when this function compresses for itself. When packed_ahead
  // is set, it must hold the result for exactly these bytes of D, as nothing here compares the
  // two.
  std::optional<std::vector<std::uint8_t>> packed_here;
  const std::optional<std::vector<std::uint8_t>>& packed =
      packed_ahead ? *packed_ahead : (packed_here = pack_segment_data(d, compression_allowed));
  // Equal length counts as no gain: 1000 bytes that pack to 1000 are sent raw with the compressed
  // flag clear.
  const bool compressed = packed && packed->size() < d.size();
  const ByteView c = compressed ? ByteView(*packed) : d;

  // D's digest runs alongside the sealing, cutting and map hashing, which read only C; the
  // random hash that ends the digest is drawn by the latter, so only D is fed on the side.
  OutgoingResource out;
  auto [data_digest, sealed_ok] = resource_alongside::run(
      d.size(),
      [d] {
        // Fed the bytes from before compression, so the resource hash does not depend on whether
        // they were packed.
        fenra::crypto::Sha256 digest;
        digest.update(d);
        return digest;
      },
      [&] {
        std::vector<std::uint8_t> plain;
        plain.reserve(4 + c.size());
        plain.insert(plain.end(), prefix.begin(), prefix.end());
        plain.insert(plain.end(), c.begin(), c.end());
        // The sealed body is cut into parts at once, so its buffer is left uninitialised for
        // the cipher to fill rather than cleared first.
        const std::size_t room = token_length(plain.size());
        const auto sealed_bytes = std::make_unique_for_overwrite<std::uint8_t[]>(room);
        const std::span<std::uint8_t> sealed(sealed_bytes.get(), room);
        // The tag is left for later so that finished ciphertext can be cut while the tag is
        // computed. A false return becomes CryptoError below, and the partly filled out is
        // dropped.
        const auto untagged = token_encrypt_untagged(link.link_key->bytes(), iv, plain, sealed);
        if (!untagged) return false;
        const std::uint64_t signed_length = untagged.value();
        const std::uint64_t t = signed_length + kTokenTagBytes;
        // The view already spans the tag's room, which holds no valid bytes until token_write_tag
        // has run.
        const ByteView body(sealed_bytes.get(), t);

        // resource_sdu gives 0 for a tiny MTU; raising it to 1 keeps the divisions below valid.
        const std::uint64_t sdu = std::max<std::uint64_t>(resource_sdu(link.mtu), 1);
        // Rounds up: 1000 sealed bytes at 464 per part make 3 parts of 464, 464 and 72 bytes.
        const std::uint64_t n = (t + sdu - 1) / sdu;
        out.parts.resize(n);
        out.transfer_size = t;
        // Has to be drawn before the first cut, because map_hash_of mixes it into each part's
        // hash.
        random(out.random_hash);
        // The parts that end before the tag are cut and map-hashed alongside the tag, which
        // only writes after them; the rest once the tag is there.
        const std::uint64_t before_tag = signed_length / sdu;
        // Sized up front, like out.parts, so that cut fills existing elements and does not move
        // any.
        std::vector<MapHash> hashes(n);
        const auto cut = [&](std::uint64_t from, std::uint64_t to) {
          for (std::uint64_t j = from; j < to; ++j) {
            const ByteView part = body.subspan(j * sdu, std::min(sdu, t - j * sdu));
            out.parts[j].assign(part.begin(), part.end());
            hashes[j] = map_hash_of(out.parts[j], out.random_hash);
          }
        };
        // With signed_length 1000 and an sdu of 464, before_tag is 2: parts 0 and 1 end at byte
        // 928 and can be cut now, while part 2 runs into the tag and has to wait.
        resource_alongside::run(
            signed_length, [&] { cut(0, before_tag); return true; },
            [&] {
              token_write_tag(link.link_key->bytes(), sealed, signed_length);
              return true;
            });
        cut(before_tag, n);
        // A collision within the guard draws r again and hashes every part anew.
        while (has_collision(hashes)) {
          // The parts stay as they are, since the random hash is not in the sealed bytes. The
          // redraw must come before resource_digests_from, which ends the resource hash with this
          // value.
          random(out.random_hash);
          for (std::uint64_t j = 0; j < n; ++j) hashes[j] = map_hash_of(out.parts[j], out.random_hash);
        }
        out.map_hashes = std::move(hashes);
        return true;
      });
  if (!sealed_ok) return Err{ResourceError(Kind::CryptoError)};
  const std::uint64_t t = out.transfer_size;
  const std::uint64_t n = out.parts.size();
  const ResourceDigests digests = resource_digests_from(std::move(data_digest), out.random_hash);
  out.resource_hash = digests.resource_hash;
  out.expected_proof = digests.proof;
  // A split resource reports the size of the whole plan, a single one the size of D with its
  // metadata prefix, before compression.
  out.data_size = segment.total > 1 ? segment.data_size : d.size();
  out.segment_index = segment.index;
  out.total_segments = segment.total;
  if (request_id) out.request_id.emplace(request_id->begin(), request_id->end());
  out.flags.encrypted = true;
  out.flags.compressed = compressed;
  out.flags.split = segment.total > 1;
  // A request id alone marks a request; together with is_response it marks the answer to one.
  out.flags.is_request = request_id.has_value() && !is_response;
  out.flags.is_response = is_response;
  // Later segments of a plan set this too, although the metadata bytes travel in the first one.
  out.flags.has_metadata = segment.has_metadata || metadata.has_value();

  ResourceAdvertisement adv;
  adv.transfer_size = t;
  adv.data_size = out.data_size;
  adv.num_parts = static_cast<std::uint32_t>(n);
  adv.resource_hash = out.resource_hash;
  adv.random_hash = out.random_hash;
  // A first segment has no earlier hash to name, so it names its own.
  adv.first_segment_hash = segment.first_segment_hash.value_or(out.resource_hash);
  adv.segment_index = segment.index;
  adv.total_segments = segment.total;
  adv.request_id = out.request_id;
  adv.flags = out.flags;
  // The advertisement holds the first block of map hashes at most; serve sends later blocks when a
  // request says the receiver has run out.
  const std::size_t first = std::min<std::size_t>(n, kHashmapSegmentLength);
  adv.hashmap.reserve(4 * first);
  for (std::size_t j = 0; j < first; ++j) {
    adv.hashmap.insert(adv.hashmap.end(), out.map_hashes[j].begin(), out.map_hashes[j].end());
  }
  // Kept in encoded form so that resource_tick can resend identical bytes.
  out.advertisement = encode_advertisement(adv);

  // One byte per part, 0 or 1. Progress counts the ones, so a part sent twice counts once.
  out.sent.assign(n, 0);
  // Nothing has been sent yet, but the advertisement timeout already runs from now_ms.
  out.status = ResourceStatus::Advertised;
  out.last_activity_ms = now_ms;
  return out;
}

}  // namespace

Result<OutgoingResource, ResourceError> build_resource_segment(
    const Link& link, ByteView data, std::optional<ByteView> metadata, bool compression_allowed,
    const ResourceSegment& segment, std::optional<ByteView> request_id, bool is_response,
    std::uint64_t now_ms, const RandomSource& random) {
  return build_segment(link, data, metadata, compression_allowed, segment, request_id,
                       is_response, now_ms, random, nullptr);
}

SegmentPlan SegmentPlan::create(std::vector<std::uint8_t> payload,
                                std::optional<std::vector<std::uint8_t>> metadata,
                                bool compression_allowed) {
  SegmentPlan plan;
  // Three length bytes plus the metadata, matching what build_segment puts in front of the data.
  plan.metadata_prefix = metadata ? 3 + metadata->size() : 0;
  plan.data_size = plan.metadata_prefix + payload.size();
  // Rounds up, and empty data still takes one segment, so there is something to advertise.
  plan.total_segments =
      static_cast<std::uint32_t>(plan.data_size == 0 ? 1 : (plan.data_size - 1) / kMaxSegmentBytes + 1);
  // Moved last, after its size has been read. Copies of the plan share these bytes through the
  // pointer.
  plan.payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(payload));
  plan.metadata = std::move(metadata);
  plan.compression_allowed = compression_allowed;
  return plan;
}

// Returns the payload range, end excluded, of segment k, counted from 1; 0 is treated as 1. If the
// segment limit were 1000, a prefix of 100 and a payload of 2000 would give 0 to 900, 900 to 1900
// and 1900 to 2000.
std::pair<std::uint64_t, std::uint64_t> SegmentPlan::window(std::uint32_t k) const {
  const std::uint64_t p = payload->size();
  // The metadata prefix uses up room in the first segment. If it is larger than a whole segment,
  // the first one takes no payload.
  const std::uint64_t first =
      metadata_prefix <= kMaxSegmentBytes ? kMaxSegmentBytes - metadata_prefix : 0;
  if (k <= 1) return {0, std::min(p, first)};
  // Saturating and clamped, so a k past the end gives an empty range at the end of the payload
  // rather than a wrapped offset.
  const std::uint64_t start =
      std::min(p, sat_add(first, sat_mul(std::uint64_t{k} - 2, kMaxSegmentBytes)));
  return {start, std::min(p, start + kMaxSegmentBytes)};
}

// Builds segment k from its window of the payload. plan.first_segment_hash has to be filled in
// before k reaches 2, as later segments use it to name the first. Data packed ahead is ignored for
// the first segment, whose D may start with metadata that the payload slice lacks.
Result<OutgoingResource, ResourceError> build_plan_segment(
    const SegmentPlan& plan, std::uint32_t k, const Link& link, std::uint64_t now_ms,
    const RandomSource& random, const std::optional<std::vector<std::uint8_t>>* packed) {
  const auto [start, end] = plan.window(k);
  const ByteView slice = ByteView(*plan.payload).subspan(start, end - start);
  ResourceSegment segment;
  segment.index = k;
  segment.total = plan.total_segments;
  segment.data_size = plan.data_size;
  segment.has_metadata = plan.metadata_prefix != 0;
  std::optional<ByteView> metadata;
  if (k <= 1) {
    if (plan.metadata) metadata = ByteView(*plan.metadata);
  } else {
    segment.first_segment_hash = plan.first_segment_hash;
  }
  return build_segment(link, slice, metadata, plan.compression_allowed, segment, std::nullopt,
                       false, now_ms, random, k <= 1 ? nullptr : packed);
}

namespace {

// Steps of a request once the resource is in hand; appends what is to be sent.
std::optional<ResourceError> serve(OutgoingResource& r, const Link& link, ByteView plain,
                                   std::uint64_t now_ms, const RandomSource& random,
                                   std::vector<std::vector<std::uint8_t>>& out) {
  const std::string h = rh(r.resource_hash);
  // Logs the reason and gives back the error for serve to return.
  const auto refuse = [&](std::initializer_list<fenra::base::log::Field> fields, Kind kind) {
    resource_trace::event(Level::kWarn, "RESOURCE_REQ_ERR", fields);
    return ResourceError(kind);
  };
  if (r.status == ResourceStatus::Failed) {
    return refuse({{"rh", h}, {"reason", "cancelled"}}, Kind::Cancelled);
  }
  if (plain.empty()) return refuse({{"rh", h}, {"reason", "empty_req"}}, Kind::InvalidRequest);
  const auto request = decode_request(plain);
  if (!request) {
    return refuse({{"rh", h}, {"reason", "truncated_req"}, {"len", plain.size()}},
                  Kind::InvalidRequest);
  }
  // Tested before the resource is touched, so a request for another resource neither resets the
  // retries nor moves the status.
  if (request->resource_hash != r.resource_hash) {
    const std::string req = rh(request->resource_hash);
    return refuse({{"rh", h}, {"reason", "hash_mismatch"}, {"req_rh", req}}, Kind::InvalidRequest);
  }
  if (r.status == ResourceStatus::Advertised) {
    r.status = ResourceStatus::Transferring;
    tx_state(r);
  }
  // From now on resource_tick allows 2 round trips instead of 4 while transferring.
  r.request_received = true;
  // Makes the retry limit count timeouts in a row, not over the whole transfer.
  r.retries = 0;
  r.last_activity_ms = now_ms;

  const std::uint64_t n = r.parts.size();
  // Copied because an exhausted request moves r.search_start further down, while the trace at the
  // end reports the window used for this request.
  const std::uint64_t search_start = r.search_start;
  const std::uint64_t search_end = std::min(n, sat_add(search_start, kCollisionGuardSize));
  std::uint64_t matched = 0;
  std::int64_t first_req_idx = -1;
  for (std::uint64_t j = search_start; j < search_end; ++j) {
    // Walks the parts rather than the request, so packets come out in part order and a hash listed
    // twice sends its part once. Requested hashes outside the window are passed over.
    if (std::find(request->map_hashes.begin(), request->map_hashes.end(), r.map_hashes[j]) ==
        request->map_hashes.end()) {
      continue;
    }
    if (!link_active(link)) {
      return refuse({{"rh", h}, {"reason", "link_not_active_part"}, {"idx", j}},
                    Kind::LinkNotActive);
    }
    out.push_back(resource_part_packet(link.link_id, r.parts[j]));
    r.sent[j] = 1;
    ++matched;
    if (first_req_idx < 0) first_req_idx = static_cast<std::int64_t>(j);
  }

  if (request->exhausted) {
    const std::uint64_t end =
        std::min<std::uint64_t>(r.map_hashes.size(), sat_add(search_start, kCollisionGuardSize));
    // Stands if the receiver's last map hash is not found in the window.
    std::uint64_t part_index = end;
    for (std::uint64_t j = search_start; j < end; ++j) {
      // One past the match, so it counts the parts the receiver has hashes for: a match at index
      // 73 gives 74.
      if (r.map_hashes[j] == request->last_map_hash) {
        part_index = j + 1;
        break;
      }
    }
    // The window restarts 76 parts behind that point, so recent parts can still be asked for
    // again: 148 gives 72, and 74 gives 0.
    r.search_start = part_index > 76 ? part_index - 76 : 0;
    // Picks the block of map hashes that contains part_index. When the receiver holds exactly one
    // full block, k is 1 and the second block is sent.
    const std::uint64_t k = part_index / kHashmapSegmentLength;
    const std::uint64_t from = std::min(n, k * kHashmapSegmentLength);
    const std::uint64_t to = std::min(n, from + kHashmapSegmentLength);
    std::vector<std::uint8_t> hashes;
    hashes.reserve(4 * (to - from));
    for (std::uint64_t j = from; j < to; ++j) {
      hashes.insert(hashes.end(), r.map_hashes[j].begin(), r.map_hashes[j].end());
    }
    const auto update = encode_hashmap_update(r.resource_hash, k, hashes);
    // The link is tested first so that link_encrypt does not run on an inactive one. Either
    // failure reaches the same check below and is reported as LinkNotActive.
    auto sealed = link_active(link) ? link_encrypt(link, update, ContextKind::ResourceHmu, random)
                                    : Result<std::vector<std::uint8_t>, LinkError>(
                                          Err{LinkError(LinkError::Kind::InvalidState)});
    if (!sealed) {
      return refuse({{"rh", h}, {"reason", "link_not_active_hmu"}}, Kind::LinkNotActive);
    }
    out.push_back(std::move(sealed.value()));
  }

  const auto distinct_sent =
      static_cast<std::uint64_t>(std::count(r.sent.begin(), r.sent.end(), std::uint8_t{1}));
  // retries is already 0 from this request. Only a transfer moves on: a resource awaiting its
  // proof stays there, and a proved one stays Complete.
  if (distinct_sent == n && r.status == ResourceStatus::Transferring) {
    r.status = ResourceStatus::AwaitingProof;
    tx_state(r);
  }
  const std::uint64_t n_req = request->map_hashes.size();
  resource_trace::event(Level::kDebug, "RESOURCE_REQ_RX",
                        {{"rh", h},
                         {"n_req", n_req},
                         {"matched", matched},
                         {"first_req_idx", first_req_idx},
                         {"distinct_sent", distinct_sent},
                         {"num_parts", n},
                         {"status", to_string(r.status)}});
  // A request that lists no hashes, sent just to get more of the hashmap, is not worth a warning.
  if (matched == 0 && n_req > 0) {
    resource_trace::event(Level::kWarn, "RESOURCE_REQ_NO_MATCH",
                          {{"rh", h},
                           {"n_req", n_req},
                           {"search_start", search_start},
                           {"search_end", search_end}});
  }
  return std::nullopt;
}

}  // namespace

// Runs a request through the link state, decryption and slot checks before serve sees it. The
// first three end in an empty result, and just a refusal by serve sets error. now_s stamps the
// link, while now_ms stamps the resource.
ServedRequest handle_request(std::optional<OutgoingResource>& slot, Link& link, ByteView payload,
                             std::uint64_t now_ms, std::uint64_t now_s,
                             const RandomSource& random) {
  ServedRequest result;
  if (link.state != LinkState::Active) {
    if (resource_trace::enabled(Level::kDebug)) {
      resource_trace::event(Level::kDebug, "RESOURCE_REQ_DROP",
                            {{"reason", "link_not_active"},
                             {"link", to_string(link.link_id)},
                             {"state", link_state_name(link.state)}});
    }
    return result;
  }
  link.last_inbound_s = now_s;
  link.has_inbound = true;
  const auto plain = link_decrypt(link, payload);
  if (!plain) {
    resource_trace::message(Level::kDebug, "Resource REQ decryption failed");
    return result;
  }
  if (!slot) {
    resource_trace::message(Level::kDebug, "Resource REQ but no outgoing resource");
    return result;
  }
  OutgoingResource& r = *slot;
  // Held locally until serve succeeds, so a result with an error carries no packets.
  std::vector<std::vector<std::uint8_t>> packets;
  if (auto error = serve(r, link, plain.value(), now_ms, random, packets)) {
    resource_trace::message(Level::kDebug, "Resource handle_request failed: " + error->display());
    result.error = error;
    return result;
  }
  const std::uint64_t n = r.parts.size();
  const auto distinct =
      static_cast<std::uint64_t>(std::count(r.sent.begin(), r.sent.end(), std::uint8_t{1}));
  const float progress =
      n == 0 ? 1.0f : static_cast<float>(static_cast<double>(distinct) / static_cast<double>(n));
  // Progress is reported for a transfer still short of parts: 3 of 4 sent gives 0.75, while 4 of 4
  // leaves it unset.
  if ((r.status == ResourceStatus::Transferring || r.status == ResourceStatus::AwaitingProof) &&
      progress < 1.0f) {
    result.progress = progress;
  }
  result.packets = std::move(packets);
  return result;
}

// Tells the caller what to do about a silent receiver. A default action means nothing is due,
// either because the wait is not over or because the status has no timer.
ResourceTickAction resource_tick(OutgoingResource& r, std::uint64_t now_ms, std::uint64_t rtt_ms) {
  const std::uint64_t rtt = std::max<std::uint64_t>(rtt_ms, 1);
  // A clock that steps back counts as no time passed instead of wrapping to a huge wait.
  const std::uint64_t elapsed = now_ms > r.last_activity_ms ? now_ms - r.last_activity_ms : 0;
  ResourceTickAction action;
  switch (r.status) {
    case ResourceStatus::Advertised: {
      // With a round trip of 200 ms and no set timeout, the wait is 6 * 200 + 1000 = 2200 ms.
      const std::uint64_t wait = sat_add(r.adv_timeout_ms.value_or(sat_mul(6, rtt)), 1000);
      if (elapsed < wait) return action;
      ++r.adv_retries;
      tx_state(r);
      if (r.adv_retries < kMaxAdvertisementRetries) {
        r.last_activity_ms = now_ms;
        action.kind = ResourceTickAction::Kind::ResendAdvertisement;
        action.bytes = r.advertisement;
        return action;
      }
      break;
    }
    case ResourceStatus::Transferring:
    case ResourceStatus::AwaitingProof: {
      const bool proof = r.status == ResourceStatus::AwaitingProof;
      const std::uint64_t rtt_part =
          proof ? sat_mul(3, rtt) : sat_mul(rtt, r.request_received ? 2 : 4);
      // Each retry adds half a second. At 3 retries and a 200 ms round trip, waiting for the proof
      // takes 1500 + 10,000 + 600 = 12,100 ms.
      const std::uint64_t limit = sat_add(sat_add(sat_mul(r.retries, 500), 10'000), rtt_part);
      if (elapsed < limit) return action;
      ++r.retries;
      // Restarts the wait; without it the next tick would count the same silence again.
      r.last_activity_ms = now_ms;
      tx_state(r);
      if (r.retries < kMaxRetries) {
        if (proof) {
          action.kind = ResourceTickAction::Kind::QueryProofCache;
          // Resource hash first, then proof, the same layout as resource_proof_payload.
          action.bytes.assign(r.resource_hash.begin(), r.resource_hash.end());
          action.bytes.insert(action.bytes.end(), r.expected_proof.begin(), r.expected_proof.end());
        }
        // While transferring, the action stays at its default: the sender counts the silence but
        // leaves it to the receiver to ask again.
        return action;
      }
      break;
    }
    default:
      return action;
  }
  // Both kinds of wait end here once their retries are used up. Failed is final: serve and
  // validate_proof then answer Cancelled.
  r.status = ResourceStatus::Failed;
  tx_state(r);
  action.kind = ResourceTickAction::Kind::Failed;
  return action;
}

// Completes the resource if the payload matches the hash and proof worked out when it was built. A
// wrong proof changes nothing, so a right one can still follow, and repeating a right one returns
// Complete again.
Result<ResourceStatus, ResourceError> validate_proof(OutgoingResource& r, ByteView proof) {
  if (r.status == ResourceStatus::Failed) return Err{ResourceError(Kind::Cancelled)};
  const auto expected = resource_proof_payload(r.resource_hash, r.expected_proof);
  // The size goes first because std::equal reads as many bytes from proof as expected holds.
  if (proof.size() != expected.size() || !std::equal(expected.begin(), expected.end(), proof.begin())) {
    return Err{ResourceError(Kind::InvalidProof)};
  }
  r.status = ResourceStatus::Complete;
  tx_state(r);
  return ResourceStatus::Complete;
}

}  // namespace bravindle
