// The deferral report and creation ceremony methods of Engine: each decodes its document,
// status word or instant before any store is touched, then runs one operation of the ceremony
// or deferral store of the engine's backend (SQLite, in memory too, or PostgreSQL).

#include "persist/ceremony_methods.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "binding/pending_error.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/engine/lens/lens_service_error.hpp"
#include "fenra/store/agent_records.hpp"
#include "fenra/store/backend.hpp"
#include "persist/document_args.hpp"
#include "persist/instant_argument.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace records = store::agent_records;

// Being [[noreturn]] matters to ceremony_update_status, which dereferences its optional status
// right after the check that calls this. If this could return, that dereference would read an
// empty optional.
[[noreturn]] void refuse(std::string text) {
  throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument, std::move(text));
}

// fn(store) with the interpreter lock released; a store failure as the exception its code token
// names, with its display text.
template <typename Store, typename F>
decltype(auto) on_store(engine::EngineHandle& h, Store (store::Backend::*of)() const, F&& fn) {
  try {
    // The accessor `of` runs inside the lambda, so a failure to open the store passes through the
    // same catch as a failure of the operation. Its result lives until fn has returned, so fn may
    // use the store by reference but must not return a reference into it, which decltype(auto)
    // would pass on unchanged.
    return lens_store_call(
        h, [&]() -> decltype(auto) { return std::forward<F>(fn)(*((*h.parts().backend).*of)()); });
  } catch (const engine::lens::LensServiceError& error) {
    // Only LensServiceError is translated here; other exceptions pass through as they were thrown.
    throw lens_error_to_py(error.code(), error.what());
  }
}

// Naming the accessor here fixes the Store type for on_store, so callers supply only the operation
// on the store.
template <typename F>
decltype(auto) on_deferrals(engine::EngineHandle& h, F&& fn) {
  return on_store(h, &store::Backend::deferrals, std::forward<F>(fn));
}

template <typename F>
decltype(auto) on_ceremonies(engine::EngineHandle& h, F&& fn) {
  return on_store(h, &store::Backend::ceremonies, std::forward<F>(fn));
}

}  // namespace

std::string deferral_record(engine::EngineHandle& h, const std::string& report_json) {
  const auto report = decode("DeferralReport", report_json, records::read_deferral_report);
  // The claim is written after on_deferrals has returned, outside its catch, so an exception from
  // the writer is not turned into a store error.
  return records::write_deferral_claim(
      on_deferrals(h, [&](records::DeferralStore& s) { return s.record_deferral(report); }));
}

std::optional<std::string> deferral_get(engine::EngineHandle& h, const std::string& message_id) {
  const auto report =
      on_deferrals(h, [&](records::DeferralStore& s) { return s.get_deferral(message_id); });
  // Absence is an empty optional, while a store failure has already left as an exception, so None
  // is not confused with a failed read.
  if (!report) return std::nullopt;
  return records::write_deferral_report(*report);
}

std::string deferral_list_active(engine::EngineHandle& h, const std::string& filter_json,
                                 std::int64_t limit) {
  const auto filter = decode("DeferralFilter", filter_json, records::read_deferral_filter);
  // The limit goes to the store as given; no range is checked here, so zero and negative values
  // are the store's to interpret.
  return records::write_deferral_reports(on_deferrals(
      h, [&](records::DeferralStore& s) { return s.list_active_deferrals(filter, limit); }));
}

bool deferral_resolve(engine::EngineHandle& h, const std::string& message_id,
                      const std::string& resolved_at,
                      const std::optional<std::string>& resolution_notes) {
  const base::Instant at = instant_argument("resolved_at", resolved_at);
  // The notes stay optional down to the store, so absent notes remain distinct from an empty
  // string.
  return on_deferrals(h, [&](records::DeferralStore& s) {
    return s.resolve_deferral(message_id, at, resolution_notes);
  });
}

std::string ceremony_record(engine::EngineHandle& h, const std::string& ceremony_json) {
  const auto ceremony = decode("CreationCeremony", ceremony_json, records::read_ceremony);
  return records::write_ceremony_claim(
      on_ceremonies(h, [&](records::CeremonyStore& s) { return s.record_ceremony(ceremony); }));
}

std::optional<std::string> ceremony_get(engine::EngineHandle& h, const std::string& ceremony_id) {
  const auto ceremony =
      on_ceremonies(h, [&](records::CeremonyStore& s) { return s.get_ceremony(ceremony_id); });
  if (!ceremony) return std::nullopt;
  return records::write_ceremony(*ceremony);
}

std::string ceremony_list(engine::EngineHandle& h, const std::string& filter_json,
                          std::int64_t limit) {
  const auto filter = decode("CeremonyFilter", filter_json, records::read_ceremony_filter);
  return records::write_ceremonies(on_ceremonies(
      h, [&](records::CeremonyStore& s) { return s.list_ceremonies(filter, limit); }));
}

bool ceremony_update_status(engine::EngineHandle& h, const std::string& ceremony_id,
                            const std::string& new_status) {
  const auto status = records::parse_ceremony_status(new_status);
  if (!status) {
    // With new_status "done" the text begins "unknown ceremony_status `done`". The list of words
    // is a literal, so it must be changed together with what parse_ceremony_status accepts.
    refuse("unknown ceremony_status `" + new_status +
           "`; expected one of pending|in_progress|completed|failed|revoked");
  }
  // The current status is not consulted here; any rule about which change is allowed has to come
  // from the store.
  return on_ceremonies(
      h, [&](records::CeremonyStore& s) { return s.update_ceremony_status(ceremony_id, *status); });
}

}  // namespace fenra::py::persist_engine
