/*
 * Runs the exchange with one radio in a single coroutine: each turn waits for the first of several
 * events, serves it, then lets the transmit gate release at most one frame to the port. Received
 * bytes become KISS frames, which go to the node's channel or update the status and the gate's
 * figures; frames from the node travel the other way through the gate's queue. Steps report
 * through a string: empty means carry on, anything else names why the run ends. The gate and the
 * decoder are used from this coroutine alone, so they need no lock.
 */
#include "rnode_io.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <variant>

#include "async_wait.hpp"
#include "bravindle/std/framing.hpp"
#include "bravindle/std/rnode.hpp"
#include "bravindle/std/rnode_gate.hpp"
#include "bravindle/std/rnode_status.hpp"
#include "device_port_io.hpp"
#include "fenra/base/log.hpp"

namespace bravindle::interfaces::detail {

namespace {

namespace flog = fenra::base::log;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "bravindle_std::interfaces::rnode";
constexpr std::string_view kRxTrace = "bravindle_std::interfaces::rnode::rx_trace";
constexpr std::string_view kCsmaProbe = "bravindle_std::interfaces::rnode::csma_probe";
constexpr std::size_t kReadChunk = 1024;
// Static storage keeps the bytes valid while the write is suspended.
constexpr std::array<std::uint8_t, 4> kHeartbeat = {FEND, CMD_DETECT, DETECT_REQ, FEND};
constexpr std::uint8_t CMD_LEAVE = 0x0A;
constexpr std::uint8_t CMD_RESET = 0x55;
constexpr std::uint8_t CMD_ERROR = 0x90;

// A system clock set before its epoch gives 0 rather than a huge unsigned value.
std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string error_text(const boost::system::system_error& e) { return e.code().message(); }

// A closed channel has to end the wait too, or the loop would not get to the try_recv that reports
// it. No frame is taken here.
asio::awaitable<void> outgoing_ready(OutgoingReceiver& rx) {
  co_await wait_for_channel(rx, [](bool has_item, bool closed) { return has_item || closed; });
}

// The task's state beside the gate; one instance per run.
class RNodeIo {
 public:
  // The gate is built from fields of in_, and members are initialised in declaration order, so in_
  // must stay declared before gate_. The port is held by reference and has to outlive the task.
  RNodeIo(DevicePort& port, RNodeIoInputs in)
      : port_(port),
        in_(std::move(in)),
        gate_(in_.name,
              GateRadio{in_.bandwidth, in_.spreading_factor, in_.coding_rate, in_.jitter_arm,
                        in_.frame_class, in_.frame_position, in_.flow_control, in_.st_alock,
                        in_.lt_alock},
              in_.jitter, in_.status),
        decoder_(kLoraHwMtu) {}

  // Loops until a step returns a reason, then closes up in order: goodbye where it applies, drain,
  // return of the outgoing receiver. Once an event has given a reason, gate_step is skipped and no
  // further queued frame is written.
  asio::awaitable<RNodeIoEnd> run() {
    direct_ingress_filter_armed(in_.direct_ingress_armed, in_.name);
    heartbeat_at_ = Clock::now() + in_.heartbeat_interval;
    std::string reason;
    while (reason.empty()) {
      reason = co_await serve_one();
      if (reason.empty()) reason = co_await gate_step();
    }
    // These two reasons come from the node's side closing its channels. After any other, such as a
    // read error or a device reset, nothing more is written to the port.
    if (reason == "incoming_closed" || reason == "outgoing_closed") {
      co_await write_goodbye(port_, in_.name);
    }
    gate_.drain(reason);
    co_return RNodeIoEnd{std::move(in_.outgoing), std::move(reason)};
  }

 private:
  // Waits on the six sources and serves the first ready one; a non-empty result ends the task.
  asio::awaitable<std::string> serve_one() {
    // The operator cancels the waits that lose, so sources are only waited on here and consumed
    // afterwards; a cancelled wait then costs no frame. Deadlines are fetched anew each turn
    // because the previous turn may have moved or cleared them. The case numbers below follow the
    // order of the operands.
    auto which = co_await (port_readable(port_) || outgoing_ready(in_.outgoing) ||
                           until_deadline(gate_.transmit_deadline()) ||
                           until_deadline(gate_.gated_warning_deadline()) ||
                           until_deadline(gate_.ready_query_deadline()) ||
                           until_deadline(std::optional<MonoTime>(heartbeat_at_)));
    const auto now = Clock::now();
    switch (which.index()) {
      case 0:
        co_return co_await on_readable(std::get<0>(which));
      case 1: {
        std::optional<OutgoingFrame> frame;
        if (in_.outgoing.try_recv(frame) == OutgoingReceiver::Poll::Closed) {
          co_return "outgoing_closed";
        }
        // Waking up does not promise a frame; without one the turn simply ends.
        if (frame) gate_.enqueue(*frame, now);
        co_return "";
      }
      case 2:
        gate_.on_transmit_timer();
        co_return "";
      case 3:
        gate_.on_gated_warning_timer(now);
        co_return "";
      case 4:
        co_return co_await ready_query(false);
      default:
        co_return co_await heartbeat();
    }
  }

  // Only a failed write ends the run here. The next heartbeat is timed from the end of this write,
  // so a slow port delays it instead of bunching several. The answer is handled by on_frame in a
  // later turn, so setting the flag after the write misses nothing.
  asio::awaitable<std::string> heartbeat() {
    try {
      co_await write_all(port_, kHeartbeat);
    } catch (const boost::system::system_error& e) {
      flog::warn(kTarget, fmt::format("{}: heartbeat write error: {}", in_.name, error_text(e)));
      co_return "heartbeat_write_error";
    }
    heartbeat_outstanding_ = true;
    flog::debug(kTarget, fmt::format("{}: heartbeat sent", in_.name));
    heartbeat_at_ = Clock::now() + in_.heartbeat_interval;
    co_return "";
  }

  // Writes and flushes C0 0F 00 C0: after a transmission (after_tx) or when the timer fired.
  asio::awaitable<std::string> ready_query(bool after_tx) {
    try {
      co_await write_all(port_, TransmitGate::ready_query());
    } catch (const boost::system::system_error& e) {
      flog::warn(kTarget, fmt::format("{}: ready query write error: {}", in_.name, error_text(e)));
      co_return "ready_query_write_error";
    }
    try {
      co_await flush(port_);
    } catch (const boost::system::system_error& e) {
      flog::warn(kTarget, fmt::format("{}: ready query flush error: {}", in_.name, error_text(e)));
      co_return "ready_query_flush_error";
    }
    // A query after a transmission restarts the backoff from its base; one sent by the timer
    // continues the round with a growing wait.
    if (after_tx) {
      gate_.ready_query_written(Clock::now());
    } else {
      gate_.ready_query_rearm(Clock::now());
    }
    co_return "";
  }

  // Takes a frame out of the gate and gives it back through write_done or write_failed on each
  // path. A failed flush counts as a failed write, although the bytes were already handed to the
  // port.
  asio::awaitable<std::string> gate_step() {
    auto entry = gate_.step(Clock::now());
    if (!entry) co_return "";
    try {
      co_await write_all(port_, entry->encoded);
    } catch (const boost::system::system_error& e) {
      flog::warn(kTarget, fmt::format("{}: write error: {}", in_.name, error_text(e)));
      // Back in the queue, the frame is counted as dropped by the drain at the end of run.
      gate_.write_failed(std::move(*entry));
      co_return "serial_write_error";
    }
    try {
      co_await flush(port_);
    } catch (const boost::system::system_error& e) {
      flog::warn(kTarget, fmt::format("{}: flush error: {}", in_.name, error_text(e)));
      gate_.write_failed(std::move(*entry));
      co_return "serial_flush_error";
    }
    if (gate_.write_done(std::move(*entry), Clock::now(), wall_clock_ms())) {
      co_return co_await ready_query(true);
    }
    co_return "";
  }

  // Serves frames in order of arrival. The first to return a reason ends the run, and the rest of
  // the same read stays unserved.
  asio::awaitable<std::string> on_readable(boost::system::error_code wait_error) {
    auto got = read_device_frames(port_, buffer_, decoder_, in_.name, wait_error);
    if (!got.ended.empty()) co_return got.ended;
    for (auto& frame : got.frames) {
      auto reason = co_await on_frame(frame);
      if (!reason.empty()) co_return reason;
    }
    co_return "";
  }

  // Dispatches on the command byte. Branches that only update state return an empty string; a
  // closed node channel, a device reset and some device errors return a reason. Unlisted commands,
  // and a 0x28 frame with fewer than three bytes, fall through to the trace line.
  asio::awaitable<std::string> on_frame(KissFrame& f) {
    const auto& name = in_.name;
    const auto& p = f.payload;
    switch (f.command) {
      case CMD_DATA:
        co_return co_await on_data(f.payload);
      case CMD_DETECT:
        // A detect answer with no heartbeat outstanding is passed over without a log line.
        if (!p.empty() && p[0] == DETECT_RESP && heartbeat_outstanding_) {
          heartbeat_outstanding_ = false;
          flog::debug(kTarget, fmt::format("{}: heartbeat OK", name));
        }
        co_return "";
      case CMD_READY:
        if (!in_.flow_control) co_return "";
        // Only 0x01 opens the gate. Any other answer leaves the query deadline running, so the
        // device is asked again when it expires.
        if (!p.empty() && p[0] == 0x01) {
          gate_.on_ready_answer();
          flog::debug(kTarget, fmt::format("{}: CMD_READY answer: queue not full", name));
        } else {
          flog::debug(kTarget, fmt::format("{}: CMD_READY answer: queue full", name));
        }
        co_return "";
      case 0x23:
      case 0x24:
      case 0x27:
      case 0x29:
        apply_status_frame(name, *in_.status, f.command, p);
        co_return "";
      case 0x25:
        on_channel_time(p);
        co_return "";
      case 0x26:
        on_csma_parameters(p);
        co_return "";
      case 0x28:
        if (p.size() >= 3) {
          // hold_of turns this into its contention wait for the frames that follow.
          gate_.figures().cw_max = p[2];
          flog::debug(kCsmaProbe, fmt::format("CSMA_STAT iface={} cw_band={} cw_min={} cw_max={}",
                                              name, p[0], p[1], p[2]));
          co_return "";
        }
        break;
      case CMD_RESET:
        if (!p.empty() && p[0] == 0xF8) {
          flog::warn(kTarget, fmt::format("{}: device reset (0xF8)", name));
          co_return "device_reset";
        }
        co_return "";
      case CMD_ERROR:
        co_return on_device_error(p);
      default:
        break;
    }
    flog::trace(kTarget, fmt::format("{}: unhandled cmd 0x{:02X}", name, f.command));
    co_return "";
  }

  // Passes a radio frame on to the node. The filter runs before the count, so a dropped frame
  // shows up in the first log line but is not added to rx_bytes here.
  asio::awaitable<std::string> on_data(std::vector<std::uint8_t>& payload) {
    const auto suffix = format_rx_radio_suffix(*in_.status);
    flog::debug(kTarget,
                fmt::format("{}: RX {} bytes from radio{}", in_.name, payload.size(), suffix));
    if (direct_ingress_drop(in_.direct_ingress_armed, in_.name, payload, *in_.status)) {
      co_return "";
    }
    flog::debug(kRxTrace,
                fmt::format("LORA_RX iface={} len={}{}", in_.name, payload.size(), suffix));
    in_.status->rx_bytes.fetch_add(payload.size(), std::memory_order_relaxed);
    // While the node's channel is full nothing else is served.
    co_await wait_for_channel(in_.incoming, [](bool gone, bool room) { return gone || room; });
    // The wait also ends when the receiver is gone, so the send can still fail, and that failure
    // is how the closed channel is noticed.
    if (in_.incoming.try_send(payload) != SendStatus::Sent) co_return "incoming_closed";
    co_return "";
  }

  // Settles the ledger against the report, then stores its airtime values, which write_done
  // records as the reading before the next frame. A frame handed back for sending is queued by the
  // gate step of the same turn, unless a later frame ends the run. A report that cannot be parsed
  // leaves ledger and figures alone.
  void on_channel_time(std::span<const std::uint8_t> p) {
    apply_status_frame(in_.name, *in_.status, 0x25, p);
    const auto report = parse_chtm(p);
    if (!report) return;
    gate_.rehand(account_chtm(in_.name, *in_.status, gate_.ledger(), *report, Clock::now(),
                              wall_clock_ms()));
    gate_.figures().airtime_short = report->airtime_short;
    gate_.figures().airtime_long = report->airtime_long;
    gate_.figures().channel_time_valid = true;
  }

  void on_csma_parameters(std::span<const std::uint8_t> p) {
    std::string list = "[";
    for (std::size_t i = 0; i < p.size(); ++i) list += fmt::format("{}{}", i ? ", " : "", p[i]);
    list += "]";
    flog::debug(kCsmaProbe, fmt::format("CSMA_PHY_RAW iface={} payload_len={} bytes={}", in_.name,
                                        p.size(), list));
    // Six 16-bit values need 12 bytes; a shorter payload has been logged raw and changes no
    // figure.
    if (p.size() < 12) return;
    auto v = [&](std::size_t i) {
      // High byte first: the bytes 01 02 give 256 + 2 = 258.
      return static_cast<std::uint16_t>((p[2 * i] << 8) | p[2 * i + 1]);
    };
    const auto symbol_time = v(0), symbol_rate = v(1), preamble_symbols = v(2),
               preamble_time = v(3), slot = v(4), difs = v(5);
    // Zero is not stored, so hold_of keeps using an earlier report or its own estimate.
    if (slot != 0) gate_.figures().slot_ms = slot;
    if (difs != 0) gate_.figures().difs_ms = difs;
    // The symbol time is divided by 1,000 for the log: a raw 8192 appears as 8.192 ms.
    flog::debug(kCsmaProbe,
                fmt::format("CSMA_PHY iface={} symbol_time_ms={:.3f} symbol_rate={} "
                            "preamble_symbols={} preamble_time_ms={} csma_slot_time_ms={} "
                            "csma_difs_ms={}",
                            in_.name, symbol_time / 1000.0, symbol_rate, preamble_symbols,
                            preamble_time, slot, difs));
  }

  // Codes 0x01, 0x02 and 0x06 return a reason and end the run. The others, unknown codes included,
  // are logged and the link goes on.
  std::string on_device_error(std::span<const std::uint8_t> p) {
    const auto& name = in_.name;
    if (p.empty()) {
      flog::warn(kTarget, fmt::format("{}: CMD_ERROR with empty payload", name));
      return "";
    }
    switch (p[0]) {
      case 0x01:
        flog::error(kTarget, fmt::format("{}: radio init failed", name));
        return "error_initradio";
      case 0x02:
        flog::error(kTarget, fmt::format("{}: TX failed", name));
        return "error_txfailed";
      case 0x03:
        flog::error(kTarget, fmt::format("{}: EEPROM locked", name));
        return "";
      case 0x04:
        flog::warn(kTarget, fmt::format("{}: device TX queue full", name));
        return "";
      case 0x05:
        flog::warn(kTarget, fmt::format("{}: device memory low", name));
        return "";
      case 0x06:
        flog::error(kTarget, fmt::format("{}: modem timeout", name));
        return "error_modem_timeout";
      default:
        flog::warn(kTarget, fmt::format("{}: unknown device error 0x{:02X}", name, p[0]));
        return "";
    }
  }

  DevicePort& port_;
  // run moves the outgoing receiver out of here at its end, so an instance serves for one run
  // only.
  RNodeIoInputs in_;
  TransmitGate gate_;
  // A frame may be split across reads, so the same decoder has to see the whole stream.
  KissDecoder decoder_;
  std::array<std::uint8_t, kReadChunk> buffer_{};
  // Set once a heartbeat is written, cleared by the next detect answer.
  bool heartbeat_outstanding_ = false;
  MonoTime heartbeat_at_{};
};

}  // namespace

// Joins both frames so that they go out in a single write. The exception stops here because run
// still has to drain the gate and return the receiver afterwards.
asio::awaitable<void> write_goodbye(DevicePort& port, std::string_view name) {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> frame;
  kiss_encode(CMD_RADIO_STATE, std::array<std::uint8_t, 1>{0x00}, frame);
  bytes.insert(bytes.end(), frame.begin(), frame.end());
  kiss_encode(CMD_LEAVE, std::array<std::uint8_t, 1>{0xFF}, frame);
  bytes.insert(bytes.end(), frame.begin(), frame.end());
  try {
    co_await write_all(port, bytes);
  } catch (const boost::system::system_error& e) {
    flog::debug(kTarget, fmt::format("{}: goodbye write failed (expected on disconnect): {}", name,
                                     e.code().message()));
  }
}

DeviceRead read_device_frames(DevicePort& port, std::span<std::uint8_t> buffer,
                              KissDecoder& decoder, std::string_view name,
                              boost::system::error_code wait_error) {
  std::optional<std::size_t> got;
  try {
    // Throwing the wait's error sends it down the same path as a failed read, with one log line
    // and one reason for both.
    if (wait_error) throw boost::system::system_error(wait_error);
    got = read_now(port, buffer);
  } catch (const boost::system::system_error& e) {
    flog::warn(kTarget, fmt::format("{}: serial read error: {}", name, error_text(e)));
    return {"serial_read_error", {}};
  }
  // No value means there was nothing to read and the link goes on, whereas zero bytes below mean
  // the stream has ended.
  if (!got) return {};
  if (*got == 0) {
    flog::warn(kTarget, fmt::format("{}: serial port EOF", name));
    return {"serial_eof", {}};
  }
  return {"", decoder.feed(buffer.first(*got))};
}

// The task lives in this coroutine's frame and so lasts until run has finished; the caller has to
// keep the port alive for as long.
asio::awaitable<RNodeIoEnd> run_rnode_io(DevicePort& port, RNodeIoInputs in) {
  RNodeIo task(port, std::move(in));
  co_return co_await task.run();
}

}  // namespace bravindle::interfaces::detail
