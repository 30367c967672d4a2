#pragma once

// The body of a federation announcement, and the accord payload an accord-speaking announcement
// may carry. Holders co-sign the announcement's accord signing bytes (codecs/accord_carrier.hpp),
// which cover every member here except the co-signatures themselves.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/accord_signature.hpp"

namespace fenra::records {

struct AccordCarrier {
  std::vector<std::uint8_t> payload_bytes;  // on the wire an array of byte values, not base64
  std::optional<std::string> rationale;     // for people

  bool operator==(const AccordCarrier&) const = default;
};

enum class AnnouncementPriority { Informational, Advisory, Urgent, AccordCarrier };

enum class AuthorityClass { BootstrapSeed, RootWa, WaQuorum, HumanityAccord };

struct AnnouncementKind {
  enum class Kind {
    Deprecation,
    PolicyUpdate,
    MissionUpdate,
    ThreatAdvisory,
    KeyRotation,
    PilotPhaseChange,
    AccordCarrier,
    Custom,  // carries `custom`
  };

  Kind kind = Kind::Deprecation;
  std::string custom;

  bool operator==(const AnnouncementKind&) const = default;
};

// Members in their wire order.
struct FederationAnnouncement {
  AnnouncementPriority priority = AnnouncementPriority::Informational;
  AuthorityClass authority_class = AuthorityClass::BootstrapSeed;
  AnnouncementKind kind;
  std::string title;
  std::string body;
  base::Instant expires_at;
  std::vector<std::string> evidence_refs;
  std::vector<AccordSignature> accord_signatures;  // outside the accord signing bytes
  std::optional<std::string> supersedes;
  std::optional<AccordCarrier> accord_payload;

  bool operator==(const FederationAnnouncement&) const = default;
};

}  // namespace fenra::records
