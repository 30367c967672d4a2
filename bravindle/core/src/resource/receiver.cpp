/*
 * Runs the receiving side of a resource transfer, from the advertisement to the checked data.
 * IncomingResource::create sets up the state and returns the first request; receive_part then
 * fills slots and, once a round of requested parts is in, adapts the window and returns the next
 * request. When the known part hashes run out, requests pause until handle_hashmap_update supplies
 * more, and receiver_tick repeats a request after a timeout. Once receive_part reports Complete,
 * assemble decrypts, unpacks and verifies the body. The functions share one IncomingResource, take
 * the time from the caller and leave the sending to it.
 */
#include <algorithm>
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

// Counts timeouts in a row: the 16th fails the transfer, so at most 15 repeated requests go out
// between two signs of progress.
constexpr std::uint64_t kMaxRetries = 16;
// Rates are in bytes per second and the window limits below are in parts.
constexpr std::uint64_t kFastRate = 6'250;
constexpr std::uint64_t kVerySlowRate = 250;
constexpr std::uint64_t kFastCyclesForMax = 4;
constexpr std::uint64_t kVerySlowCyclesForMin = 2;
constexpr std::uint64_t kWindowMaxFast = 75;
constexpr std::uint64_t kWindowMaxSlow = 4;
constexpr std::uint64_t kWindowMaxMedium = 10;

std::string hex4(const MapHash& h) { return to_hex(h); }

}  // namespace

Result<std::pair<IncomingResource, std::vector<std::uint8_t>>, ResourceError>
IncomingResource::create(const ResourceAdvertisement& a, std::uint64_t link_mdu, std::uint64_t sdu,
                         std::uint64_t now_ms, std::uint64_t max_size, std::uint8_t window_mode) {
  // Checked before the slot vectors are sized, because their length follows from this advertised
  // number.
  if (a.transfer_size > max_size) return Err{ResourceError(Kind::ResourceTooLarge)};
  const std::uint64_t segments = std::max<std::uint64_t>(a.total_segments, 1);
  if (a.data_size > sat_mul(segments, kMaxSegmentBytes)) {
    return Err{ResourceError(Kind::InvalidAdvertisement)};
  }
  if (sdu == 0) return Err{ResourceError(Kind::InvalidRequest)};
  // Rounds up without adding to transfer_size, which could overflow: 1000 bytes at an sdu of 464
  // give 2 + 1 = 3 parts.
  const std::uint64_t c = a.transfer_size / sdu + (a.transfer_size % sdu != 0 ? 1 : 0);
  // The part count is worked out here, not taken from the advertisement, which may state fewer
  // parts but not more. The upper bound keeps the 32-bit num_parts below from being cut short.
  if (c >= (std::uint64_t{1} << 32) || a.num_parts > c) {
    return Err{ResourceError(Kind::InvalidAdvertisement)};
  }

  IncomingResource r;
  r.parts.resize(c);
  r.hashmap.resize(c);
  // The advertisement may carry hashes for only the first parts; the other slots stay empty until
  // a hashmap update. Hashes beyond the last part and a trailing piece under 4 bytes are ignored.
  const std::uint64_t known = std::min<std::uint64_t>(c, a.hashmap.size() / 4);
  for (std::uint64_t j = 0; j < known; ++j) {
    MapHash h;
    std::copy_n(a.hashmap.begin() + static_cast<std::ptrdiff_t>(4 * j), 4, h.begin());
    r.hashmap[j] = h;
  }
  r.hashmap_height = known;
  r.request_id = a.request_id;
  r.resource_hash = a.resource_hash;
  r.first_segment_hash = a.first_segment_hash;
  r.transfer_size = a.transfer_size;
  r.data_size = a.data_size;
  r.random_hash = a.random_hash;
  r.num_parts = static_cast<std::uint32_t>(c);
  r.segment_index = a.segment_index;
  r.total_segments = a.total_segments;
  r.flags = a.flags;
  r.link_mdu = link_mdu;
  r.sdu = sdu;
  r.window_mode = window_mode;
  r.last_activity_ms = now_ms;
  r.status = ResourceStatus::Transferring;
  // Needs the slots, hashes and resource hash in place, and must run before r is moved into the
  // result.
  auto request = build_request(r);
  r.req_sent_ms = now_ms;
  return std::pair<IncomingResource, std::vector<std::uint8_t>>(std::move(r), std::move(request));
}

// Starts a new round: skips the parts already held at the front, then asks for the missing ones
// within the window, stopping at the first slot whose hash is unknown. With the front at 10, a
// window of 4 and hashes known for slots 0 to 11, it asks for 10 and 11 and marks the request
// exhausted, with the hash of slot 11 as the last known one. Callers set req_sent_ms themselves.
std::vector<std::uint8_t> build_request(IncomingResource& r) {
  // The new request replaces the earlier one, so parts still missing are counted afresh.
  r.outstanding = 0;
  const std::uint64_t c = r.parts.size();
  while (r.consecutive_height < c && r.parts[r.consecutive_height]) ++r.consecutive_height;

  ResourceRequest req;
  req.resource_hash = r.resource_hash;
  if (r.consecutive_height < c) {
    const std::uint64_t end = std::min(c, sat_add(r.consecutive_height, r.window));
    for (std::uint64_t i = r.consecutive_height; i < end; ++i) {
      if (r.parts[i]) continue;
      if (!r.hashmap[i]) {
        req.exhausted = true;
        break;
      }
      req.map_hashes.push_back(*r.hashmap[i]);
      ++r.outstanding;
    }
  }
  if (!req.exhausted) {
    if (resource_trace::enabled(Level::kDebug)) {
      resource_trace::message(
          Level::kDebug, "REQ: NOT_EXHAUSTED, outstanding=" + std::to_string(r.outstanding) +
                             ", consecutive_height=" + std::to_string(r.consecutive_height) +
                             ", hashmap_height=" + std::to_string(r.hashmap_height) +
                             ", window=" + std::to_string(r.window));
    }
  } else {
    if (r.hashmap_height == 0) {
      resource_trace::message(Level::kWarn, "REQ: HASHMAP_EXHAUSTED but hashmap_height=0!");
    } else if (r.hashmap_height > c || !r.hashmap[r.hashmap_height - 1]) {
      resource_trace::message(Level::kWarn, "REQ: HASHMAP_EXHAUSTED but last entry is None!");
    } else {
      req.last_map_hash = *r.hashmap[r.hashmap_height - 1];
    }
    if (resource_trace::enabled(Level::kDebug)) {
      resource_trace::message(Level::kDebug,
                              "REQ: HASHMAP_EXHAUSTED, hashmap_height=" +
                                  std::to_string(r.hashmap_height) +
                                  ", last_map_hash=" + hex4(req.last_map_hash));
    }
    // Keeps receive_part from asking again when this round ends; handle_hashmap_update clears it.
    // A timeout in receiver_tick still repeats the request.
    r.waiting_for_hmu = true;
  }
  r.cycle_parts = 0;
  r.cycle_bytes = 0;
  r.last_request = encode_request(req);
  return r.last_request;
}

namespace {

// Runs once per finished round. Modes 1 and 2 grow the window by one each round and set its limit
// from the rate of the whole round; other modes grow it more slowly and use rtt_rate, measured on
// the round's first part.
void adapt_window(IncomingResource& r, std::uint64_t cycle_rate) {
  if (r.window_mode == 1 || r.window_mode == 2) {
    if (r.window < r.window_max) {
      ++r.window;
      // The lower bound trails the window by at most 3 once growth has opened that gap: going from
      // 5 to 6 with a minimum of 2 raises the minimum to 3.
      if (r.window - r.window_min > 3) ++r.window_min;
    }
    // Four fast rounds, not necessarily in a row, raise the limit to 75. A single fast round also
    // rules out the very slow branch, which wants fast_cycles at zero.
    if (cycle_rate > kFastRate && r.fast_cycles < kFastCyclesForMax) {
      ++r.fast_cycles;
      if (r.fast_cycles == kFastCyclesForMax) r.window_max = kWindowMaxFast;
    } else if (cycle_rate < kVerySlowRate && r.fast_cycles == 0 &&
               r.very_slow_cycles < kVerySlowCyclesForMin) {
      ++r.very_slow_cycles;
      if (r.very_slow_cycles == kVerySlowCyclesForMin) r.window_max = kWindowMaxSlow;
    }
    return;
  }
  ++r.growth_cycles;
  // The wait grows with the window: at 4 it takes 8 rounds to reach 5, and then 9 more to reach 6.
  if (r.growth_cycles >= sat_add(r.window, 4)) {
    if (r.window < r.window_max) ++r.window;
    r.growth_cycles = 0;
  }
  // Rates from 15,000 to 50,000 leave the limit as it was. The two lower bands also cut the window
  // at once instead of waiting for a timeout.
  if (r.rtt_rate > 50'000) {
    r.window_max = kWindowMaxFast;
  } else if (r.rtt_rate < 1'000) {
    r.window_max = kWindowMaxSlow;
    r.window = std::min(r.window, kWindowMaxSlow);
  } else if (r.rtt_rate < 15'000) {
    r.window_max = kWindowMaxMedium;
    r.window = std::min(r.window, kWindowMaxMedium);
  }
}

}  // namespace

// Places one part by its hash, since it comes without an index. The outcome is Accepted while more
// is expected, Request when the caller must send outcome.request, and Complete when assemble can
// run; a part that matches nothing changes no state.
PartOutcome receive_part(IncomingResource& r, ByteView part, std::uint64_t now_ms) {
  PartOutcome outcome;
  const std::string h = resource_trace::enabled(Level::kDebug) ? rh(r.resource_hash) : std::string();
  if (r.status != ResourceStatus::Transferring) {
    resource_trace::event(Level::kDebug, "RESOURCE_PART_REJECT",
                          {{"rh", h}, {"reason", "not_transferring"}, {"status", to_string(r.status)}});
    return outcome;
  }
  const MapHash mh = map_hash_of(part, r.random_hash);
  const std::uint64_t c = r.parts.size();
  const std::uint64_t win_start = r.consecutive_height;
  // consecutive_height moves only in build_request, so the search range stays put during a round.
  // The 4 extra slots let in parts from an earlier request made with a larger window: from 10 with
  // a window of 4, slots 10 to 17 are searched.
  const std::uint64_t win_end = std::min(c, sat_add(win_start, sat_add(r.window, 4)));
  std::optional<std::uint64_t> at;
  for (std::uint64_t i = win_start; i < win_end; ++i) {
    // Filled slots are passed over, so a repeated part finds no match, while two parts with equal
    // content fill their two slots in turn.
    if (!r.parts[i] && r.hashmap[i] && *r.hashmap[i] == mh) {
      at = i;
      break;
    }
  }
  if (!at) {
    if (resource_trace::enabled(Level::kDebug)) {
      const std::string m = hex4(mh);
      resource_trace::event(Level::kDebug, "RESOURCE_PART_REJECT",
                            {{"rh", h},
                             {"reason", "no_matching_hash"},
                             {"mh", m},
                             {"consecutive", r.consecutive_height},
                             {"win_start", win_start},
                             {"win_end", win_end}});
    }
    return outcome;
  }

  r.parts[*at].emplace(part.begin(), part.end());
  ++r.cycle_parts;
  r.cycle_bytes = sat_add(r.cycle_bytes, part.size());
  // A part from the extra slots can arrive when nothing is outstanding, and the unsigned count
  // must not wrap.
  if (r.outstanding > 0) --r.outstanding;
  r.last_activity_ms = now_ms;
  r.part_seen = true;
  r.retries = 0;
  resource_trace::event(Level::kDebug, "RESOURCE_PART_RX",
                        {{"rh", h},
                         {"idx", *at},
                         {"outstanding", r.outstanding},
                         {"consecutive", r.consecutive_height}});

  // Only the first part of a round is timed, and only if the clock has advanced, which also keeps
  // the divisor above zero. A 464-byte part after 50 ms gives 464 * 1000 / 50 = 9280 bytes per
  // second.
  if (r.req_sent_ms && *r.req_sent_ms < now_ms && r.cycle_parts == 1) {
    const std::uint64_t per_part = r.num_parts == 0 ? r.sdu : r.transfer_size / r.num_parts;
    r.rtt_rate = sat_mul(per_part, 1000) / (now_ms - *r.req_sent_ms);
  }
  if (r.outstanding > 0) {
    outcome.kind = PartOutcome::Kind::Accepted;
    return outcome;
  }

  const std::uint64_t elapsed =
      r.req_sent_ms && *r.req_sent_ms < now_ms ? now_ms - *r.req_sent_ms : 0;
  const std::uint64_t cycle_rate = sat_mul(r.cycle_bytes, 1000) / std::max<std::uint64_t>(elapsed, 1);
  ++r.cycles;
  adapt_window(r, cycle_rate);

  // Counts over all slots because consecutive_height is out of date until the next build_request.
  const auto missing = static_cast<std::uint64_t>(
      std::count_if(r.parts.begin(), r.parts.end(), [](const auto& p) { return !p.has_value(); }));
  resource_trace::event(Level::kDebug, "RESOURCE_RW",
                        {{"rh", h},
                         {"round", r.cycles},
                         {"window", r.window},
                         {"wmax", r.window_max},
                         {"rate", r.rtt_rate},
                         {"outst", missing},
                         {"t", elapsed}});
  if (missing == 0) {
    // From here on receive_part turns parts away, receiver_tick does nothing and assemble is
    // allowed to run.
    r.status = ResourceStatus::Assembling;
    outcome.kind = PartOutcome::Kind::Complete;
    return outcome;
  }
  // The exhausted request is already out, so the next one has to wait for the hashes it lacks.
  if (r.waiting_for_hmu) {
    if (resource_trace::enabled(Level::kDebug)) {
      resource_trace::message(Level::kDebug,
                              "Window complete but waiting_for_hmu=true, consecutive_height=" +
                                  std::to_string(r.consecutive_height) +
                                  ", hashmap_height=" + std::to_string(r.hashmap_height));
    }
    outcome.kind = PartOutcome::Kind::Accepted;
    return outcome;
  }
  outcome.request = build_request(r);
  r.req_sent_ms = now_ms;
  outcome.kind = PartOutcome::Kind::Request;
  return outcome;
}

// Stores one segment of part hashes and returns a fresh request for the caller to send. With the
// 74 entries per segment given in the log texts, entry 3 of segment 1 lands in slot 74 + 3 = 77.
Result<std::vector<std::uint8_t>, ResourceError> handle_hashmap_update(IncomingResource& r,
                                                                       std::uint64_t now_ms,
                                                                       ByteView payload) {
  if (r.status == ResourceStatus::Failed) return Err{ResourceError(Kind::Cancelled)};
  const auto update = decode_hashmap_update(payload, r.resource_hash);
  if (!update) return Err{update.error()};
  const std::uint64_t k = update->segment;
  // Without this a huge segment number could wrap in the multiplication below and overwrite low
  // slots.
  if (k > std::numeric_limits<std::uint64_t>::max() / kHashmapSegmentLength) {
    resource_trace::message(Level::kWarn, "HMU rejected: segment=" + std::to_string(k) +
                                              " does not fit the hashmap (seg_len=74)");
    return Err{ResourceError(Kind::InvalidHashmap)};
  }
  const std::uint64_t entries = update->map_hashes.size() / 4;
  if (resource_trace::enabled(Level::kDebug)) {
    resource_trace::message(Level::kDebug, "HMU received: segment=" + std::to_string(k) +
                                               ", seg_len=74, num_entries=" +
                                               std::to_string(entries) + ", hashmap_height_before=" +
                                               std::to_string(r.hashmap_height));
  }
  const std::uint64_t c = r.hashmap.size();
  for (std::uint64_t j = 0; j < entries; ++j) {
    const std::uint64_t idx = sat_add(k * kHashmapSegmentLength, j);
    if (idx >= c) break;
    // Tested before the slot is written, so a segment sent twice is not counted twice.
    // build_request takes this count as the end of the known hashes, which holds while segments
    // fill in without gaps.
    if (!r.hashmap[idx]) ++r.hashmap_height;
    MapHash h;
    std::copy_n(update->map_hashes.begin() + static_cast<std::ptrdiff_t>(4 * j), 4, h.begin());
    r.hashmap[idx] = h;
  }
  // Must come before build_request, which sets it again if the new hashes still do not cover the
  // window.
  r.waiting_for_hmu = false;
  r.retries = 0;
  auto request = build_request(r);
  r.req_sent_ms = now_ms;
  return request;
}

// Meant to be called repeatedly; it does nothing until the time since the last activity reaches
// the limit, then either repeats the request or fails the transfer.
ReceiverTick receiver_tick(IncomingResource& r, std::uint64_t now_ms, std::uint64_t rtt_ms,
                           std::uint64_t per_part_allowance, std::uint64_t base_allowance) {
  ReceiverTick tick;
  if (r.status != ResourceStatus::Transferring) return tick;
  const std::uint64_t rtt = std::max<std::uint64_t>(rtt_ms, 1);
  std::uint64_t f = rtt;
  if (r.num_parts > 0 && r.rtt_rate > 0) {
    // Expected milliseconds per part at the measured rate, capped by the round trip: 10,000 bytes
    // in 20 parts at 5000 bytes per second give 100 ms.
    const std::uint64_t per_part_ms = sat_mul(r.transfer_size, 1000) / r.num_parts / r.rtt_rate;
    f = std::min(rtt, per_part_ms);
  }
  // Scales with the parts still due and adds 500 ms per retry; the factor is 4 until a first part
  // has shown that data flows. With f = 100, 5 outstanding, a part seen and 1 retry, it is 1000 +
  // 500 + 250 = 1750 ms.
  const std::uint64_t first =
      sat_add(sat_add(sat_mul(sat_mul(f, std::max<std::uint64_t>(r.outstanding, 1)),
                              r.part_seen ? 2 : 4),
                      sat_mul(r.retries, 500)),
              250);
  // A floor built from the caller's allowances; the longer of the two limits applies.
  const std::uint64_t second =
      sat_add(sat_add(sat_mul(r.window, per_part_allowance), base_allowance), rtt);
  const std::uint64_t limit = std::max(first, second);
  // A clock that steps back counts as no time passed instead of wrapping to a huge value.
  const std::uint64_t elapsed = now_ms > r.last_activity_ms ? now_ms - r.last_activity_ms : 0;
  if (elapsed < limit) return tick;

  ++r.retries;
  if (resource_trace::enabled(Level::kDebug)) {
    resource_trace::message(
        Level::kDebug,
        "Resource timeout: retry=" + std::to_string(r.retries) + "/16, waiting_for_hmu=" +
            (r.waiting_for_hmu ? "true" : "false") +
            ", consecutive_height=" + std::to_string(r.consecutive_height) +
            ", hashmap_height=" + std::to_string(r.hashmap_height) +
            ", outstanding=" + std::to_string(r.outstanding));
  }
  if (r.retries >= kMaxRetries) {
    r.status = ResourceStatus::Failed;
    tick.kind = ReceiverTick::Kind::Failed;
    return tick;
  }
  // Mode 1 lowers both the window and its limit after a timeout, mode 2 only the window, and other
  // modes leave both alone.
  if (r.window_mode == 1) {
    if (r.window > r.window_min) {
      --r.window;
      if (r.window_max > r.window_min) {
        --r.window_max;
        if (r.window_max - r.window >= 4) --r.window_max;
      }
    }
  } else if (r.window_mode == 2) {
    if (r.window > r.window_min) --r.window;
  }
  // Restarts the wait from this request; otherwise the next tick would time out again at once.
  r.last_activity_ms = now_ms;
  tick.request = build_request(r);
  r.req_sent_ms = now_ms;
  tick.kind = ReceiverTick::Kind::Request;
  return tick;
}

// Joins, authenticates, decrypts and unpacks the parts, then checks the result against the
// advertised hash. Joining empties the slots, so this is a one-time step: a second call after a
// later error finds them empty and returns HashMismatch.
Result<AssembledResource, ResourceError> assemble(IncomingResource& r, ByteView link_key) {
  if (r.status != ResourceStatus::Assembling) return Err{ResourceError(Kind::InvalidRequest)};
  if (std::any_of(r.parts.begin(), r.parts.end(), [](const auto& p) { return !p.has_value(); })) {
    return Err{ResourceError(Kind::HashMismatch)};
  }
  // Each part leaves its slot as it is joined, so the body is never held twice.
  std::vector<std::uint8_t> body;
  body.reserve(r.transfer_size);
  for (auto& p : r.parts) {
    body.insert(body.end(), p->begin(), p->end());
    p.reset();
  }
  // The token's tag is checked alongside the decryption (and, for plain data, the digest of
  // what it opened), which only read the body; nothing opened is used before the tag is known
  // good, and compressed data is decompressed only then. The opened buffer is one the cipher
  // fills (not cleared first); the data is what follows the 4-byte random prefix.
  if (body.size() < kTokenMinBytes || link_key.size() != kTokenKeyBytes) {
    return Err{ResourceError(Kind::CryptoError)};
  }
  // The minimum length checked above keeps this from wrapping. The signed part is a 16-byte IV
  // followed by the ciphertext; the first half of the key checks the tag and the second half
  // decrypts.
  const std::size_t signed_len = body.size() - kTokenTagBytes;
  const ByteView signed_part = ByteView(body).first(signed_len);
  const auto opened_bytes = std::make_unique_for_overwrite<std::uint8_t[]>(body.size());
  struct Opened {
    std::optional<std::size_t> length;  // none when the cipher refuses the body
    std::optional<ResourceDigests> plain_digests;
  };
  const auto [tag_ok, opened] = resource_alongside::run(
      body.size(),
      [&] { return hmac_verify(link_key.first(32), signed_part, ByteView(body).subspan(signed_len)); },
      [&] {
        Opened o;
        const auto n = aes_cbc_decrypt(link_key.subspan(32, 32), signed_part.first(16),
                                       signed_part.subspan(16),
                                       std::span<std::uint8_t>(opened_bytes.get(), body.size()));
        if (!n) return o;
        o.length = n.value();
        // Covers exactly the bytes that become the data when nothing is compressed, so this digest
        // can stand in for a later pass. Compressed data is hashed after unpacking instead.
        if (!r.flags.compressed && n.value() >= 4) {
          o.plain_digests =
              resource_digests_of(ByteView(opened_bytes.get() + 4, n.value() - 4), r.random_hash);
        }
        return o;
      });
  if (!tag_ok || !opened.length) return Err{ResourceError(Kind::CryptoError)};
  if (*opened.length < 4) return Err{ResourceError(Kind::HashMismatch)};
  const ByteView plain(opened_bytes.get() + 4, *opened.length - 4);

  std::vector<std::uint8_t> data;
  if (r.flags.compressed) {
    // The advertised size plus a tenth, in integers: t + t * 0.1 (as a 32-bit fraction).
    const std::uint64_t base = std::min<std::uint64_t>(r.data_size, kMaxSegmentBytes);
    // For a base of 100,000 the first buffer is 110,000 bytes, and decompress may go up to 8 times
    // that. Small sizes start at 1024.
    const std::uint64_t first = std::max<std::uint64_t>(1024, base + ((base * 429496730) >> 32));
    auto out = resource_bzip2::decompress(plain, first);
    if (!out) return Err{ResourceError(Kind::DecompressionFailed)};
    data = std::move(*out);
  } else {
    data.assign(plain.begin(), plain.end());
  }
  // The proof is taken along with the hash (one pass over the data) and kept only when the hash
  // matches the advertised one: it is then the digest of the data and that advertised hash.
  const ResourceDigests digests =
      opened.plain_digests ? *opened.plain_digests : resource_digests_of(data, r.random_hash);
  if (digests.resource_hash != r.resource_hash) {
    r.status = ResourceStatus::Corrupt;
    return Err{ResourceError(Kind::HashMismatch)};
  }
  r.proof = digests.proof;

  AssembledResource out;
  // Only the first segment carries metadata, behind a 3-byte big-endian length: 00 01 02 means 258
  // bytes, at offsets 3 to 260, with the data from 261. It is cut off after the hash check because
  // the hash covers it too.
  if (r.flags.has_metadata && r.segment_index == 1) {
    if (data.size() < 3) return Err{ResourceError(Kind::HashMismatch)};
    const std::size_t m = (std::size_t{data[0]} << 16) | (std::size_t{data[1]} << 8) | data[2];
    if (data.size() < 3 + m) return Err{ResourceError(Kind::HashMismatch)};
    out.metadata.emplace(data.begin() + 3, data.begin() + 3 + static_cast<std::ptrdiff_t>(m));
    data.erase(data.begin(), data.begin() + 3 + static_cast<std::ptrdiff_t>(m));
  }
  out.data = std::move(data);
  // Set last, so the status reads Complete only when the metadata length has been checked as well.
  r.status = ResourceStatus::Complete;
  return out;
}

}  // namespace bravindle
