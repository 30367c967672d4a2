// Routing by message type: the fixed chain of arms an admitted envelope meets, ending in the
// typed handler stage. Arms that answer build, sign and send their own answers.

#include "edge_shared.hpp"
#include "fenra/base/byte_text.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/edge_envelope.hpp"
#include "fenra/codecs/content_bodies.hpp"
#include "fenra/codecs/opaque_bodies.hpp"
#include "fenra/edge/refusal.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/federation/outbound_queue.hpp"
#include "inbound/stages.hpp"

namespace fenra::edge::inbound {

namespace log = base::log;
namespace json = base::json;
using records::MessageType;

namespace {

// The source address an answer carries: the delivery's, when the answer transport is the one
// it names.
std::optional<std::pair<std::string, std::array<std::uint8_t, 16>>> answer_source_address(
    const RunContext& run) {
  if (run.answer_transport && run.delivery.source_address &&
      run.answer_transport->transport_id() == run.delivery.source_address->first) {
    return run.delivery.source_address;
  }
  return std::nullopt;
}

// Sends an answer envelope over the answer transport, on the request's link when it has one.
void ship_answer(RunContext& run, std::string_view destination,
                 const std::vector<std::uint8_t>& bytes, std::string_view message_type) {
  EdgeMetrics& metrics = run.edge.metrics();
  const std::string transport_id = run.answer_transport->transport_id();
  try {
    if (const auto source = answer_source_address(run)) {
      run.answer_transport->send_on_reply_route(destination, *source, bytes);
    } else {
      run.answer_transport->send(destination, bytes);
    }
    metrics.envelopes_sent_total.add(message_type);
    metrics.transport_bytes_out_total.add(transport_id, bytes.size());
  } catch (const std::exception& e) {
    metrics.send_failures_total.add(transport_id + ":" + e.what());
    log::warn(kTarget, "answer send failed",
              {{"message_type", message_type}, {"transport", transport_id}, {"error", e.what()}});
  }
}

// The acknowledgement arm: an envelope naming a queued row of ours by its body digest settles
// the row that waits for it. Store failures are logged and the envelope dropped; the status
// condition of the recording makes a second acknowledgement of one row fail, not overwrite.
void match_acknowledgement(RunContext& run, const VerifiedEnvelope& verified) {
  const auto& queue = run.edge.outbound_queue();
  const auto& in_reply_to = *verified.envelope.in_reply_to;
  std::optional<federation::OutboundRow> row;
  try {
    row = queue->match_ack_to_outbound(in_reply_to);
  } catch (const std::exception& e) {
    log::error(kTarget, "match_ack_to_outbound failed", {{"error", e.what()}});
    return;
  }
  if (!row) {
    log::debug(kTarget, "in_reply_to set but no matching outbound row; dropping",
               {{"in_reply_to", base::hex_encode(in_reply_to)}});
    return;
  }
  try {
    queue->mark_ack_received(row->queue_id, run.delivery.envelope_bytes);
  } catch (const std::exception& e) {
    log::error(kTarget, "mark_ack_received failed", {{"error", e.what()}});
  }
}

// The delivery records an admitted envelope is answered with, or a receipt taken in; each is
// best effort and the dispatch goes on whatever it gives.
void delivery_records_stage(RunContext& run, const VerifiedEnvelope& verified) {
  const records::EdgeEnvelope& envelope = verified.envelope;
  switch (envelope.message_type) {
    case MessageType::DeliveryAttestation:
      receive_delivery_attestation(run.edge, envelope, verified.body_sha256);
      return;
    case MessageType::ContentMiss: {
      records::ContentMiss miss;
      try {
        miss = codecs::read_content_miss_text(envelope.body);
      } catch (const std::exception&) {
        return;
      }
      try {
        emit_withdraws_message(run.edge, envelope, miss);
      } catch (const std::exception& e) {
        log::warn(kTarget, "Withdraws emission failed (FenraEdge#42, MRG §10.1.2)",
                  {{"holder_key_id", envelope.signing_key_id},
                   {"reason", records::miss_reason_display(miss.reason)},
                   {"error", e.what()}});
      }
      return;
    }
    case MessageType::FederationAnnouncement:
    case MessageType::StewardDirective:
      try {
        emit_delivery_attestation(run.edge, envelope, verified.body_sha256,
                                  run.delivery.transport_id);
      } catch (const std::exception& e) {
        log::warn(kTarget, "DeliveryAttestation emission failed",
                  {{"message_type", message_type_wire_name(envelope.message_type)},
                   {"error", e.what()}});
      }
      return;
    default:
      return;
  }
}

void fan_out_event(RunContext& run, const VerifiedEnvelope& verified) {
  try {
    const records::OpaqueRequestWire event =
        codecs::read_opaque_request_text(verified.envelope.body);
    run.edge.fan_out_opaque_event({verified.envelope.signing_key_id, event.kind, event.payload});
  } catch (const std::exception& e) {
    log::warn(kTarget, "OpaqueEvent body parse failed at dispatch fan-out",
              {{"error", e.what()}, {"transport", run.delivery.transport_id}});
  }
}

// An answer completes at most one waiter: the table's removal under its lock decides which of
// two racing answers, or an answer and the waiter's timeout, takes the entry.
void correlate_opaque_response(RunContext& run, const VerifiedEnvelope& verified) {
  const std::string& transport = verified.transport_id;
  records::OpaqueResponseWire response;
  try {
    response = codecs::read_opaque_response_text(verified.envelope.body);
  } catch (const std::exception& e) {
    log::warn(kTarget, "OpaqueResponse body parse failed at dispatch",
              {{"error", e.what()}, {"transport", transport}});
    return;
  }
  const auto& in_reply_to = verified.envelope.in_reply_to;
  if (!in_reply_to) {
    log::warn(kTarget, "OpaqueResponse missing in_reply_to correlation token",
              {{"transport", transport}});
    return;
  }
  // Only the peer the request went to, over the transport that carried it, may complete it: a
  // signer that learnt the token elsewhere leaves the request waiting for its real answer.
  Edge::OpaqueAnswerMatch match = run.edge.take_opaque_waiter_answered_by(
      *in_reply_to, verified.envelope.signing_key_id, transport);
  if (match.other_request_waits) {
    log::debug(kTarget,
               "OpaqueResponse from a signer or transport the request did not go to; the request "
               "keeps waiting",
               {{"signer", verified.envelope.signing_key_id}, {"transport", transport}});
    return;
  }
  if (match.waiter) {
    admit_introduced_attestations(run);
    OpaqueReply reply{std::move(response), run.introductions.value_or(IntroductionsReport{})};
    match.waiter->answer.send(std::move(reply));
    return;
  }
  // A typed ephemeral request may be answered by an opaque answer: its waiter reads the body.
  if (auto ephemeral = run.edge.take_ephemeral_waiter(*in_reply_to)) {
    const std::string& body = verified.envelope.body;
    ephemeral->send(base::bytes_of(body));
    return;
  }
  log::debug(kTarget, "OpaqueResponse with no matching pending request (late/duplicate)",
             {{"transport", transport}});
}

void correlate_ephemeral_response(RunContext& run, const VerifiedEnvelope& verified) {
  const std::string& transport = verified.transport_id;
  const std::string& sender = verified.envelope.signing_key_id;
  const auto& in_reply_to = verified.envelope.in_reply_to;
  if (!in_reply_to) {
    log::warn(kTarget, "EphemeralResponse missing in_reply_to correlation token",
              {{"transport", transport}, {"sender_key_id", sender}});
    return;
  }
  auto waiter = run.edge.take_ephemeral_waiter(*in_reply_to);
  if (!waiter) {
    log::debug(kTarget,
               "EphemeralResponse with no matching pending request (late / duplicate / already "
               "timed out)",
               {{"transport", transport}, {"sender_key_id", sender}});
    return;
  }
  const std::string& body = verified.envelope.body;
  waiter->send(base::bytes_of(body));
}

void answer_opaque_request(RunContext& run, const VerifiedEnvelope& verified) {
  records::OpaqueRequestWire request;
  try {
    request = codecs::read_opaque_request_text(verified.envelope.body);
  } catch (const std::exception& e) {
    log::warn(kTarget, "OpaqueRequest body parse failed; not answered", {{"error", e.what()}});
    return;
  }
  records::OpaqueResponseWire response;
  response.kind = request.kind;
  if (const auto handler = run.edge.opaque_handler(request.kind)) {
    try {
      OpaqueAnswer answer = (*handler)(request, verified.envelope.signing_key_id);
      response.status = answer.status;
      response.payload = std::move(answer.payload);
    } catch (const std::exception& e) {
      log::error(kTarget, "opaque request handler error",
                 {{"kind", request.kind}, {"error", e.what()}});
      return;
    }
  } else {
    log::info(kTarget, "OpaqueRequest for unknown kind; replying 501 (no silent drop)",
              {{"kind", request.kind}});
    response.status = 501;
    const std::string_view text = "unknown kind";
    response.payload.assign(text.begin(), text.end());
  }
  // A first contact learns who answers it: the node's own key record leads the introductions.
  if (request.key_record && run.edge.directory()) {
    auto& keys = response.introductions.keys;
    const bool present = std::any_of(keys.begin(), keys.end(), [&](const auto& key) {
      return key.record.key_id == run.edge.local_key_id();
    });
    if (!present) {
      std::string failure;
      if (auto own = own_introduction(run.edge.shared(), &failure)) {
        keys.insert(keys.begin(), std::move(*own));
      } else if (!failure.empty()) {
        log::warn(kTarget, "first-contact answer: own key lookup failed (FenraEdge#683)",
                  {{"error", failure}});
      } else {
        log::warn(kTarget,
                  "first-contact answer: no key record for this node's own key; the requester "
                  "may not be able to verify it (FenraEdge#683)",
                  {{"key_id", run.edge.local_key_id()}});
      }
    }
  }
  std::vector<std::uint8_t> bytes;
  try {
    bytes = build_signed_envelope(
        run.edge.signers(),
        {verified.envelope.signing_key_id, MessageType::OpaqueResponse,
         codecs::opaque_response_value(response), std::nullopt, verified.body_sha256},
        run.edge.config().max_body_bytes);
  } catch (const std::exception& e) {
    log::warn(kTarget, "OpaqueResponse build failed", {{"error", e.what()}});
    return;
  }
  ship_answer(run, verified.envelope.signing_key_id, bytes, "OpaqueResponse");
}

void send_typed_reply(RunContext& run, const VerifiedEnvelope& verified,
                      const std::vector<std::uint8_t>& response) {
  json::Value body;
  try {
    const std::string_view text(reinterpret_cast<const char*>(response.data()), response.size());
    body = json::parse(text);
  } catch (const std::exception& e) {
    log::warn(kTarget, "typed handler response is not one JSON value; dropped",
              {{"error", e.what()}});
    return;
  }
  std::vector<std::uint8_t> bytes;
  try {
    bytes = build_signed_envelope(run.edge.signers(),
                                  {verified.envelope.signing_key_id, MessageType::EphemeralResponse,
                                   std::move(body), std::nullopt, verified.body_sha256},
                                  run.edge.config().max_body_bytes);
  } catch (const std::exception& e) {
    log::warn(kTarget, "EphemeralResponse build failed", {{"error", e.what()}});
    return;
  }
  ship_answer(run, verified.envelope.signing_key_id, bytes, "EphemeralResponse");
}

void typed_handler_stage(RunContext& run, const VerifiedEnvelope& verified) {
  const MessageType type = verified.envelope.message_type;
  const std::string_view name = message_type_wire_name(type);
  const auto registration = run.edge.typed_handler(type);  // the lock is released here
  if (!registration) {
    // A chunk fetch was answered by the chunk responder when a source is wired: no handler is
    // expected there.
    const bool silent = type == MessageType::OpaqueRequest || type == MessageType::OpaqueResponse ||
                        type == MessageType::OpaqueEvent || type == MessageType::EphemeralResponse ||
                        (type == MessageType::BlobChunkFetch && run.edge.blob_chunk_source());
    if (!silent) log::warn(kTarget, "no handler registered; dropping", {{"message_type", name}});
    return;
  }
  HandlerContext context{verified.envelope.signing_key_id, verified.verify_outcome,
                         verified.transport_id, verified.body_sha256, run.delivery.received_at};
  std::optional<std::vector<std::uint8_t>> response;
  try {
    response = registration->handler->handle(verified.envelope, std::move(context));
  } catch (const HandlerError& e) {
    // Nothing goes back, also when the registration replies: the requester's wait times out.
    log::error(kTarget, "handler error", {{"message_type", name}, {"error", e.what()}});
    return;
  } catch (const std::exception& e) {
    const HandlerError panicked = HandlerError::panicked(e.what());
    log::error(kTarget, "handler error", {{"message_type", name}, {"error", panicked.what()}});
    return;
  }
  if (!response || !registration->reply) return;
  if (!run.answer_transport) {
    log::warn(kTarget,
              "typed handler produced a response but no transport is configured to ship it back",
              {{"message_type", name}});
    return;
  }
  send_typed_reply(run, verified, *response);
}

}  // namespace

void route(RunContext& run, VerifiedEnvelope verified) {
  const MessageType type = verified.envelope.message_type;
  switch (type) {
    case MessageType::ContentBody:
    case MessageType::ContentMiss:
    case MessageType::BlobChunkBody:
    case MessageType::BlobChunkMiss:
      if (!content_gate(run, verified)) return;
      break;
    case MessageType::BlobChunkFetch:
      respond_blob_chunk_fetch(run, verified);
      break;
    case MessageType::FederationAnnouncement:
      if (!accord_carrier_gate(run, verified)) return;
      break;
    default:
      break;
  }
  delivery_records_stage(run, verified);
  // Acknowledgement: anything but a response that carries in_reply_to ends here.
  if (type != MessageType::OpaqueResponse && type != MessageType::EphemeralResponse &&
      verified.envelope.in_reply_to) {
    match_acknowledgement(run, verified);
    return;
  }
  if (!delegation_gate(run, verified)) return;
  switch (type) {
    case MessageType::FountainHoldingClaim:
      holding_claim_stage(run, verified);
      break;
    case MessageType::OpaqueEvent:
      fan_out_event(run, verified);
      break;
    case MessageType::OpaqueResponse:
      correlate_opaque_response(run, verified);
      break;
    case MessageType::EphemeralResponse:
      correlate_ephemeral_response(run, verified);
      break;
    case MessageType::OpaqueRequest:
      answer_opaque_request(run, verified);
      break;
    case MessageType::ContributionSubmit:
      contribution_stage(run, verified);
      break;
    case MessageType::ContentFetch:
      note_content_fetch_hint(verified);
      break;
    default:
      break;
  }
  typed_handler_stage(run, verified);
}

}  // namespace fenra::edge::inbound
