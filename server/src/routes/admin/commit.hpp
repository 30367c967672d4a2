#pragma once

// Attribution, delegated authority and the graded commit. No act is taken on the caller's
// word: the named delegation is re-derived from the node's own directory, the reason must be
// given, and the selection must still hash to what the operator previewed. Validation writes
// nothing; the commit then records one attributed hard-case event per target key.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "routes/admin/selection.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::records {
struct HardCaseEvent;
}

namespace fenra::server::routes::admin {

struct AdminNode;

struct Commit {
  Selection selection;
  std::string selection_hash;
  std::string delegation_id;
  std::string reason;
};

// An object with the four members (others ignored) or an array of exactly four in order.
// Throws SelectionParseError with the reader's sentence.
Commit read_commit(const base::json::Value& value);

struct WalkResult {
  std::string delegation_id;  // trimmed
  std::string root;           // the issuer
};

std::variant<http::Response, WalkResult> walk_delegation(
    const fenra::federation::FederationDirectory& directory, const std::string& acting_key_id,
    std::string_view delegation_id, std::string_view required_scope);

struct ValidatedCommit {
  SelectionOutcome outcome;
  std::vector<std::string> quorum_delegation_ids;
  std::set<std::string> quorum_roots;
};

std::variant<http::Response, ValidatedCommit> validate_commit(
    const fenra::federation::FederationDirectory& directory, const std::string& acting_key_id,
    const Commit& commit, std::string_view required_scope,
    const std::vector<std::string>& further_delegation_ids, std::size_t quorum);

// The row of the graded ladder each of the four recording routes hands to the commit.
struct GradedAct {
  std::string_view op;
  std::string_view required_scope;
  int tier;
  std::string_view note_id;
  std::optional<std::string_view> reversal_reach;
};

base::json::Value selection_summary_json(const ValidatedCommit& validated,
                                         const std::optional<base::Instant>& after);
base::json::Value reversal_json(std::string_view reach);
// The attributed event of `op` on `target_key_id`, `subject_key_id` the other party when the
// act has one: id "admin_action:<op>:<target>:<whole seconds of at>" (plain concatenation, so
// two acts of one word on one target within one second share it), kind "admin_action:<op>",
// detail {op, delegation_id, reason}, emitted at `at` with its fraction. Pure.
records::HardCaseEvent admin_action_hard_case(std::string_view op, std::string_view target_key_id,
                                              std::optional<std::string_view> subject_key_id,
                                              std::string_view delegation_id,
                                              std::string_view reason, base::Instant at);
// `event` with the members of `extra` (an object) that its detail does not carry yet appended.
records::HardCaseEvent with_detail(records::HardCaseEvent event, const base::json::Value& extra);
// The event's id, or (event_id none) the failure's text.
struct RecordOutcome {
  std::optional<std::string> event_id;
  std::string error;
};
RecordOutcome record_admin_hard_case(const fenra::federation::FederationDirectory& directory,
                                     const records::HardCaseEvent& event);

// The body's JSON value; 400 bad_request when it does not parse.
std::variant<http::Response, base::json::Value> parse_admin_body(const http::Request& request);

http::Response commit_graded_act(const GradedAct& act, const http::Request& request,
                                 const AdminNode& node);

// POST /v1/admin/preview.
http::Response preview(const http::Request& request, const AdminNode& node);

}  // namespace fenra::server::routes::admin
