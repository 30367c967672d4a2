#pragma once

// The signed envelope of every edge message. `message_type` selects how `body` is read; the
// body is kept as the exact JSON text it arrived with, so the bytes sent on are the bytes
// received. The scope and witness members are signed content like every other member.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/records/scope.hpp"
#include "fenra/records/witness.hpp"

namespace fenra::records {

enum class EdgeSchemaVersion { V2_0_0 };

enum class MessageType {
  OpaqueRequest,
  OpaqueResponse,
  OpaqueEvent,
  EphemeralResponse,
  BuildManifestPublication,
  DSARRequest,
  DSARResponse,
  AttestationGossip,
  PublicKeyRegistration,
  ContributionSubmit,
  VoteCast,
  ExpertiseAttestationPublish,
  ModerationEventPublish,
  SlashingAttestationPublish,
  ReconsiderationRequest,
  DeferralRequest,
  DeferralResponse,
  FederationAnnouncement,
  DeliveryAttestation,
  DeliveryRefusalAttestation,
  ContentFetch,
  ContentBody,
  ContentMiss,
  BlobChunkFetch,
  BlobChunkBody,
  BlobChunkMiss,
  StewardDirective,
  GoalDeclaration,
  GoalRetirement,
  Withdraws,
  FountainHoldingClaim,
};

// Members in their wire order.
struct EdgeEnvelope {
  EdgeSchemaVersion edge_schema_version = EdgeSchemaVersion::V2_0_0;
  std::string signing_key_id;
  std::string destination_key_id;
  MessageType message_type = MessageType::OpaqueRequest;
  base::Instant sent_at;
  std::array<std::uint8_t, 16> nonce{};
  std::string body = "null";  // raw JSON text, verbatim
  std::string signature;
  std::optional<std::string> signature_pqc;
  std::optional<std::array<std::uint8_t, 32>> in_reply_to;
  std::optional<TestimonialWitness> testimonial_witness;
  std::optional<KeyBoundaryScope> key_boundary_scope;
  std::optional<CohortScope> cohort_scope;

  bool operator==(const EdgeEnvelope&) const = default;
};

}  // namespace fenra::records
