// Health readings over a control-group tree of the test's own, the degradation entries they
// keep, and the health answer.

#include "routes/health/health.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "node/degradation/degradation.hpp"
#include "node/health_alarms.hpp"
#include "node/warning_registry.hpp"

namespace fenra::server::routes::health {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("cg-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    paths_.cgroup_root = root_ / "cgroup";
    paths_.proc_self_cgroup = root_ / "self_cgroup";
    paths_.proc_pressure = root_ / "pressure";
    paths_.own_ns = root_ / "no-ns";
    paths_.init_ns = root_ / "no-ns-1";
    fs::create_directories(paths_.cgroup_root / "pod" / "node");
    fs::create_directories(paths_.proc_pressure);
    put(paths_.proc_self_cgroup, "0::/pod/node\n");
    for (const auto& e : node::degradation::degradation_entries()) node::degradation::clear_degradation(e.code);
    for (const auto& a : node::health_alarms()) node::clear_health_alarm(a.code);
  }
  void TearDown() override { fs::remove_all(root_); }
  static void put(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  fs::path own() const { return paths_.cgroup_root / "pod" / "node"; }
  fs::path pod() const { return paths_.cgroup_root / "pod"; }
  fs::path root_;
  HostPaths paths_;
};

std::optional<node::degradation::DegradationEntry> entry(const std::string& code) {
  for (const auto& e : node::degradation::degradation_entries()) {
    if (e.code == code) return e;
  }
  return std::nullopt;
}

TEST_F(CgroupTree, MemoryLevelsChooseTheBindingLimit) {
  put(own() / "memory.current", "900\n");
  put(own() / "memory.max", "max\n");
  put(pod() / "memory.current", "900\n");
  put(pod() / "memory.max", "1000\n");
  auto reading = read_memory(paths_);
  ASSERT_TRUE(std::holds_alternative<MemoryLimited>(reading));
  const auto& limited = std::get<MemoryLimited>(reading);
  EXPECT_DOUBLE_EQ(limited.used_pct, 90.0);
  EXPECT_EQ(limited.limit_source, pod().string());
  apply_memory_reading(reading);
  ASSERT_TRUE(entry("resource.memory_pressure"));
  EXPECT_EQ(entry("resource.memory_pressure")->severity, "critical");
  EXPECT_NE(
      entry("resource.memory_pressure")->message.find("an ANCESTOR cgroup's (" + pod().string()),
      std::string::npos);

  // A tie keeps the level nearer the process.
  put(own() / "memory.max", "1000\n");
  put(own() / "memory.current", "850\n");
  put(pod() / "memory.current", "850\n");
  reading = read_memory(paths_);
  EXPECT_EQ(std::get<MemoryLimited>(reading).limit_source, own().string());
  apply_memory_reading(reading);
  EXPECT_EQ(entry("resource.memory_pressure")->severity, "warning");
  EXPECT_EQ(entry("resource.memory_pressure")
                ->message.rfind("memory at 85.0% of this container's limit (0 MiB of 0 MiB)", 0),
            0u);

  put(own() / "memory.max", "0\n");
  EXPECT_DOUBLE_EQ(std::get<MemoryLimited>(read_memory(paths_)).used_pct, 100.0);

  put(own() / "memory.max", "max\n");
  put(pod() / "memory.max", "max\n");
  reading = read_memory(paths_);
  ASSERT_TRUE(std::holds_alternative<MemoryUnlimited>(reading));
  EXPECT_EQ(std::get<MemoryUnlimited>(reading).usage_bytes, 850u);
  apply_memory_reading(reading);
  EXPECT_FALSE(entry("resource.memory_pressure"));

  put(pod() / "memory.max", "lots\n");
  reading = read_memory(paths_);
  ASSERT_TRUE(std::holds_alternative<MemoryUnavailable>(reading));
  EXPECT_NE(std::get<MemoryUnavailable>(reading).reason.find("neither `max` nor a byte count"),
            std::string::npos);
}

TEST_F(CgroupTree, NoAccountingIsUnavailable) {
  const auto reading = read_memory(paths_);
  ASSERT_TRUE(std::holds_alternative<MemoryUnavailable>(reading));
  EXPECT_EQ(std::get<MemoryUnavailable>(reading).reason,
            "no cgroup v2 (memory.current) or v1 (memory/memory.usage_in_bytes) memory accounting "
            "found for this process");
}

TEST_F(CgroupTree, PressureEntries) {
  put(own() / "cpu.pressure",
      "some avg10=30.00 avg60=1 avg300=1 total=1\nfull avg10=10.00 avg60=0 avg300=0 total=0\n");
  auto cpu = read_psi(paths_, "cpu");
  ASSERT_TRUE(std::holds_alternative<PressureReading>(cpu));
  EXPECT_FALSE(std::get<PressureReading>(cpu).host_wide);
  apply_pressure_reading("cpu", std::get<PressureReading>(cpu));
  ASSERT_TRUE(entry("resource.cpu_stall"));
  EXPECT_EQ(entry("resource.cpu_stall")->severity, "warning");
  EXPECT_EQ(
      entry("resource.cpu_stall")
          ->message.rfind(
              "cpu contention: work was blocked on cpu 30.0% of the last 10s (full 10.0%)", 0),
      0u);

  apply_pressure_reading("cpu", PressureReading{30, 15, false});
  EXPECT_EQ(entry("resource.cpu_stall")->severity, "error");
  EXPECT_EQ(entry("resource.cpu_stall")->message.rfind("cpu stalled: EVERY task", 0), 0u);

  // The host's file alone: host-wide, never touching the container's code.
  fs::remove(own() / "cpu.pressure");
  put(paths_.proc_pressure / "cpu", "some avg10=24.90 avg60=0 avg300=0 total=0\n");
  cpu = read_psi(paths_, "cpu");
  ASSERT_TRUE(std::get<PressureReading>(cpu).host_wide);
  EXPECT_FALSE(std::get<PressureReading>(cpu).full_avg10);
  apply_pressure_reading("cpu", PressureReading{30, std::nullopt, true});
  EXPECT_TRUE(entry("host.cpu_contention"));
  apply_pressure_reading("cpu", std::get<PressureReading>(cpu));
  EXPECT_FALSE(entry("host.cpu_contention"));
  EXPECT_EQ(entry("resource.cpu_stall")->severity, "error");

  const auto io = read_psi(paths_, "io");
  ASSERT_TRUE(std::holds_alternative<std::string>(io));
  EXPECT_NE(std::get<std::string>(io).find("(PSI off or not a cgroup v2 host)"), std::string::npos);
}

TEST_F(CgroupTree, HealthAnswerStatusFollowsSeverity) {
  put(own() / "memory.current", "10\n");
  put(own() / "memory.max", "max\n");
  node::degradation::set_degradation({"x.warn", "careful", "warning", std::nullopt});
  auto data = *build_health_body(paths_).find("data");
  EXPECT_EQ(data.find("status")->as_string(), "ok");
  EXPECT_FALSE(data.find("degraded_mode")->as_bool());
  EXPECT_EQ(data.find("resources")->find("memory")->find("state")->as_string(), "unlimited");
  EXPECT_EQ(data.find("resources")->find("io")->find("state")->as_string(), "unavailable");
  EXPECT_EQ(data.find("warnings")->as_array().size(), 1u);
  EXPECT_TRUE(data.find("warnings")->as_array()[0].find("action_url")->is_null());

  node::degradation::set_degradation({"x.warn", "now worse", "error", std::string("/fix")});
  data = *build_health_body(paths_).find("data");
  EXPECT_EQ(data.find("status")->as_string(), "degraded");
  EXPECT_EQ(data.find("warnings")->as_array().size(), 1u);  // replaced in place
  EXPECT_EQ(data.find("conformance")->find("mrg_wire_version")->as_string(), "1.0.0-rc2");
  EXPECT_EQ(data.find("version")->as_string(), "0.5.220");
  node::degradation::clear_degradation("x.warn");
}

// The rules both lists keep: a code set again keeps its place with the new figures; a clear
// removes that code alone, and clearing it again changes nothing.
TEST(WarningRegistry, ReplacesInPlaceAndClearsByCode) {
  node::WarningRegistry registry;
  const auto codes = [&] {
    std::vector<std::string> out;
    for (const node::HealthWarning& w : registry.entries()) out.push_back(w.code);
    return out;
  };
  registry.set({"a", "first", "warning", std::nullopt});
  registry.set({"b", "b", "error", std::nullopt});
  registry.set({"a", "second", "critical", std::string("/fix")});
  EXPECT_EQ(codes(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(registry.entries()[0],
            (node::HealthWarning{"a", "second", "critical", std::string("/fix")}));
  registry.set({"c", "c", "warning", std::nullopt});
  registry.clear("b");
  EXPECT_EQ(codes(), (std::vector<std::string>{"a", "c"}));
  registry.clear("b");
  registry.clear("A");  // byte for byte
  EXPECT_EQ(codes(), (std::vector<std::string>{"a", "c"}));
}

// The detectors' standing alarms show after the degradation entries, in the order their codes
// were first raised; a warning alone leaves the node ok, an error or critical one degrades it,
// and a cleared alarm leaves the answer.
TEST_F(CgroupTree, HealthAnswerShowsTheStandingAlarms) {
  put(own() / "memory.current", "10\n");
  put(own() / "memory.max", "max\n");
  const auto codes = [&](const json::Value& data) {
    std::vector<std::string> out;
    for (const auto& w : data.find("warnings")->as_array()) out.push_back(w.find("code")->as_string());
    return out;
  };
  const auto status = [&](const json::Value& data) {
    return data.find("status")->as_string() + "/" +
           (data.find("degraded_mode")->as_bool() ? "degraded_mode" : "normal");
  };

  node::degradation::set_degradation({"x.entry", "an entry", "warning", std::nullopt});
  node::raise_health_alarm({"t.slow", "slow", "warning", std::string("/docs/slow")});
  json::Value data = *build_health_body(paths_).find("data");
  EXPECT_EQ(codes(data), (std::vector<std::string>{"x.entry", "t.slow"}));
  EXPECT_EQ(status(data), "ok/normal");
  const json::Value& alarm = data.find("warnings")->as_array()[1];
  EXPECT_EQ(alarm.find("message")->as_string(), "slow");
  EXPECT_EQ(alarm.find("severity")->as_string(), "warning");
  EXPECT_EQ(alarm.find("action_url")->as_string(), "/docs/slow");

  struct Case {
    node::HealthAlarm alarm;
    const char* status;
  };
  const Case cases[] = {
      {node::error_alarm("t.cap", "cap unenforceable"), "degraded/degraded_mode"},
      {{"t.cap", "host starved", "critical", std::nullopt}, "degraded/degraded_mode"},
      {{"t.cap", "easing", "warning", std::nullopt}, "ok/normal"},
  };
  for (const Case& c : cases) {
    node::raise_health_alarm(c.alarm);
    data = *build_health_body(paths_).find("data");
    EXPECT_EQ(status(data), c.status) << c.alarm.severity;
    EXPECT_EQ(codes(data), (std::vector<std::string>{"x.entry", "t.slow", "t.cap"}));
    EXPECT_TRUE(data.find("warnings")->as_array()[2].find("action_url")->is_null());
  }

  node::raise_health_alarm(node::error_alarm("t.cap", "again"));
  node::clear_health_alarm("t.cap");
  node::clear_health_alarm("t.slow");
  data = *build_health_body(paths_).find("data");
  EXPECT_EQ(codes(data), (std::vector<std::string>{"x.entry"}));
  EXPECT_EQ(status(data), "ok/normal");
  node::degradation::clear_degradation("x.entry");
}

// The node state's reading stands among the warnings when, and only when, it reads red: named
// by its red signals, a warning that leaves the node ok.
TEST_F(CgroupTree, HealthAnswerWarnsOfARedNodeState) {
  put(own() / "memory.current", "10\n");
  put(own() / "memory.max", "max\n");
  const auto node_state_warnings = [&](const std::optional<NodeStateReading>& reading) {
    std::vector<json::Value> out;
    const json::Value data = *build_health_body(paths_, reading).find("data");
    for (const auto& w : data.find("warnings")->as_array()) {
      if (w.find("code")->as_string() == kNodeStateRedCode) out.push_back(w);
    }
    EXPECT_EQ(data.find("status")->as_string(), "ok");
    return out;
  };
  EXPECT_TRUE(node_state_warnings(std::nullopt).empty());
  EXPECT_TRUE(node_state_warnings(NodeStateReading{"green", {}}).empty());
  EXPECT_TRUE(node_state_warnings(NodeStateReading{"unknown", {}}).empty());

  const auto red =
      node_state_warnings(NodeStateReading{"red", {"trust_root", "trust_root.drill_band"}});
  ASSERT_EQ(red.size(), 1u);
  EXPECT_EQ(red[0].find("message")->as_string(),
            "node state reads red (trust_root, trust_root.drill_band) \u2014 GET /v1/node/state "
            "says why");
  EXPECT_EQ(red[0].find("severity")->as_string(), "warning");
  EXPECT_EQ(red[0].find("action_url")->as_string(), "/v1/node/state");
}

// A store that cannot be reached degrades both answers with its entry, carrying the store's
// error; once the store answers again the entry goes and /health has its four members again.
TEST_F(CgroupTree, AStoreThatCannotBeReachedDegradesBothAnswers) {
  put(own() / "memory.current", "10\n");
  put(own() / "memory.max", "max\n");
  const std::string error = "backend: pool get (after 4 attempts): connection refused";
  const StoreProbe down = [&] { return std::optional<std::string>(error); };
  const StoreProbe up = [] { return std::optional<std::string>(); };
  const auto store_entries = [](const json::Value& body) {
    std::vector<json::Value> out;
    if (const json::Value* warnings = body.find("warnings")) {
      for (const auto& w : warnings->as_array()) {
        if (w.find("code")->as_string() == kStoreUnreachableCode) out.push_back(w);
      }
    }
    return out;
  };

  const json::Value live = liveness_body(down);
  EXPECT_EQ(live.find("status")->as_string(), "degraded");
  const std::vector<json::Value> entries = store_entries(live);
  ASSERT_EQ(entries.size(), 1u);
  const json::Value& entry = entries[0];
  EXPECT_EQ(entry.find("severity")->as_string(), "error");
  EXPECT_NE(entry.find("message")->as_string().find("cannot be reached (" + error + ")"),
            std::string::npos);
  EXPECT_TRUE(entry.find("action_url")->is_null());

  json::Value data = *build_health_body(paths_, std::nullopt, down).find("data");
  EXPECT_EQ(data.find("status")->as_string(), "degraded");
  EXPECT_TRUE(data.find("degraded_mode")->as_bool());
  EXPECT_EQ(store_entries(data).size(), 1u);

  data = *build_health_body(paths_, std::nullopt, up).find("data");
  EXPECT_EQ(data.find("status")->as_string(), "ok");
  EXPECT_TRUE(store_entries(data).empty());
  const json::Value back = liveness_body(up);
  EXPECT_EQ(back.find("status")->as_string(), "ok");
  EXPECT_EQ(back.as_object().size(), 4u);
}

// A read that hangs is answered at the bound, and the next look waits on that same read rather
// than starting another; a look after it ended reads anew and answers with what that read says.
TEST(BoundedStoreRead, AHangingReadIsAnsweredAtTheBoundAndNeverStartedTwice) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> reads{0};
  const auto hanging = [&] {
    ++reads;
    released.wait();
  };
  const std::chrono::milliseconds bound(1);
  const std::chrono::minutes patient(1);
  BoundedStoreRead bounded;
  EXPECT_EQ(bounded.look(hanging, bound), "the store did not answer within 1 ms");
  EXPECT_EQ(bounded.look(hanging, bound), "the store did not answer within 1 ms");
  release.set_value();
  ASSERT_TRUE(bounded.settle(patient));
  EXPECT_EQ(reads.load(), 1);

  EXPECT_EQ(bounded.look([] { throw std::runtime_error("backend: refused"); }, patient),
            "backend: refused");
  EXPECT_EQ(bounded.look([] {}, patient), std::nullopt);
}

// The worker belongs to its owner: settling waits at most its bound for a read still out, and
// the owner never ends while its read runs on (the read is done before the owner is gone).
TEST(BoundedStoreRead, AReadStillOutIsJoinedNotLeftRunning) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  const auto hanging = [&] {
    released.wait();
    finished = true;
  };
  {
    BoundedStoreRead bounded;
    EXPECT_EQ(bounded.look(hanging, std::chrono::milliseconds(1)),
              "the store did not answer within 1 ms");
    EXPECT_FALSE(bounded.settle(std::chrono::milliseconds(1)));
    release.set_value();
  }
  EXPECT_TRUE(finished.load());
}

// A read that outlives its look ends on its own, unasked: what it found is older than the next
// look and is not that look's answer. The store failed while no one waited and answers again now:
// the next look reads anew and says so, rather than handing on the old failure once.
TEST(BoundedStoreRead, AnOutcomeThatEndedBeforeTheLookIsNotItsAnswer) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> reads{0};
  std::atomic<bool> store_down{true};
  const auto read = [&] {
    ++reads;
    released.wait();
    if (store_down) throw std::runtime_error("backend: connection refused");
  };
  BoundedStoreRead bounded;
  EXPECT_EQ(bounded.look(read, std::chrono::milliseconds(1)),
            "the store did not answer within 1 ms");
  release.set_value();
  ASSERT_TRUE(bounded.settle(std::chrono::minutes(1)));
  store_down = false;
  EXPECT_EQ(bounded.look(read, std::chrono::minutes(1)), std::nullopt);
  EXPECT_EQ(reads.load(), 2);
}

}  // namespace
}  // namespace fenra::server::routes::health
