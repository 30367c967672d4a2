#pragma once

// The build-attestation bundles peers have presented to this node, one store per mesh transport.
// A bundle is a signed MRG object of kind "build_attestation_bundle" whose body carries the
// manifest contribution of the peer's build; the store checks only that shape when a bundle is
// registered and keeps the raw bytes, never the parsed object. A successful verification of a
// bundle against the federation directory may be cached beside it, keyed by the SHA-256 of the
// bytes it covered and by the caller's opaque context (this node's key id, whose trust roots
// judged the pipeline's standing); a new registration always drops it.
//
// Bounds: at most MAX_BUNDLE_PEERS peers of at most MAX_BUNDLE_BYTES each. Nothing is evicted
// and nothing expires: a peer keeps its slot for the life of the store, and a new peer past the
// cap is refused. Nothing is persisted.
//
// Threads: shared by the transport's inbound path, the Edge binding and the bundle gate. One
// mutex guards the map; every operation holds it for its whole (short) duration and calls
// nothing else meanwhile. JSON reading happens before the lock is taken; lookups hand back
// copies.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fenra/base/error.hpp"

namespace fenra::edge::transport {

inline constexpr std::size_t MAX_BUNDLE_PEERS = 256;
inline constexpr std::size_t MAX_BUNDLE_BYTES = 65'536;

using BundleDigest = std::array<std::uint8_t, 32>;

// How a pipeline's "infra:attest" reaches this node's trust root, when it does so through a
// conferral of a trust root.
struct StandingDetail {
  std::string conferred_by;          // the key that conferred the duty
  std::string grant_attestation_id;  // the attestation carrying the grant
  bool via_family_quorum = false;    // false: through a delegation
  bool operator==(const StandingDetail&) const = default;
};

// A pipeline key that holds "infra:attest" as seen from this node; no detail when it holds the
// duty as an accord-conferred role.
struct PipelineStanding {
  std::string pipeline_key_id;
  std::optional<StandingDetail> detail;
  bool operator==(const PipelineStanding&) const = default;
};

// "accord_role", "family_quorum" or "delegation": the standing as logs name it.
std::string_view standing_name(const PipelineStanding& standing) noexcept;

// What an accepted bundle proved: the build its manifest contribution states, attested by a
// pipeline with `standing`.
struct BundleVerification {
  std::string presenter_key_id;
  PipelineStanding standing;
  std::string attestation_id;  // the pipeline's signed row
  std::string target;
  std::string build_id;
  std::string binary_version;
  std::string binary_hash;  // bare lower-case SHA-256 hex of the built executable
  // Whether the build was checked against a transparency log: this node keeps none, so
  // "not_checked".
  std::string transparency;
  bool operator==(const BundleVerification&) const = default;
};

// A registration the store refused; what() is the display text.
class BundleRegistrationError : public base::Error {
 public:
  enum class Kind : std::uint8_t { TooLarge, NotJson, WrongKind, StoreFull, NoTransport };

  // "bundle too large: {length} > {limit} bytes"
  static BundleRegistrationError too_large(std::size_t length, std::size_t limit);
  // "bundle is not a JSON SignedMrgObject: {reader message}"
  static BundleRegistrationError not_json(std::string reader_message);
  // "not a build_attestation_bundle (kind = {kind})"
  static BundleRegistrationError wrong_kind(std::string kind);
  // "bundle store full ({capacity} peers) — new peer refused, not evicted"
  static BundleRegistrationError store_full(std::size_t capacity);
  // "no reticulum transport on this Edge — nowhere to store the bundle"
  static BundleRegistrationError no_transport();

  Kind kind() const noexcept { return kind_; }

 private:
  BundleRegistrationError(Kind kind, std::string text);
  Kind kind_;
};

// A bundle verification that did not succeed; what() is the display text.
class BundleVerificationError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    NoRootingDirectory,
    BundleTooLarge,
    Malformed,
    UnknownPresenter,
    UnknownPipelineKey,
    NoStanding,
    DirectoryUnavailable,
    Rejected,
  };

  // "no rooting directory wired"
  static BundleVerificationError no_rooting_directory();
  // "bundle too large: {length} > {limit} bytes"
  static BundleVerificationError bundle_too_large(std::size_t length, std::size_t limit);
  // "malformed bundle: {reason}"
  static BundleVerificationError malformed(std::string_view reason);
  // "presenter {key id} not in federation directory"
  static BundleVerificationError unknown_presenter(std::string_view key_id);
  // "pipeline key {key id} not in federation directory"
  static BundleVerificationError unknown_pipeline_key(std::string_view key_id);
  // "pipeline key {key id} holds infra:attest on neither standing plane"
  static BundleVerificationError no_standing(std::string_view key_id);
  // "directory unavailable: {error}"
  static BundleVerificationError directory_unavailable(std::string_view error);
  // "bundle rejected: {refusal}"
  static BundleVerificationError rejected(std::string_view refusal);

  Kind kind() const noexcept { return kind_; }

 private:
  BundleVerificationError(Kind kind, std::string text);
  Kind kind_;
};

// The two reasons of a malformed bundle.
inline constexpr std::string_view kBundleNotSignedObject = "not a JSON SignedMrgObject";
inline constexpr std::string_view kBundleNoPipelineRow = "carried manifest names no pipeline row.";

class PeerBundleStore {
 public:
  // Admits or replaces the peer's bundle, in this order: the size (nothing parsed past
  // MAX_BUNDLE_BYTES), the JSON form of a signed MRG object, its kind, then the cap. A replaced
  // entry loses its cached verification even when the bytes are the same. A refusal changes
  // nothing.
  std::optional<BundleRegistrationError> register_bundle(std::string_view key_id,
                                                         std::span<const std::uint8_t> bundle);
  // A copy of the peer's registered bytes.
  std::optional<std::vector<std::uint8_t>> registered_bundle(std::string_view key_id) const;
  // The cached standing, only for a peer whose cached verification covered `digest` under an
  // equal `context`.
  std::optional<PipelineStanding> cached_verification(std::string_view key_id,
                                                      const BundleDigest& digest,
                                                      std::string_view context) const;
  // Caches the verification's standing when the peer is registered and `digest` is the SHA-256
  // of its current bytes (a bundle replaced while it was being verified is not marked); any
  // other call is dropped silently.
  void record_verification(std::string_view key_id, const BundleDigest& digest,
                           std::string_view context, const BundleVerification& verification);
  // Drops the peer's cached verification; the bundle stays. An unknown peer is ignored.
  void forget_verification(std::string_view key_id);

 private:
  struct Cached {
    std::string context;
    PipelineStanding standing;
    BundleDigest bundle_digest{};
  };
  struct Entry {
    std::vector<std::uint8_t> bundle_bytes;
    std::optional<Cached> verified;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;  // guarded by mutex_
};

}  // namespace fenra::edge::transport
