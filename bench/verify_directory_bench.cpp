// The bare limit of a hybrid verification whose keys come from the directory: the signer's two
// public keys read from the federation_keys row with a bare sqlite3 probe, then the hybrid
// verification of the record path with those keys. bench/verify_directory_ratio.py writes the
// case (a node's SQLite file, its key id, a message and its signatures), times the Engine's
// verify_hybrid_via_directory over the same keys from Python, and runs this for the bare side;
// the benchmark is registered only when FENRA_BENCH_VERIFY_CASE names such a case.
//
// Reports the per-call latency percentiles p50_us, p95_us and p99_us as counters.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/records/hybrid_verify.hpp"

namespace {

namespace json = fenra::base::json;

struct Case {
  std::string db;
  std::string key_id;
  std::vector<std::uint8_t> message;
  std::string ed25519_sig;
  std::string ml_dsa_65_sig;
};

Case read_case(const char* path) {
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const json::Value doc = json::parse(text);
  Case c;
  c.db = doc.find("db")->as_string();
  c.key_id = doc.find("key_id")->as_string();
  c.message = fenra::base::base64_decode(doc.find("message_b64")->as_string());
  c.ed25519_sig = doc.find("ed25519_sig_b64")->as_string();
  c.ml_dsa_65_sig = doc.find("ml_dsa_65_sig_b64")->as_string();
  return c;
}

std::string column_text(sqlite3_stmt* stmt, int column) {
  const auto* text = sqlite3_column_text(stmt, column);
  return text ? std::string(reinterpret_cast<const char*>(text),
                            static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))
              : std::string();
}

void BM_BareHybridVerifyWithLookup(benchmark::State& state, const Case& c) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(c.db.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v3(db,
                     "SELECT pubkey_ed25519_base64, pubkey_ml_dsa_65_base64 FROM federation_keys "
                     "WHERE key_id = ?1",
                     -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    sqlite3_bind_text(stmt, 1, c.key_id.data(), static_cast<int>(c.key_id.size()),
                      SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) != SQLITE_ROW) {
      state.SkipWithError("key missing");
      break;
    }
    const std::string ed_key = column_text(stmt, 0);
    const std::string ml_key = column_text(stmt, 1);
    sqlite3_reset(stmt);
    benchmark::DoNotOptimize(fenra::records::verify_hybrid_signature(
        c.message, c.ed25519_sig, std::string_view(c.ml_dsa_65_sig), ed_key,
        std::string_view(ml_key), fenra::records::HybridPolicy::strict(), std::nullopt));
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p95_us"] = at(0.95);
  state.counters["p99_us"] = at(0.99);
  state.SetItemsProcessed(state.iterations());
}

const bool kRegistered = [] {
  const char* path = std::getenv("FENRA_BENCH_VERIFY_CASE");
  if (path == nullptr) return false;
  benchmark::RegisterBenchmark("BM_BareHybridVerifyWithLookup", BM_BareHybridVerifyWithLookup,
                               read_case(path));
  return true;
}();

}  // namespace
