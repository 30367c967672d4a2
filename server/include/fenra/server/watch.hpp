#pragma once

// A watched boolean: one sending side, any number of receivers that wait for it to turn true.
// A wait also ends when the sending side is gone. Every member is thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace fenra::server {

class WatchReceiver;

class WatchSender {
 public:
  WatchSender();
  ~WatchSender();
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) noexcept = default;
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;

  void send(bool value);
  WatchReceiver subscribe() const;
  // Receivers alive now.
  std::size_t receiver_count() const;
  // How many waits of its receivers found the value false and began to block: a test reads it
  // to see a loop start (another slice of) a sleep.
  std::uint64_t waits() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<WatchSender::State> state);
  ~WatchReceiver();
  WatchReceiver(const WatchReceiver& other);
  WatchReceiver& operator=(const WatchReceiver&) = delete;
  WatchReceiver(WatchReceiver&& other) noexcept;
  WatchReceiver& operator=(WatchReceiver&&) = delete;

  bool value() const;
  bool sender_gone() const;
  // Until the value is true or the sender is gone; false when `timeout` passed first.
  bool wait_for_true(std::chrono::milliseconds timeout) const;
  void wait_for_true() const;
  // Lets go of this receiving side now.
  void release();

 private:
  std::shared_ptr<WatchSender::State> state_;
};

}  // namespace fenra::server
