#pragma once

// A key's provenance chain as the directory tells it: the key's own record, then the record of
// the key that signed it, and so on up to a record its own key signed. The walk only reads and
// follows `scrub_key_id` names; it checks no signature, hash or anchor (root_binding has the
// chain verified). A walk that cannot finish answers a RootingRejection, never an error.
//
// Threads: any; a call keeps its own state and awaits one directory read at a time.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "fenra/records/key_record.hpp"
#include "fenra/records/provenance.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::rooting {

// The refusals of rooting a key, in their declared order. Each lists its fields through
// `each(fn)` (name, value) in declared order, which the diagnostic rendering and the verdict's
// JSON form both walk.
struct UnknownKeyId {
  std::string key_id;
  bool operator==(const UnknownKeyId&) const = default;
  template <typename F>
  void each(F&& f) const {
    f("key_id", key_id);
  }
};
struct PubkeyMismatch {
  std::string key_id;
  std::string claimed_pubkey_ed25519_base64;
  std::string directory_pubkey_ed25519_base64;
  bool operator==(const PubkeyMismatch&) const = default;
  template <typename F>
  void each(F&& f) const {
    f("key_id", key_id);
    f("claimed_pubkey_ed25519_base64", claimed_pubkey_ed25519_base64);
    f("directory_pubkey_ed25519_base64", directory_pubkey_ed25519_base64);
  }
};
struct BrokenProvenanceLink {
  std::string key_id;
  std::string missing_parent_key_id;
  bool operator==(const BrokenProvenanceLink&) const = default;
  template <typename F>
  void each(F&& f) const {
    f("key_id", key_id);
    f("missing_parent_key_id", missing_parent_key_id);
  }
};
struct UnsignedProvenanceLink {
  std::string key_id;
  std::string signed_by_key_id;
  std::string detail;
  bool operator==(const UnsignedProvenanceLink&) const = default;
  template <typename F>
  void each(F&& f) const {
    f("key_id", key_id);
    f("signed_by_key_id", signed_by_key_id);
    f("detail", detail);
  }
};
struct NotRootedAtSteward {
  std::string key_id;
  std::string identity_type;
  bool operator==(const NotRootedAtSteward&) const = default;
  template <typename F>
  void each(F&& f) const {
    f("key_id", key_id);
    f("identity_type", identity_type);
  }
};
struct TerminusNotInAnchor {
  std::string key_id;
  std::string terminus_pubkey_ed25519_base64;
  bool operator==(const TerminusNotInAnchor&) const = default;
  template <typename F>
  void each(F&& f) const {
    f("key_id", key_id);
    f("terminus_pubkey_ed25519_base64", terminus_pubkey_ed25519_base64);
  }
};
struct CycleDetected {
  std::string key_id;
  bool operator==(const CycleDetected&) const = default;
  template <typename F>
  void each(F&& f) const {
    f("key_id", key_id);
  }
};
struct OverDepth {
  std::uint64_t max_depth = 0;
  bool operator==(const OverDepth&) const = default;
  template <typename F>
  void each(F&& f) const {
    f("max_depth", max_depth);
  }
};
struct DirectoryError {
  std::string detail;
  bool operator==(const DirectoryError&) const = default;
  template <typename F>
  void each(F&& f) const {
    f("detail", detail);
  }
};

class RootingRejection {
 public:
  using Variant = std::variant<UnknownKeyId, PubkeyMismatch, BrokenProvenanceLink,
                               UnsignedProvenanceLink, NotRootedAtSteward, TerminusNotInAnchor,
                               CycleDetected, OverDepth, DirectoryError>;

  template <typename V>
  requires std::is_constructible_v<Variant, V> RootingRejection(V&& v) : v_(std::forward<V>(v)) {}

  const Variant& variant() const noexcept { return v_; }
  template <typename T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&v_);
  }

  // "rooting_unknown_key_id", ...: fixed per variant.
  std::string_view kind() const noexcept;
  // The variant's name, e.g. "CycleDetected".
  std::string_view name() const noexcept;
  // The verdict's "reason", e.g. "cycle_detected".
  std::string_view reason() const noexcept;
  // `Name { field: "text", max_depth: 64 }`, texts quoted with quotes, backslashes and control
  // characters escaped.
  std::string render() const;

  bool operator==(const RootingRejection&) const = default;

 private:
  Variant v_;
};

// The chain walk's answer.
using ChainOutcome = std::variant<records::ProvenanceChain, RootingRejection>;

// Walks from `key_id` (looked up as given, byte for byte) to a self-signed record: at most
// kMaxProvenanceDepth lookups; a key id met twice is a cycle; a missing first record is
// UnknownKeyId, a missing signer BrokenProvenanceLink; a failing read DirectoryError with the
// directory's text.
ChainOutcome provenance_chain(const FederationDirectory& directory, std::string_view key_id);

// One key record as its chain shows it; `scrub_timestamp` as RFC 3339 UTC text with "+00:00".
records::ProvenanceLink provenance_link(const records::KeyRecord& record);

// Whether `identity_type` has a comma-separated item exactly "steward" or "accord_holder".
bool is_steward_bootstrap(std::string_view identity_type);

}  // namespace fenra::federation::rooting
