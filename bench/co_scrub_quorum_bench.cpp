// The accord co-scrub quorum against its physical limit: five seats held by an in-memory
// directory, a registration envelope with three valid hybrid co-signatures, against three bare
// hybrid verifies (Ed25519, then ML-DSA-65 over the bytes and the Ed25519 signature) of the same
// signatures. The quorum adds five key lookups, the subject binding and one canonicalization;
// the ratio (bare / quorum time, 1.0 = no overhead) is printed as a counter.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/federation/accord/co_scrub_quorum.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "fenra/store/memory/backend.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace {

namespace json = fenra::base::json;
using fenra::records::KeyRecord;

// One accord member with both key pairs kept in memory, so the fixture can sign with the private
// halves and the bare side can verify with the public halves directly.
struct Seat {
  std::string key_id;
  fenra::crypto::Ed25519KeyPair ed;
  fenra::crypto::MlDsa65KeyPair pq;
};

// Fills 32 consecutive byte values starting at n * 31 + salt, wrapping modulo 256. For n = 1 and
// salt 0x11 they run from 48 to 79; for n = 5 and salt 0x5a they start at 245 and wrap to 0 after
// 255. The ten seeds used here start at ten different values, so no two keys share a seed, and
// every run gets the same keys.
std::array<std::uint8_t, 32> seed(std::uint8_t n, std::uint8_t salt) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(n * 31 + salt + i);
  return out;
}

struct Fixture {
  // Must stay declared before directory, whose initializer reads it; members are initialized in
  // declaration order.
  std::shared_ptr<fenra::store::memory::MemoryBackend> backend =
      std::make_shared<fenra::store::memory::MemoryBackend>();
  std::shared_ptr<const fenra::federation::FederationDirectory> directory =
      fenra::store::memory::MemoryDirectory::create(backend);
  std::vector<Seat> seats;
  std::vector<std::string> roster;
  KeyRecord candidate;
  std::string message;
  // Entry i belongs to seats[i]. These are the raw bytes that bare() reads, so its time holds no
  // base64 decoding.
  std::vector<std::array<std::vector<std::uint8_t>, 2>> signatures;  // ed, pq per co-signer

  Fixture() {
    for (std::uint8_t i = 0; i < 5; ++i) {
      seats.push_back({"seat-" + std::to_string(i),
                       fenra::crypto::ed25519_keypair_from_seed(seed(i + 1, 0x11)),
                       fenra::crypto::mldsa65_keypair_from_seed(seed(i + 1, 0x5a))});
      KeyRecord key;
      key.key_id = seats.back().key_id;
      key.identity_type = "witness";
      key.algorithm = "hybrid";
      key.pubkey_ed25519_base64 = fenra::base::base64_encode(seats.back().ed.public_key());
      key.pubkey_ml_dsa_65_base64 = fenra::base::base64_encode(seats.back().pq.verifying_key());
      key.registration_envelope = json::Value(json::Object{});
      key.scrub_key_id = key.key_id;
      directory->put_public_key(fenra::records::SignedKeyRecord{key});
      roster.push_back(key.key_id);
    }
    // The candidate itself is not put in the directory; only the five seats are.
    candidate.key_id = "candidate";
    candidate.identity_type = "agent, registry";
    candidate.pubkey_ed25519_base64 = fenra::base::base64_encode(seats[0].ed.public_key());
    // The envelope repeats the candidate's own fields, so the signed content and the record name
    // the same subject. Changing one without the other breaks that match.
    json::Object envelope;
    envelope.push_back("identity_type", json::Value(candidate.identity_type));
    envelope.push_back("key_id", json::Value(candidate.key_id));
    envelope.push_back("pubkey_ed25519_base64", json::Value(candidate.pubkey_ed25519_base64));
    candidate.registration_envelope = json::Value(std::move(envelope));
    // Canonicalized once here and kept, so bare() verifies the exact signed bytes without paying
    // for canonicalization.
    message = json::jcs_canonical_bytes(candidate.registration_envelope);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    // Seats 0 to 2 sign; seats 3 and 4 stay in the roster without a signature.
    for (std::size_t i = 0; i < 3; ++i) {
      const auto ed_sig = seats[i].ed.sign(bytes);
      std::vector<std::uint8_t> bound(bytes.begin(), bytes.end());
      // The ML-DSA-65 half signs the message followed by the 64-byte Ed25519 signature, so a
      // different Ed25519 signature would invalidate it too.
      bound.insert(bound.end(), ed_sig.begin(), ed_sig.end());
      const std::vector<std::uint8_t> pq_sig =
          fenra::crypto::mldsa65_sign(seats[i].pq.signing_key(), bound);
      signatures.push_back({std::vector<std::uint8_t>(ed_sig.begin(), ed_sig.end()), pq_sig});
      fenra::records::ScrubSig scrub;
      scrub.scrub_key_id = seats[i].key_id;
      scrub.scrub_signature_classical = fenra::base::base64_encode(ed_sig);
      scrub.scrub_signature_pqc = fenra::base::base64_encode(pq_sig);
      candidate.additional_scrubs.push_back(scrub);
    }
  }

  // Uses &= rather than &&, so all six verifies run even after one fails and the work per call
  // stays the same. Rebuilding the bound buffer is part of the measured time.
  bool bare() const {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    bool all = true;
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& [ed_sig, pq_sig] = signatures[i];
      all &= fenra::crypto::ed25519_verify(seats[i].ed.public_key(), bytes, ed_sig);
      std::vector<std::uint8_t> bound(bytes.begin(), bytes.end());
      bound.insert(bound.end(), ed_sig.begin(), ed_sig.end());
      all &= fenra::crypto::mldsa65_verify(seats[i].pq.verifying_key(), bound, pq_sig);
    }
    return all;
  }
  // A result that tests false means the quorum was accepted, hence the negation.
  bool quorum() const {
    return !fenra::federation::accord::verify_accord_co_scrub(*directory, candidate, roster);
  }
};

// Mean wall time of one call in seconds; calls must be above zero because it divides the total.
template <typename F>
double seconds_per_call(F&& f, int calls) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(f());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

void BM_CoScrubQuorumAgainstBareVerifies(benchmark::State& state) {
  const Fixture fixture;
  // Both paths must succeed before timing, since a rejection could end early and make the ratio
  // meaningless.
  if (!fixture.bare() || !fixture.quorum()) {
    state.SkipWithError("fixture does not verify");
    return;
  }
  double bare = 0, quorum = 0;
  for (auto _ : state) {
    // Interleaved in one run, so both see the same machine state.
    bare += seconds_per_call([&] { return fixture.bare(); }, 20);
    quorum += seconds_per_call([&] { return fixture.quorum(); }, 20);
  }
  // The sums hold one per-call mean per iteration. A sum of 0.002 s over 10 iterations gives
  // 0.0002 s, shown as 200 us.
  state.counters["bare_us"] = bare / static_cast<double>(state.iterations()) * 1e6;
  state.counters["quorum_us"] = quorum / static_cast<double>(state.iterations()) * 1e6;
  // Both sums cover the same iterations, so the count cancels: 200 us bare against 250 us quorum
  // gives 0.8.
  state.counters["ratio_bare_over_quorum"] = bare / quorum;
}
// Each iteration times 20 calls of each side, so the benchmark's own time column covers 40 calls;
// the per-call figures are in the counters.
BENCHMARK(BM_CoScrubQuorumAgainstBareVerifies)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
