/*
 * Sends this node's own announce, build bundle and owner binding over a link, and computes the
 * commitment to a bundle's manifest. The three push functions differ only in their PushKind and in
 * whether they count results; push_frame does the work for all of them. It asks the port for the
 * link's MDU, turns that into a payload budget, fragments the frame and hands the pieces to the
 * port. A push that falls short is logged and not thrown, so the caller gets no result.
 */
#include "fenra/edge/transport/link_pushes.hpp"

#include <string_view>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/intake_guards.hpp"
#include "fenra/edge/metrics.hpp"

namespace fenra::edge::transport {
namespace {

namespace log = fenra::base::log;

constexpr std::string_view kTarget = "fenra_edge::transport::reticulum";

// One push's keys and texts. The stall text of the announce and the bundle names the counts:
// its first placeholder is the fragments sent, the second their total.
struct PushKind {
  // The two keys are what the throttle counts under. They name the kind of push and not the link,
  // so trouble on many links shares one allowance.
  std::string_view mdu_key;
  std::string_view stall_key;
  std::string_view served;
  std::string_view skipped;
  std::string_view stalled_head;  // before "{sent}/{total}", empty when the text has no counts
  std::string_view stalled_tail;
};

constexpr PushKind kAnnounce{
    "announce-degenerate-mdu",
    "announce-channel-backpressure",
    "own announce served on link-up, first on the link (FenraEdge#627)",
    "own announce push skipped \u2014 link MDU too small to fragment; the peer must bind us from "
    "the RNS announce instead (FenraEdge#627)",
    "own announce push incomplete (",
    " fragments) \u2014 link Channel stalled past its pacing budget; the peer binds us from the "
    "RNS announce or the next link-up (FenraEdge#627/#636)"};

constexpr PushKind kBundle{
    "degenerate-mdu",
    "channel-backpressure",
    "own build-attestation bundle served on link-up (FenraEdge#436)",
    "own build-bundle push skipped \u2014 link MDU too small to fragment; the peer cannot root us "
    "at first contact over this link (FenraEdge#436)",
    "own build-bundle push incomplete (",
    " fragments) \u2014 link Channel stalled past its pacing budget; the peer re-receives on the "
    "next link-up (FenraEdge#436/#636)"};

constexpr PushKind kOwnerBinding{
    "owner-binding-degenerate-mdu",
    "owner-binding-channel-backpressure",
    "own owner-binding pushed on a dialed link (FenraEdge#727)",
    "own owner-binding push skipped \u2014 link MDU too small to fragment (FenraEdge#727)",
    "",
    "own owner-binding push incomplete \u2014 link Channel stalled; the peer re-receives on the "
    "next dial (FenraEdge#727)"};

// Every outcome ends in a log line or in a suppressed one. The counters move only when counted is
// set and metrics is not null, and a skipped push moves neither of them.
void push_frame(const PushKind& kind, const LinkPushPort& port, std::span<const std::uint8_t> frame,
                const std::array<std::uint8_t, 16>& link, EdgeMetrics* metrics, bool counted) {
  // A port without its own throttle or clock falls back to the process-wide throttle and the
  // steady clock.
  LogThrottle& throttle = port.throttle ? *port.throttle : push_log_throttle();
  const auto allow = [&](std::string_view key) {
    return throttle.allow_at(key, port.now ? port.now() : std::chrono::steady_clock::now());
  };
  const std::string link_hex = base::hex_encode(link);
  const auto mdu = port.link_mdu(link);
  // A link whose MDU is unknown gets a budget of 0, which leads a non-empty frame to the skipped
  // warning below.
  const std::size_t budget = mdu ? channel_payload_budget(*mdu) : 0;
  const auto fragments = fragment_frame(frame, budget);
  if (!fragments) {
    if (const auto answer = allow(kind.mdu_key); !answer.suppress)
      log::warn(kTarget, kind.skipped,
                {{"link", link_hex},
                 {"mdu", budget},
                 {"bytes", frame.size()},
                 {"suppressed_prev", answer.suppressed_prev}});
    return;
  }
  // A frame within the budget arrives here as a single piece without a fragment header, so total
  // is then 1.
  const LinkPushPort::StreamReport report = port.send(link, *fragments);
  // A send that handed every fragment over but then gave a reason (the peer never confirmed
  // them) stopped short too.
  if (report.sent >= report.total && !report.stalled) {
    if (counted && metrics) metrics->named_counters.add("owner_binding_pushed");
    log::debug(kTarget, kind.served,
               {{"link", link_hex}, {"bytes", frame.size()}, {"fragments", report.total}});
    return;
  }
  // Counted whether or not the warning below gets through.
  if (counted && metrics) metrics->named_counters.add("owner_binding_push_incomplete");
  if (const auto answer = allow(kind.stall_key); !answer.suppress) {
    std::string message;
    if (kind.stalled_head.empty()) {
      message = std::string(kind.stalled_tail);
    } else {
      message = std::string(kind.stalled_head) + std::to_string(report.sent) + "/" +
                std::to_string(report.total) + std::string(kind.stalled_tail);
    }
    log::warn(kTarget, message,
              {{"link", link_hex},
               {"fragments", report.total},
               {"fragments_sent", report.sent},
               {"stalled", report.stalled ? std::string_view(*report.stalled) : "-"},
               {"suppressed_prev", answer.suppressed_prev}});
  }
}

}  // namespace

// Hashes only body.manifest_contribution, so a change elsewhere in the bundle leaves the
// commitment as it was. Every failed step gives an empty result: bytes that do not parse, a
// missing or non-text header member, another kind, no body object, no contribution, or one that
// cannot be canonicalized.
std::optional<std::array<std::uint8_t, 32>> bundle_manifest_commitment(
    std::span<const std::uint8_t> bundle) {
  namespace json = base::json;
  json::Value object;
  try {
    object = json::parse_bytes(bundle);
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
  if (!object.is_object()) return std::nullopt;
  // The header of a signed MRG object: four texts and a body.
  for (const std::string_view member : {"schema", "kind", "key_id", "created_at"}) {
    const json::Value* text = object.find(member);
    if (!text || !text->is_string()) return std::nullopt;
  }
  // The loop above has shown that kind is present and a text, so the pointer can be used without a
  // test.
  if (object.find("kind")->as_string() != "build_attestation_bundle") return std::nullopt;
  const json::Value* body = object.find("body");
  if (!body || !body->is_object()) return std::nullopt;
  // Any JSON type is accepted here; only a missing member is refused.
  const json::Value* contribution = body->find("manifest_contribution");
  if (!contribution) return std::nullopt;
  std::string canonical;
  try {
    // The canonical form fixes member order and spacing, so {"b": 1, "a": 2} and {"a":2,"b":1}
    // hash alike.
    canonical = json::jcs_canonicalize(*contribution);
  } catch (const json::JcsError&) {
    return std::nullopt;
  }
  return crypto::sha256(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()));
}

// Takes 68 off, rounds down to a multiple of 16 and takes 7 off. An MDU of 431 gives 363, then
// 352, then 345. Below 84 no full block of 16 is left and the result is 0 instead of a wrapped
// number.
std::size_t channel_payload_budget(std::uint64_t mdu) noexcept {
  const std::uint64_t above = mdu >= 68 ? mdu - 68 : 0;
  const std::uint64_t blocks = above - above % 16;
  return blocks >= 7 ? static_cast<std::size_t>(blocks - 7) : 0;
}

// One instance serves the whole process, so every transport that brings no throttle of its own
// shares its counts; forget_process_throttles clears it.
LogThrottle& push_log_throttle() {
  static LogThrottle throttle(std::chrono::seconds(60), 3, 8);
  return throttle;
}

void push_own_announce(const LinkPushPort& port, std::span<const std::uint8_t> frame,
                       const std::array<std::uint8_t, 16>& link) {
  push_frame(kAnnounce, port, frame, link, nullptr, false);
}

void push_own_bundle(const LinkPushPort& port, std::span<const std::uint8_t> bundle_frame,
                     const std::array<std::uint8_t, 16>& link) {
  push_frame(kBundle, port, bundle_frame, link, nullptr, false);
}

// Does nothing when there is no source or the source has no frame to give. This is the one push
// that is counted, under owner_binding_pushed or owner_binding_push_incomplete.
void push_own_owner_binding(const OwnerBindingSource& source, const LinkPushPort& port,
                            const std::array<std::uint8_t, 16>& link, EdgeMetrics* metrics) {
  if (!source) return;
  const std::optional<FrameBytes> frame = source();
  if (!frame) return;
  push_frame(kOwnerBinding, port, *frame, link, metrics, true);
}

}  // namespace fenra::edge::transport
