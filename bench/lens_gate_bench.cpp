// The lens read API's signed-request gate against its physical limit: the bare hybrid verify
// (Ed25519, then ML-DSA-65 over the empty message and the Ed25519 signature) of the same
// signature with the key record's public keys in hand. The gate adds the header checks, the key
// record lookup in the engine's SQLite directory and the allow-list scan; the ratio
// (bare time / gate time) is what those cost on top of the verify.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/hybrid_signing.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/lens/engine_directory.hpp"
#include "fenra/lens/read_api.hpp"
#include "fenra/records/hybrid_signature.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "lens-core/tests/http_client.hpp"
#include "role/read_api_state.hpp"

namespace {

namespace fs = std::filesystem;

// Compares a request gate with the bare signature check inside it, and loads a real listener, all
// from one set of keys and signatures. The first GateFixture::get() opens an engine on a fresh
// temporary store, registers the engine's own key, signs the empty message and builds the gate.
// BM_ReadApiGate calls the gate directly with the signatures in headers, while BM_BareHybridVerify
// passes the same signatures along with public keys already looked up. BM_ReadApiLoad sends the
// same headers over HTTP to a listener on the same engine.
struct GateFixture {
  fs::path dir;
  std::shared_ptr<const fenra::engine::EngineHandle> engine;
  // All base64 text except key_id: ed and pq are the two signatures, pub_ed and pub_pq the public
  // keys from the directory record.
  std::string key_id, ed, pq, pub_ed, pub_pq;
  fenra::server::http::Layer gate;

  GateFixture() {
    dir = fs::temp_directory_path() / ("lens_gate_bench_" + std::to_string(::getpid()));
    // A directory left under the same process id would bring its old store into this run.
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::setenv("FENRA_DATA_DIR", dir.c_str(), 1);
    ::setenv("FENRA_PERSIST_KEYRING_PATH_OK", "1", 1);
    // Writes a 32-byte seed file of one repeated byte and returns its path. Fixed fills (7 and 8)
    // give the same key pairs on every run.
    auto seed = [&](const char* name, char fill) {
      const fs::path p = dir / name;
      FILE* f = std::fopen(p.c_str(), "wb");
      const std::string bytes(32, fill);
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
      return p.string();
    };
    fenra::engine::EngineConfig c;
    c.dsn = "sqlite:///" + (dir / "store.db").string();
    c.signing_key_id = "node-key";
    c.local_key_id = "node";
    c.local_key_path = seed("ed.seed", 7);
    c.local_pqc_key_id = "node-pqc";
    c.local_pqc_key_path = seed("pqc.seed", 8);
    engine =
        std::make_shared<const fenra::engine::EngineHandle>(fenra::engine::EngineHandle::open(c));
    // A local copy, so replacing the directory here leaves the engine's own services as they are.
    // Registration, signing and the lookup below then all work from this copy.
    fenra::engine::EngineServices services = engine->parts().services;
    services.directory = fenra::lens::engine_directory(*engine);
    key_id = fenra::engine::register_self_federation_key(
        services, [](const std::string&) {}, {"agent", "node", std::nullopt, std::nullopt, {}});
    // Signs the empty message, which is also what the bare benchmark verifies. As the message
    // never varies, this one signature pair serves every request.
    const fenra::records::HybridSignature sig = fenra::engine::sign_hybrid(services, {});
    ed = fenra::base::base64_encode(sig.classical.signature);
    pq = fenra::base::base64_encode(sig.pqc.signature);
    // Must follow the registration, which supplies the record; both the record and its ML-DSA-65
    // key are dereferenced directly.
    const auto record = services.directory->lookup_public_key(key_id);
    pub_ed = record->pubkey_ed25519_base64;
    pub_pq = *record->pubkey_ml_dsa_65_base64;
    fenra::lens::ReadApiState state;
    state.api_root = "/lens/api/v1";
    // The fixture's key stands second in the list, behind an id that does not match.
    state.peer_acl = std::make_shared<const fenra::lens::PeerAcl>(fenra::lens::PeerAcl{
        fenra::lens::PeerAcl::Kind::AllowList, {"steward-aaaaaaaaaa", key_id}});
    state.engine = engine;
    gate = fenra::lens::signed_request_gate(state);
  }
  static GateFixture& get() {
    static GateFixture fixture;
    return fixture;
  }
};

void BM_ReadApiGate(benchmark::State& state) {
  GateFixture& f = GateFixture::get();
  fenra::server::http::Request request;
  request.method = "GET";
  request.path = "/scores";
  request.headers = {{"x-fenra-signing-key-id", f.key_id},
                     {"x-fenra-signature-ed25519", f.ed},
                     {"x-fenra-signature-ml-dsa-65", f.pq}};
  // An empty 200 from the next handler adds almost nothing to the timing, and shows that the gate
  // let the request through.
  const fenra::server::http::Handler next = [](const fenra::server::http::Request&) {
    return fenra::server::http::Response{200, {}, {}};
  };
  for (auto _ : state) {
    const fenra::server::http::Response response = f.gate(request, next);
    if (response.status != 200) state.SkipWithError("gate refused");
    benchmark::DoNotOptimize(response);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadApiGate)->UseRealTime();

void BM_BareHybridVerify(benchmark::State& state) {
  GateFixture& f = GateFixture::get();
  for (auto _ : state) {
    auto outcome = fenra::records::verify_hybrid_signature(
        {}, f.ed, std::string_view(f.pq), f.pub_ed, std::string_view(f.pub_pq),
        fenra::records::HybridPolicy::ed25519_fallback(), std::nullopt);
    benchmark::DoNotOptimize(outcome);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareHybridVerify)->UseRealTime();

// A bounded load test on loopback: 16 clients, 100 signed requests each, one connection per
// request, against a real listener; latency percentiles over all 1600 requests.
void BM_ReadApiLoad(benchmark::State& state) {
  GateFixture& f = GateFixture::get();
  namespace http = fenra::lens::testing_http;
  const std::uint16_t port = http::free_port();
  auto handle = fenra::lens::start_read_api(*f.engine->runtime_share().get(),
                                            {"127.0.0.1", port, false}, {}, f.engine);
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"x-fenra-signing-key-id", f.key_id},
      {"x-fenra-signature-ed25519", f.ed},
      {"x-fenra-signature-ml-dsa-65", f.pq}};
  constexpr int kClients = 16;
  constexpr int kRequests = 100;
  // Gathers the latencies of all passes, in microseconds.
  std::vector<double> all;
  for (auto _ : state) {
    // Each client appends only to its own vector, and the outer one is sized before any thread
    // starts, so no lock is needed.
    std::vector<std::vector<double>> per(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      // c is captured by value because the loop goes on changing it. The references stay valid
      // since the threads are joined within the same pass.
      clients.emplace_back([&, c] {
        for (int i = 0; i < kRequests; ++i) {
          const auto t0 = std::chrono::steady_clock::now();
          const http::Reply r =
              http::request(port, "GET", "/lens/api/v1/calibration_bundles", headers);
          const auto t1 = std::chrono::steady_clock::now();
          // A failed request records no latency; the shortfall in the total is what the check
          // after the loop detects.
          if (r.status != 200) continue;
          per[c].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
      });
    }
    for (auto& t : clients) t.join();
    for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  }
  // Runs before the check, so the listener is shut down on the early return as well.
  fenra::lens::drain_read_api(std::move(handle));
  // Expects 16 * 100 * 1 = 1600 latencies for the single pass. It also guarantees that pct never
  // indexes an empty vector.
  if (all.size() != static_cast<std::size_t>(kClients) * kRequests * state.iterations()) {
    state.SkipWithError("a request failed");
    return;
  }
  std::sort(all.begin(), all.end());
  // Picks a sample by rounded-down rank from the sorted latencies. With 1600 of them, p50 is index
  // 799 (0.50 * 1599 = 799.5) and p95 is index 1519.
  auto pct = [&](double p) { return all[static_cast<std::size_t>(p * (all.size() - 1))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p95_us"] = pct(0.95);
  state.counters["p99_us"] = pct(0.99);
  state.SetItemsProcessed(static_cast<std::int64_t>(all.size()));
}
// Fixing one iteration stops the framework from repeating the whole load to reach its minimum
// time.
BENCHMARK(BM_ReadApiLoad)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
