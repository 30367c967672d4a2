// lookup_public_key through the directory ops proxy and the engine's directory capsule, against
// the same call on the SQLite directory directly, on the shared key store with 8 reader threads,
// in one run. The proxied call adds what crossing the capsule costs: the op's JSON, the task's
// hand-off to the engine runtime's pool, the result's JSON both ways and the wake-up of the
// waiting caller. The ratio of the two items-per-second figures is the one to read.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/key_store_fixture.hpp"
#include "fenra/engine/capsules.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/federation/capsule/directory_ops_proxy.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"

namespace {

using namespace fenra::bench;

// The directory behind a capsule, an executor over a runtime of its own, and the proxy.
class Proxied {
 public:
  static Proxied& get() {
    static Proxied proxied;
    return proxied;
  }
  const fenra::federation::FederationDirectory& proxy() const { return *proxy_; }
  const fenra::federation::FederationDirectory& direct() const { return *direct_; }

 private:
  Proxied() {
    namespace capsules = fenra::engine::capsules;
    direct_ = sqlite::SqliteDirectory::create(KeyStore::get().shared());
    directory_ = capsules::new_directory_handle(direct_);
    executor_ = capsules::new_executor_handle(fenra::engine::RuntimeHold::adopt(
        std::make_unique<fenra::engine::Runtime>(fenra::engine::RuntimeOptions{})));
    auto executor = std::make_shared<fenra::federation::capsule::AsyncExecutorHandle>();
    executor->data = executor_->data;
    executor->vtable = static_cast<const FenraExecutorTable*>(executor_->vtable);
    proxy_ = fenra::federation::capsule::directory_ops_proxy_from_capsule(
        directory_->data, static_cast<const FenraOpsTable*>(directory_->vtable),
        std::move(executor));
  }
  // Kept for the process's life: the runtime's threads end with it.
  std::shared_ptr<const fenra::federation::FederationDirectory> direct_;
  FenraCapsuleHandle* directory_ = nullptr;
  FenraCapsuleHandle* executor_ = nullptr;
  std::shared_ptr<const fenra::federation::FederationDirectory> proxy_;
};

template <bool kThroughCapsule>
void BM_LookupPublicKey(benchmark::State& state) {
  const fenra::federation::FederationDirectory& directory =
      kThroughCapsule ? Proxied::get().proxy() : Proxied::get().direct();
  std::uint64_t i = static_cast<std::uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    auto record = directory.lookup_public_key(key_id(i++ * 31));
    if (!record) state.SkipWithError("key missing");
    benchmark::DoNotOptimize(record);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupPublicKey<false>)
    ->Name("BM_LookupPublicKeyDirect")
    ->Threads(kReaders)
    ->UseRealTime();
BENCHMARK(BM_LookupPublicKey<true>)
    ->Name("BM_LookupPublicKeyThroughCapsule")
    ->Threads(kReaders)
    ->UseRealTime();

}  // namespace
