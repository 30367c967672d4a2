#pragma once

// The signed refusal a node sends back when a wire-layer gate refuses a received envelope: a
// delivery refusal attestation naming the refused envelope (an id and the digest of its body),
// the refusing node, the time, the kind of transport and the reason, hybrid-signed over its
// canonical bytes. It travels through the durable outbound queue to the refused envelope's
// signer, never on the live reply path.

#include <string>
#include <string_view>

#include "fenra/edge/edge.hpp"
#include "fenra/records/accord_signature.hpp"
#include "fenra/records/content_bodies.hpp"

namespace fenra::edge {

// The first 16 bytes of `digest` as a hyphenated lower-case UUID with the version forced to 4
// and the variant to RFC 4122.
std::string announcement_id_from_digest(const BodyDigest& digest);

// Builds, signs and queues one refusal attestation for the signer of `refused` (20 attempts, a
// day to live). Throws EdgeError: Persist "refusal classical sign: {}", "refusal pqc sign: {}",
// Config "delivery_refusal_attestation canonical_bytes: {}", the envelope signing errors,
// Config "re-parse refusal envelope: {}", Persist "enqueue_outbound (refusal): {}". Nothing is
// queued when it throws.
void emit_delivery_refusal_attestation(const Edge& edge, const records::RefusalReason& reason,
                                       const records::EdgeEnvelope& refused,
                                       std::string_view transport_id,
                                       const BodyDigest& body_sha256);

// Builds, signs and queues the receipt for an admitted announcement or steward directive,
// addressed to its signer, the same way (20 attempts, a day to live). Throws EdgeError: Persist
// "local pubkey: {}", "attestation classical sign: {}", "attestation pqc sign: {}"; Config
// "delivery_attestation canonical_bytes: {}", the missing-PQC-signer text naming the local key
// id, "body serialize: {}"; the envelope signing errors; Config "re-parse attestation envelope:
// {}"; Persist "enqueue_outbound (attestation): {}". Nothing is queued when it throws.
void emit_delivery_attestation(const Edge& edge, const records::EdgeEnvelope& received,
                               const BodyDigest& body_sha256, std::string_view transport_id);

// Queues a withdrawal naming the holder that reported `miss` and the missed content, reason
// "content_miss", back to that holder. Throws as the tail of the receipt does, with the word
// "withdraws".
void emit_withdraws_message(const Edge& edge, const records::EdgeEnvelope& received,
                            const records::ContentMiss& miss);

// Takes in a receipt another edge sent back: when its body reads and names its own signer as
// the attesting peer, a successful reach of that peer is recorded (when the edge tracks reach)
// and a path-discovered event is published. Never throws; an unusable receipt changes nothing.
void receive_delivery_attestation(const Edge& edge, const records::EdgeEnvelope& received,
                                  const BodyDigest& body_sha256);

}  // namespace fenra::edge
