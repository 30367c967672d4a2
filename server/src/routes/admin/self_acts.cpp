/*
 * Records a node's declarations about itself on three axes, and their lifts, as events in its own
 * directory, and folds those events back into a current standing. A commit passes the identity,
 * gate, body, reason and owner checks in that order before anything is written, then reads the
 * standing back for its reply. Declaring and lifting are separate event kinds, so a lift adds a
 * row and the newest row decides. The kind words tie writing to reading, since the fold looks rows
 * up by them. A failed read is reported as a standing of its own, never as the absence of a
 * declaration.
 */
#include "routes/admin/self_acts.hpp"

#include <algorithm>
#include <vector>

#include "routes/admin/gate.hpp"
#include "node/replies/reply.hpp"
#include "node/sign_in/gate.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/admission/steward_readers.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/hard_case_event.hpp"

namespace fenra::server::routes::admin {

namespace json = base::json;

namespace {

constexpr std::string_view kTarget = "fenra_server::admin_ops";
// The one scope for every self act: the delegation walk is asked for it and the reply reports it
// as required_scope.
constexpr std::string_view kServeScope = "infra:serve";

// The first two members are required by read_self_commit; compelled_by may be absent and is
// written to the event only when a compulsion is declared.
struct SelfCommit {
  std::string delegation_id;
  std::string reason;
  std::optional<std::string> compelled_by;
};

// Reads an object by name, ignoring unknown members, or an array by position in the order of
// kNames. Only types and presence are judged here; a blank reason gets through and is refused by
// commit_self_act with a different error.
SelfCommit read_self_commit(const json::Value& value) {
  constexpr const char* kNames[] = {"delegation_id", "reason", "compelled_by"};
  SelfCommit commit;
  bool seen[3] = {};
  const auto assign = [&](std::size_t i, const json::Value& member) {
    // Only compelled_by may be null, which counts as absent. A null delegation_id or reason falls
    // through to the string check and is refused.
    if (i == 2) {
      if (member.is_null()) return;
      if (!member.is_string()) {
        throw SelectionParseError("invalid type for `compelled_by`: expected a string");
      }
      commit.compelled_by = member.as_string();
      return;
    }
    if (!member.is_string()) {
      throw SelectionParseError("invalid type for `" + std::string(kNames[i]) +
                                "`: expected a string");
    }
    (i == 0 ? commit.delegation_id : commit.reason) = member.as_string();
  };
  if (value.is_object()) {
    for (const auto& [name, member] : value.as_object()) {
      for (std::size_t i = 0; i < 3; ++i) {
        if (name != kNames[i]) continue;
        seen[i] = true;
        assign(i, member);
      }
    }
  } else if (value.is_array() && value.as_array().size() <= 3) {
    const json::Array& items = value.as_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      seen[i] = true;
      assign(i, items[i]);
    }
    // Two or three elements are accepted, since compelled_by may be left off; four or more never
    // enter this branch and are refused as an invalid type. The elements are assigned before this
    // check, so [5] is reported for the wrong type of delegation_id rather than for its length.
    if (items.size() < 2) {
      throw SelectionParseError("invalid length " + std::to_string(items.size()) +
                                ", expected struct SelfCommit with 3 elements");
    }
  } else {
    throw SelectionParseError("invalid type: expected struct SelfCommit with 3 elements");
  }
  // Stops at the second name because compelled_by is optional. This matters for objects; an array
  // that got this far has already filled both.
  for (std::size_t i = 0; i < 2; ++i) {
    if (!seen[i]) throw SelectionParseError("missing field `" + std::string(kNames[i]) + "`");
  }
  return commit;
}

// The text members of a repeated-key body, found before the tree reader merges them.
void refuse_repeated_self_members(std::string_view body) {
  json::Reader reader(body);
  if (reader.peek() != json::Token::Object) return;
  std::vector<std::string> seen;
  reader.begin_object();
  while (const auto key = reader.next_key()) {
    const std::string name(*key);
    // Only the members this act reads are checked; an unknown key may repeat, as its value is
    // ignored anyway.
    if (name == "delegation_id" || name == "reason" || name == "compelled_by") {
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
        throw SelectionParseError("duplicate field `" + name + "`");
      }
      seen.push_back(name);
    }
    reader.skip_value();
  }
}

// The value is trimmed only to test for blankness and is returned as stored. A detail of another
// shape, or a missing or non-string member, reads as absent, so an odd row cannot break the fold.
std::optional<std::string> non_blank_text(const json::Value& detail, std::string_view name) {
  if (!detail.is_object()) return std::nullopt;
  const json::Value* value = detail.find(name);
  if (value == nullptr || !value->is_string() || trimmed(value->as_string()).empty()) {
    return std::nullopt;
  }
  return value->as_string();
}

// Depends on the axis alone, so a declaration and its lift carry the same note.
json::Value enforcement_note(SelfAxis axis) {
  switch (axis) {
    case SelfAxis::kLoadShed:
      return message_object(
          "admin.self.enforcement.shed",
          "Recorded as this node's own attributed declaration, and nothing more. The mesh-config "
          "plane that would carry a load ceiling is authored by trust roots, and this node runs "
          "no consumer of the folded values yet, so no loop changes what it carries. What changes "
          "is the record: an operator, a peer or a later audit can tell that this node chose to "
          "carry less, under whose authority, and when.");
    case SelfAxis::kAccepting:
      return message_object(
          "admin.self.enforcement.stop_accepting",
          "Recorded as this node's own attributed declaration that it is taking on nothing new. "
          "Nothing in this substrate enforces it: the receive plane is peer-blind and the "
          "per-peer write quota is a fixed runaway-loop backstop, not a policy surface a stop can "
          "key on. The declaration is the artifact \u2014 and it is the one a peer reads to stop "
          "offering.");
    // The last axis breaks out to the return after the switch, so the function returns a value on
    // every path while the switch still names each axis. axis_word and self_kind use the same
    // shape.
    case SelfAxis::kLegalCompulsion:
      break;
  }
  return message_object(
      "admin.self.enforcement.compelled",
      "Recorded on its own axis, as its own act. This is a statement about force applied from "
      "OUTSIDE the mesh, and by itself it changes nothing this node does \u2014 deliberately. A "
      "compelled node may be made to keep serving, to stop, or to hand something over; folding "
      "any of those into 'this node stopped accepting' would destroy the only signal a "
      "downstream party has for telling a choice from a compulsion.");
}

// The two voluntary axes share one text; compulsion has its own, because its end is not the node's
// choice.
json::Value lift_note(SelfAxis axis) {
  if (axis == SelfAxis::kLegalCompulsion) {
    return message_object("admin.self.lift.compelled",
                          "Recorded as a distinct act: a compulsion that ENDED is not a "
                          "compulsion that never happened. The declaration it lifts survives, "
                          "and both remain readable.");
  }
  return message_object("admin.self.lift.voluntary",
                        "Recorded as a distinct act. The declaration it lifts survives, and both "
                        "remain readable \u2014 'declared and lifted' is not 'never declared'.");
}

json::Value partition_note() {
  return message_object(
      "admin.self.partition",
      "Every act on this rung is local: the owner-binding walk, the ledger write and this read "
      "all touch this node's own database and nothing else. It is the only rung available while "
      "partitioned \u2014 every other rung has to reach someone.");
}

// Any word other than the three tested gets the unreadable text, so an unexpected standing is
// shown as not known rather than as nothing in force.
std::string_view standing_text(std::string_view word) {
  if (word == "in_force") return "This node declared this and has not lifted it.";
  if (word == "lifted") {
    return "This node declared this and lifted it again. That is not the same fact as never "
           "having declared it.";
  }
  if (word == "never_declared") {
    return "This node has never declared this. That is not the same fact as having declared and "
           "lifted it, and not the same fact as being unable to read.";
  }
  return "The record could not be read, so this node does not know its own standing on this "
         "axis. This is NOT 'nothing in force' \u2014 do not render it as one.";
}

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

}  // namespace

std::string_view axis_word(SelfAxis axis) noexcept {
  switch (axis) {
    case SelfAxis::kLoadShed:
      return "load_shed";
    case SelfAxis::kAccepting:
      return "accepting";
    case SelfAxis::kLegalCompulsion:
      break;
  }
  return "legal_compulsion";
}

// fold_self_standing builds the kinds it looks up from these words. Renaming one would leave rows
// stored under the old word out of the standing.
std::string_view self_kind(SelfAxis axis, bool declare) noexcept {
  switch (axis) {
    case SelfAxis::kLoadShed:
      return declare ? "self_shed" : "self_shed_release";
    case SelfAxis::kAccepting:
      return declare ? "self_stop_accepting" : "self_accepting_resumed";
    case SelfAxis::kLegalCompulsion:
      break;
  }
  return declare ? "self_compelled" : "self_compulsion_lifted";
}

// Works out the standing of one identity on one axis as of a given instant from the stored events
// alone. Nothing is cached, so each call reads both kinds again.
SelfStanding fold_self_standing(const fenra::federation::FederationDirectory& directory,
                                const std::string& acting_identity, SelfAxis axis,
                                base::Instant as_of) {
  const std::string declaring = "admin_action:" + std::string(self_kind(axis, true));
  const std::string lifting = "admin_action:" + std::string(self_kind(axis, false));
  std::vector<records::HardCaseEvent> rows;
  // Both reads share one try block: if the lifts cannot be read, the declarations already fetched
  // are discarded too. A standing built from declarations alone could show something as in force
  // after it had been lifted.
  try {
    rows = directory.list_hard_case_events(declaring, std::nullopt);
    auto lifts = directory.list_hard_case_events(lifting, std::nullopt);
    rows.insert(rows.end(), std::make_move_iterator(lifts.begin()),
                std::make_move_iterator(lifts.end()));
  } catch (const std::exception& error) {
    SelfStanding unreadable;
    unreadable.standing = "unreadable";
    unreadable.error = error.what();
    return unreadable;
  }
  // Keeps the rows of this axis that name the acting identity and are not later than as_of. A row
  // at exactly as_of stays, which lets commit_self_act see the event it has just stamped with the
  // same instant.
  std::erase_if(rows, [&](const records::HardCaseEvent& row) {
    return (row.kind != declaring && row.kind != lifting) || !row.target_key_id ||
           *row.target_key_id != acting_identity || as_of < row.emitted_at;
  });
  SelfStanding out;
  // No matching rows gives a default SelfStanding with no error set, which keeps this case apart
  // from the failed read above.
  if (rows.empty()) return out;
  // Oldest first; at one instant a lift sorts before a declaration, so the declaration is the
  // newer of the two.
  std::sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
    if (a.emitted_at != b.emitted_at) return a.emitted_at < b.emitted_at;
    const bool a_lift = a.kind == lifting;
    const bool b_lift = b.kind == lifting;
    if (a_lift != b_lift) return a_lift;
    // The event id settles rows of one kind at one instant, so the newest row does not depend on
    // the order the directory returned them in.
    return a.event_id < b.event_id;
  });
  // The sort puts the deciding row last, and rows is known not to be empty here. The reference
  // points into rows, which must not change while it is in use.
  const records::HardCaseEvent& newest = rows.back();
  out.standing = newest.kind == declaring ? "in_force" : "lifted";
  out.declarations = static_cast<std::uint64_t>(std::count_if(
      rows.begin(), rows.end(), [&](const auto& row) { return row.kind == declaring; }));
  // The subtraction holds because the filter left only the two kinds. Declare, lift, declare gives
  // 2 declarations, 1 lift and a standing of in_force.
  out.lifts = rows.size() - out.declarations;
  out.event_id = newest.event_id;
  out.since = newest.emitted_at;
  // These come from the newest row alone: after a lift they are the lift's delegation and reason,
  // not those of the declaration it ended.
  out.delegation_id = non_blank_text(newest.detail, "delegation_id");
  out.reason = non_blank_text(newest.detail, "reason");
  return out;
}

// Absent values are written as null rather than left out, so the reply has the same members for
// every standing. The standing word also forms the message key, so a new word brings a new key
// with it.
json::Value self_standing_json(std::string_view axis, const SelfStanding& standing) {
  json::Object counts;
  counts.push_back("declarations", standing.declarations);
  counts.push_back("lifts", standing.lifts);
  json::Object out;
  out.push_back("axis", json::Value(axis));
  out.push_back("standing", standing.standing);
  out.push_back("message", message_object("admin.self.standing." + standing.standing,
                                          standing_text(standing.standing)));
  out.push_back("since",
                standing.since ? json::Value(offset_rfc3339(*standing.since)) : json::Value());
  out.push_back("event_id", text_or_null(standing.event_id));
  out.push_back("delegation_id", text_or_null(standing.delegation_id));
  out.push_back("reason", text_or_null(standing.reason));
  out.push_back("counts", json::Value(std::move(counts)));
  return json::Value(std::move(out));
}

// Returns the walk's result only if the delegation carries the serve scope and its root is this
// node's owner or an occurrence of that owner. On failure it returns the finished refusal, which
// callers pass on unchanged.
std::variant<http::Response, WalkResult> check_owner_authority(const AdminNode& node,
                                                               std::string_view delegation_id) {
  auto acting = resolve_acting_identity(node);
  if (auto* refusal = std::get_if<http::Response>(&acting)) return std::move(*refusal);
  const std::string& identity = std::get<std::string>(acting);
  // The keys this node answers to: the acting identity first, then the others without repeats.
  std::vector<std::string> self_keys{identity};
  for (const std::string& key : node.other_self_key_ids) {
    if (std::find(self_keys.begin(), self_keys.end(), key) == self_keys.end()) {
      self_keys.push_back(key);
    }
  }
  std::string acting_key = identity;
  try {
    // A delegation may name any of the node's own keys, so the walk is run for the key it names.
    // If the node signs as K1 and is also configured as K2, a delegation to K2 is walked as K2.
    // One naming a foreign key, or not found, leaves K1 in place for the walk to judge.
    if (const auto row = node.directory->get_attestation(trimmed(delegation_id))) {
      if (std::find(self_keys.begin(), self_keys.end(), row->attested_key_id) != self_keys.end()) {
        acting_key = row->attested_key_id;
      }
    }
  } catch (const std::exception&) {
    // The walk reads the row again and answers for a failing read.
  }
  auto walk = walk_delegation(*node.directory, acting_key, delegation_id, kServeScope);
  if (auto* refusal = std::get_if<http::Response>(&walk)) return std::move(*refusal);
  WalkResult result = std::get<WalkResult>(std::move(walk));
  // The owner is looked up for the same key the walk used, so the delegation and the owner binding
  // speak of one identity. A node with no owner is refused even when the walk succeeded.
  const std::optional<std::string> owner = node::sign_in::resolve_node_owner(node.directory, acting_key);
  if (!owner) {
    return refusal_reply(403, "node_unowned", "admin.refusal.node_unowned",
                         "This node has no responsible party (owner-binding), so it performs no "
                         "graded admin operation on anyone's behalf. Claim ownership first.");
  }
  if (!node::sign_in::signer_is_identity_or_occurrence(node.directory, result.root, *owner)) {
    return refusal_reply(403, "authority_not_the_owner", "admin.refusal.authority_not_the_owner",
                         "A self-directed act is the owner's own. The named delegation carries "
                         "the right scope but was not issued by this node's responsible party, "
                         "and a third party's serve grant is not the owner's.");
  }
  return result;
}

// Runs one declaration or lift from request to reply. Each step returns its refusal at once, and
// nothing is stored until all of them have passed.
http::Response commit_self_act(const http::Request& request, const AdminNode& node, SelfAxis axis,
                               bool declare) {
  auto acting = resolve_acting_identity(node);
  if (auto* refusal = std::get_if<http::Response>(&acting)) return std::move(*refusal);
  const std::string identity = std::get<std::string>(acting);
  auto gate = admin_gate(request, node);
  if (auto* refusal = std::get_if<http::Response>(&gate)) return std::move(*refusal);
  auto body = parse_admin_body(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) return std::move(*refusal);
  SelfCommit commit;
  try {
    // The repeat check needs the raw text, so it runs on request.body rather than on the parsed
    // value. Both calls throw SelectionParseError, and either way the answer is a 400.
    refuse_repeated_self_members(request.body);
    commit = read_self_commit(std::get<json::Value>(body));
  } catch (const SelectionParseError& error) {
    return refusal_reply(400, "bad_request", "admin.refusal.bad_request",
                         "The request body could not be parsed: " + std::string(error.what()));
  }
  // Trimming is only for the test; the event and the log keep the reason as it was sent.
  if (trimmed(commit.reason).empty()) {
    return refusal_reply(400, "attribution_absent", "admin.refusal.reason_absent",
                         "reason is required. An action with no recorded reason is "
                         "indistinguishable from an unauthorized one once the actor is gone.");
  }
  auto authority = check_owner_authority(node, commit.delegation_id);
  if (auto* refusal = std::get_if<http::Response>(&authority)) return std::move(*refusal);
  const WalkResult& walk = std::get<WalkResult>(authority);

  // One instant stamps the event and bounds the fold below. Taking the time twice could place the
  // two in different order if the clock stepped back, and the new event would be missing from its
  // own reply.
  const base::Instant now = base::Instant::now();
  const std::string_view kind = self_kind(axis, declare);
  json::Object extra;
  extra.push_back("axis", json::Value(axis_word(axis)));
  extra.push_back("act", declare ? "declaration" : "lift");
  extra.push_back("self_directed", true);
  extra.push_back("issuer_key_id", walk.root);
  // On other axes, and on a lift, a compelled_by value is accepted but not recorded. A declaration
  // with a blank or missing value records an explicit null, which shows that the party was not
  // named.
  if (axis == SelfAxis::kLegalCompulsion && declare) {
    const std::string by = commit.compelled_by ? trimmed(*commit.compelled_by) : std::string();
    extra.push_back("compelled_by", by.empty() ? json::Value() : json::Value(by));
  }
  const records::HardCaseEvent event = with_detail(
      admin_action_hard_case(kind, identity, std::nullopt, walk.delegation_id, commit.reason, now),
      json::Value(std::move(extra)));
  const RecordOutcome recorded = record_admin_hard_case(*node.directory, event);
  // Without an event id the act did not take effect: the reply is a 503 carrying the store's
  // error, and neither the log line nor the standing is produced.
  if (!recorded.event_id) {
    return refusal_reply(503, "store_unavailable", "admin.refusal.store_unavailable",
                         "The self-directed act could not be recorded: " + recorded.error);
  }
  base::log::warn(kTarget, "self-directed admin act recorded",
                  {{"op", kind},
                   {"tier", "S"},
                   {"axis", axis_word(axis)},
                   {"delegation_id", walk.delegation_id},
                   {"reason", commit.reason}});
  // Read back from the directory rather than assumed from the act. If this read fails, the reply
  // is still a 200 with the new event_id, and its standing says unreadable, because the event
  // itself was recorded.
  const SelfStanding standing = fold_self_standing(*node.directory, identity, axis, now);

  json::Object reply;
  reply.push_back("op", json::Value(kind));
  reply.push_back("tier", "S");
  reply.push_back("axis", json::Value(axis_word(axis)));
  reply.push_back("source_locale", "en");
  reply.push_back("required_scope", json::Value(kServeScope));
  reply.push_back("delegation_id", walk.delegation_id);
  reply.push_back("event_id", *recorded.event_id);
  reply.push_back("standing", self_standing_json(axis_word(axis), standing));
  reply.push_back("enforcement", enforcement_note(axis));
  reply.push_back("partition", partition_note());
  // Only a lift carries these two members, so readers must not expect them after a declaration.
  if (!declare) {
    reply.push_back("reversal", reversal_json("symmetric"));
    reply.push_back("lift", lift_note(axis));
  }
  return sorted_json(200, json::Value(std::move(reply)));
}

// Gives code outside this file the same note that the commit reply carries, as partition_note
// itself has internal linkage.
json::Value self_partition_note() { return partition_note(); }

}  // namespace fenra::server::routes::admin
