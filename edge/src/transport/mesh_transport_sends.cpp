// How the mesh transport's state puts a frame on a link: the channel, the resource claims, the
// reverse path over a link the peer holds, the planes links were dialled on and the reuse of
// dialled links.

#include <algorithm>

#include "fenra/base/log.hpp"
#include "fenra/edge/intake_guards.hpp"
#include "fenra/edge/metrics.hpp"
#include "fenra/edge/sends.hpp"
#include "transport/mesh_transport_state.hpp"

namespace fenra::edge::transport {

using namespace mesh_state;

namespace {

namespace log = fenra::base::log;
using namespace std::chrono_literals;

// The most link messages one frame may take over a link's channel; a larger frame goes as a
// resource.
constexpr std::size_t kChannelFragmentCap = 8;
// How long a frame for a peer's own link keeps trying while the link is busy with another
// resource, and the pause between tries.
constexpr auto kReversePathWindow = 8s;
constexpr auto kReversePathRetryStep = 500ms;
// Why a channel send of a stopping transport handed nothing over.
constexpr std::string_view kStoppingText = "the transport is stopping";

using Clock = std::chrono::steady_clock;

// How many link messages `frame` takes under the message budget `mdu` (as fragment_frame would
// cut it); none when it cannot cross. Counted, not cut: a frame headed for a resource is not
// fragmented (and hashed) first.
std::optional<std::size_t> message_count(std::size_t bytes, std::size_t mdu) {
  const std::size_t cap = std::min(mdu, kMaxFragmentBytes);
  if (bytes <= cap) return 1;
  if (mdu < kMinFragmentableMdu) return std::nullopt;
  const std::size_t chunk = cap - kFragmentHeaderBytes;
  const std::size_t count = (bytes + chunk - 1) / chunk;
  if (count > 65'535) return std::nullopt;
  return count;
}

}  // namespace

// ---- channel sends ----
MeshTransport::State::ChannelSend MeshTransport::State::send_messages(
    const bravindle::LinkId& link, const std::vector<FrameBytes>& messages) {
  if (stopping.load()) return ChannelSend{0, messages.size(), std::string(kStoppingText)};
  const auto report = bravindle::send_on_link_stream(node->driver(), link, messages);
  ChannelSend out{report.sent, report.total, report.reason};
  if (out.stalled) return out;
  try {
    await_confirmed(link);
  } catch (const TransportError& e) {
    out.stalled = e.what();
  }
  return out;
}

void MeshTransport::State::send_frame_on(const bravindle::LinkId& link,
                                         std::span<const std::uint8_t> frame) {
  if (stopping.load()) throw TransportError::io(std::string(kStoppingText));
  auto messages = fragment_frame(frame, message_budget(link));
  if (!messages)
    throw TransportError::io("frame of " + std::to_string(frame.size()) +
                             " bytes cannot cross link " + link_text(link));
  const auto report = bravindle::send_on_link_stream(node->driver(), link, *messages);
  if (report.reason)
    throw TransportError::io("link " + link_text(link) + " send: " + *report.reason + " (" +
                             std::to_string(report.sent) + " of " + std::to_string(report.total) +
                             " messages)");
  await_confirmed(link);
}

bool MeshTransport::State::fits_channel(const bravindle::LinkId& link, std::size_t bytes) {
  const auto count = message_count(bytes, message_budget(link));
  return count && *count <= kChannelFragmentCap;
}

std::function<bool()> MeshTransport::State::stop_check() {
  return [this] { return stopping.load(); };
}

void MeshTransport::State::await_confirmed(const bravindle::LinkId& link) {
  auto& driver = node->driver();
  const auto deadline = std::chrono::steady_clock::now() + config.link_timeout;
  while (true) {
    {
      auto lock = lock_recovering(driver.core_mutex);
      const auto it = driver.core.links.find(link);
      if (it == driver.core.links.end())
        throw TransportError::io("link " + link_text(link) +
                                 " closed before the peer confirmed the frame");
      if (!it->second.channel || it->second.channel->tx_ring.empty()) return;
    }
    if (std::chrono::steady_clock::now() >= deadline || stopping.load())
      throw TransportError::timeout(duration_text(config.link_timeout));
    std::this_thread::sleep_for(100us);
  }
}

// ---- resource claims ----
bool MeshTransport::State::mark_link_busy(const bravindle::LinkId& link) {
  std::lock_guard lock(mutex);
  return busy_links.insert(link).second;
}

void MeshTransport::State::clear_link_busy(const bravindle::LinkId& link) {
  std::lock_guard lock(mutex);
  busy_links.erase(link);
}

// ---- the reverse path ----
bool MeshTransport::State::link_active(const bravindle::LinkId& link) {
  auto lock = lock_recovering(node->driver().core_mutex);
  const auto it = node->driver().core.links.find(link);
  return it != node->driver().core.links.end() && it->second.state == bravindle::LinkState::Active;
}

std::optional<bravindle::LinkId> MeshTransport::State::live_inbound_link(std::string_view key) {
  std::vector<std::pair<bravindle::LinkId, std::pair<std::int64_t, std::int64_t>>> found;
  {
    std::lock_guard lock(mutex);
    for (const auto& [link, peer] : link_peer_keys) {
      // A scoped lane never carries what is meant for the peer's federation identity.
      if (peer != key || !live_links.contains(link) || !on_identity_plane(link)) continue;
      const auto last = link_last_inbound.find(link);
      const auto up = link_established_at.find(link);
      found.push_back({link,
                       {last == link_last_inbound.end() ? 0 : last->second,
                        up == link_established_at.end() ? 0 : up->second}});
    }
  }
  std::optional<bravindle::LinkId> best;
  std::pair<std::int64_t, std::int64_t> best_at{};
  for (const auto& [link, at] : found) {
    if (!link_active(link)) continue;
    if (!best || at > best_at) {
      best = link;
      best_at = at;
    }
  }
  return best;
}

bool MeshTransport::State::try_reverse_path(std::string_view key,
                                            std::span<const std::uint8_t> frame,
                                            std::optional<bravindle::LinkId> given) {
  const auto deadline = Clock::now() + kReversePathWindow;
  const std::string key_text(key);
  std::uint32_t attempts = 0;
  while (true) {
    std::optional<bravindle::LinkId> link;
    if (given) {
      if (link_active(*given)) link = given;
    } else {
      link = live_inbound_link(key);
    }
    if (!link) {
      if (attempts == 0) return false;
      if (const auto a = reverse_path_fallback_throttle().allow(key); !a.suppress)
        log::warn(kReticulumLogTarget,
                  "reverse-path link died during busy-retry and no fresh inbound link exists; "
                  "falling back to an outbound dial (FenraEdge#353)",
                  {{"destination_key_id", key_text},
                   {"attempts", attempts},
                   {"suppressed_prev", a.suppressed_prev}});
      return false;
    }
    const bool retry = attempts++ > 0;
    const std::string link_hex = link_text(*link);
    if (!retry) {
      const std::size_t budget = message_budget(*link);
      if (const auto count = message_count(frame.size(), budget)) {
        if (*count > kChannelFragmentCap) {
          log::debug(kReticulumLogTarget,
                     "Channel-first SKIPPED \u2014 frame exceeds the fragment cap; the Resource "
                     "path goes first (FenraEdge#722 / #636)",
                     {{"destination_key_id", key_text},
                      {"link", link_hex},
                      {"mdu", budget},
                      {"bytes", frame.size()},
                      {"fragments", *count},
                      {"max_fragments", kChannelFragmentCap}});
          if (const auto metrics = attached_metrics())
            metrics->channel_first_skipped_over_cap.fetch_add(1, std::memory_order_relaxed);
        } else {
          const auto sent = send_messages(*link, *fragment_frame(frame, budget));
          if (!sent.stalled) {
            log::debug(kReticulumLogTarget,
                       "delivered over the peer's live inbound link as link PACKET(s), "
                       "Channel-first (FenraEdge#636)",
                       {{"destination_key_id", key_text},
                        {"link", link_hex},
                        {"mdu", budget},
                        {"bytes", frame.size()},
                        {"fragments", sent.total}});
            return true;
          }
          log::debug(kReticulumLogTarget,
                     "Channel-first send stalled; trying the Resource path (FenraEdge#636)",
                     {{"destination_key_id", key_text},
                      {"link", link_hex},
                      {"fragments", sent.total},
                      {"fragments_sent", sent.sent},
                      {"stalled", *sent.stalled}});
        }
      }
    }
    ResourceSendOutcome outcome = ResourceSendOutcome::Declined;
    // A link another send has claimed for its resource counts as taken: its transfer may not
    // have been handed to the node yet.
    if (mark_link_busy(*link)) {
      BusyClaim claim{*this, *link};
      try {
        outcome = send_frame_as_resource(*node, resource_stages, *link, frame,
                                         config.waits.reply_resource_stall, 45s, stop_check());
      } catch (const TransportError& e) {
        if (const auto a = reverse_path_fallback_throttle().allow(key); !a.suppress)
          log::warn(kReticulumLogTarget,
                    "reverse-path send over the peer's inbound link failed (non-busy); falling "
                    "back to an outbound dial (FenraEdge#353)",
                    {{"destination_key_id", key_text},
                     {"link", link_hex},
                     {"error", std::string(e.what())},
                     {"attempts", attempts},
                     {"suppressed_prev", a.suppressed_prev}});
        return false;
      }
    }
    if (outcome == ResourceSendOutcome::Sent) {
      log::debug(kReticulumLogTarget,
                 "delivered over the peer's live inbound link (reverse path, FenraEdge#353)",
                 {{"destination_key_id", key_text}, {"link", link_hex}, {"attempts", attempts}});
      return true;
    }
    // The link is busy with another transfer: the frame's messages ride its channel beside it.
    const std::size_t budget = message_budget(*link);
    if (const auto messages = fragment_frame(frame, budget); !messages) {
      if (const auto a = reverse_path_stall_throttle().allow(key); !a.suppress)
        log::warn(kReticulumLogTarget,
                  "reverse-path link MDU too small to fragment (< MIN_FRAGMENTABLE_MDU); cannot "
                  "use the packet path (FenraEdge#414/#932) \u2014 falling back to resource "
                  "busy-retry",
                  {{"destination_key_id", key_text},
                   {"link", link_hex},
                   {"attempts", attempts},
                   {"mdu", budget},
                   {"bytes", frame.size()},
                   {"suppressed_prev", a.suppressed_prev}});
    } else {
      const auto sent = send_messages(*link, *messages);
      if (!sent.stalled) {
        log::debug(kReticulumLogTarget,
                   "delivered as " + std::to_string(sent.total) +
                       " link PACKET(s), interleaving the busy resource transfer (FenraEdge#353 "
                       "ask #2 / Bravindle#27, fragmented per FenraEdge#414/#932)",
                   {{"destination_key_id", key_text},
                    {"link", link_hex},
                    {"attempts", attempts},
                    {"mdu", budget},
                    {"bytes", frame.size()},
                    {"fragments", sent.total}});
        return true;
      }
      if (const auto a = reverse_path_stall_throttle().allow(key); !a.suppress)
        log::warn(kReticulumLogTarget,
                  "reverse-path link Channel send stalled mid-frame (" + std::to_string(sent.sent) +
                      "/" + std::to_string(sent.total) +
                      " landed after absorbing pacing, FenraEdge#636); frame will re-fragment "
                      "next round (FenraEdge#414/#932) \u2014 falling back to resource "
                      "busy-retry",
                  {{"destination_key_id", key_text},
                   {"link", link_hex},
                   {"attempts", attempts},
                   {"mdu", budget},
                   {"bytes", frame.size()},
                   {"fragments", sent.total},
                   {"fragments_sent", sent.sent},
                   {"stalled", *sent.stalled},
                   {"suppressed_prev", a.suppressed_prev}});
    }
    if (Clock::now() + kReversePathRetryStep >= deadline || stopping.load()) {
      if (const auto a = reverse_path_fallback_throttle().allow(key); !a.suppress)
        log::warn(kReticulumLogTarget,
                  "reverse-path link stayed BUSY and the reply did not fit a link packet (too "
                  "large / channel backpressured) through the whole retry window; falling back "
                  "to an outbound dial as LAST resort (FenraEdge#353)",
                  {{"destination_key_id", key_text},
                   {"link", link_hex},
                   {"attempts", attempts},
                   {"window_secs", std::chrono::seconds(kReversePathWindow).count()},
                   {"suppressed_prev", a.suppressed_prev}});
      return false;
    }
    std::this_thread::sleep_for(kReversePathRetryStep);
  }
}

// ---- link planes ----
bool MeshTransport::State::on_identity_plane(const bravindle::LinkId& link) {
  std::lock_guard lock(link_planes.mutex);
  const auto it = link_planes.planes.find(link.bytes);
  return it != link_planes.planes.end() && !it->second;
}

void MeshTransport::State::set_plane(const bravindle::LinkId& link, bool scoped) {
  std::lock_guard lock(link_planes.mutex);
  link_planes.planes.insert_or_assign(link.bytes, scoped);
}

bool MeshTransport::State::fix_plane(const bravindle::LinkId& link,
                                     const bravindle::DestinationHash& dest) {
  std::shared_ptr<const ScopeAddressTable> table;
  {
    std::lock_guard lock(scoped_lane.mutex);
    table = scoped_lane.table;
  }
  bool scoped = false;
  bool fixed_now = false;
  {
    std::lock_guard lock(link_planes.mutex);
    const auto it = link_planes.planes.find(link.bytes);
    if (it != link_planes.planes.end()) {
      scoped = it->second;
    } else {
      scoped = table && table->lookup_scope_destination(dest.bytes).has_value();
      link_planes.planes.emplace(link.bytes, scoped);
      fixed_now = true;
    }
  }
  if (fixed_now)
    log::debug(kReticulumLogTarget,
               "link established \u2014 plane fixed for its lifetime (FenraEdge#728)",
               {{"link", link_text(link)},
                {"dest", base::hex_encode(dest.bytes)},
                {"plane", scoped ? "scoped" : "identity"}});
  return scoped;
}

void MeshTransport::State::drop_plane(const bravindle::LinkId& link) {
  std::lock_guard lock(link_planes.mutex);
  link_planes.planes.erase(link.bytes);
}

// ---- reusable links ----
std::optional<bravindle::LinkId> MeshTransport::State::dialled_link_to(
    const bravindle::DestinationHash& dest) {
  for (const auto& [link, d] : dialed_links)
    if (d == dest && live_links.contains(link) && !introducing.contains(link) &&
        on_identity_plane(link))
      return link;
  return std::nullopt;
}

std::optional<bravindle::LinkId> MeshTransport::State::claim_idle_dialled_link(
    const bravindle::DestinationHash& dest) {
  for (const auto& [link, d] : dialed_links)
    if (d == dest && live_links.contains(link) && !introducing.contains(link) &&
        on_identity_plane(link) && busy_links.insert(link).second)
      return link;
  return std::nullopt;
}

std::optional<bravindle::LinkId> MeshTransport::State::reusable_link_to(
    const bravindle::DestinationHash& dest, bool claim) {
  return claim ? claim_idle_dialled_link(dest) : dialled_link_to(dest);
}

}  // namespace fenra::edge::transport
