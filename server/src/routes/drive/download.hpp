#pragma once
// Streamed downloads: a task reads a file (whole, piece by piece, or an inclusive byte range in
// 1 MiB-aligned blocks) and feeds a bounded channel of two items; the response body drains it.
// A task is never more than two pieces ahead of the client, and stops at its next send once the
// client has gone. A block whose key grant has not arrived is retried every 2 s, for up to
// 120 s per stall, and the body continues from the first byte not yet sent.
//
// Threads: the task runs on the blocking pool (the readers block); the body is pulled by the
// listener from the blocking pool too. The channel is the only object they share.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "fenra/base/error.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::server::routes::drive {

inline constexpr std::size_t kDownloadChannelCapacity = 2;
inline constexpr std::uint64_t kDownloadBlockMask = 0xFFFFF;  // blocks end at offsets | mask
inline constexpr std::chrono::seconds kKeyGrantRetryPause{2};
inline constexpr std::int64_t kKeyGrantWaitSeconds = 120;

// A failure of the file reader. Retryable failures are the three that a later key grant or
// fetch can cure: not fetched, not granted, awaiting key.
class FileReadError : public base::Error {
 public:
  FileReadError(std::string text, bool retryable, std::string state = {})
      : base::Error(std::move(text)), retryable_(retryable), state_(std::move(state)) {}
  bool retryable() const { return retryable_; }
  // The readability word the failure maps to (for the first-item refusal), or empty.
  const std::string& state() const { return state_; }

 private:
  bool retryable_;
  std::string state_;
};

// What a download reads through; the room's file code provides it.
class FileReader {
 public:
  virtual ~FileReader() = default;
  // The file's bytes in order, one piece per call; nothing after the last. Throws FileReadError.
  virtual std::optional<std::string> next_piece() = 0;
  // Bytes [start, start + length). Throws FileReadError.
  virtual std::string read_range(std::uint64_t start, std::uint64_t length) = 0;
};

struct DownloadFailure {
  std::string text;
  bool retryable = false;
  std::string state;
};
using DownloadItem = std::variant<std::string, DownloadFailure>;

// One sender (the task) and one receiver (the body), at most two items waiting.
class DownloadChannel {
 public:
  // Waits while two items wait. False when the body has gone: the task then stops.
  bool send(DownloadItem item);
  // The sender is released: the body ends once the waiting items are drained.
  void close();
  // The next item, or nothing once closed and drained (or the body has gone).
  std::optional<DownloadItem> receive();
  // The client left: wakes a waiting sender, which answers false from then on.
  void body_gone();
  bool gone() const;
  // Sleeps up to `pause`, waking early when the body goes. False when it went.
  bool pause_unless_gone(std::chrono::steady_clock::duration pause);
  std::size_t queued() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<DownloadItem> items_;
  bool closed_ = false;
  bool gone_ = false;
};

// The time source of the key-grant wait; tests drive it by hand.
struct DownloadClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  // Sleeps `pause` unless the body goes; false when it went.
  std::function<bool(DownloadChannel&, std::chrono::steady_clock::duration)> pause =
      [](DownloadChannel& channel, std::chrono::steady_clock::duration d) {
        return channel.pause_unless_gone(d);
      };
};

// Sends bytes [next, last] in blocks; returns when sent, when a failure has been sent or when
// the body has gone. Does not close the channel.
void ranged_download_task(DownloadChannel& channel, FileReader& reader, std::uint64_t next,
                          std::uint64_t last, const DownloadClock& clock = {});

// Sends the file's pieces in order. At a retryable failure with bytes still declared, logs the
// wait and continues with the ranged loop from the first unsent byte; with no declared size (or
// nothing left) it ends quietly. Does not close the channel.
void whole_download_task(DownloadChannel& channel, FileReader& reader,
                         std::optional<std::uint64_t> declared_size,
                         const std::string& attestation_id, const DownloadClock& clock = {});

// The response body over a channel: chunks become pieces, a failure cuts the body (throws),
// the channel's close ends it. Leaving (cancel) tells the task.
class DownloadBody final : public http::BodyProducer {
 public:
  explicit DownloadBody(std::shared_ptr<DownloadChannel> channel) : channel_(std::move(channel)) {}
  ~DownloadBody() override { channel_->body_gone(); }
  // The first item, received before the handler answers so that a first failure becomes a
  // refusal rather than a cut body. Nothing when the channel closed empty.
  std::optional<DownloadItem> first();
  std::optional<std::string> next() override;
  void cancel() override { channel_->body_gone(); }

 private:
  std::shared_ptr<DownloadChannel> channel_;
  std::optional<std::string> held_;  // the first chunk, handed out by the first next()
};

// Spawns `task` with a fresh channel through `spawn` (the runtime's blocking pool) and answers
// the body draining it; the channel closes when the task returns or throws.
std::shared_ptr<DownloadBody> start_download(
    const std::function<void(std::function<void()>)>& spawn,
    std::function<void(DownloadChannel&)> task);

}  // namespace fenra::server::routes::drive
