#include "fenra/edge/sends.hpp"

#include "edge_shared.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/content_bodies.hpp"
#include "fenra/codecs/opaque_bodies.hpp"
#include "fenra/codecs/scope.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/federation/admission/steward_readers.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::edge {

namespace log = base::log;
namespace json = base::json;
using records::CohortScope;
using records::MessageType;

namespace {

constexpr std::string_view kTarget = "fenra_edge::edge";

// The scope the recipient's peer metadata declares, or none (counted as Public).
std::optional<CohortScope> declared_scope(const federation::FederationDirectory& directory,
                                          std::string_view recipient) {
  std::optional<records::PeerMetadataRow> row;
  try {
    row = directory.peer_metadata_for(recipient);
  } catch (const std::exception& e) {
    log::warn(kTarget, "peer_metadata_for failed; treating peer as Public",
              {{"event", "edge.cohort_scope.persist_lookup_failed"},
               {"key_id", recipient},
               {"error", e.what()}});
    return std::nullopt;
  }
  if (!row || !row->policy_blob || !row->policy_blob->is_object()) return std::nullopt;
  const json::Value* member = row->policy_blob->as_object().find("cohort_scope");
  if (!member) return std::nullopt;
  try {
    return codecs::read_cohort_scope(*member);
  } catch (const std::exception& e) {
    log::warn(kTarget, "policy_blob.cohort_scope failed to deserialize; treating peer as Public",
              {{"event", "edge.cohort_scope.malformed_policy_blob"},
               {"key_id", recipient},
               {"error", e.what()},
               {"cohort_value", json::write_compact(*member)}});
    return std::nullopt;
  }
}

// The first transport, or the Config refusal of an edge without one.
const std::shared_ptr<EdgeTransport>& first_transport(const Edge& edge) {
  if (edge.transports().empty()) throw EdgeError::config("no transport configured");
  return edge.transports().front();
}

// Whether a request to `recipient` should introduce this node: when this node's directory does
// not know the recipient's key, the recipient is taken not to know ours either. A directory that
// cannot be read, or none at all, gives no such knowledge, so the record goes along.
bool recipient_unknown(const EdgeShared& shared, std::string_view recipient) {
  if (!shared.directory) return true;
  try {
    return !shared.directory->lookup_public_key(recipient).has_value();
  } catch (const std::exception&) {
    return true;
  }
}

// Whether this node's directory positively holds no key record for `key_id`: false without a
// directory or when it cannot be read.
bool directory_lacks_key(const Edge& edge, std::string_view key_id) {
  if (!edge.directory()) return false;
  try {
    return !edge.directory()->lookup_public_key(key_id).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::optional<records::SignedKeyRecord> own_introduction(const EdgeShared& shared,
                                                         std::string* failure) {
  if (shared.own_key_record) return shared.own_key_record;
  if (!shared.directory) return std::nullopt;
  try {
    std::optional<records::KeyRecord> record =
        shared.directory->lookup_public_key(shared.verifier.local_key_id);
    if (!record) return std::nullopt;
    return records::SignedKeyRecord{std::move(*record)};
  } catch (const std::exception& e) {
    if (failure) *failure = e.what();
    return std::nullopt;
  }
}

bool is_self_cohort_member(std::string_view own_key_id, std::string_view peer_key_id,
                           const federation::FederationDirectory* directory) {
  if (peer_key_id == own_key_id) return true;
  if (!directory) return false;
  try {
    const std::optional<std::string> owner = federation::admission::owner_of(*directory, own_key_id);
    const std::string steward = owner ? *owner : std::string(own_key_id);
    const std::vector<std::string> nodes =
        federation::admission::nodes_stewarded_by(*directory, steward);
    return std::find(nodes.begin(), nodes.end(), peer_key_id) != nodes.end();
  } catch (const std::exception&) {
    return false;
  }
}

void check_recipient_cohort_scope(const Edge& edge, std::string_view recipient_key_id,
                                  const std::optional<CohortScope>& scope) {
  if (!scope || scope->kind == CohortScope::Kind::Public) return;
  bool admitted = false;
  if (scope->kind == CohortScope::Kind::SelfOnly) {
    admitted = is_self_cohort_member(edge.local_key_id(), recipient_key_id,
                                     edge.directory().get());
  } else if (edge.directory()) {
    const std::optional<CohortScope> declared = declared_scope(*edge.directory(), recipient_key_id);
    admitted = declared && *declared == *scope;
  }
  if (admitted) return;
  switch (edge.config().cohort_scope_enforcement) {
    case CohortScopeEnforcement::Strict:
      throw EdgeError::cohort_scope_refused_recipient(std::string(recipient_key_id), *scope);
    case CohortScopeEnforcement::WarnOnly:
      log::warn(kTarget, "cohort_scope recipient refusal bypassed (WarnOnly mode); FenraEdge#48-A",
                {{"event", "edge.cohort_scope.warn_only"},
                 {"enforcement", "warn_only"},
                 {"cohort_scope", cohort_scope_debug(*scope)},
                 {"recipient_key_id", recipient_key_id}});
      return;
    default:
      return;
  }
}

OpaqueAnswerReceived send_opaque_request(const Edge& edge, std::string_view recipient_key_id,
                                         std::uint32_t kind, std::vector<std::uint8_t> payload,
                                         std::uint64_t timeout_ms) {
  records::OpaqueRequestWire request;
  request.kind = kind;
  request.payload = std::move(payload);
  // First contact: a recipient this node does not know gets this node's own key record with the
  // request, for its first-contact gate to admit before it verifies the signature.
  if (recipient_unknown(edge.shared(), recipient_key_id)) {
    std::string failure;
    request.key_record = own_introduction(edge.shared(), &failure);
    // An edge without a directory has no record of its own to give, and nothing to warn about.
    if (!request.key_record && edge.directory()) {
      log::warn(kTarget,
                "first-contact request: no key record for this node's own key; the recipient "
                "may not be able to verify it",
                {{"key_id", edge.local_key_id()},
                 {"recipient_key_id", recipient_key_id},
                 {"error", failure}});
    }
  }
  const std::vector<std::uint8_t> bytes = build_signed_envelope(
      edge.signers(),
      {std::string(recipient_key_id), MessageType::OpaqueRequest,
       codecs::opaque_request_value(request), std::nullopt, std::nullopt},
      edge.config().max_body_bytes);
  const BodyDigest key = reread_own_envelope(bytes).second;
  const std::shared_ptr<EdgeTransport> transport = first_transport(edge);

  OneShot<OpaqueReply> answer;
  edge.register_opaque_waiter(
      key, {std::string(recipient_key_id), transport->transport_id(), answer});
  try {
    transport->send(recipient_key_id, bytes);
  } catch (const TransportError& e) {
    if (auto waiter = edge.take_opaque_waiter(key)) waiter->answer.close();
    throw EdgeError::transport(e);
  }
  edge.metrics().envelopes_sent_total.add("OpaqueRequest");
  // The deadline counts from the end of the send; an overflowing one waits without end.
  const auto timeout = timeout_ms > static_cast<std::uint64_t>(
                                        std::chrono::milliseconds::max().count() / 1'000'000)
                           ? std::chrono::nanoseconds::max()
                           : std::chrono::nanoseconds(std::chrono::milliseconds(timeout_ms));
  std::optional<OpaqueReply> reply = answer.wait_for(timeout);
  if (reply) return {reply->response.status, std::move(reply->response.payload)};
  // An answer that landed after the wait ended is taken below, with the late ones.
  if (answer.closed_empty()) throw EdgeError::config("opaque request correlation channel dropped");
  // Timed out: whatever waiter now stands under the key goes, and this wait's channel closes.
  if (auto waiter = edge.take_opaque_waiter(key)) waiter->answer.close();
  answer.close();
  // An answer that arrived while the entry was being removed is still taken.
  if (std::optional<OpaqueReply> late = answer.wait_for(std::chrono::nanoseconds(0))) {
    return {late->response.status, std::move(late->response.payload)};
  }
  throw EdgeError::destination_unreachable("opaque request timed out awaiting response");
}

DurableSend send_opaque_event(const Edge& edge, std::string_view recipient_key_id,
                              std::uint32_t kind, std::vector<std::uint8_t> payload,
                              const std::optional<CohortScope>& scope) {
  // No transport carries an envelope from this node to itself (a link or frame that resolves
  // to our own key is dropped on arrival), so such a row could only retry until abandoned while
  // its handle waited for a delivery that never comes.
  if (recipient_key_id == edge.local_key_id()) {
    throw EdgeError::destination_unreachable(
        std::string(recipient_key_id) +
        " is this node's own key: no transport delivers an event from a node to itself");
  }
  check_recipient_cohort_scope(edge, recipient_key_id, scope);
  records::OpaqueRequestWire event;
  event.kind = kind;
  event.payload = std::move(payload);
  const std::vector<std::uint8_t> bytes = build_signed_envelope(
      edge.signers(),
      {std::string(recipient_key_id), MessageType::OpaqueEvent,
       codecs::opaque_request_value(event), scope, std::nullopt},
      edge.config().max_body_bytes);
  DurableSend sent;
  BodyDigest digest{};
  try {
    sent.queue_id = enqueue_own_envelope(edge, recipient_key_id, bytes, 10, 86'400, &digest);
  } catch (const EdgeError&) {
    throw;
  } catch (const std::exception& e) {
    // The queue's table takes rows only for keys the directory holds; its refusal of any other
    // names neither the key nor the reason, so say both.
    if (directory_lacks_key(edge, recipient_key_id)) {
      throw EdgeError::persist("enqueue_outbound: destination_key_id " +
                               std::string(recipient_key_id) +
                               " names no key record in this node's directory (" + e.what() + ")");
    }
    throw EdgeError::persist(std::string("enqueue_outbound: ") + e.what());
  }
  EdgeMetrics& metrics = edge.metrics();
  metrics.envelopes_sent_total.add("OpaqueEvent");
  metrics.durable_queue_depth.add("durable");
  // Read back apart from the write: overlapping enqueues may both report the same depth.
  NetworkEvent pressure;
  pressure.at = base::Instant::now();
  pressure.kind = NetworkEventKind::ResourcePressure;
  pressure.severity = NetworkEventSeverity::Info;
  pressure.message = "durable enqueue (FenraEdge#28 v0.19.0)";
  pressure.resource_kind = "durable_queue_depth";
  pressure.measurement = static_cast<double>(metrics.durable_queue_depth.get("durable"));
  pressure.unit = "count";
  edge.event_bus()->publish_resource_event(std::move(pressure));
  sent.body_sha256 = base::hex_encode(digest);
  return sent;
}

void send_typed_ephemeral(const Edge& edge, std::string_view recipient_key_id,
                          const TypedEphemeralBody& body,
                          const std::optional<CohortScope>& scope) {
  check_recipient_cohort_scope(edge, recipient_key_id, scope);
  const bool content = std::holds_alternative<records::ContentFetch>(body);
  const MessageType type = content ? MessageType::ContentFetch : MessageType::BlobChunkFetch;
  json::Value value = content
                          ? codecs::content_fetch_value(std::get<records::ContentFetch>(body))
                          : codecs::blob_chunk_fetch_value(std::get<records::BlobChunkFetch>(body));
  const std::vector<std::uint8_t> bytes = build_signed_envelope(
      edge.signers(),
      {std::string(recipient_key_id), type, std::move(value), scope, std::nullopt},
      edge.config().max_body_bytes);
  const std::shared_ptr<EdgeTransport> transport = first_transport(edge);
  const std::string transport_id = transport->transport_id();
  EdgeMetrics& metrics = edge.metrics();
  const auto record = [&](outbound::ReachabilityOutcome attempt) {
    if (const auto& ledger = edge.reachability()) {
      ledger->record_reachability_attempt(recipient_key_id, transport_id, std::move(attempt),
                                          base::Instant::now());
    }
  };
  log::debug(kTarget, "transport.send",
             {{"transport_id", transport_id},
              {"recipient_key_id", recipient_key_id},
              {"bytes", static_cast<std::uint64_t>(bytes.size())}});
  SendOutcome outcome;
  try {
    outcome = transport->send(recipient_key_id, bytes);
  } catch (const TransportError& e) {
    record(outbound::ReachabilityOutcome::failure(std::string(e.class_word())));
    metrics.send_failures_total.add(transport_id + ":" + std::string(e.class_word()));
    log::error(kTarget, "transport send error",
               {{"event", "edge.send.transport_error"},
                {"transport_id", transport_id},
                {"error_class", e.class_word()},
                {"error", e.what()}});
    throw EdgeError::transport(e);
  }
  if (outcome.kind == SendOutcome::Kind::Refused) {
    record(outbound::ReachabilityOutcome::failure(outcome.reason));
    metrics.send_failures_total.add(transport_id + ":" + outcome.reason);
    throw EdgeError::destination_unreachable("reject " + outcome.reason + ": " + outcome.detail);
  }
  record(outbound::ReachabilityOutcome::success());
  metrics.transport_bytes_out_total.add(transport_id, bytes.size());
  metrics.envelopes_sent_total.add(message_type_wire_name(type));
  if (outcome.kind == SendOutcome::Kind::Queued) {
    throw EdgeError::config(
        "store-and-forward queued send is not valid on the ephemeral request-response path "
        "(use send_durable)");
  }
}

std::string duration_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms == 0) return "0ns";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string text = std::to_string(ms / 1000);
  if (const auto fraction = ms % 1000) {
    std::string digits = std::to_string(1000 + fraction).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + "s";
}

ContentOutcome fetch_content(const Edge& edge, std::string_view peer_key_id,
                             const records::Digest32& digest, std::chrono::milliseconds timeout) {
  OneShot<ContentOutcome> waiter;
  edge.register_content_waiter(digest, waiter);
  try {
    send_typed_ephemeral(edge, peer_key_id, records::ContentFetch{digest, std::nullopt},
                         std::nullopt);
  } catch (...) {
    if (auto registered = edge.take_content_waiter(digest)) registered->close();
    throw;
  }
  std::optional<ContentOutcome> outcome =
      waiter.wait_for(std::max(timeout, std::chrono::milliseconds(0)));
  if (outcome) return std::move(*outcome);
  if (waiter.closed_empty()) {
    throw EdgeError::config("fetch_content waiter closed before response arrived");
  }
  if (auto registered = edge.take_content_waiter(digest)) registered->close();
  waiter.close();
  if (std::optional<ContentOutcome> late = waiter.wait_for(std::chrono::nanoseconds(0))) {
    return std::move(*late);
  }
  throw EdgeError::config("fetch_content timeout after " + duration_text(timeout));
}

}  // namespace fenra::edge
