// Announce reception: validate, filter, feed the clock and the burst limiter, then the path
// update and the rebroadcast decision, in that order.

#include <algorithm>
#include <chrono>

#include "bravindle/core/identity.hpp"
#include "bravindle/core/transport.hpp"
#include "fenra/crypto/hash.hpp"
#include "transport/common.hpp"
#include "transport/trace.hpp"

namespace bravindle {
namespace {

using fenra::base::log::Level;

}  // namespace

// Updates the engine's table first, then passes the same value to the storage hook if one is set.
void remember_known_dozizoz(TransportEngine& engine, const DestinationHash& destination,
                            const std::array<std::uint8_t, 32>& dozizoz, std::uint64_t now_ms) {
  // Persisting the table is the storage layer's; the engine keeps the receive time.
  const KnownDozizoz known{dozizoz, now_ms};
  engine.known_dozizozs.insert(destination, known);
  if (engine.store_dozizoz) engine.store_dozizoz(destination, known);
}

void persist_dozizoz_keys(TransportEngine& engine, const DestinationHash& destination,
                          std::vector<std::uint8_t> keys) {
  // The hook must run before the insert, which moves the keys away.
  if (engine.store_dozizoz_keys) engine.store_dozizoz_keys(destination, keys);
  engine.dest_dozizoz_keys.insert(destination, std::move(keys));
}

// Malformed or unverifiable announces return an error; those dropped by policy, held, or beaten by
// a known path return ok. The order matters: nothing is learned from an announce until its hash
// and signature have passed, and each later step relies on the filters before it.
TransportResult handle_announce(TransportEngine& engine, Packet packet, InterfaceId interface,
                                std::span<const std::uint8_t> frame, bool from_held,
                                bool signature_preverified) {
  const std::uint64_t now_ms = engine.now_ms();
  const bool is_path_response = packet.context.kind() == ContextKind::PathResponse;
  auto parsed = parse_announce(packet);
  if (!parsed.ok()) return Err{TransportSendError::announce_error(parsed.error())};
  const ReceivedAnnounce& announce = parsed.value();
  const DestinationHash& d = announce.destination_hash;
  const std::string dest = trace::dst(d);

  const Hash16 identity = identity_hash_of(announce.public_key);
  // Checked before the hash and signature work, so a blackholed identity costs little and leaves
  // no trace in the tables below.
  if (engine.blackholed_identities.contains(identity)) {
    if (trace::enabled(Level::kDebug)) {
      const std::string id = to_hex(identity);
      fenra::base::log::debug(trace::kTransport, "Dropped announce from blackholed identity",
                              {{"dest", dest}, {"identity", id}});
    }
    count_drop(engine, DropReason::BlackholedAnnounce);
    return transport_ok();
  }

  // The destination hash must be the first 16 bytes of SHA-256 over the 10-byte name hash followed
  // by the 16-byte identity hash, 26 bytes in all. This ties the address to the public key, so
  // nobody can announce a destination under another key.
  std::array<std::uint8_t, 26> name_and_identity{};
  std::copy(announce.name_hash.begin(), announce.name_hash.end(), name_and_identity.begin());
  std::copy(identity.begin(), identity.end(), name_and_identity.begin() + 10);
  const auto expected = fenra::crypto::sha256(name_and_identity);
  if (!std::equal(d.bytes.begin(), d.bytes.end(), expected.begin())) {
    return Err{TransportSendError::announce_error(AnnounceError::Kind::HashMismatch)};
  }
  // Signature checking is skipped only when the caller vouches for it; the hash comparison above
  // is repeated regardless.
  if (!signature_preverified) {
    const auto check = verify_announce_signature(announce);
    if (check.key_refused) {
      return Err{TransportSendError::announce_error(AnnounceError::Kind::InvalidPublicKey)};
    }
    if (!check.signature_valid) {
      return Err{TransportSendError::announce_error(AnnounceError::Kind::InvalidSignature)};
    }
  }

  engine.known_identities.insert(d, announce.public_key);

  RandomBlob random_hash{};
  std::copy(announce.random_hash.begin(), announce.random_hash.end(), random_hash.begin());
  // Runs before the own-destination test, so even an echo of this node's announce is offered to
  // the clock, which ignores it whenever the wall clock can be read.
  learn_time_from_announce(engine, detail::blob_timebase(random_hash), now_ms);

  // Stops here so that an echo neither counts towards the interface's arrivals nor creates a path
  // to this node itself.
  if (engine.local_destinations.contains(d.bytes)) {
    fenra::base::log::trace(trace::kTransport, "Dropped announce for own destination (echo)",
                            {{"dest", dest}});
    return transport_ok();
  }

  // Recorded before the limiter is consulted, so announces that end up held count as arrivals too.
  record_announce_arrival(engine, interface, now_ms);

  const std::uint8_t hops = packet.hops;
  const std::string in = trace::iface(engine, interface);
  // Ingress hold: announces for unknown destinations wait while the interface floods.
  if (!engine.discovery_path_requests.contains(d) && !from_held && !engine.path_table.contains(d)) {
    const auto control = engine.ingress_control.find(interface);
    // An interface without an entry is limited; only an explicit false switches the limiter off.
    const bool limited = control == engine.ingress_control.end() || control->second;
    if (limited && should_ingress_limit(engine, interface)) {
      const bool held = hold_announce(engine, interface, d, frame, hops);
      if (trace::enabled(Level::kDebug)) {
        fenra::base::log::debug(
            trace::kTransport,
            "Ingress burst limit active, holding excess announce for unknown destination",
            {{"dest", dest}, {"iface", in}, {"hops", static_cast<unsigned>(hops)}, {"held", held}});
        trace::event(
            Level::kDebug, trace::kTransport, "ANN_HELD",
            {{"dst", dest}, {"hops", static_cast<unsigned>(hops)}, {"iface", in}, {"held", held}});
      }
      // A held announce is only postponed, so it counts as a drop only when it could not be held.
      if (!held) count_drop(engine, DropReason::IngressBurstAnnounce);
      return transport_ok();
    }
  }

  if (trace::enabled(Level::kDebug)) {
    trace::message(Level::kDebug, "received announce dest=<" + dest + "> iface=" + in +
                                      " hops=" + std::to_string(hops) +
                                      " path_response=" + (is_path_response ? "true" : "false"));
    trace::event(Level::kDebug, trace::kTransport, "ANN_RX",
                 {{"dst", dest},
                  {"hops", static_cast<unsigned>(hops)},
                  {"iface", in},
                  {"path_response", is_path_response}});
  }

  // The limit itself is allowed: with max_hops 8, an announce at 8 hops passes and one at 9 is
  // dropped.
  if (hops > engine.settings.max_hops) {
    fenra::base::log::debug(trace::kTransport, "Dropped announce, hops exceed max_hops",
                            {{"dest", dest},
                             {"hops", static_cast<unsigned>(hops)},
                             {"max_hops", static_cast<unsigned>(engine.settings.max_hops)}});
    count_drop(engine, DropReason::AnnounceOverMaxHops);
    return transport_ok();
  }

  if (const PathEntry* e = engine.path_table.get(d)) {
    const bool seen = std::find(e->random_blobs.begin(), e->random_blobs.end(), random_hash) !=
                      e->random_blobs.end();
    const auto* state = engine.path_states.get(d);
    const bool unresponsive = state != nullptr && *state == 1;
    // A repeated random hash is still let through if the path is marked unresponsive or the copy
    // came a shorter way. With a stored path of 3 hops, a repeat at 3 or 4 is dropped and one at 2
    // goes on.
    if (seen && !unresponsive && hops >= e->hops) {
      fenra::base::log::trace(trace::kTransport,
                              "Dropped announce, random hash already seen (replay)",
                              {{"dest", dest}});
      count_drop(engine, DropReason::AnnounceReplay);
      return transport_ok();
    }
  }

  const bool from_local = engine.local_client_interfaces.contains(interface);
  // Called for every announce that gets this far, before the path decision. The answer does not
  // block a better path: it picks how a losing announce ends and is passed on to the rebroadcast
  // decision.
  const bool rate_limited = detail::hear_rebroadcast(engine, d, hops, from_local, now_ms);
  const detail::PathDecision decision =
      detail::decide_path_update(engine, d, hops, random_hash, now_ms);
  // This and the next line come before the acceptance test, so they take effect even when the
  // announce does not win the path.
  if (from_local) engine.local_client_known_dests.insert(d, now_ms);
  if (announce.has_dozizoz) remember_known_dozizoz(engine, d, announce.dozizoz, now_ms);

  if (!decision.accepted) {
    if (rate_limited) {
      fenra::base::log::trace(trace::kTransport,
                              "Dropped announce, rate limited (no path improvement)",
                              {{"dest", dest}});
      count_drop(engine, DropReason::AnnounceRateLimited);
      return transport_ok();
    }
    // Remembering the hash lets the replay check above catch the next copy. Rate-limited losers
    // have already returned, so theirs is not kept.
    detail::keep_random_hash(engine, d, random_hash, hops, interface);
    return transport_ok();
  }

  // The path is stored before the rebroadcast decision, which therefore sees the updated table.
  detail::store_path(engine, d, random_hash, packet.transport_id, interface, hops, decision.reason,
                     now_ms);
  detail::decide_rebroadcast(
      engine, {d, hops, frame, interface, is_path_response, from_local, rate_limited, now_ms});

  ++engine.announces_accepted;
  // PathFound is queued ahead of AnnounceReceived, so a consumer reading in order learns of the
  // path first.
  engine.event_queue.emplace_back(PathFound{d, hops, interface});
  engine.event_queue.emplace_back(AnnounceReceived{announce, interface});
  return transport_ok();
}

// Same result as handle_announce, with a debug event when the call was slow. Early drops and
// errors are timed as well.
TransportResult handle_announce_timed(TransportEngine& engine, Packet packet, InterfaceId interface,
                                      std::span<const std::uint8_t> frame, bool from_held,
                                      bool signature_preverified) {
  const auto started = engine.clock.now();
  auto result = handle_announce(engine, std::move(packet), interface, frame, from_held,
                                signature_preverified);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(engine.clock.now() - started);
  // The duration is truncated to whole milliseconds, so 99.9 ms counts as 99 and is not reported.
  if (took.count() >= 100 && trace::enabled(Level::kDebug)) {
    const std::string in = trace::iface(engine, interface);
    trace::event(Level::kDebug, trace::kTransport, "ANN_SLOW",
                 {{"ms", static_cast<std::uint64_t>(took.count())},
                  {"iface", in},
                  {"from_held", from_held}});
  }
  return result;
}

}  // namespace bravindle
