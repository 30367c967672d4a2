#include "transport/resource_send.hpp"

#include <random>
#include <thread>
#include <variant>

#include "bravindle/core/node_driver.hpp"
#include "bravindle/driver/node.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/sends.hpp"

namespace fenra::edge::transport {
namespace {

namespace log = fenra::base::log;
namespace bd = bravindle::driver;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kStageAdvertisedText = "advertised (awaiting peer accept/part-request)";
constexpr std::string_view kStageTransferringText = "transferring (parts flowing / awaiting proof)";
constexpr std::string_view kStageNoneText =
    "no transfer started (peer never accepted, or advertise lost)";
constexpr std::string_view kTransferInProgress = "resource transfer already in progress";

// The log name of a resource: its first 8 bytes in hex.
std::string resource_label(const bravindle::Hash32& hash) {
  return base::hex_encode(std::span<const std::uint8_t>(hash.data(), 8));
}

std::uint64_t whole_seconds(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

Clock::duration since(Clock::time_point start) {
  const auto elapsed = Clock::now() - start;
  return elapsed < Clock::duration::zero() ? Clock::duration::zero() : elapsed;
}

// The resource is over: its entry goes and stays gone. Callers hold the lock.
void finish_locked(ResourceStages& stages, const bravindle::Hash32& hash) {
  stages.entries.erase(hash);
  if (!stages.finished.insert(hash).second) return;
  stages.finished_order.push_back(hash);
  if (stages.finished_order.size() > kResourceFinishedMemory) {
    stages.finished.erase(stages.finished_order.front());
    stages.finished_order.pop_front();
  }
}

void forget(ResourceStages& stages, const bravindle::Hash32& hash) {
  std::lock_guard lock(stages.mutex);
  finish_locked(stages, hash);
}

void record_advertised(ResourceStages& stages, const bravindle::Hash32& hash,
                       Clock::time_point now) {
  std::lock_guard lock(stages.mutex);
  if (stages.finished.contains(hash)) return;
  stages.entries[hash] = {now, ResourceStage::Advertised, std::nullopt};
}

void record_transferring(ResourceStages& stages, const bravindle::Hash32& hash,
                         const bravindle::LinkId& link, Clock::time_point now) {
  std::lock_guard lock(stages.mutex);
  if (stages.finished.contains(hash)) return;
  if (stages.entries.size() >= kResourceStagesPruneAt) prune_resource_stages(stages.entries, now);
  stages.entries[hash] = {now, ResourceStage::Transferring, link};
}

// The failure texts of an awaited outcome that did not complete.
std::string failure_text(const bd::CompletionFailed& failed) {
  switch (failed.code) {
    case 1: {
      const bravindle::ResourceError error(
          static_cast<bravindle::ResourceError::Kind>(failed.detail));
      return "resource transfer failed: " + error.display();
    }
    case 2:
      return "request timed out in-protocol";
    case 3:
      return "outcome already delivered on the event stream; payload not mirrored";
    default:
      return "node stopped before the awaited outcome";
  }
}

// A link that closes mid-transfer fails the resource first and is reported closed after; both
// orders mean the same thing to the sender.
bool closed_mid_transfer(const bd::CompletionFailed& failed) {
  return failed.code == 0 ||
         (failed.code == 1 &&
          failed.detail == static_cast<std::uint8_t>(bravindle::ResourceError::Kind::LinkClosed));
}

}  // namespace

void prune_resource_stages(ResourceStageMap& entries, Clock::time_point now) {
  std::erase_if(entries, [&](const auto& item) {
    return item.second.at < now && now - item.second.at >= kResourceStageMaxAge;
  });
}

void record_resource_event(ResourceStages& stages, const bravindle::NodeEvent& event,
                           Clock::time_point now) {
  namespace ev = bravindle::node_event;
  if (const auto* adv = std::get_if<ev::ResourceAdvertised>(&event)) {
    record_advertised(stages, adv->resource_hash, now);
  } else if (const auto* started = std::get_if<ev::ResourceTransferStarted>(&event)) {
    if (started->is_sender)
      record_transferring(stages, started->resource_hash, started->link_id, now);
  } else if (const auto* progress = std::get_if<ev::ResourceProgress>(&event)) {
    if (progress->is_sender)
      record_transferring(stages, progress->resource_hash, progress->link_id, now);
  } else if (const auto* done = std::get_if<ev::ResourceCompleted>(&event)) {
    forget(stages, done->resource_hash);
  } else if (const auto* failed = std::get_if<ev::ResourceFailed>(&event)) {
    forget(stages, failed->resource_hash);
  }
}

std::string_view resource_stage_text(std::optional<ResourceStage> stage) {
  if (!stage) return kStageNoneText;
  return *stage == ResourceStage::Advertised ? kStageAdvertisedText : kStageTransferringText;
}

ResourceIdle resource_progress_idle(const ResourceStageMap& entries,
                                    const bravindle::Hash32& resource,
                                    const bravindle::LinkId& link, Clock::time_point start,
                                    Clock::duration elapsed, Clock::time_point now) {
  const ResourceStageEntry* own = nullptr;
  if (const auto it = entries.find(resource); it != entries.end()) own = &it->second;
  const ResourceStageEntry* on_link = nullptr;
  for (const auto& [hash, entry] : entries) {
    if (entry.link != link || entry.at < start) continue;
    if (!on_link || entry.at > on_link->at) on_link = &entry;
  }
  const ResourceStageEntry* freshest = own;
  if (on_link && (!own || on_link->at > own->at)) freshest = on_link;
  if (!freshest) return {elapsed, std::nullopt};
  const auto idle = now - freshest->at;
  return {idle < Clock::duration::zero() ? Clock::duration::zero() : idle, freshest->stage};
}

ResourceSendOutcome send_frame_as_resource(bd::ReticulumNode& node, ResourceStages& stages,
                                           const bravindle::LinkId& link,
                                           std::span<const std::uint8_t> frame,
                                           std::chrono::milliseconds stall_timeout,
                                           std::chrono::milliseconds hard_cap,
                                           const std::function<bool()>& stopped) {
  // A link the node does not know shows up in the resource's own refusal below.
  (void)node.with_core([&](bravindle::StdNodeCore& core) {
    (void)bravindle::set_resource_strategy(core, link, bravindle::kResourceAcceptAll);
  });
  auto sent = bravindle::send_resource(node.driver(), link,
                                       std::vector<std::uint8_t>(frame.begin(), frame.end()),
                                       std::nullopt, false);
  if (!sent.ok()) {
    if (sent.error() == kTransferInProgress) return ResourceSendOutcome::Declined;
    throw TransportError::io("reticulum send_resource: " + sent.error());
  }
  const bravindle::Hash32 hash = sent.value();
  // Registered after the hand-over: an outcome that came first is answered from the mirror's
  // history.
  const auto completion = node.completions().await_resource(hash, link);
  const auto start = Clock::now();
  // A send that stops watching gives its transfer up in the node too: the link's one outgoing
  // slot is free for the next frame at once, not only when the node's own timeouts end it. A
  // frame of several segments crosses as one resource per segment, each under a hash of its own;
  // while this send holds the link's slot, every resource the link began sending since it
  // started is one of its segments, and each goes. Only this frame's transfer is cancelled,
  // never one another send started since.
  auto give_up = [&] {
    std::vector<bravindle::Hash32> own{hash};
    {
      std::lock_guard lock(stages.mutex);
      for (const auto& [segment, entry] : stages.entries) {
        if (entry.link == link && entry.at >= start && segment != hash) own.push_back(segment);
      }
      for (const auto& segment : own) finish_locked(stages, segment);
    }
    for (const auto& segment : own) (void)bravindle::cancel_resource(node.driver(), link, segment);
  };
  const std::string label = resource_label(hash);
  // The watch: a tick is due at once and every 100 ms after; between ticks the wait is on the
  // completion, so an outcome is taken as soon as it lands.
  auto next_tick = start;
  while (true) {
    const auto wait = next_tick - Clock::now();
    std::optional<bd::ResourceOutcome> outcome;
    if (wait > Clock::duration::zero())
      outcome = completion.wait_for(std::chrono::ceil<std::chrono::milliseconds>(wait));
    else
      outcome = completion.wait_for(std::chrono::milliseconds(0));
    if (outcome) {
      forget(stages, hash);
      if (std::holds_alternative<bd::ResourceDone>(*outcome)) return ResourceSendOutcome::Sent;
      const auto& failed = std::get<bd::CompletionFailed>(*outcome);
      if (closed_mid_transfer(failed)) {
        log::warn(kReticulumLogTarget,
                  "reverse-path link CLOSED mid-transfer \u2014 the peer churned this link before "
                  "the resource completed (FenraEdge#353b caveat; burst-and-leave is the separate "
                  "initiator-push end-state)",
                  {{"resource", label}, {"elapsed_secs", whole_seconds(since(start))}});
        throw TransportError::timeout(duration_text(hard_cap));
      }
      throw TransportError::io("reticulum resource send: " + failure_text(failed));
    }
    if (Clock::now() < next_tick) continue;
    next_tick += kResourceWatchInterval;
    ResourceIdle idle;
    {
      std::lock_guard lock(stages.mutex);
      idle = resource_progress_idle(stages.entries, hash, link, start, since(start), Clock::now());
    }
    if (since(start) >= hard_cap) {
      give_up();
      log::warn(kReticulumLogTarget,
                "reverse-path resource still transferring at the hard cap; abandoning so the "
                "responder drain is not parked forever (FenraEdge#353b/#373)",
                {{"resource", label}, {"max_secs", whole_seconds(hard_cap)}});
      throw TransportError::timeout(duration_text(hard_cap));
    }
    if (stopped && stopped()) {
      give_up();
      throw TransportError::io("reticulum resource send: node stopped before the awaited outcome");
    }
    if (idle.idle >= stall_timeout) {
      give_up();
      log::debug(kReticulumLogTarget,
                 "reverse-path resource made no progress; failing fast (FenraEdge#353b) \u2014 the "
                 "stage names WHERE it stalled, so Outcome B (slow) vs A (stuck) is "
                 "field-answerable at DEBUG",
                 {{"resource", label},
                  {"stalled_at", resource_stage_text(idle.stage)},
                  {"elapsed_secs", whole_seconds(since(start))}});
      throw TransportError::timeout(duration_text(stall_timeout));
    }
  }
}


}  // namespace fenra::edge::transport
