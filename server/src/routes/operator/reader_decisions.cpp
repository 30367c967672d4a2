// POST /v1/admin/reader/honour and /v1/admin/reader/decline: the reader's explicit decision on
// one quarantine judgement this node holds, recorded as one attributed hard case and answered
// with the subject's reader fold taken after it. The reason is judged before the authority and
// the authority before the judgement is read, so a caller without authority never learns whether
// a judgement exists. Nothing is recorded when any step refuses.

#include <array>
#include <string>
#include <vector>

#include "routes/admin/commit.hpp"
#include "routes/admin/gate.hpp"
#include "routes/admin/reader_fold.hpp"
#include "node/replies/reply.hpp"
#include "routes/admin/selection.hpp"
#include "routes/admin/self_acts.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/quarantine/quarantine_fold.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "routes/operator/operator_routes.hpp"

namespace fenra::server::routes::operator_acts {

namespace {

namespace json = base::json;
namespace quarantine = fenra::federation::quarantine;

constexpr std::string_view kTarget = "fenra_server::admin_ops";
// Reported as `required_scope` in the reply. check_owner_authority is called without it, so
// changing this text does not change what is checked.
constexpr std::string_view kServeScope = "infra:serve";

// The three strings exactly as sent. decide_reader trims judgement_id before the lookup, but trims
// the reason only to test it for emptiness and records it unchanged.
struct ReaderCommit {
  std::string judgement_id;
  std::string delegation_id;
  std::string reason;
};

// The order is part of the wire format: it gives each member its position in the array form, as in
// ["j1", "d1", "r1"], and matches the field order of ReaderCommit in the return below.
constexpr std::array<std::string_view, 3> kMembers = {"judgement_id", "delegation_id", "reason"};

// An object with the three members (others ignored, a repeat refused) or an array of the three
// in order. Throws SelectionParseError with the reader's sentence.
ReaderCommit read_reader_commit(std::string_view body, const json::Value& value) {
  // The tree keeps one value of a repeated key: repeats are looked for in the text first.
  {
    // This pass looks at top-level names only and stores no values. {"reason":"a","reason":"b"} is
    // refused, while a repeated name outside kMembers passes here. A body that is no object is
    // left to the checks further down.
    json::Reader reader(body);
    if (reader.peek() == json::Token::Object) {
      std::array<bool, 3> seen{};
      reader.begin_object();
      while (const auto key = reader.next_key()) {
        for (std::size_t i = 0; i < kMembers.size(); ++i) {
          if (*key != kMembers[i]) continue;
          if (seen[i]) {
            throw routes::admin::SelectionParseError("duplicate field `" + std::string(kMembers[i]) + "`");
          }
          seen[i] = true;
        }
        // The value must be consumed for known and unknown names alike, or the reader would not
        // stand at the next key.
        reader.skip_value();
      }
    }
  }
  // The pointers lead into `value`, and null means the member is absent. A member sent as JSON
  // null is found, so it is refused for its type and not as missing.
  std::array<const json::Value*, 3> found{};
  if (value.is_object()) {
    for (std::size_t i = 0; i < kMembers.size(); ++i) found[i] = value.find(kMembers[i]);
  } else if (value.is_array() && value.as_array().size() <= 3) {
    // Two items give "invalid length 2"; four never reach this branch and get the invalid type
    // sentence below.
    const json::Array& items = value.as_array();
    for (std::size_t i = 0; i < items.size(); ++i) found[i] = &items[i];
    if (items.size() < 3) {
      throw routes::admin::SelectionParseError("invalid length " + std::to_string(items.size()) +
                                       ", expected struct ReaderCommit with 3 elements");
    }
  } else {
    throw routes::admin::SelectionParseError("invalid type: expected struct ReaderCommit with 3 elements");
  }
  // Members are judged in kMembers order and the first fault ends the reading: with judgement_id
  // missing and a number as the reason, only the missing field is reported.
  std::array<std::string, 3> texts;
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    if (found[i] == nullptr) {
      throw routes::admin::SelectionParseError("missing field `" + std::string(kMembers[i]) + "`");
    }
    if (!found[i]->is_string()) {
      throw routes::admin::SelectionParseError("invalid type for `" + std::string(kMembers[i]) +
                                       "`: expected a string");
    }
    texts[i] = found[i]->as_string();
  }
  return {texts[0], texts[1], texts[2]};
}

// The views point at string literals, so they stay valid after words_of returns. `op` and
// `outcome` go into both the recorded event and the reply, which keeps the two in agreement; the
// message pair is for the reply alone.
struct ChoiceWords {
  std::string_view op;
  std::string_view outcome;
  std::string_view message_id;
  std::string_view message;
};

// Whatever is not kHonour is worded as a decline, so a new ReaderChoice value needs its own branch
// before it is used.
ChoiceWords words_of(ReaderChoice choice) {
  if (choice == ReaderChoice::kHonour) {
    return {"reader_honour", "honoured", "admin.reader.decision.honoured_explicit",
            "This reader adopted this judgement deliberately."};
  }
  return {"reader_decline", "declined", "admin.reader.decision.declined",
          "This reader refused this judgement. A normal outcome: an issued judgement is advisory "
          "to each reader, and refusing one is the property the whole rung exists for."};
}

}  // namespace

// Each step either refuses or hands its result to the next, and the single write comes after the
// last check. Once the event is recorded no refusal follows: the answer is 200 even when the
// standing afterwards cannot be read.
http::Response decide_reader(const http::Request& request, const routes::admin::AdminNode& node,
                             ReaderChoice choice) {
  auto acting = routes::admin::resolve_acting_identity(node);
  if (auto* refusal = std::get_if<http::Response>(&acting)) return std::move(*refusal);
  // The reader is the identity this node acts as, resolved from the node and not from the request.
  // It is needed again only for the fold at the end.
  const std::string reader = std::get<std::string>(acting);
  auto gate = routes::admin::admin_gate(request, node);
  if (auto* refusal = std::get_if<http::Response>(&gate)) return std::move(*refusal);
  auto body = routes::admin::parse_admin_body(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) return std::move(*refusal);
  ReaderCommit commit;
  try {
    // The raw text goes along with the parsed tree because repeated members are visible only in
    // the text.
    commit = read_reader_commit(request.body, std::get<json::Value>(body));
  } catch (const routes::admin::SelectionParseError& error) {
    return routes::admin::refusal_reply(
        400, "bad_request", "admin.refusal.bad_request",
        "The request body could not be parsed: " + std::string(error.what()));
  }
  if (routes::admin::trimmed(commit.reason).empty()) {
    return routes::admin::refusal_reply(
        400, "attribution_absent", "admin.refusal.reason_absent",
        "reason is required. An action with no recorded reason is indistinguishable from an "
        "unauthorized one once the actor is gone.");
  }
  auto authority = routes::admin::check_owner_authority(node, commit.delegation_id);
  if (auto* refusal = std::get_if<http::Response>(&authority)) return std::move(*refusal);
  // A reference into `authority`, which must therefore stay alive and unchanged to the end. From
  // here on the delegation id is taken from the walk and not from the request.
  const routes::admin::WalkResult& walk = std::get<routes::admin::WalkResult>(authority);

  // " j1 " finds the row "j1", and the trimmed form is the one recorded, logged and returned.
  const std::string judgement_id = routes::admin::trimmed(commit.judgement_id);
  std::optional<records::Attestation> row;
  try {
    // A failed read answers 503 and a missing row 404, so a store fault is never taken for proof
    // that the judgement is not held.
    row = node.directory->get_attestation(judgement_id);
  } catch (const std::exception& error) {
    return routes::admin::refusal_reply(503, "store_unavailable", "admin.refusal.store_unavailable",
                                "The substrate could not be read: " + std::string(error.what()));
  }
  if (!row) {
    return routes::admin::refusal_reply(
        404, "judgement_unresolved", "admin.refusal.judgement_unresolved",
        "That judgement is not a row this node holds, so this reader has nothing to decide "
        "about. A reader decides what it HOLDS; it does not pre-refuse what it has never seen.");
  }
  // `envelope` and `dimension` point into `row`, which must not change while they are in use. An
  // envelope that is no object leaves `dimension` null and is refused below, so the later lookup
  // of the subject runs only on an object.
  const json::Value& envelope = row->attestation_envelope;
  const json::Value* dimension = envelope.is_object() ? envelope.find("dimension") : nullptr;
  if (dimension == nullptr || !dimension->is_string() ||
      (dimension->as_string() != quarantine::kWithheldDimension &&
       dimension->as_string() != quarantine::kReleasedDimension)) {
    return routes::admin::refusal_reply(
        400, "not_a_judgement", "admin.refusal.not_a_judgement",
        "That row is not a judgement this rung can decide about. Tier R is the reader's policy "
        "over other parties' JUDGEMENTS, and an ordinary attestation is not one.");
  }
  const json::Value* subject_value = envelope.find("quarantines_key_id");
  if (subject_value == nullptr || !subject_value->is_string() ||
      subject_value->as_string().empty()) {
    return routes::admin::refusal_reply(
        400, "judgement_subjectless", "admin.refusal.judgement_subjectless",
        "That judgement names no subject, so honouring or declining it would change nothing "
        "about anyone. This node does not record a decision it cannot apply.");
  }
  // The subject is the judgement's own, exactly as stored.
  const std::string subject = subject_value->as_string();

  const ChoiceWords words = words_of(choice);
  // The event and the fold after it share this instant, so the returned standing is evaluated as
  // of the decision itself.
  const base::Instant now = base::Instant::now();
  // The detail ties the event to one judgement by its id, signer and dimension. The event itself
  // is addressed to the subject, about whom there may be other judgements.
  json::Object extra;
  extra.push_back("judgement_id", judgement_id);
  extra.push_back("judgement_signer_key_id", row->attesting_key_id);
  extra.push_back("judgement_dimension", dimension->as_string());
  extra.push_back("decision", json::Value(words.outcome));
  const records::HardCaseEvent event = routes::admin::with_detail(
      routes::admin::admin_action_hard_case(words.op, subject, std::nullopt, walk.delegation_id,
                                            commit.reason, now),
      json::Value(std::move(extra)));
  // An empty event_id means the decision was not stored. The test comes before the log line, so
  // the log reports only decisions that were recorded.
  const routes::admin::RecordOutcome recorded = routes::admin::record_admin_hard_case(*node.directory, event);
  if (!recorded.event_id) {
    return routes::admin::refusal_reply(503, "store_unavailable", "admin.refusal.store_unavailable",
                                "The reader decision could not be recorded: " + recorded.error);
  }
  base::log::warn(kTarget, "reader decision recorded",
                  {{"op", words.op},
                   {"tier", "R"},
                   {"judgement_id", judgement_id},
                   {"subject", subject},
                   {"delegation_id", walk.delegation_id},
                   {"reason", commit.reason}});

  // By now the decision stands. A failed fold is therefore put into the reply as an "unreadable"
  // standing with its error; a 503 here would look like the refusal above, where nothing was
  // recorded.
  json::Value standing;
  auto fold = routes::admin::fold_reader(*node.directory, reader, subject, now);
  if (auto* error = std::get_if<std::string>(&fold)) {
    json::Object unreadable;
    unreadable.push_back("standing", "unreadable");
    unreadable.push_back("message", routes::admin::reader_standing_message("unreadable"));
    unreadable.push_back("error", *error);
    standing = json::Value(std::move(unreadable));
  } else {
    standing = routes::admin::reader_fold_json(subject, std::get<routes::admin::ReaderFold>(fold));
  }
  json::Object reply;
  reply.push_back("op", json::Value(words.op));
  reply.push_back("tier", "R");
  reply.push_back("source_locale", "en");
  reply.push_back("required_scope", json::Value(kServeScope));
  reply.push_back("judgement_id", judgement_id);
  reply.push_back("subject_key_id", subject);
  reply.push_back("delegation_id", walk.delegation_id);
  reply.push_back("event_id", *recorded.event_id);
  reply.push_back("outcome", json::Value(words.outcome));
  reply.push_back("refused", false);
  reply.push_back("message", routes::admin::message_object(words.message_id, words.message));
  reply.push_back("standing", std::move(standing));
  return routes::admin::sorted_json(200, json::Value(std::move(reply)));
}

}  // namespace fenra::server::routes::operator_acts
