// The module functions that read federation delivery without changing it: the status snapshot
// and the node delivery receipt, run on the held delivery runtime or, before a start, on a runtime of its own that
// lives for the call.

#include <exception>
#include <memory>

#include "node/config_plane/config_plane.hpp"
#include "node/delivery/canonical_readers.hpp"
#include "loops/delivery/controller.hpp"
#include "node/delivery/delivery_receipt.hpp"
#include "loops/delivery/status_snapshot.hpp"
#include "fenra/edge/edge_slot.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/server/node_functions.hpp"
#include "node/node_state/compose_view.hpp"

namespace fenra::server::node_functions {

namespace {

namespace json = base::json;

// Wraps a failure text as a one-member JSON object, so a receipt without an engine or a runtime
// still comes back as JSON and not as an exception.
std::string error_object(std::string text) {
  json::Object out;
  out.push_back("error", json::Value(std::move(text)));
  return json::write_compact_sorted(json::Value(std::move(out)));
}

// `work` on the held runtime when delivery started, else on a one-call runtime; the build
// failure of that runtime is handed to `on_build_error`.
template <typename Work, typename OnError>
std::string on_delivery_runtime(Work&& work, OnError&& on_build_error) {
  // The pointer alone is not enough: the held runtime stays for the life of the process, so the
  // started flag is asked too.
  if (engine::Runtime* held = delivery_runtime(); held != nullptr && loops::delivery::is_started()) {
    return held->block_on(work);
  }
  // Declared outside the try so that the catch covers the construction alone. An exception thrown
  // by the work itself goes on to the caller and never reaches on_build_error.
  std::unique_ptr<engine::Runtime> once;
  try {
    engine::RuntimeOptions options;
    options.worker_threads = 1;
    once = std::make_unique<engine::Runtime>(options);
  } catch (const std::exception& error) {
    return on_build_error(std::string(error.what()));
  }
  return once->block_on(work);
}

}  // namespace

std::string delivery_status() {
  // Read once, so the error object, the snapshot's flag and the choice to read the targets agree
  // within one call.
  const bool started = loops::delivery::is_started();
  std::shared_ptr<const edge::Edge> edge;
  try {
    // A throw here is answered at once with edge_up false and the reason, before any runtime is
    // needed.
    edge = edge::current_edge();
  } catch (const std::exception& error) {
    json::Object out;
    out.push_back("delivery_started", json::Value(started));
    out.push_back("edge_up", json::Value(false));
    out.push_back("error", json::Value(error.what()));
    out.push_back("waiting_for_claim", json::Value(loops::delivery::waiting_for_claim()));
    return json::write_compact_sorted(json::Value(std::move(out)));
  }
  // The engine is optional for a status. The handle has to live until the return, because
  // input.engine points at services reached through it.
  std::optional<engine::EngineHandle> engine = engine::EngineHandle::current();
  loops::delivery::SnapshotInput input;
  input.edge = std::move(edge);
  input.delivery_started = started;
  if (started) input.canonical_targets = loops::delivery::canonical_targets();
  if (engine) input.engine = &engine->parts().services;
  input.replication = node::node_state::process_replication_metrics();
  return on_delivery_runtime(
      [&] { return json::write_compact_sorted(loops::delivery::delivery_status_snapshot(input)); },
      [](const std::string& error) {
        // The flag is a plain false because this callback runs only after on_delivery_runtime
        // found no held runtime or delivery not started.
        json::Object out;
        out.push_back("delivery_started", json::Value(false));
        out.push_back("error", json::Value("delivery_status runtime: " + error));
        out.push_back("waiting_for_claim", json::Value(loops::delivery::waiting_for_claim()));
        return json::write_compact_sorted(json::Value(std::move(out)));
      });
}

std::string delivery_receipt(const std::optional<std::string>& agent_id_hash) {
  std::optional<engine::EngineHandle> engine = engine::EngineHandle::current();
  // Checked before a runtime is chosen, so a call without an engine builds none, and the work
  // below can dereference the handle.
  if (!engine) return error_object(std::string(loops::delivery::kNoEngineReceipt));
  return on_delivery_runtime(
      [&] {
        const node::config_plane::ConfigPlane plane = node::config_plane::config_plane_of(*engine);
        // The roster is read and the receipt built inside one block_on call, so both run on the
        // same runtime. An absent agent_id_hash is passed on as absent.
        const loops::delivery::RosterReading roster =
            loops::delivery::canonical_read_urls(plane, engine->parts().services);
        return json::write_compact_sorted(
            loops::delivery::delivery_receipt(engine->parts(), roster, agent_id_hash));
      },
      [](const std::string& error) { return error_object("delivery_receipt runtime: " + error); });
}

}  // namespace fenra::server::node_functions
