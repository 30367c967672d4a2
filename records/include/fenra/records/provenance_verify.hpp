#pragma once

// The verifier's check of a key's provenance chain, trusting nothing the store says: every
// link's registration envelope must bind the link's own key fields, hash to the link's content
// hash and carry a hybrid signature by the next key up (the terminus by itself); the chain must
// end at a self-signed bootstrap that claims an accepted terminus role and whose Ed25519 key is
// one of the caller's pinned stewards. Pure: no I/O, clock or state.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fenra/base/error.hpp"
#include "fenra/records/provenance.hpp"

namespace fenra::records {

// The most links a chain may hold.
inline constexpr std::size_t kMaxProvenanceDepth = 64;

class ProvenanceError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    EmptyChain,
    ChainTooDeep,
    FirstKeyMismatch,
    BrokenLink,
    SelfSignedBeforeTerminus,
    TerminalNotSelfSigned,
    TerminusRoleMissing,
    EnvelopeNotCanonical,
    ContentHashMismatch,
    ScrubSignatureBase64,
    PublicKeyBase64,
    ParentWithoutMlDsa,
    ScrubSignatureInvalid,
    RootNotPinned,
    ClassicalOnlyLink,
    LinkSubjectBinding,
  };

  ProvenanceError(Kind kind, std::string key_id, std::string display)
      : base::Error(std::move(display)), kind_(kind), key_id_(std::move(key_id)) {}

  Kind kind() const noexcept { return kind_; }
  // The link (or signer) whose check failed; empty for the first three kinds, which concern
  // the chain as a whole.
  const std::string& key_id() const noexcept { return key_id_; }

 private:
  Kind kind_;
  std::string key_id_;
};

// Checks `chain` and throws the first ProvenanceError met. `trusted_stewards` are raw 32-byte
// Ed25519 keys; `classical_only_allowed` admits links without a post-quantum signature;
// `terminus_roles` are compared exactly against the comma-separated items of the terminus's
// identity type (no trimming; an empty list refuses every chain).
void verify_provenance(const ProvenanceChain& chain,
                       std::span<const std::array<std::uint8_t, 32>> trusted_stewards,
                       bool classical_only_allowed, std::span<const std::string> terminus_roles);

// Whether `identity_type`, split at every comma, holds an item exactly equal to one of `roles`.
bool identity_type_claims_any(std::string_view identity_type, std::span<const std::string> roles);

}  // namespace fenra::records
