// The boot stretch after the canonical prime: the swarm runtime's one composition per process,
// the scheduler's bound from the folded load ceiling, and the serving marker's write or
// withholding.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

#include "compose/boot_rest.hpp"
#include "compose/swarm_compose.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/server/adapter.hpp"
#include "loops/swarm/node_swarm.hpp"
#include "loops/swarm/swarm_runtime.hpp"
#include "fenra/testing/eventually.hpp"
#include "fenra/testing/temp_dir.hpp"

namespace fenra::server::compose {
namespace {

namespace fs = std::filesystem;
namespace log = base::log;
using node::config_plane::MeshConfigFold;
using node::config_plane::MeshConfigSetting;

// Matches a substring of the event's message only. Values attached as fields are not searched, so
// a test that needs one goes through field() instead.
bool logged(const log::Capture& capture, std::string_view text) {
  for (const log::Event& e : capture.events()) {
    if (e.message.find(text) != std::string::npos) return true;
  }
  return false;
}

// Needs the whole message to be equal, unlike logged(), and returns the value from the first event
// that has both that message and the named field. An event with the right message but without the
// field is passed over and the search goes on. nullopt therefore means either no such event or no
// such field.
std::optional<std::string> field(const log::Capture& capture, std::string_view message,
                                 std::string_view name) {
  for (const log::Event& e : capture.events()) {
    if (e.message != message) continue;
    for (const log::EventField& f : e.fields) {
      if (f.name == name) return f.value;
    }
  }
  return std::nullopt;
}

// An empty ceiling gives a fold that exists but holds no settings. That differs from having no
// fold at all, which the tests write as std::nullopt; both cases matter to the default.
MeshConfigFold fold_with_ceiling(std::optional<std::int64_t> ceiling) {
  MeshConfigFold fold;
  if (ceiling) {
    MeshConfigSetting s;
    s.key = 11;  // load.ceiling
    s.effective = *ceiling;
    fold.settings.push_back(s);
  }
  return fold;
}

TEST(BootScheduler, TheFoldedCeilingIsClampedAndDefaultsTo64) {
  struct Case {
    std::optional<MeshConfigFold> fold;
    std::size_t permits;
  };
  // The two ends are pinned from outside the range: 0 is raised to 1, so the scheduler can still
  // run something, and 5000 is cut to 4096. 200 lies between them and passes through unchanged.
  const std::vector<Case> cases = {
      {fold_with_ceiling(0), 1},
      {fold_with_ceiling(5000), 4096},
      {fold_with_ceiling(200), 200},
      {fold_with_ceiling(std::nullopt), 64},  // a fold without the key
      {std::nullopt, 64},                     // the plane could not be read
  };
  for (const Case& c : cases) EXPECT_EQ(node::config_plane::load_ceiling_permits(c.fold), c.permits);
}

// The return value tells the caller whether anything moved: nullopt when the folded ceiling equals
// the one in force, the new ceiling otherwise. The unchanged case must also stay silent in the
// log.
TEST(BootScheduler, TheWatcherMovesThePermitsOnlyWhenTheCeilingChanges) {
  adapter::BackgroundBound bound(64);
  log::Capture capture;
  EXPECT_EQ(node::config_plane::follow_load_ceiling(bound, fold_with_ceiling(64), 64), std::nullopt);
  EXPECT_FALSE(logged(capture, "background concurrency ceiling changed"));

  // Two permits are in use when the ceiling drops to 8: only free permits are withdrawn.
  ASSERT_TRUE(bound.try_acquire());
  ASSERT_TRUE(bound.try_acquire());
  // Traced: 64 permits are granted, 2 are held and 62 are free. Reaching 8 means withdrawing 56 of
  // the free ones, which leaves 6 free and 2 held, so granted is 8 while both holders keep theirs.
  EXPECT_EQ(node::config_plane::follow_load_ceiling(bound, fold_with_ceiling(8), 64), 8u);
  EXPECT_EQ(bound.granted_permits(), 8u);
  EXPECT_EQ(bound.free_permits(), 6u);
  EXPECT_EQ(field(capture, "background concurrency ceiling changed (load.ceiling)", "from"), "64");
  EXPECT_EQ(field(capture, "background concurrency ceiling changed (load.ceiling)", "to"), "8");
}

TEST(BootMeshConfig, AnUnreadablePlaneFoldsToNothingWithAWarning) {
  log::Capture capture;
  // A reading is either an error text or a plane. Passing a string takes the failure branch: no
  // fold comes back, and the text reappears in the warning's error field, with the second argument
  // as the prefix of the message.
  EXPECT_EQ(node::config_plane::fold_mesh_config(std::string("store closed"), "mesh-config consumers primed"),
            std::nullopt);
  EXPECT_EQ(field(capture, "mesh-config consumers primed: the mesh configuration could not be read",
                  "error"),
            "store closed");

  // A plane with an unreadable root is still used: the ceiling of 12 that was folded stands, and
  // the gap is only reported. Dropping the fold here would push the scheduler back to the default
  // of 64.
  node::config_plane::MeshConfigPlane plane;
  plane.fold = fold_with_ceiling(12);
  plane.fold.unreadable_roots = {"root-b"};
  const auto fold = node::config_plane::fold_mesh_config(plane, "mesh-config consumers primed");
  ASSERT_TRUE(fold.has_value());
  EXPECT_EQ(node::config_plane::load_ceiling_permits(fold), 12u);
  EXPECT_TRUE(logged(capture, "partial read"));
}

TEST(BootMeshConfig, TheConsumerKeepsTheFoldCurrentAndTheWatcherFollowsItsCeiling) {
  // Declared before the consumers so that it is destroyed after them; their loops run on it. The
  // read counter below needs the same order, because the read callback holds it by reference.
  engine::Runtime runtime;
  // Atomic because reads after the prime can come from the runtime's threads while the test's own
  // thread is running.
  std::atomic<int> reads{0};
  // The first read (the prime) finds no rows; every later one a ceiling of 8.
  auto read = [&reads]() -> node::config_plane::MeshConfigReading {
    node::config_plane::MeshConfigPlane plane;
    // The post-increment makes only the first call see 0, so the prime yields 64 and each later
    // read yields 8. The ceiling then never moves again, which keeps the checks below stable.
    plane.fold = fold_with_ceiling(reads++ == 0 ? 64 : 8);
    return plane;
  };
  log::Capture capture;
  // The 20 ms period makes the second read come soon after the prime, so the drop to 8 can be
  // awaited without a long test.
  auto consumers = MeshConfigConsumers::start(runtime, read, std::chrono::milliseconds(20));
  // The starting bound is read from the log and not from the scheduler, since the watcher may
  // already have lowered the permits by the time this line runs.
  EXPECT_EQ(field(capture, "background scheduler bound (load.ceiling)", "max_concurrent_tasks"),
            "64");
  test_support::eventually([&] { return consumers->scheduler()->granted_permits() == 8; });
  // Repeats the awaited condition so that a wait that ran out fails here and prints the permit
  // count it got stuck at.
  EXPECT_EQ(consumers->scheduler()->granted_permits(), 8u);
  EXPECT_EQ(node::config_plane::load_ceiling_permits(consumers->folded()->latest()), 8u);
  std::vector<std::string> steps;
  // Teardown hands over each step's name with a future that becomes ready when that step has
  // ended. The callback waits before it records the name, so the list below pins the order as well
  // as the names: the consumer that feeds the fold first, then the watcher that follows it.
  consumers->teardown([&](const std::string& step, const std::shared_future<void>& done) {
    EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << step;
    steps.push_back(step);
  });
  EXPECT_EQ(steps, (std::vector<std::string>{"mesh-config consumer", "load.ceiling watcher"}));
}

using test_support::TempDir;

// A path that cannot be opened reads as an empty string, so a caller searching the text simply
// finds nothing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(BootMarker, ALiveSiblingWithholdsTheMarkerAndAnyOtherReadWritesIt) {
  TempDir dir;
  log::Capture capture;
  node::serve_marker::Present alive;
  alive.pid_alive = true;
  const config::SocketAddress read_api = config::SocketAddress::parse("127.0.0.1:65535")->next_port();
  EXPECT_FALSE(write_boot_marker(alive, dir.path(), read_api, "key-a"));
  EXPECT_TRUE(logged(capture, "serve marker withheld \u2014 the previous serve on this home is "
                              "still running; its marker stands until it stops (FenraServer#568)"));
  // Withholding must leave the directory untouched. This has to be checked before the loop below
  // writes its first marker.
  EXPECT_TRUE(fs::is_empty(dir.path()));

  node::serve_marker::Present dead;
  dead.pid_alive = false;
  for (const node::serve_marker::PreviousServe& previous :
       {node::serve_marker::PreviousServe(node::serve_marker::Absent{}), node::serve_marker::PreviousServe(dead)}) {
    // Both readings use the same directory, so the second write happens with the first marker
    // already in place and must still succeed.
    EXPECT_TRUE(write_boot_marker(previous, dir.path(), read_api, "key-a"));
    // The top port saturates: the read API of a node listening on 65535 is 65535 as well.
    bool found = false;
    // Looks through each entry of the directory, so the test does not depend on the marker's file
    // name.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      found = found || slurp(entry.path()).find("127.0.0.1:65535") != std::string::npos;
    }
    EXPECT_TRUE(found);
  }

  // A data directory that is a file: the write fails, is logged, and the flag stays down.
  const fs::path blocked = dir.path() / "blocked";
  // The temporary stream closes at the end of this statement, so the file exists on disk before
  // the write is tried. It is created only after the loop above has finished scanning the
  // directory.
  std::ofstream(blocked) << "x";
  EXPECT_FALSE(write_boot_marker(node::serve_marker::Absent{}, blocked, read_api, "key-a"));
  EXPECT_TRUE(logged(capture, "could not write the serve marker"));
}

// A composition whose start and install are counted, over a slot of its own.
struct Fixture {
  // Each composition receives a pointer to this slot, and its callbacks capture the fixture, so
  // the fixture must outlive the compositions made from it.
  loops::swarm::SwarmSlot slot;
  int started = 0;
  std::vector<std::shared_ptr<loops::swarm::SwarmRuntime>> installed;
  // Cohort sizes in the order of the start calls; back() is the latest start.
  std::vector<std::size_t> cohorts;

  // Holds nothing, so a runtime started here has no content to advertise, and NoSend would discard
  // a claim in any case. The tests are about composition, not about traffic.
  class NoHoldings final : public loops::swarm::FountainHoldingsSource {
   public:
    std::vector<loops::swarm::HeldContent> list() override { return {}; }
  };
  class NoSend final : public loops::swarm::ClaimTransport {
   public:
    void send(const std::string&, const std::vector<std::uint8_t>&) override {}
  };

  // Returns a fresh value each time over the one shared slot, which is how a test plays several
  // serves of the same process.
  SwarmComposition composition(bool lens_store, bool reticulum) {
    SwarmComposition c;
    c.lens_store = lens_store;
    c.has_reticulum = reticulum;
    c.slot = &slot;
    c.resolve_cohort = [] { return std::vector<std::string>{"peer-1", "peer-2"}; };
    // Counts the call and records the cohort size before starting a real runtime. The runtime's
    // own cohort callback keeps a copy of the list, so it does not depend on this parameter's
    // lifetime.
    c.start = [this](std::vector<std::string> cohort) {
      ++started;
      cohorts.push_back(cohort.size());
      return loops::swarm::SwarmRuntime::start({}, std::make_shared<NoHoldings>(),
                                        std::make_shared<NoSend>(),
                                        [cohort] { return cohort; }, "self", nullptr, {});
    };
    c.install = [this](const std::shared_ptr<loops::swarm::SwarmRuntime>& r) { installed.push_back(r); };
    return c;
  }
};

TEST(BootSwarm, OneRuntimePerProcessAndNoneWithoutLensStoreOrTransport) {
  Fixture f;
  log::Capture capture;
  EXPECT_EQ(compose_swarm_runtime(f.composition(false, true)), nullptr);
  EXPECT_TRUE(capture.events().empty());  // the lens-store report comes later, once
  EXPECT_EQ(compose_swarm_runtime(f.composition(true, false)), nullptr);
  EXPECT_TRUE(logged(capture, "Edge has no Reticulum transport \u2014 holonomic swarm runtime not "
                              "started"));
  EXPECT_EQ(f.started, 0);

  // The cohort_peers value of 2 checked below comes from the two names that resolve_cohort
  // returns.
  const auto first = compose_swarm_runtime(f.composition(true, true));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(field(capture,
                  "holonomic swarm runtime started + installed on the shared Edge (publisher "
                  "advertises held fountain content; converger acts on peers' claims via edge "
                  "dispatch)",
                  "cohort_peers"),
            "2");
  // A second serve of the process reuses the held runtime and starts none.
  const auto second = compose_swarm_runtime(f.composition(true, true));
  EXPECT_EQ(second, first);
  // The start count stays at 1 while the install list grows to two entries: reuse skips the start
  // but not the install, because a new Edge needs its own route to the runtime.
  EXPECT_EQ(f.started, 1);
  // The second serve's Edge is routed to the same runtime.
  EXPECT_EQ(f.installed, (std::vector<std::shared_ptr<loops::swarm::SwarmRuntime>>{first, first}));
  EXPECT_TRUE(logged(capture, "holonomic swarm runtime already composed"));
  // One shutdown is enough, as both pointers name the same runtime. The slot and the install list
  // still hold it at this point.
  first->shutdown();
}

TEST(BootSwarm, AnUnreadableCohortStartsEmptyAndALostRaceAdoptsTheWinner) {
  Fixture f;
  log::Capture capture;
  SwarmComposition c = f.composition(true, true);
  c.resolve_cohort = []() -> std::vector<std::string> { throw std::runtime_error("no directory"); };
  std::shared_ptr<loops::swarm::SwarmRuntime> winner;
  // Copied before c.start is replaced. The new callback calls this copy; calling c.start from
  // inside it would recurse.
  const auto start = c.start;
  // Another composition fills the slot while this one starts its runtime.
  c.start = [&](std::vector<std::string> cohort) {
    winner = start({"w"});
    // The slot is still empty here, so this set succeeds and the composition's own attempt, made
    // after its start returns, must find the slot taken.
    EXPECT_TRUE(f.slot.try_set(winner));
    return start(std::move(cohort));
  };
  const auto got = compose_swarm_runtime(c);
  EXPECT_EQ(got, winner);
  EXPECT_TRUE(f.installed.empty());  // the loser never installs; the winner did its own
  // Two starts were recorded: the winner's with one peer, then the composition's own with none.
  // back() is the second, which shows that the failed resolution became an empty cohort and did
  // not stop the start.
  EXPECT_EQ(f.cohorts.back(), 0u);
  EXPECT_EQ(field(capture,
                  "swarm cohort: failed to resolve consent peers at boot \u2014 starting with an "
                  "empty cohort (publisher ships no claims until restart re-resolves it)",
                  "error"),
            "no directory");
  EXPECT_TRUE(logged(capture, "lost the composition race \u2014 adopting the winner's runtime"));
  // Only the adopted runtime is stopped here; the test keeps no pointer to the one that lost.
  winner->shutdown();
}

}  // namespace
}  // namespace fenra::server::compose
