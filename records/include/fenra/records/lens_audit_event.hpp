#pragma once

// One agent event the lens core records in the engine's hash-chained audit log: a handler
// action, a consent event, a wisdom-based deferral or an identity change. The lens audit
// delegate builds one per call, stamps `recorded_at` once with the current UTC time at the
// clock's precision, and places the event's JSON form (codecs/lens_audit_event.hpp) under the
// audit entry's `payload`. Plain values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "fenra/base/instant.hpp"

namespace fenra::records {

// The change a consent event records, in the order of its words "grant", "revoke", "expire".
enum class ConsentEventType : std::uint8_t { Grant, Revoke, Expire };

namespace lens_audit_event {

struct Action {
  std::string action_type;  // the handler vocabulary word ("speak", "defer", ...)
  std::string thought_id;   // the thought handled
  std::optional<std::string> rationale;
  std::string handler;  // the handler class name
  bool success = false;
  std::uint64_t duration_ms = 0;  // wall-clock time of the action
  base::Instant recorded_at;
  bool operator==(const Action&) const = default;
};

struct ConsentEvent {
  ConsentEventType event_type = ConsentEventType::Grant;
  std::string stream_id;                       // the stream or channel the consent covers
  std::optional<std::uint32_t> duration_days;  // the grant's horizon; none for revoke and expire
  std::string consent_role;                    // the principal role ("datum", "ally", ...)
  base::Instant recorded_at;
  bool operator==(const ConsentEvent&) const = default;
};

struct WisdomBasedDeferral {
  std::string deferral_reason;  // the capability assessment
  std::string deferred_to;      // the oversight target
  std::uint64_t deferral_window_seconds = 0;
  base::Instant recorded_at;
  bool operator==(const WisdomBasedDeferral&) const = default;
};

struct IdentityChange {
  std::string field;  // the identity dimension changed
  std::string old_value;
  std::string new_value;
  // The operator's Ed25519 signature authorizing the change, URL-safe base64 without padding;
  // empty when unsigned.
  std::string operator_signature;
  base::Instant recorded_at;
  bool operator==(const IdentityChange&) const = default;
};

}  // namespace lens_audit_event

using LensAuditEvent =
    std::variant<lens_audit_event::Action, lens_audit_event::ConsentEvent,
                 lens_audit_event::WisdomBasedDeferral, lens_audit_event::IdentityChange>;

}  // namespace fenra::records
