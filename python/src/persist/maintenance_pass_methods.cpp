// The consent expiry sweep and the deletion-window watch as Engine doors: one pass each, at
// now_iso (RFC 3339) or the clock, its report returned as JSON text.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/engine/consent_expiry_sweep.hpp"
#include "fenra/federation/consent/deletion_window_watch.hpp"
#include "persist/engine_store.hpp"
#include "persist/record_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

// The pass instant, read before any store work; a text that does not read is refused as
// "{door} now_iso parse: {reason}".
base::Instant pass_instant(std::string_view door, const std::optional<std::string>& now_iso) {
  if (!now_iso) return base::Instant::now();
  try {
    return base::parse_rfc3339_strict(*now_iso);
  } catch (const base::InstantParseError& error) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string(door) + " now_iso parse: " + error.what());
  }
}

template <typename Write>
std::string report_text(std::string_view door, Write&& write) {
  try {
    return write();
  } catch (const base::Error& error) {
    throw engine::EngineError(engine::EngineError::Kind::kInternal,
                              std::string(door) + " serialize: " + error.what());
  }
}

}  // namespace

std::string run_consent_expiry_sweep_json(engine::EngineHandle& h,
                                          const std::optional<std::string>& now_iso) {
  constexpr std::string_view kDoor = "run_consent_expiry_sweep";
  const base::Instant now = pass_instant(kDoor, now_iso);
  const EngineStore store = engine_store(h);
  const engine::ConsentExpirySweepReport report =
      engine::run_consent_expiry_sweep(store.services, now);
  return report_text(kDoor, [&] { return engine::consent_expiry_sweep_report_json(report); });
}

std::string run_deletion_window_watch_json(engine::EngineHandle& h,
                                           const std::optional<std::string>& now_iso) {
  constexpr std::string_view kDoor = "run_deletion_window_watch";
  const base::Instant now = pass_instant(kDoor, now_iso);
  const EngineStore store = engine_store(h);
  const federation::consent::DeletionWindowWatchReport report =
      federation::consent::run_deletion_window_watch(*store.services.directory, now);
  return report_text(
      kDoor, [&] { return federation::consent::deletion_window_watch_report_json(report); });
}

}  // namespace fenra::py::persist_engine
