#pragma once

// The node's publication of its own route: the hybrid-signed SignedTransportDestination that
// binds the node's federation key to its announced mesh destination. A peer attributes frames
// to this node only once it holds that row, so the transport publishes it at start-up and again
// on every announce tick until the stored route is current.
//
// One call decides from the stored row whether a new one is due, builds the destination record
// (transport kind "reticulum", the own address as 32 lower-case hex digits, the transport keys,
// provenance "rooted", the configured epoch, asserted now to the millisecond), signs the RFC 8785
// bytes of its JSON value with Ed25519 and those bytes followed by the Ed25519 signature with
// ML-DSA-65, and hands the row to the directory view's authenticated admission. It never fails
// its caller: every path ends in an OwnRouteOutcome, and a failure is Deferred, retried on the
// next call.
//
// Threads: the call blocks its thread on the directory and on both signers (the announce worker
// or the transport's start-up). One call at a time per OwnRouteFlags; the view and the signers
// are shared and may serve other callers at once.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/outcomes.hpp"

namespace fenra::keyring {
class HardwareSigner;
class PqcSigner;
}  // namespace fenra::keyring

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::edge::transport {

inline constexpr std::string_view kSelfRouteLogTarget = "fenra_edge::transport::self_route";

// The federation signer: the node's federation key id, its classical half and, when
// provisioned, its post-quantum half.
struct FederationSigner {
  std::string key_id;
  std::shared_ptr<const keyring::HardwareSigner> classical;
  std::shared_ptr<const keyring::PqcSigner> pqc;  // null: no ML-DSA-65 half
};

// What the publication needs of the edge's directory. Failures throw base::Error whose text
// begins with the operation's name and a colon.
class EdgeDirectoryView {
 public:
  virtual ~EdgeDirectoryView() = default;
  // The key's stored row of transport kind "reticulum" (the first the store lists), or none.
  virtual std::optional<records::SignedTransportDestination> list_signed_transport_destinations_for(
      std::string_view key_id) const = 0;
  // Hands the row to the store's authenticated admission.
  virtual records::TransportDestinationApplyOutcome put_signed_transport_destination(
      const records::SignedTransportDestination& row) const = 0;
};

// The view over the engine's directory.
std::unique_ptr<EdgeDirectoryView> directory_view(
    std::shared_ptr<const federation::FederationDirectory> directory);

// Owned by the caller across its calls; each warning appears once per set of flags.
struct OwnRouteFlags {
  bool no_pqc_warned = false;  // the missing ML-DSA-65 half was warned about
  bool skip_warned = false;    // a retired route, newer stored epoch or refusal was warned about
  bool route_current = false;  // the stored route is current: later calls read nothing
};

struct OwnRouteOutcome {
  enum class Kind : std::uint8_t {
    AlreadyCurrent,
    Emitted,
    SkippedNoPqc,
    SkippedRetired,
    SkippedStaleEpoch,
    Deferred,
  };
  Kind kind = Kind::AlreadyCurrent;
  std::optional<records::TransportDestinationApplyOutcome> admission;  // Emitted
  std::uint64_t stored = 0;                                            // SkippedStaleEpoch
  std::uint64_t offered = 0;                                           // SkippedStaleEpoch
  std::string reason;                                                  // Deferred

  bool operator==(const OwnRouteOutcome&) const = default;
};

// The variant's name as logs show it.
std::string_view outcome_name(OwnRouteOutcome::Kind kind) noexcept;

struct OwnRouteInputs {
  const FederationSigner& signer;
  std::array<std::uint8_t, 16> own_destination;  // the announced discovery destination
  // X25519 public key (bytes 0..31) then Ed25519 public key (bytes 32..63).
  std::array<std::uint8_t, 64> transport_public_key;
  std::uint64_t local_epoch = 0;
  const EdgeDirectoryView& directory;
};

OwnRouteOutcome publish_own_route(const OwnRouteInputs& inputs, OwnRouteFlags& flags);

}  // namespace fenra::edge::transport
