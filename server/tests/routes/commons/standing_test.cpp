// The standing document of the commons surface over hand-made folds: the standing each fold
// shows, the null fold that never reads as quiet, the escalation's standing and per-objection
// flags, and the standing query's own rejections before the owner gate.

#include "routes/commons/commons_standing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/sign_in/session.hpp"
#include "routes/commons/commons_rows.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/governance/reverse_quorum_fold.hpp"
#include "server/tests/owner_node_fixture.hpp"

namespace fenra::server::routes::commons {
namespace {

namespace json = base::json;
namespace gov = fenra::federation::governance;
using records::RosteredCohort;

// 1'800'000'000 seconds after the epoch is 2027-01-15T08:00:00+00:00, the `generated_at` expected
// below and the base for the steward deadline.
const base::Instant kNow{1'800'000'000, 0};

// Renders the document for a fixed community, action and time, so a test varies the fold, the
// forced standing and the action facts. A null `fold` stands for an objection plane that could not
// be read, which is not the same as a fold without objectors.
json::Value view_of(const gov::ReverseQuorumFold* fold,
                    std::optional<std::string_view> forced = std::nullopt,
                    std::optional<StandingAction> action = std::nullopt) {
  // Written and read back, so the test sees the wire document.
  return json::parse(json::write_compact(commons_standing_view(
      RosteredCohort::community, "c-k", "action-1", kNow, action, fold, forced)));
}

// Reads a string one or two levels down; an empty `b` means the top level. The path must exist and
// end in a string, so tests check absent and null members with `find`. Returning a copy lets
// callers pass a temporary document.
std::string text_at(const json::Value& value, std::string_view a, std::string_view b = {}) {
  const json::Value* found = value.find(a);
  if (!b.empty()) found = found->find(b);
  return std::string(found->as_string());
}

TEST(CommonsStandingView, TheFoldsStandingAndTheObjectorsNameTheStanding) {
  // The fold's own standing and objector count go in; the word shown to the reader comes out.
  struct Case {
    gov::ReverseQuorumStanding substrate;
    std::uint64_t objectors;
    const char* standing;
  };
  // The count changes the word twice: window_open is quiet with 0 objectors and objected with 1,
  // and stood is quiet with 0 and stood with 2. The reversed and not_governed rows show the fold's
  // own word.
  const Case cases[] = {
      {gov::ReverseQuorumStanding::window_open, 0, "quiet"},
      {gov::ReverseQuorumStanding::window_open, 1, "objected"},
      {gov::ReverseQuorumStanding::stood, 0, "quiet"},
      {gov::ReverseQuorumStanding::stood, 2, "stood"},
      {gov::ReverseQuorumStanding::reversed, 3, "reversed"},
      {gov::ReverseQuorumStanding::not_governed, 0, "not_governed"},
  };
  for (const Case& c : cases) {
    // A new fold per case, so no standing or count carries over from the one before.
    gov::ReverseQuorumFold fold;
    fold.standing = c.substrate;
    fold.distinct_objectors = c.objectors;
    const json::Value view = view_of(&fold);
    EXPECT_EQ(text_at(view, "standing"), c.standing);
    // The message id is built from the shown word, for example
    // `commons_surface.standing.objected`.
    EXPECT_EQ(text_at(view, "standing_message", "id"),
              "commons_surface.standing." + std::string(c.standing));
    EXPECT_FALSE(text_at(view, "standing_message", "text").empty()) << c.standing;
    // The fold's own word stays in the document, so a reader can still tell a quiet open window
    // from a quiet action that stood.
    EXPECT_EQ(text_at(view, "fold", "substrate_standing"),
              std::string(gov::standing_word(c.substrate)));
  }
  // A forced standing wins over the fold.
  gov::ReverseQuorumFold quiet;
  // With no objectors this fold would read as quiet, so `cohort_unknown` can only come from the
  // forced argument.
  quiet.standing = gov::ReverseQuorumStanding::window_open;
  EXPECT_EQ(text_at(view_of(&quiet, "cohort_unknown"), "standing"), "cohort_unknown");
}

TEST(CommonsStandingView, WithoutAFoldNothingIsShownAsQuiet) {
  // No fold, no forced standing and no action facts: the least the view can be given.
  const json::Value view = view_of(nullptr);
  EXPECT_EQ(text_at(view, "standing"), "unreadable");
  EXPECT_EQ(text_at(view, "standing_message", "text"),
            "The objection plane could not be read here. This is NOT a statement that nobody "
            "objected \u2014 the objections are unknown, not absent.");
  // `fold` and `escalation` are present with a null value, while the action members checked next
  // are left out entirely.
  EXPECT_TRUE(view.find("fold")->is_null());
  EXPECT_TRUE(view.find("escalation")->is_null());
  EXPECT_EQ(view.find("action_author"), nullptr);
  EXPECT_EQ(view.find("action_asserted_at"), nullptr);
  EXPECT_EQ(text_at(view, "source_locale"), "en");
  EXPECT_EQ(text_at(view, "cohort"), "community");
  EXPECT_EQ(text_at(view, "generated_at"), "2027-01-15T08:00:00+00:00");
  // Compared as compact text, so the order of the members is fixed along with their values.
  EXPECT_EQ(json::write_compact(*view.find("dimensions")),
            R"({"objection":"objection:raised:v1","dismissal":"objection:dismissed:v1",)"
            R"("uphold":"objection:upheld:v1","overrule":"objection:overruled:v1"})");
  // The threshold and the respondent floor are shown even without a fold.
  EXPECT_EQ(json::write_compact(*view.find("objection_threshold")), "1");
  EXPECT_EQ(json::write_compact(*view.find("escalation_respondent_floor")), "3");
  EXPECT_EQ(text_at(view, "asymmetry_message", "id"), "commons_surface.asymmetry");

  // A forced word replaces `unreadable` even when there is no fold. The 500'000'000 ns appear as
  // .500 in the timestamp.
  const json::Value forced =
      view_of(nullptr, "action_unknown", StandingAction{"actor-k", base::Instant{1, 500'000'000}});
  EXPECT_EQ(text_at(forced, "standing"), "action_unknown");
  EXPECT_EQ(text_at(forced, "action_author"), "actor-k");
  EXPECT_EQ(text_at(forced, "action_asserted_at"), "1970-01-01T00:00:01.500+00:00");
}

TEST(CommonsStandingView, EscalationOpensOnTheObjectionsTheStewardsLeftOrOverruled) {
  // One fold is changed step by step, so each expectation below depends on what was set before it.
  gov::ReverseQuorumFold fold;
  fold.standing = gov::ReverseQuorumStanding::window_open;
  fold.distinct_objectors = 2;
  // The policy text names an escalation, yet the standing is `not_adopted` until a steward
  // deadline is set. The deadline on the fold decides, not this string.
  fold.policy = "reverse_quorum:2/3:3600+escalate:60:3";
  EXPECT_EQ(text_at(view_of(&fold), "escalation", "standing"), "not_adopted");
  EXPECT_TRUE(view_of(&fold).find("escalation")->find("steward_deadline")->is_null());

  // Sixty seconds after kNow, which prints as 08:01:00 below. With a deadline but no objections
  // listed, there is nothing to escalate.
  fold.steward_deadline = base::Instant{1'800'000'060, 0};
  EXPECT_EQ(text_at(view_of(&fold), "escalation", "standing"), "nothing_to_escalate");

  // The stewards may still answer this objection, so by itself it gives `awaiting` and its own
  // flag stays false.
  gov::StewardEscalation awaiting;
  awaiting.objection_id = "o-1";
  awaiting.steward = gov::StewardAnswer::awaiting;
  // The stewards left this one unanswered, so it goes to the wider vote: 1 respondent of the 3
  // required, and therefore unresolved.
  gov::StewardEscalation silent;
  silent.objection_id = "o-2";
  silent.steward = gov::StewardAnswer::silent;
  silent.outcome = gov::EscalationOutcome::unresolved;
  silent.respondents = 1;
  silent.required = 3;
  silent.counted_ballot_ids = {"b-1"};
  fold.escalation = {awaiting};
  EXPECT_EQ(text_at(view_of(&fold), "escalation", "standing"), "awaiting");

  // One open objection is enough to make the whole escalation `open`, even with one still awaiting
  // its answer.
  fold.escalation = {awaiting, silent};
  // Takes a copy, because the document from view_of is destroyed at the end of this statement and
  // a reference into it would dangle.
  const json::Value escalation = *view_of(&fold).find("escalation");
  EXPECT_EQ(text_at(escalation, "standing"), "open");
  EXPECT_EQ(text_at(escalation, "standing_message", "id"), "commons_surface.escalation.open");
  EXPECT_EQ(text_at(escalation, "steward_deadline"), "2027-01-15T08:01:00+00:00");
  const auto& objections = escalation.find("objections")->as_array();
  // Stops the test before the indexing below if the list has another length.
  ASSERT_EQ(objections.size(), 2u);
  EXPECT_EQ(text_at(objections[0], "objection_id"), "o-1");
  // The flag belongs to the single objection: o-1 stays closed although the escalation as a whole
  // is open.
  EXPECT_FALSE(objections[0].find("escalation_open")->as_bool());
  EXPECT_TRUE(objections[1].find("escalation_open")->as_bool());
  EXPECT_EQ(text_at(objections[1], "steward_message", "id"), "commons_surface.steward.silent");
  EXPECT_EQ(text_at(objections[1], "outcome_message", "id"), "commons_surface.outcome.unresolved");
  EXPECT_EQ(json::write_compact(*objections[1].find("required")), "3");
  EXPECT_EQ(json::write_compact(*objections[1].find("counted_ballot_ids")), R"(["b-1"])");
}

// Calls the handler directly on an owned node whose directory starts without any actions added
// here, so the lookups below find none.
class CommonsStandingRoute : public ::testing::Test {
 protected:
  CommonsStandingRoute() {
    sqlite_ = store::sqlite::open("sqlite::memory:", true);
    directory_ = std::make_shared<test::OwnerDirectory>();
    certs_ = test::owner_cert_store(sqlite_, directory_);
    test::bind_owner(*directory_, "moderate");
    // The services pointer is null, so these requests are answered without a signer.
    node_ = {test::kNode, directory_, certs_, nullptr};
  }

  // Takes the query still percent-encoded and sets both `query` and `target` from it, so the two
  // agree. Without a session the header is omitted, which makes the gate's 401 visible.
  http::Response get(std::string query, bool with_session = true) {
    http::Request request;
    request.method = "GET";
    request.path = "/v1/commons/standing";
    request.query = std::move(query);
    request.target = request.path + "?" + request.query;
    if (with_session) {
      request.headers.emplace_back("authorization", "Bearer " + node::sign_in::mint_session_token("root-1"));
    }
    return commons_standing(node_, request);
  }

  std::shared_ptr<store::sqlite::SqliteBackend> sqlite_;
  std::shared_ptr<test::OwnerDirectory> directory_;
  std::shared_ptr<node::sign_in::WaCertStore> certs_;
  CommonsNode node_;
};

TEST_F(CommonsStandingRoute, TheQueryIsReadBeforeTheGateAndTheCohortAndNowAfterIt) {
  struct Case {
    std::string query;
    bool session;
    int status;
    // A body starting with "Failed" is compared as plain text; another value is the `refused`
    // token of a JSON body.
    std::string body;  // the plain rejection, or the refusal token
  };
  // The first three rows have no session and still get 400, while the fourth, a well-formed query,
  // gets 401: the query is parsed before the gate. The cohort and `now` rows bring a session, as
  // they are judged after it. In `+community+` each plus decodes to a space, which is trimmed, so
  // that row fails on `now`.
  const std::vector<Case> cases = {
      {"cohort=family&cohort_key_id=k", false, 400,
       "Failed to deserialize query string: missing field `action_id`"},
      {"cohort=family&cohort_key_id=k&action_id=a&limit=3", false, 400,
       "Failed to deserialize query string: unknown field `limit`, expected one of `cohort`, "
       "`cohort_key_id`, `action_id`, `now`"},
      {"cohort=family&cohort=community&cohort_key_id=k&action_id=a", false, 400,
       "Failed to deserialize query string: duplicate field `cohort`"},
      {"cohort=family&cohort_key_id=k&action_id=a", false, 401, "session_absent"},
      {"cohort=self&cohort_key_id=k&action_id=a", true, 400, "cohort_not_a_commons"},
      {"cohort=species&cohort_key_id=k&action_id=a", true, 400, "cohort_unrecognized"},
      {"cohort=+community+&cohort_key_id=k&action_id=a&now=yesterday", true, 400, "bad_request"},
  };
  for (const Case& c : cases) {
    const http::Response response = get(c.query, c.session);
    EXPECT_EQ(response.status, c.status) << c.query;
    // The plain-text rejections are not JSON and must not reach the parser in the other branch.
    if (response.status == 400 && c.body.starts_with("Failed")) {
      EXPECT_EQ(response.body, c.body);
    } else {
      EXPECT_EQ(json::parse(response.body).find("refused")->as_string(), c.body) << c.query;
    }
  }
  // The refusal token is the general `bad_request`; the message id is what names `now` as the
  // cause.
  const json::Value bad_now =
      json::parse(get("cohort=family&cohort_key_id=k&action_id=a&now=yesterday").body);
  EXPECT_EQ(text_at(bad_now, "message", "id"), "commons_surface.refusal.bad_now");
  EXPECT_TRUE(text_at(bad_now, "message", "text").starts_with("`now` must be RFC 3339: "));
}

TEST_F(CommonsStandingRoute, AnActionNotHeldOrUnreadableIsShownSo) {
  // The pluses around fam-k decode to spaces and are trimmed. The offset's plus is written %2B,
  // since a bare one would turn into a space. 01:00 at +01:00 is midnight UTC, as `generated_at`
  // shows.
  const http::Response unknown =
      get("cohort=family&cohort_key_id=+fam-k+&action_id=missing&now=2030-01-01T01:00:00%2B01:00");
  EXPECT_EQ(unknown.status, 404);
  // The 404 carries a full standing document with a forced word, not a short refusal.
  const json::Value view = json::parse(unknown.body);
  EXPECT_EQ(text_at(view, "standing"), "action_unknown");
  EXPECT_EQ(text_at(view, "cohort_key_id"), "fam-k");
  EXPECT_EQ(text_at(view, "generated_at"), "2030-01-01T00:00:00+00:00");
  EXPECT_TRUE(view.find("fold")->is_null());
  // The directory was read without trouble and has no such action, so no `error` is reported.
  EXPECT_EQ(view.find("error"), nullptr);

  // Now the lookup itself fails: the status is 503, the standing is `unreadable`, and `error`
  // holds the cause. Nothing may claim that the action is unknown.
  directory_->attestations_down = true;
  const http::Response down = get("cohort=family&cohort_key_id=fam-k&action_id=a");
  EXPECT_EQ(down.status, 503);
  const json::Value failed = json::parse(down.body);
  EXPECT_EQ(text_at(failed, "standing"), "unreadable");
  EXPECT_EQ(text_at(failed, "error"), "backend: attestations unreadable");
}

}  // namespace
}  // namespace fenra::server::routes::commons
