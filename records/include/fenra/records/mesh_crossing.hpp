#pragma once

// What happened when a row entered the mesh or widened its audience, when a file row was placed,
// when a transport destination or a key-grant set was applied or emitted, when a member was
// seated on their acceptance, and the small values the crossing and key-grant code format into
// their messages. Plain values; each has the standard debug text
// (`debug_text`, plain or alternate form), whose variant and field order is the declaration order
// below. The JSON form of a crossing outcome is in codecs/mesh_crossing.hpp.
//
// A variant with payloads is a std::variant whose alternatives stand in declaration order; the
// alternatives of one enumeration live in a namespace named after it, since several share names
// (`AwaitingActor`, `Community`, ...).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/outcomes.hpp"

namespace fenra::records {

// ---- the audience a crossing reaches ----

namespace audience {
struct SelfOnly {
  bool operator==(const SelfOnly&) const = default;
};
struct Family {
  std::string family_key_id;
  bool operator==(const Family&) const = default;
};
struct Community {
  std::string community_key_id;
  bool operator==(const Community&) const = default;
};
struct Affiliations {
  std::string community_key_id;
  bool operator==(const Affiliations&) const = default;
};
struct Species {
  bool operator==(const Species&) const = default;
};
struct Biosphere {
  bool operator==(const Biosphere&) const = default;
};
struct Federation {
  bool operator==(const Federation&) const = default;
};
}  // namespace audience

// The cohort-scope circles, narrowest first; `SelfOnly` stands where the scope word is "self".
using Audience =
    std::variant<audience::SelfOnly, audience::Family, audience::Community, audience::Affiliations,
                 audience::Species, audience::Biosphere, audience::Federation>;

// The row-level cohort-scope word of an audience: "self", "family", "community", "affiliations",
// "species", "biosphere" or "federation".
std::string_view cohort_scope_word(const Audience& audience) noexcept;

// ---- custody handed to the directory with a crossing ----

// The author's own signature over the canonical envelope bytes: copied from a row this node
// signed at write, or made at the crossing by the node (its own row) or by the actor's signer.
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
  std::string cosigner_key_id;            // this node's federation key id
  std::string scrub_signature_classical;  // standard base64
  std::string scrub_signature_pqc;        // standard base64
  // RFC 3339: the instant the co-signer signed. The crossing refuses a co-scrub without one
  // rather than stamp it, since that instant is written into the row on every backend.
  std::optional<std::string> cosigned_at;

  bool operator==(const NodeCoScrub&) const = default;
};

using TierPromotionCustody = std::variant<ActorSigned, NodeCoScrub>;

// ---- the outcome of a crossing ----

// The custody a crossing was made under, as the outcome reports it.
namespace crossing_custody {
struct ActorSigned {
  bool operator==(const ActorSigned&) const = default;
};
struct ActorSignedNodeCoScrubbed {
  std::string cosigned_at;  // RFC 3339, milliseconds, "Z"
  bool operator==(const ActorSignedNodeCoScrubbed&) const = default;
};
}  // namespace crossing_custody

using CrossingCustody =
    std::variant<crossing_custody::ActorSigned, crossing_custody::ActorSignedNodeCoScrubbed>;

// What replication carries for the crossed row.
struct Replicates {
  std::vector<std::string> kinds;
  bool discoverable = false;
  bool operator==(const Replicates&) const = default;
};

struct MeshCrossing {
  std::string attestation_id;
  Audience audience;  // the audience the row now reaches
  CrossingCustody custody;
  std::int64_t age_at_crossing_ms = 0;
  Replicates replicates;
  bool operator==(const MeshCrossing&) const = default;
};

namespace mesh_crossing_outcome {
struct AlreadyInMesh {
  std::string attestation_id;
  bool operator==(const AlreadyInMesh&) const = default;
};
struct AlreadyWidened {
  std::string prior_attestation_id;
  bool operator==(const AlreadyWidened&) const = default;
};
// The row waits for its author's signer; nothing was signed or written.
struct AwaitingActor {
  std::string attestation_id;
  std::int64_t age_ms = 0;  // from the row's asserted_at; negative for a row dated ahead
  bool operator==(const AwaitingActor&) const = default;
};
}  // namespace mesh_crossing_outcome

// `Crossed` is the alternative holding the MeshCrossing. Only it counts as a new crossing;
// `AlreadyInMesh` and `AlreadyWidened` are repeats; `AwaitingActor` waits for the row's author.
using MeshCrossingOutcome =
    std::variant<MeshCrossing, mesh_crossing_outcome::AlreadyInMesh,
                 mesh_crossing_outcome::AlreadyWidened, mesh_crossing_outcome::AwaitingActor>;

// ---- placing a file row ----

namespace placement_outcome {
struct Placed {
  std::string attestation_id;
  bool operator==(const Placed&) const = default;
};
struct AlreadyThere {
  bool operator==(const AlreadyThere&) const = default;
};
struct AwaitingActor {
  std::string attestation_id;
  std::int64_t age_ms = 0;
  bool operator==(const AwaitingActor&) const = default;
};
}  // namespace placement_outcome

using PlacementOutcome = std::variant<placement_outcome::Placed, placement_outcome::AlreadyThere,
                                      placement_outcome::AwaitingActor>;

// ---- whose data a crossing row is, and who may revoke it ----

namespace data_subject {
struct Keys {
  std::vector<std::string> key_ids;
  bool operator==(const Keys&) const = default;
};
struct Nobody {
  bool operator==(const Nobody&) const = default;
};
}  // namespace data_subject

using DataSubject = std::variant<data_subject::Keys, data_subject::Nobody>;

namespace revocation_authority {
struct Subjects {
  std::vector<std::string> key_ids;
  bool operator==(const Subjects&) const = default;
};
struct ProducerOnly {
  bool operator==(const ProducerOnly&) const = default;
};
}  // namespace revocation_authority

using RevocationAuthority =
    std::variant<revocation_authority::Subjects, revocation_authority::ProducerOnly>;

// ---- key grants, transport destinations, hash databases ----

// The axis along which a key grant wraps a data-encryption key.
namespace key_grant_axis {
struct Epoch {
  std::string community_key_id;
  std::string minter_key_id;
  std::uint64_t epoch = 0;
  bool operator==(const Epoch&) const = default;
};
struct Content {
  std::string at_rest_sha256;
  std::string cohort_scope;
  std::string owner_key_id;
  bool operator==(const Content&) const = default;
};
struct Stream {
  std::string stream_id;
  std::uint64_t epoch = 0;
  std::string cohort_scope;
  std::string owner_key_id;
  bool operator==(const Stream&) const = default;
};
}  // namespace key_grant_axis

using KeyGrantAxis =
    std::variant<key_grant_axis::Epoch, key_grant_axis::Content, key_grant_axis::Stream>;

// The outcome of emitting this node's own transport destination record.
namespace transport_destination_emit_outcome {
struct AlreadyCurrent {
  bool operator==(const AlreadyCurrent&) const = default;
};
struct Emitted {
  TransportDestinationApplyOutcome applied;  // the result of applying the emitted record
  bool operator==(const Emitted&) const = default;
};
struct SkippedNoPqc {
  bool operator==(const SkippedNoPqc&) const = default;
};
struct SkippedRetired {
  bool operator==(const SkippedRetired&) const = default;
};
struct SkippedStaleEpoch {
  std::uint64_t stored = 0;
  bool operator==(const SkippedStaleEpoch&) const = default;
};
struct Deferred {
  std::string reason;
  bool operator==(const Deferred&) const = default;
};
}  // namespace transport_destination_emit_outcome

using TransportDestinationEmitOutcome =
    std::variant<transport_destination_emit_outcome::AlreadyCurrent,
                 transport_destination_emit_outcome::Emitted,
                 transport_destination_emit_outcome::SkippedNoPqc,
                 transport_destination_emit_outcome::SkippedRetired,
                 transport_destination_emit_outcome::SkippedStaleEpoch,
                 transport_destination_emit_outcome::Deferred>;

// The outcome of one key-grant emission attempt for an axis: the same shape as the transport
// destination's emission, since both report one signed record put into the store for peers.
namespace key_grant_emit_outcome {
struct AlreadyCurrent {
  bool operator==(const AlreadyCurrent&) const = default;
};
struct Emitted {
  TransportDestinationApplyOutcome applied;  // the store's outcome for the emitted set
  bool operator==(const Emitted&) const = default;
};
struct SkippedNoPqc {
  bool operator==(const SkippedNoPqc&) const = default;
};
struct SkippedRetired {
  bool operator==(const SkippedRetired&) const = default;
};
struct SkippedStaleEpoch {
  std::uint64_t stored = 0;  // the epoch already stored
  bool operator==(const SkippedStaleEpoch&) const = default;
};
// Nothing was emitted and the axis stays owed: a later pass tries again.
struct Deferred {
  std::string reason;
  bool operator==(const Deferred&) const = default;
};
}  // namespace key_grant_emit_outcome

using KeyGrantEmitOutcome =
    std::variant<key_grant_emit_outcome::AlreadyCurrent, key_grant_emit_outcome::Emitted,
                 key_grant_emit_outcome::SkippedNoPqc, key_grant_emit_outcome::SkippedRetired,
                 key_grant_emit_outcome::SkippedStaleEpoch, key_grant_emit_outcome::Deferred>;

// ---- seating a member on an acceptance ----

enum class GroupKind : std::uint8_t { Family, Community };

// What widening a membership did when the member's acceptance arrived.
namespace widening_outcome {
// The member was folded into the group's roster by a widening signed here.
struct Widened {
  GroupKind scope = GroupKind::Family;
  std::string group_key_id;
  std::string member_key_id;
  std::optional<std::string> role;
  bool operator==(const Widened&) const = default;
};
// The member already stands on the roster with the role offered.
struct AlreadyMember {
  bool operator==(const AlreadyMember&) const = default;
};
struct NotAnAcceptance {
  bool operator==(const NotAnAcceptance&) const = default;
};
// The proposal was made by a key this node does not act for.
struct NotOurs {
  bool operator==(const NotOurs&) const = default;
};
}  // namespace widening_outcome

using WideningOutcome = std::variant<widening_outcome::Widened, widening_outcome::AlreadyMember,
                                     widening_outcome::NotAnAcceptance, widening_outcome::NotOurs>;

// The identifier of a perceptual-hash database.
struct HashDatabaseId {
  std::string value;
  bool operator==(const HashDatabaseId&) const = default;
};

// ---- debug text ----

std::string debug_text(const Audience& value, bool alternate = false);
std::string debug_text(const CrossingCustody& value, bool alternate = false);
std::string debug_text(const Replicates& value, bool alternate = false);
std::string debug_text(const MeshCrossing& value, bool alternate = false);
std::string debug_text(const MeshCrossingOutcome& value, bool alternate = false);
std::string debug_text(const PlacementOutcome& value, bool alternate = false);
std::string debug_text(const DataSubject& value, bool alternate = false);
std::string debug_text(const RevocationAuthority& value, bool alternate = false);
std::string debug_text(const KeyGrantAxis& value, bool alternate = false);
std::string debug_text(const TransportDestinationApplyOutcome& value, bool alternate = false);
std::string debug_text(const TransportDestinationEmitOutcome& value, bool alternate = false);
std::string debug_text(const KeyGrantEmitOutcome& value, bool alternate = false);
// "Family", "Community".
std::string_view debug_name(GroupKind kind) noexcept;
std::string debug_text(const WideningOutcome& value, bool alternate = false);
std::string debug_text(const HashDatabaseId& value, bool alternate = false);

}  // namespace fenra::records
