#pragma once

// The refusals by which the blob swarm explains why it will not keep or serve a blob: the store
// gate's refusal (the puller prints its debug form after the blob and the axis) and the serving
// side's refusal of a chunk fetch whose scope does not match the address it arrived on (inbound
// dispatch logs its display text). Every content or arrival kind they carry is a fixed word
// chosen by the deciding code, never text taken from input, so they hold views of literals.

#include <cstdint>
#include <string>
#include <string_view>

#include "fenra/base/error.hpp"

namespace fenra::records {

// How the sender of a blob stands towards this node for the content kind under decision.
enum class SenderStanding : std::uint8_t {
  Allowlisted = 0,
  MemberOfJoinedGroup = 1,
  OwnNode = 2,
  VerifiedOnly = 3,
  Undeterminable = 4,
};
// The variant name: "Allowlisted", ..., "Undeterminable".
std::string_view debug_name(SenderStanding standing) noexcept;

// Why the store gate will not let this node hold a blob.
struct StoreGateRefusal {
  enum class Kind : std::uint8_t {
    ScopeUndeterminable = 0,
    SenderNotApprovedForTier = 1,  // content_kind, sender
    SenderUndeterminable = 2,      // content_kind
    NotInAudience = 3,             // content_kind
    AudienceUndeterminable = 4,    // content_kind
    OperatorDeclined = 5,          // content_kind
  };
  Kind kind = Kind::ScopeUndeterminable;
  std::string_view content_kind;  // a literal: "public", "self", "family", "cohort"
  SenderStanding sender = SenderStanding::Undeterminable;

  // 0 scope, 1 sender, 2 audience, 3 operator consent.
  std::uint8_t axis() const noexcept;
  // `ScopeUndeterminable`, `SenderNotApprovedForTier { content_kind: "family", sender:
  // VerifiedOnly }`, `OperatorDeclined { content_kind: "cohort" }`.
  std::string debug_text() const;

  bool operator==(const StoreGateRefusal&) const = default;
};

// The two ways a chunk request reaches this node.
enum class ArrivalKind : std::uint8_t {
  DerivedAddress = 0,  // an address derived for one scope
  IdentityLink = 1,    // the node's identity-plane link
};
std::string_view debug_name(ArrivalKind kind) noexcept;

// Why the serving side refuses a chunk fetch whose scope cannot be matched to its arrival.
struct ScopeDiscriminatorRefusal {
  enum class Kind : std::uint8_t {
    ScopeUndeterminable = 0,
    ArrivalScopeInsufficient = 1,  // content_kind, arrival_kind
    GroupMismatch = 2,             // content_kind
    DiscriminatorUnheld = 3,
    DiscriminatorOnDerivedAddress = 4,
  };
  Kind kind = Kind::ScopeUndeterminable;
  std::string_view content_kind;  // a literal
  std::string_view arrival_kind;  // a literal

  static ScopeDiscriminatorRefusal arrival_scope_insufficient(std::string_view content_kind,
                                                              std::string_view arrival_kind) {
    return {Kind::ArrivalScopeInsufficient, content_kind, arrival_kind};
  }
  static ScopeDiscriminatorRefusal group_mismatch(std::string_view content_kind) {
    return {Kind::GroupMismatch, content_kind, {}};
  }

  // The message logs show, e.g. "blob is scoped 'family' but the request arrived on a
  // 'public' address — ...".
  std::string display() const;
  // `GroupMismatch { content_kind: "cohort" }`, `DiscriminatorUnheld`.
  std::string debug_text() const;

  bool operator==(const ScopeDiscriminatorRefusal&) const = default;
};

// A capacity attestation a node made about itself: what a node says of its own capacity is no
// evidence of it, so such a row is refused.
class CapacitySelfAttestationRejected : public base::Error {
 public:
  // "capacity self-attestation rejected per MRG §7.5: key_id={key_id}"
  explicit CapacitySelfAttestationRejected(std::string key_id);
  const std::string& key_id() const noexcept { return key_id_; }

 private:
  std::string key_id_;
};

}  // namespace fenra::records
