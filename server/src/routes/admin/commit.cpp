/*
 * Records admin acts as attributed evidence and previews what such an act would cover.
 * commit_graded_act passes the gate, parses the body, reads it with read_commit and hands it to
 * validate_commit, which checks authority through walk_delegation and evaluates the selection
 * again. It then writes one event per target through record_admin_hard_case and answers with what
 * was recorded and what failed. preview runs the same evaluation without recording, and its
 * selection hash is what a later commit must present. Steps that can refuse return a variant, so
 * callers test it for a finished HTTP refusal first.
 */
#include "routes/admin/commit.hpp"

#include "routes/admin/gate.hpp"
#include "node/replies/reply.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/admission/delegation_reads.hpp"
#include "fenra/federation/admission/row_checks.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/hard_case_event.hpp"

namespace fenra::server::routes::admin {

namespace json = base::json;

namespace {

constexpr std::string_view kTarget = "fenra_server::admin_ops";
constexpr std::uint64_t kMaxChainDepth = 5;

// The order is shared by the cases of assign, the array form of a commit, and the choice of which
// missing field is reported first. Reordering the names here alone would put values in the wrong
// members.
constexpr const char* kCommitMembers[] = {"selection", "selection_hash", "delegation_id", "reason"};

std::string read_commit_text(const json::Value& value, std::string_view name) {
  if (!value.is_string()) {
    throw SelectionParseError("invalid type for `" + std::string(name) + "`: expected a string");
  }
  return value.as_string();
}

void assign(Commit& commit, std::size_t index, const json::Value& value) {
  switch (index) {
    case 0:
      commit.selection = read_selection(value);
      break;
    case 1:
      commit.selection_hash = read_commit_text(value, kCommitMembers[1]);
      break;
    case 2:
      commit.delegation_id = read_commit_text(value, kCommitMembers[2]);
      break;
    case 3:
      commit.reason = read_commit_text(value, kCommitMembers[3]);
      break;
  }
}

// Used when the directory or the evaluation fails, so a caller can tell a node that could not
// check (503) from one that checked and said no (403).
http::Response store_unavailable(std::string text) {
  return refusal_reply(503, "store_unavailable", "admin.refusal.store_unavailable", text);
}

}  // namespace

// Accepts an object with the four named members or an array of exactly four values in that order.
// In an object, unknown members are ignored, while a repeated or missing one throws. An object
// holding just selection and reason is reported as missing selection_hash, the first gap in table
// order. Blank strings pass here and are left to validate_commit.
Commit read_commit(const json::Value& value) {
  Commit commit;
  if (value.is_object()) {
    bool seen[4] = {};
    for (const auto& [name, member] : value.as_object()) {
      for (std::size_t i = 0; i < 4; ++i) {
        if (name != kCommitMembers[i]) continue;
        // Refuses a repeat instead of letting the last value win, so one body cannot be read as
        // two different commits.
        if (seen[i]) throw SelectionParseError("duplicate field `" + name + "`");
        seen[i] = true;
        assign(commit, i, member);
      }
    }
    for (std::size_t i = 0; i < 4; ++i) {
      if (!seen[i]) {
        throw SelectionParseError("missing field `" + std::string(kCommitMembers[i]) + "`");
      }
    }
    return commit;
  }
  if (value.is_array()) {
    const json::Array& items = value.as_array();
    if (items.size() != 4) {
      throw SelectionParseError("invalid length " + std::to_string(items.size()) +
                                ", expected struct Commit with 4 elements");
    }
    for (std::size_t i = 0; i < 4; ++i) assign(commit, i, items[i]);
    return commit;
  }
  throw SelectionParseError("invalid type: expected struct Commit (an object or an array)");
}

// Checks one delegation for the acting key. The row must exist, be a delegates_to, name the acting
// key as its recipient and carry the scope itself; only then is the chain walked. These failures
// have separate refusal codes, and a directory read that throws gives 503 and not 403. The root in
// the result is the attesting key of the named row.
std::variant<http::Response, WalkResult> walk_delegation(
    const fenra::federation::FederationDirectory& directory, const std::string& acting_key_id,
    std::string_view delegation_id, std::string_view required_scope) {
  // Surrounding white space is dropped before the lookup, so an id of blanks counts as absent, and
  // the trimmed id is the one returned for the record.
  const std::string id = trimmed(delegation_id);
  if (id.empty()) {
    return refusal_reply(400, "attribution_absent", "admin.refusal.attribution_absent",
                         "delegation_id is required. An action that does not carry its own "
                         "authority cannot be told from an unauthorized one once the actor is "
                         "gone.");
  }
  std::optional<records::Attestation> row;
  try {
    row = directory.get_attestation(id);
  } catch (const std::exception& error) {
    return store_unavailable("The substrate could not be read: " + std::string(error.what()));
  }
  if (!row) {
    return refusal_reply(403, "authority_unresolved", "admin.refusal.authority_unresolved",
                         "The named delegation is not a row this node holds, so its scope cannot "
                         "be checked. This node does not act on an authority it cannot verify.");
  }
  if (row->attestation_type != "delegates_to") {
    return refusal_reply(403, "authority_not_a_delegation",
                         "admin.refusal.authority_not_a_delegation",
                         "The named delegation id is not a delegates_to row.");
  }
  if (row->attested_key_id != acting_key_id) {
    return refusal_reply(403, "authority_not_to_actor", "admin.refusal.authority_not_to_actor",
                         "The named delegation was not granted to this node, so this node is not "
                         "the party it authorizes.");
  }
  const std::set<std::string> scopes =
      fenra::federation::admission::envelope_scope_set(row->attestation_envelope);
  if (!scopes.contains(std::string(required_scope))) {
    return refusal_reply(403, "authority_scope_absent", "admin.refusal.authority_scope_absent",
                         "The named delegation does not carry the scope this operation requires. "
                         "Another delegation from the same issuer might, but the act would then "
                         "record an authority it was not taken under.");
  }
  bool reachable = false;
  try {
    // Starts from the row's attesting key and looks for the acting key under the same scope. The
    // checks above read one row's contents; this one asks the directory whether the authority can
    // be reached, and it can refuse a row that passed them.
    reachable = fenra::federation::admission::reachable_under_scope(
        directory, row->attesting_key_id, acting_key_id, required_scope, kMaxChainDepth);
  } catch (const std::exception& error) {
    return store_unavailable("The delegation walk could not complete: " +
                             std::string(error.what()));
  }
  if (!reachable) {
    return refusal_reply(403, "authority_scope_unreachable",
                         "admin.refusal.authority_scope_unreachable",
                         "No live delegation chain carrying the scope this operation requires "
                         "reaches this node from that issuer. Authority is re-derived from this "
                         "node's own verified state, never taken from the request.");
  }
  return WalkResult{id, row->attesting_key_id};
}

// Runs the checks in a fixed order: reason, predicate, each delegation, quorum, then the selection
// itself. The evaluation, and the reply carrying its current outcome, therefore come after
// authority is established. commit_graded_act asks for a quorum of 1 and gives no further ids.
std::variant<http::Response, ValidatedCommit> validate_commit(
    const fenra::federation::FederationDirectory& directory, const std::string& acting_key_id,
    const Commit& commit, std::string_view required_scope,
    const std::vector<std::string>& further_delegation_ids, std::size_t quorum) {
  if (trimmed(commit.reason).empty()) {
    return refusal_reply(400, "attribution_absent", "admin.refusal.reason_absent",
                         "reason is required. An action with no recorded reason is "
                         "indistinguishable from an unauthorized one once the actor is gone.");
  }
  if (!is_predicated(normalize_selection(commit.selection))) {
    return refusal_reply(400, "selection_unpredicated", "admin.refusal.selection_unpredicated",
                         "The selection carries no predicate at all, which means the whole "
                         "corpus. Name what you are acting on.");
  }
  ValidatedCommit validated;
  // The commit's own delegation goes first, which is why commit_graded_act can take front() of the
  // validated ids as the delegation to record.
  std::vector<std::string_view> ids{commit.delegation_id};
  for (const std::string& id : further_delegation_ids) ids.push_back(id);
  for (std::string_view id : ids) {
    auto walk = walk_delegation(directory, acting_key_id, id, required_scope);
    if (auto* refusal = std::get_if<http::Response>(&walk)) return std::move(*refusal);
    WalkResult& result = std::get<WalkResult>(walk);
    validated.quorum_delegation_ids.push_back(std::move(result.delegation_id));
    validated.quorum_roots.insert(std::move(result.root));
  }
  // Distinct roots are counted, not delegations: two ids with the same attesting key leave one
  // root, so a quorum of 2 is refused with quorum_distinct_roots 1.
  if (validated.quorum_roots.size() < quorum) {
    json::Object extra;
    extra.push_back("quorum_required", static_cast<std::uint64_t>(quorum));
    extra.push_back("quorum_distinct_roots",
                    static_cast<std::uint64_t>(validated.quorum_roots.size()));
    return refusal_reply(403, "quorum_insufficient", "admin.refusal.quorum_insufficient",
                         "This operation is irreversible and takes a quorum of distinct "
                         "authorities, not one delegation chain. Two chains from the same root "
                         "are one authority wearing two hats.",
                         json::Value(std::move(extra)));
  }
  // Evaluated afresh from the directory, so the targets acted on come from this run and not from
  // anything the request claims to have previewed.
  auto evaluated = evaluate_selection(directory, acting_key_id, commit.selection);
  if (auto* error = std::get_if<std::string>(&evaluated)) {
    return store_unavailable("The preview could not be re-run: " + *error);
  }
  validated.outcome = std::move(std::get<SelectionOutcome>(evaluated));
  const std::string presented = trimmed(commit.selection_hash);
  // The comparison is exact apart from white space around the presented hash, so a difference in
  // letter case is a mismatch. The 409 reply includes the current outcome and hash so the caller
  // can look again before committing.
  if (presented != validated.outcome.selection_hash) {
    json::Object extra;
    extra.push_back("presented_selection_hash", presented);
    extra.push_back("current_selection_hash", validated.outcome.selection_hash);
    extra.push_back("current", selection_outcome_json(validated.outcome));
    return refusal_reply(409, "preview_hash_mismatch", "admin.refusal.preview_hash_mismatch",
                         "What you previewed is not what would execute \u2014 the selection has "
                         "changed since the preview. Re-run the preview and ratify the new hash.",
                         json::Value(std::move(extra)));
  }
  return validated;
}

// Describes how the act was authorized and what it covered, for merging into each event's detail.
// selection_after is written as null when after is not set, so the member is present either way.
json::Value selection_summary_json(const ValidatedCommit& validated,
                                   const std::optional<base::Instant>& after) {
  json::Array roots;
  for (const std::string& root : validated.quorum_roots) roots.emplace_back(root);
  json::Array ids;
  for (const std::string& id : validated.quorum_delegation_ids) ids.emplace_back(id);
  json::Object out;
  out.push_back("selection_hash", validated.outcome.selection_hash);
  out.push_back("selection_rows", static_cast<std::uint64_t>(validated.outcome.rows.size()));
  out.push_back("selection_truncated", validated.outcome.truncated);
  out.push_back("selection_after", after ? json::Value(offset_rfc3339(*after)) : json::Value());
  out.push_back("quorum_roots", json::Value(std::move(roots)));
  out.push_back("quorum_delegation_ids", json::Value(std::move(ids)));
  return json::Value(std::move(out));
}

// A reach other than substrate or symmetric gets the last text, while the reach member and the
// message id still repeat the value as given.
json::Value reversal_json(std::string_view reach) {
  std::string_view text;
  if (reach == "substrate") {
    text = "The substrate state is reversed: this node stops withholding the key's rows.";
  } else if (reach == "symmetric") {
    text =
        "Nothing in the substrate is reversed because nothing in the substrate enforced the "
        "original judgement. Both acts are recorded evidence.";
  } else {
    text =
        "The original row survives and is still folded by every reader. This reversal is "
        "recorded evidence, not an undo \u2014 the substrate exposes no un-revoke.";
  }
  json::Object out;
  out.push_back("reach", json::Value(reach));
  out.push_back("note", message_object("admin.reversal." + std::string(reach), text));
  return json::Value(std::move(out));
}

// Builds the event without storing it. The id joins kind, target and whole seconds: op "throttle"
// on key "k1" at second 1700000000 gives "admin_action:throttle:k1:1700000000". The same op and
// target within one second therefore give the same id.
records::HardCaseEvent admin_action_hard_case(std::string_view op, std::string_view target_key_id,
                                              std::optional<std::string_view> subject_key_id,
                                              std::string_view delegation_id,
                                              std::string_view reason, base::Instant at) {
  const std::string kind = "admin_action:" + std::string(op);
  json::Object detail;
  detail.push_back("op", json::Value(op));
  detail.push_back("delegation_id", json::Value(delegation_id));
  detail.push_back("reason", json::Value(reason));
  records::HardCaseEvent event;
  event.event_id =
      kind + ":" + std::string(target_key_id) + ":" + std::to_string(at.seconds);
  event.kind = kind;
  event.target_key_id = std::string(target_key_id);
  if (subject_key_id) event.subject_key_id = std::string(*subject_key_id);
  event.detail = json::Value(std::move(detail));
  event.emitted_at = at;
  return event;
}

// Members already in detail win, so extra cannot replace the op, delegation_id or reason set by
// admin_action_hard_case. An extra that is not an object adds nothing. The event's own detail must
// be an object.
records::HardCaseEvent with_detail(records::HardCaseEvent event, const json::Value& extra) {
  if (!extra.is_object()) return event;
  json::Object& detail = event.detail.as_object();
  for (const auto& [name, value] : extra.as_object()) {
    if (!detail.contains(name)) detail.push_back(name, value);
  }
  return event;
}

// Turns an exception from the store into a value, so one target that cannot be recorded does not
// stop the loop over the others. Either event_id is set or error holds the text.
RecordOutcome record_admin_hard_case(const fenra::federation::FederationDirectory& directory,
                                     const records::HardCaseEvent& event) {
  try {
    directory.record_hard_case(event);
  } catch (const std::exception& error) {
    return {std::nullopt, error.what()};
  }
  return {event.event_id, {}};
}

std::variant<http::Response, json::Value> parse_admin_body(const http::Request& request) {
  try {
    return json::parse(request.body);
  } catch (const std::exception& error) {
    return refusal_reply(400, "bad_request", "admin.refusal.bad_request",
                         "The request body could not be parsed: " + std::string(error.what()));
  }
}

namespace {

http::Response bad_request(const std::exception& error) {
  return refusal_reply(400, "bad_request", "admin.refusal.bad_request",
                       "The request body could not be parsed: " + std::string(error.what()));
}

// Ids other than the annotate and throttle ones get the reversal text, so a new kind of act needs
// its own branch here.
std::string_view note_text(std::string_view id) {
  if (id == "admin.enforcement.annotate") {
    return "A signed judgement with no effect until a reader honours it. Nothing is withheld, "
           "throttled or removed.";
  }
  if (id == "admin.enforcement.throttle") {
    return "Recorded as an attributed judgement only. This substrate has no recipient-authored "
           "per-key admission budget: the peer write quota is a fixed runaway-loop backstop, not "
           "a policy surface a throttle can key on. Nothing changes what this node accepts from "
           "the named keys.";
  }
  return "Recorded as an attributed reversal. The revocation row survives and every reader still "
         "folds it: restrictions compose and leniencies do not, and no layer of this substrate "
         "exposes an un-revoke.";
}

}  // namespace

// Records the act once per target and reports the result per target. Nothing here undoes earlier
// events when a later one fails: they stay, and the reply is still 200 with the failing target
// under failed. A selection with no targets records nothing and also answers 200.
http::Response commit_graded_act(const GradedAct& act, const http::Request& request,
                                 const AdminNode& node) {
  auto gate = admin_gate(request, node);
  if (auto* refusal = std::get_if<http::Response>(&gate)) return std::move(*refusal);
  const std::string& acting = std::get<std::string>(gate);
  auto body = parse_admin_body(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) return std::move(*refusal);
  Commit commit;
  try {
    // Works from the raw text, while read_commit takes the parsed value. The flag is true here,
    // where the body is a commit around a selection, and false in preview, where the body is the
    // selection itself.
    refuse_repeated_members(request.body, true);
    commit = read_commit(std::get<json::Value>(body));
  } catch (const SelectionParseError& error) {
    return bad_request(error);
  }
  auto validation = validate_commit(*node.directory, acting, commit, act.required_scope, {}, 1);
  if (auto* refusal = std::get_if<http::Response>(&validation)) return std::move(*refusal);
  const ValidatedCommit& validated = std::get<ValidatedCommit>(validation);

  // Taken once, so the events of one commit share one time and their ids differ by target alone.
  const base::Instant now = base::Instant::now();
  const json::Value summary = selection_summary_json(validated, commit.selection.after);
  const std::string& delegation_id = validated.quorum_delegation_ids.front();
  json::Array recorded;
  json::Array failed;
  for (const std::string& target : validated.outcome.targets) {
    const RecordOutcome outcome = record_admin_hard_case(
        *node.directory,
        with_detail(admin_action_hard_case(act.op, target, std::nullopt, delegation_id,
                                           commit.reason, now),
                    summary));
    json::Object entry;
    entry.push_back("target_key_id", target);
    if (outcome.event_id) {
      entry.push_back("event_id", *outcome.event_id);
      recorded.emplace_back(std::move(entry));
    } else {
      entry.push_back("error", outcome.error);
      failed.emplace_back(std::move(entry));
    }
  }
  // Logged after the loop whatever its outcome; targets is the number selected, including those
  // that could not be recorded.
  base::log::warn(kTarget, "graded admin op committed",
                  {{"op", act.op},
                   {"tier", act.tier},
                   {"delegation_id", delegation_id},
                   {"reason", commit.reason},
                   {"selection_hash", validated.outcome.selection_hash},
                   {"targets", static_cast<std::uint64_t>(validated.outcome.targets.size())}});

  json::Object counts;
  counts.push_back("rows", static_cast<std::uint64_t>(validated.outcome.rows.size()));
  counts.push_back("targets", static_cast<std::uint64_t>(validated.outcome.targets.size()));
  counts.push_back("truncated", validated.outcome.truncated);
  json::Object reply;
  reply.push_back("op", json::Value(act.op));
  reply.push_back("tier", act.tier);
  reply.push_back("required_scope", json::Value(act.required_scope));
  reply.push_back("source_locale", "en");
  reply.push_back("selection_hash", validated.outcome.selection_hash);
  reply.push_back("counts", json::Value(std::move(counts)));
  reply.push_back("recorded", json::Value(std::move(recorded)));
  reply.push_back("failed", json::Value(std::move(failed)));
  reply.push_back("enforcement", message_object(act.note_id, note_text(act.note_id)));
  if (act.reversal_reach) reply.push_back("reversal", reversal_json(*act.reversal_reach));
  return sorted_json(200, json::Value(std::move(reply)));
}

// Uses the same evaluation with the gate's acting key as validate_commit does, which is what makes
// the returned hash comparable at commit time. This function makes no predicate check of its own,
// whereas a commit of a selection without a predicate is refused.
http::Response preview(const http::Request& request, const AdminNode& node) {
  auto gate = admin_gate(request, node);
  if (auto* refusal = std::get_if<http::Response>(&gate)) return std::move(*refusal);
  auto body = parse_admin_body(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) return std::move(*refusal);
  Selection selection;
  try {
    refuse_repeated_members(request.body, false);
    selection = read_selection(std::get<json::Value>(body));
  } catch (const SelectionParseError& error) {
    return bad_request(error);
  }
  auto evaluated = evaluate_selection(*node.directory, std::get<std::string>(gate), selection);
  if (auto* error = std::get_if<std::string>(&evaluated)) {
    return store_unavailable("The preview could not be run: " + *error);
  }
  json::Value reply = selection_outcome_json(std::get<SelectionOutcome>(evaluated));
  reply.as_object().push_back("source_locale", "en");
  reply.as_object().push_back(
      "note", message_object("admin.preview.note",
                             "This is exactly what a commit will act on. Present the selection "
                             "hash with the commit; if the selection has changed, the commit "
                             "refuses."));
  return sorted_json(200, reply);
}

}  // namespace fenra::server::routes::admin
