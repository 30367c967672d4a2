// The content and chunk arms of routing: the intake gate of content and chunk answers (a size
// ceiling, the integrity of content, the hand-over to the waiting fetch) and the responder that
// serves chunk fetches from the node's chunk source.

#include <chrono>
#include <limits>

#include "edge_shared.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/content_bodies.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/records/blob_refusals.hpp"
#include "inbound/stages.hpp"

namespace fenra::edge {

// Pass, or the content-gate error: schema invalid, too large, or not the claimed content.
std::optional<VerifyError> check_content_body(const records::EdgeEnvelope& envelope,
                                              std::uint64_t max_content_body_bytes) {
  const std::string& body = envelope.body;
  if (codecs::read_kind_tag(body)) return std::nullopt;  // an external probe: no bytes to check
  records::ContentBody content;
  try {
    content = codecs::read_content_body_text(body);
  } catch (const std::exception& e) {
    // A parse failure becomes a returned error, so the caller handles it like the size and
    // integrity errors and needs no catch of its own.
    return VerifyError::schema_invalid(std::string("ContentBody body parse: ") + e.what());
  }
  // Measures the decoded bytes, not the body text. A size equal to the ceiling passes. The test
  // comes before the hash so that an oversized body costs no hashing.
  if (content.bytes.size() > max_content_body_bytes) {
    return VerifyError::body_too_large(content.bytes.size(), max_content_body_bytes);
  }
  // The hash is computed from the received bytes and compared with the one the body claims.
  // Delivery relies on this, because the waiting fetch is looked up by the claimed hash alone.
  const records::Digest32 computed = crypto::sha256(content.bytes);
  if (computed != content.sha256) {
    return VerifyError::content_integrity(hex32(content.sha256), hex32(computed));
  }
  return std::nullopt;
}

}  // namespace fenra::edge

namespace fenra::edge::inbound {

namespace log = base::log;
using records::MessageType;

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t nanos_since(Clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  // Clamps zero or negative spans to 0, so the cast to unsigned cannot turn a negative count into
  // a huge one.
  return elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
}

// Time and count are raised together under one label, so total divided by count gives the mean
// time of a stage.
void add_stage(EdgeMetrics& metrics, std::string_view label, std::uint64_t nanos) {
  metrics.stage_nanos_total.add(label, nanos);
  metrics.stage_count_total.add(label);
}

// "[1, 2, ...]": a digest as the log writes it.
std::string decimal_list(const BodyDigest& digest) {
  std::string out = "[";
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // The separator goes before every element but the first: bytes 1, 2, 255 give "[1, 2, 255]",
    // and an empty digest would give "[]".
    if (i) out += ", ";
    out += std::to_string(digest[i]);
  }
  return out + "]";
}

// The first 8 bytes as 16 hex digits.
std::string short_hex(const records::Digest32& digest) {
  return base::hex_encode(std::span<const std::uint8_t>(digest.data(), 8));
}

// Hands a content answer to the fetch waiting under its hash: a body's bytes (the gate has
// proved they hash to it), an external probe's address, or a miss by its reason's name. An
// answer that does not read, or that nobody waits for, is dropped without a trace; the removal
// under the table's lock makes the first of two racing answers the one delivered.
void deliver_content_answer(const Edge& edge, const records::EdgeEnvelope& envelope) {
  const std::string& body = envelope.body;
  // Only the miss and external branches set the kind; a plain body leaves the default and fills in
  // the bytes alone.
  ContentOutcome outcome;
  std::optional<records::Digest32> digest;
  try {
    if (envelope.message_type == MessageType::ContentMiss) {
      const records::ContentMiss miss = codecs::read_content_miss_text(body);
      digest = miss.sha256;
      outcome.kind = ContentOutcome::Kind::Miss;
      outcome.miss = std::string(records::miss_reason_display(miss.reason));
    } else if (codecs::read_kind_tag(body)) {
      records::ContentBodyExternalProbe probe = codecs::read_content_external_probe_text(body);
      // Decoded before the hex string is moved into the outcome below; after the move there would
      // be nothing left to decode.
      digest = decode_hex32(probe.external_sha256_hex);
      outcome.kind = ContentOutcome::Kind::External;
      outcome.external_uri = std::move(probe.external_uri);
      outcome.external_sha256_hex = std::move(probe.external_sha256_hex);
    } else {
      records::ContentBody content = codecs::read_content_body_text(body);
      digest = content.sha256;
      outcome.bytes = std::move(content.bytes);
    }
  } catch (const std::exception&) {
    return;
  }
  // Reached without a digest when the probe's hex text does not decode. There is then no key to
  // find a waiter by.
  if (!digest) return;
  // Taking the waiter also removes it, so a second answer under the same hash finds none and does
  // nothing.
  if (auto waiter = edge.take_content_waiter(*digest)) waiter->send(std::move(outcome));
}

}  // namespace

// False stops the message at this gate; true lets routing go on. Only an oversized answer or a
// content body that fails its check returns false. Misses, unreadable chunk answers and answers
// without a waiter all return true, as do the message types not handled here.
bool content_gate(RunContext& run, const VerifiedEnvelope& verified) {
  const std::string& body = verified.envelope.body;
  const std::uint64_t ceiling = run.settings.max_content_body_bytes;
  switch (verified.envelope.message_type) {
    case MessageType::ContentBody: {
      // The check must come before the delivery, which parses the body again without testing its
      // size or hash.
      if (const auto error = check_content_body(verified.envelope, ceiling)) {
        log::warn(kTarget, "ContentBody rejected at dispatch gate (AV-13 / integrity)",
                  {{"transport", run.delivery.transport_id},
                   {"error", error->what()},
                   {"body_sha256", decimal_list(verified.body_sha256)}});
        return false;
      }
      deliver_content_answer(run.edge, verified.envelope);
      return true;
    }
    case MessageType::ContentMiss:
      deliver_content_answer(run.edge, verified.envelope);
      return true;
    case MessageType::BlobChunkBody: {
      // Measures the body text before it is parsed, so an oversized one is turned away without the
      // cost of decoding. This differs from the content arm, which measures decoded bytes.
      if (body.size() > ceiling) {
        log::warn(kTarget, "BlobChunkBody rejected at dispatch gate (AV-13 size cap)",
                  {{"transport", run.delivery.transport_id},
                   {"body_bytes", static_cast<std::uint64_t>(body.size())},
                   {"max_content_body_bytes", ceiling}});
        return false;
      }
      const auto started = Clock::now();
      std::optional<records::BlobChunkBody> chunk;
      try {
        // A throw leaves the optional empty instead of leaving the function, so the parse time
        // below is recorded for failed reads too.
        chunk = codecs::read_blob_chunk_body_text(body);
      } catch (const std::exception&) {
      }
      add_stage(run.edge.metrics(), "inbound_parse_chunk_body", nanos_since(started));
      if (!chunk) return true;
      // Waiters are keyed by file hash and chunk hash together, so the same chunk fetched for two
      // different files has two separate waiters.
      if (auto waiter = run.edge.take_chunk_waiter({chunk->blob_sha256, chunk->chunk_sha256})) {
        ChunkOutcome outcome;
        outcome.bytes = std::move(chunk->bytes);
        waiter->send(std::move(outcome));
      }
      return true;
    }
    case MessageType::BlobChunkMiss: {
      try {
        const records::BlobChunkMiss miss = codecs::read_blob_chunk_miss_text(body);
        // Uses the same key pair as the chunk body arm, so whichever of a body and a miss arrives
        // first takes the waiter.
        if (auto waiter = run.edge.take_chunk_waiter({miss.blob_sha256, miss.chunk_sha256})) {
          ChunkOutcome outcome;
          outcome.kind = ChunkOutcome::Kind::Miss;
          outcome.miss = std::string(records::miss_reason_display(miss.reason));
          waiter->send(std::move(outcome));
        }
      } catch (const std::exception&) {
      }
      return true;
    }
    default:
      return true;
  }
}

void note_content_fetch_hint(const VerifiedEnvelope& verified) {
  // The hint serves only the log line below, so with debug logging off the body is not parsed here
  // at all.
  if (!log::enabled(log::Level::kDebug, kTarget)) return;
  records::ContentFetch fetch;
  try {
    fetch = codecs::read_content_fetch_text(verified.envelope.body);
  } catch (const std::exception&) {
    return;  // the handler reads it again and decides
  }
  // Both an absent hint and a hint that does not ask for chunks end here, without a log line.
  if (!fetch.response_hint || !fetch.response_hint->prefer_chunked) return;
  log::debug(kTarget,
             "ContentFetch prefer_chunked hint set — advisory and ignored: responders always "
             "answer whole-file ContentBody (chunked transfer rides the BlobChunkFetch/"
             "BlobChunkBody plane)",
             {{"sender_key_id", verified.envelope.signing_key_id},
              {"sha256", short_hex(fetch.sha256)}});
}

// ---- the chunk responder ----

namespace {

using ScopeRefusal = records::ScopeDiscriminatorRefusal;

// The token serves as metric label, throttle key and logged reason, so changing one changes all
// three. The last case breaks out to the shared return, which gives the function a value on every
// path while the switch has no default.
std::string_view refusal_token(const ScopeRefusal& refusal) {
  switch (refusal.kind) {
    case ScopeRefusal::Kind::ScopeUndeterminable:
      return "blob_serve_scope_undeterminable";
    case ScopeRefusal::Kind::ArrivalScopeInsufficient:
      return "blob_serve_arrival_scope_insufficient";
    case ScopeRefusal::Kind::GroupMismatch:
      return "blob_serve_group_mismatch";
    case ScopeRefusal::Kind::DiscriminatorUnheld:
      return "blob_serve_discriminator_unheld";
    case ScopeRefusal::Kind::DiscriminatorOnDerivedAddress:
      break;
  }
  return "blob_serve_discriminator_on_derived_address";
}

// Runs parallel to refusal_token: the withhold path records both for the same refusal, so a new
// refusal kind needs a case in each.
WithholdReason refusal_kind(const ScopeRefusal& refusal) {
  switch (refusal.kind) {
    case ScopeRefusal::Kind::ScopeUndeterminable:
      return WithholdReason::blob_scope_undeterminable;
    case ScopeRefusal::Kind::ArrivalScopeInsufficient:
      return WithholdReason::blob_arrival_scope_insufficient;
    case ScopeRefusal::Kind::GroupMismatch:
      return WithholdReason::blob_arrival_group_mismatch;
    case ScopeRefusal::Kind::DiscriminatorUnheld:
      return WithholdReason::blob_discriminator_unheld;
    case ScopeRefusal::Kind::DiscriminatorOnDerivedAddress:
      break;
  }
  return WithholdReason::blob_discriminator_on_derived_address;
}

// One instance for the whole process, built on first use. Scope refusals and the
// chunk_not_in_named_dag warning share it, each under its own token as key.
LogThrottle& withhold_throttle() {
  static LogThrottle throttle(std::chrono::seconds(300), 3, 16);
  return throttle;
}

// Kept apart from the withhold throttle, so refusal warnings and queue fallback notices do not use
// up each other's allowance.
LogThrottle& fallback_throttle() {
  static LogThrottle throttle(std::chrono::seconds(60), 1, 4);
  return throttle;
}

// Whether the arrival proves the audience of the blob. Unarmed, every request is admitted.
std::optional<ScopeRefusal> blob_serve_scope_gate(bool armed,
                                                  const std::optional<AddressBinding>& arrival,
                                                  const std::optional<records::CohortScope>& blob) {
  if (!armed) {
    // The flag is static, so the warning appears once per process however many requests arrive
    // while unarmed.
    static std::once_flag warned;
    std::call_once(warned, [] {
      log::warn(kTarget,
                "blob serve scope gate UNARMED — scope-native addressing is not installed, so "
                "this node rides the pre-#499 staged state: every arrival is treated as the "
                "federation address and every blob request is admitted without a scope check.");
    });
    return std::nullopt;
  }
  // An armed gate refuses a blob whose scope is not known rather than admitting it.
  if (!blob) return ScopeRefusal{};
  // Public blobs pass whatever the arrival was, even one without a binding, so this test has to
  // come before the arrival is looked at.
  if (blob->kind == records::CohortScope::Kind::Public) return std::nullopt;
  const std::string_view blob_kind = scope_kind_word(*blob);
  if (!arrival) return ScopeRefusal::group_mismatch(blob_kind);
  // The kinds must be equal; there is no ordering in which a wider or narrower scope would also
  // do.
  if (arrival->scope.kind != blob->kind) {
    return ScopeRefusal::arrival_scope_insufficient(blob_kind, scope_kind_word(arrival->scope));
  }
  // A cohort blob names its group; the address must be derived from that same group.
  if (blob->kind == records::CohortScope::Kind::Cohort &&
      arrival->scope.cohort_id != blob->cohort_id) {
    // For example, a request arriving on an address of cohort A for a blob of cohort B has the
    // right kind but the wrong group, and is refused here.
    return ScopeRefusal::group_mismatch(blob_kind);
  }
  return std::nullopt;
}

// Holds references only, so the run, the envelope and the parsed fetch must outlive it. It is made
// and used within one call of respond_blob_chunk_fetch, where all three do. t0 is the common start
// of the stage timings.
struct Responder {
  RunContext& run;
  const VerifiedEnvelope& verified;
  const records::BlobChunkFetch& fetch;
  Clock::time_point t0;

  const std::string& requester() const { return verified.envelope.signing_key_id; }

  // Builds, signs and ships one answer; `failure` is the warning of a build failure.
  void answer(MessageType type, base::json::Value body, std::string_view failure) {
    // Addressed to the signer of the request and tied to it by the digest of the request body.
    answer(EnvelopeBuild{requester(), type, std::move(body), std::nullopt, verified.body_sha256},
           failure);
  }
  // A body already written as text (a chunk's bytes).
  void answer(MessageType type, std::string body_text, std::string_view failure) {
    // The JSON body stays empty here and the ready text is passed as the last field instead.
    answer(EnvelopeBuild{requester(), type, {}, std::nullopt, verified.body_sha256,
                         std::move(body_text)},
           failure);
  }
  // Signs once, then tries the reply route the request came with; if that is missing or throws,
  // the same signed bytes go to the outbound queue. Exceptions from building, sending and queueing
  // are caught here, so callers can simply return afterwards.
  void answer(const EnvelopeBuild& build, std::string_view failure) {
    EdgeMetrics& metrics = run.edge.metrics();
    std::vector<std::uint8_t> bytes;
    try {
      bytes = build_signed_envelope(run.edge.signers(), build, run.edge.config().max_body_bytes);
    } catch (const std::exception& e) {
      // Recorded on failure as well as on success, so the stage covers every attempt to build an
      // answer.
      add_stage(metrics, "serve_gate_read_sign", nanos_since(t0));
      log::warn(kTarget, failure, {{"error", e.what()}});
      // Without a signed envelope there is nothing to send or queue, so the requester gets no
      // answer.
      return;
    }
    add_stage(metrics, "serve_gate_read_sign", nanos_since(t0));
    const auto built = Clock::now();
    // Collects the reason the direct route was not used. The errors made below are never thrown;
    // only their text is kept for the log.
    std::string transport_error;
    const auto& transport = run.answer_transport;
    const auto& source = run.delivery.source_address;
    if (!transport) {
      transport_error =
          TransportError::unreachable("no transport to ship the reply on").what();
    } else if (!source || source->first != transport->transport_id()) {
      transport_error =
          TransportError::unreachable("the request carried no reply path on this transport")
              .what();
    } else {
      try {
        // Only a send that returns normally leaves the function here; a throw falls through to the
        // queue.
        transport->send_on_reply_route(requester(), *source, bytes);
        metrics.blob_scoped_carriers.add("serve:reply_path");
        add_stage(metrics, "serve_ship", nanos_since(built));
        // If signing ends 3 ms after t0 and the send 2 ms later, serve_ship records 2 ms and
        // serve_chunk the full 5 ms. Queued answers record neither.
        add_stage(metrics, "serve_chunk", nanos_since(t0));
        return;
      } catch (const std::exception& e) {
        transport_error = e.what();
      }
    }
    metrics.blob_scoped_carriers.add("serve:reply_queued_fallback");
    const std::string_view kind = message_type_wire_name(build.message_type);
    // The key is constant, so all requesters share one allowance for this message. The counter
    // above is raised even when the log line is suppressed.
    const LogThrottle::Answer allowed = fallback_throttle().allow("queued");
    if (!allowed.suppress) {
      log::info(kTarget,
                "BlobChunkFetch responder: no reply path; the reply takes the durable outbound "
                "queue by key (FenraEdge#739 fallback)",
                {{"error", transport_error},
                 {"requester", requester()},
                 {"kind", kind},
                 {"suppressed_prev", allowed.suppressed_prev}});
    }
    try {
      enqueue_own_envelope(run.edge, requester(), bytes, 1, 60);
    } catch (const std::exception&) {
      // The requester times out; a failed enqueue is not reported.
    }
  }

  // Repeats both hashes of the request, because the requester finds its waiting fetch by that
  // pair.
  void miss(records::MissReason reason, std::string_view failure) {
    answer(MessageType::BlobChunkMiss,
           codecs::blob_chunk_miss_value({fetch.blob_sha256, fetch.chunk_sha256, reason}),
           failure);
  }
};

}  // namespace

// Serves one chunk request in a fixed order: source present, body readable, scope admitted, chunk
// read, size within the ceiling. The first two failures are dropped without a reply; each later
// one is answered with a miss that carries a reason.
void respond_blob_chunk_fetch(RunContext& run, const VerifiedEnvelope& verified) {
  EdgeMetrics& metrics = run.edge.metrics();
  const auto& source = run.edge.blob_chunk_source();
  if (!source) {
    // Counted as a refusal although no reply is sent, so the metric still shows the dropped
    // request.
    metrics.blob_serve_refusals.add("no_chunk_source_wired");
    log::warn(kTarget,
              "BlobChunkFetch received but no BlobChunkSource wired; dropping unanswered — wire "
              "EdgeBuilder::blob_chunk_source (FenraEdge#55/#640)",
              {{"transport", run.delivery.transport_id},
               {"signing_key_id", verified.envelope.signing_key_id}});
    return;
  }
  records::BlobChunkFetch fetch;
  try {
    fetch = codecs::read_blob_chunk_fetch_text(verified.envelope.body);
  } catch (const std::exception& e) {
    log::warn(kTarget,
              "BlobChunkFetch responder: a validly-delivered but MALFORMED BlobChunkFetch body "
              "was dropped with no reply — the requester will time out (FenraEdge#425)",
              {{"signing_key_id", verified.envelope.signing_key_id}, {"error", e.what()}});
    return;
  }
  // The clock starts after parsing, so the serve timings leave out the time spent reading the
  // request body.
  Responder responder{run, verified, fetch, Clock::now()};
  // A null pointer means scope addressing is not installed. That one fact decides whether the gate
  // is armed and whether the blob's scope is looked up.
  const ScopeAddressing* addressing = run.edge.scope_addressing().get();
  const bool armed = addressing != nullptr;
  const ScopeArrival arrival = resolve_scope_destination(addressing, run.delivery.reply_path,
                                                    fetch.scope_discriminator,
                                                    run.edge.local_key_id());
  // Asked even when the discriminator is already refused: the work does not tell them apart.
  const std::optional<records::CohortScope> blob_scope =
      armed ? source->chunk_scope(fetch.blob_sha256) : std::nullopt;
  std::optional<ScopeRefusal> withheld;
  if (arrival.refusal) {
    // A refusal from resolving the address wins, and the scope gate is then not run.
    withheld = arrival.refusal;
  } else {
    if (arrival.binding && arrival.via == records::ArrivalKind::IdentityLink) {
      // Counted before the scope gate runs, so the number includes requests the gate goes on to
      // withhold.
      metrics.blob_scoped_carriers.add("serve:identity_link_admitted");
    }
    withheld = blob_serve_scope_gate(armed, arrival.binding, blob_scope);
  }
  const std::string& requester = verified.envelope.signing_key_id;
  if (withheld) {
    const std::string_view token = refusal_token(*withheld);
    // The error record and the counter are updated for every withheld request; only the log line
    // is throttled.
    record_recent_error(metrics, refusal_kind(*withheld), requester, token);
    metrics.blob_serve_refusals.add(token);
    const LogThrottle::Answer allowed = withhold_throttle().allow(token);
    if (!allowed.suppress) {
      const std::string message = "BlobChunkFetch WITHHELD on scope admission — " +
                                  withheld->display() + " (FenraEdge#499)";
      log::warn(kTarget, message,
                {{"event", "edge.blob_chunk_fetch.scope_withheld"},
                 {"peer_key_id", requester},
                 {"blob_sha256", short_hex(fetch.blob_sha256)},
                 {"reason", token},
                 {"arrival_scope", arrival_scope_word(arrival.binding)},
                 {"suppressed_prev", allowed.suppressed_prev}});
    }
    // The requester learns only that policy denied the chunk; the exact token stays in the local
    // log and metrics.
    responder.miss(records::MissReason::PolicyDenied,
                   "BlobChunkFetch responder: failed to build scope-refusal envelope");
    return;
  }
  // Placed after the scope decision, so a withheld request never causes a chunk read.
  ChunkRead read = source->read_chunk(fetch.blob_sha256, fetch.chunk_sha256, requester);
  switch (read.kind) {
    case ChunkRead::Kind::NotHeld:
      responder.miss(records::MissReason::NotHeld,
                     "BlobChunkFetch responder: failed to build miss envelope");
      return;
    case ChunkRead::Kind::Refused:
      // Withdrawn is only counted, while a chunk outside the named file is also recorded and
      // logged. Other refusals leave no metric here, but all of them get a miss with the mapped
      // reason.
      if (read.refusal == BlobChunkRefusal::Withdrawn) {
        metrics.blob_serve_refusals.add("withdrawn");
      } else if (read.refusal == BlobChunkRefusal::ChunkNotInNamedDag) {
        record_recent_error(metrics, WithholdReason::chunk_not_in_named_dag, requester,
                            "chunk_not_in_named_dag");
        metrics.blob_serve_refusals.add("chunk_not_in_named_dag");
        const LogThrottle::Answer allowed = withhold_throttle().allow("chunk_not_in_named_dag");
        if (!allowed.suppress) {
          log::warn(kTarget,
                    "BlobChunkFetch WITHHELD — the chunk is not one of the named DAG's chunks in "
                    "this store; the scope gate judged the named file, not this chunk "
                    "(FenraEdge#717)",
                    {{"event", "edge.blob_chunk_fetch.chunk_not_in_named_dag"},
                     {"peer_key_id", requester},
                     {"blob_sha256", short_hex(fetch.blob_sha256)},
                     {"chunk_sha256", short_hex(fetch.chunk_sha256)},
                     {"suppressed_prev", allowed.suppressed_prev}});
        }
      }
      responder.miss(miss_reason_for(read.refusal),
                     "BlobChunkFetch responder: failed to build refusal envelope");
      return;
    case ChunkRead::Kind::Bytes:
      break;
  }
  // Recorded only when the read returned bytes; misses and refusals have left the function before
  // this point.
  add_stage(metrics, "serve_gate_read", nanos_since(responder.t0));
  {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        Clock::now() - responder.t0);
    log::debug("fenra_edge::blob_swarm::serve_gate",
               "chunk serve: the gate and the read returned bytes (FenraEdge#766)",
               {{"chunk", hex32(fetch.chunk_sha256)},
                {"elapsed_us", static_cast<std::uint64_t>(std::max<std::int64_t>(
                                   elapsed.count(), 0))}});
  }
  const std::uint64_t ceiling = run.settings.max_content_body_bytes;
  // The ceiling is the same setting content_gate applies to incoming answers. A chunk of exactly
  // that size is still served.
  if (read.bytes.size() > ceiling) {
    log::warn(kTarget, "BlobChunkFetch responder: chunk exceeds AV-13 ceiling, replying NotHeld",
              {{"transport", run.delivery.transport_id},
               {"chunk_size", static_cast<std::uint64_t>(read.bytes.size())},
               {"max", ceiling}});
    // The requester is told the chunk is not held, not that it is too large; the size appears only
    // in the warning above.
    responder.miss(records::MissReason::NotHeld,
                   "BlobChunkFetch responder: failed to build miss envelope");
    return;
  }
  // The bytes are moved into the body text, so read.bytes must not be used after this call.
  responder.answer(MessageType::BlobChunkBody,
                   codecs::blob_chunk_body_text(
                       {fetch.blob_sha256, fetch.chunk_sha256, std::move(read.bytes)}),
                   "BlobChunkFetch responder: failed to build body envelope");
}

}  // namespace fenra::edge::inbound
