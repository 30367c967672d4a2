#pragma once

// The local shared instance: one process serves its node on a Unix-domain stream socket named
// after the instance, and the other processes of the host join it there instead of opening
// interfaces of their own. Frames travel HDLC-framed. Log target:
// bravindle_std::interfaces::local.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bravindle/std/interface_build.hpp"
#include "bravindle/std/net_routines.hpp"

namespace bravindle::interfaces {

inline constexpr std::size_t kLocalQueueCapacity = 4096;

// "rns/{}" and "rns/{}/rpc" for an instance name.
std::string shared_instance_socket_name(std::string_view instance);
std::string shared_instance_rpc_socket_name(std::string_view instance);

// $TMPDIR (else /tmp) / "bravindle-" + the socket name with every '/' as '-'.
std::filesystem::path ipc_socket_path(std::string_view socket_name);

// A connected, non-blocking stream descriptor the caller owns, or the failure with its text
// ("no local Bravindle daemon reachable over IPC socket ..." when nobody listens).
std::variant<int, IoFailure> connect_ipc(std::string_view socket_name);

// A non-blocking Unix stream socket bound to `path` and listening, its file owner-only (mode
// 0600) before the first connection can be taken; the descriptor is the caller's. A failure
// carries the system's code (address in use when the path is taken) and its text.
std::variant<int, IoFailure> listen_owner_only(const std::string& path);

// Binds the instance's socket (removing a stale file first), registers the server's record in
// the core and spawns the accept task, whose clients reach the node through the registration
// queue. Throws NodeStartError: SharedInstanceNameInUse when the address is taken, else I/O.
void start_shared_instance_server(std::string_view instance, InterfaceBuildContext& context);

// The client's reconnect waits: the base for attempts 1 to 3, then doubling up to the maximum,
// without jitter.
struct SharedInstanceBackoff {
  std::chrono::nanoseconds base = std::chrono::milliseconds(250);
  std::chrono::nanoseconds maximum = std::chrono::seconds(8);
};

// The client's attempt count across its connections. A connection that lived 8 s or more was
// healthy and the count restarts; one that died sooner (or whose age the clock cannot tell)
// carries on from the count of its own reconnection, so a shared instance that accepts and
// drops at once is retried ever more slowly.
class LocalReconnectCount {
 public:
  // The connection ended after `lasted`.
  void lost(std::optional<std::chrono::nanoseconds> lasted);
  // The number of the next attempt, from 1.
  std::uint64_t next() { return ++attempts_; }
  // The attempt last numbered connected.
  void reconnected() { carried_ = attempts_; }

 private:
  std::uint64_t attempts_ = 0;
  std::uint64_t carried_ = 0;
};

// Connects to the instance and returns the client interface, whose task reconnects after a
// loss until the node drops the handle, offering its id on the context's shared-instance loss
// channel at each loss and on its reconnect channel after each reconnection. Throws
// NodeStartError (I/O).
InterfaceHandle start_shared_instance_client(std::string_view instance,
                                             InterfaceBuildContext& context,
                                             SharedInstanceBackoff backoff = {});

}  // namespace bravindle::interfaces
