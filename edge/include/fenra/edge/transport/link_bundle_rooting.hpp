#pragma once

// Rooting a peer from the build-attestation bundle it pushes over a link (an FBND frame). A peer
// admitted at Advisory from its announce, which committed to its bundle's manifest, pushes the
// bundle on the first link it shares with this node; when the bundle belongs to the peer the
// link is attributed to, matches the commitment the peer announced and verifies against the
// directory, the peer is upgraded to Rooted in one motion: in the live peer table and in the
// durable store (through the bundle gate). Execution reports of the peer stay Advisory: the
// bundle proves the artifact chain to the shared trust root, not remote execution.
//
// Fail-closed: any refusal leaves the peer exactly as admitted (a refusal after the shape
// registration leaves at most that registration); none is reported to the peer. The frame is
// always consumed.
//
// Threads: the transport's receive path. The peer table's lock is taken twice (to read the
// binding, then to apply the upgrade after re-checking it) and never held across the bundle
// store, the directory or a log.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fenra/edge/transport/bundle_verification.hpp"
#include "fenra/edge/transport/peer_bindings.hpp"

namespace fenra::edge {
class LogThrottle;
}

namespace fenra::edge::transport {

// Why a link-borne bundle was refused; the word is also the key of the refusal log throttle.
enum class BundleRefusal : std::uint8_t {
  Malformed,
  Oversized,
  PeerNotInMap,
  NoAnnouncedCommitment,
  CommitmentMismatch,
  LinkBindingMismatch,
  RegisterRefused,
  VerifyRefused,
};
// "malformed", "oversized", "peer-not-in-map", "no-announced-commitment",
// "commitment-mismatch", "link-binding-mismatch", "register-refused", "verify-refused".
std::string_view bundle_refusal_word(BundleRefusal refusal) noexcept;

// A refusal as its reader sees it: "malformed bundle frame: {detail}", "bundle too large:
// {size} > {limit} bytes", "peer has no live peers-map entry", "peer's announce carried no
// manifest commitment", "package manifest hash != announced commitment", "link
// identity/destination does not match the live entry", "store registration refused: {detail}",
// "bundle verification refused: {detail}". `detail` is read by the three kinds that carry one,
// `size` and `limit` by Oversized only. Never fails.
std::string bundle_refusal_text(BundleRefusal refusal, std::string_view detail, std::uint64_t size,
                                std::uint64_t limit);

// What the link proved about its far end: the identity hash of the transport identity it
// proved, and the destination it belongs to (the one it was opened to, or the one this node
// dialled).
struct LinkFacts {
  std::optional<std::array<std::uint8_t, 16>> identity_hash;
  std::optional<MeshDestination> destination;
};

struct LinkBundleContext {
  PeerTable& peers;
  const RootingDirectory* directory = nullptr;  // null: nothing can verify or root
  PeerBundleStore& bundles;
  std::string_view federation_key_id;  // this node's: the verification's context
  BundleSaveGate bundle_save_gate = BundleSaveGate::Off;
  // Logs a drop of the receive path (reason, detail).
  std::function<void(std::string_view, std::string_view)> drop;
  LogThrottle* throttle = nullptr;  // null: the process-wide refusal throttle
};

// How one frame ended, for the caller's tests and counters.
struct LinkBundleResult {
  enum class Kind : std::uint8_t { Dropped, Refused, Rooted };
  Kind kind = Kind::Dropped;
  std::string drop_reason;                           // Dropped
  BundleRefusal refusal = BundleRefusal::Malformed;  // Refused
  std::string detail;                                // Refused: the refusal's detail, may be empty
  std::uint64_t size = 0, limit = 0;                 // Refused as Oversized: bundle bytes, cap
  bool already_passed = false;                       // Rooted
};

// The text of a Refused result (bundle_refusal_text of its refusal); empty for the others.
std::string refusal_text(const LinkBundleResult& result);

// The whole path for one FBND frame on `link` (its hex text) attributed to `claimed`.
LinkBundleResult root_from_link_bundle(const LinkBundleContext& context, std::string_view link,
                                       std::span<const std::uint8_t> frame,
                                       const std::optional<std::string>& claimed,
                                       const LinkFacts& facts);

// The process-wide limiter of the refusal warnings: 60 s windows, 3 per kind, 32 kinds.
LogThrottle& bundle_refusal_throttle();

}  // namespace fenra::edge::transport
