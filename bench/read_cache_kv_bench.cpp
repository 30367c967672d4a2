// The engine's read cache and encrypted key-value store against their bare work, same run:
//   BM_ReadCacheHit            a scoring-factor request answered from the cache: its key built
//                              (filter, scope and key digests) and the hit;
//   BM_BareDigestAndLockedFind one SHA-256 over the same key material and a lookup in a
//                              mutex-guarded hash map of as many entries: the floor of a hit;
//   BM_EncryptedKvGet          a get of a 256-byte value from a store file;
//   BM_BareKvGet               the same get's bare work: the two HMAC-SHA3-256 blinds, the
//                              value key's HKDF-SHA3-256, the SQLite point read by a prepared
//                              statement and the XChaCha20-Poly1305 open.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "fenra/crypto/aead.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/kdf.hpp"
#include "fenra/engine/cache/read_cache.hpp"
#include "fenra/engine/kv/encrypted_kv.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace {

namespace cache = fenra::engine::cache;
namespace kv = fenra::engine::kv;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

const std::vector<std::string> kAgents = {"agent-hash-0001", "agent-hash-0002", "agent-hash-0003"};
constexpr int kEntries = 512;

fenra::store::read_query::CallerScope scope() {
  fenra::store::read_query::CallerScope::Authenticated a;
  a.identity_key_id = "identity-key";
  a.occurrence_key_id = "occurrence-key";
  a.family_key_ids = {"family-1"};
  a.community_key_ids = {"community-1"};
  a.self_key_ids = {"identity-key", "occurrence-key"};
  return fenra::store::read_query::CallerScope::of(std::move(a));
}

void BM_ReadCacheHit(benchmark::State& state) {
  cache::ReadCache c;
  const auto s = scope();
  for (int i = 0; i < kEntries; ++i) {
    c.put(cache::scoring_factors_key(kAgents, {0, 3'600'000}, std::nullopt, s, i, 3600s),
          std::make_shared<const int>(i), 64);
  }
  for (auto _ : state) {
    const auto key = cache::scoring_factors_key(kAgents, {0, 3'600'000}, std::nullopt, s, 7, 3600s);
    auto hit = c.get(key);
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_ReadCacheHit);

struct DigestHash {
  std::size_t operator()(const cache::Digest& d) const noexcept {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

void BM_BareDigestAndLockedFind(benchmark::State& state) {
  // The key material a hit digests: agents, window, watermark and the scope's fields.
  std::string material;
  for (const auto& a : kAgents) material += a;
  material += std::string(40, 'w') + "identity-keyfamily-1community-1occurrence-keyidentity-key";
  const Bytes bytes(material.begin(), material.end());
  std::mutex m;
  std::unordered_map<cache::Digest, std::shared_ptr<const int>, DigestHash> map;
  for (int i = 0; i < kEntries; ++i) {
    Bytes b = bytes;
    b.push_back(static_cast<std::uint8_t>(i));
    b.push_back(static_cast<std::uint8_t>(i >> 8));
    map.emplace(fenra::crypto::sha256(b), std::make_shared<const int>(i));
  }
  for (auto _ : state) {
    const cache::Digest d = fenra::crypto::sha256(bytes);
    std::lock_guard lock(m);
    auto it = map.find(d);
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_BareDigestAndLockedFind);


struct KvFile {
  std::string path;
  KvFile() {
    path = (std::filesystem::temp_directory_path() /
            ("kv_bench_" + std::to_string(::getpid()) + ".db"))
               .string();
    std::filesystem::remove(path);
  }
  ~KvFile() {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  }
};

const Bytes kValue(256, 0x5a);
const std::string kNs = "mls/room-0001/state";
const std::string kKey = "epoch-0000000042";

void BM_EncryptedKvGet(benchmark::State& state) {
  KvFile file;
  auto store = kv::EncryptedKv::open(kv::open_kv_file(file.path), kv::bytes_of("bench secret"));
  for (int i = 0; i < kEntries; ++i) {
    store->put(kv::bytes_of(kNs), kv::bytes_of("epoch-" + std::to_string(i)), kValue);
  }
  store->put(kv::bytes_of(kNs), kv::bytes_of(kKey), kValue);
  for (auto _ : state) {
    auto value = store->get(kv::bytes_of(kNs), kv::bytes_of(kKey));
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_EncryptedKvGet);

void BM_BareKvGet(benchmark::State& state) {
  KvFile file;
  // The rows written by the store itself, read back bare.
  auto store = kv::EncryptedKv::open(kv::open_kv_file(file.path), kv::bytes_of("bench secret"));
  for (int i = 0; i < kEntries; ++i) {
    store->put(kv::bytes_of(kNs), kv::bytes_of("epoch-" + std::to_string(i)), kValue);
  }
  store->put(kv::bytes_of(kNs), kv::bytes_of(kKey), kValue);
  const std::array<std::uint8_t, 32> blind_key{1};
  const std::array<std::uint8_t, 32> root_key{2};
  const std::array<std::uint8_t, 32> value_key{3};
  Bytes nonce(24, 4);
  const Bytes sealed = fenra::crypto::xchacha20poly1305_seal(
      value_key, fenra::crypto::XChaCha20Poly1305Nonce(nonce.data(), 24), kValue);
  auto db = fenra::store::sqlite::Connection::open(
      file.path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  sqlite3_busy_timeout(db.handle(), 10'000);
  // One row with the blinds this loop computes, so the point read finds it.
  const Bytes joined = [] {
    Bytes j(kNs.begin(), kNs.end());
    j.insert(j.end(), kKey.begin(), kKey.end());
    return j;
  }();
  const auto ns_blind = fenra::crypto::hmac_sha3_256(blind_key, kv::bytes_of(kNs));
  const auto key_blind = fenra::crypto::hmac_sha3_256(blind_key, joined);
  db.prepare("INSERT INTO encrypted_kv VALUES (?1, ?2, ?3, ?4, ?3, ?4)")
      .bind_blob(1, ns_blind)
      .bind_blob(2, key_blind)
      .bind_blob(3, nonce)
      .bind_blob(4, sealed)
      .run();
  for (auto _ : state) {
    const auto nb = fenra::crypto::hmac_sha3_256(blind_key, kv::bytes_of(kNs));
    const auto kb = fenra::crypto::hmac_sha3_256(blind_key, joined);
    const Bytes vk = fenra::crypto::hkdf_sha3_256(kv::bytes_of(kNs), root_key,
                                                  kv::bytes_of("fenra-persist/encrypted-kv/value/v1"), 32);
    benchmark::DoNotOptimize(vk);
    auto st = db.prepare("SELECT nonce, value_ct FROM encrypted_kv WHERE ns_blind = ?1 AND key_blind = ?2");
    st.bind_blob(1, nb).bind_blob(2, kb);
    st.step();
    const Bytes n = st.column_blob(0);
    const Bytes ct = st.column_blob(1);
    auto plain = fenra::crypto::xchacha20poly1305_open(
        value_key, fenra::crypto::XChaCha20Poly1305Nonce(n.data(), 24), ct);
    benchmark::DoNotOptimize(plain);
  }
}
BENCHMARK(BM_BareKvGet);

}  // namespace
