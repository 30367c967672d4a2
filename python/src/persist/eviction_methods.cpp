// The storage budget doors: thin calls into the engine's eviction sweeper.

#include "persist/eviction_methods.hpp"

#include <utility>

#include "binding/pending_error.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/eviction_sweeper.hpp"
#include "fenra/engine/storage_budget.hpp"
#include "persist/instant_argument.hpp"

namespace fenra::py::persist_engine {

namespace {

// A shape check's refusal: only unreadable input raises, as LensQueryError with its token.
template <typename F>
bool shape_check(F&& fn) {
  try {
    // A plain false is an answer and passes through as one. The catch below turns just
    // StorageContentionError into the Python error, so an exception of another type leaves this
    // helper unchanged.
    return std::forward<F>(fn)();
  } catch (const engine::StorageContentionError& e) {
    // The readable text comes first and the machine token last: detail "bad field" with token "t"
    // gives "bad field (kind=t)".
    throw PendingError{ExcClass::kLensQueryError, e.detail() + " (kind=" + e.token() + ")"};
  }
}

}  // namespace

std::uint64_t sweep_evictions_once(engine::EngineHandle& h) {
  // The sweep's report is cut down to its row count here.
  return engine::sweep_evictions_once(h).rows_evicted;
}

std::string evict_actor_json(engine::EngineHandle& h, const std::string& attesting_key_id,
                             const std::string& now_iso) {
  // Parsed before the signer check, so a malformed instant is reported even on an engine that has
  // no signer, and nothing has been evicted by then.
  const base::Instant now = instant_argument("evict_actor now_iso", now_iso);
  // Every claim is retracted with a hybrid-signed withdraws: without the LocalSigner nothing is
  // read, and the caller is told what to configure.
  if (!h.parts().local_signer) {
    throw engine::EngineError(
        engine::EngineError::Kind::kInvalidArgument,
        "evict_actor requires a hybrid (Ed25519 + ML-DSA-65) LocalSigner to sign federation-tier "
        "withdraws (VR 5.3.2.4.3.1); none is configured on this engine");
  }
  // Withdraws that failed come back as a count, so a normal return does not prove that each claim
  // was retracted: callers have to read withdraws_failed.
  const engine::EvictActorReport report = engine::evict_actor(h, attesting_key_id, now);
  // Writing a value tree cannot fail: no encode error to report.
  return base::json::write_compact(base::json::Value(base::json::Object{
      {"blobs_evicted", base::json::Value(report.blobs_evicted)},
      {"withdraws_emitted", base::json::Value(report.withdraws_emitted)},
      {"withdraws_failed", base::json::Value(report.withdraws_failed)},
  }));
}

std::uint64_t cache_usage_bytes(engine::EngineHandle& h) { return engine::cache_usage_bytes(h); }

void set_storage_budget_bytes(engine::EngineHandle& h, std::uint64_t budget) {
  // The number is handed on without a range check, zero included. No signed document is involved,
  // unlike install_storage_budget_v1.
  engine::set_storage_budget_bytes(h, budget);
}

std::optional<std::string> get_installed_storage_budget_json(engine::EngineHandle& h,
                                                             const std::string& node_id) {
  // An empty optional is passed on as it is, so the caller can tell that there is no budget to
  // show from a budget's JSON text.
  return engine::get_installed_storage_budget_json(h, node_id);
}

std::uint64_t install_storage_budget_v1(engine::EngineHandle& h, const std::string& wire_json,
                                        const std::string& ed25519_pubkey_base64,
                                        const std::string& ml_dsa_65_pubkey_base64) {
  try {
    // Both public keys go in with the document, and the engine's number is returned unchanged.
    return engine::install_storage_budget_v1(h, wire_json, ed25519_pubkey_base64,
                                             ml_dsa_65_pubkey_base64);
  } catch (const engine::StorageContentionError& e) {
    // Logged before the throw because the Python error keeps the token alone: the full text of the
    // refusal is recorded here and nowhere else in this function.
    base::log::warn("fenra_persist::python", "storage budget install refused",
                    {{"error", e.what()}, {"kind", e.token()}});
    throw PendingError{ExcClass::kValueError, e.token()};
  } catch (const store::StoreError& e) {
    // Caught here so that a store failure takes this conversion and not the one for refusals
    // above.
    throw fountain_error_to_py(e);
  }
}

bool verify_storage_budget_v1(engine::EngineHandle&, const std::string& wire_json,
                              const std::string& ed25519_pubkey_base64,
                              const std::string& ml_dsa_65_pubkey_base64) {
  // Capturing by reference is enough, since shape_check runs the lambda before it returns.
  return shape_check([&] {
    return engine::verify_storage_budget_v1(wire_json, ed25519_pubkey_base64,
                                            ml_dsa_65_pubkey_base64);
  });
}

bool verify_corpus_want_v1(engine::EngineHandle&, const std::string& wire_json,
                           const std::string& ed25519_pubkey_base64,
                           const std::string& ml_dsa_65_pubkey_base64) {
  return shape_check([&] {
    return engine::verify_corpus_want_v1(wire_json, ed25519_pubkey_base64, ml_dsa_65_pubkey_base64);
  });
}

bool storage_budget_supersedes(engine::EngineHandle&, const std::string& candidate_json,
                               const std::string& existing_json) {
  // The order of the arguments carries the meaning: the candidate comes first, and swapping the
  // two asks the opposite question. Either text can be the unreadable one that raises.
  return shape_check(
      [&] { return engine::storage_budget_supersedes(candidate_json, existing_json); });
}

bool corpus_want_admits(engine::EngineHandle&, const std::string& wire_json,
                        const std::string& content_id, std::uint64_t object_bytes) {
  // The size is the caller's statement; no object is opened or measured here.
  return shape_check(
      [&] { return engine::corpus_want_admits(wire_json, content_id, object_bytes); });
}

}  // namespace fenra::py::persist_engine
