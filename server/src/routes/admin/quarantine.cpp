/*
 * Files a signed withhold or release marker for each key that a commit selects, and answers with
 * one result row per key. quarantine_act runs the admin gate, parses the body, validates the
 * commit and hands each target to withhold or release; both choose a payload and end in
 * file_marker, which assembles the marker, admits it and records it in the ledger. Before the loop
 * a failed check refuses the whole request; inside it, file_marker and release turn the failures
 * they catch into that key's row, and the remaining keys still go ahead.
 */
#include "routes/admin/quarantine.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "routes/admin/commit.hpp"
#include "routes/admin/gate.hpp"
#include "node/replies/reply.hpp"
#include "routes/admin/selection.hpp"
#include "node/signer.hpp"
#include "node/config_plane/config_plane.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/attestation_assembly.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/envelope_reading.hpp"
#include "fenra/engine/quarantine_marker.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/quarantine/marker_payload.hpp"
#include "fenra/federation/quarantine/quarantine_fold.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/hard_case_event.hpp"

namespace fenra::server::routes::admin {

namespace json = base::json;
namespace quarantine = fenra::federation::quarantine;

namespace {

constexpr std::string_view kTarget = "fenra_server::admin_ops";

// What every marker of one request shares.
struct MarkerContext {
  // Everything but `now` is borrowed from quarantine_act, so a context must not outlive that call.
  const AdminNode& node;
  const QuarantineNode& signing;
  std::string_view op;
  const std::string& community_id;
  const std::string& delegation_id;
  const std::string& reason;
  base::Instant now;
  const json::Value& summary;
};

// Every result row starts here, so each names its key and carries an outcome: admitted, refused,
// skipped or error. The callers append only what that outcome needs.
json::Object row_for(const std::string& target, std::string_view outcome) {
  json::Object row;
  row.push_back("target_key_id", target);
  row.push_back("outcome", json::Value(outcome));
  return row;
}

json::Object error_row(const std::string& target, std::string text) {
  json::Object row = row_for(target, "error");
  row.push_back("error", std::move(text));
  return row;
}

// Types, signs, admits and attributes one marker; the key's result row.
json::Object file_marker(const MarkerContext& context, const std::string& target,
                         const json::Value& payload) {
  // Typing and assembling have a try each, so the error text names the step that failed. Neither
  // has handed the directory anything yet, so a failure in them leaves no marker behind.
  records::EnvelopeCore core;
  try {
    core = engine::parse_envelope_core(payload);
  } catch (const std::exception& error) {
    return error_row(target, "type the quarantine-marker envelope: " + std::string(error.what()));
  }
  records::Attestation marker;
  try {
    // Tested first because calling an empty std::function throws bad_function_call, whose text
    // would say nothing about the signer.
    if (!context.signing.assemble_self) {
      throw std::runtime_error("this node holds no signer to assemble with");
    }
    records::EmitAttestationInput input =
        engine::emit_input("scores", std::move(core), "federation");
    // Has to be set before assembling, since assemble_self signs the input as it stands.
    input.attested_key_id = target;
    marker = context.signing.assemble_self(std::move(input));
  } catch (const std::exception& error) {
    return error_row(target, "assemble quarantine marker: " + std::string(error.what()));
  }
  engine::QuarantineMarkerVerdict verdict;
  try {
    verdict = engine::record_quarantine_marker(*context.node.directory,
                                               records::SignedAttestation{marker});
  } catch (const std::exception& error) {
    return error_row(target, error.what());
  }
  // A refusal is a verdict and not an exception: the row gets the door's own word for it, and no
  // ledger entry is made.
  if (!verdict.admitted()) {
    json::Object row = row_for(target, "refused");
    row.push_back("reason", json::Value(engine::quarantine_marker_refusal_word(*verdict.refused)));
    return row;
  }
  // The marker is written: a ledger failure only leaves the event id null.
  const RecordOutcome recorded =
      record_admin_hard_case(*context.node.directory,
                             with_detail(admin_action_hard_case(context.op, target, std::nullopt,
                                                                context.delegation_id,
                                                                context.reason, context.now),
                                         context.summary));
  json::Object row = row_for(target, "admitted");
  row.push_back("marker_id", marker.attestation_id);
  row.push_back("event_id", recorded.event_id ? json::Value(*recorded.event_id) : json::Value());
  return row;
}

// Unlike release, this looks at no present state: a key that is already withheld is sent through
// with another marker.
json::Object withhold(const MarkerContext& context, const std::string& target) {
  return file_marker(context, target,
                     quarantine::withheld_marker_payload(target, context.community_id,
                                                         context.delegation_id, context.reason));
}

// A release has to name the marker it lifts, so the key's state is folded first and the governing
// marker's id taken from it. A key that is not withheld is skipped and not an error, so a mixed
// selection works: with A withheld and B not, A goes on to file_marker and B gets a skipped row.
json::Object release(const MarkerContext& context, const std::string& target) {
  quarantine::QuarantineFold fold;
  try {
    // The request's instant is used, not the current one, so all keys of a request are judged at
    // the same moment however long the loop takes.
    fold = quarantine::resolve_quarantine(*context.node.directory, target, context.now);
  } catch (const std::exception& error) {
    return error_row(target, error.what());
  }
  // The id is dereferenced below, so a fold without one must leave here as well.
  if (fold.state != quarantine::QuarantineState::Withheld || !fold.marker_id) {
    json::Object row = row_for(target, "skipped");
    row.push_back("reason", "not_withheld");
    if (fold.state != quarantine::QuarantineState::Withheld) {
      row.push_back("state", json::Value(quarantine::quarantine_state_token(fold.state)));
      row.push_back("message",
                    message_object("admin.quarantine.not_withheld",
                                   "This key is not currently withheld here, so there is nothing "
                                   "to release."));
    }
    return row;
  }
  return file_marker(
      context, target,
      quarantine::released_marker_payload(target, context.community_id, *fold.marker_id,
                                          context.delegation_id, context.reason));
}

}  // namespace

QuarantineRequestHead read_quarantine_request_head(std::string_view body) {
  json::Reader reader(body);
  std::optional<std::string> community_id;
  reader.begin_object("struct QuarantineRequest");
  while (const auto key = reader.next_key()) {
    if (*key != "community_id") {
      // The commit reader reads these from the same object afterwards.
      reader.skip_value();
      continue;
    }
    // Tested before the value is read, so a second community_id is reported as a duplicate even
    // when its value is not a string.
    if (community_id) throw reader.error("duplicate field `community_id`");
    community_id = reader.read_string();
  }
  // Comes before finish(), so a missing community is reported ahead of anything finish() objects
  // to.
  if (!community_id) throw reader.error("missing field `community_id`");
  reader.finish();
  return QuarantineRequestHead{std::move(*community_id)};
}

QuarantineNode quarantine_node_of(const engine::EngineHandle* engine,
                                  const node::FederationSigner* signer) {
  QuarantineNode node;
  // The function member stays empty without an engine; file_marker then gives each key an error
  // row, and the act itself still answers.
  if (engine == nullptr) return node;
  // The plane is built anew for each marker, and a null signer is passed on as a null Ed25519
  // half.
  node.assemble_self = [engine, signer](records::EmitAttestationInput input) {
    // The node's own key signs, as in every row it authors; the marker door verifies it
    // against the key record the directory holds for that key.
    const auto plane =
        node::config_plane::config_plane_of(*engine, signer != nullptr ? signer->ed25519 : nullptr);
    return engine::assemble_attestation_self(plane.services, std::move(input));
  };
  return node;
}

http::Response quarantine_act(const http::Request& request, const AdminNode& node,
                              const QuarantineNode& quarantine, bool release_direction) {
  auto gate = admin_gate(request, node);
  if (auto* refusal = std::get_if<http::Response>(&gate)) return std::move(*refusal);
  const std::string& acting = std::get<std::string>(gate);

  QuarantineRequestHead head;
  Commit commit;
  try {
    // Three passes over the same body, in the order in which their errors are to be reported: the
    // community, then repeated members, then the commit itself.
    head = read_quarantine_request_head(request.body);
    refuse_repeated_members(request.body, true);
    commit = read_commit(json::parse(request.body));
  } catch (const std::exception& error) {
    return refusal_reply(400, "bad_request", "admin.refusal.bad_request",
                         "The request body could not be parsed: " + std::string(error.what()));
  }
  // Trimmed before the test, so a community made of blanks counts as absent, and the markers and
  // the reply carry the trimmed form.
  const std::string community_id = trimmed(head.community_id);
  if (community_id.empty()) {
    return refusal_reply(400, "community_absent", "admin.refusal.community_absent",
                         "community_id is required: a quarantine is filed under a community's "
                         "authority, and a marker that names no community names no authority.");
  }
  // The last point at which the whole request can be refused; no marker has been filed so far.
  auto validation = validate_commit(*node.directory, acting, commit, "slash", {}, 1);
  if (auto* refusal = std::get_if<http::Response>(&validation)) return std::move(*refusal);
  const ValidatedCommit& validated = std::get<ValidatedCommit>(validation);

  const std::string_view op = release_direction ? "quarantine_release" : "quarantine";
  const base::Instant now = base::Instant::now();
  const json::Value summary = selection_summary_json(validated, commit.selection.after);
  // front() needs a non-empty list, so this may be read only once the commit has passed
  // validation.
  const std::string& delegation_id = validated.quorum_delegation_ids.front();
  const MarkerContext context{node,          quarantine,    op,  community_id,
                              delegation_id, commit.reason, now, summary};
  json::Array results;
  // A key's error row neither ends the loop nor undoes earlier markers. The reply is 200 even if
  // every row says error, so a client has to read the rows.
  for (const std::string& target : validated.outcome.targets) {
    results.emplace_back(release_direction ? release(context, target) : withhold(context, target));
  }
  // `targets` counts the keys selected, not the markers admitted: three targets of which one is
  // skipped are logged as 3.
  base::log::warn(kTarget, "graded admin op committed",
                  {{"op", op},
                   {"tier", 2},
                   {"delegation_id", delegation_id},
                   {"reason", commit.reason},
                   {"selection_hash", validated.outcome.selection_hash},
                   {"targets", static_cast<std::uint64_t>(validated.outcome.targets.size())}});

  json::Object reply;
  reply.push_back("op", json::Value(op));
  reply.push_back("tier", 2);
  reply.push_back("source_locale", "en");
  reply.push_back("required_scope", "slash");
  reply.push_back("selection_hash", validated.outcome.selection_hash);
  reply.push_back("community_id", community_id);
  reply.push_back("results", json::Value(std::move(results)));
  reply.push_back(
      "enforcement",
      message_object("admin.enforcement.quarantine",
                     "A signed marker, not a command: nothing is deleted and nothing is "
                     "rewritten. This node's serve paths stop handing the named keys' rows and "
                     "blobs to peers; a peer that folds differently simply does not receive them "
                     "from us."));
  if (release_direction) reply.push_back("reversal", reversal_json("substrate"));
  return sorted_json(200, json::Value(std::move(reply)));
}

}  // namespace fenra::server::routes::admin
