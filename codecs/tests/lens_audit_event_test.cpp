/*
 * Pins the payload that audit_event_payload builds for each kind of audit event. One test compares
 * the whole compact text, so a missing, extra or misplaced member fails it; the other looks at the
 * recorded_at member alone and varies its fraction. Both take their times from one helper that
 * adds nanoseconds to a fixed instant.
 */
#include "fenra/codecs/lens_audit_event.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/writer.hpp"

namespace fenra::codecs {
namespace {

namespace e = records::lens_audit_event;

// 2025-03-01T12:00:00Z plus `nanos`.
base::Instant at(std::int64_t nanos) {
  // The LL suffix makes the product 64 bits wide. It comes to about 1.74e18, within the range of a
  // signed 64-bit integer but far beyond a 32-bit one.
  return base::Instant::from_unix_nanos(1740830400LL * 1'000'000'000 + nanos);
}

// The payload as compact text, members in the order the value holds them.
std::string payload_text(const records::LensAuditEvent& event) {
  // Compact writing keeps the order of the value, so the text shows the member order as well as
  // the contents.
  return base::json::write_compact(audit_event_payload(event));
}

TEST(LensAuditEventPayload, EachVariantWritesItsKindAndMembersInNameOrder) {
  // The kind is sorted among the other members instead of leading them: in an action it follows
  // handler, and in an identity change it stands between field and new. An empty optional leaves
  // its member out, as with rationale and duration_days, but a zero is a real value and is
  // written, as duration_ms and deferral_window_seconds show.
  const struct {
    std::string name;
    records::LensAuditEvent event;
    std::string text;
  } cases[] = {
      {"action with a rationale",
       e::Action{"speak", "th-1", "it helps", "speak_handler", true, 42, at(0)},
       R"({"action_type":"speak","duration_ms":42,"handler":"speak_handler","kind":"action",)"
       R"("rationale":"it helps","recorded_at":"2025-03-01T12:00:00Z","success":true,)"
       R"("thought_id":"th-1"})"},
      // Seven members: no rationale member at all, not a null.
      {"action without a rationale",
       e::Action{"defer", "th-2", std::nullopt, "defer_handler", false, 0, at(0)},
       R"({"action_type":"defer","duration_ms":0,"handler":"defer_handler","kind":"action",)"
       R"("recorded_at":"2025-03-01T12:00:00Z","success":false,"thought_id":"th-2"})"},
      {"consent grant with a duration",
       e::ConsentEvent{records::ConsentEventType::Grant, "chan-1", 30, "datum", at(0)},
       R"({"consent_role":"datum","duration_days":30,"event_type":"grant","kind":"consent_event",)"
       R"("recorded_at":"2025-03-01T12:00:00Z","stream_id":"chan-1"})"},
      {"consent revoke without a duration",
       e::ConsentEvent{records::ConsentEventType::Revoke, "chan-1", std::nullopt, "ally", at(0)},
       R"({"consent_role":"ally","event_type":"revoke","kind":"consent_event",)"
       R"("recorded_at":"2025-03-01T12:00:00Z","stream_id":"chan-1"})"},
      {"consent expiry",
       e::ConsentEvent{records::ConsentEventType::Expire, "s", std::nullopt, "r", at(0)},
       R"({"consent_role":"r","event_type":"expire","kind":"consent_event",)"
       R"("recorded_at":"2025-03-01T12:00:00Z","stream_id":"s"})"},
      {"deferral with a zero window",
       e::WisdomBasedDeferral{"capability_uncertain", "human_oversight", 0, at(0)},
       R"({"deferral_reason":"capability_uncertain","deferral_window_seconds":0,)"
       R"("deferred_to":"human_oversight","kind":"wisdom_based_deferral",)"
       R"("recorded_at":"2025-03-01T12:00:00Z"})"},
      {"identity change from the empty text, unsigned",
       e::IdentityChange{"agent_role", "", "steward", "", at(0)},
       R"({"field":"agent_role","kind":"identity_change","new":"steward","old":"",)"
       R"("operator_signature":"","recorded_at":"2025-03-01T12:00:00Z"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(payload_text(c.event), c.text);
  }
}

TEST(LensAuditEventPayload, RecordedAtHasTheFewestFractionDigitsThatHoldTheInstant) {
  // Fractions come in steps of none, three, six or nine digits, so 100 milliseconds is written as
  // .100 and not .1. A single nanosecond needs all nine digits, and a whole second has no decimal
  // point.
  const struct {
    std::int64_t nanos;
    std::string text;
  } cases[] = {
      {0, "2025-03-01T12:00:00Z"},
      {123'000'000, "2025-03-01T12:00:00.123Z"},
      {100'000'000, "2025-03-01T12:00:00.100Z"},
      {123'456'000, "2025-03-01T12:00:00.123456Z"},
      {123'456'789, "2025-03-01T12:00:00.123456789Z"},
      {1, "2025-03-01T12:00:00.000000001Z"},
  };
  // The payload is held in a named local because the pointer found below refers into it and must
  // not outlive it.
  for (const auto& c : cases) {
    const base::json::Value payload =
        audit_event_payload(e::WisdomBasedDeferral{"r", "t", 5, at(c.nanos)});
    const base::json::Value* recorded_at = payload.find("recorded_at");
    // Stops the test here when the member is missing, since the next line dereferences the
    // pointer.
    ASSERT_NE(recorded_at, nullptr);
    EXPECT_EQ(recorded_at->as_string(), c.text);
  }
}

}  // namespace
}  // namespace fenra::codecs
