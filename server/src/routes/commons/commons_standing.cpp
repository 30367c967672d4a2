/*
 * Answers how the objections against one action stand: it parses the query, passes the owner gate,
 * resolves cohort, action and governing terms, runs the reverse-quorum fold and renders the
 * outcome as JSON. `commons_standing` drives these steps and returns at the first one that fails.
 * From the directory check on, failures go through the same view builder as success, with a forced
 * standing and a null fold, so a client reads one shape; earlier refusals are plain text or the
 * shared refusal object. The standing words tie the fold, the texts and the message ids together.
 */
#include "routes/commons/commons_standing.hpp"

#include <array>
#include <exception>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "node/replies/reply.hpp"
#include "routes/admin/selection.hpp"
#include "routes/commons/commons_rows.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/governance/commons_rows.hpp"
#include "fenra/federation/governance/reverse_quorum_fold.hpp"
#include "routes/traces/query.hpp"

namespace fenra::server::routes::commons {

namespace json = base::json;
namespace gov = fenra::federation::governance;

namespace {

// Hands the count over as decimal text, so a large 64-bit value does not pass through a double on
// its way into the JSON number.
json::Value number(std::uint64_t n) { return json::Value(json::Number(std::to_string(n))); }

json::Value instant(base::Instant at) { return json::Value(routes::admin::offset_rfc3339(at)); }

json::Value id_array(const std::vector<std::string>& ids) {
  json::Array out;
  for (const std::string& id : ids) out.push_back(json::Value(id));
  return json::Value(std::move(out));
}

// The tokens here must match the words produced by `fold_standing` and those forced by
// `commons_standing`. A token missing from the table gives an empty text rather than an error, so
// a new standing needs a row here and a larger array size.
std::string_view standing_text(std::string_view standing) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTexts{{
      {"unreadable",
       "The objection plane could not be read here. This is NOT a statement that nobody objected "
       "\u2014 the objections are unknown, not absent."},
      {"action_unknown",
       "This node holds no such action. An objection names a row, and there is no row here to "
       "name."},
      {"cohort_unknown",
       "That cohort does not resolve on this node, so it has no roster and no declaration this "
       "node can read. Authority must come from local verified state."},
      {"not_governed",
       "This community declares no reverse-quorum policy, so the objection plane does not apply "
       "to its commons at all. That is different from nobody having objected."},
      {"quiet", "The plane was read and no objection has been raised against this action."},
      {"objected",
       "At least one member has objected and the window is still open. The action stands for "
       "now; one more objection may be all it takes."},
      {"stood",
       "The window closed below the reversal threshold. This action was objected to and "
       "stands."},
      {"reversed",
       "Enough distinct members objected inside the window. Every node holding these rows folds "
       "to this same answer, with no coordination."},
  }};
  for (const auto& [token, text] : kTexts) {
    if (token == standing) return text;
  }
  return {};
}

// The last return is the catch-all: it serves `open`, and would serve a new word too, so a new
// escalation standing needs its own branch above it.
std::string_view escalation_text(std::string_view standing) {
  if (standing == "not_adopted") {
    return "This community declared no steward tier, so there is no moderator deadline and no "
           "escalation. Silence changes nothing here.";
  }
  if (standing == "nothing_to_escalate") {
    return "A steward tier is declared and no live objection is waiting on it. Nobody was silent, "
           "because nothing was asked.";
  }
  if (standing == "awaiting") {
    return "The appointed moderators may still answer, or they have already ruled in time. "
           "Escalation has not opened.";
  }
  return "The duty-holders did not answer in time, and the decision has passed to those who did. "
         "The threshold now counts RESPONDENTS rather than the whole roster \u2014 which is what "
         "lets a quiet community still resolve \u2014 floored so that 'reachable' never degrades "
         "to 'one person decides'.";
}

// Splits the substrate's standings by whether anyone objected, so that an untouched action never
// reads as one that survived a challenge. A closed window with 0 objectors is `quiet`, with 2
// objectors below the threshold it is `stood`; an open window gives `quiet` or `objected` in the
// same way.
std::string_view fold_standing(const gov::ReverseQuorumFold& fold) {
  switch (fold.standing) {
    case gov::ReverseQuorumStanding::not_governed:
      return "not_governed";
    case gov::ReverseQuorumStanding::reversed:
      return "reversed";
    case gov::ReverseQuorumStanding::window_open:
      return fold.distinct_objectors == 0 ? "quiet" : "objected";
    case gov::ReverseQuorumStanding::stood:
      return fold.distinct_objectors == 0 ? "quiet" : "stood";
  }
  // Reached only by an enum value without a case above; it then claims no knowledge instead of
  // reporting calm.
  return "unreadable";
}

// Three answers count as the decision having left the stewards: nobody to ask, a ruling that was
// overruled, and silence. Both the flag on each objection and the overall escalation standing rest
// on this test, so they cannot disagree.
bool escalation_open(gov::StewardAnswer answer) {
  return answer == gov::StewardAnswer::no_duty_holders || answer == gov::StewardAnswer::overruled ||
         answer == gov::StewardAnswer::silent;
}

// `substrate_standing` keeps the fold's own word beside the view's `standing`. The two can differ:
// an open window with no objectors shows as `quiet` in the view, while the word here still names
// the open window.
json::Value fold_object(const gov::ReverseQuorumFold& fold) {
  json::Object out;
  out.push_back("substrate_standing", json::Value(std::string(gov::standing_word(fold.standing))));
  // An absent policy is written as null, so the member is present in every fold object.
  out.push_back("policy", fold.policy ? json::Value(*fold.policy) : json::Value());
  out.push_back("distinct_objectors", number(fold.distinct_objectors));
  out.push_back("required", number(fold.required));
  out.push_back("roster_size", number(fold.roster_size));
  out.push_back("window_opens_at", instant(fold.window_opens_at));
  out.push_back("window_closes_at", instant(fold.window_closes_at));
  out.push_back("window_open", json::Value(fold.window_open));
  out.push_back("counted_objection_ids", id_array(fold.counted_objection_ids));
  out.push_back("dismissed_objection_ids", id_array(fold.dismissed_objection_ids));
  out.push_back("escalated_dismissed_objection_ids",
                id_array(fold.escalated_dismissed_objection_ids));
  return json::Value(std::move(out));
}

// The steward and outcome tokens are used twice, as plain members and as the tail of a message id.
// The English text is the same for every token, so only the id and the token tell the cases apart.
json::Value objection_object(const gov::StewardEscalation& e) {
  const std::string steward(gov::steward_word(e.steward));
  const std::string outcome(gov::outcome_word(e.outcome));
  json::Object out;
  out.push_back("objection_id", json::Value(e.objection_id));
  out.push_back("steward", json::Value(steward));
  out.push_back(
      "steward_message",
      routes::admin::message_object("commons_surface.steward." + steward,
                            "The steward tier's answer on this objection. The token names which "
                            "of the six arms; the substrate owns that vocabulary."));
  out.push_back("escalation_open", json::Value(escalation_open(e.steward)));
  out.push_back("outcome", json::Value(outcome));
  out.push_back(
      "outcome_message",
      routes::admin::message_object("commons_surface.outcome." + outcome,
                            "What the commons said once it was asked. The token names which of "
                            "the four arms; the substrate owns that vocabulary."));
  out.push_back("duty_holders", number(e.duty_holders));
  out.push_back("steward_ruling_required", number(e.steward_ruling_required));
  out.push_back("respondents", number(e.respondents));
  out.push_back("required", number(e.required));
  out.push_back("uphold_ballots", number(e.uphold_ballots));
  out.push_back("overrule_ballots", number(e.overrule_ballots));
  out.push_back("counted_ballot_ids", id_array(e.counted_ballot_ids));
  return json::Value(std::move(out));
}

json::Value escalation_object(const gov::ReverseQuorumFold& fold) {
  // The fold carries no steward deadline unless the declaration adopts a steward tier.
  std::string standing = "not_adopted";
  // The presence of a deadline is what separates `not_adopted` from the rest. With a deadline and
  // no entries the result is `nothing_to_escalate`; with entries it is `awaiting` until one of
  // them is open.
  if (fold.steward_deadline) {
    standing = "awaiting";
    if (fold.escalation.empty()) standing = "nothing_to_escalate";
    // One open objection is enough and later entries never reset it: a silent answer followed by
    // one that is not open still gives `open`. An empty list skips the loop, so
    // `nothing_to_escalate` survives.
    for (const gov::StewardEscalation& e : fold.escalation) {
      if (escalation_open(e.steward)) standing = "open";
    }
  }
  json::Array objections;
  for (const gov::StewardEscalation& e : fold.escalation) objections.push_back(objection_object(e));
  json::Object out;
  out.push_back("standing", json::Value(standing));
  out.push_back("standing_message", routes::admin::message_object("commons_surface.escalation." + standing,
                                                          escalation_text(standing)));
  out.push_back("steward_deadline",
                fold.steward_deadline ? instant(*fold.steward_deadline) : json::Value());
  out.push_back("objections", json::Value(std::move(objections)));
  return json::Value(std::move(out));
}

http::Response plain_400(std::string text) {
  return http::Response{400, {{"content-type", "text/plain; charset=utf-8"}}, std::move(text)};
}

// Values as the query gave them. Trimming, the cohort lookup and the parsing of `now` are left to
// the handler, after the gate.
struct StandingQuery {
  std::string cohort;
  std::string cohort_key_id;
  std::string action_id;
  std::optional<std::string> now;
};

// The query extractor: exactly the four parameters, each at most once, the first three required;
// its rejection is plain text.
std::variant<http::Response, StandingQuery> read_standing_query(const http::Request& request) {
  routes::traces::QueryParams params;
  // The shared reader refuses with a JSON body, while this route's query rejections are plain
  // text, so the `error` string is lifted out and sent alone. This relies on that body holding a
  // string member named `error`.
  if (auto refused = routes::traces::read_query(request.query, params)) {
    const json::Value body = json::parse(refused->body);
    return plain_400(std::string(body.find("error")->as_string()));
  }
  // Unknown names are refused before missing ones are looked for, so `?foo=1` is told about `foo`
  // and not about the absent `cohort`.
  for (const auto& [name, value] : params.pairs) {
    if (name != "cohort" && name != "cohort_key_id" && name != "action_id" && name != "now") {
      return plain_400("Failed to deserialize query string: unknown field `" + name +
                       "`, expected one of `cohort`, `cohort_key_id`, `action_id`, `now`");
    }
  }
  StandingQuery query;
  // Each pair ties a parameter name to the member it fills. The list order fixes which missing
  // field is named when several are absent: `cohort` first, then `cohort_key_id`, then
  // `action_id`.
  for (auto [name, slot] :
       {std::pair{"cohort", &query.cohort}, std::pair{"cohort_key_id", &query.cohort_key_id},
        std::pair{"action_id", &query.action_id}}) {
    auto value = params.get(name);
    if (!value) {
      return plain_400("Failed to deserialize query string: missing field `" + std::string(name) +
                       "`");
    }
    *slot = std::move(*value);
  }
  query.now = params.get("now");
  return query;
}

}  // namespace

json::Value commons_standing_view(records::RosteredCohort cohort, std::string_view cohort_key_id,
                                  std::string_view action_id, base::Instant now,
                                  const std::optional<StandingAction>& action,
                                  const gov::ReverseQuorumFold* fold,
                                  std::optional<std::string_view> forced) {
  // A forced standing wins over the fold, and with neither the view says `unreadable`, so a caller
  // that passes no fold and forgets the word never reports a quiet action.
  const std::string standing(forced ? *forced : fold ? fold_standing(*fold) : "unreadable");
  json::Object dimensions;
  dimensions.push_back("objection", json::Value(std::string(gov::kObjectionRaised)));
  dimensions.push_back("dismissal", json::Value(std::string(gov::kObjectionDismissed)));
  dimensions.push_back("uphold", json::Value(std::string(gov::kObjectionUpheld)));
  dimensions.push_back("overrule", json::Value(std::string(gov::kObjectionOverruled)));
  json::Object out;
  out.push_back("source_locale", json::Value("en"));
  out.push_back("generated_at", instant(now));
  out.push_back("cohort", json::Value(std::string(records::cohort_word(cohort))));
  out.push_back("cohort_key_id", json::Value(std::string(cohort_key_id)));
  out.push_back("action_id", json::Value(std::string(action_id)));
  out.push_back("standing", json::Value(standing));
  out.push_back("standing_message", routes::admin::message_object("commons_surface.standing." + standing,
                                                          standing_text(standing)));
  // Both figures are constants, not read from the fold, so they appear even when there is none.
  // The numbers that governed a particular count are the `required` members inside the fold and
  // its objections.
  out.push_back("objection_threshold", number(1));
  out.push_back("escalation_respondent_floor", number(3));
  out.push_back(
      "asymmetry_message",
      routes::admin::message_object("commons_surface.asymmetry",
                            "One member raises the brake; the cohort must agree to lift it. "
                            "Raising protection is unconditional and costs one signature; undoing "
                            "somebody else's costs the cohort's own threshold, and the escalated "
                            "undo can never fall below an absolute floor no policy string may "
                            "lower."));
  out.push_back("dimensions", json::Value(std::move(dimensions)));
  // The two action members are left out when no action was found, whereas `fold` and `escalation`
  // below are always present and null without a fold.
  if (action) {
    out.push_back("action_author", json::Value(action->author));
    out.push_back("action_asserted_at", instant(action->asserted_at));
  }
  out.push_back("fold", fold ? fold_object(*fold) : json::Value());
  out.push_back("escalation", fold ? escalation_object(*fold) : json::Value());
  return json::Value(std::move(out));
}

http::Response commons_standing(const CommonsNode& node, const http::Request& request) {
  // The query is read before the gate, so a malformed one gets its plain-text 400 whether or not a
  // session was presented.
  auto read = read_standing_query(request);
  if (auto* refused = std::get_if<http::Response>(&read)) return std::move(*refused);
  const StandingQuery& query = std::get<StandingQuery>(read);
  auto gate = commons_owner_gate(request, node, "read_node_state");
  if (auto* refused = std::get_if<http::Response>(&gate)) return std::move(*refused);
  auto resolved = resolve_commons_cohort(query.cohort);
  if (auto* refused = std::get_if<http::Response>(&resolved)) return std::move(*refused);
  const records::RosteredCohort cohort = std::get<records::RosteredCohort>(resolved);
  // The clock is only the default. A given `now` replaces it both as the instant the fold is
  // evaluated at and as `generated_at`, so the same rows can be judged at another moment.
  base::Instant now = base::Instant::now();
  if (query.now) {
    try {
      now = base::parse_rfc3339_strict(*query.now);
    } catch (const std::exception& error) {
      return commons_refusal(400, "bad_request", "commons_surface.refusal.bad_now",
                             "`now` must be RFC 3339: " + std::string(error.what()));
    }
  }
  const std::string cohort_key_id = routes::admin::trimmed(query.cohort_key_id);
  const std::string action_id = routes::admin::trimmed(query.action_id);

  // Every answer but the fold's own is the view with a forced standing; a failed read also
  // carries its text, so the owner sees why the objections are unknown.
  std::optional<StandingAction> shown;
  // `shown` is captured by reference and read at call time, so what an answer carries depends on
  // how far the handler got: `action_unknown` has no author or time, while `cohort_unknown`,
  // answered after `shown` is set, has both.
  const auto answer = [&](int status, std::string_view standing,
                          std::optional<std::string> error = std::nullopt) {
    json::Value view =
        commons_standing_view(cohort, cohort_key_id, action_id, now, shown, nullptr, standing);
    // Added after the view is built, so the builder itself knows nothing of errors and the member
    // is absent when no text was given.
    if (error) view.as_object().push_back("error", json::Value(std::move(*error)));
    return http::Response::json(status, json::write_compact(view));
  };
  if (!node.directory) return answer(503, "unreadable", "the engine has no directory");
  const fenra::federation::FederationDirectory& directory = *node.directory;
  // Covers the lookup, the terms, the fold and the rendering, so a failure in any of them becomes
  // a 503 marked `unreadable` and is never mistaken for an action without objections.
  try {
    const std::optional<records::Attestation> action = lookup_commons_action(directory, action_id);
    if (!action) return answer(404, "action_unknown");
    shown = StandingAction{action->attesting_key_id, action->asserted_at};
    // The terms supply both policy and roster for the fold, so without them there is nothing to
    // count against and the answer is a 404 rather than an empty fold.
    const std::optional<gov::ReverseQuorumTerms> terms =
        gov::reverse_quorum_terms(directory, cohort, cohort_key_id);
    if (!terms) return answer(404, "cohort_unknown");
    // No duty holders are handed in: under a steward tier the fold walks the cohort's own
    // moderators.
    const gov::ReverseQuorumFold fold = gov::fold_reverse_quorum(
        directory, terms->policy, terms->roster, std::nullopt,
        gov::ObjectedAction{action->attesting_key_id, action->attestation_id, action->asserted_at},
        cohort, cohort_key_id, now);
    // No standing is forced here, so the word comes from the fold. Even `not_governed` and
    // `reversed` are successful reads and go out with status 200.
    const json::Value view =
        commons_standing_view(cohort, cohort_key_id, action_id, now, shown, &fold);
    return http::Response::json(200, json::write_compact(view));
  } catch (const std::exception& error) {
    return answer(503, "unreadable", std::string(error.what()));
  }
}

}  // namespace fenra::server::routes::commons
