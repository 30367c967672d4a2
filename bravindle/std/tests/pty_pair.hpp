#pragma once

// A raw pseudo-terminal standing in for a serial board: the interface opens `path`, the test
// plays the board on `master`.

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bravindle::interfaces::testing {

struct PtyPair {
  PtyPair() {
    char name[128] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) std::abort();
    termios raw{};
    ::tcgetattr(master, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(master, TCSANOW, &raw);
    path = name;
  }
  ~PtyPair() {
    ::close(master);
    ::close(slave);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  void write(const std::vector<std::uint8_t>& bytes) const {
    (void)!::write(master, bytes.data(), bytes.size());
  }
  // Reads until `want` bytes arrived or the time ran out.
  std::vector<std::uint8_t> read(std::size_t want, std::chrono::milliseconds timeout) const {
    std::vector<std::uint8_t> out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < want) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      std::uint8_t buf[512];
      const auto n = ::read(master, buf, std::min(sizeof buf, want - out.size()));
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

  int master = -1;
  int slave = -1;
  std::string path;
};

}  // namespace bravindle::interfaces::testing
