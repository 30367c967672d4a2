// The trace batch handler: every opaque trace batch event an edge verified reaches the engine's
// batch ingest, as a capture's batch does, except that the relay stores the batch as it arrived
// (the null scrubber). One-way: the sender learns nothing; the outcome is in the log only.

#include <chrono>
#include <cstdio>

#include "fenra/base/log.hpp"
#include "fenra/edge/edge.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/trace/scrubber.hpp"
#include "fenra/engine/trace_batch_door.hpp"
#include "fenra/lens/relay.hpp"

namespace fenra::lens {

namespace {

constexpr std::string_view kTarget = "fenra_lens_core::role::handler";

std::string kind_text() {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", kAccordEventsBatchKind);
  return buf;
}

void store_batch(const engine::EngineHandle& engine, const edge::OpaqueEventItem& item) {
  static const engine::trace::NullScrubber kScrubber;
  const std::string_view body(reinterpret_cast<const char*>(item.payload.data()),
                              item.payload.size());
  engine::TraceBatchOutcome outcome;
  try {
    outcome = engine::receive_and_persist(engine.parts(), body, engine::trace::VerifyMode::Full,
                                          kScrubber);
  } catch (const std::exception& e) {
    outcome = engine::TraceBatchRefusal{true, e.what(), std::nullopt};
  }
  if (const auto* refusal = std::get_if<engine::TraceBatchRefusal>(&outcome)) {
    std::string text = refusal->kind;
    if (refusal->detail) text += ": " + *refusal->detail;
    base::log::warn(kTarget,
                    "relay failed to persist opaque trace batch (kind " + kind_text() + ")",
                    {{"peer", item.sender_key_id}, {"error", text}});
    return;
  }
  const auto& s = std::get<engine::trace::BatchSummary>(outcome);
  base::log::debug(kTarget, "relay persisted opaque trace batch (kind " + kind_text() + ")",
                   {{"peer", item.sender_key_id},
                    {"envelopes", s.envelopes_processed},
                    {"trace_events", s.trace_events_inserted},
                    {"llm_calls", s.trace_llm_calls_inserted},
                    {"deduplicated", s.trace_events_conflicted}});
}

}  // namespace

std::uint64_t attach_trace_batch_handler(std::shared_ptr<const engine::EngineHandle> engine,
                                         const edge::Edge& edge) {
  auto stream = std::make_shared<edge::EventStream<edge::OpaqueEventItem>>();
  const std::uint64_t id = edge.add_opaque_subscriber(kAccordEventsBatchKind, stream);
  const engine::EngineHandle& runtime_holder = *engine;
  // The task keeps its own engine handle (and through spawn_detached a runtime share), so the
  // engine outlives every attachment; nothing awaits or cancels it.
  runtime_holder.spawn_detached([engine = std::move(engine), stream] {
    for (;;) {
      std::optional<edge::OpaqueEventItem> item = stream->next(std::chrono::seconds(1));
      if (!item) {
        if (stream->ended()) return;
        continue;
      }
      store_batch(*engine, *item);
    }
  });
  return id;
}

}  // namespace fenra::lens
