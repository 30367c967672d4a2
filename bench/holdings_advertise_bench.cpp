// Holdings advertisement of one drain's pages of signed community membership widenings, against
// the physical limit of the same work: the SHA-256 of each row's wire bytes, already written.
// `ratio` is the advertisement's throughput over the limit's (rows per second), both measured on
// the same rows in the same run; the gap is the codec's write, its UTF-8 check, the seen-set
// insert and the list append.
#include <benchmark/benchmark.h>

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/replication/bridge_codecs.hpp"
#include "fenra/edge/replication/holdings.hpp"

namespace {

namespace replication = fenra::edge::replication;
using fenra::records::SignedCommunityMembershipWidening;

constexpr int kRows = 1000;

std::vector<SignedCommunityMembershipWidening> rows() {
  std::vector<SignedCommunityMembershipWidening> out;
  for (int i = 0; i < kRows; ++i) {
    SignedCommunityMembershipWidening row;
    auto& w = row.community_membership_widening;
    w.community_key_id = "community-" + std::to_string(i % 17);
    w.member_key_id = "member-" + std::to_string(i) + "-abcdefghij";
    w.joined_at = fenra::base::Instant::from_unix_nanos(1'767'225'600'000'000'000 + i * 1'000'123);
    w.effective_at = w.joined_at;
    w.role = "member";
    w.persist_row_hash = std::string(64, 'a');
    row.authority_key_id = "founder-abcdefghij";
    row.scrub_signature_classical = std::string(88, 'S');
    row.scrub_signature_pqc = std::string(4412, 'P');
    out.push_back(std::move(row));
  }
  return out;
}

void BM_AdvertiseAgainstBareDigests(benchmark::State& state) {
  const auto page = rows();
  std::vector<std::string> written;
  for (const auto& row : page) written.push_back(replication::wire_bytes(row));
  using Clock = std::chrono::steady_clock;
  Clock::duration advertise_total{};
  Clock::duration bare_total{};
  for (auto _ : state) {
    std::vector<replication::HoldingEntry> list;
    replication::SeenSet seen;
    const auto started = Clock::now();
    replication::advertise_since({}, std::span<const SignedCommunityMembershipWidening>(page),
                                 nullptr, nullptr, list, seen);
    const auto advertised = Clock::now();
    std::size_t sum = 0;
    for (const std::string& bytes : written) {
      const auto digest = fenra::crypto::sha256(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      sum += digest[0];
    }
    benchmark::DoNotOptimize(sum);
    const auto bare_done = Clock::now();
    if (list.size() != page.size()) state.SkipWithError("a row was not advertised");
    advertise_total += advertised - started;
    bare_total += bare_done - advertised;
    state.SetIterationTime(std::chrono::duration<double>(advertised - started).count());
  }
  const double n = static_cast<double>(state.iterations()) * kRows;
  const double advertise_seconds = std::chrono::duration<double>(advertise_total).count();
  const double bare_seconds = std::chrono::duration<double>(bare_total).count();
  state.counters["advertised_rows_per_s"] = n / advertise_seconds;
  state.counters["bare_digests_per_s"] = n / bare_seconds;
  state.counters["ratio"] = bare_seconds / advertise_seconds;
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_AdvertiseAgainstBareDigests)
    ->Iterations(200)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
