/*
 * Answers a content fetch with one signed envelope, holding either the whole content or a miss
 * with its reason. handle() reads the request, applies the scope gate, asks the chunk source for
 * the bytes, then passes the result through sign() and ship(). The answer goes out through the
 * transports directly, so handle() returns no value on every path. Failures while reading, signing
 * or sending are logged and end the attempt; an unreadable request gets no answer at all.
 */
#include "fenra/edge/content_responder.hpp"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/codecs/content_bodies.hpp"
#include "fenra/edge/envelope_signing.hpp"
#include "fenra/edge/transport.hpp"

namespace fenra::edge {

namespace {

namespace log = base::log;
constexpr std::string_view kTarget = "fenra_edge::edge";

using records::MessageType;

class ContentFetchResponder final : public TypedHandler {
 public:
  // Takes what it needs from the edge at construction and keeps no reference to it. Whether scope
  // gating applies is therefore fixed here, so the edge's scope addressing must be in place before
  // the responder is made.
  ContentFetchResponder(const Edge& edge, std::shared_ptr<const BlobChunkSource> source)
      : source_(std::move(source)),
        scope_gated_(edge.scope_addressing() != nullptr),
        signers_(edge.signers()),
        max_body_bytes_(edge.config().max_body_bytes),
        transports_(edge.transports()) {}

  std::optional<std::vector<std::uint8_t>> handle(const records::EdgeEnvelope& envelope,
                                                  HandlerContext context) override {
    records::ContentFetch fetch;
    try {
      fetch = codecs::read_content_fetch_text(envelope.body);
    } catch (const std::exception& e) {
      log::debug(kTarget, "ContentFetch responder: body does not read; no answer",
                 {{"sender_key_id", context.signing_key_id}, {"error", e.what()}});
      // Without a readable body there is no digest to put in a miss, so silence is the only
      // possible answer.
      return std::nullopt;
    }
    // A content fetch names no scope-derived address, so once this node gates its blobs by
    // audience it proves none: only public content is served then, as on the chunk plane.
    ChunkRead read{ChunkRead::Kind::Refused, {}, BlobChunkRefusal::PolicyDenied};
    // The source is asked for a scope only when gating is on. An empty scope counts as not public,
    // so the read below is skipped and the initial PolicyDenied refusal stands.
    const std::optional<records::CohortScope> scope =
        scope_gated_ ? source_->chunk_scope(fetch.sha256) : std::nullopt;
    if (!scope_gated_ || (scope && scope->kind == records::CohortScope::Kind::Public)) {
      // The content's own address names it as a blob and as its single chunk: the source then
      // answers the whole stored bytes, checked against the digest, or why it will not.
      read = source_->read_chunk(fetch.sha256, fetch.sha256, context.signing_key_id);
    }
    if (read.kind == ChunkRead::Kind::Bytes) {
      std::vector<std::uint8_t> answer;
      // The bytes are moved into the body here, so read.bytes must not be used after this call,
      // even when signing fails.
      if (sign(context, MessageType::ContentBody,
               codecs::content_body_value({fetch.sha256, std::move(read.bytes), std::nullopt}),
               answer)) {
        ship(context, answer);
        return std::nullopt;
      }
      // Only the kind changes. The refusal field still holds its old value, which is why the
      // reason below looks at the kind first and reports NotHeld.
      read.kind = ChunkRead::Kind::NotHeld;  // too large for one envelope: say so at once
    }
    const records::MissReason reason = read.kind == ChunkRead::Kind::Refused
                                           ? miss_reason_for(read.refusal)
                                           : records::MissReason::NotHeld;
    std::vector<std::uint8_t> miss;
    if (sign(context, MessageType::ContentMiss, codecs::content_miss_value({fetch.sha256, reason}),
             miss)) {
      ship(context, miss);
    }
    return std::nullopt;
  }

 private:
  // Builds the envelope addressed to the requester and passes along the digest of the request's
  // body, which ties the answer to its request. An exception, such as one for a body over
  // max_body_bytes_, becomes false, so the caller can fall back to a miss.
  bool sign(const HandlerContext& context, MessageType type, base::json::Value body,
            std::vector<std::uint8_t>& out) const {
    try {
      out = build_signed_envelope(
          signers_, {context.signing_key_id, type, std::move(body), std::nullopt, context.body_sha256},
          max_body_bytes_);
      return true;
    } catch (const std::exception& e) {
      log::warn(kTarget, "ContentFetch responder: failed to build the answer envelope",
                {{"requester", context.signing_key_id},
                 {"kind", std::string(type == MessageType::ContentBody ? "ContentBody" : "ContentMiss")},
                 {"error", e.what()}});
      return false;
    }
  }

  // On the transport the request came in on, else the first that takes it.
  void ship(const HandlerContext& context, const std::vector<std::uint8_t>& envelope) const {
    std::vector<std::shared_ptr<EdgeTransport>> order;
    for (const auto& transport : transports_) {
      // The request's own transport goes to the front and the rest keep their configured order:
      // with A, B, C and a request on B, the order tried is B, A, C.
      if (transport->transport_id() == context.transport_id) order.insert(order.begin(), transport);
      else order.push_back(transport);
    }
    std::string last_error = "no transport";
    for (const auto& transport : order) {
      try {
        const SendOutcome outcome =
            transport->send_reply(context.signing_key_id, std::nullopt, envelope);
        // Any outcome but Refused ends the loop, so the answer is not handed to a second
        // transport. A refusal or an exception moves on to the next one, and only the last error
        // reaches the warning.
        if (outcome.kind != SendOutcome::Kind::Refused) return;
        last_error = outcome.reason + (outcome.detail.empty() ? "" : ": " + outcome.detail);
      } catch (const std::exception& e) {
        last_error = e.what();
      }
    }
    log::warn(kTarget, "ContentFetch responder: the answer could not be sent",
              {{"requester", context.signing_key_id}, {"error", last_error}});
  }

  const std::shared_ptr<const BlobChunkSource> source_;
  const bool scope_gated_;
  const EnvelopeSigners signers_;
  const std::uint64_t max_body_bytes_;
  const std::vector<std::shared_ptr<EdgeTransport>> transports_;
};

}  // namespace

std::shared_ptr<TypedHandler> content_fetch_responder(const Edge& edge,
                                                      std::shared_ptr<const BlobChunkSource> source) {
  return std::make_shared<ContentFetchResponder>(edge, std::move(source));
}

}  // namespace fenra::edge
