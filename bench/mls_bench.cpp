// Cohort-group MLS costs by group size on suite 0x004D (X-Wing): a committer adding one member
// (Commit plus Welcome), the joiner processing that Welcome, a self-update commit, and a member
// processing a received commit. Groups of 2 to 64 members.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fenra/edge/mls/group.hpp"

namespace {

using namespace fenra::edge::mls;
constexpr std::uint16_t kSuite = 0x004D;

MemberIdentity member(int i) {
  MemberIdentity who;
  const std::string name = "member-" + std::to_string(i);
  who.identity.assign(name.begin(), name.end());
  who.signature_private_key.assign(32, static_cast<std::uint8_t>(i + 1));
  return who;
}

// A committer and one other member in a group of `size`, both kept at the current epoch.
struct Fixture {
  Group committer;
  Group receiver;
};

// One fixture per benchmark and size: a discarded commit still uses up a generation of the
// committer's handshake ratchet, so benchmarks do not share committers.
Fixture& fixture(int size, int bench) {
  static std::map<std::pair<int, int>, std::unique_ptr<Fixture>> cache;
  auto& slot = cache[{size, bench}];
  if (slot) return *slot;
  Group a = Group::create(kSuite, std::vector<std::uint8_t>{'b', 'e', 'n', 'c', 'h'}, member(0));
  const KeyPackageBundle rkp = make_key_package(kSuite, member(1));
  const CommitOutput first = a.commit({rkp.message}, {});
  a.merge_pending_commit();
  Group r = Group::join(*first.welcome, rkp);
  for (int i = 2; i < size; ++i) {
    const CommitOutput out = a.commit({make_key_package(kSuite, member(i)).message}, {});
    a.merge_pending_commit();
    r.process(out.commit);
    r.merge_staged_commit();
  }
  slot = std::make_unique<Fixture>(Fixture{std::move(a), std::move(r)});
  return *slot;
}

void BM_MlsCommitAddWithWelcome(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)), 0);
  const KeyPackageBundle kp = make_key_package(kSuite, member(1000));
  for (auto _ : state) {
    CommitOutput out = f.committer.commit({kp.message}, {});
    benchmark::DoNotOptimize(out);
    f.committer.clear_pending_commit();
  }
}

void BM_MlsJoinFromWelcome(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)), 1);
  const KeyPackageBundle kp = make_key_package(kSuite, member(1000));
  const CommitOutput out = f.committer.commit({kp.message}, {});
  f.committer.clear_pending_commit();
  for (auto _ : state) {
    Group joined = Group::join(*out.welcome, kp);
    benchmark::DoNotOptimize(joined);
  }
}

void BM_MlsSelfUpdateCommit(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)), 2);
  for (auto _ : state) {
    CommitOutput out = f.committer.commit({}, {});
    benchmark::DoNotOptimize(out);
    f.committer.clear_pending_commit();
  }
}

void BM_MlsProcessCommit(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)), 3);
  const CommitOutput out = f.committer.commit({}, {});
  f.committer.clear_pending_commit();
  // Decrypting uses up the commit's ratchet generation, so each round starts from the saved
  // receiver (loading it is not timed).
  const std::vector<std::uint8_t> saved = f.receiver.save();
  for (auto _ : state) {
    state.PauseTiming();
    Group r = Group::load(saved);
    state.ResumeTiming();
    Received got = r.process(out.commit);
    benchmark::DoNotOptimize(got);
  }
}

#define MLS_SIZES ->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_MlsCommitAddWithWelcome) MLS_SIZES;
BENCHMARK(BM_MlsJoinFromWelcome) MLS_SIZES;
BENCHMARK(BM_MlsSelfUpdateCommit) MLS_SIZES;
BENCHMARK(BM_MlsProcessCommit) MLS_SIZES;

}  // namespace
