// Rooting a key against its physical limit: a three-link chain (a node key registered by an
// intermediate, registered by a genesis holder's self-signed record) in a memory directory,
// against bare hybrid verifies (Ed25519, then ML-DSA-65 over the bytes and the Ed25519
// signature) of the same three links. Rooting adds four key lookups, the chain's JSON round
// trip, the subject bindings, three canonicalizations and hashes and the base64 decodes; the
// ratio (bare / rooting time, 1.0 = no overhead) is printed as a counter.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "federation/tests/genesis/seed_documents.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/rooting/root_binding.hpp"
#include "fenra/store/memory/backend.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace {

namespace json = fenra::base::json;
using fenra::federation::genesis::test::HybridMember;
using fenra::federation::genesis::test::SeedDocuments;
using fenra::federation::genesis::test::signed_key_record;
using fenra::records::KeyRecord;

struct Link {
  std::vector<std::uint8_t> message, ed_sig, pq_sig, ed_key, pq_key;
};

std::vector<std::uint8_t> decoded(const std::string& text) {
  return fenra::base::base64_decode(text);
}

struct Fixture {
  SeedDocuments docs;
  fenra::federation::accord::ScopedAccordSeed seed{docs.accord_holder_seed_json(),
                                                   docs.canonical_seed_json()};
  std::shared_ptr<fenra::store::memory::MemoryBackend> backend =
      std::make_shared<fenra::store::memory::MemoryBackend>();
  std::shared_ptr<const fenra::federation::FederationDirectory> directory =
      fenra::store::memory::MemoryDirectory::create(backend);
  HybridMember mid{"mid", 52}, leaf{"leaf", 53};
  std::vector<KeyRecord> records;
  std::vector<Link> links;

  Fixture() {
    // The holder's record goes in whole (an accord-holder record cannot pass a key write here).
    const KeyRecord root = docs.holders[0].record;
    records = {signed_key_record(leaf, mid, "node", {}),
               signed_key_record(mid, docs.a1, "infra:serve", {}), root};
    backend->with_state([&](fenra::store::memory::MemoryState& state) {
      for (const KeyRecord& r : records) state.key_records.insert_or_assign(r.key_id, r);
    });
    for (std::size_t i = 0; i < records.size(); ++i) {
      const KeyRecord& r = records[i];
      const KeyRecord& signer = records[std::min(i + 1, records.size() - 1)];
      const std::string canonical = json::jcs_canonicalize(r.registration_envelope);
      links.push_back({std::vector<std::uint8_t>(canonical.begin(), canonical.end()),
                       decoded(r.scrub_signature_classical), decoded(*r.scrub_signature_pqc),
                       decoded(signer.pubkey_ed25519_base64),
                       decoded(*signer.pubkey_ml_dsa_65_base64)});
    }
  }

  bool bare() const {
    bool all = true;
    for (const Link& l : links) {
      all &= fenra::crypto::ed25519_verify(l.ed_key, l.message, l.ed_sig);
      std::vector<std::uint8_t> bound = l.message;
      bound.insert(bound.end(), l.ed_sig.begin(), l.ed_sig.end());
      all &= fenra::crypto::mldsa65_verify(
          std::span<const std::uint8_t, fenra::crypto::kMlDsa65VerifyingKeyBytes>(l.pq_key.data(),
                                                                                  l.pq_key.size()),
          bound, l.pq_sig);
    }
    return all;
  }
  bool rooted() const {
    return std::holds_alternative<fenra::federation::rooting::Confirmed>(
        fenra::federation::rooting::root_binding(*directory, "leaf",
                                                 records[0].pubkey_ed25519_base64));
  }
};

template <typename F>
double seconds_per_call(F&& f, int calls) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(f());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

void BM_RootBindingAgainstBareVerifies(benchmark::State& state) {
  const Fixture fixture;
  if (!fixture.bare() || !fixture.rooted()) {
    state.SkipWithError("fixture does not verify");
    return;
  }
  double bare = 0, rooted = 0;
  for (auto _ : state) {
    // Interleaved in one run, so both see the same machine state.
    bare += seconds_per_call([&] { return fixture.bare(); }, 20);
    rooted += seconds_per_call([&] { return fixture.rooted(); }, 20);
  }
  state.counters["bare_us"] = bare / static_cast<double>(state.iterations()) * 1e6;
  state.counters["rooting_us"] = rooted / static_cast<double>(state.iterations()) * 1e6;
  state.counters["ratio_bare_over_rooting"] = bare / rooted;
}
BENCHMARK(BM_RootBindingAgainstBareVerifies)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
