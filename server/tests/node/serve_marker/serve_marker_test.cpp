// serving.json: its exact form, the three readings at boot and the clear that never removes
// another serve's marker.

#include "node/serve_marker/serve_marker.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <variant>

#include "fenra/base/log.hpp"
#include "node/serve_marker/process_instance.hpp"

namespace fenra::server::node::serve_marker {
namespace {

namespace fs = std::filesystem;

class MarkerDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("marker-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void put(const std::string& text) { std::ofstream(dir_ / "serving.json") << text; }
  std::string read() const {
    std::ifstream in(dir_ / "serving.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool present() const { return fs::exists(dir_ / "serving.json"); }
  fs::path dir_;
};

std::string marker_text(std::uint32_t pid, const std::string& instance, bool with_key = true,
                        const std::string& started_at = "2026-05-01T09:30:00.250Z") {
  std::string text = "{\"instance_id\":\"" + instance + "\",\"pid\":" + std::to_string(pid) +
                     ",\"started_at\":\"" + started_at + "\",\"listen_addr\":\"0.0.0.0:4243\"";
  if (with_key) text += ",\"key_id\":\"k\"";
  return text + ",\"extra\":1}";
}

TEST_F(MarkerDir, WrittenFormListsTheMembersInOrder) {
  ASSERT_FALSE(write_serve_marker(dir_, "[::1]:4243", "node-key"));
  const auto& instance = process_instance();
  const std::string expected =
      "{\n  \"pid\": " + std::to_string(::getpid()) + ",\n  \"instance_id\": \"" +
      instance.instance_id + "\",\n  \"started_at\": \"" + rfc3339_millis(instance.started_at) +
      "\",\n  \"listen_addr\": \"[::1]:4243\",\n  \"key_id\": \"node-key\",\n"
      "  \"proc_start\": null\n}";
  EXPECT_EQ(read(), expected);
  EXPECT_FALSE(fs::exists(dir_ / "serving.json.tmp"));
  EXPECT_EQ(rfc3339_millis(base::Instant{1777627800, 250'000'000}), "2026-05-01T09:30:00.250Z");
}

TEST_F(MarkerDir, ReadingsAtBoot) {
  base::log::Capture capture;
  EXPECT_TRUE(std::holds_alternative<Absent>(read_serve_marker(dir_)));

  // This very process: present, not alive, removed.
  put(marker_text(static_cast<std::uint32_t>(::getpid()), "x"));
  auto reading = read_serve_marker(dir_);
  ASSERT_TRUE(std::holds_alternative<Present>(reading));
  EXPECT_FALSE(std::get<Present>(reading).pid_alive);
  EXPECT_FALSE(present());

  // Process 1 belongs to another user or is alive, and started before the marker's serve: the
  // marker stays.
  put(marker_text(1, "y", true, rfc3339_millis(base::Instant::now())));
  reading = read_serve_marker(dir_);
  ASSERT_TRUE(std::holds_alternative<Present>(reading));
  EXPECT_TRUE(std::get<Present>(reading).pid_alive);
  EXPECT_EQ(std::get<Present>(reading).marker.listen_addr, "0.0.0.0:4243");
  EXPECT_FALSE(std::get<Present>(reading).marker.proc_start.has_value());
  EXPECT_TRUE(present());

  const struct {
    std::string text;
    std::string error_part;
  } damaged[] = {
      {marker_text(7, "z", false), "key_id"},
      {"{\"pid\":1,\"pid\":2}", "duplicate"},
      {"{not json", "line"},
  };
  for (const auto& d : damaged) {
    put(d.text);
    reading = read_serve_marker(dir_);
    ASSERT_TRUE(std::holds_alternative<Unreadable>(reading)) << d.text;
    EXPECT_NE(std::get<Unreadable>(reading).error.find(d.error_part), std::string::npos)
        << std::get<Unreadable>(reading).error;
    EXPECT_FALSE(present());
  }
}

// A killed serve's pid still answers the null signal while it is an unreaped zombie, and again
// once it is handed to a newer process: neither is the serve that wrote the marker.
TEST_F(MarkerDir, APidIsBelievedOnlyOfTheProcessThatWroteTheMarker) {
  base::log::Capture capture;
  const pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  if (zombie == 0) ::_exit(0);
  const pid_t live = ::fork();
  ASSERT_GE(live, 0);
  if (live == 0) {
    ::pause();
    ::_exit(0);
  }
  // Waits for the first child to exit, leaving it unreaped until the end.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  const std::string now = rfc3339_millis(base::Instant::now());
  const std::string hour_ago =
      rfc3339_millis(base::Instant{base::Instant::now().seconds - 3600, 0});
  const struct {
    pid_t pid;
    std::string started_at;
    bool alive;
  } cases[] = {
      {zombie, now, false},     // killed, not yet reaped
      {live, hour_ago, false},  // the pid now names a process younger than the marker
      {live, now, true},        // the serve itself, still running
  };
  for (const auto& c : cases) {
    put(marker_text(static_cast<std::uint32_t>(c.pid), "p", true, c.started_at));
    const auto reading = read_serve_marker(dir_);
    ASSERT_TRUE(std::holds_alternative<Present>(reading));
    EXPECT_EQ(std::get<Present>(reading).pid_alive, c.alive) << c.pid << " " << c.started_at;
    EXPECT_EQ(present(), c.alive);
  }
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
  ::waitpid(zombie, nullptr, 0);
}

TEST_F(MarkerDir, ClearLeavesAnotherServesMarkerByteForByte) {
  const std::string other = marker_text(1, "someone-else");
  put(other);
  clear_serve_marker(dir_);
  EXPECT_EQ(read(), other);

  put("garbage");
  clear_serve_marker(dir_);
  EXPECT_FALSE(present());

  ASSERT_FALSE(write_serve_marker(dir_, "0.0.0.0:4243", "k"));
  clear_serve_marker(dir_);
  EXPECT_FALSE(present());
}

}  // namespace
}  // namespace fenra::server::node::serve_marker
