// The retention and maintenance doors: argument checks, the store's MaintenanceService, and the
// JSON of its reports; the legacy graph migration; and the maintenance locks of the store. A
// MaintenanceError or a LensServiceError is raised as the exception its code token names.

#include "persist/retention_methods.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "binding/frame_lens.hpp"
#include "binding/pending_error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/store/backend.hpp"
#include "fenra/store/common/maintenance_json.hpp"
#include "fenra/store/legacy_migration.hpp"
#include "fenra/store/maintenance.hpp"
#include "fenra/store/maintenance_locks.hpp"
#include "persist/encode_failure.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace mt = store::maintenance;
using base::json::Object;
using base::json::Value;

// Runs fn and turns a MaintenanceError into the Python exception for its code; other exceptions
// pass through untouched. decltype(auto) keeps fn's own return type, void included, which lets
// set_retention use the same wrapper.
template <typename F>
decltype(auto) on_store(F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const mt::MaintenanceError& error) {
    throw lens_error_to_py(error.code(), error.what());
  }
}

// The returned shared pointer keeps the service alive for the expression that calls it. Most doors
// call this inside the on_store lambda, so a MaintenanceError from obtaining the service is
// translated too.
std::shared_ptr<const mt::MaintenanceService> service_of(const engine::EngineHandle& h) {
  return h.parts().backend->maintenance();
}

// Also nested by maintain, so a change of shape here shows in both the vacuum and the maintenance
// report.
Value vacuum_value(const mt::VacuumReport& report) {
  Object object;
  object.push_back("dialect", report.dialect);
  object.push_back("elapsed_ms", static_cast<std::uint64_t>(report.elapsed_ms));
  return Value(std::move(object));
}

// per_module becomes an object keyed by module, in the order the report lists them; with no
// modules it is {}. The total is copied from the report, not summed here.
Value archive_value(const mt::ArchiveReport& report) {
  Object modules;
  for (const auto& [key, count] : report.per_module) modules.push_back(key, count);
  Object object;
  object.push_back("per_module", Value(std::move(modules)));
  object.push_back("total_removed", report.total_removed);
  return Value(std::move(object));
}

// For the reports built as JSON values in this file; what names the report type in the error. The
// other results go through the store's own writers.
std::string written(std::string_view what, const Value& value) {
  try {
    return base::json::write_compact(value);
  } catch (const base::Error& error) {
    throw encode_failure(what, error);
  }
}

}  // namespace

void set_retention(engine::EngineHandle& h, const std::string& table_name,
                   std::uint64_t min_keep_secs, const std::string& time_column,
                   const std::optional<std::uint64_t>& pressure_trigger_bytes,
                   const std::optional<std::uint64_t>& pressure_target_bytes,
                   std::uint64_t interval_secs) {
  // Filled by position, so the order must follow the struct's fields. The two pressure values are
  // neighbours of the same type, and swapping trigger and target would compile without a warning.
  const mt::RetentionPolicyRow row{
      table_name,
      {min_keep_secs, time_column, pressure_trigger_bytes, pressure_target_bytes, interval_secs}};
  // The lambda captures the row by reference, which holds because on_store runs it before
  // returning. No value is range-checked here.
  on_store([&] { service_of(h)->set_retention(row); });
}

std::optional<std::string> get_retention(engine::EngineHandle& h, const std::string& table_name) {
  const std::optional<mt::RetentionPolicy> policy =
      on_store([&] { return service_of(h)->get_retention(table_name); });
  // A table without a policy is an answer, not an error: the caller gets none instead of JSON
  // text.
  if (!policy) return std::nullopt;
  return mt::write_retention_policy(*policy);
}

// The store is read inside on_store and the rows are written outside it, so only the read has its
// errors translated.
std::string list_retention(engine::EngineHandle& h) {
  return mt::write_retention_policy_rows(on_store([&] { return service_of(h)->list_retention(); }));
}

std::string run_retention(engine::EngineHandle& h, const std::optional<std::string>& now) {
  // The clock is read once and that single instant is handed to the whole run; a given `now`
  // replaces it.
  base::Instant at = base::Instant::now();
  if (now) {
    try {
      // Parsed before the service is asked for, so a malformed instant is refused with no
      // retention work done.
      at = base::parse_rfc3339_strict(*now);
    } catch (const base::InstantParseError& error) {
      throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                                std::string("run_retention: `now` must be RFC 3339: ") +
                                    error.what());
    }
  }
  return mt::write_retention_reports(on_store([&] { return service_of(h)->run_retention(at); }));
}

// Works from the inside out: run the pass, shape its report, write the text.
std::string maintenance_vacuum(engine::EngineHandle& h) {
  return written("VacuumReport", vacuum_value(on_store([&] { return service_of(h)->vacuum(); })));
}

std::string maintenance_archive_expired(engine::EngineHandle& h,
                                        const std::optional<std::uint64_t>& window_seconds) {
  // The braces wrap the optional window into the options argument. A window of 0 is still a window
  // given; only an absent value selects the defaults.
  const mt::ArchiveReport report =
      on_store([&] { return service_of(h)->archive_expired({window_seconds}); });
  return written("ArchiveReport", archive_value(report));
}

std::string maintain(engine::EngineHandle& h) {
  // Two clocks are read: the wall clock gives the reported start time, while the steady clock
  // measures the duration, which a clock adjustment during the passes would otherwise distort.
  const base::Instant started_at = base::Instant::now();
  const auto start = std::chrono::steady_clock::now();
  const auto service = service_of(h);
  // The passes are separate store calls. If the vacuum throws, the archive does not run; if the
  // archive throws, the vacuum has already happened but no report of it is returned.
  const mt::VacuumReport vacuum = on_store([&] { return service->vacuum(); });
  const mt::ArchiveReport archive = on_store([&] { return service->archive_expired({}); });
  Object object;
  object.push_back("vacuum", vacuum_value(vacuum));
  object.push_back("archive", archive_value(archive));
  object.push_back("started_at", base::format_rfc3339(started_at));
  // Measured after both passes, so it spans them together and is not the sum of their own elapsed
  // times.
  object.push_back("elapsed_ms", static_cast<std::uint64_t>(mt::elapsed_ms_since(start)));
  return written("MaintenanceReport", Value(std::move(object)));
}

std::string maintenance_prune_audit_chain(engine::EngineHandle& h, const std::string& tenant,
                                          const std::string& before) {
  // Unlike `now` in run_retention, the cutoff has no default: text that does not parse ends the
  // call before anything is pruned.
  base::Instant cutoff;
  try {
    cutoff = base::parse_rfc3339_strict(before);
  } catch (const base::InstantParseError& error) {
    throw engine::EngineError(
        engine::EngineError::Kind::kInvalidArgument,
        std::string("maintenance_prune_audit_chain: `before` must be RFC 3339: ") + error.what());
  }
  return mt::write_prune_report(on_store([&] {
    return service_of(h)->prune_audit_chain(tenant, cutoff);
  }));
}

namespace {

// fn() with the interpreter lock released; a LensServiceError raised by its code token.
template <typename F>
decltype(auto) on_lens_store(engine::EngineHandle& h, F&& fn) {
  // The catch sits outside lens_store_call, so the Python exception is made only after that call's
  // frame has unwound.
  try {
    return lens_store_call(h, std::forward<F>(fn));
  } catch (const store::lens::LensServiceError& error) {
    throw lens_error_to_py(error.code(), error.what());
  }
}

// Opens the lock store inside the callback, so a LensServiceError from opening it is translated
// like one from the operation. The store is only certain to live until fn returns, so fn must
// return values, not references into it.
template <typename F>
decltype(auto) on_locks(engine::EngineHandle& h, F&& fn) {
  return on_lens_store(h, [&]() -> decltype(auto) {
    return std::forward<F>(fn)(*store::lens::lock_store(h.parts().backend));
  });
}

}  // namespace

// ---- the legacy graph migration ----

std::string run_legacy_graph_migration(engine::EngineHandle& h, const std::string& options_json) {
  // Decoding comes before on_lens_store, so bad options are refused without touching the store.
  store::legacy::LegacyMigrationOptions options;
  try {
    options = store::legacy::read_legacy_migration_options(options_json);
  } catch (const base::json::ParseError& error) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string("LegacyMigrationOptions decode: ") + error.what());
  }
  const store::legacy::LegacyMigrationStats stats = on_lens_store(
      h, [&] { return store::run_legacy_graph_migration(h.parts().backend, options); });
  // The stats are held by value and written after the store call has ended.
  return store::legacy::write_legacy_migration_stats(stats);
}

// ---- maintenance locks ----

std::optional<std::string> lock_try_acquire(engine::EngineHandle& h, const std::string& lock_key,
                                            const std::string& locked_by,
                                            std::int32_t timeout_seconds,
                                            const std::optional<std::string>& metadata_json) {
  // Absent metadata stays empty, while the text "null" parses to a JSON null and counts as
  // metadata given.
  std::optional<Value> metadata;
  if (metadata_json) {
    try {
      metadata = base::json::parse(*metadata_json);
    } catch (const base::json::ParseError& error) {
      throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                                std::string("metadata_json decode: ") + error.what());
    }
  }
  // The timeout is passed on as the signed number received, with no range check here. An empty
  // result from the store reaches the caller as none.
  return on_locks(h, [&](store::lens::MaintenanceLockStore& locks) {
    return locks.try_acquire_lock(lock_key, locked_by, timeout_seconds, metadata);
  });
}

// Takes the holder as well as the key, and returns the store's own answer as the bool.
bool lock_release(engine::EngineHandle& h, const std::string& lock_key,
                  const std::string& locked_by) {
  return on_locks(h, [&](store::lens::MaintenanceLockStore& locks) {
    return locks.release_lock(lock_key, locked_by);
  });
}

// Needs only the key, since reading a lock does not depend on who holds it; the store's optional
// text is returned unchanged.
std::optional<std::string> lock_get(engine::EngineHandle& h, const std::string& lock_key) {
  return on_locks(h,
                  [&](store::lens::MaintenanceLockStore& locks) { return locks.get_lock(lock_key); });
}

}  // namespace fenra::py::persist_engine
