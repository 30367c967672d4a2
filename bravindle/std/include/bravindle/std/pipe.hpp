#pragma once

// Pipe interface: a child process's standard input and output carry HDLC-framed frames. The
// supervising task starts the child, serves it until its output ends, kills and reaps it, and
// starts it again after the respawn delay until the node's end of the incoming channel is gone.
// Log target: bravindle_std::interfaces::pipe.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bravindle/std/interface.hpp"
#include "bravindle/std/net_routines.hpp"

namespace boost::asio {
class io_context;
}

namespace bravindle::interfaces {

inline constexpr std::size_t kPipeHwMtu = 1064;

// The words of a command line: plain, single-quoted and double-quoted runs with backslash
// escapes; no other shell syntax. Unclosed quotes are accepted.
std::vector<std::string> split_command(std::string_view command);

struct PipeChild {
  int pid = -1;
  int stdin_fd = -1;   // write end, owned by the caller
  int stdout_fd = -1;  // read end, owned by the caller
};
// Starts the program (searched on PATH) with piped standard input and output as a supervised
// child (bravindle/std/process.hpp), from a thread that runs `runtime`; standard error is
// inherited. A blank command is "empty command for PipeInterface".
std::variant<PipeChild, IoFailure> spawn_pipe_command(boost::asio::io_context& runtime,
                                                      std::string_view command);

struct PipeTaskParams {
  std::string name;
  std::string command;
  std::chrono::nanoseconds respawn_delay = std::chrono::seconds(5);
  InterfaceId id = 0;
  IncomingSender incoming;
  OutgoingReceiver outgoing;
  std::shared_ptr<InterfaceStatus> status;
  std::shared_ptr<ConnectedSignal> connected;
  std::optional<NotifySender> reconnect;
  // Stops the task for good when it fires or its sender is dropped; the running child is
  // killed and reaped first.
  std::optional<DetachReceiver> detach;
};
void spawn_pipe_interface(boost::asio::io_context& io, PipeTaskParams params);

}  // namespace bravindle::interfaces
