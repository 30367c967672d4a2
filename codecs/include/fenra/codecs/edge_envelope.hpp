#pragma once

// The edge envelope's wire forms: decoded from the received bytes, encoded as the compact text
// that is sent (members in table order, the body's bytes unchanged), and as the value tree the
// signer canonicalizes (members by name, the body parsed). Optional members are left out when
// absent, never written as null; on read, null and absence are the same. The schema version and
// the message type are written as strings and also read from a one-member object whose name is
// the word and whose value is null.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/fixed_list.hpp"
#include "fenra/codecs/raw_json.hpp"
#include "fenra/codecs/scope.hpp"
#include "fenra/codecs/witness.hpp"
#include "fenra/records/edge_envelope.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto enum_words<records::EdgeSchemaVersion> =
    word_table<records::EdgeSchemaVersion>("EdgeSchemaVersion", EnumForm::external,
                                           {{records::EdgeSchemaVersion::V2_0_0, "v2_0_0"}});

template <>
inline constexpr auto enum_words<records::MessageType> = word_table<records::MessageType>(
    "MessageType", EnumForm::external,
    {{records::MessageType::OpaqueRequest, "OpaqueRequest"},
     {records::MessageType::OpaqueResponse, "OpaqueResponse"},
     {records::MessageType::OpaqueEvent, "OpaqueEvent"},
     {records::MessageType::EphemeralResponse, "EphemeralResponse"},
     {records::MessageType::BuildManifestPublication, "BuildManifestPublication"},
     {records::MessageType::DSARRequest, "DSARRequest"},
     {records::MessageType::DSARResponse, "DSARResponse"},
     {records::MessageType::AttestationGossip, "AttestationGossip"},
     {records::MessageType::PublicKeyRegistration, "PublicKeyRegistration"},
     {records::MessageType::ContributionSubmit, "ContributionSubmit"},
     {records::MessageType::VoteCast, "VoteCast"},
     {records::MessageType::ExpertiseAttestationPublish, "ExpertiseAttestationPublish"},
     {records::MessageType::ModerationEventPublish, "ModerationEventPublish"},
     {records::MessageType::SlashingAttestationPublish, "SlashingAttestationPublish"},
     {records::MessageType::ReconsiderationRequest, "ReconsiderationRequest"},
     {records::MessageType::DeferralRequest, "DeferralRequest"},
     {records::MessageType::DeferralResponse, "DeferralResponse"},
     {records::MessageType::FederationAnnouncement, "FederationAnnouncement"},
     {records::MessageType::DeliveryAttestation, "DeliveryAttestation"},
     {records::MessageType::DeliveryRefusalAttestation, "DeliveryRefusalAttestation"},
     {records::MessageType::ContentFetch, "ContentFetch"},
     {records::MessageType::ContentBody, "ContentBody"},
     {records::MessageType::ContentMiss, "ContentMiss"},
     {records::MessageType::BlobChunkFetch, "BlobChunkFetch"},
     {records::MessageType::BlobChunkBody, "BlobChunkBody"},
     {records::MessageType::BlobChunkMiss, "BlobChunkMiss"},
     {records::MessageType::StewardDirective, "StewardDirective"},
     {records::MessageType::GoalDeclaration, "GoalDeclaration"},
     {records::MessageType::GoalRetirement, "GoalRetirement"},
     {records::MessageType::Withdraws, "Withdraws"},
     {records::MessageType::FountainHoldingClaim, "FountainHoldingClaim"}});

template <>
inline constexpr auto fields<records::EdgeEnvelope> = table<records::EdgeEnvelope>(
    "EdgeEnvelope", required("edge_schema_version", &records::EdgeEnvelope::edge_schema_version),
    required("signing_key_id", &records::EdgeEnvelope::signing_key_id),
    required("destination_key_id", &records::EdgeEnvelope::destination_key_id),
    required("message_type", &records::EdgeEnvelope::message_type),
    required("sent_at", &records::EdgeEnvelope::sent_at),
    required("nonce", &records::EdgeEnvelope::nonce, fixed_bytes<16>()),
    required("body", &records::EdgeEnvelope::body, RawJson{}),
    required("signature", &records::EdgeEnvelope::signature),
    optional_omitted("signature_pqc", &records::EdgeEnvelope::signature_pqc),
    optional_omitted("in_reply_to", &records::EdgeEnvelope::in_reply_to, fixed_bytes<32>()),
    optional_omitted("testimonial_witness", &records::EdgeEnvelope::testimonial_witness),
    optional_omitted("key_boundary_scope", &records::EdgeEnvelope::key_boundary_scope,
                     kKeyBoundaryScopeForm),
    optional_omitted("cohort_scope", &records::EdgeEnvelope::cohort_scope, kCohortScopeForm));

// The received bytes as one whole document (strings checked to be UTF-8). Throws
// json::ParseError.
records::EdgeEnvelope read_edge_envelope_bytes(std::string_view bytes);
records::EdgeEnvelope read_edge_envelope_bytes(std::span<const std::uint8_t> bytes);

// The bytes that are sent. Cannot fail.
std::string write_edge_envelope(const records::EdgeEnvelope& envelope);
// The tree the signer canonicalizes. Throws json::ParseError when the body is not one JSON value
// (never for an envelope that was read).
base::json::Value edge_envelope_value(const records::EdgeEnvelope& envelope);

}  // namespace fenra::codecs
