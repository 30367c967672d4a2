#pragma once

// Child processes of interfaces. Every supervised child is created by one process-wide thread,
// "pdeathsig-spawner", started by the first supervised spawn and living as long as the process:
// on Linux the child asks to be killed when the thread that created it ends, which is then only
// when the process itself ends (a SIGKILLed node takes its children with it), never when a
// short-lived runtime worker retires.

#include <string>
#include <variant>
#include <vector>

#include "bravindle/std/net_routines.hpp"

namespace boost::asio {
class io_context;
}

namespace bravindle::interfaces {

// What a child is started with: its program (searched on PATH when it has no slash) and
// arguments, and the descriptors that become its standard input and output (-1: inherited).
// The caller keeps its descriptors and closes them after the spawn.
struct ChildCommand {
  std::vector<std::string> argv;
  int stdin_fd = -1;
  int stdout_fd = -1;
};

// Starts the child on the forking thread and waits for it: its pid (the caller reaps it) or the
// system's refusal. Must be called on a thread that runs `runtime`; otherwise it fails at once,
// starting no thread. "the pdeathsig forking thread is gone" when that thread cannot answer.
std::variant<int, IoFailure> spawn_supervised(boost::asio::io_context& runtime,
                                              const ChildCommand& command);

}  // namespace bravindle::interfaces
