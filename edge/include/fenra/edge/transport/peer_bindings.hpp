#pragma once

// The mesh transport's peer bindings: for every federation key id it has heard announce (or
// whose signed route the directory holds), which destination and transport identity speak for
// it and how far the node trusts that claim. Announce Stage 1 adds Advisory bindings and never
// removes one; Stage 2 owns every other change, the 4096-binding cap among them. Attribution of
// inbound frames reads them.
//
// The federation directory is reached through RootingDirectory, which the node's assembly wires
// over its own directory; its operations are synchronous and may run on several threads at once.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "fenra/edge/transport/peer_bundle_store.hpp"

namespace fenra::base {
struct Instant;
}
namespace fenra::records {
struct ProvenanceChain;
struct SignedTransportDestination;
}  // namespace fenra::records
namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::edge::transport {

using MeshDestination = std::array<std::uint8_t, 16>;

// What an announce whose destination does not recompute from its identity may still do.
enum class TransportBindingEnforcement : std::uint8_t { Advisory, WarnOnly, RequireTransportBinding };
// "advisory", "warn_only", "require_transport_binding".
std::string_view enforcement_name(TransportBindingEnforcement value) noexcept;
std::optional<TransportBindingEnforcement> enforcement_of(std::string_view word) noexcept;

enum class BindingTier : std::uint8_t { Advisory, Rooted };
// "advisory", "rooted": the binding's provenance as logs show it.
std::string_view provenance_name(BindingTier tier) noexcept;

struct PeerBinding {
  MeshDestination destination{};  // the destination the peer announced: where frames go
  BindingTier tier = BindingTier::Advisory;
  // Whether the announcer is taken to own the key id; inbound attribution requires it.
  bool owns_key = false;
  std::array<std::uint8_t, 64> transport_public_key{};  // X25519 then Ed25519
  std::optional<std::array<std::uint8_t, 16>> identity_hash{};
  std::uint64_t epoch = 0;
  std::optional<std::array<std::uint8_t, 32>> manifest_commitment{};
  std::shared_ptr<const records::ProvenanceChain> rooted_chain{};  // Rooted by Stage 2 only
  std::chrono::steady_clock::time_point confirmed_at{};
};

using PeersMap = std::map<std::string, PeerBinding, std::less<>>;

// The table every announce stage, attribution and send share; the mutex guards `peers` and is
// never held across a directory call or a wait.
struct PeerTable {
  mutable std::mutex mutex;
  PeersMap peers;
};

inline constexpr std::size_t kAnnounceBindingCap = 4096;

// The Advisory binding confirmed longest ago (the first in map order on a tie); none when every
// binding is Rooted.
std::optional<std::string> pick_eviction_candidate(const PeersMap& peers);

// First 16 bytes of SHA-256 over the 64-byte transport public key; none when its Ed25519 half is
// not a valid key.
std::optional<std::array<std::uint8_t, 16>> identity_hash_of(
    const std::array<std::uint8_t, 64>& transport_public_key);

// Why the directory did not root a claimed key.
enum class RootingRejectionKind : std::uint8_t {
  UnknownKeyId,
  PubkeyMismatch,
  BrokenProvenanceLink,
  UnsignedProvenanceLink,
  NotRootedAtSteward,
  TerminusNotInAnchor,
  CycleDetected,
  OverDepth,
  DirectoryError,
};
// "rooting_unknown_key_id", ...
std::string_view rejection_text(RootingRejectionKind kind) noexcept;
std::optional<RootingRejectionKind> rejection_of(std::string_view text) noexcept;
// Whether the directory recognised the claimed key as the key id's own (only the chain failed).
bool rejection_owns_key(RootingRejectionKind kind) noexcept;

// The transport binding the durable store holds for a peer: its newest live transport-destination
// row of kind "reticulum".
struct StoredTransportBinding {
  std::array<std::uint8_t, 64> transport_public_key{};  // X25519 then Ed25519
  std::uint64_t epoch = 0;
  BindingTier provenance = BindingTier::Advisory;
};

using RootingAnswer = std::variant<std::shared_ptr<const records::ProvenanceChain>, RootingRejectionKind>;

// The signed route the directory holds for a key id: its first stored signed
// transport-destination row of kind "reticulum", as read, whether or not it still verifies.
struct StoredSignedRoute {
  std::shared_ptr<const records::SignedTransportDestination> row;  // null: none held
  // Set when the read failed ("list_signed_transport_destinations_for: ..."); `row` is then null.
  std::optional<std::string> error;
};

class RootingDirectory {
 public:
  virtual ~RootingDirectory() = default;
  // The chain when the directory holds exactly this key (standard base64) for the key id and a
  // chain reaches a root; else why not. A directory failure is DirectoryError, never a throw.
  virtual RootingAnswer root_binding(std::string_view key_id,
                                     std::string_view claimed_ed25519_base64) const = 0;
  // The federation key (Ed25519, standard base64) the directory's key record holds for the key
  // id; none when there is no record or the read failed.
  virtual std::optional<std::string> stored_federation_key(std::string_view key_id) const = 0;
  // The admitted binding as a transport-destination row of kind "reticulum"; logs its outcome.
  virtual void persist_transport_binding(std::string_view key_id, const MeshDestination& dest,
                                         const std::array<std::uint8_t, 64>& transport_public_key,
                                         bool rooted, std::uint64_t epoch) const = 0;
  // The announced-peer bookmark; logs its outcome.
  virtual void record_announced_peer(std::string_view key_id, std::string_view ed25519_base64,
                                     std::optional<std::string_view> ml_dsa_65_base64,
                                     std::optional<std::string_view> claimed_identity_type,
                                     const base::Instant& seen_at) const = 0;
  // Whether a signed route of kind "reticulum" binds the key id to `dest` under a hybrid
  // signature that still verifies against the directory's keys. A directory failure is false.
  virtual bool has_verified_transport_binding(std::string_view key_id,
                                              const MeshDestination& dest) const = 0;
  // The transport binding the durable store holds for the key id; none when it holds none, its
  // keys do not decode, or the read failed.
  virtual std::optional<StoredTransportBinding> stored_transport_binding(
      std::string_view key_id) const = 0;
  // A peer's presented build-attestation bundle checked against the directory
  // (bundle_verification.hpp); `context` is the key id whose trust roots judge the pipeline's
  // standing (this node's). A rooting directory with no federation directory behind it has
  // nothing to check against and refuses with DirectoryUnavailable.
  virtual std::variant<BundleVerification, BundleVerificationError> verify_peer_bundle(
      std::span<const std::uint8_t> bundle, std::string_view presenter_key_id,
      std::string_view context) const;
  // Whether the pipeline key holds "infra:attest" on either standing plane from `context`'s
  // trust roots; a failure is DirectoryUnavailable carrying its text.
  virtual std::variant<std::optional<PipelineStanding>, BundleVerificationError> pipeline_standing(
      std::string_view context, std::string_view pipeline_key_id) const;
  // The signed route the directory holds for the key id; a failed read is reported, never thrown.
  virtual StoredSignedRoute stored_signed_route(std::string_view key_id) const = 0;
  // Hands one signed transport-destination row (its wire bytes) to the directory's
  // authenticated admission; true when the directory now holds it (stored, or already held).
  // A refusal, an unreadable row or a failure is false, never a throw. A directory that admits
  // nothing (the default) answers false.
  virtual bool admit_signed_route(std::span<const std::uint8_t> row) const;
};

// The rooting directory over the node's federation directory.
std::shared_ptr<const RootingDirectory> rooting_directory_over(
    std::shared_ptr<const federation::FederationDirectory> directory);

}  // namespace fenra::edge::transport
