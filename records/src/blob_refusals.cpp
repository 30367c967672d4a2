/*
 * Words the refusals of blob storage and blob requests, and the rejection of a capacity
 * self-attestation. Each refusal carries a kind, which selects the text and decides which other
 * fields appear in it. Debug texts quote and escape field values, while display() writes sentences
 * for a reader. The enum switches have no default: one kind breaks out to the final return, which
 * also answers for a value outside the enum.
 */
#include "fenra/records/blob_refusals.hpp"

#include <utility>

#include "fenra/base/text.hpp"

namespace fenra::records {

namespace {

std::string quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

}  // namespace

std::string_view debug_name(SenderStanding standing) noexcept {
  switch (standing) {
    case SenderStanding::Allowlisted:
      return "Allowlisted";
    case SenderStanding::MemberOfJoinedGroup:
      return "MemberOfJoinedGroup";
    case SenderStanding::OwnNode:
      return "OwnNode";
    case SenderStanding::VerifiedOnly:
      return "VerifiedOnly";
    case SenderStanding::Undeterminable:
      break;
  }
  return "Undeterminable";
}

// Groups refusals by the question that failed: 1 for the sender, 2 for the audience, 3 for the
// operator. A question that could not be settled shares its axis with a plain no.
std::uint8_t StoreGateRefusal::axis() const noexcept {
  switch (kind) {
    case Kind::SenderNotApprovedForTier:
    case Kind::SenderUndeterminable:
      return 1;
    case Kind::NotInAudience:
    case Kind::AudienceUndeterminable:
      return 2;
    case Kind::OperatorDeclined:
      return 3;
    case Kind::ScopeUndeterminable:
      break;
  }
  // An undetermined scope belongs to none of the three axes, so 0 sets it apart from them.
  return 0;
}

std::string StoreGateRefusal::debug_text() const {
  const std::string kind_text = quoted(content_kind);
  const base::DebugField kind_field{"content_kind", kind_text};
  switch (kind) {
    case Kind::ScopeUndeterminable:
      break;
    case Kind::SenderNotApprovedForTier:
      // The sender's standing appears in this kind alone; the other kinds with fields print just
      // the content kind.
      return base::debug_struct("SenderNotApprovedForTier",
                                {kind_field, {"sender", debug_name(sender)}});
    case Kind::SenderUndeterminable:
      return base::debug_struct("SenderUndeterminable", {kind_field});
    case Kind::NotInAudience:
      return base::debug_struct("NotInAudience", {kind_field});
    case Kind::AudienceUndeterminable:
      return base::debug_struct("AudienceUndeterminable", {kind_field});
    case Kind::OperatorDeclined:
      return base::debug_struct("OperatorDeclined", {kind_field});
  }
  // Printed without fields, so a content kind held by the refusal does not show here.
  return "ScopeUndeterminable";
}

std::string_view debug_name(ArrivalKind kind) noexcept {
  // Any value other than DerivedAddress reads as IdentityLink.
  return kind == ArrivalKind::DerivedAddress ? "DerivedAddress" : "IdentityLink";
}

// Two kinds put field values into the sentence, as they stand between single quotes; the others
// give fixed text and ignore both fields.
std::string ScopeDiscriminatorRefusal::display() const {
  const std::string content(content_kind);
  switch (kind) {
    case Kind::ScopeUndeterminable:
      return "blob scope could not be determined, so entitlement cannot be evaluated \u2014 "
             "refusing (FenraEdge#499)";
    case Kind::ArrivalScopeInsufficient:
      // With content kind "a" and arrival kind "b" this reads: blob is scoped 'a' but the request
      // arrived on a 'b' address.
      return "blob is scoped '" + content + "' but the request arrived on a '" +
             std::string(arrival_kind) + "' address \u2014 reaching that address proves no '" +
             content + "' group-secret possession (FenraEdge#499)";
    case Kind::GroupMismatch:
      return "request arrived on a '" + content +
             "'-scoped address derived from a DIFFERENT group's exporter_secret \u2014 "
             "possession of one group's secret proves nothing about another's (FenraEdge#499)";
    case Kind::DiscriminatorUnheld:
      return "request on the identity-plane link carries a scope discriminator naming NO "
             "derived address this node holds \u2014 refusing (VR 5.4.6, FenraEdge#718)";
    case Kind::DiscriminatorOnDerivedAddress:
      break;
  }
  return "request arrived ON a derived address and ALSO carries a scope discriminator \u2014 a "
         "mismatch, refusing (VR 5.4.6, FenraEdge#718)";
}

// Uses the same fields as display() for each kind, so a group mismatch leaves out the arrival kind
// even if one is set.
std::string ScopeDiscriminatorRefusal::debug_text() const {
  switch (kind) {
    case Kind::ScopeUndeterminable:
      return "ScopeUndeterminable";
    case Kind::ArrivalScopeInsufficient: {
      const std::string content = quoted(content_kind);
      const std::string arrival = quoted(arrival_kind);
      return base::debug_struct("ArrivalScopeInsufficient",
                                {{"content_kind", content}, {"arrival_kind", arrival}});
    }
    case Kind::GroupMismatch: {
      const std::string content = quoted(content_kind);
      return base::debug_struct("GroupMismatch", {{"content_kind", content}});
    }
    case Kind::DiscriminatorUnheld:
      return "DiscriminatorUnheld";
    case Kind::DiscriminatorOnDerivedAddress:
      break;
  }
  return "DiscriminatorOnDerivedAddress";
}

// The message is built from key_id before the move, since the base class is initialised ahead of
// key_id_; the key id thus stays available both in the text and as a field.
CapacitySelfAttestationRejected::CapacitySelfAttestationRejected(std::string key_id)
    : base::Error("capacity self-attestation rejected per MRG \u00a77.5: key_id=" + key_id),
      key_id_(std::move(key_id)) {}

}  // namespace fenra::records
