#pragma once

// The accord payload an announcement may carry, the announcement body's JSON form and its accord
// signing bytes, over which accord holders co-sign.
//
// Accord signing bytes, in order: the 44 ASCII bytes "fenra-edge-federation-announcement-accord-
// v1"; LP(priority word); LP(compact JSON of `kind`); LP(title); LP(body); LP(authority class
// word); the carrier (0x00, or 0x01 and LP(its compact JSON)); `supersedes` (0x00, or 0x01 and
// LP(text)); BE64(expires_at in milliseconds, rounded down); BE64(number of evidence refs) and
// LP(each). LP is a 64-bit big-endian length before the bytes. The co-signatures are not covered.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/accord_signature.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/kinded.hpp"
#include "fenra/records/accord_carrier.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::AccordCarrier> = table<records::AccordCarrier>(
    "AccordCarrier", required("payload_bytes", &records::AccordCarrier::payload_bytes),
    optional_omitted("rationale", &records::AccordCarrier::rationale));

template <>
inline constexpr auto enum_words<records::AnnouncementPriority> =
    word_table<records::AnnouncementPriority>(
        "AnnouncementPriority", EnumForm::bare,
        {{records::AnnouncementPriority::Informational, "informational"},
         {records::AnnouncementPriority::Advisory, "advisory"},
         {records::AnnouncementPriority::Urgent, "urgent"},
         {records::AnnouncementPriority::AccordCarrier, "accord_carrier"}});

template <>
inline constexpr auto enum_words<records::AuthorityClass> = word_table<records::AuthorityClass>(
    "AuthorityClass", EnumForm::bare,
    {{records::AuthorityClass::BootstrapSeed, "bootstrap_seed"},
     {records::AuthorityClass::RootWa, "root_wa"},
     {records::AuthorityClass::WaQuorum, "wa_quorum"},
     {records::AuthorityClass::HumanityAccord, "humanity_accord"}});

namespace announcement_tables {
using records::AnnouncementKind;
inline constexpr auto kUnit = table<AnnouncementKind>("variant AnnouncementKind::Unit");
inline constexpr auto kCustom = table<AnnouncementKind>(
    "variant AnnouncementKind::Custom", required("custom", &AnnouncementKind::custom));
}  // namespace announcement_tables

// Unit kinds are bare words; `custom` is the one-member object {"custom": text}.
inline constexpr auto kAnnouncementKindForm = kinded<records::AnnouncementKind>(
    "AnnouncementKind", EnumForm::external, {}, &records::AnnouncementKind::kind,
    kind_variant(records::AnnouncementKind::Kind::Deprecation, "deprecation",
                 announcement_tables::kUnit),
    kind_variant(records::AnnouncementKind::Kind::PolicyUpdate, "policy_update",
                 announcement_tables::kUnit),
    kind_variant(records::AnnouncementKind::Kind::MissionUpdate, "mission_update",
                 announcement_tables::kUnit),
    kind_variant(records::AnnouncementKind::Kind::ThreatAdvisory, "threat_advisory",
                 announcement_tables::kUnit),
    kind_variant(records::AnnouncementKind::Kind::KeyRotation, "key_rotation",
                 announcement_tables::kUnit),
    kind_variant(records::AnnouncementKind::Kind::PilotPhaseChange, "pilot_phase_change",
                 announcement_tables::kUnit),
    kind_variant(records::AnnouncementKind::Kind::AccordCarrier, "accord_carrier",
                 announcement_tables::kUnit),
    kind_variant(records::AnnouncementKind::Kind::Custom, "custom", announcement_tables::kCustom));

template <>
inline constexpr auto fields<records::FederationAnnouncement> =
    table<records::FederationAnnouncement>(
        "FederationAnnouncement", required("priority", &records::FederationAnnouncement::priority),
        required("authority_class", &records::FederationAnnouncement::authority_class),
        required("kind", &records::FederationAnnouncement::kind, kAnnouncementKindForm),
        required("title", &records::FederationAnnouncement::title),
        required("body", &records::FederationAnnouncement::body),
        required("expires_at", &records::FederationAnnouncement::expires_at),
        defaulted("evidence_refs", &records::FederationAnnouncement::evidence_refs),
        defaulted("accord_signatures", &records::FederationAnnouncement::accord_signatures),
        optional_omitted("supersedes", &records::FederationAnnouncement::supersedes),
        optional_omitted("accord_payload", &records::FederationAnnouncement::accord_payload));

// A carrier where `reader` stands: null gives none; an object, or an array of the payload bytes
// and (optionally) the rationale. Throws json::ParseError.
std::optional<records::AccordCarrier> decode_accord_carrier(base::json::Reader& reader);
void write_accord_carrier(const records::AccordCarrier& carrier, std::string& out);

records::FederationAnnouncement read_federation_announcement_text(std::string_view text);
std::string write_federation_announcement(const records::FederationAnnouncement& announcement);
void write_announcement_kind(const records::AnnouncementKind& kind, std::string& out);

// Cannot fail for any announcement.
std::vector<std::uint8_t> announcement_accord_signing_bytes(
    const records::FederationAnnouncement& announcement);

}  // namespace fenra::codecs
