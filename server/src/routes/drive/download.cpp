/*
 * Moves a file from a blocking reader task to a response body through a small bounded queue.
 * `start_download` makes the channel, runs the task on the given pool and hands back the body. One
 * mutex and one condition variable guard the queue and two flags: `closed_` is the sender's end
 * signal and `gone_` the receiver's. The whole-file task turns into the ranged one when a
 * retryable failure interrupts it.
 */
#include "routes/drive/download.hpp"

#include <algorithm>

#include "fenra/base/log.hpp"

namespace fenra::server::routes::drive {

namespace {

constexpr std::string_view kTarget = "fenra_server::drive::streaming";

}  // namespace

bool DownloadChannel::send(DownloadItem item) {
  std::unique_lock lock(mutex_);
  // Waits for room or for the body to leave. Without the second condition a full queue would block
  // the task forever once nobody reads.
  changed_.wait(lock, [&] { return gone_ || items_.size() < kDownloadChannelCapacity; });
  if (gone_) return false;
  items_.push_back(std::move(item));
  // Both sides wait on the same condition variable with different conditions, so each change wakes
  // them all to test their own.
  changed_.notify_all();
  return true;
}

void DownloadChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

std::optional<DownloadItem> DownloadChannel::receive() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return gone_ || closed_ || !items_.empty(); });
  // Tests for an empty queue, not for `closed_`, so items queued before the close are still
  // delivered: after a close with two waiting, two calls return them and the third returns
  // nothing. A departed body gets nothing at once.
  if (gone_ || items_.empty()) return std::nullopt;
  DownloadItem item = std::move(items_.front());
  items_.pop_front();
  changed_.notify_all();
  return item;
}

void DownloadChannel::body_gone() {
  std::lock_guard lock(mutex_);
  gone_ = true;
  items_.clear();
  changed_.notify_all();
}

bool DownloadChannel::gone() const {
  std::lock_guard lock(mutex_);
  return gone_;
}

bool DownloadChannel::pause_unless_gone(std::chrono::steady_clock::duration pause) {
  std::unique_lock lock(mutex_);
  // The condition keeps the pause from ending early on a spurious wake or on a notification about
  // something else.
  changed_.wait_for(lock, pause, [&] { return gone_; });
  return !gone_;
}

std::size_t DownloadChannel::queued() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

void ranged_download_task(DownloadChannel& channel, FileReader& reader, std::uint64_t next,
                          std::uint64_t last, const DownloadClock& clock) {
  bool waiting = false;  // a stall's wait has begun, at wait_began
  std::chrono::steady_clock::time_point wait_began{};
  while (next <= last) {
    // Setting the low 20 bits gives the last byte of the current 1 MiB block, capped at `last`.
    // For bytes 1500000 to 3000000 the first block ends at 2097151 (597152 bytes) and the second
    // at 3000000 (902849 bytes).
    const std::uint64_t block_end = std::min(last, next | kDownloadBlockMask);
    std::string bytes;
    try {
      bytes = reader.read_range(next, block_end - next + 1);
    } catch (const FileReadError& e) {
      if (!e.retryable()) {
        channel.send(DownloadFailure{e.what(), false, e.state()});
        return;
      }
      const auto now = clock.now();
      // The wait is measured from the first failure of a stall, so later retries must not move
      // `wait_began`.
      if (!waiting) {
        waiting = true;
        wait_began = now;
      }
      const auto waited =
          std::chrono::duration_cast<std::chrono::seconds>(now - wait_began).count();
      if (waited < kKeyGrantWaitSeconds) {
        // A false pause means the client left, so there is nobody to send a failure to.
        if (!clock.pause(channel, kKeyGrantRetryPause)) return;
        continue;
      }
      channel.send(DownloadFailure{e.what(), true, e.state()});
      return;
    }
    if (!channel.send(std::move(bytes))) return;
    waiting = false;  // each stall has its own wait
    // At the top of the range `block_end + 1` would wrap to 0 and the loop would start again from
    // the beginning.
    if (block_end == UINT64_MAX) return;
    next = block_end + 1;
  }
}

void whole_download_task(DownloadChannel& channel, FileReader& reader,
                         std::optional<std::uint64_t> declared_size,
                         const std::string& attestation_id, const DownloadClock& clock) {
  std::uint64_t sent = 0;
  for (;;) {
    std::optional<std::string> piece;
    try {
      piece = reader.next_piece();
    } catch (const FileReadError& e) {
      if (!e.retryable()) {
        channel.send(DownloadFailure{e.what(), false, e.state()});
        return;
      }
      // Also protects the subtraction below: a declared size of 0 returns here, so `*declared_size
      // - 1` cannot wrap.
      if (!declared_size || sent >= *declared_size) return;
      base::log::info(kTarget,
                      "drive: a chunk's key grant has not arrived yet — waiting for it "
                      "(FenraEdge#779) and continuing from the first unsent byte",
                      {{"attestation_id", attestation_id},
                       {"sent", sent},
                       {"total", *declared_size}});
      // The range is inclusive: with 300 bytes sent of 1000 it covers 300 to 999.
      ranged_download_task(channel, reader, sent, *declared_size - 1, clock);
      return;
    }
    if (!piece) return;
    // Counted before the move, since the string's size is not dependable afterwards.
    sent += piece->size();
    if (!channel.send(std::move(*piece))) return;
  }
}

std::optional<DownloadItem> DownloadBody::first() {
  auto item = channel_->receive();
  // Copied rather than moved because the returned item must still hold the chunk; the copy is what
  // `next()` hands out first. Call this before `next()`, or the chunk would be delivered out of
  // order. A failure is not kept.
  if (item && std::holds_alternative<std::string>(*item)) held_ = std::get<std::string>(*item);
  return item;
}

std::optional<std::string> DownloadBody::next() {
  if (held_) return std::exchange(held_, std::nullopt);
  auto item = channel_->receive();
  if (!item) return std::nullopt;
  if (auto* failure = std::get_if<DownloadFailure>(&*item)) {
    throw FileReadError(failure->text, failure->retryable, failure->state);
  }
  return std::move(std::get<std::string>(*item));
}

std::shared_ptr<DownloadBody> start_download(
    const std::function<void(std::function<void()>)>& spawn,
    std::function<void(DownloadChannel&)> task) {
  auto channel = std::make_shared<DownloadChannel>();
  auto body = std::make_shared<DownloadBody>(channel);
  // The task and the body share ownership of the channel, so it survives whichever finishes last.
  spawn([channel, task = std::move(task)] {
    try {
      task(*channel);
    } catch (const std::exception& e) {
      base::log::warn(kTarget, "drive: download task failed", {{"error", e.what()}});
      // Sent before the close, so the body sees a failure and is cut, rather than ending as if the
      // file were complete.
      channel->send(DownloadFailure{e.what(), false, {}});
    }
    channel->close();
  });
  return body;
}

}  // namespace fenra::server::routes::drive
