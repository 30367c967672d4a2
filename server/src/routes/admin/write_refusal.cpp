/*
 * Carries out two opposite admin acts: writing a row by which this node refuses a key's writes
 * into its own corpus, and withdrawing such rows. A request passes the admin gate, body parsing
 * and commit validation, and is then worked target by target. No admission flag is stored: a key's
 * standing is folded from the node's own attestation rows before a write and folded again after
 * it, and both results go into the reply and a hard-case record. Rows are emitted through the
 * callbacks of the gate object, which also supply the declared identity that must match before a
 * refusal is written.
 */
#include "routes/admin/write_refusal.hpp"

#include <set>

#include "routes/admin/commit.hpp"
#include "routes/admin/gate.hpp"
#include "node/replies/reply.hpp"
#include "node/signer.hpp"
#include "node/config_plane/config_plane.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/attestation_filter.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "fenra/records/scores.hpp"
#include "fenra/store/common/read_query/caller_admission.hpp"

namespace fenra::server::routes::admin {

namespace json = base::json;

namespace {

constexpr std::string_view kTarget = "fenra_server::admin_ops";
// Ties three places together: refuse_writes puts it in the row, standing_of compares it exactly,
// and accept_writes filters on it. If the text changed, rows already stored under the old one
// would stop counting as de-admissions and could no longer be found for withdrawal.
constexpr std::string_view kDeadmission = "revocation:peer_admission:v1";
constexpr std::int64_t kDeadmissionQueryLimit = 2000;

// A failed read has its own value so that it can't be mistaken for an answer. accept_writes stops
// on it, while refuse_writes goes ahead and writes.
enum class Standing { kRefused, kAdmitted, kUnreadable };

// These words are more than display text: they appear in replies and ledger details, and
// standing_json builds message ids from them. The switch has no default, so a compiler with switch
// warnings on can point out a new enumerator that was not handled here.
std::string_view standing_word(Standing s) {
  switch (s) {
    case Standing::kRefused:
      return "refused";
    case Standing::kAdmitted:
      return "admitted";
    case Standing::kUnreadable:
      break;
  }
  return "unreadable";
}

// Pairs the word with a message whose id ends in that same word; kRefused, for instance, gives the
// standing "refused" and the id "admin.admission.standing.refused". A renamed word therefore
// renames the message id too.
json::Value standing_json(Standing s) {
  std::string_view text;
  switch (s) {
    case Standing::kRefused:
      text =
          "This node holds a live de-admission of this key that it authored itself, so the "
          "key's next write into this node's corpus is refused at the substrate's own door.";
      break;
    case Standing::kAdmitted:
      text =
          "No live de-admission authored by this node names this key, so its writes are "
          "admitted here. This says nothing about any other node: de-admission is local to "
          "the corpus that emits it.";
      break;
    case Standing::kUnreadable:
      text =
          "This node could not read its own admission state for this key, so it does not know "
          "whether that key's writes are refused. This is NOT 'admitted' \u2014 do not render "
          "it as one.";
      break;
  }
  json::Object out;
  out.push_back("standing", json::Value(standing_word(s)));
  out.push_back("message",
                message_object("admin.admission.standing." + std::string(standing_word(s)), text));
  return json::Value(std::move(out));
}

// An envelope that is not an object, a missing member and a member that is not a string all give
// nullopt, so callers skip odd rows instead of failing on them.
std::optional<std::string> text_member(const json::Value& envelope, std::string_view name) {
  if (!envelope.is_object()) return std::nullopt;
  const json::Value* v = envelope.find(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// The de-admission rule over this node's own rows: a live `scores` row by K about P with the
// de-admission dimension, not withdrawn, recanted or superseded by K, and not expired.
Standing standing_of(const fenra::federation::FederationDirectory& directory, const std::string& k,
                     const std::string& peer) {
  if (peer == k) return Standing::kAdmitted;  // a node never de-admits itself
  std::vector<records::Attestation> rows;
  // One unreadable listing must not fail the whole request, so the exception turns into a standing
  // for this one peer and the caller carries on with its other targets.
  try {
    rows = directory.list_attestations_by(k);
  } catch (const std::exception& error) {
    base::log::warn(kTarget,
                    "could not read this node's own de-admission standing for a peer \u2014 "
                    "reporting `unreadable`, NOT `admitted`",
                    {{"peer_key_id", peer}, {"error", error.what()}});
    return Standing::kUnreadable;
  }
  // Withdrawals are gathered in a pass of their own because nothing here relies on the order of
  // the rows: a withdrawal may be listed before or after the row it names, and the second pass
  // needs the full set.
  std::set<std::string> withdrawn;
  for (const records::Attestation& row : rows) {
    const std::string& type = row.attestation_type;
    if (type != "withdraws" && type != "recants" && type != "supersedes") continue;
    if (auto id = text_member(row.attestation_envelope, "references_attestation_id")) {
      withdrawn.insert(*id);
    }
  }
  const base::Instant now = base::Instant::now();
  for (const records::Attestation& row : rows) {
    if (row.attestation_type != "scores" || row.attested_key_id != peer) continue;
    // An empty optional compares unequal to any string, so a score without a dimension is skipped
    // just like one about another dimension.
    if (text_member(row.attestation_envelope, "dimension") != kDeadmission) continue;
    if (withdrawn.contains(row.attestation_id)) continue;
    // The expiry instant itself already counts as expired: with an expiry of 12:00:00, a check at
    // 11:59:59 still refuses and one at 12:00:00 does not. A row without an expiry stays live
    // until it is withdrawn.
    if (row.expires_at && !(now < *row.expires_at)) continue;
    // One live row is enough, so the search ends here. Several de-admissions of the same peer can
    // exist side by side, and lifting the refusal means retiring each live one.
    return Standing::kRefused;
  }
  return Standing::kAdmitted;
}

// Yields "armed" only when the declared identity equals k. A missing callback, a callback that
// throws and an undeclared identity all come out as "dormant", and any other identity gives
// "foreign_identity". The identity is also handed back through the out parameter, which
// refuse_writes uses for its log line.
std::string gate_state(const WriteGateNode& gate, const std::string& k,
                       std::optional<std::string>& declared) {
  try {
    declared = gate.declared_identity ? gate.declared_identity() : std::nullopt;
  } catch (const std::exception&) {
    declared = std::nullopt;
  }
  if (!declared) return "dormant";
  return *declared == k ? "armed" : "foreign_identity";
}

// Types the envelope, then emits it as this node under its Ed25519 half: the attestation id,
// or the failure's text.
std::variant<std::string, std::string> emit_typed_self_attestation(const WriteGateNode& gate,
                                                                   const json::Value& envelope,
                                                                   std::string type,
                                                                   const std::string& subject) {
  records::EmitAttestationInput input;
  // Typing and emitting have separate try blocks so that the prefix tells a malformed envelope
  // from a failed emission. Both alternatives of the result are strings, so it has to be built and
  // read by index: 0 is the attestation id, 1 is the error text.
  try {
    input.attestation_envelope = codecs::read_envelope_core(envelope);
  } catch (const std::exception& error) {
    return std::variant<std::string, std::string>(
        std::in_place_index<1>, "type the envelope: " + std::string(error.what()));
  }
  input.attestation_type = std::move(type);
  input.attested_key_id = subject;
  input.cohort_scope = "federation";
  try {
    // Thrown inside the try on purpose: a gate without an emitter then reports through the same
    // error alternative as an emission that failed.
    if (!gate.emit_self) throw std::runtime_error("this node holds no signer to emit with");
    return std::variant<std::string, std::string>(std::in_place_index<0>,
                                                  gate.emit_self(std::move(input)));
  } catch (const std::exception& error) {
    return std::variant<std::string, std::string>(std::in_place_index<1>, error.what());
  }
}

json::Value note(std::string_view id, std::string_view text) { return message_object(id, text); }

// Gate, parse and validation, shared by both acts (the dormant check of refuse-writes runs in
// between, before the body is read).
std::variant<http::Response, Commit> parse_commit(const http::Request& request) {
  auto body = parse_admin_body(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) return std::move(*refusal);
  try {
    // This check takes the raw request body, not the parsed value, and runs before any field of
    // the commit is read. The handler below turns only SelectionParseError into a 400; other
    // exceptions pass through to the caller.
    refuse_repeated_members(request.body, true);
    return read_commit(std::get<json::Value>(body));
  } catch (const SelectionParseError& error) {
    return refusal_reply(400, "bad_request", "admin.refusal.bad_request",
                         "The request body could not be parsed: " + std::string(error.what()));
  }
}

// Starts from the selection summary and appends to it, so the summary's members sit at the top
// level of the reply beside these. The scope named here has to stay the same as the one both
// handlers pass to validate_commit.
json::Value base_reply(std::string_view op, const ValidatedCommit& validated,
                       const std::optional<base::Instant>& after, const std::string& gate_word,
                       json::Array results) {
  json::Value reply = selection_summary_json(validated, after);
  json::Object& out = reply.as_object();
  out.push_back("op", json::Value(op));
  out.push_back("tier", 4);
  out.push_back("source_locale", "en");
  out.push_back("required_scope", "slash");
  out.push_back("deadmission_gate", gate_word);
  out.push_back("results", json::Value(std::move(results)));
  return reply;
}

json::Value with_members(json::Value base,
                         std::initializer_list<std::pair<std::string, json::Value>> extra) {
  // Elements of an initializer_list are const, so the values are copied into the object rather
  // than moved. The base object is taken by value, which leaves the caller's own copy untouched.
  for (const auto& [name, value] : extra) base.as_object().push_back(name, value);
  return base;
}

}  // namespace

// A null engine gives a gate with both callbacks empty: gate_state then reads "dormant" and any
// emission returns an error. Otherwise the callbacks hold the raw engine and signer pointers, so
// both objects must outlive the gate. A null signer is allowed here and is passed on as a null
// Ed25519 half.
WriteGateNode write_gate_of(const engine::EngineHandle* engine,
                            const node::FederationSigner* signer) {
  WriteGateNode gate;
  if (engine == nullptr) return gate;
  gate.declared_identity = [engine] { return engine->self_key_id(); };
  gate.emit_self = [engine, signer](records::EmitAttestationInput input) {
    // Signed under the node's own Ed25519 half, as every row the node authors about itself.
    const auto plane =
        node::config_plane::config_plane_of(*engine, signer != nullptr ? signer->ed25519 : nullptr);
    return engine::emit_attestation_self(plane.services, std::move(input), {});
  };
  return gate;
}

http::Response refuse_writes(const http::Request& request, const AdminNode& node,
                             const WriteGateNode& gate) {
  auto gated = admin_gate(request, node);
  if (auto* refusal = std::get_if<http::Response>(&gated)) return std::move(*refusal);
  const std::string k = std::get<std::string>(gated);
  std::optional<std::string> declared;
  // Checked before the body is parsed, so a node whose gate would not enforce the row answers 503
  // even to a malformed request, and nothing is written.
  const std::string state = gate_state(gate, k, declared);
  if (state != "armed") {
    base::log::error(
        kTarget, "refused a de-admission because the AV-77 gate would not enforce it",
        {{"node_key_id", k},
         {"declared", declared ? std::string_view(*declared) : std::string_view("none")},
         {"gate", state}});
    if (state == "dormant") {
      return refusal_reply(
          503, "deadmission_gate_dormant", "admin.refusal.deadmission_gate_dormant",
          "This node has not declared its own identity to the substrate, so the de-admission "
          "gate is dormant: the row would be written and would refuse nothing. Refused rather "
          "than handed back as done \u2014 a sanction gate that silently does nothing is worse "
          "than no gate, because an operator will believe de-admission works. This is a "
          "node-configuration fault, not a fault of the request.");
    }
    return refusal_reply(
        503, "deadmission_gate_foreign_identity", "admin.refusal.deadmission_gate_foreign_identity",
        "The identity this node signs as and the identity the de-admission gate compares writers "
        "against are two different keys, so a de-admission signed here would never be folded as "
        "this node's own and would refuse nothing. This is a node-configuration fault, not a "
        "fault of the request.");
  }
  auto parsed = parse_commit(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) return std::move(*refusal);
  const Commit& commit = std::get<Commit>(parsed);
  auto validation = validate_commit(*node.directory, k, commit, "slash", {}, 1);
  if (auto* refusal = std::get_if<http::Response>(&validation)) return std::move(*refusal);
  const ValidatedCommit& validated = std::get<ValidatedCommit>(validation);
  // Refers into the validation result, which lives until the handler returns. Calling front()
  // requires a successful validation to have produced at least one delegation id.
  const std::string& delegation_id = validated.quorum_delegation_ids.front();
  // Taken once, so the hard-case records of all targets in this request carry the same instant.
  const base::Instant now = base::Instant::now();
  const json::Value summary = selection_summary_json(validated, commit.selection.after);

  json::Array results;
  // Targets are independent: a failure becomes an entry in the results and the loop goes on. The
  // reply is therefore a 200 even when some targets failed, and callers must read each outcome.
  for (const std::string& target : validated.outcome.targets) {
    const Standing before = standing_of(*node.directory, k, target);
    json::Object entry;
    entry.push_back("target_key_id", target);
    // Only a standing known to be refused stops the write, which keeps a repeated request from
    // piling up rows. An unreadable standing falls through and a row is emitted, possibly beside a
    // live one; accept_writes copes with that by withdrawing each row it lists.
    if (before == Standing::kRefused) {
      entry.push_back("outcome", "already_refused");
      entry.push_back("standing_before", standing_json(before));
      entry.push_back("standing_after", standing_json(before));
      entry.push_back("message",
                      note("admin.refuse_writes.already_refused",
                           "This key is already de-admitted here, so nothing was written and the "
                           "standing is unchanged."));
      results.emplace_back(std::move(entry));
      continue;
    }
    // The dimension is what standing_of later matches on. The delegation and the reason travel
    // inside the row itself, so the authority for the act can be read from it without the
    // hard-case record.
    json::Object envelope;
    envelope.push_back("dimension", json::Value(kDeadmission));
    envelope.push_back("score", json::Value(json::Number{"-1.0"}));
    envelope.push_back("confidence", json::Value(json::Number{"1.0"}));
    envelope.push_back("delegation_id", delegation_id);
    envelope.push_back("reason", commit.reason);
    auto emitted =
        emit_typed_self_attestation(gate, json::Value(std::move(envelope)), "scores", target);
    // The standing is not read again on this path: the entry repeats the earlier one, and no
    // hard-case record is made for the target.
    if (emitted.index() == 1) {
      entry.push_back("outcome", "error");
      entry.push_back("standing_before", standing_json(before));
      entry.push_back("standing_after", standing_json(before));
      entry.push_back("error", std::get<1>(emitted));
      results.emplace_back(std::move(entry));
      continue;
    }
    const std::string deadmission_id = std::get<0>(emitted);
    // Folded again from the directory instead of being assumed from the successful emission, so
    // the reply and the record show what the stored rows now say.
    const Standing after = standing_of(*node.directory, k, target);
    json::Value extra = summary;
    extra.as_object().push_back("deadmission_id", deadmission_id);
    extra.as_object().push_back("standing_before", json::Value(standing_word(before)));
    extra.as_object().push_back("standing_after", json::Value(standing_word(after)));
    // Recorded after the emission because its detail needs the new row's id and both standings. If
    // no event id comes back, the entry carries a null one and keeps its outcome, since the
    // de-admission has already been emitted.
    const RecordOutcome recorded = record_admin_hard_case(
        *node.directory,
        with_detail(admin_action_hard_case("refuse_writes", target, std::nullopt, delegation_id,
                                           commit.reason, now),
                    extra));
    entry.push_back("outcome", "refused");
    entry.push_back("standing_before", standing_json(before));
    entry.push_back("standing_after", standing_json(after));
    entry.push_back("deadmission_id", deadmission_id);
    entry.push_back("event_id",
                    recorded.event_id ? json::Value(*recorded.event_id) : json::Value());
    results.emplace_back(std::move(entry));
  }
  // The target count covers the whole selection, including keys that were already refused or ended
  // in an error; the results array tells them apart.
  base::log::warn(kTarget,
                  "graded admin op committed \u2014 this node now REFUSES those keys' writes",
                  {{"op", "refuse_writes"},
                   {"tier", 4},
                   {"delegation_id", delegation_id},
                   {"reason", commit.reason},
                   {"selection_hash", validated.outcome.selection_hash},
                   {"targets", static_cast<std::uint64_t>(validated.outcome.targets.size())}});
  json::Value reply = with_members(
      base_reply("refuse_writes", validated, commit.selection.after, state, std::move(results)),
      {{"enforcement",
        note(
            "admin.enforcement.refuse_writes",
            "This node refuses the named keys' next write into its own corpus, at the "
            "substrate's own door and before any other gate runs. It is LOCAL by design: no node "
            "decrees another node's admission set, because a globally-effective de-admission "
            "would itself be a censorship weapon. Isolation of a genuine abuser is emergent \u2014 "
            "it arrives when many nodes independently reach the same conclusion \u2014 and is "
            "never decreed from here.")},
       {"not_reached",
        note("admin.refuse_writes.not_reached",
             "It unwrites nothing. Rows these keys already wrote here are untouched and still "
             "served \u2014 quarantine is the op that stops serving them. Rows that already "
             "replicated to peers are not recalled and cannot be. The keys are not removed, their "
             "signatures still verify, and they go on writing to every other node, including this "
             "node's peers, from which those rows may arrive here again by replication. One "
             "exemption survives on purpose so that a node can always lift its own denial, and it "
             "does not ask who is writing: a de-admitted key may still write de-admission rows "
             "here (FenraPersist#608).")},
       {"reversal",
        note("admin.refuse_writes.reversal",
             "Reversible, and the reversal reaches the substrate rather than merely recording a "
             "change of mind: POST /v1/admin/accept-writes withdraws the de-admission and the "
             "key's writes are admitted here again. Two of this ladder's reversals reach the "
             "substrate \u2014 releasing a quarantine, which restores what this node SERVES, and "
             "this one, which restores what it ACCEPTS. Both rows survive and stay readable: "
             "'refused and then re-admitted' is not the same fact as 'never refused'.")}});
  return sorted_json(200, reply);
}

http::Response accept_writes(const http::Request& request, const AdminNode& node,
                             const WriteGateNode& gate) {
  auto gated = admin_gate(request, node);
  if (auto* refusal = std::get_if<http::Response>(&gated)) return std::move(*refusal);
  const std::string k = std::get<std::string>(gated);
  auto parsed = parse_commit(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) return std::move(*refusal);
  const Commit& commit = std::get<Commit>(parsed);
  auto validation = validate_commit(*node.directory, k, commit, "slash", {}, 1);
  if (auto* refusal = std::get_if<http::Response>(&validation)) return std::move(*refusal);
  const ValidatedCommit& validated = std::get<ValidatedCommit>(validation);
  std::optional<std::string> declared;
  // Read only to be reported in the log and the reply. Unlike in refuse_writes, a dormant or
  // foreign gate does not stop the act, so an earlier de-admission can still be lifted in that
  // state.
  const std::string state = gate_state(gate, k, declared);
  const std::string& delegation_id = validated.quorum_delegation_ids.front();
  const base::Instant now = base::Instant::now();
  const json::Value summary = selection_summary_json(validated, commit.selection.after);

  json::Array results;
  for (const std::string& target : validated.outcome.targets) {
    const Standing before = standing_of(*node.directory, k, target);
    json::Object entry;
    entry.push_back("target_key_id", target);
    entry.push_back("standing_before", standing_json(before));
    // Moves the entry into the results, so each call must be followed at once by continue; using
    // the entry afterwards would work on a moved-from object.
    const auto error_entry = [&](std::string text) {
      entry.push_back("outcome", "error");
      entry.push_back("standing_after", standing_json(before));
      entry.push_back("error", std::move(text));
      results.emplace_back(std::move(entry));
    };
    if (before == Standing::kUnreadable) {
      error_entry(
          "the de-admission standing could not be read, so this node does not know what "
          "it would be lifting");
      continue;
    }
    // Nothing is written and no hard-case record is made, so repeating a lift that already
    // succeeded is harmless.
    if (before == Standing::kAdmitted) {
      entry.push_back("outcome", "not_refused");
      entry.push_back("standing_after", standing_json(before));
      entry.push_back("message", note("admin.accept_writes.not_refused",
                                      "This key is not de-admitted here, so there is nothing to "
                                      "lift."));
      results.emplace_back(std::move(entry));
      continue;
    }
    // The resolved scope is discarded; the call matters only for its exception, which ends this
    // target with an error of its own before the rows are queried.
    try {
      (void)store::read_query::resolve_caller_scope(*node.directory, k);
    } catch (const std::exception& error) {
      error_entry("resolve caller admission: " + std::string(error.what()));
      continue;
    }
    // Selects by the same author, subject, type and dimension that standing_of uses. The two have
    // to stay in step, or a row could keep refusing a key without being found here.
    records::AttestationFilter filter;
    filter.attesting_key_id = k;
    filter.attested_key_id = target;
    filter.attestation_type = "scores";
    filter.dimension_exact = std::string(kDeadmission);
    std::vector<records::Attestation> rows;
    try {
      rows = node.directory->list_scores(filter, std::nullopt, kDeadmissionQueryLimit, k).items;
    } catch (const std::exception& error) {
      error_entry("list de-admissions: " + std::string(error.what()));
      continue;
    }
    json::Array withdrew;
    json::Array errors;
    // Each listed row gets its own withdrawal, because a single live one keeps the key refused:
    // with rows A and B, withdrawing only A leaves B in force. A failed withdrawal is noted and
    // the loop continues with the rest.
    for (const records::Attestation& row : rows) {
      json::Object envelope;
      envelope.push_back("kind", "withdraws");
      envelope.push_back("references_attestation_id", row.attestation_id);
      envelope.push_back("references_attestation_type", "scores");
      envelope.push_back("delegation_id", delegation_id);
      envelope.push_back("reason", commit.reason);
      auto emitted =
          emit_typed_self_attestation(gate, json::Value(std::move(envelope)), "withdraws", target);
      json::Object item;
      item.push_back("deadmission_id", row.attestation_id);
      if (emitted.index() == 0) {
        item.push_back("withdraws_id", std::get<0>(emitted));
        withdrew.emplace_back(std::move(item));
      } else {
        item.push_back("error", std::get<1>(emitted));
        errors.emplace_back(std::move(item));
      }
    }
    // The fresh fold decides the outcome, not the number of withdrawals that worked. If A is
    // withdrawn but live B fails, the key still reads as refused and the outcome is "error", with
    // B listed under errors. A standing that can't be read afterwards is reported as an error too.
    const Standing after = standing_of(*node.directory, k, target);
    json::Value extra = summary;
    // Copied here because the same array is moved into the reply entry further down; moving it at
    // this point would leave that entry without its list.
    extra.as_object().push_back("withdrew", json::Value(withdrew));
    extra.as_object().push_back("standing_before", json::Value(standing_word(before)));
    extra.as_object().push_back("standing_after", json::Value(standing_word(after)));
    // Written even when some withdrawals failed, with the standings before and after to show how
    // far the act got. The individual failures appear only in the reply entry.
    const RecordOutcome recorded = record_admin_hard_case(
        *node.directory,
        with_detail(admin_action_hard_case("accept_writes", target, std::nullopt, delegation_id,
                                           commit.reason, now),
                    extra));
    entry.push_back("outcome", after == Standing::kAdmitted ? "accepted" : "error");
    entry.push_back("standing_after", standing_json(after));
    entry.push_back("withdrew", json::Value(std::move(withdrew)));
    entry.push_back("errors", json::Value(std::move(errors)));
    entry.push_back("event_id",
                    recorded.event_id ? json::Value(*recorded.event_id) : json::Value());
    results.emplace_back(std::move(entry));
  }
  base::log::warn(kTarget,
                  "graded admin op committed \u2014 this node accepts those keys' writes again",
                  {{"op", "accept_writes"},
                   {"tier", 4},
                   {"gate", state},
                   {"delegation_id", delegation_id},
                   {"reason", commit.reason},
                   {"selection_hash", validated.outcome.selection_hash},
                   {"targets", static_cast<std::uint64_t>(validated.outcome.targets.size())}});
  json::Value reply = with_members(
      base_reply("accept_writes", validated, commit.selection.after, state, std::move(results)),
      {{"enforcement",
        note("admin.enforcement.accept_writes",
             "This node stops refusing the named keys' writes: the de-admission it authored is "
             "withdrawn and the substrate admits their next write again. Both the de-admission "
             "and this withdrawal survive as readable history.")},
       {"not_reached",
        note("admin.accept_writes.not_reached",
             "It restores nothing that was refused while the de-admission stood. Those writes "
             "were rejected at the door and never landed here; if the peer still holds them it "
             "has to send them again. Nothing else about the key changes.")}});
  return sorted_json(200, reply);
}

}  // namespace fenra::server::routes::admin
