/*
 * Runs pipe interfaces over real child processes and checks framing, respawning and shutdown.
 * PipeTest goes through build_interface with a configuration, while PipeSupervisorTest starts the
 * task itself so that it also holds the detach sender. The fixture's background thread runs the
 * task; the tests talk to it through channels and follow its progress in the captured log. Waiting
 * for a log line is what orders a test against the task, so the wording of those lines matters
 * here.
 */
#include "bravindle/std/pipe.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "fenra/testing/eventually.hpp"
#include "fenra/testing/temp_dir.hpp"
#include "bravindle/std/interface_build.hpp"
#include "io_fixture.hpp"

namespace bravindle::interfaces {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

TEST(SplitCommand, QuotesAndEscapesWithoutAShell) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"(a 'b c' "d \"e\" \x" f\ g)", {"a", "b c", R"(d "e" \x)", "f g"}},
      {"x ''", {"x", ""}},
      {"   ", {}},
      {"", {}},
      {R"(p "unclosed quote)", {"p", "unclosed quote"}},
      {R"(p trailing\)", {"p", "trailing"}},
      {"tab\tseparated  words", {"tab", "separated", "words"}},
      {R"(p "end\)", {"p", "end\\"}},
      // Unicode white space separates words; other multi-byte characters stay in them.
      {"a\u00A0b\u2003c\u3000d", {"a", "b", "c", "d"}},
      {"caf\u00E9 '\u2003'", {"caf\u00E9", "\u2003"}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(split_command(text), words) << text;
  boost::asio::io_context io;
  // The context is never run: a command without words is refused in the call itself.
  const auto blank = spawn_pipe_command(io, "   ");
  ASSERT_TRUE(std::holds_alternative<IoFailure>(blank));
  EXPECT_EQ(std::get<IoFailure>(blank).text, "empty command for PipeInterface");
}

class PipeTest : public testing::IoFixture {
 protected:
  // The first argument of build_interface, 4, gives the name pipe_4 seen in the logs. The context
  // and registry are gone on return, so a test steers the interface through its handle alone.
  std::vector<InterfaceHandle> build(const std::string& command, double respawn) {
    InterfaceBuildContext ctx;
    ctx.runtime = &io_;
    ctx.ids = std::make_shared<InterfaceIdCounter>();
    ctx.core = std::make_shared<NodeCore>();
    InterfaceConfig c;
    c.name = "p";
    c.type = "PipeInterface";
    c.command = command;
    c.respawn_delay = respawn;
    AutoInterfaceRegistry autos;
    return build_interface(4, c, ctx, autos);
  }
};

TEST_F(PipeTest, AnEchoingChildCarriesFramesBothWays) {
  auto handles = build("cat", 5);
  ASSERT_EQ(handles.size(), 1u);
  auto& h = handles[0];
  EXPECT_EQ(h.name, "pipe_4");
  EXPECT_EQ(h.hw_mtu, std::optional<std::size_t>(1064));
  ASSERT_TRUE(h.connected->wait_for(3000ms));
  EXPECT_TRUE(wait_for_line("Pipe interface pipe_4 online (command: cat)"));
  const Bytes frame = {0x01, 0x7E, 0x02, 0x7D, 0x03};
  ASSERT_EQ(h.outgoing.send_blocking(OutgoingFrame{frame, false}), SendStatus::Sent);
  EXPECT_EQ(h.incoming.recv_for(3000ms), std::optional<Bytes>(frame));  // escaped and back
  // Sent bytes are counted as framed: 0x7E and 0x7D each take two bytes, so 5 become 7, plus a
  // flag at either end makes 9. Received bytes count the unescaped payload.
  EXPECT_EQ(h.status->tx_bytes.load(), 9u);
  EXPECT_EQ(h.status->rx_bytes.load(), 5u);
  // One byte over the MTU of 1064. Queuing it still succeeds; the drop happens later, and the 0x09
  // that follows shows the interface carries on.
  Bytes oversize(1065, 0x11);
  ASSERT_EQ(h.outgoing.send_blocking(OutgoingFrame{oversize, false}), SendStatus::Sent);
  ASSERT_EQ(h.outgoing.send_blocking(OutgoingFrame{{0x09}, false}), SendStatus::Sent);
  EXPECT_EQ(h.incoming.recv_for(3000ms), std::optional<Bytes>(Bytes{0x09}));
  EXPECT_EQ(lines_with("Pipe pipe_4: frame exceeds HW_MTU, discarded").size(), 1u);
}

TEST_F(PipeTest, AChildThatEndsIsRespawned) {
  // The child prints one frame and exits; every respawn prints it again.
  auto handles = build(R"(printf '\176\101\176')", 0.2);
  auto& h = handles[0];
  // The octal escapes spell 0x7E 0x41 0x7E, one frame with payload 0x41. A second 0x41 can only
  // come from another child.
  EXPECT_EQ(h.incoming.recv_for(3000ms), std::optional<Bytes>(Bytes{0x41}));
  EXPECT_TRUE(wait_for_line("Pipe interface pipe_4: subprocess terminated, will respawn"));
  EXPECT_TRUE(wait_for_line("Pipe interface pipe_4: respawning after 0s"));
  EXPECT_EQ(h.incoming.recv_for(3000ms), std::optional<Bytes>(Bytes{0x41}));
  EXPECT_GE(lines_with("online (command: ").size(), 2u);
}

TEST_F(PipeTest, AMissingProgramIsRetriedWithAWarningEachTime) {
  {
    // The inner scope drops the handle at its end, which stops the endless retries and yields the
    // last line awaited below.
    auto handles = build("/nonexistent/program --flag", 0.1);
    EXPECT_TRUE(
        wait_for_line("Pipe interface pipe_4: failed to spawn '/nonexistent/program "
                      "--flag': No such file or directory"));
    EXPECT_TRUE(fenra::test_support::eventually(
        [&] { return lines_with("failed to spawn").size() >= 2; }, 3s));
    EXPECT_TRUE(lines_with("online (command").empty());
  }
  EXPECT_TRUE(wait_for_line("Pipe interface pipe_4: event loop shut down"));
}

TEST_F(PipeTest, AChildWhoseNodeStopsSendingIsNotRespawned) {
  auto handles = build("cat", 0.1);
  ASSERT_EQ(handles.size(), 1u);
  ASSERT_TRUE(handles[0].connected->wait_for(3000ms));
  handles[0].outgoing.reset();  // the node lets go of the sending end first
  ASSERT_TRUE(wait_for_line("Pipe interface pipe_4: outgoing channel closed"));
  // Waiting for the task's last line first makes the counts below final.
  ASSERT_TRUE(wait_for_line("Pipe interface pipe_4: event loop shut down"));
  EXPECT_EQ(lines_with("online (command: ").size(), 1u);
  EXPECT_TRUE(lines_with("respawning after").empty());
}

// A supervisor started directly, with a detach signal, over a child that writes its process id
// to a file first.
class PipeSupervisorTest : public testing::IoFixture {
 protected:
  ~PipeSupervisorTest() override { fenra::test_support::remove_temp_folder(dir_); }

  // The text in then lands inside a single-quoted script, so it must hold no single quote itself.
  // The shell writes its own pid, and an exec in then keeps that pid for the program that replaces
  // it.
  void start(const std::string& then, std::chrono::nanoseconds respawn) {
    auto channels = make_channel_pair(16);
    auto [detach_tx, detach_rx] = make_detach_signal();
    PipeTaskParams p;
    p.name = "pipe_9";
    p.command = "sh -c 'echo $$ > " + pid_file_ + "; " + then + "'";
    p.respawn_delay = respawn;
    p.id = 9;
    p.incoming = std::move(channels.incoming_tx);
    p.outgoing = std::move(channels.outgoing_rx);
    p.status = std::make_shared<InterfaceStatus>();
    p.connected = std::make_shared<ConnectedSignal>();
    p.detach = std::move(detach_rx);
    outgoing_ = std::move(channels.outgoing_tx);
    incoming_ = std::move(channels.incoming_rx);
    detach_ = std::move(detach_tx);
    spawn_pipe_interface(io_, std::move(p));
  }
  // Gives 0 while the file is missing or empty. kill(0, 0) addresses the caller's own process
  // group and succeeds, so reaped(0) is false and an unread pid cannot pass.
  int child_pid() const {
    int pid = 0;
    std::ifstream(pid_file_) >> pid;
    return pid;
  }
  // Gone and reaped: not even a zombie answers.
  static bool reaped(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
  // The task has ended once its end of the outgoing channel is gone.
  bool task_ended() {
    // While the task lives, a probe may be queued as a real frame, so call this only once no more
    // frames are to be checked.
    return fenra::test_support::eventually(
        [&] {
          OutgoingFrame probe{{0x01}, false};
          return outgoing_.try_send(probe) == SendStatus::Closed;
        },
        3000ms);
  }

  const std::string dir_ = fenra::test_support::make_temp_folder("bvp-").string();
  const std::string pid_file_ = dir_ + "/pid";
  OutgoingSender outgoing_;
  IncomingReceiver incoming_;
  DetachSender detach_;
};

// A frame the node queues while no child runs waits for the next one: the first child exits at
// once, the second echoes.
TEST_F(PipeSupervisorTest, FramesQueuedDuringTheBackoffReachTheNextChild) {
  const std::string mark = dir_ + "/ran";
  // The mark file tells the runs apart: the first child creates it and exits, the next finds it
  // and becomes cat.
  start("if [ -e " + mark + " ]; then exec cat; else touch " + mark + "; fi", 200ms);
  ASSERT_TRUE(wait_for_line("Pipe interface pipe_9: subprocess terminated, will respawn"));
  ASSERT_EQ(outgoing_.send_blocking(OutgoingFrame{{0x7E, 0x42}, false}), SendStatus::Sent);
  EXPECT_EQ(incoming_.recv_for(3000ms), std::optional<Bytes>(Bytes{0x7E, 0x42}));
  EXPECT_EQ(lines_with("Pipe interface pipe_9: respawning after 0s").size(), 1u);
}

TEST_F(PipeSupervisorTest, DetachWhileTheChildRunsKillsAndReapsIt) {
  start("exec cat", 60s);
  ASSERT_TRUE(wait_for_line("Pipe interface pipe_9 online (command: "));
  // The online line may come before the shell has written its pid, so the file is polled.
  ASSERT_TRUE(fenra::test_support::eventually([&] { return child_pid() > 0; }, 3000ms));
  const int pid = child_pid();
  ASSERT_EQ(detach_.try_send(true), SendStatus::Sent);
  ASSERT_TRUE(wait_for_line("Pipe interface pipe_9: detach requested, supervisor stopping"));
  // Checked without polling: the child must already be reaped when the stopping line is logged.
  EXPECT_TRUE(reaped(pid));
  EXPECT_TRUE(task_ended());
  EXPECT_TRUE(lines_with("subprocess terminated").empty());
}

// A child that closes its output but keeps running is killed before the back-off; a detach
// during the back-off (here the sender dropped) ends the task without another child.
TEST_F(PipeSupervisorTest, AChildWithItsOutputClosedIsKilledAndDetachEndsTheBackoff) {
  // Closing stdout ends the supervisor's input while sleep lives on under the same pid. The 60 s
  // delay keeps the task in its back-off until the sender is dropped.
  start("exec >&-; exec sleep 100", 60s);
  ASSERT_TRUE(wait_for_line("Pipe interface pipe_9: subprocess terminated, will respawn"));
  EXPECT_TRUE(reaped(child_pid()));
  detach_.reset();
  ASSERT_TRUE(wait_for_line("Pipe interface pipe_9: detach requested during backoff, stopping"));
  EXPECT_TRUE(task_ended());
  EXPECT_TRUE(lines_with("respawning after").empty());
  EXPECT_EQ(lines_with("online (command: ").size(), 1u);
}

}  // namespace
}  // namespace bravindle::interfaces
