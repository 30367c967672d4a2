// The hard-case event an operator act is put on the record as: its id, kind, parties, detail
// and instant, and the caller's further detail members added without displacing the three the
// event is built with.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "routes/admin/commit.hpp"

namespace fenra::server::routes::admin {
namespace {

std::string compact(const base::json::Value& value) { return base::json::write_compact(value); }

TEST(AdminActionHardCase, IdKindPartiesDetailAndInstant) {
  struct Case {
    std::string_view op;
    std::string_view target;
    std::optional<std::string_view> subject;
    base::Instant at;
    std::string_view event_id;
    std::string_view kind;
  };
  const Case cases[] = {
      {"descend", "k-a", std::nullopt, {1'767'225'600, 0}, "admin_action:descend:k-a:1767225600",
       "admin_action:descend"},
      // Another party, when the act has one, is the subject; the target stays the target.
      {"decision", "k-a", "k-b", {1'767'225'600, 0}, "admin_action:decision:k-a:1767225600",
       "admin_action:decision"},
      // The fraction of a second is kept on the instant, never in the id.
      {"de_admission", "k-a", std::nullopt, {1'767'225'600, 999'999'999},
       "admin_action:de_admission:k-a:1767225600", "admin_action:de_admission"},
      // Colons are not escaped: the id is the plain concatenation.
      {"a:b", "k:c", std::nullopt, {7, 0}, "admin_action:a:b:k:c:7", "admin_action:a:b"},
      // An empty act word leaves an empty segment after the prefix.
      {"", "k-a", std::nullopt, {7, 0}, "admin_action::k-a:7", "admin_action:"},
  };
  for (const Case& c : cases) {
    const records::HardCaseEvent event =
        admin_action_hard_case(c.op, c.target, c.subject, "del-1", "why", c.at);
    EXPECT_EQ(event.event_id, c.event_id);
    EXPECT_EQ(event.kind, c.kind);
    EXPECT_EQ(event.target_key_id, c.target);
    EXPECT_EQ(event.subject_key_id,
              c.subject ? std::optional<std::string>(std::string(*c.subject)) : std::nullopt)
        << c.event_id;
    EXPECT_EQ(event.emitted_at, c.at) << c.event_id;
    const std::string detail =
        R"({"op":")" + std::string(c.op) + R"(","delegation_id":"del-1","reason":"why"})";
    EXPECT_EQ(compact(event.detail), detail);
  }
}

TEST(AdminActionHardCase, TwoActsOfOneWordOnOneTargetWithinASecondShareTheId) {
  const records::HardCaseEvent first =
      admin_action_hard_case("refuse_writes", "k-a", std::nullopt, "d", "r", {100, 1});
  const records::HardCaseEvent second =
      admin_action_hard_case("refuse_writes", "k-a", std::nullopt, "d2", "r2", {100, 900'000'000});
  EXPECT_EQ(first.event_id, second.event_id);
  EXPECT_NE(first.emitted_at, second.emitted_at);
}

TEST(AdminActionHardCase, FurtherDetailIsAppendedAndNeverDisplacesTheActsOwnMembers) {
  const records::HardCaseEvent event =
      admin_action_hard_case("accept_writes", "k-a", std::nullopt, "del-1", "why", {5, 0});
  const base::json::Value extra =
      base::json::parse(R"({"reason":"other","withdrew":[],"op":"x","bounded":true})");
  EXPECT_EQ(compact(with_detail(event, extra).detail),
            R"({"op":"accept_writes","delegation_id":"del-1","reason":"why","withdrew":[],)"
            R"("bounded":true})");
  // Not an object: nothing to add.
  EXPECT_EQ(compact(with_detail(event, base::json::Value("x")).detail), compact(event.detail));
}

}  // namespace
}  // namespace fenra::server::routes::admin
