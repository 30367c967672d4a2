#pragma once

// The JSON form of a lens audit event, the `payload` of the audit entry the lens audit delegate
// builds, hashes and signs: an object whose member `kind` names the variant ("action",
// "consent_event", "wisdom_based_deferral", "identity_change") beside one member per field,
// named as the field ("old" and "new" for an identity change). `rationale` and `duration_days`
// are left out when absent, never written as null; `event_type` is its word; `recorded_at` is
// RFC 3339 UTC text ending in "Z" with 3, 6 or 9 fraction digits as the instant needs and none
// on a whole second.

#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/tagged.hpp"
#include "fenra/records/lens_audit_event.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto enum_words<records::ConsentEventType> =
    word_table<records::ConsentEventType>("ConsentEventType", EnumForm::bare,
                                          {{records::ConsentEventType::Grant, "grant"},
                                           {records::ConsentEventType::Revoke, "revoke"},
                                           {records::ConsentEventType::Expire, "expire"}});

namespace lens_audit_event_tables {

namespace e = records::lens_audit_event;

inline constexpr auto kAction = table<e::Action>(
    "variant LensAuditEvent::action", required("action_type", &e::Action::action_type),
    required("thought_id", &e::Action::thought_id),
    optional_omitted("rationale", &e::Action::rationale), required("handler", &e::Action::handler),
    required("success", &e::Action::success), required("duration_ms", &e::Action::duration_ms),
    required("recorded_at", &e::Action::recorded_at));
inline constexpr auto kConsentEvent = table<e::ConsentEvent>(
    "variant LensAuditEvent::consent_event", required("event_type", &e::ConsentEvent::event_type),
    required("stream_id", &e::ConsentEvent::stream_id),
    optional_omitted("duration_days", &e::ConsentEvent::duration_days),
    required("consent_role", &e::ConsentEvent::consent_role),
    required("recorded_at", &e::ConsentEvent::recorded_at));
inline constexpr auto kWisdomBasedDeferral = table<e::WisdomBasedDeferral>(
    "variant LensAuditEvent::wisdom_based_deferral",
    required("deferral_reason", &e::WisdomBasedDeferral::deferral_reason),
    required("deferred_to", &e::WisdomBasedDeferral::deferred_to),
    required("deferral_window_seconds", &e::WisdomBasedDeferral::deferral_window_seconds),
    required("recorded_at", &e::WisdomBasedDeferral::recorded_at));
inline constexpr auto kIdentityChange = table<e::IdentityChange>(
    "variant LensAuditEvent::identity_change", required("field", &e::IdentityChange::field),
    required("old", &e::IdentityChange::old_value), required("new", &e::IdentityChange::new_value),
    required("operator_signature", &e::IdentityChange::operator_signature),
    required("recorded_at", &e::IdentityChange::recorded_at));

}  // namespace lens_audit_event_tables

inline constexpr auto kLensAuditEvent = tagged<records::LensAuditEvent>(
    "LensAuditEvent", EnumForm::internal, "kind",
    struct_variant("action", lens_audit_event_tables::kAction),
    struct_variant("consent_event", lens_audit_event_tables::kConsentEvent),
    struct_variant("wisdom_based_deferral", lens_audit_event_tables::kWisdomBasedDeferral),
    struct_variant("identity_change", lens_audit_event_tables::kIdentityChange));

// The event as a value tree, members in name order. Every member is a text, an integer, a
// boolean or an instant, so this never fails.
base::json::Value audit_event_payload(const records::LensAuditEvent& event);

}  // namespace fenra::codecs
