// Mesh control envelopes: building and sending them, and answering them.

#include "compose/mesh_control.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <limits>
#include <future>
#include <thread>

#include "node/sign_in/gate.hpp"
#include "node/sign_in/session.hpp"
#include "node/sign_in/store.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/edge.hpp"
#include "fenra/edge/edge_slot.hpp"
#include "fenra/edge/envelope_signing.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/sends.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/lens/wa_cert.hpp"
#include "fenra/records/local_signer.hpp"
#include "routes/mesh_config/request_body.hpp"
#include "routes/safety/signed_request.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::server::compose {

namespace {

namespace json = base::json;
// 2 MiB (2 x 1024 x 1024). A body of exactly this size still passes.
constexpr std::size_t kDispatchBodyLimit = 2'097'152;

ControlResponse refusal(std::uint16_t status, std::string text) {
  json::Object body;
  body.push_back("error", std::move(text));
  return {status, json::write_compact(json::Value(std::move(body)))};
}

// Accepts the characters HTTP allows in a token: "x-key" passes, "x key" and the empty name do
// not. The cast matters because isalnum is undefined for a negative char.
bool header_name_valid(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    const bool token = std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

// Refuses control characters other than tab, and DEL. That keeps carriage returns and line feeds
// out of a value; bytes from 128 up and the empty value pass.
bool header_value_valid(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 32 && c != '\t') || u == 127) return false;
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool method_valid(std::string_view method) { return header_name_valid(method); }

std::string envelope_text(std::string_view member, const json::Value& value) {
  (void)member;
  return json::write_compact(value);
}

// Reads the number from its JSON text, so no precision is lost through a double. The whole text
// must be an integer: "1.0" and "1e3" give nothing, and neither does "256" with a maximum of 255
// or a value too large for 64 bits.
std::optional<std::int64_t> whole(const json::Value& value, std::int64_t min, std::int64_t max) {
  if (!value.is_number()) return std::nullopt;
  const std::string& text = value.as_number().text;
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size() || out < min || out > max) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

bool RouterSlot::set(std::shared_ptr<const http::Router> router) {
  std::lock_guard lock(mutex_);
  if (router_) return false;
  router_ = std::move(router);
  return true;
}

// Returns a copy of the pointer, which keeps the router alive while the caller uses it. It is null
// until `set` has succeeded, so callers must test it.
std::shared_ptr<const http::Router> RouterSlot::get() const {
  std::lock_guard lock(mutex_);
  return router_;
}

// The set answers whether a key is known and the deque keeps arrival order, so both must change
// together under the one lock. When two threads bring the same key, exactly one gets true. The
// 4097th distinct key pushes out the oldest; a repeated key does not move to the back.
bool ControlResponderState::remember(const std::string& replay_key) {
  std::lock_guard lock(replay_mutex_);
  if (!replay_keys_.insert(replay_key).second) return false;
  replay_order_.push_back(replay_key);
  while (replay_order_.size() > kReplayCacheCap) {
    replay_keys_.erase(replay_order_.front());
    replay_order_.pop_front();
  }
  return true;
}

// Both parts must match exactly, including case, and a query string counts as part of the path:
// "/v1/setup/owned-nodes?x=1" is not relayable. An entry added here becomes callable remotely with
// the owner's credential.
bool is_relayable_control_op(std::string_view method, std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kOps{{
      {"GET", "/v1/federation/self-key-record"},
      {"GET", "/v1/setup/owned-nodes"},
      {"POST", "/v1/federation/peering"},
      {"POST", "/v1/federation/announce"},
  }};
  for (const auto& [m, p] : kOps) {
    if (m == method && p == path) return true;
  }
  return false;
}

// Runs the checks from cheap and structural to specific, and each failure returns at once with its
// own status. The envelope's JSON is not parsed until the signature over its bytes has held, and
// nothing reaches the router until the target, time, nonce, owner and operation have all passed.
ControlResponse respond_to_control_envelope(ControlResponderState& state,
                                            std::span<const std::uint8_t> payload) {
  const std::string_view payload_text(reinterpret_cast<const char*>(payload.data()), payload.size());
  // 1-2. The payload and the envelope bytes it carries.
  std::array<routes::mesh_config::BodyMember, 2> outer{{{"headers", {}}, {"envelope_b64", {}}}};
  try {
    // The code below dereferences both values without testing them, so it relies on this call
    // either filling both members or throwing.
    routes::mesh_config::read_body_members(payload_text, outer, 2, "struct ControlPayload");
    if (!outer[0].value->is_object()) throw base::Error("invalid type: `headers` must be a map");
    for (const auto& [name, value] : outer[0].value->as_object()) {
      if (!value.is_string()) throw base::Error("invalid type: header `" + name + "` must be a string");
    }
    if (!outer[1].value->is_string()) throw base::Error("invalid type: `envelope_b64` must be a string");
  } catch (const std::exception& e) {
    return refusal(400, "bad mesh control payload: " + std::string(e.what()));
  }
  std::vector<std::uint8_t> envelope_bytes;
  try {
    envelope_bytes = base::base64_decode(outer[1].value->as_string());
  } catch (const std::exception& e) {
    return refusal(400, "bad envelope_b64: " + std::string(e.what()));
  }
  // 3-4. The owner's signature over exactly those bytes.
  http::Request signed_request;
  // The signature covers these exact bytes, so they are passed on as decoded. Parsing and writing
  // the JSON again could change spacing or member order and make a good signature fail.
  signed_request.body.assign(envelope_bytes.begin(), envelope_bytes.end());
  for (const auto& [name, value] : outer[0].value->as_object()) {
    // A malformed header is skipped instead of refused. If it was one of the three signature
    // headers, the loop below reports it as missing.
    if (!header_name_valid(name) || !header_value_valid(value.as_string())) continue;
    signed_request.headers.emplace_back(lower(name), value.as_string());
  }
  // Presence is tested before the directory is used, so a missing header gives 401 even on a node
  // that has no directory.
  for (std::string_view required :
       {routes::safety::kSigningKeyIdHeader, routes::safety::kEd25519Header, routes::safety::kMlDsa65Header}) {
    if (!signed_request.header(required)) {
      return refusal(401, "missing signature header " + std::string(required));
    }
  }
  if (!state.directory) return refusal(503, "no federation directory");
  std::string signer;
  try {
    const routes::safety::SignedRequestVerdict verdict =
        routes::safety::verify_signed_request_headers(*state.directory, signed_request);
    if (const auto* missing = std::get_if<routes::safety::MissingHeader>(&verdict)) {
      return refusal(401, "missing signature header " + missing->name);
    }
    if (const auto* failed = std::get_if<routes::safety::SignatureFailure>(&verdict)) {
      return refusal(401, "owner signature verification failed: " + failed->text);
    }
    // With the other two outcomes gone, the verdict holds the signer as a string. It serves both
    // the replay key and the owner check further down.
    signer = std::get<std::string>(verdict);
  } catch (const std::exception& e) {
    return refusal(401, "owner signature verification failed: " + std::string(e.what()));
  }
  // 5. The envelope itself.
  std::array<routes::mesh_config::BodyMember, 7> m{{{"v", {}},
                                            {"target_key_id", {}},
                                            {"method", {}},
                                            {"path", {}},
                                            {"body", {}},
                                            {"nonce", {}},
                                            {"ts", {}}}};
  std::int64_t ts = 0;
  try {
    routes::mesh_config::read_body_members(signed_request.body, m, 7, "struct ControlEnvelope");
    if (!whole(*m[0].value, 0, 255)) throw base::Error("invalid value: `v` must be a u8");
    // These indexes are `target_key_id`, `method`, `path` and `nonce`, and must be adjusted if the
    // member list above changes. `body` is left out because it may be any JSON value, null
    // included.
    for (std::size_t i : {1u, 2u, 3u, 5u}) {
      if (!m[i].value->is_string()) {
        throw base::Error("invalid type: `" + std::string(m[i].name) + "` must be a string");
      }
    }
    // Any 64-bit value is accepted here; the freshness check decides whether the time is
    // reasonable.
    const auto parsed_ts = whole(*m[6].value, std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::max());
    if (!parsed_ts) throw base::Error("invalid value: `ts` must be an i64");
    ts = *parsed_ts;
  } catch (const std::exception& e) {
    return refusal(400, "bad control envelope: " + std::string(e.what()));
  }
  const std::string& target = m[1].value->as_string();
  const std::string& method = m[2].value->as_string();
  const std::string& path = m[3].value->as_string();
  const json::Value& body = *m[4].value;
  // 6-8. For this node, recently, once.
  if (target != state.node_key_id) {
    return refusal(421, "control envelope targets " + target + " but this node is " +
                            state.node_key_id);
  }
  const std::int64_t now = state.now().seconds;
  // `ts` comes from the sender and may be any 64-bit value, so a 64-bit subtraction could
  // overflow: with the lowest possible `ts` and a present-day clock the difference does not fit.
  // In 128 bits it is just a very large skew and is refused.
  const __int128 skew = static_cast<__int128>(now) - ts;
  // The window is open on both sides, to allow for a sender's clock that runs ahead. A skew of 300
  // or -300 seconds passes, 301 or -301 does not.
  if (skew > kFreshnessWindowSecs || skew < -kFreshnessWindowSecs) {
    return refusal(401, "control envelope outside the freshness window");
  }
  // The key joins signer and nonce, so two signers may use the same nonce. The nonce is spent from
  // here on even if a later step refuses, so a sender that tries again needs a new envelope.
  if (!state.remember(signer + ":" + m[5].value->as_string())) {
    return refusal(409, "control envelope replayed (nonce already seen)");
  }
  // 9-11. Signed by the owner, for one of the few remote operations.
  const std::optional<std::string> owner = node::sign_in::resolve_node_owner(state.directory, state.node_key_id);
  if (!owner) {
    return refusal(403, "this node has no responsible party (owner-binding) \u2014 mesh control refused");
  }
  // The signature showed who signed; this asks whether that signer may act for the owner. A
  // correctly signed envelope from somebody else stops here.
  if (!node::sign_in::signer_is_identity_or_occurrence(state.directory, signer, *owner)) {
    return refusal(403, "signer does not act for this node's owner \u2014 mesh control refused");
  }
  if (!is_relayable_control_op(method, path)) {
    return refusal(403, method + " " + path + " is not a relayable control op");
  }
  // The slot can still be empty while the node is starting, which gives 503. The local pointer
  // holds the router for the whole dispatch.
  const std::shared_ptr<const http::Router> router = state.router_slot->get();
  if (!router) return refusal(503, "mesh_dispatch_not_ready (v1 router not built yet)");
  // 13. The owner's credential: the earliest active root certificate.
  std::optional<std::string> bearer;
  if (state.certs) {
    std::vector<engine::lens::WaCert> roots;
    try {
      roots = state.certs->list_by_role(engine::lens::WaRole::root, 1000);
    } catch (const std::exception& e) {
      return refusal(503, "wa_cert store: " + std::string(e.what()));
    }
    const engine::lens::WaCert* earliest = nullptr;
    for (const engine::lens::WaCert& cert : roots) {
      // An inactive root is passed over even when it is the oldest. Of two active roots with the
      // same `created`, the one listed first stays.
      if (cert.active && (earliest == nullptr || cert.created < earliest->created)) earliest = &cert;
    }
    // `earliest` points into `roots`, so the token is minted inside this block. Without a
    // certificate store or an active root, the request goes to the router with no authorization
    // header.
    if (earliest != nullptr) bearer = node::sign_in::mint_session_token(earliest->wa_id);
  }
  // 14-16. The request, as the owner from the loopback address.
  if (!method_valid(method)) return refusal(400, "bad method " + method);
  if (path.empty() || path.front() != '/' || !header_value_valid(path) ||
      path.find(' ') != std::string::npos) {
    return refusal(400, "assemble dispatch request: invalid uri character");
  }
  // Built from nothing: the sender supplies only the method, path and body. The headers in the
  // payload served the signature check and are not forwarded, so the authorization header can only
  // be the one minted above.
  http::Request request;
  request.method = method;
  request.target = path;
  const auto question = path.find('?');
  request.path = path.substr(0, question);
  if (question != std::string::npos) request.query = path.substr(question + 1);
  if (bearer) request.headers.emplace_back("authorization", "Bearer " + *bearer);
  // A null body means no body and no content type. Any other value is written again in compact
  // form, so the router may see different bytes from those that were signed: {"a": 1} arrives as
  // {"a":1}.
  if (!body.is_null()) {
    request.headers.emplace_back("content-type", "application/json");
    request.body = envelope_text("body", body);
  }
  request.peer_address = "127.0.0.1";
  http::Response response = router->handle(std::move(request));
  // 17-18. The body whole, bounded.
  if (response.producer || response.body.size() > kDispatchBodyLimit) {
    return refusal(500, "collect dispatched response: length limit exceeded");
  }
  // The router's own status goes back as it is, so an error from the API is still an answer to the
  // envelope.
  return {static_cast<std::uint16_t>(response.status), std::move(response.body)};
}

// Turns each way a send can end into a value, so the caller picks a variant case instead of
// catching exceptions. An answer with a refusal status, such as 403, is still a MeshAnswer; the
// other two cases mean that no answer was received.
MeshSend edge_mesh_send() {
  return [](const std::string& target, std::uint32_t kind, std::vector<std::uint8_t> payload,
            std::uint64_t timeout_ms) -> MeshSendOutcome {
    try {
      const std::shared_ptr<const edge::Edge> edge = edge::current_edge();
      edge::OpaqueAnswerReceived answer =
          edge::send_opaque_request(*edge, target, kind, std::move(payload), timeout_ms);
      return MeshAnswer{answer.status, std::move(answer.payload)};
    } catch (const edge::EdgeError& e) {
      // An unreachable destination is kept apart so that the relay can report it under its own
      // error text.
      if (e.kind() == edge::EdgeError::Kind::DestinationUnreachable) return MeshUnreachable{e.text()};
      return MeshFailed{e.what()};
    } catch (const std::exception& e) {
      return MeshFailed{e.what()};
    }
  };
}

MeshSend self_routing_mesh_send(std::shared_ptr<ControlResponderState> state, MeshSend inner) {
  return [state = std::move(state), inner = std::move(inner)](
             const std::string& target, std::uint32_t kind, std::vector<std::uint8_t> payload,
             std::uint64_t timeout_ms) -> MeshSendOutcome {
    // An envelope to this node itself takes the same path as a remote one, with signature,
    // freshness and replay checks. It runs on the calling thread and returns when the router has
    // answered.
    if (target == state->node_key_id) {
      ControlResponse answer = respond_to_control_envelope(*state, payload);
      return MeshAnswer{answer.status,
                        std::vector<std::uint8_t>(answer.body.begin(), answer.body.end())};
    }
    return inner(target, kind, std::move(payload), timeout_ms);
  };
}

void register_mesh_control_handler(const edge::Edge& edge,
                                   std::shared_ptr<ControlResponderState> state) {
  edge.register_opaque_handler(
      kMeshControlKind,
      [state = std::move(state)](const records::OpaqueRequestWire& request,
                                 std::string_view) -> edge::OpaqueAnswer {
        base::log::info("fenra_server::mesh_relay",
                        "inbound mesh control op (authorization = the INNER owner signature, not "
                        "the transport signer)");
        ControlResponse answer = respond_to_control_envelope(*state, request.payload);
        return {answer.status, std::vector<std::uint8_t>(answer.body.begin(), answer.body.end())};
      });
}

// Builds the envelope, signs its bytes, wraps both in a payload and waits for the answer up to the
// deadline. Failures on this side come back with `error` set and a JSON text. An answer from the
// target has `error` false whatever its status, so callers must look at both fields.
RelayOutcome send_control_envelope(const MeshRelayState& state, const records::LocalSigner& signer,
                                   const std::string& target_key_id, const std::string& method,
                                   const std::string& path, const json::Value& body) {
  const auto error = [](std::uint16_t status, std::string text) {
    json::Object out;
    out.push_back("error", std::move(text));
    const std::string rendered = json::write_compact(json::Value(std::move(out)));
    return RelayOutcome{status, std::vector<std::uint8_t>(rendered.begin(), rendered.end()), true};
  };
  if (!state.mesh_send) return error(502, "mesh_send_unwired: this node has no mesh send transport configured");
  // A new nonce for each call, 16 random bytes or 24 base64 characters, so calling again with the
  // same operation is not taken for a replay.
  std::array<std::uint8_t, 16> nonce{};
  crypto::fill_random(nonce);
  json::Object envelope;
  envelope.push_back("v", std::uint64_t{1});
  envelope.push_back("target_key_id", target_key_id);
  envelope.push_back("method", method);
  envelope.push_back("path", path);
  envelope.push_back("body", body);
  envelope.push_back("nonce", base::base64_encode(nonce));
  // Whole seconds, the same unit the responder subtracts from its own clock.
  envelope.push_back("ts", static_cast<std::int64_t>(base::Instant::now().seconds));
  std::string envelope_bytes;
  try {
    // The text is fixed here. The signature and the base64 below must both use this one string,
    // because the responder verifies the decoded bytes as they are.
    envelope_bytes = json::write_compact(json::Value(std::move(envelope)));
  } catch (const std::exception& e) {
    return error(500, "serialize control envelope: " + std::string(e.what()));
  }
  edge::HybridSignatureTexts signature;
  try {
    signature = edge::hybrid_sign(
        "owner fed-ID", signer,
        std::span(reinterpret_cast<const std::uint8_t*>(envelope_bytes.data()), envelope_bytes.size()));
  } catch (const std::exception& e) {
    return error(500, "owner fed-ID hybrid sign: " + std::string(e.what()));
  }
  json::Object headers;
  headers.push_back(std::string(routes::safety::kEd25519Header), signature.classical);
  headers.push_back(std::string(routes::safety::kMlDsa65Header), signature.pqc);
  // These three names are the ones the responder insists on before it verifies anything.
  headers.push_back(std::string(routes::safety::kSigningKeyIdHeader), engine::derive_key_id(signer));
  json::Object control;
  control.push_back("headers", std::move(headers));
  control.push_back("envelope_b64",
                    base::base64_encode(std::span(
                        reinterpret_cast<const std::uint8_t*>(envelope_bytes.data()), envelope_bytes.size())));
  const std::string payload = json::write_compact(json::Value(std::move(control)));

  // The send runs on a thread of its own so the deadline holds whatever the transport does; a
  // send past its deadline finishes into a promise nobody reads.
  auto promise = std::make_shared<std::promise<MeshSendOutcome>>();
  std::future<MeshSendOutcome> pending = promise->get_future();
  // The thread is detached and can outlive this call, so it captures copies and a shared promise,
  // never a reference to a local or to `state`. `mutable` allows the payload to be moved out of
  // the capture.
  std::thread([promise, send = *state.mesh_send, target_key_id,
               bytes = std::vector<std::uint8_t>(payload.begin(), payload.end()),
               timeout = state.relay_timeout_ms]() mutable {
    // An exception leaving a thread's function would end the process, so it is turned into a
    // MeshFailed outcome for the waiting side.
    try {
      promise->set_value(send(target_key_id, kMeshControlKind, std::move(bytes), timeout));
    } catch (const std::exception& e) {
      promise->set_value(MeshFailed{e.what()});
    }
  }).detach();
  // A 504 means only that no answer came in time; the target may still carry out the operation.
  // Returning here does not wait for the thread, since a future taken from a promise does not
  // block when it is destroyed.
  if (pending.wait_for(std::chrono::milliseconds(state.relay_timeout_ms)) != std::future_status::ready) {
    return error(504, "mesh_relay_timeout");
  }
  MeshSendOutcome outcome = pending.get();
  if (auto* unreachable = std::get_if<MeshUnreachable>(&outcome)) {
    return error(502, "mesh_target_unreachable: " + unreachable->text);
  }
  if (auto* failed = std::get_if<MeshFailed>(&outcome)) {
    return error(502, "mesh_send_failed: " + failed->text);
  }
  // The two failure cases have returned above, so the outcome is an answer. Its status and payload
  // are passed on without being interpreted.
  MeshAnswer& answer = std::get<MeshAnswer>(outcome);
  return {answer.status, std::move(answer.payload), false};
}

}  // namespace fenra::server::compose
