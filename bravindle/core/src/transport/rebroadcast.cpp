// What an accepted announce causes besides its path: an answer to a discovery request, the
// per-destination rate check, the scheduled rebroadcast, the announce cache and the relay to
// local clients.

#include <algorithm>

#include "bravindle/core/transport.hpp"
#include "fenra/crypto/hash.hpp"
#include "transport/common.hpp"
#include "transport/trace.hpp"

namespace bravindle {
namespace {

using fenra::base::log::Level;

// Decides what follows from an announce and keeps the state for it. decide_rebroadcast answers
// waiting discovery requests, runs the rate check, stores an announce entry with or without a send
// time, caches the frame and relays it to local clients. The entry it stores is the one
// hear_rebroadcast later looks up, to cancel further tries once other nodes are heard repeating
// the announce. Send times are spread by a delay computed from hashes, within a window of at least
// 500 ms.
constexpr std::uint64_t kLeastJitterMs = 500;
// In seconds; check_announce_rate multiplies it by 1000, giving 3,600,000 ms.
constexpr std::uint64_t kDefaultRateTarget = 3600;
// A count of violations: five are tolerated and the sixth blocks.
constexpr std::uint64_t kDefaultGrace = 5;

}  // namespace

// The enum value indexes the table directly, so the words must stay in the enum's order and a new
// value needs a new word. The three functions below work the same way.
const char* to_string(RelayClosedBy closed) noexcept {
  constexpr const char* kWords[] = {"path_response", "rate_blocked", "rate_limited"};
  return kWords[static_cast<std::size_t>(closed)];
}

const char* to_string(DiscoveryState discovery) noexcept {
  constexpr const char* kWords[] = {"none", "open", "expired"};
  return kWords[static_cast<std::size_t>(discovery)];
}

const char* debug_name(RelayClosedBy closed) noexcept {
  constexpr const char* kNames[] = {"PathResponse", "RateBlocked", "RateLimited"};
  return kNames[static_cast<std::size_t>(closed)];
}

const char* debug_name(DiscoveryState discovery) noexcept {
  constexpr const char* kNames[] = {"None", "Open", "Expired"};
  return kNames[static_cast<std::size_t>(discovery)];
}

// An interface without an entry is allowed; only a stored false closes it.
bool interface_transit_allowed(const TransportEngine& engine, InterfaceId interface) {
  const auto it = engine.interface_transit.find(interface);
  return it == engine.interface_transit.end() || it->second;
}

// Three times the largest delay figure, but no less than 500 ms. A largest figure of 400 gives
// 1200, while 100 gives 300 and is raised to 500. Without figures the result is 500, and the
// multiplication saturates instead of wrapping.
std::uint64_t rebroadcast_jitter_window(const TransportEngine& engine) {
  std::uint64_t largest = 0;
  for (const auto& [id, ms] : engine.interface_delay_figures) largest = std::max(largest, ms);
  const std::uint64_t scaled = largest > UINT64_MAX / 3 ? UINT64_MAX : largest * 3;
  return std::max(scaled, kLeastJitterMs);
}

// Repeatable rather than random: the same frame, destination, node and attempt give the same
// delay, from 0 to window - 1. Mixing in this node's identity hash spreads different nodes over
// the window for one frame, and the attempt number moves each retry.
std::uint64_t rebroadcast_delay(const TransportEngine& engine, const DestinationHash& destination,
                                std::span<const std::uint8_t> frame, std::uint8_t attempt,
                                std::uint64_t window) {
  // Keeps the modulo below from dividing by zero.
  if (window == 0) return 0;
  const Hash32 p = full_packet_hash(frame);
  std::array<std::uint8_t, 33> input{};
  std::copy(p.begin(), p.end(), input.begin());
  input[32] = attempt;
  const auto h = fenra::crypto::sha256(input);
  std::uint64_t x = 0;
  // Runs from byte 7 down so that byte 0 ends up lowest, a little-endian read that doesn't depend
  // on the machine.
  for (int i = 7; i >= 0; --i) {
    const auto k = static_cast<std::size_t>(i);
    const std::uint8_t b = h[k] ^ destination.bytes[k] ^ engine.settings.transport_identity_hash[k];
    x = (x << 8) | b;
  }
  return x % window;
}

// Returns true when the announce must not be rebroadcast. It also updates the destination's
// record, so call it once per announce.
bool check_announce_rate(TransportEngine& engine, InterfaceId interface,
                         const DestinationHash& destination, std::uint64_t now_ms) {
  if (engine.local_client_interfaces.contains(interface)) return false;
  std::uint64_t target = kDefaultRateTarget;
  std::uint64_t penalty = 0;
  std::uint64_t grace = kDefaultGrace;
  const auto cfg = engine.announce_rate_configs.find(interface);
  if (cfg != engine.announce_rate_configs.end()) {
    // Without transport the check applies only to interfaces with a configured target.
    if (!engine.settings.enable_transport && !cfg->second.target) return false;
    target = cfg->second.target.value_or(kDefaultRateTarget);
    penalty = cfg->second.penalty.value_or(0);
    grace = cfg->second.grace.value_or(kDefaultGrace);
  } else if (!engine.settings.enable_transport) {
    return false;
  }
  // The violation counter stops at 255, so a grace of 255 or more never blocks.
  grace = std::min<std::uint64_t>(grace, 255);
  const AnnounceRate* stored = engine.announce_rate_table.get(destination);
  // The first announce only starts the record.
  if (stored == nullptr) {
    engine.announce_rate_table.insert(destination, AnnounceRate{now_ms, 0, 0});
    return false;
  }
  // During a block the record is left untouched, so further announces neither lengthen the block
  // nor add violations.
  if (now_ms <= stored->blocked_until) return true;
  // Every change is written back as an update, which makes the destination the newest entry
  // of the bounded table.
  AnnounceRate next = *stored;
  AnnounceRate* rate = &next;
  const auto store = [&] { engine.announce_rate_table.insert(destination, next); };
  const std::uint64_t target_ms = target > UINT64_MAX / 1000 ? UINT64_MAX : target * 1000;
  std::uint8_t violations = rate->rate_violations;
  // An announce that comes too soon adds a violation, a well-spaced one takes one away. The min
  // turns a clock that stepped back into a gap of 0, which counts as too soon.
  if (now_ms - std::min(now_ms, rate->last_announce_at) < target_ms) {
    if (violations < 255) ++violations;
  } else if (violations > 0) {
    --violations;
  }
  rate->rate_violations = violations;
  if (violations <= grace) {
    // Moves only for accepted announces, so a block is measured from the last accepted one.
    rate->last_announce_at = now_ms;
    store();
    return false;
  }
  const std::uint64_t penalty_ms = penalty > UINT64_MAX / 1000 ? UINT64_MAX : penalty * 1000;
  // With the last accepted announce at time t, target 3600 and penalty 60, the block lasts until t
  // + 3,660,000 ms. The next announce after that is well spaced, lowers the count from 6 to 5 and
  // passes a grace of 5.
  rate->blocked_until =
      detail::saturating_add(detail::saturating_add(rate->last_announce_at, target_ms), penalty_ms);
  store();
  return true;
}

namespace detail {

// Compares a repeated announce with the stored entry. Returns false without an entry inside the
// echo window; within it, true unless the announce came from a local client, even if the hops fit
// neither case.
bool hear_rebroadcast(TransportEngine& engine, const DestinationHash& destination,
                      std::uint8_t hops, bool from_local, std::uint64_t now_ms) {
  AnnounceEntry* e = engine.announce_table.get_mut(destination);
  if (e == nullptr ||
      now_ms - std::min(now_ms, e->received_at) >= engine.settings.announce_echo_window_ms) {
    return false;
  }
  // Both sums are capped at 255. With 254 stored hops they coincide, and the first branch below
  // wins.
  const unsigned one_more = std::min<unsigned>(e->hops + 1u, 255u);
  const unsigned two_more = std::min<unsigned>(e->hops + 2u, 255u);
  const auto cancelled = [&](std::string_view text) {
    // Only the send time is cleared; the entry keeps its frame and counters.
    e->retransmit_timeout.reset();
    if (trace::enabled(Level::kTrace)) {
      fenra::base::log::trace(trace::kTransport, text, {{"dest", trace::dst(destination)}});
    }
  };
  // With 3 stored hops, a repeat at 4 hops is counted and the second one cancels the schedule. A
  // repeat at 5 cancels at once. Both need at least one try on record.
  if (hops == one_more) {
    if (e->local_rebroadcasts < 255) ++e->local_rebroadcasts;
    if (e->local_rebroadcasts >= 2 && e->retries > 0) {
      cancelled(
          "Rebroadcasted announce has been passed on to another node, no further tries needed");
    }
  } else if (hops == two_more && e->retries > 0 && e->retransmit_timeout) {
    cancelled("Rebroadcasted announce has been forwarded by another node, no further tries needed");
  }
  return !from_local;
}

void decide_rebroadcast(TransportEngine& engine, const RebroadcastInput& in) {
  const DestinationHash& d = in.destination;
  // Written out only for a line that is logged.
  const auto dest = [&d] { return trace::dst(d); };
  const bool transport = engine.settings.enable_transport;

  DiscoveryState discovery = DiscoveryState::None;
  // Read before the answering call below, so it shows the request as it stood when the announce
  // came in.
  if (const PendingPathRequest* r = engine.discovery_path_requests.get(d)) {
    discovery = r->deadline > in.now_ms ? DiscoveryState::Open : DiscoveryState::Expired;
  }
  if (transport) answer_discovery_path_request(engine, d, in.hops, in.frame);
  const bool answered = transport && discovery == DiscoveryState::Open;

  // Path responses skip the check and leave the destination's rate record alone.
  bool rate_blocked = false;
  if (!in.is_path_response) rate_blocked = check_announce_rate(engine, in.interface, d, in.now_ms);
  if (rate_blocked) {
    if (trace::enabled(Level::kTrace)) {
      fenra::base::log::trace(trace::kTransport,
                              "Announce rebroadcast blocked by per-destination rate limit",
                              {{"dest", dest()}});
    }
    count_drop(engine, DropReason::AnnounceRateLimited);
  }
  if (in.from_local) engine.local_client_dest_map.insert(d, in.interface);

  // Without transport, only announces from local clients are rebroadcast.
  const bool should_rebroadcast = interface_transit_allowed(engine, in.interface) &&
                                  !in.is_path_response && !rate_blocked && !in.rate_limited &&
                                  (transport || in.from_local);
  if (trace::enabled(Level::kDebug)) {
    fenra::base::log::debug(trace::kTransport, "announce rebroadcast decision",
                            {{"dest", dest()},
                             {"hops", static_cast<unsigned>(in.hops)},
                             {"transport", transport},
                             {"from_local", in.from_local},
                             {"is_path_response", in.is_path_response},
                             {"rate_blocked", rate_blocked},
                             {"rate_limited", in.rate_limited},
                             {"should_rebroadcast", should_rebroadcast}});
  }

  bool local_answer = false;
  if (in.is_path_response && in.from_local) {
    // Erasing uses up the waiting request, so one request makes only one path response count as a
    // local answer.
    local_answer = engine.pending_local_path_requests.erase(d) > 0;
  }

  bool entry_made = false;
  // A local answer gets an entry whatever the limits say. Otherwise a rate limit or a path
  // response prevents one.
  const bool no_entry = (rate_blocked && !local_answer) ||
                        ((in.rate_limited || in.is_path_response) && !local_answer);
  if (!no_entry) {
    AnnounceEntry entry;
    // Local announces and answers are due at once; others wait out the jitter for attempt 0. If
    // neither branch applies, the entry is stored without a send time.
    if (local_answer || (in.from_local && should_rebroadcast)) {
      entry.retransmit_timeout = in.now_ms;
    } else if (should_rebroadcast) {
      entry.retransmit_timeout = saturating_add(
          in.now_ms, rebroadcast_delay(engine, d, in.frame, 0, rebroadcast_jitter_window(engine)));
    }
    entry.raw.assign(in.frame.begin(), in.frame.end());
    entry.received_at = in.now_ms;
    entry.receiving_interface = in.interface;
    entry.hops = in.hops;
    // Starting at 1 lets hear_rebroadcast cancel a local announce from the outset, as it requires
    // a retry count above 0.
    entry.retries = (in.from_local || local_answer) ? 1 : 0;
    // Read out now, because the entry is moved into the table before the log line needs it.
    const auto due = entry.retransmit_timeout;
    const std::uint8_t retries = entry.retries;
    engine.announce_table.insert(d, std::move(entry));
    entry_made = true;
    if (due && trace::enabled(Level::kDebug)) {
      trace::message(Level::kDebug, "announce queued for rebroadcast dest=<" + dest() +
                                        "> hops=" + std::to_string(in.hops) +
                                        " retransmit_at_ms=Some(" + std::to_string(*due) +
                                        ") retries=" + std::to_string(retries));
    }
  }

  // Done whatever was decided above, so a rate-blocked announce is cached too.
  engine.announce_cache.insert(d, std::vector<std::uint8_t>(in.frame.begin(), in.frame.end()));

  // Local clients get the announce regardless of the rate checks, bounded only by the hop limit. A
  // frame that won't unpack or pack again is skipped quietly.
  if (!engine.local_client_interfaces.empty() && in.hops <= forward_hop_limit(engine)) {
    auto parsed = unpack_packet(in.frame);
    if (parsed.ok()) {
      Packet relayed = std::move(parsed).value();
      // Rewritten to name this node as the transport, with the hop count from the input instead of
      // the one in the frame.
      relayed.header_type = HeaderType::Header2;
      relayed.transport_type = TransportType::Transport;
      relayed.transport_id = engine.settings.transport_identity_hash;
      relayed.hops = in.hops;
      auto packed = pack_frame(relayed);
      if (packed.ok()) {
        const auto& bytes = packed.value();
        std::optional<PacketHashPrefix> ph;
        if (packet_trace_enabled()) ph = hash_prefix(full_packet_hash(bytes));
        for (const InterfaceId client : engine.local_client_interfaces) {
          // The client that sent the announce doesn't get it back.
          if (client == in.interface) continue;
          if (ph) trace::pkt_tx(engine, *ph, trace::iface(engine, client), bytes);
          engine.action_queue.emplace_back(SendOnInterface{bytes, client, std::nullopt});
        }
      }
    }
  }

  // Reported only when nothing passed the announce on: no clients, no open request answered and no
  // entry stored.
  if (engine.local_client_interfaces.empty() && !answered && !entry_made &&
      (transport || in.from_local)) {
    // No entry was made, so at least one of the three causes holds. If neither rate flag is set,
    // it must be a path response.
    const RelayClosedBy closed = rate_blocked      ? RelayClosedBy::RateBlocked
                                 : in.rate_limited ? RelayClosedBy::RateLimited
                                                   : RelayClosedBy::PathResponse;
    if (trace::enabled(Level::kDebug)) {
      trace::event(
          Level::kDebug, trace::kTransport, "ANNOUNCE_LEARNED_NOT_RELAYED",
          {{"dst", dest()}, {"closed", to_string(closed)}, {"discovery", to_string(discovery)}});
    }
    engine.event_queue.emplace_back(AnnounceLearnedNotRelayed{d, closed, discovery});
  }
}

}  // namespace detail
}  // namespace bravindle
