/*
 * Runs interfaces on serial ports, one kind speaking HDLC to a board and the other KISS to a TNC.
 * Each task opens its port, moves frames until the port or a channel fails, then waits five
 * seconds and opens it again. Both I/O loops wait for port input, an outgoing frame or a timer,
 * and handle one of these per pass. A serial board may first be offered a radio profile; the
 * board's answers decide whether the interface stays up and at which profile airtime is priced,
 * and a refusal ends the task for good. Byte layouts, outcome rules and the stty call are separate
 * functions that keep no state between calls.
 */
#include "bravindle/std/serial_line.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <deque>
#include <system_error>

#include "ascii_text.hpp"
#include "async_wait.hpp"
#include "bravindle/std/duration_text.hpp"
#include "bravindle/std/framing.hpp"
#include "bravindle/std/lora.hpp"
#include "bravindle/std/rnode_status.hpp"
#include "device_port_io.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "task_failure.hpp"

extern char** environ;

namespace bravindle::interfaces {

namespace {

namespace asio = boost::asio;
namespace flog = fenra::base::log;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr std::string_view kSerialTarget = "bravindle_std::interfaces::serial";
constexpr std::string_view kKissTarget = "bravindle_std::interfaces::kiss";
constexpr auto kReconnectDelay = 5s;
// Sent as the type of the radio query and expected back in a refusal, where it shows which request
// was refused.
constexpr std::uint8_t kQueryFrame = 0x07;
constexpr std::size_t kKissQueueLimit = 64;
constexpr std::uint8_t kKissData = 0x00;
constexpr std::uint8_t kKissReady = 0x0F;

// Wakes on closing too; otherwise a loop would sleep on a dead channel and never see Closed from
// try_recv. It takes no frame itself.
asio::awaitable<void> outgoing_ready(OutgoingReceiver& rx) {
  co_await detail::wait_for_channel(rx,
                                    [](bool has_item, bool closed) { return has_item || closed; });
}

// Delivers one frame to the node, waiting while its channel is full; false once the node is gone.
asio::awaitable<bool> deliver(IncomingSender& incoming, Frame frame) {
  // The I/O loops await this, so while the node's channel is full they neither read nor write the
  // port.
  co_await detail::wait_for_channel(incoming, [](bool gone, bool room) { return gone || room; });
  co_return incoming.try_send(frame) == SendStatus::Sent;
}

using detail::port_readable;
using detail::read_now;

// The HDLC frame loop of a serial board: until the port is lost or a channel closes. A partial
// frame silent for 100 ms is abandoned.
asio::awaitable<void> run_hdlc_io(DevicePort& port, SerialTaskParams& p) {
  // The decoder lives for one opening of the port, so half a frame from before a disconnect cannot
  // join bytes that arrive after it.
  HdlcDecoder decoder(kSerialHwMtu, kSerialHwMtu);
  std::array<std::uint8_t, 1024> buffer{};
  std::vector<std::uint8_t> encoded;
  encoded.reserve(1000);
  auto last_byte = std::chrono::steady_clock::now();
  auto discard_partial = [&] {
    flog::trace(kSerialTarget,
                fmt::format("Serial {}: frame timeout, discarding partial frame", p.name));
    decoder.reset();
  };
  for (;;) {
    const auto since = std::chrono::steady_clock::now() - last_byte;
    // Tested before the timer is computed, so the remaining time below stays positive: 30 ms after
    // the last byte it is 70 ms.
    if (decoder.in_frame() && since >= 100ms) {
      discard_partial();
      co_await detail::sleep_for(1ms);
      continue;
    }
    const std::chrono::nanoseconds timer =
        decoder.in_frame() ? std::chrono::nanoseconds(100ms - since) : std::chrono::hours(1);
    // The first to finish cancels the others: index 0 is the port, 1 the outgoing channel, 2 the
    // timer. The waits only report readiness, and the data is taken afterwards, so a cancelled
    // wait loses no frame.
    auto which =
        co_await (port_readable(port) || outgoing_ready(p.outgoing) || detail::sleep_for(timer));
    if (which.index() == 2) {
      if (decoder.in_frame()) discard_partial();
      continue;
    }
    if (which.index() == 0) {
      std::optional<std::size_t> n;
      try {
        // Rethrown so that a failed wait and a failed read share one handler.
        if (const auto ec = std::get<0>(which)) throw boost::system::system_error(ec);
        n = read_now(port, buffer);
      } catch (const boost::system::system_error& err) {
        flog::debug(kSerialTarget, fmt::format("Serial interface {} read error: {}", p.name,
                                               err.code().message()));
        co_return;
      }
      // No value means there was nothing to read after all, and the loop waits again. Zero bytes
      // means the end of the stream.
      if (!n) continue;
      if (*n == 0) {
        flog::debug(kSerialTarget, fmt::format("Serial interface {} EOF", p.name));
        co_return;
      }
      last_byte = std::chrono::steady_clock::now();
      for (auto& item : decoder.feed(std::span(buffer).first(*n))) {
        if (item.kind == HdlcItem::Kind::Oversize) {
          flog::trace(kSerialTarget,
                      fmt::format("Serial {}: frame exceeds HW_MTU, discarded", p.name));
          continue;
        }
        // The filter runs before the counter, so dropped frames do not show up in rx_bytes.
        if (direct_ingress_drop(p.direct_ingress_armed, p.name, item.frame, *p.status)) continue;
        p.status->rx_bytes.fetch_add(item.frame.size(), std::memory_order_relaxed);
        // False means the node is gone. Leaving here lets run_serial close the port and then find
        // out through node_side_gone that it should stop.
        if (!co_await deliver(p.incoming, std::move(item.frame))) co_return;
      }
      continue;
    }
    std::optional<OutgoingFrame> frame;
    if (p.outgoing.try_recv(frame) == OutgoingReceiver::Poll::Closed) {
      flog::debug(kSerialTarget,
                  fmt::format("Serial interface {} outgoing channel closed", p.name));
      co_return;
    }
    if (!frame) continue;
    flog::debug(kSerialTarget,
                fmt::format("Serial interface {} TX {} bytes", p.name, frame->bytes.size()));
    hdlc_encode(frame->bytes, encoded);
    // Counts the encoded length, framing included, and counts it before the write, so a frame
    // whose write fails is included.
    p.status->tx_bytes.fetch_add(encoded.size(), std::memory_order_relaxed);
    try {
      co_await detail::write_all(port, encoded);
    } catch (const boost::system::system_error& err) {
      flog::debug(kSerialTarget,
                  fmt::format("Serial interface {} write error: {}", p.name, err.code().message()));
      co_return;
    }
    try {
      co_await detail::flush(port);
    } catch (const boost::system::system_error& err) {
      flog::debug(kSerialTarget,
                  fmt::format("Serial interface {} flush error: {}", p.name, err.code().message()));
      co_return;
    }
  }
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // The shift must be signed for the loop to end: it runs 24, 16, 8, 0 and stops at -8. 0x0A0B0C0D
  // is written as 0A 0B 0C 0D.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A typed frame has a five-byte head: two marks, the type and a big-endian length that must match
// the rest exactly. A length of 2 therefore needs 7 bytes in all. The size test comes first
// because the other tests index the head.
bool is_typed(const Frame& f, std::uint8_t type) {
  return f.size() >= 5 && f[0] == 0xA4 && f[1] == 0xA5 && f[2] == type &&
         f.size() == 5 + ((static_cast<std::size_t>(f[3]) << 8) | f[4]);
}

// Reads HDLC frames until the handler decides (true) or the deadline passes. The outcome of the
// wait: decided, timed out, end of stream or a read error's text.
using SerialPacer = std::function<void(std::chrono::milliseconds, std::function<void()>)>;

// The text is filled only for Error. Timeout is the default, which read_frames relies on when it
// returns an empty WaitEnd.
struct WaitEnd {
  enum class Kind : std::uint8_t { Decided, Timeout, Eof, Error } kind = Kind::Timeout;
  std::string error;
};
// Frames that decide turns down are discarded and not passed to the node. Each call has its own
// decoder, so anything left in the buffer behind the deciding frame is lost as well.
asio::awaitable<WaitEnd> read_frames(DevicePort& port, std::size_t chunk,
                                     std::chrono::milliseconds wait, const SerialPacer& pacer,
                                     const std::function<bool(const Frame&)>& decide) {
  HdlcDecoder decoder(kSerialHwMtu, kSerialHwMtu);
  std::vector<std::uint8_t> buffer(chunk);
  // The references captured here stay valid because the coroutine is awaited before this function
  // returns.
  auto reading = [&]() -> asio::awaitable<WaitEnd> {
    for (;;) {
      std::optional<std::size_t> n;
      try {
        // The long limit applies to a single read; the real deadline is the pause racing this
        // coroutine below.
        n = co_await detail::read_some_for(port, buffer, std::chrono::hours(24));
      } catch (const boost::system::system_error& err) {
        co_return WaitEnd{WaitEnd::Kind::Error, err.code().message()};
      }
      if (!n) continue;
      if (*n == 0) co_return WaitEnd{WaitEnd::Kind::Eof, {}};
      for (const auto& item : decoder.feed(std::span(buffer).first(*n))) {
        if (item.kind == HdlcItem::Kind::Frame && decide(item.frame)) {
          co_return WaitEnd{WaitEnd::Kind::Decided, {}};
        }
      }
    }
  };
  // If the pause finishes first, the result is Timeout whatever value paced_sleep returned.
  auto which = co_await (reading() || detail::paced_sleep(pacer, wait));
  if (which.index() == 0) co_return std::get<0>(which);
  co_return WaitEnd{};
}

// Offers the profile to the board (up to three times) and asks what it runs. Never fails: every
// failure ends in one of the outcomes radio_bringup_outcome reads.
asio::awaitable<RadioExchangeResult> configure_serial_radio(DevicePort& port,
                                                            const std::string& name,
                                                            const RadioProfile& requested,
                                                            std::chrono::milliseconds wait,
                                                            const SerialPacer& pacer) {
  // The message is two mark bytes and the 19-byte block, 21 bytes before encoding. It is encoded
  // once and sent unchanged on each attempt.
  std::vector<std::uint8_t> config = {0xA4, 0xA4};
  const auto block = radio_block(requested);
  config.insert(config.end(), block.begin(), block.end());
  std::vector<std::uint8_t> encoded;
  hdlc_encode(config, encoded);
  bool acked = false;
  // Each failure uses up an attempt. A write or flush error goes straight to the next one without
  // waiting for an answer.
  for (int attempt = 1; attempt <= 3 && !acked; ++attempt) {
    flog::info(kSerialTarget,
               fmt::format("Serial {}: sending radio config (attempt {}/{}): freq={} sf={} bw={} "
                           "cr={} txp={}",
                           name, attempt, 3, requested.frequency, requested.spreading_factor,
                           requested.bandwidth, requested.coding_rate,
                           static_cast<int>(requested.tx_power)));
    try {
      co_await detail::write_all(port, encoded);
    } catch (const boost::system::system_error& err) {
      flog::warn(kSerialTarget,
                 fmt::format("Serial {}: config write failed: {}", name, err.code().message()));
      continue;
    }
    try {
      co_await detail::flush(port);
    } catch (const boost::system::system_error& err) {
      flog::warn(kSerialTarget,
                 fmt::format("Serial {}: config flush failed: {}", name, err.code().message()));
      continue;
    }
    const auto end = co_await read_frames(port, 64, wait, pacer, [](const Frame& f) {
      // Only this exact three-byte frame counts as the acknowledgement; other frames are passed
      // over while the wait goes on.
      return f == Frame{0xA4, 0xA4, 0x01};
    });
    if (end.kind == WaitEnd::Kind::Decided) {
      flog::info(kSerialTarget, fmt::format("Serial {}: radio config ACK received", name));
      acked = true;
    } else if (end.kind == WaitEnd::Kind::Timeout) {
      flog::warn(kSerialTarget,
                 fmt::format("Serial {}: config ACK timeout (attempt {})", name, attempt));
    } else if (end.kind == WaitEnd::Kind::Error) {
      flog::warn(kSerialTarget,
                 fmt::format("Serial {}: config ACK read error: {}", name, end.error));
    }
  }
  if (acked) {
    flog::debug(kSerialTarget,
                fmt::format("Serial {}: radio config acknowledged — asking the board what it is "
                            "running, because the legacy ACK is sent for a config that only "
                            "reached the flash page",
                            name));
  } else {
    flog::warn(kSerialTarget, fmt::format("Serial {}: radio config not acknowledged after {} "
                                          "attempts — asking the board what it is running",
                                          name, 3));
  }

  std::optional<RadioProfile> report;
  bool dead_radio = false;
  // The query is a typed frame with an empty body. It is sent with or without an acknowledgement,
  // because a report of the running profile outweighs both cases.
  hdlc_encode(std::vector<std::uint8_t>{0xA4, 0xA5, kQueryFrame, 0x00, 0x00}, encoded);
  // Becomes true only after both write and flush succeed. Otherwise the wait for an answer is
  // skipped and the acknowledgement alone decides the outcome.
  bool queried = false;
  try {
    co_await detail::write_all(port, encoded);
    try {
      co_await detail::flush(port);
      queried = true;
    } catch (const boost::system::system_error& err) {
      flog::warn(kSerialTarget, fmt::format("Serial {}: radio query flush failed: {}", name,
                                            err.code().message()));
    }
  } catch (const boost::system::system_error& err) {
    flog::warn(kSerialTarget,
               fmt::format("Serial {}: radio query write failed: {}", name, err.code().message()));
  }
  if (queried) {
    const auto end = co_await read_frames(port, 1024, wait, pacer, [&](const Frame& f) {
      auto answer = board_query_answer(f);
      if (answer.kind == BoardAnswer::Kind::Refusal) {
        flog::warn(kSerialTarget,
                   fmt::format("Serial {}: board refused the radio query, reason 0x{:02x}", name,
                               answer.reason));
        // Only these two reasons mark the radio as dead. Any other refusal also ends the wait, but
        // the result then depends on the acknowledgement.
        dead_radio = answer.reason == 0x04 || answer.reason == 0x08;
        return true;
      }
      if (answer.kind == BoardAnswer::Kind::Report) {
        // A report that cannot be parsed still ends the wait. It leaves report empty, so the
        // outcome falls back to the acknowledgement.
        report = std::move(answer.report);
        if (!report) {
          flog::warn(
              kSerialTarget,
              fmt::format("Serial {}: radio report payload is not a radio config block", name));
        }
        return true;
      }
      return false;
    });
    if (end.kind == WaitEnd::Kind::Timeout) {
      flog::warn(kSerialTarget,
                 fmt::format("Serial {}: no radio report within {} of the radio query", name,
                             debug_duration_exact(wait)));
    } else if (end.kind == WaitEnd::Kind::Eof) {
      flog::debug(kSerialTarget,
                  fmt::format("Serial {}: EOF while waiting for the radio report", name));
    } else if (end.kind == WaitEnd::Kind::Error) {
      flog::warn(kSerialTarget,
                 fmt::format("Serial {}: radio report read error: {}", name, end.error));
    }
  }
  // The evidence is weighed in this order: a readable report gives 0 for the same profile or 1 for
  // another, a dead radio gives 5, an acknowledgement alone 2, and nothing at all 4. An
  // acknowledged configuration therefore still ends as 5 if the board says its radio is not
  // running.
  if (report) {
    co_return RadioExchangeResult{
        static_cast<std::uint8_t>(same_profile(*report, requested) ? 0 : 1), report};
  }
  if (dead_radio) co_return RadioExchangeResult{5, std::nullopt};
  if (acked) {
    flog::debug(kSerialTarget,
                fmt::format("Serial {}: the board acked the radio config but its running profile "
                            "could not be read (no radio report); coming up on the requested "
                            "profile",
                            name));
    co_return RadioExchangeResult{2, std::nullopt};
  }
  co_return RadioExchangeResult{4, std::nullopt};
}

// Returns when the node's side is gone, when the pause reports false or when the board is refused;
// a port that fails to open or gets lost is tried again. The parameters are held by value so that
// they outlive the caller.
asio::awaitable<void> run_serial(SerialTaskParams p) {
  bool was_online = false;
  direct_ingress_filter_armed(p.direct_ingress_armed, p.name);
  for (;;) {
    // Runs before each opening. A failure is only a warning, and the port is opened regardless.
    if (const auto failure = set_low_latency(p.port)) {
      flog::warn(kSerialTarget,
                 fmt::format("Serial interface {}: could not set low_latency on {}: {} — expect "
                             "degraded HDLC framing on USB CDC-ACM",
                             p.name, p.port, *failure));
    }
    std::optional<DevicePort> port;
    try {
      port.emplace(DevicePort::open_serial(
          static_cast<asio::io_context&>((co_await asio::this_coro::executor).context()), p.port,
          p.line));
    } catch (const std::system_error& err) {
      flog::warn(kSerialTarget, fmt::format("Serial interface {}: open {} failed: {}", p.name,
                                            p.port, err.code().message()));
    }
    if (port) {
      // Set before the radio is configured, so the interface shows as online during the exchange,
      // and the refusal branch has to clear it again.
      p.status->online.store(true, std::memory_order_release);
      flog::info(kSerialTarget, fmt::format("Serial interface {} online on {}", p.name, p.port));
      // The first opening is not announced as a reconnect; later ones are, before any radio
      // exchange.
      if (was_online && p.reconnect) offer_id(&*p.reconnect, p.id);
      was_online = true;
      if (p.radio) {
        const auto decision = radio_bringup_outcome(
            co_await configure_serial_radio(*port, p.name, *p.radio, p.radio_answer_wait, p.pacer),
            *p.radio, p.name, p.radio_answer_wait);
        // A refusal ends the task without another attempt. It also has to be tested before the
        // profile is used, because a refused decision carries none.
        if (decision.refusal) {
          flog::error(kSerialTarget, *decision.refusal);
          p.status->online.store(false, std::memory_order_release);
          co_return;
        }
        if (decision.warning) flog::warn(kSerialTarget, *decision.warning);
        // Pricing is updated before the first frame moves, with the profile the decision settled
        // on, which may differ from the requested one.
        if (p.pricing) update_pricing(*p.pricing, *decision.profile);
      }
      co_await run_hdlc_io(*port, p);
      // Frees the device before the reconnect pause; it would otherwise stay open during the wait.
      port.reset();
      p.status->online.store(false, std::memory_order_release);
      flog::warn(kSerialTarget,
                 fmt::format("Serial interface {}: port lost, will reconnect", p.name));
    }
    if (detail::node_side_gone(p.incoming, p.outgoing)) {
      flog::debug(kSerialTarget, fmt::format("Serial interface {}: event loop shut down", p.name));
      co_return;
    }
    flog::info(kSerialTarget, fmt::format("Serial interface {}: reconnecting in {}s", p.name,
                                          kReconnectDelay.count()));
    if (!co_await detail::paced_sleep(p.pacer, kReconnectDelay)) co_return;
  }
}

void push_kiss_param(std::vector<std::uint8_t>& out, std::uint8_t command, std::uint32_t value) {
  std::vector<std::uint8_t> frame;
  // Caps the value instead of cutting it to eight bits: 300 becomes 255, not 44.
  const std::uint8_t byte = static_cast<std::uint8_t>(std::min<std::uint32_t>(value, 255));
  kiss_encode(command, std::span(&byte, 1), frame);
  out.insert(out.end(), frame.begin(), frame.end());
}

// One opening of a KISS TNC: configure it, then move frames until the port or a channel fails.
asio::awaitable<void> run_kiss_io(DevicePort& port, KissTaskParams& p) {
  const KissSettings& s = p.settings;
  const bool ax25 = s.ax25_header.has_value();
  // With an AX.25 header each frame carries 16 more bytes, so the decoder's limit grows by the
  // same amount and a full-size payload still fits.
  const std::size_t limit = ax25 ? kSerialHwMtu + 16 : kSerialHwMtu;
  try {
    co_await detail::write_all(port, kiss_tnc_config_bytes(s));
    co_await detail::flush(port);
  } catch (const boost::system::system_error& err) {
    // A cancelled operation is passed on so that the task ends. Treated as a write error, it would
    // lead to a reconnect.
    if (err.code() == asio::error::operation_aborted) throw;
    flog::warn(kKissTarget,
               fmt::format("KISS interface {}: TNC config write failed: {}", s.name, err.what()));
    co_return;
  }
  flog::info(kKissTarget, fmt::format("KISS interface {} configured on {}", s.name, s.port));

  KissDecoder decoder(limit);
  bool in_frame = false;  // bytes were read since the last complete frame
  std::array<std::uint8_t, 1024> buffer{};
  std::vector<std::uint8_t> encoded;
  encoded.reserve(1000);
  std::deque<std::vector<std::uint8_t>> queue;
  // Starts true, so the first frame goes out without waiting for a ready message from the TNC.
  bool ready = true;
  auto lock_instant = std::chrono::steady_clock::now();
  auto last_receive = lock_instant;

  for (;;) {
    // Without flow control the whole queue is sent. With it, one frame goes out and the rest wait:
    // of three queued frames, two stay until the TNC reports ready or five seconds pass.
    while (!queue.empty() && (!s.flow_control || ready)) {
      std::vector<std::uint8_t> frame = std::move(queue.front());
      queue.pop_front();
      const std::size_t length = frame.size();
      // The header is added only now, so the queue holds bare payloads and length, which feeds
      // tx_bytes and the log, leaves out header and framing.
      if (ax25) frame = prepend_header(*s.ax25_header, frame);
      kiss_encode(kKissData, frame, encoded);
      p.status->tx_bytes.fetch_add(length, std::memory_order_relaxed);
      try {
        co_await detail::write_all(port, encoded);
        co_await detail::flush(port);
      } catch (const boost::system::system_error& err) {
        if (err.code() == asio::error::operation_aborted) throw;
        flog::debug(kKissTarget,
                    fmt::format("KISS interface {}: write error: {}", s.name, err.what()));
        co_return;
      }
      flog::debug(kKissTarget, fmt::format("KISS interface {} TX {} bytes", s.name, length));
      if (s.flow_control) {
        ready = false;
        // Starts the five-second limit that keeps a lost ready message from blocking the queue for
        // good.
        lock_instant = std::chrono::steady_clock::now();
        break;
      }
    }

    auto now = std::chrono::steady_clock::now();
    // The wait is cut to the nearest deadline. With 70 ms left for the partial frame and 50 ms
    // left for flow control, the timer is 50 ms; with neither pending it is an hour.
    std::chrono::nanoseconds timer = std::chrono::hours(1);
    if (in_frame) {
      if (now - last_receive < 100ms) {
        timer = 100ms - (now - last_receive);
      } else {
        decoder.reset();
        in_frame = false;
      }
    }
    if (s.flow_control && !ready) {
      if (now - lock_instant < 5s) {
        timer = std::min<std::chrono::nanoseconds>(timer, 5s - (now - lock_instant));
      } else {
        flog::warn(kKissTarget,
                   fmt::format("KISS interface {}: flow-control unlock on timeout (TNC missed "
                               "CMD_READY?)",
                               s.name));
        ready = true;
        // Returns to the top at once so that a queued frame is sent before the next wait.
        continue;
      }
    }

    auto which =
        co_await (port_readable(port) || outgoing_ready(p.outgoing) || detail::sleep_for(timer));
    if (which.index() == 2) {
      // The timer may have been set for the flow-control limit, so the 100 ms of silence is
      // checked again before anything is discarded.
      if (in_frame && std::chrono::steady_clock::now() - last_receive >= 100ms) {
        flog::trace(kKissTarget,
                    fmt::format("KISS interface {}: frame timeout, discarding partial", s.name));
        decoder.reset();
        in_frame = false;
      }
      continue;
    }
    if (which.index() == 0) {
      // Errors from waiting or reading are left to run_kiss, which logs them and reconnects, or
      // passes a cancellation on.
      if (const auto ec = std::get<0>(which)) throw boost::system::system_error(ec);
      const auto n = read_now(port, buffer);
      if (!n) continue;
      if (*n == 0) {
        flog::debug(kKissTarget, fmt::format("KISS interface {} EOF", s.name));
        co_return;
      }
      last_receive = std::chrono::steady_clock::now();
      in_frame = true;
      for (auto& frame : decoder.feed(std::span(buffer).first(*n))) {
        if (frame.command == kKissData) {
          Frame payload = std::move(frame.payload);
          if (ax25) {
            // The header is removed by length alone, without looking at its content. A frame of 16
            // bytes or fewer holds nothing behind it and is skipped; one of 20 bytes delivers 4.
            if (payload.size() <= 16) continue;
            payload.erase(payload.begin(), payload.begin() + 16);
          }
          p.status->rx_bytes.fetch_add(payload.size(), std::memory_order_relaxed);
          if (!co_await deliver(p.incoming, std::move(payload))) co_return;
        } else if (frame.command == kKissReady) {
          // Lets the next queued frame out at the top of the following pass. Without flow control
          // the message has no effect.
          if (s.flow_control) ready = true;
        } else {
          flog::trace(kKissTarget, fmt::format("KISS interface {}: ignoring non-data cmd 0x{:02X}",
                                               s.name, frame.command));
        }
      }
      continue;
    }
    std::optional<OutgoingFrame> frame;
    if (p.outgoing.try_recv(frame) == OutgoingReceiver::Poll::Closed) {
      flog::debug(kKissTarget, fmt::format("KISS interface {} outgoing channel closed", s.name));
      co_return;
    }
    if (!frame) continue;
    // The queue can only build up while flow control holds frames back, since otherwise each pass
    // empties it. The 65th waiting frame pushes out the oldest, so newer traffic is preferred.
    if (queue.size() >= kKissQueueLimit) {
      flog::warn(kKissTarget,
                 fmt::format("KISS interface {}: send queue full, dropping oldest", s.name));
      queue.pop_front();
    }
    queue.push_back(std::move(frame->bytes));
  }
}

asio::awaitable<void> run_kiss(KissTaskParams p) {
  // Refers into the coroutine's own copy of the parameters, so it stays valid across every
  // suspension.
  const KissSettings& s = p.settings;
  bool was_online = false;
  for (;;) {
    (void)set_low_latency(s.port);  // its outcome is of no consequence to a TNC
    std::optional<DevicePort> port;
    try {
      port.emplace(DevicePort::open_serial(
          static_cast<asio::io_context&>((co_await asio::this_coro::executor).context()), s.port,
          s.line));
    } catch (const std::system_error& err) {
      flog::warn(kKissTarget, fmt::format("KISS interface {}: open {} failed: {}", s.name, s.port,
                                          err.code().message()));
    }
    if (port) {
      flog::info(kKissTarget, fmt::format("KISS interface {} online on {}", s.name, s.port));
      // Set before run_kiss_io writes the TNC settings. If that write fails, the function returns
      // and the flag is cleared below.
      p.status->online.store(true, std::memory_order_release);
      if (was_online && p.reconnect) offer_id(&*p.reconnect, p.id);
      was_online = true;
      try {
        co_await run_kiss_io(*port, p);
      } catch (const boost::system::system_error& err) {
        // A cancellation must leave the loop; other errors count as a lost port and lead to a
        // reconnect.
        if (err.code() == asio::error::operation_aborted) throw;
        flog::debug(kKissTarget,
                    fmt::format("KISS interface {} read error: {}", s.name, err.what()));
      }
      port.reset();
      p.status->online.store(false, std::memory_order_release);
      flog::warn(kKissTarget, fmt::format("KISS interface {}: port lost, will reconnect", s.name));
    }
    if (detail::node_side_gone(p.incoming, p.outgoing)) {
      flog::debug(kKissTarget, fmt::format("KISS interface {}: event loop shut down", s.name));
      co_return;
    }
    flog::info(kKissTarget, fmt::format("KISS interface {}: reconnecting in {}s", s.name,
                                        kReconnectDelay.count()));
    if (!co_await detail::paced_sleep(p.pacer, kReconnectDelay)) co_return;
  }
}

}  // namespace

// Transmit power, csma, the reserved fields and the airtime limit are left out, so a board that
// runs with another power still matches the requested profile.
bool same_profile(const RadioProfile& a, const RadioProfile& b) {
  return a.frequency == b.frequency && a.bandwidth == b.bandwidth &&
         a.spreading_factor == b.spreading_factor && a.coding_rate == b.coding_rate &&
         a.preamble == b.preamble;
}

// Writes 19 bytes, big-endian: frequency at 0, bandwidth at 4, spreading factor at 8, coding rate
// at 9, power at 10, preamble at 11, then the optional tail from 13. parse_radio_block reads the
// same offsets, so the two must change together.
std::vector<std::uint8_t> radio_block(const RadioProfile& p) {
  std::vector<std::uint8_t> out;
  out.reserve(19);
  put32(out, p.frequency);
  put32(out, p.bandwidth);
  out.push_back(p.spreading_factor);
  out.push_back(p.coding_rate);
  out.push_back(static_cast<std::uint8_t>(p.tx_power));
  put16(out, p.preamble);
  out.push_back(p.csma);
  out.push_back(p.reserved_byte);
  put16(out, p.reserved_word);
  put16(out, p.airtime_limit_long);
  return out;
}

// Accepts 13 to 19 bytes, because the fields behind the preamble may be missing. Those read as 0,
// as does a 16-bit field of which only one byte is present.
std::optional<RadioProfile> parse_radio_block(std::span<const std::uint8_t> b) {
  if (b.size() < 13 || b.size() > 19) return std::nullopt;
  auto u16 = [&](std::size_t at) -> std::uint16_t {
    return at + 2 <= b.size() ? static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]) : 0;
  };
  // Has no bounds check of its own. It is used only at offsets 0 and 4, which the minimum of 13
  // bytes covers.
  auto u32 = [&](std::size_t at) {
    return (static_cast<std::uint32_t>(b[at]) << 24) |
           (static_cast<std::uint32_t>(b[at + 1]) << 16) |
           (static_cast<std::uint32_t>(b[at + 2]) << 8) | b[at + 3];
  };
  RadioProfile p;
  p.frequency = u32(0);
  p.bandwidth = u32(4);
  p.spreading_factor = b[8];
  p.coding_rate = b[9];
  // Values outside these ranges reject the whole block, so a frame that merely has a fitting
  // length is not taken for a profile.
  if (p.spreading_factor < 5 || p.spreading_factor > 12 || p.coding_rate < 5 || p.coding_rate > 8) {
    return std::nullopt;
  }
  p.tx_power = static_cast<std::int8_t>(b[10]);
  p.preamble = u16(11);
  p.csma = b.size() > 13 ? b[13] : 0;
  p.reserved_byte = b.size() > 14 ? b[14] : 0;
  p.reserved_word = u16(15);
  p.airtime_limit_long = u16(17);
  // Tells a limit sent as 0 from a limit that was not sent.
  p.airtime_limit_present = b.size() >= 19;
  return p;
}

std::string profile_text(std::string_view prefix, const RadioProfile& p) {
  return fmt::format("{0}_freq={1} {0}_bw={2} {0}_sf={3} {0}_cr={4} {0}_preamble={5}", prefix,
                     p.frequency, p.bandwidth, p.spreading_factor, p.coding_rate, p.preamble);
}

std::string media_flags_text(std::string_view prefix, std::uint8_t lora, std::uint8_t ble) {
  return fmt::format("{0}_lora={1} {0}_ble={2}", prefix, lora, ble);
}

// A reported profile is compared again here, so the comparison and not the code 0 or 1 decides
// between Requested and Running. One of these codes without a profile falls through to Refused.
RadioBringup radio_bringup(const RadioExchangeResult& result, const RadioProfile& requested) {
  if (result.running && (result.outcome == 0 || result.outcome == 1 || result.outcome == 3)) {
    return same_profile(*result.running, requested) ? RadioBringup::Requested
                                                    : RadioBringup::Running;
  }
  if (result.outcome == 2) return RadioBringup::Requested;
  if (result.outcome == 5) return RadioBringup::DeadRadio;
  // Neither frame answered (and any report without a profile): a modem that cannot be priced.
  return RadioBringup::Refused;
}

// The decision holds either a profile or a refusal, not both, and run_serial relies on this when
// it reads the profile. A warning comes only with a profile that differs from the requested one.
BringupDecision radio_bringup_outcome(const RadioExchangeResult& result,
                                      const RadioProfile& requested, std::string_view name,
                                      std::chrono::milliseconds answer_wait) {
  BringupDecision out;
  const auto bringup = radio_bringup(result, requested);
  if (bringup == RadioBringup::Running) {
    out.profile = *result.running;
    out.warning = fmt::format(
        "RADIO_BRINGUP iface={} outcome=running-differs {} {} (the board did not adopt the "
        "config and reports another profile; airtime here is priced at the one it reports)",
        name, profile_text("requested", requested), profile_text("running", *result.running));
    return out;
  }
  if (bringup == RadioBringup::Requested) {
    // A report of the requested profile is used as reported: the fields not compared are the
    // board's.
    out.profile = result.running ? *result.running : requested;
    return out;
  }
  if (bringup == RadioBringup::DeadRadio) {
    out.refusal = fmt::format(
        "RADIO_BRINGUP iface={} outcome=dead-radio lora=off query_frame=0x{:02x} "
        "query_answer=radio-not-running query_wait_ms={} {} (the board answered the radio query "
        "by refusing to name a running profile: this boot never brought its radio up. A legacy "
        "config ACK does not contradict that — it is a receipt for the flash page, a reset away "
        "from meaning anything — so an interface here would report Up and hand every frame to a "
        "modem that does not exist. It does not come up, and the daemon keeps running without it)",
        name, kQueryFrame, answer_wait.count(), profile_text("requested", requested));
    return out;
  }
  out.refusal = fmt::format(
      "RADIO_BRINGUP iface={} outcome=refused config_frame=legacy-radio-config "
      "config_attempts={} config_wait_ms={} query_frame=0x{:02x} query_wait_ms={} {} (the board "
      "answered neither frame, so this host cannot name the profile it is running; an BNode "
      "restores its stored config at boot, so the requested one is a guess. A modem the host "
      "cannot price is a modem the host does not drive: this interface does not come up, and the "
      "daemon keeps running without it)",
      name, 3, answer_wait.count(), kQueryFrame, answer_wait.count(),
      profile_text("requested", requested));
  return out;
}

void update_pricing(AirtimePricing& pricing, const RadioProfile& profile) {
  // The lock covers the parameters and the window together, so a reader holding the same mutex
  // does not see a mixture of two profiles.
  std::lock_guard lock(pricing.mutex);
  pricing.bandwidth = profile.bandwidth;
  pricing.spreading_factor = profile.spreading_factor;
  pricing.coding_rate = profile.coding_rate;
  pricing.preamble = profile.preamble;
  // Guards the airtime calculation: zero bandwidth or a spreading factor outside 1 to 63 gives an
  // empty window instead. Otherwise an airtime of 400 ms for the reference length gives a window
  // from -400 to 800.
  if (profile.bandwidth != 0 && profile.spreading_factor >= 1 && profile.spreading_factor <= 63) {
    const auto a = lora_airtime_ms(pricing.reference_len, profile.bandwidth,
                                   profile.spreading_factor, profile.coding_rate, profile.preamble);
    pricing.window_lo_ms = -static_cast<std::int64_t>(a);
    pricing.window_hi_ms = 2 * a;
  } else {
    pricing.window_lo_ms = 0;
    pricing.window_hi_ms = 0;
  }
}

// Runs stty on the port and returns nothing on success or a text describing the failure. The call
// blocks until the child has ended. No shell is involved, so the path reaches stty as a single
// argument.
std::optional<std::string> set_low_latency(const std::string& path) {
  int err_pipe[2];
  // Close-on-exec keeps both pipe ends out of the child. The copy that dup2 places on stderr lacks
  // the flag, so that is the only write end stty holds.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return fmt::format("stty not runnable: {}", std::system_category().message(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::string arg0 = "stty", arg1 = "-F", arg3 = "low_latency";
  std::string arg2 = path;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "stty", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(err_pipe[0]);
    // posix_spawnp returns its error number directly, so the message is built from rc and not from
    // errno.
    return fmt::format("stty not runnable: {}", std::system_category().message(rc));
  }
  std::string err_text;
  std::array<char, 512> chunk{};
  // Reads until the pipe is closed. That end can only arrive because the parent closed its own
  // write end above. Reading comes before waitpid so that a child with a lot to say cannot block
  // on a full pipe while the parent waits for it.
  for (;;) {
    const ssize_t n = ::read(err_pipe[0], chunk.data(), chunk.size());
    if (n > 0) {
      err_text.append(chunk.data(), static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(err_pipe[0]);
  int status = 0;
  // Collects the child so that it does not remain as a zombie; the wait is repeated when a signal
  // interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  const std::string exit_text = WIFEXITED(status)
                                    ? fmt::format("exit status: {}", WEXITSTATUS(status))
                                    : fmt::format("signal: {}", WTERMSIG(status));
  return fmt::format("stty exited with {}: {}", exit_text,
                     detail::trim_ascii_white(fenra::base::utf8_lossy(err_text)));
}

// A refusal must be exactly 7 bytes long and name the radio query, so the refusal of another
// request is not mistaken for it. The frame A4 A5 82 00 02 07 04 gives reason 4. Frames of other
// types keep the default kind, and the caller reads on.
BoardAnswer board_query_answer(std::span<const std::uint8_t> f) {
  const Frame frame(f.begin(), f.end());
  BoardAnswer out;
  if (is_typed(frame, 0x82) && frame.size() == 7 && frame[5] == kQueryFrame) {
    out.kind = BoardAnswer::Kind::Refusal;
    out.reason = frame[6];
  } else if (is_typed(frame, 0x84)) {
    out.kind = BoardAnswer::Kind::Report;
    // The kind is Report even if the block does not parse, so the caller can tell an unreadable
    // report from no answer. is_typed has already made sure that five bytes exist.
    out.report = parse_radio_block(f.subspan(5));
  }
  return out;
}

std::vector<std::uint8_t> prepend_header(std::span<const std::uint8_t> header,
                                         std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(payload.size() + 16);
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The three times are divided by 10 because KISS counts them in steps of 10 ms: 350 becomes 35,
// and 355 does too. Anything from 2550 upwards ends at the cap of 255. Each setting travels in a
// KISS frame of its own, and the ready command is sent whether or not flow control is on.
std::vector<std::uint8_t> kiss_tnc_config_bytes(const KissSettings& s) {
  std::vector<std::uint8_t> out;
  push_kiss_param(out, 0x01, s.preamble / 10);
  push_kiss_param(out, 0x04, s.txtail / 10);
  push_kiss_param(out, 0x02, s.persistence);
  push_kiss_param(out, 0x03, s.slottime / 10);
  push_kiss_param(out, kKissReady, 1);
  return out;
}

// The name is copied before the parameters are moved into the task, because the completion handler
// needs it once they are gone. The handler receives any exception that run_serial lets out.
void spawn_serial_interface(asio::io_context& io, SerialTaskParams params) {
  std::string name = params.name;
  asio::co_spawn(asio::make_strand(io), run_serial(std::move(params)),
                 [name = std::move(name)](std::exception_ptr e) {
                   detail::log_task_failure(kSerialTarget, name, e);
                 });
}

void spawn_kiss_interface(asio::io_context& io, KissTaskParams params) {
  std::string name = params.settings.name;
  asio::co_spawn(asio::make_strand(io), run_kiss(std::move(params)),
                 [name = std::move(name)](std::exception_ptr e) {
                   detail::log_task_failure(kKissTarget, name, e);
                 });
}

}  // namespace bravindle::interfaces
