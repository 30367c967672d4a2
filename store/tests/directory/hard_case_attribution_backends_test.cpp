// The hard-case ledger on every backend: an attributed act's event is refused, and nothing is
// written, unless its detail names a delegation and a reason; other kinds pass as before; a
// second event under a known id keeps the first.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using records::AdminAttributionReason;
using records::FederationError;

// Typed fixture, so the test below runs once for each store type in AllBackends. event() fills the
// fields the ledger needs, leaving a case to vary only the id, kind and detail.
template <typename Store>
class HardCaseAttribution : public DirectoryOnBackends<Store> {
 protected:
  // The detail arrives as JSON text and is parsed here, so a case can pass any valid JSON,
  // including a non-object such as [1].
  static records::HardCaseEvent event(std::string id, std::string kind, std::string detail) {
    records::HardCaseEvent e;
    e.event_id = std::move(id);
    e.kind = std::move(kind);
    e.target_key_id = "k-1";
    e.subject_key_id = "k-1";
    e.detail = base::json::parse(detail);
    e.emitted_at = base::parse_rfc3339("2026-01-01T00:00:00Z");
    return e;
  }
};

TYPED_TEST_SUITE(HardCaseAttribution, AllBackends);

TYPED_TEST(HardCaseAttribution, AnAttributedActNeedsADelegationAndAReason) {
  struct Case {
    const char* kind;
    const char* detail;
    AdminAttributionReason reason;
  };
  // Each object row spoils one member and keeps any other it carries valid, which pins the reason
  // to that member. A missing key and a JSON null both count as absent; a blank string or a
  // non-string such as 7 counts as malformed.
  const std::vector<Case> refused = {
      {"admin_action:throttle", R"([1])", AdminAttributionReason::DetailNotAnObject},
      {"admin_action:throttle", R"({"reason":"r"})", AdminAttributionReason::DelegationIdAbsent},
      {"admin_action:throttle", R"({"delegation_id":null,"reason":"r"})",
       AdminAttributionReason::DelegationIdAbsent},
      {"admin_action", R"({"delegation_id":" ","reason":"r"})",
       AdminAttributionReason::DelegationIdMalformed},
      {"admin_action:annotate", R"({"delegation_id":7,"reason":"r"})",
       AdminAttributionReason::DelegationIdMalformed},
      {"admin_action:annotate", R"({"delegation_id":"d"})", AdminAttributionReason::ReasonAbsent},
      {"admin_action:annotate", R"({"delegation_id":"d","reason":null})",
       AdminAttributionReason::ReasonAbsent},
      {"admin_action:annotate", R"({"delegation_id":"d","reason":"\t"})",
       AdminAttributionReason::ReasonMalformed},
  };
  // Gives every case its own id, e-0 to e-7, so no refusal can be mistaken for the handling of a
  // repeated id.
  int n = 0;
  for (const Case& c : refused) {
    try {
      this->dir().record_hard_case(this->event("e-" + std::to_string(n++), c.kind, c.detail));
      ADD_FAILURE() << c.detail;
    } catch (const FederationError& error) {
      // Must be fatal: std::get on the next lines throws if the payload holds another alternative.
      ASSERT_EQ(error.kind(), FederationError::Kind::AdminActionUnattributed) << error.what();
      EXPECT_EQ(
          std::get<records::federation_error::AdminActionUnattributed>(error.payload()).reason,
          c.reason)
          << c.detail;
      EXPECT_NE(std::string(error.what()).find("): unattributed"), std::string::npos);
    }
  }
  // The kind filter matches whole kinds, so each suffixed kind needs its own query.
  EXPECT_TRUE(this->dir().list_hard_case_events("admin_action:throttle", std::nullopt).empty());
  EXPECT_TRUE(this->dir().list_hard_case_events("admin_action:annotate", std::nullopt).empty());

  // Other kinds are not attributed acts; an attributed one with both members is stored once.
  this->dir().record_hard_case(this->event("h-1", "hard_case:witness_equivocation", "{}"));
  // The blanks around "spam" are deliberate: only an all-blank reason is malformed, and the text
  // must come back untrimmed.
  const auto first =
      this->event("a-1", "admin_action:throttle", R"({"delegation_id":"d","reason":" spam "})");
  this->dir().record_hard_case(first);
  // The copy keeps id a-1 and its new detail is also fully attributed, so only the repeated id can
  // keep it out. The call must return without throwing.
  auto second = first;
  second.detail = base::json::parse(R"({"delegation_id":"d2","reason":"other"})");
  this->dir().record_hard_case(second);
  const auto stored = this->dir().list_hard_case_events("admin_action:throttle", std::nullopt);
  // Fatal, because stored[0] is read next.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].detail.find("reason")->as_string(), " spam ");
  EXPECT_EQ(
      this->dir().list_hard_case_events("hard_case:witness_equivocation", std::nullopt).size(), 1u);
}

}  // namespace
}  // namespace fenra::store::test
