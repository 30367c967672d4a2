/*
 * Runs an accord invocation from a received object to its effects. process_accord_object re-binds
 * the object to this node's roster, counts valid signers against the threshold, records drills and
 * notices in the event list, consults the seen set to decide on gossip, and latches a halt for a
 * constitutional invocation at quorum. Its AccordOutcome then feeds core_acted, which tells a
 * caller whether to answer through accord_outcome_response. Peer sends go through
 * replicate_accord_object, which runs send_accord_message on one thread per peer. The event list
 * and the seen set are touched under separate locks, and each lock is released before sending or
 * latching starts.
 */
#include "routes/accord/accord_state.hpp"

#include <thread>

#include "routes/accord/roster.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::server::routes::accord {

namespace {

namespace json = base::json;
constexpr std::string_view kTarget = "fenra_server::accord";

json::Value string_array(const std::vector<std::string>& items) {
  json::Array out;
  for (const std::string& item : items) out.push_back(json::Value(item));
  return json::Value(std::move(out));
}

}  // namespace

json::Value accord_event_value(const AccordEventRecord& event) {
  json::Object out;
  out.push_back("event_type", json::Value(event.event_type));
  out.push_back("invocation_id", json::Value(event.invocation_id));
  // A missing message leaves the member out instead of writing null, so a reader must test for its
  // presence.
  if (event.message) out.push_back("message", json::Value(*event.message));
  out.push_back("quorum_threshold", json::Value(event.quorum_threshold));
  out.push_back("recorded_at", json::Value(event.recorded_at));
  out.push_back("signers", string_array(event.signers));
  return json::Value(std::move(out));
}

bool record_accord_event(AccordState& state, AccordEventRecord event) {
  std::lock_guard lock(state.events_lock);
  // Duplicates are looked for among the events still held. An event that has been pushed out of
  // the list can be recorded again under the same type and id.
  for (const AccordEventRecord& held : state.events) {
    if (held.event_type == event.event_type && held.invocation_id == event.invocation_id) {
      return false;
    }
  }
  // Trimming happens before the append and leaves room for one. With 1024 events held, the oldest
  // is erased, 1023 stay and the new one makes 1024 again.
  if (state.events.size() > 1023) {
    state.events.erase(state.events.begin(), state.events.end() - 1023);
  }
  state.events.push_back(std::move(event));
  return true;
}

std::vector<AccordEventRecord> accord_events(AccordState& state) {
  std::lock_guard lock(state.events_lock);
  // The copy is made under the lock, so a caller can render the list without holding it.
  return state.events;
}

bool core_acted(const AccordOutcome& outcome) {
  // A constitutional invocation short of quorum reaches the final false, as does a drill short of
  // quorum or a notice without a valid signer.
  if (outcome.halted) return true;
  if (outcome.invocation_kind == kind_word(InvocationKind::drill)) return outcome.quorum_met;
  if (outcome.invocation_kind == kind_word(InvocationKind::notify)) {
    return outcome.has_valid_signer;
  }
  return false;
}

http::Response accord_outcome_response(const AccordOutcome& outcome) {
  json::Object body;
  body.push_back("accepted", json::Value(true));
  body.push_back("halted", json::Value(outcome.halted));
  body.push_back("invocation_id", json::Value(outcome.invocation_id));
  body.push_back("invocation_kind", json::Value(outcome.invocation_kind));
  body.push_back("quorum_met", json::Value(outcome.quorum_met));
  body.push_back("valid_signers", string_array(outcome.valid_signers));
  return http::Response::json(200, json::write_compact(json::Value(std::move(body))));
}

std::optional<std::string> bound_message(const std::optional<std::string>& message,
                                         std::string_view payload_sha256) {
  // The text is hashed exactly as given and compared with the digest as a string, so a single
  // changed byte drops the message.
  if (!message || sha256_hex(*message) != payload_sha256) return std::nullopt;
  return message;
}

std::string accord_message_body(const SignedMrgObject& object) {
  json::Object out;
  out.push_back("schema", json::Value(object.schema));
  out.push_back("kind", json::Value(object.kind));
  out.push_back("key_id", json::Value(object.key_id));
  out.push_back("created_at", json::Value(object.created_at));
  out.push_back("body", object.body);
  if (object.signatures) {
    json::Object pair;
    pair.push_back("ed25519", json::Value(object.signatures->ed25519));
    pair.push_back("ml_dsa_65", json::Value(object.signatures->ml_dsa_65));
    out.push_back("signatures", json::Value(std::move(pair)));
  }
  return json::write_compact(json::Value(std::move(out)));
}

void send_accord_message(const PeerSend& send, const std::string& peer,
                         const SignedMrgObject& object) {
  // Trailing slashes are removed so that a peer written with or without them yields the same URL,
  // with one slash before "v1".
  std::string base = peer;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // This runs as the body of a thread, where an escaping exception would terminate the process.
  // Building the body is inside the try for the same reason.
  try {
    // An empty `send` falls back to http_post_json. The status is logged and not acted on, so an
    // error status from a peer leads to no retry.
    const int status = (send ? send : PeerSend(http_post_json))(base + "/v1/accord/message",
                                                                accord_message_body(object));
    base::log::info(kTarget, "replicated accord message",
                    {{"peer", peer}, {"status", static_cast<std::int64_t>(status)}});
  } catch (const std::exception& e) {
    base::log::warn(kTarget, "accord replication to peer failed",
                    {{"peer", peer}, {"error", e.what()}});
  }
}

void replicate_accord_object(const PeerSend& send, const std::vector<std::string>& peers,
                             const SignedMrgObject& object) {
  std::vector<std::thread> tasks;
  tasks.reserve(peers.size());
  for (const std::string& peer : peers) {
    tasks.emplace_back([send, peer, object] { send_accord_message(send, peer, object); });
  }
  // Destroying a thread that is still joinable terminates the process, so each one is joined
  // before `tasks` goes away. The caller therefore waits as long as the slowest peer takes.
  for (std::thread& task : tasks) task.join();
}

std::variant<AccordOutcome, http::Response> process_accord_object(AccordState& state,
                                                                  const SignedMrgObject& object) {
  if (!state.directory) return json_error(503, "store: this node has no federation directory");
  // 1. This node's roster; the object's own plays no part beyond being read.
  std::variant<std::vector<ThresholdMember>, http::Response> resolved =
      kill_switch_roster(*state.directory);
  if (auto* refusal = std::get_if<http::Response>(&resolved)) return std::move(*refusal);
  const std::vector<ThresholdMember>& roster = std::get<std::vector<ThresholdMember>>(resolved);
  // 2-4.
  AccordInvocationBody parsed;
  try {
    parsed = parse_accord_invocation_object(object);
  } catch (const std::exception& e) {
    return json_error(400, std::string("parse accord object: ") + e.what());
  }
  // Taken once, so that the re-bound object, the recorded event and the halt latch all carry the
  // same time.
  const std::string processed_at = accord_now_text();
  AccordInvocationBody rebound;
  // The object has already parsed by now, so a failure here is answered as 500 and not as the
  // sender's 400.
  try {
    rebound = parse_accord_invocation_object(rebind_accord_invocation_object(
        parsed.family_key_id, roster, parsed.invocation, parsed.signatures, processed_at));
  } catch (const std::exception& e) {
    return json_error(500, std::string("re-bind: ") + e.what());
  }
  // 5-7.
  AccordInvocationStatus status;
  try {
    status = accord_invocation_status(rebound);
  } catch (const std::exception& e) {
    return json_error(500, std::string("status: ") + e.what());
  }
  const std::uint64_t threshold = accord_quorum_threshold(*state.directory, roster.size());
  const std::size_t n = status.valid_signers.size();
  AccordOutcome outcome;
  outcome.invocation_kind = std::string(kind_word(status.invocation_kind));
  outcome.invocation_id = status.invocation_id;
  outcome.valid_signers = status.valid_signers;
  // With a threshold of 2 and one valid signer, has_valid_signer is true and quorum_met is false.
  // With no valid signer the function returns just below, before an event, a seen entry or a send
  // can result.
  outcome.has_valid_signer = n > 0;
  outcome.quorum_met = n >= threshold;
  // 8.
  if (n == 0) return outcome;
  // 9. Surface.
  const InvocationKind kind = status.invocation_kind;
  if (kind == InvocationKind::drill && n >= threshold) {
    if (record_accord_event(state,
                            AccordEventRecord{"drill", status.invocation_id, processed_at,
                                              status.valid_signers, threshold, std::nullopt})) {
      base::log::info(kTarget,
                      "accord DRILL surfaced (quorum-complete, NON-BINDING \u2014 never halts)",
                      {{"invocation_id", status.invocation_id},
                       {"signers", json::write_compact(string_array(status.valid_signers))}});
    }
  } else if (kind == InvocationKind::notify) {
    // The text comes from the presented object's body and is kept only if it hashes to the
    // invocation's payload_sha256. Otherwise the notice is still recorded, without its message.
    std::optional<std::string> message;
    if (const json::Value* m = object.body.is_object() ? object.body.find("message") : nullptr;
        m != nullptr && m->is_string()) {
      message = m->as_string();
    }
    if (record_accord_event(
            state,
            AccordEventRecord{"announce", status.invocation_id, processed_at, status.valid_signers,
                              1, bound_message(message, parsed.invocation.payload_sha256)})) {
      base::log::info(kTarget, "accord ANNOUNCE surfaced (single-holder notify)",
                      {{"invocation_id", status.invocation_id},
                       {"from", json::write_compact(string_array(status.valid_signers))}});
    }
  }
  // 10-11.
  const bool binding = kind == InvocationKind::constitutional && n >= threshold;
  bool is_new = false;
  {
    std::lock_guard lock(state.seen_lock);
    // Emptying the set bounds its memory. Afterwards an invocation seen earlier counts as new once
    // more and is gossiped again.
    if (state.seen.size() >= kSeenCapacity) state.seen.clear();
    is_new = state.seen.emplace(outcome.invocation_kind, outcome.invocation_id, binding).second;
  }
  // 12. The presented object travels, never the re-bound one.
  if (binding) {
    // Replication finishes before the latch is set, because latching may end the process and would
    // cut off sends still running. The latch call itself does not depend on is_new, so a repeated
    // quorum-complete object still reaches it.
    if (is_new) replicate_accord_object(state.send, state.peers, object);
    latch_halt(state.halt, kind, status.invocation_id, status.valid_signers, threshold,
               processed_at, parsed.invocation.payload_sha256);
    outcome.halted = true;
  } else if (is_new && !state.peers.empty()) {
    // The thread is detached and can outlive this request, so it owns copies of the sender, the
    // peers and the object and holds no reference to `state`.
    std::thread([send = state.send, peers = state.peers, object] {
      replicate_accord_object(send, peers, object);
    }).detach();
  }
  return outcome;
}

}  // namespace fenra::server::routes::accord
