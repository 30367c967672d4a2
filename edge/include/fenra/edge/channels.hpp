#pragma once

// The two signalling primitives of the edge's run loops.
//
// `ShutdownSender`/`ShutdownReceiver`: a latest-value signal. A receiver counts as signalled
// once the value changed after it was made (or cloned) or once the sending side is gone, so
// dropping the sender without sending stops every holder just like a sent value.
//
// `InboundChannel`: the bounded multi-producer, single-consumer queue of received frames
// between the transport listeners and the loop that routes them. A send into a full channel
// waits for room (a busy edge slows its transports instead of losing frames); the channel
// closes when its last sender is gone, and the receiver still takes what is queued before it
// sees the end.
//
// Threads: every operation may be called from any thread. Waiting operations block the calling
// thread.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fenra/edge/content.hpp"

namespace fenra::edge {

namespace detail {
struct ShutdownState;
struct ChannelState;
}  // namespace detail

class ShutdownReceiver;

class ShutdownSender {
 public:
  ShutdownSender();
  ~ShutdownSender();  // the sending side is gone: every receiver is signalled
  ShutdownSender(ShutdownSender&&) noexcept;
  ShutdownSender& operator=(ShutdownSender&&) noexcept;
  ShutdownSender(const ShutdownSender&) = delete;
  ShutdownSender& operator=(const ShutdownSender&) = delete;

  void send();  // a new value
  ShutdownReceiver subscribe() const;

 private:
  std::shared_ptr<detail::ShutdownState> state_;
};

class ShutdownReceiver {
 public:
  ShutdownReceiver(const ShutdownReceiver&) = default;
  ShutdownReceiver& operator=(const ShutdownReceiver&) = default;

  bool signalled() const;
  // Blocks until signalled, or until `timeout` has passed; answers signalled().
  bool wait_for(std::chrono::nanoseconds timeout) const;
  void wait() const;

  // Calls `wake` (from the signalling thread, no lock of ours held) whenever the value changes
  // or the sender goes; the returned token unregisters it when dropped.
  std::shared_ptr<void> on_signal(std::function<void()> wake) const;

 private:
  friend class ShutdownSender;
  explicit ShutdownReceiver(std::shared_ptr<detail::ShutdownState> state);
  std::shared_ptr<detail::ShutdownState> state_;
  std::uint64_t seen_ = 0;
};

struct InboundFrame {
  std::vector<std::uint8_t> envelope_bytes;  // as received
  std::string transport_id;
  // The transport's attribution of the sender, as it recorded it.
  std::optional<std::string> source_key_id;
  // Where the frame came from on a link-based transport: (transport id, 16-byte identifier).
  std::optional<std::pair<std::string, std::array<std::uint8_t, 16>>> source_address;
  // The key id of the transport identity the remote end presented on the link, when the
  // transport knows it (also on a link not yet attributed to a directory peer).
  std::optional<std::string> transport_identity_key_id;
  // The scope-derived address the frame's link belongs to, when it came on one; none on the
  // identity plane. The chunk responder reads the arrival's audience from it.
  std::optional<AddressBinding> scope = std::nullopt;
};

inline constexpr std::size_t kInboundChannelCapacity = 1024;

class InboundSender {
 public:
  InboundSender(const InboundSender&);
  InboundSender& operator=(const InboundSender&);
  InboundSender(InboundSender&&) noexcept;
  InboundSender& operator=(InboundSender&&) noexcept;
  ~InboundSender();

  // Waits for room; false (the frame dropped) when the receiver is gone.
  bool send(InboundFrame frame) const;

 private:
  friend class InboundChannel;
  explicit InboundSender(std::shared_ptr<detail::ChannelState> state);
  void release() noexcept;
  std::shared_ptr<detail::ChannelState> state_;
};

// The receiving end (owned by one loop) and the factory of senders.
class InboundChannel {
 public:
  explicit InboundChannel(std::size_t capacity = kInboundChannelCapacity);
  ~InboundChannel();  // senders then see a closed channel
  InboundChannel(const InboundChannel&) = delete;
  InboundChannel& operator=(const InboundChannel&) = delete;

  // The channel's first sender; drop it (and every copy) to close the channel.
  InboundSender sender() const;

  // The next frame, or none once the channel is closed and empty.
  std::optional<InboundFrame> receive();

  // What one wait of a loop that also watches a shutdown signal gave.
  enum class Wake : std::uint8_t { Frame, Shutdown };
  struct Waited {
    Wake wake = Wake::Shutdown;
    std::optional<InboundFrame> frame;
  };
  // Waits for whichever comes first of the next frame and the shutdown signal; when both are
  // ready the winner is drawn at random on every wait, so a steady stream of frames cannot
  // starve the signal. A closed, empty channel is left out and the wait goes on for the signal.
  Waited receive_or_shutdown(const ShutdownReceiver& shutdown);

  bool closed_and_empty() const;

  // Stops receiving: queued frames are discarded and every sender, also one waiting for room,
  // gets false from then on.
  void close_receiver();

 private:
  std::shared_ptr<detail::ChannelState> state_;
};

}  // namespace fenra::edge
