#pragma once

// An RNode as the host protocol describes it, on the far end of a socket pair: it answers the
// detect, firmware, platform and MCU queries, confirms radio parameters (optionally altered),
// answers ready queries, and records every byte and frame the host sent.

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bravindle/std/framing.hpp"
#include "bravindle/std/rnode.hpp"

namespace bravindle::interfaces::testing {

// Bring-up waits for a simulated radio, which neither resets when its port opens nor is slow
// to answer: the windows need only cover its answers, not a board's.
inline RNodeBringupWaits simulated_bringup() {
  using namespace std::chrono_literals;
  RNodeBringupWaits waits;
  waits.serial_settle = 0ms;
  waits.detect_window = 150ms;
  waits.config_settle = 20ms;
  waits.confirm_window = 400ms;
  waits.after_confirm = 20ms;
  return waits;
}

class RNodeSimulator {
 public:
  struct Behaviour {
    bool answers_detect = true;
    std::optional<std::pair<std::uint8_t, std::uint8_t>> firmware =
        std::pair<std::uint8_t, std::uint8_t>{1, 52};
    std::uint8_t platform = 0x80;
    std::uint8_t mcu = 0x81;
    bool confirms = true;
    std::int64_t frequency_offset = 0;           // confirmed = requested + offset
    std::optional<std::uint8_t> max_tx_power;    // confirmed = min(requested, max)
    std::optional<std::uint8_t> tx_power_reply;  // confirmed whatever was asked
    std::optional<std::uint8_t> radio_on_reply;  // confirmed instead of the requested state
    bool answers_ready = true;
    // A multi-radio device answers the interface-list request with this payload.
    std::optional<std::vector<std::uint8_t>> interface_list;
  };

  explicit RNodeSimulator(Behaviour behaviour) : behaviour_(behaviour) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    host_fd_ = fds[0];
    device_fd_ = fds[1];
    thread_ = std::thread([this] { run(); });
  }
  // Drives an already open device-side descriptor (a pty master); the host end is opened by
  // path elsewhere. Takes ownership.
  RNodeSimulator(Behaviour behaviour, int device_fd)
      : behaviour_(behaviour), device_fd_(device_fd) {
    thread_ = std::thread([this] { run(); });
  }
  ~RNodeSimulator() {
    stop_ = true;
    thread_.join();
    ::close(device_fd_);
    if (host_fd_ >= 0) ::close(host_fd_);
  }

  // The host end; the caller takes ownership.
  int take_host_fd() { return std::exchange(host_fd_, -1); }

  std::vector<std::uint8_t> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<KissFrame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  int device_fd() const { return device_fd_; }
  // Sends raw bytes to the host (status reports, unsolicited frames).
  void send(const std::vector<std::uint8_t>& bytes) { write_all(bytes); }
  // From now on the device neither reads nor answers: what the host writes stays in the link.
  void go_silent() { silent_ = true; }
  // The device leaves the link: the host's reads see its end and its writes fail.
  void unplug() { ::shutdown(device_fd_, SHUT_RDWR); }

 private:
  void write_all(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      auto n = ::send(device_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK)
        n = ::write(device_fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void reply(std::uint8_t command, std::vector<std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    kiss_encode(command, payload, out);
    write_all(out);
  }
  void answer(const KissFrame& f) {
    const auto& b = behaviour_;
    const auto& p = f.payload;
    switch (f.command) {
      case CMD_DETECT:
        if (b.answers_detect && !p.empty() && p[0] == DETECT_REQ) reply(CMD_DETECT, {DETECT_RESP});
        return;
      case CMD_FW_VERSION:
        if (b.firmware) reply(CMD_FW_VERSION, {b.firmware->first, b.firmware->second});
        return;
      case CMD_PLATFORM:
        reply(CMD_PLATFORM, {b.platform});
        return;
      case CMD_MCU:
        reply(CMD_MCU, {b.mcu});
        return;
      case CMD_READY:
        if (b.answers_ready) reply(CMD_READY, {0x01});
        return;
      case 0x71:
        if (b.interface_list) reply(0x71, *b.interface_list);
        return;
      default:
        break;
    }
    if (!b.confirms || p.empty()) return;
    if (f.command == CMD_FREQUENCY && p.size() == 4) {
      const std::uint32_t asked = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                  (std::uint32_t{p[2]} << 8) | p[3];
      const auto v = static_cast<std::uint32_t>(asked + b.frequency_offset);
      reply(CMD_FREQUENCY, {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
    } else if (f.command == CMD_TXPOWER) {
      std::uint8_t v = p[0];
      if (b.max_tx_power) v = std::min(v, *b.max_tx_power);
      if (b.tx_power_reply) v = *b.tx_power_reply;
      reply(CMD_TXPOWER, {v});
    } else if (f.command == CMD_RADIO_STATE && p[0] == 0x01 && b.radio_on_reply) {
      reply(CMD_RADIO_STATE, {*b.radio_on_reply});
    } else if (f.command >= CMD_BANDWIDTH && f.command <= CMD_RADIO_STATE) {
      reply(f.command, p);
    }
  }
  void run() {
    KissDecoder decoder(kLoraHwMtuForSim);
    std::uint8_t buf[512];
    while (!stop_) {
      if (silent_) {
        // A device gone quiet reads nothing; it looks at its stop every 20 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      pollfd pfd{device_fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      const auto n = ::read(device_fd_, buf, sizeof buf);
      if (n <= 0) return;
      std::vector<KissFrame> got = decoder.feed(std::span(buf, static_cast<std::size_t>(n)));
      {
        std::lock_guard lock(mutex_);
        received_.insert(received_.end(), buf, buf + n);
        frames_.insert(frames_.end(), got.begin(), got.end());
      }
      for (const auto& f : got) answer(f);
    }
  }

  static constexpr std::size_t kLoraHwMtuForSim = 508;
  Behaviour behaviour_;
  int host_fd_ = -1;
  int device_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::thread thread_;
  mutable std::mutex mutex_;  // guards received_ and frames_
  std::vector<std::uint8_t> received_;
  std::vector<KissFrame> frames_;
};

}  // namespace bravindle::interfaces::testing
