#pragma once

// Mesh entry: how a local-tier row crosses into the federation over its unchanged bytes, and
// who vouches for those bytes at the crossing. The node signs what it authored, co-signs what
// another key signed at write, lets the actor's own signer sign when the caller holds it, and
// otherwise leaves the row waiting for its actor: it never re-signs another author's row.
//
// Everything here is computed on the calling thread; nothing takes a lock or writes. The
// directory's mesh-entry and widening writes take the custody decided here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::records {
class LocalSigner;
struct Attestation;
}  // namespace fenra::records
namespace fenra::persist::engine {
struct EmitAttestationInput;
}

namespace fenra::persist {
struct EngineServices;
}

namespace fenra::persist::engine {

// The author's own signature over the canonical envelope bytes, copied from a row this node
// signed at write or made now.
struct ActorSigned {
  std::string original_content_hash;      // lower-case hex SHA-256 of the canonical bytes
  std::string scrub_signature_classical;  // standard base64, padded
  std::string scrub_key_id;
  std::optional<std::string> scrub_signature_pqc;  // standard base64
  base::json::Value attestation_envelope;
  base::Instant scrub_timestamp;

  bool operator==(const ActorSigned&) const = default;
};

// This node's co-signature beside the signature another key made at write; the author's
// signature fields on the row stay as they are.
struct NodeCoScrub {
  std::string cosigner_key_id;
  std::string scrub_signature_classical;  // standard base64
  std::string scrub_signature_pqc;        // standard base64
  std::string cosigned_at;                // RFC 3339, milliseconds, "Z"

  bool operator==(const NodeCoScrub&) const = default;
};

using TierPromotionCustody = std::variant<ActorSigned, NodeCoScrub>;

// The row waits for its actor's signer; nothing was signed.
struct AwaitingActorVerdict {
  std::string attestation_id;
  std::int64_t age_ms = 0;  // from the row's asserted_at to now; negative for a future row

  bool operator==(const AwaitingActorVerdict&) const = default;
};

using CustodyVerdict = std::variant<TierPromotionCustody, AwaitingActorVerdict>;

// The rank of an audience word, narrowest first: self 0 ... federation 6; none for any other.
std::optional<int> cohort_rank(std::string_view word);

struct CrossingBytes {
  std::string canonical;  // RFC 8785 bytes of the envelope
  std::string sha256_hex;
};

// The signing preimage of a stored envelope. Throws FederationError (Backend) whose text names
// the step that failed ("crossing canonicalize at rest: ...", "crossing canonicalize: ...").
CrossingBytes crossing_canonicalize(const base::json::Value& envelope);

// Succeeds when `requested` ranks strictly above the prior's cohort_scope; otherwise throws
// FederationError (AudienceNotWider).
void check_audience_wider(const records::Attestation& prior, std::string_view requested);

// Whole milliseconds from `asserted_at` to `now`, rounded toward zero.
std::int64_t age_ms(base::Instant asserted_at, base::Instant now);

// The custody of a local-tier row at its crossing (`custody_for`). `actor_signer` may be null.
// Throws FederationError: Backend for key id, canonicalization and signing failures,
// CustodyIsNotTheActor for an actor signer whose key is not the row's author.
CustodyVerdict custody_for(const EngineServices& services, const records::Attestation& row,
                           const records::LocalSigner* actor_signer);

// Who signs the widening of a prior row: only its author. `actor` null means this node (the
// prior is the node's own row); otherwise it is the caller's signer for the prior's author.
struct WideningSigner {
  const records::LocalSigner* actor = nullptr;

  bool operator==(const WideningSigner&) const = default;
};

using WideningSignerVerdict = std::variant<WideningSigner, AwaitingActorVerdict>;

// Picks the widening's signer; there is no delegated widening. Throws FederationError: Backend
// "widen_audience derive key_id: ..." and CustodyIsNotTheActor for an actor signer whose key
// is not the prior's author.
WideningSignerVerdict choose_widening_signer(const EngineServices& services,
                                             const records::Attestation& prior,
                                             const records::LocalSigner* actor_signer,
                                             base::Instant now);

// Stamps the widening request under the prior's author, signs it with the chosen signer and
// assembles the row, so that the new row's attester and scrub key are the prior's author.
// Throws FederationError; writes nothing.
records::Attestation sign_widening(const EngineServices& services,
                                   const records::Attestation& prior, const WideningSigner& signer,
                                   EmitAttestationInput widening, base::Instant now);

}  // namespace fenra::persist::engine
