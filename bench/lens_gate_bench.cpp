// The lens read API's signed-request gate against its physical limit: the bare hybrid verify
// (Ed25519, then ML-DSA-65 over the empty message and the Ed25519 signature) of the same
// signature with the key record's public keys in hand. The gate adds the header checks, the key
// record lookup in the engine's SQLite directory and the allow-list scan; the ratio
// (bare time / gate time) is what those cost on top of the verify.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "fenra/base/encoding.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/hybrid_signing.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/lens/engine_directory.hpp"
#include "fenra/records/hybrid_signature.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "role/read_api_state.hpp"

namespace {

namespace fs = std::filesystem;

struct GateFixture {
  fs::path dir;
  std::shared_ptr<const fenra::engine::EngineHandle> engine;
  std::string key_id, ed, pq, pub_ed, pub_pq;
  fenra::server::http::Layer gate;

  GateFixture() {
    dir = fs::temp_directory_path() / ("lens_gate_bench_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::setenv("FENRA_DATA_DIR", dir.c_str(), 1);
    ::setenv("FENRA_PERSIST_KEYRING_PATH_OK", "1", 1);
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
    engine = std::make_shared<const fenra::engine::EngineHandle>(
        fenra::engine::EngineHandle::open(c));
    fenra::engine::EngineServices services = engine->parts().services;
    services.directory = fenra::lens::engine_directory(*engine);
    key_id = fenra::engine::register_self_federation_key(
        services, [](const std::string&) {}, {"agent", "node", std::nullopt, std::nullopt, {}});
    const fenra::records::HybridSignature sig = fenra::engine::sign_hybrid(services, {});
    ed = fenra::base::base64_encode(sig.classical.signature);
    pq = fenra::base::base64_encode(sig.pqc.signature);
    const auto record = services.directory->lookup_public_key(key_id);
    pub_ed = record->pubkey_ed25519_base64;
    pub_pq = *record->pubkey_ml_dsa_65_base64;
    fenra::lens::ReadApiState state;
    state.api_root = "/lens/api/v1";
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

}  // namespace
