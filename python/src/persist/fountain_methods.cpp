#include "persist/fountain_methods.hpp"

#include <utility>

#include "binding/pending_error.hpp"
#include "fenra/engine/fountain_content.hpp"
#include "fenra/store/common/store_error.hpp"

namespace fenra::py::persist_engine {

namespace {

template <typename F>
decltype(auto) fountain_call(F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const store::StoreError& error) {
    throw fountain_error_to_py(error);
  }
}

}  // namespace

void put_fountain_content(engine::EngineHandle& h, const std::string& manifest_json,
                          const std::string& symbols_json) {
  fountain_call([&] { engine::put_fountain_content(h, manifest_json, symbols_json); });
}

std::optional<std::string> get_fountain_content(engine::EngineHandle& h,
                                                const std::string& content_id,
                                                const std::string& corpus_kind) {
  return fountain_call([&] { return engine::get_fountain_content(h, content_id, corpus_kind); });
}

std::uint64_t evict_fountain_content_to_tier(engine::EngineHandle& h, const std::string& content_id,
                                             const std::string& corpus_kind,
                                             const std::string& tier) {
  return fountain_call(
      [&] { return engine::evict_fountain_content_to_tier(h, content_id, corpus_kind, tier); });
}

std::uint64_t evict_fountain_content_hard_delete(engine::EngineHandle& h,
                                                 const std::string& content_id,
                                                 const std::string& corpus_kind) {
  return fountain_call(
      [&] { return engine::evict_fountain_content_hard_delete(h, content_id, corpus_kind); });
}

}  // namespace fenra::py::persist_engine
