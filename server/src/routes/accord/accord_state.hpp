#pragma once

// The accord service: the state every accord route shares (built once by accord_router) and the
// one procedure every accord invocation passes, process_accord_object, which re-binds the
// invocation to this node's kill-switch roster, counts the holders' signatures, surfaces drills
// and notices, gossips new objects to the accord peers and latches a quorum-complete halt.
//
// Threads: runs happen on the blocking pool, many at once. The seen set, the event list, the
// pending invocations and the verify registry each have their own mutex ("seen lock", "accord
// events lock", "pending lock", "invocation dedup lock"), held only around in-memory work and
// never two at once (never while a signature is made or checked, the roster resolved or the
// core run); peer sends run on threads of their own.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "routes/accord/accord_object.hpp"
#include "routes/accord/halt.hpp"
#include "routes/accord/token_access.hpp"
#include "fenra/records/emit_attestation_input.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::server::node::sign_in {
class WaCertStore;
}  // namespace fenra::server::node::sign_in

namespace fenra::server::routes::accord {

struct AccordEventRecord {
  std::string event_type;  // "drill" or "announce"
  std::string invocation_id;
  std::string recorded_at;
  std::vector<std::string> signers;
  std::uint64_t quorum_threshold = 0;
  std::optional<std::string> message;
};
base::json::Value accord_event_value(const AccordEventRecord& event);

struct AccordOutcome {
  std::string invocation_kind;
  std::string invocation_id;
  std::vector<std::string> valid_signers;
  bool has_valid_signer = false;
  bool quorum_met = false;
  bool halted = false;
};

// Posts one object to "{peer}/v1/accord/message" and answers the response status, or throws
// with the client's error text. The default is a plain HTTP/1.1 client with a 3 s connect and a
// 5 s total limit.
using PeerSend = std::function<int(const std::string& url, const std::string& body)>;

struct AccordState {
  std::shared_ptr<const fenra::federation::FederationDirectory> directory;
  std::vector<std::string> peers;  // "http://{address}" base URLs
  HaltSettings halt;
  PeerSend send;

  // The seen set: (kind, id, binding) keys, emptied whole at 16384.
  std::mutex seen_lock;
  std::set<std::tuple<std::string, std::string, bool>> seen;
  // The accord event list, at most 1024 entries, newest last.
  std::mutex events_lock;
  std::vector<AccordEventRecord> events;
  // Invocations waiting for further holder signatures, keyed by (kind word, invocation id),
  // each as last built with every signature gathered so far; at most kPendingCapacity keys.
  std::mutex pending_lock;
  std::map<std::pair<std::string, std::string>, SignedMrgObject> pending;
  // The invocations the verify route has answered, (kind word, invocation id) to valid_until,
  // pruned by the caller's clock ("invocation dedup lock").
  std::mutex dedup_lock;
  std::map<std::pair<std::string, std::string>, std::string> dedup;
  // The sign-in store the owner gate resolves bearers against; null: every owner route refuses.
  std::shared_ptr<const node::sign_in::WaCertStore> certs;
  // Who may ask this node to sign with a holder's token, and through which PKCS#11 modules.
  TokenAccess token;
  // Signs with the node's own signer and stores an attestation, answering its id (throws the
  // engine's error); empty on a node without an engine, where nothing can be recorded.
  std::function<std::string(records::EmitAttestationInput)> emit_self;
};

inline constexpr std::size_t kSeenCapacity = 16384;

// True when the event was added (none with the same type and id was held).
bool record_accord_event(AccordState& state, AccordEventRecord event);
std::vector<AccordEventRecord> accord_events(AccordState& state);

// `message` when its SHA-256 is `payload_sha256`, else none.
std::optional<std::string> bound_message(const std::optional<std::string>& message,
                                         std::string_view payload_sha256);

// The outcome, or the refusal the caller passes on unchanged.
std::variant<AccordOutcome, http::Response> process_accord_object(AccordState& state,
                                                                  const SignedMrgObject& object);

// The body the peer send posts: the object's members in declaration order, `signatures` only
// when present.
std::string accord_message_body(const SignedMrgObject& object);
// One send, its outcome only logged ("replicated accord message" / "accord replication to peer
// failed").
void send_accord_message(const PeerSend& send, const std::string& peer,
                         const SignedMrgObject& object);
// One send per peer, in parallel; returns when every send has ended.
void replicate_accord_object(const PeerSend& send, const std::vector<std::string>& peers,
                             const SignedMrgObject& object);

// Whether the core acted on the invocation (latched a halt, surfaced a quorum drill or an
// announcement): the caller then answers with accord_outcome_response instead of keeping it.
bool core_acted(const AccordOutcome& outcome);
// 200 {accepted, halted, invocation_id, invocation_kind, quorum_met, valid_signers}.
http::Response accord_outcome_response(const AccordOutcome& outcome);

// The default peer client.
int http_post_json(const std::string& url, const std::string& body);

}  // namespace fenra::server::routes::accord
