#pragma once

// The description of a crossing on nine axes: who sends, whose data it is, who sees, who may
// revoke, how it is received, what kind of information it is, under which norm it flows, over
// which time span, and which bytes. A caller states one with every mesh entry and widening; the
// directory cross-checks each axis against the row and refuses a mismatch by axis name. Every
// axis is required. Plain values, copied freely.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "fenra/base/instant.hpp"
#include "fenra/records/mesh_crossing.hpp"

namespace fenra::records {

enum class ReceiveMode : std::uint8_t { BestEffort, Mandatory };

// The class of information a row carries, from its dimension.
enum class InformationType : std::uint8_t {
  Consent,
  Trace,
  Scores,
  Capacity,
  ContentClass,
  SubstrateHealth,
  Accord,
  Moderation,
  ProvenanceBuildManifest,
  Chat,
  SessionClaim,
  Duty,
  Unknown,
};

// The norm under which a row crosses.
namespace crossing_basis {
struct ProducerAuthority {
  bool operator==(const ProducerAuthority&) const = default;
};
struct ConsentGrant {
  std::string attestation_id;  // the consent-grant attestation the row crosses under
  bool operator==(const ConsentGrant&) const = default;
};
}  // namespace crossing_basis

using CrossingBasis = std::variant<crossing_basis::ProducerAuthority, crossing_basis::ConsentGrant>;

struct Lifecycle {
  base::Instant asserted_at;
  std::optional<base::Instant> expires_at;  // none: the row does not expire
  bool operator==(const Lifecycle&) const = default;
};

// Which bytes cross, by digest.
namespace content_ref {
struct Sha256Hex {
  std::string hash;
  bool operator==(const Sha256Hex&) const = default;
};
}  // namespace content_ref

using ContentRef = std::variant<content_ref::Sha256Hex>;

struct ContextualIntegrity {
  std::string sender;  // key id
  DataSubject data_subject;
  // Who may see the row once it has crossed; for a widening, the audience of the new row.
  Audience recipient_see;
  RevocationAuthority recipient_revoke;
  ReceiveMode recipient_receive = ReceiveMode::BestEffort;
  InformationType information_type = InformationType::Unknown;
  CrossingBasis transmission_principle;
  Lifecycle temporal_lifecycle;
  ContentRef content;

  bool operator==(const ContextualIntegrity&) const = default;
};

}  // namespace fenra::records
