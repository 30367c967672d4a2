#pragma once

// The edge's outgoing requests and events, and the audience policy they pass first.
//
// - send_opaque_request: an application request of a numeric kind and opaque bytes, sent on the
//   first transport; waits for the peer's answer under the request's body digest.
// - send_opaque_event: an application event put in the durable outbound queue for one peer.
// - send_typed_ephemeral: a content or chunk fetch handed straight to the first transport; the
//   answer arrives as an envelope of its own and is matched by the waiting fetch.
// - fetch_content: one content fetch and its wait.
//
// Threads: every call blocks its calling thread (signing, the transport, the store, the wait)
// and any number may run at once; no lock of the edge is held across a wait.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fenra/edge/content.hpp"
#include "fenra/edge/edge.hpp"
#include "fenra/records/content_bodies.hpp"
#include "fenra/records/scope.hpp"

namespace fenra::edge {

// Whether `peer_key_id` is this node itself or another node of this node's owner: the owner is
// the single live owner of `own_key_id` in the directory (the node itself when it has none),
// and its nodes are the ones it stewards. A failed lookup answers false.
bool is_self_cohort_member(std::string_view own_key_id, std::string_view peer_key_id,
                           const federation::FederationDirectory* directory);

// The recipient cohort-scope gate of a scoped send. No scope or Public passes without a lookup;
// SelfOnly asks is_self_cohort_member; Family and Cohort compare the scope the recipient's peer
// metadata declares ("cohort_scope" of its policy blob; none declared counts as Public). A
// mismatch throws EdgeError CohortScopeRefusedRecipient under Strict, warns and passes under
// WarnOnly, passes under Off.
void check_recipient_cohort_scope(const Edge& edge, std::string_view recipient_key_id,
                                  const std::optional<records::CohortScope>& scope);

struct OpaqueAnswerReceived {
  std::uint16_t status = 0;
  std::vector<std::uint8_t> payload;
};

// Throws EdgeError: building (as build_signed_envelope), Config "no transport configured",
// Transport (the first transport's failure), DestinationUnreachable "opaque request timed out
// awaiting response" (the deadline counts from the end of the send), Config "opaque request
// correlation channel dropped" (an identical request replaced this one's waiter).
OpaqueAnswerReceived send_opaque_request(const Edge& edge, std::string_view recipient_key_id,
                                         std::uint32_t kind, std::vector<std::uint8_t> payload,
                                         std::uint64_t timeout_ms);

// A durable send as its caller follows it: the outbound-queue row and the 64 lowercase hex
// digits of the body digest by which the recipient's acknowledgement is matched to the row.
struct DurableSend {
  std::string queue_id;
  std::string body_sha256;
};

// Queues the event (10 attempts, a day to live, no acknowledgement: the row is delivered once a
// transport has handed it over) and answers its row. Throws EdgeError: DestinationUnreachable
// "{key} is this node's own key: ..." (nothing is queued), the recipient gate's refusal,
// building errors, Persist "enqueue_outbound: destination_key_id {key} names no key record in
// this node's directory ({cause})" when the queue refused a recipient the directory does not
// know, Persist "enqueue_outbound: {}" for any other enqueue failure.
DurableSend send_opaque_event(const Edge& edge, std::string_view recipient_key_id,
                              std::uint32_t kind, std::vector<std::uint8_t> payload,
                              const std::optional<records::CohortScope>& scope);

using TypedEphemeralBody = std::variant<records::ContentFetch, records::BlobChunkFetch>;

// Throws EdgeError: the recipient gate's refusal, building errors, Config "no transport
// configured", Transport, DestinationUnreachable "reject {reason}: {detail}" for a refusal, and
// Config for a transport that only queued the request.
void send_typed_ephemeral(const Edge& edge, std::string_view recipient_key_id,
                          const TypedEphemeralBody& body,
                          const std::optional<records::CohortScope>& scope);

// Asks `peer_key_id` for the content of `digest` and waits up to `timeout` for its answer: the
// bytes (checked against the digest by the inbound gate), the peer's miss, or an external copy.
// Throws EdgeError: the send's error, Config "fetch_content waiter closed before response
// arrived" (a second fetch of the same digest replaced this one), Config "fetch_content timeout
// after {duration}" (30s, 1.5s, 250ms).
ContentOutcome fetch_content(const Edge& edge, std::string_view peer_key_id,
                             const records::Digest32& digest, std::chrono::milliseconds timeout);

// The duration notation of the timeout text: "30s", "1.5s", "250ms", "0ns".
std::string duration_text(std::chrono::milliseconds duration);

}  // namespace fenra::edge
