// Reading the hard-case ledger back on every backend: newest first with ties going to the larger
// event id, the kind matched exactly and the lower bound inclusive, each filter alone or both;
// a detail reads back the same on every store whatever member order it was emitted with; a kind
// that only looks like an administrative act is stored unchecked.
//
// On SQLite, a row whose detail or emission time was written past the store (by hand, or by an
// older build) still lists: its detail as an empty object, its time as the time of the read.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using records::FederationError;
using records::HardCaseEvent;

template <typename Store>
class HardCaseListing : public DirectoryOnBackends<Store> {
 protected:
  static HardCaseEvent event(std::string id, std::string kind, const char* emitted_at,
                             const char* detail = "{}") {
    HardCaseEvent e;
    e.event_id = std::move(id);
    e.kind = std::move(kind);
    e.target_key_id = "target-" + e.event_id;
    e.detail = base::json::parse(detail);
    e.emitted_at = base::parse_rfc3339(emitted_at);
    return e;
  }

  std::vector<std::string> ids(std::optional<std::string_view> kind,
                               std::optional<base::Instant> since) const {
    std::vector<std::string> out;
    for (const HardCaseEvent& e : this->dir().list_hard_case_events(kind, since)) {
      out.push_back(e.event_id);
    }
    return out;
  }
};
TYPED_TEST_SUITE(HardCaseListing, AllBackends);

TYPED_TEST(HardCaseListing, NewestFirstTiesToTheLargerIdAndEachFilterAloneOrBoth) {
  // Fraction widths differ on purpose: the stored texts of 10:00:00 and 10:00:00.5 differ in
  // length, and the order must still be the order of the instants.
  const std::vector<HardCaseEvent> events = {
      this->event("e-a", "consent_sla_breach", "2026-02-01T10:00:00Z"),
      this->event("e-c", "consent_sla_breach", "2026-02-01T10:00:00Z"),
      this->event("e-b", "consent_sla_breach", "2026-02-01T10:00:00Z"),
      this->event("e-half", "consent_sla_breach", "2026-02-01T10:00:00.5Z"),
      this->event("e-micro", "consent_revocation_promotion_overdue", "2026-02-01T10:00:00.000001Z"),
      this->event("e-old", "consent_revocation_promotion_overdue", "2026-01-15T00:00:00Z"),
      this->event("e-new", "witness_equivocation", "2026-03-01T00:00:00.123Z"),
  };
  for (const HardCaseEvent& e : events) this->dir().record_hard_case(e);

  const base::Instant bound = base::parse_rfc3339("2026-02-01T10:00:00Z");
  struct Case {
    const char* what;
    std::optional<std::string_view> kind;
    std::optional<base::Instant> since;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"no filter",
       std::nullopt,
       std::nullopt,
       {"e-new", "e-half", "e-micro", "e-c", "e-b", "e-a", "e-old"}},
      {"kind only", "consent_sla_breach", std::nullopt, {"e-half", "e-c", "e-b", "e-a"}},
      {"since only, inclusive",
       std::nullopt,
       bound,
       {"e-new", "e-half", "e-micro", "e-c", "e-b", "e-a"}},
      {"kind and since", "consent_revocation_promotion_overdue", bound, {"e-micro"}},
      {"a kind is matched whole", "consent_sla", std::nullopt, {}},
      {"a kind is matched with its case", "CONSENT_SLA_BREACH", std::nullopt, {}},
      {"since after every event", std::nullopt, base::parse_rfc3339("2026-03-02T00:00:00Z"), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(this->ids(c.kind, c.since), c.expected) << c.what;

  // Every field comes back as it was recorded.
  const auto listed = this->dir().list_hard_case_events("witness_equivocation", std::nullopt);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], events.back());
}

TYPED_TEST(HardCaseListing, ADetailReadsBackAlikeAndLookAlikeKindsAreNotAttributedActs) {
  // The same detail, emitted with its members out of order, reads back in one member order on
  // every store, nested objects included.
  this->dir().record_hard_case(this->event("order", "consent_sla_breach", "2026-02-01T00:00:00Z",
                                           R"({"z":1,"a":{"y":true,"b":null},"m":[2,1]})"));
  const auto listed = this->dir().list_hard_case_events("consent_sla_breach", std::nullopt);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(base::json::write_compact(listed[0].detail),
            R"({"a":{"b":null,"y":true},"m":[2,1],"z":1})");

  // Only "admin_action" itself and kinds continuing it with a colon are attributed acts.
  const std::vector<std::string> unchecked = {"admin_actions", "admin_action_log", "admin_actio",
                                              "Admin_Action:peer_removal", "x:admin_action:y"};
  for (const std::string& kind : unchecked) {
    this->dir().record_hard_case(this->event(kind, kind, "2026-02-01T00:00:00Z", "[1]"));
    EXPECT_EQ(this->ids(kind, std::nullopt), std::vector<std::string>{kind}) << kind;
  }
  for (const std::string kind : {"admin_action", "admin_action:"}) {
    const FederationError error = refusal_of([&] {
      this->dir().record_hard_case(this->event("refused", kind, "2026-02-01T00:00:00Z", "[1]"));
    });
    EXPECT_EQ(std::string(error.what()),
              "admin_action hard_case refused (detail_not_an_object): unattributed")
        << kind;
    EXPECT_TRUE(this->ids(kind, std::nullopt).empty()) << kind;
  }
}

class SqliteHardCaseRows : public HardCaseListing<SqliteStore> {
 protected:
  void lay_raw(const char* id, const char* detail, const char* emitted_at) {
    this->store_.backend->run_writer_task([&](sqlite::Connection& writer) {
      sqlite::Statement insert = writer.prepare_uncached(
          "INSERT INTO hard_case_events (event_id, kind, detail, emitted_at) VALUES (?1, "
          "'hand_written', ?2, ?3)");
      insert.bind(1, std::string_view(id));
      insert.bind(2, std::string_view(detail));
      insert.bind(3, std::string_view(emitted_at));
      insert.run();
    });
  }
};

TEST_F(SqliteHardCaseRows, AnUnreadableDetailOrTimeListsLeniently) {
  lay_raw("bad-detail", "not json {", "2026-02-01T00:00:00+00:00");
  lay_raw("bad-time", R"({"n":1})", "yesterday");
  const base::Instant before = base::Instant::now();
  const auto listed = this->dir().list_hard_case_events("hand_written", std::nullopt);
  const base::Instant after = base::Instant::now();
  ASSERT_EQ(listed.size(), 2u);
  // The unreadable time reads as the time of the read, so it lists first.
  EXPECT_EQ(listed[0].event_id, "bad-time");
  EXPECT_EQ(base::json::write_compact(listed[0].detail), R"({"n":1})");
  EXPECT_GE(listed[0].emitted_at, before);
  EXPECT_LE(listed[0].emitted_at, after);
  EXPECT_EQ(listed[1].event_id, "bad-detail");
  EXPECT_TRUE(listed[1].detail.is_object());
  EXPECT_EQ(base::json::write_compact(listed[1].detail), "{}");
  EXPECT_EQ(listed[1].emitted_at, base::parse_rfc3339("2026-02-01T00:00:00Z"));

  // A column of the wrong kind (here a NULL event id) still fails the whole listing.
  this->store_.backend->run_writer_task([](sqlite::Connection& writer) {
    writer
        .prepare_uncached(
            "INSERT INTO hard_case_events (event_id, kind, detail, emitted_at) "
            "VALUES (NULL, 'hand_written', '{}', '2026-02-01T00:00:00+00:00')")
        .run();
  });
  EXPECT_EQ(refusal_of([&] {
              (void)this->dir().list_hard_case_events("hand_written", std::nullopt);
            }).kind(),
            FederationError::Kind::Backend);
}

}  // namespace
}  // namespace fenra::store::test
