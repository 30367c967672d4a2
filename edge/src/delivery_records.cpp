// The delivery records a receiving edge answers admitted envelopes with: a receipt for an
// announcement or a steward directive, a withdrawal for a content miss, and the intake of the
// receipts other edges send back. Each record travels through the durable outbound queue to the
// envelope's signer; every emission is best effort and never changes what dispatch does next.

#include <limits>

#include "edge_shared.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/accord_signature.hpp"
#include "fenra/codecs/content_bodies.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/network_events.hpp"
#include "fenra/edge/outbound/reachability.hpp"
#include "fenra/edge/refusal.hpp"
#include "fenra/federation/outbound_queue.hpp"
#include "fenra/records/local_signer.hpp"
#include "inbound/stages.hpp"

namespace fenra::edge {

namespace log = base::log;
namespace json = base::json;
using records::MessageType;

void wrap_and_enqueue_delivery_record(const Edge& edge, std::string_view destination_key_id,
                                      MessageType message_type, json::Value body,
                                      std::string_view word) {
  // Built with no size ceiling of its own: these records are small, and the queue bounds rows.
  const std::vector<std::uint8_t> bytes = build_signed_envelope(
      edge.signers(),
      {std::string(destination_key_id), message_type, std::move(body), std::nullopt, std::nullopt},
      std::numeric_limits<std::uint64_t>::max());
  try {
    reread_own_envelope(bytes);
  } catch (const std::exception& e) {
    throw EdgeError::config("re-parse " + std::string(word) + " envelope: " + e.what());
  }
  try {
    enqueue_own_envelope(edge, destination_key_id, bytes, 20, 86'400);
  } catch (const EdgeError&) {
    throw;
  } catch (const std::exception& e) {
    throw EdgeError::persist("enqueue_outbound (" + std::string(word) + "): " + e.what());
  }
}

void emit_delivery_attestation(const Edge& edge, const records::EdgeEnvelope& received,
                               const BodyDigest& body_sha256, std::string_view transport_id) {
  const records::LocalSigner& signer = *edge.signers().signer;
  records::DeliveryAttestation record;
  record.announcement_id = announcement_id_from_digest(body_sha256);
  record.announcement_canonical_hash_base64 = base::base64_encode(body_sha256);
  record.peer_key_id = signer.key_id();
  try {
    record.peer_pubkey_ed25519_base64 = base::base64_encode(signer.public_key());
  } catch (const std::exception& e) {
    throw EdgeError::persist(std::string("local pubkey: ") + e.what());
  }
  record.received_at = base::Instant::now();
  record.transport_id = records::delivery_transport_for(transport_id);

  std::vector<std::uint8_t> canonical;
  try {
    canonical = codecs::delivery_attestation_signing_bytes(record);
  } catch (const std::exception& e) {
    throw EdgeError::config(std::string("delivery_attestation canonical_bytes: ") + e.what());
  }
  crypto::Ed25519Signature classical{};
  try {
    classical = signer.sign_classical(canonical);
  } catch (const std::exception& e) {
    throw EdgeError::persist(std::string("attestation classical sign: ") + e.what());
  }
  record.signature_classical_base64 = base::base64_encode(classical);
  // A receipt without its second signature would be refused wherever it is admitted, with
  // nothing here naming why: fail now instead.
  if (!signer.local_pqc_public_key_b64()) {
    throw EdgeError::config(
        "delivery attestation for " + signer.key_id() +
        " requires a PQC signer: persist's Strict policy rejects hybrid-pending rows, so emitting "
        "one would fail at admission with nothing local naming the cause (FenraEdge#458)");
  }
  std::vector<std::uint8_t> bound = canonical;
  bound.insert(bound.end(), classical.begin(), classical.end());
  try {
    record.signature_pqc_base64 = base::base64_encode(signer.sign_pqc(bound));
  } catch (const std::exception& e) {
    throw EdgeError::persist(std::string("attestation pqc sign: ") + e.what());
  }
  json::Value body;
  try {
    body = json::parse(codecs::write_delivery_attestation(record));
  } catch (const std::exception& e) {
    throw EdgeError::config(std::string("body serialize: ") + e.what());
  }
  wrap_and_enqueue_delivery_record(edge, received.signing_key_id, MessageType::DeliveryAttestation,
                                   std::move(body), "attestation");
}

void emit_withdraws_message(const Edge& edge, const records::EdgeEnvelope& received,
                            const records::ContentMiss& miss) {
  json::Array sha256;
  sha256.reserve(miss.sha256.size());
  for (const std::uint8_t byte : miss.sha256) sha256.emplace_back(static_cast<std::int64_t>(byte));
  // Whatever the holder gave as its reason, the withdrawal this node records is the miss itself.
  json::Object record{{"holder_key_id", json::Value(received.signing_key_id)},
                      {"sha256", json::Value(std::move(sha256))},
                      {"withdrawal_reason", json::Value("content_miss")},
                      {"observed_at", json::Value(base::format_rfc3339(base::Instant::now()))}};
  wrap_and_enqueue_delivery_record(edge, received.signing_key_id, MessageType::Withdraws,
                                   json::Value(std::move(record)), "withdraws");
}

namespace {

// The transport word a receipt names, as this node's transports call themselves.
std::string_view reach_word(records::DeliveryTransport transport) {
  switch (transport) {
    case records::DeliveryTransport::Reticulum:
      return "reticulum-rs";
    case records::DeliveryTransport::TcpTls:
    case records::DeliveryTransport::HttpOverTls:
      return "http";
    case records::DeliveryTransport::Other:
      break;
  }
  return "other";
}

}  // namespace

void receive_delivery_attestation(const Edge& edge, const records::EdgeEnvelope& received,
                                  const BodyDigest& body_sha256) {
  records::DeliveryAttestation record;
  try {
    record = codecs::read_delivery_attestation_text(received.body);
  } catch (const std::exception&) {
    return;
  }
  // Only the attesting node may say it was reached.
  if (record.peer_key_id != received.signing_key_id) return;
  const std::string_view word = reach_word(record.transport_id);
  const base::Instant now = base::Instant::now();
  if (const auto& tracker = edge.reachability()) {
    tracker->record_reachability_attempt(record.peer_key_id, word, outbound::ReachabilityOutcome::success(),
                                         now);
  }
  NetworkEvent found;
  found.at = now;
  found.kind = NetworkEventKind::PathDiscovered;
  found.severity = NetworkEventSeverity::Info;
  found.message = "delivery attestation confirms reach";
  found.peer_key_id = record.peer_key_id;
  found.transport_id = std::string(word);
  found.destination_hash = std::vector<std::uint8_t>(body_sha256.begin(), body_sha256.end());
  found.hops = 0;
  edge.event_bus()->publish_path_event(std::move(found));
}

}  // namespace fenra::edge
