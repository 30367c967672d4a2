// Tunnels: the paths learned over a peer's side of an interface, given back at once when the
// same peer proves itself again, on that interface or another.

#include <algorithm>

#include "bravindle/core/transport.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/hash.hpp"
#include "transport/common.hpp"
#include "transport/trace.hpp"

namespace bravindle {
namespace {

using fenra::base::log::Level;

// A peer proves a tunnel with a signed payload of key, interface hash and random bytes, which
// synthesize_tunnel builds and handle_tunnel_synthesize checks. The handler ties the interface to
// a tunnel id in engine.interface_tunnels and either opens an entry in engine.tunnels or moves the
// existing one to this interface and puts its stored paths back into engine.path_table. Those
// stored paths come from associate_tunnel_path, which has an effect only after a synthesize packet
// has named the interface. Both the handler and each stored path push the tunnel's expiry forward.
constexpr std::size_t kSynthesizeBytes = 176;
// Eight hours: 8 * 3600 * 1000 ms.
constexpr std::uint64_t kTunnelLifetimeMs = 28'800'000;

// Decides whether a stored path may replace what the path table holds now. With no current path it
// only has to be unexpired. Otherwise it must have no more hops, or the current path must have
// expired, and its newest blob must be at least as recent. With 2 hops against 3 and timebases 50
// against 40 it is restored; with 4 hops against an unexpired 3 it is not.
bool restorable(const TunnelPath& p, const PathEntry* current, std::uint64_t now) {
  if (current == nullptr) return now < p.expires;
  if (p.hops <= current->hops || now > current->expires) {
    return newest_blob_timebase(p.random_blobs) >= newest_blob_timebase(current->random_blobs);
  }
  return false;
}

}  // namespace

Result<std::vector<std::uint8_t>, CoreCryptoError> synthesize_tunnel(
    const Identity& identity, std::span<const std::uint8_t, 32> interface_hash,
    std::span<const std::uint8_t, 16> random) {
  // The signature is dereferenced further down without a test of its own, which relies on this
  // early return.
  if (!identity.has_private_key()) return Err{CoreCryptoError(CoreCryptoError::Kind::NoPrivateKey)};
  const PublicKeyBytes key = identity.public_key();
  std::vector<std::uint8_t> data;
  data.reserve(176);
  data.assign(key.begin(), key.end());
  data.insert(data.end(), interface_hash.begin(), interface_hash.end());
  data.insert(data.end(), random.begin(), random.end());
  // The signature covers the 112 bytes written so far: 64 of key, 32 of interface hash and 16 of
  // random. Its own 64 bytes bring the payload to 176.
  const auto signature = identity.sign(data);
  data.insert(data.end(), signature->begin(), signature->end());
  return data;
}

// Turns a failure into an empty vector, so callers must check for emptiness before sending.
std::vector<std::uint8_t> build_tunnel_synthesize_data(
    const Identity& identity, std::span<const std::uint8_t, 32> interface_hash,
    std::span<const std::uint8_t, 16> random) {
  auto payload = synthesize_tunnel(identity, interface_hash, random);
  return payload.ok() ? std::move(payload).value() : std::vector<std::uint8_t>{};
}

void handle_tunnel_synthesize(TransportEngine& engine, const Packet& packet,
                              InterfaceId interface) {
  const std::string in = trace::iface(engine, interface);
  if (trace::enabled(Level::kTrace)) {
    trace::message(Level::kTrace, "Intercepted tunnel synthesize on " + in);
  }
  const auto data = packet.payload.bytes();
  // The exact length is checked first because the slices below use fixed offsets: the Ed25519 half
  // of the key at 32, the signed part up to 112, the signature from there to 176.
  if (data.size() != kSynthesizeBytes) {
    fenra::base::log::trace(trace::kTransport, "Dropped malformed tunnel synthesize packet",
                            {{"len", data.size()}});
    return;
  }
  const auto ed_key = data.subspan(32, 32);
  if (!fenra::crypto::ed25519_public_key_is_valid(ed_key)) {
    fenra::base::log::trace(trace::kTransport, "Dropped tunnel synthesize with invalid public key");
    return;
  }
  if (!fenra::crypto::ed25519_verify(ed_key, data.first(112), data.subspan(112, 64))) {
    fenra::base::log::trace(trace::kTransport, "Dropped tunnel synthesize with invalid signature");
    return;
  }
  // The id covers the key and the interface hash but not the random bytes, so a peer that proves
  // itself again with fresh random bytes reaches the same tunnel.
  const Hash32 tunnel_id = fenra::crypto::sha256(data.first(96));
  const std::uint64_t now = engine.now_ms();
  const std::uint64_t expiry = detail::saturating_add(now, kTunnelLifetimeMs);
  engine.interface_tunnels[interface] = tunnel_id;
  const std::string tunnel = to_hex(tunnel_id);
  const bool debug = trace::enabled(Level::kDebug);

  const auto it = engine.tunnels.find(tunnel_id);
  // A tunnel seen for the first time has no paths to give back, so the work ends here.
  if (it == engine.tunnels.end()) {
    engine.tunnels.emplace(tunnel_id, TunnelEntry{interface, {}, expiry});
    if (debug) {
      trace::event(Level::kDebug, trace::kTransport, "TUNNEL_ESTABLISHED",
                   {{"tunnel", tunnel}, {"iface", in}});
    }
    return;
  }
  it->second.interface = interface;
  it->second.expires = expiry;
  // The loop walks a copy and so holds no iterator into the tunnel's map while it calls into the
  // engine. For the same reason the tunnel is looked up again afterwards.
  const std::vector<std::pair<DestinationHash, TunnelPath>> snapshot(it->second.paths.begin(),
                                                                     it->second.paths.end());
  if (debug) {
    trace::event(Level::kDebug, trace::kTransport, "TUNNEL_REAPPEARED",
                 {{"tunnel", tunnel}, {"iface", in}, {"paths", snapshot.size()}});
  }
  std::vector<DestinationHash> not_restored;
  for (const auto& [d, p] : snapshot) {
    if (!restorable(p, engine.path_table.get(d), now)) {
      not_restored.push_back(d);
      continue;
    }
    PathEntry restored;
    restored.random_blobs = p.random_blobs;
    // The path keeps the expiry it was stored with; reappearing renews the tunnel, not its paths.
    // The interface is the one the peer has just used, which may differ from the one the path was
    // learned on.
    restored.expires = p.expires;
    restored.interface = interface;
    restored.next_hop = p.next_hop;
    restored.hops = p.hops;
    engine.path_table.insert(d, std::move(restored));
    mark_path_unknown(engine, d);
    if (debug) {
      const std::string dst = trace::dst(d);
      const std::string next = p.next_hop ? "Some(\"" + to_hex(*p.next_hop) + "\")" : "None";
      trace::event(Level::kDebug, trace::kTransport, "PATH_RESTORED",
                   {{"dst", dst},
                    {"hops", static_cast<unsigned>(p.hops)},
                    {"iface", in},
                    {"next_hop", next},
                    {"source", "tunnel"}});
    }
  }
  if (!not_restored.empty()) {
    if (const auto again = engine.tunnels.find(tunnel_id); again != engine.tunnels.end()) {
      // Paths that lost to the table's current entry, or had expired, are forgotten, so the next
      // reappearance does not consider them again.
      for (const auto& d : not_restored) again->second.paths.erase(d);
    }
  }
}

// Copies a path into the tunnel of its interface so that it can be restored later. It does nothing
// for an interface that no tunnel has claimed.
void associate_tunnel_path(TransportEngine& engine, InterfaceId interface,
                           const DestinationHash& destination, const PathEntry& path,
                           std::uint64_t now_ms) {
  const auto named = engine.interface_tunnels.find(interface);
  if (named == engine.interface_tunnels.end()) return;
  const auto it = engine.tunnels.find(named->second);
  if (it == engine.tunnels.end()) {
    // The interface still names a tunnel that is gone, so the leftover link is removed.
    engine.interface_tunnels.erase(named);
    return;
  }
  // A newer path to the same destination replaces the stored one, and the tunnel's lifetime starts
  // again from now_ms.
  it->second.paths.insert_or_assign(
      destination, TunnelPath{path.random_blobs, path.expires, now_ms, path.next_hop, path.hops});
  it->second.expires = detail::saturating_add(now_ms, kTunnelLifetimeMs);
  if (trace::enabled(Level::kDebug)) {
    const std::string dst = trace::dst(destination);
    const std::string tunnel = to_hex(it->first);
    trace::event(Level::kDebug, trace::kTransport, "TUNNEL_PATH_ASSOCIATED",
                 {{"dst", dst}, {"tunnel", tunnel}});
  }
}

}  // namespace bravindle
