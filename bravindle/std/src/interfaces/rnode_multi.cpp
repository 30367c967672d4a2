/*
 * Runs a device with several radios behind one serial port as a set of separate interfaces. The
 * build function makes a channel pair per vport and spawns, on one strand, a forwarder per vport
 * and one supervisor. Forwarders tag each outgoing frame with its vport's list position and merge
 * them into a shared channel. The supervisor opens and configures the port, then hands it to an
 * I/O loop that alternates between serving one event and trying to send one frame. A non-empty
 * reason word from any step ends that loop, and the supervisor starts over until the node has
 * closed every vport.
 */
#include "rnode_multi.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>

#include "async_wait.hpp"
#include "bravindle/std/framing.hpp"
#include "bravindle/std/lora.hpp"
#include "bravindle/std/rnode_interface.hpp"
#include "device_port_io.hpp"
#include "fenra/base/log.hpp"
#include "rnode_configure.hpp"
#include "rnode_io.hpp"
#include "task_failure.hpp"

namespace bravindle::interfaces::detail {

namespace {

namespace flog = fenra::base::log;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "bravindle_std::interfaces::rnode";
constexpr std::string_view kTxTrace = "bravindle_std::interfaces::rnode::tx_trace";
constexpr std::size_t kReadChunk = 1024;
constexpr std::size_t kQueueLimit = 64;
constexpr std::uint8_t CMD_RESET = 0x55;
constexpr std::uint8_t CMD_ERROR = 0x90;
constexpr std::uint64_t kMaxBackoffMs = 2000;

// The single radio's detect query with the interface-list request and its closing FEND added.
constexpr std::array<std::uint8_t, 16> kDetectQuery = {
    0xC0, CMD_DETECT, DETECT_REQ, 0xC0, CMD_FW_VERSION, 0x00,           0xC0, CMD_PLATFORM,
    0x00, 0xC0,       CMD_MCU,    0x00, 0xC0,           CMD_INTERFACES, 0x00, 0xC0};
constexpr std::array<std::uint8_t, 4> kReadyQuery = {FEND, CMD_READY, 0x00, FEND};

std::array<std::uint8_t, 4> select_frame(std::uint8_t vport) {
  return {FEND, CMD_SEL_INT, vport, FEND};
}

// kiss_encode writes a buffer of its own; these frames follow others in one buffer.
void append_kiss(std::uint8_t command, std::span<const std::uint8_t> payload,
                 std::vector<std::uint8_t>& out) {
  std::vector<std::uint8_t> frame;
  kiss_encode(command, payload, frame);
  out.insert(out.end(), frame.begin(), frame.end());
}

// Writes the low `bytes` bytes of v, most significant first. A frequency of 868000000 (0x33BCA100)
// with bytes = 4 appends 33 BC A1 00.
void append_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The time to send 508 bytes at the vport's bit rate, 1 ms to 2 s; 2 s when not computable.
std::uint64_t mtu_backoff_ms(const VportEntry& v) {
  const auto rate = lora_bitrate_bps(v.bandwidth, v.spreading_factor, v.coding_rate);
  if (rate == 0) return kMaxBackoffMs;
  // 4'064'000 is 508 bytes * 8 bits * 1000 ms. A rate of 5000 bit/s gives 812 ms; 1000 bit/s gives
  // 4064, cut to 2000.
  return std::clamp<std::uint64_t>(4'064'000 / rate, 1, kMaxBackoffMs);
}

std::string error_text(const boost::system::system_error& e) { return e.code().message(); }

// Relaxed order is enough because each counter stands alone and orders no other data.
void count_drop(const VportEntry& v, std::size_t bytes) {
  v.status->dropped_frames.fetch_add(1, std::memory_order_relaxed);
  v.status->dropped_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

// State of one link session: decoder, transmit queue, dead flags and timers all start afresh with
// each connection. The vport list, map, port and shared receiver are held by reference and must
// outlive run(). One coroutine drives every method in turn, so the members need no lock.
class MultiIo {
 public:
  MultiIo(std::string name, std::vector<VportEntry>& vports, const VportMap& map, DevicePort& port,
          MultiReceiver& outgoing, bool flow_control)
      : name_(std::move(name)),
        vports_(vports),
        map_(map),
        port_(port),
        outgoing_(outgoing),
        flow_control_(flow_control),
        decoder_(kLoraHwMtu) {}

  asio::awaitable<std::string> run() {
    // A vport the node closed before this session starts out dead, so its frames are dropped
    // without a send being tried.
    dead_.resize(vports_.size());
    for (std::size_t i = 0; i < vports_.size(); ++i) dead_[i] = vports_[i].incoming.receiver_gone();
    if (std::all_of(dead_.begin(), dead_.end(), [](bool d) { return d; })) {
      flog::debug(kTarget, fmt::format("{}: no live vport left, io task not starting", name_));
      co_return "";
    }
    // READY answers do not say which vport they are for, so the slowest vport's frame time sets
    // the first retry delay for all.
    for (const auto& v : vports_) base_backoff_ = std::max(base_backoff_, mtu_backoff_ms(v));
    backoff_ = base_backoff_;
    std::string reason;
    while (reason.empty()) {
      reason = co_await serve_one();
      // A send is tried after every event, since a new frame, a READY answer or the end of a hold
      // may each have opened the last gate. It is skipped once serve_one() has given a reason to
      // stop.
      if (reason.empty()) reason = co_await attempt_transmit();
    }
    // The last vport gone leaves nobody to count a drain on.
    if (reason != "last_vport") flush_multi_tx_queue(name_, vports_, queue_, reason);
    co_return reason;
  }

 private:
  // Waits for whichever comes first: device input, the shared outgoing channel, the end of the
  // transmit hold or the next ready query. The waits only watch for readiness and the data is
  // taken afterwards, so cancelling the losing waits loses no frame.
  asio::awaitable<std::string> serve_one() {
    auto which =
        co_await (port_readable(port_) ||
                  wait_for_channel(outgoing_,
                                   [](bool has_item, bool closed) { return has_item || closed; }) ||
                  until_deadline(hold_until_) || until_deadline(ready_query_at_));
    switch (which.index()) {
      case 0:
        co_return co_await on_readable(std::get<0>(which));
      case 1: {
        std::optional<MultiFrame> item;
        // Closed means that no forwarder can deliver any more, which ends the session. A wake-up
        // without an item simply goes round the loop again.
        if (outgoing_.try_recv(item) == MultiReceiver::Poll::Closed) co_return "outgoing_closed";
        if (item) enqueue(std::move(*item));
        co_return "";
      }
      case 2:
        // The elapsed deadline must be cleared, or it would win the next wait again at once and
        // the loop would spin.
        hold_until_.reset();
        clear_to_send_ = true;
        co_return "";
      default:
        // The deadline is not cleared here because ready_query() replaces it on success, and a
        // failed query ends the session.
        co_return co_await ready_query(false);
    }
  }

  asio::awaitable<std::string> on_readable(boost::system::error_code wait_error) {
    auto got = read_device_frames(port_, buffer_, decoder_, name_, wait_error);
    // The end of the port comes before any frames returned with it; those are not handled.
    if (!got.ended.empty()) co_return got.ended;
    for (auto& frame : got.frames) {
      auto reason = co_await on_frame(frame);
      // A frame that ends the session also discards the frames decoded after it in the same read.
      if (!reason.empty()) co_return reason;
    }
    co_return "";
  }

  // Handles one decoded frame and returns a reason word if the session must end, or "" to go on.
  // Unknown commands and empty payloads are ignored.
  asio::awaitable<std::string> on_frame(KissFrame& f) {
    const auto& p = f.payload;
    switch (f.command) {
      case CMD_SEL_INT:
        // The selection sticks: after a select for vport 2, every data frame goes to vport 2 until
        // the next select frame arrives.
        if (!p.empty()) selected_ = p[0];
        co_return "";
      case CMD_DATA:
        co_return co_await on_data(f.payload);
      case CMD_READY:
        // Only the value 0x01 opens the send gate. With any other value the query timer keeps
        // running, so the device is asked again.
        if (flow_control_ && !p.empty() && p[0] == 0x01) {
          ready_ = true;
          ready_query_at_.reset();
          backoff_ = base_backoff_;
        }
        co_return "";
      case CMD_RESET:
        // Ending the session after a reset makes the supervisor open the port and program all
        // vports again.
        if (!p.empty() && p[0] == 0xF8) {
          flog::warn(kTarget, fmt::format("{}: device reset (0xF8)", name_));
          co_return "device_reset";
        }
        co_return "";
      case CMD_ERROR:
        if (p.empty()) co_return "";
        // Codes 0x01 and 0x02 end the session and so lead to a full reconfiguration; other codes
        // are logged and the link stays up.
        if (p[0] == 0x01) {
          flog::error(kTarget, fmt::format("{}: radio init failed", name_));
          co_return "error_initradio";
        }
        if (p[0] == 0x02) {
          flog::error(kTarget, fmt::format("{}: TX failed", name_));
          co_return "error_txfailed";
        }
        flog::warn(kTarget, fmt::format("{}: device error 0x{:02X}", name_, p[0]));
        co_return "";
      default:
        co_return "";
    }
  }

  // Delivers a received payload to the vport selected last. An unknown vport number or a dead
  // vport costs only this frame; the session goes on.
  asio::awaitable<std::string> on_data(std::vector<std::uint8_t>& payload) {
    const auto at = map_.find(selected_);
    if (at == map_.end()) {
      flog::warn(kTarget,
                 fmt::format("{}: RX data for unknown vport {} (dropped)", name_, selected_));
      co_return "";
    }
    const std::size_t pos = at->second;
    auto& v = vports_[pos];
    if (dead_[pos]) {
      flog::trace(kTarget, fmt::format("{}: RX for deregistered vport {} -> {} (dropped)", name_,
                                       selected_, v.name));
      co_return "";
    }
    v.status->rx_bytes.fetch_add(payload.size(), std::memory_order_relaxed);
    flog::debug(kTarget, fmt::format("{}: RX {} bytes on vport {} -> {}", name_, payload.size(),
                                     selected_, v.name));
    // A full incoming queue holds up the whole loop here, reading and sending for the other vports
    // included, until the node takes a frame or closes the channel.
    co_await wait_for_channel(v.incoming, [](bool gone, bool room) { return gone || room; });
    if (v.incoming.try_send(payload) == SendStatus::Sent) co_return "";
    // The wait ended with room or with the receiver gone, so a send that still fails is taken as
    // the node having closed this vport.
    deregister_vport(name_, vports_, queue_, dead_, pos);
    if (std::all_of(dead_.begin(), dead_.end(), [](bool d) { return d; })) {
      flog::debug(kTarget, fmt::format("{}: last vport shut down, ending io task", name_));
      co_return "last_vport";
    }
    co_return "";
  }

  // Queues a frame by list position, not vport number, so two entries sharing a number stay apart.
  // Frames for a receive-only or dead vport are discarded without touching the drop counters.
  void enqueue(MultiFrame item) {
    const auto& v = vports_[item.position];
    if (!v.outgoing) {
      flog::debug(kTarget, fmt::format("{}: dropping TX on non-outgoing vport {}", name_, v.vport));
      return;
    }
    if (dead_[item.position]) {
      flog::debug(kTarget, fmt::format("{}: dropping TX on deregistered vport {}", name_, v.vport));
      return;
    }
    // At 64 entries the oldest makes way, whichever vport it belongs to, and the drop is counted
    // on that vport. The logged depth is therefore 63, before the new frame brings the queue back
    // to 64.
    if (queue_.size() >= kQueueLimit) {
      auto oldest = std::move(queue_.front());
      queue_.pop_front();
      count_drop(vports_[oldest.first], oldest.second.size());
      flog::warn(kTarget, "RNODE_TX_QUEUE_DROP",
                 {{"event", "RNODE_TX_QUEUE_DROP"},
                  {"iface", name_},
                  {"len", oldest.second.size()},
                  {"depth", queue_.size()},
                  {"reason", "queue_full"}});
    }
    queue_.emplace_back(item.position, std::move(item.bytes));
  }

  // Asks the device whether it can take another frame and arms the timer for asking again.
  // after_frame restarts the delay from its base, since a fresh frame begins a new series of
  // queries.
  asio::awaitable<std::string> ready_query(bool after_frame) {
    try {
      co_await write_all(port_, kReadyQuery);
    } catch (const boost::system::system_error& e) {
      // Cancellation is passed on as an exception, so that it is not mistaken for a broken port
      // and answered with a reconnect.
      if (e.code() == asio::error::operation_aborted) throw;
      flog::warn(kTarget, fmt::format("{}: ready query write error: {}", name_, error_text(e)));
      co_return "ready_query_write_error";
    }
    try {
      co_await flush(port_);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      flog::warn(kTarget, fmt::format("{}: ready query flush error: {}", name_, error_text(e)));
      co_return "ready_query_flush_error";
    }
    if (after_frame) backoff_ = base_backoff_;
    // The current delay is used first and doubled afterwards, up to 2000 ms. With a base of 812 ms
    // the waits after successive queries are 812, 1624, 2000 and 2000 ms.
    ready_query_at_ = Clock::now() + std::chrono::milliseconds(backoff_);
    backoff_ = std::min(2 * backoff_, kMaxBackoffMs);
    co_return "";
  }

  // Sends at most one queued frame, and only when the hold is over and, under flow control, the
  // device has reported ready. Dead vports need no check here because deregister_vport() has
  // already removed their frames.
  asio::awaitable<std::string> attempt_transmit() {
    if (!clear_to_send_ || (flow_control_ && !ready_) || queue_.empty()) co_return "";
    auto entry = std::move(queue_.front());
    queue_.pop_front();
    const auto& v = vports_[entry.first];
    const auto frame = vport_data_frame(v.vport, entry.second);
    try {
      co_await write_all(port_, frame);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      flog::warn(kTarget, fmt::format("{}: write error: {}", name_, error_text(e)));
      // The frame goes back to the front so that flush_multi_tx_queue(), called by run() on this
      // reason, counts it as dropped.
      queue_.push_front(std::move(entry));
      co_return "serial_write_error";
    }
    try {
      co_await flush(port_);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      flog::warn(kTarget, fmt::format("{}: flush error: {}", name_, error_text(e)));
      queue_.push_front(std::move(entry));
      co_return "serial_flush_error";
    }
    const std::size_t length = entry.second.size();
    v.status->tx_bytes.fetch_add(length, std::memory_order_relaxed);
    flog::debug(kTarget,
                fmt::format("{}: TX {} bytes on vport {} ({})", name_, length, v.vport, v.name));
    // Closes the gate for all vports, as they share one hold. Only the elapsed hold_until_ opens
    // it again.
    clear_to_send_ = false;
    if (flow_control_) {
      ready_ = false;
      // The answer is not awaited here; it arrives through on_frame(), which sets ready_ again.
      if (auto reason = co_await ready_query(true); !reason.empty()) co_return reason;
    }
    // Airtime is worked out from the frame's own bytes, without the select frame or the KISS
    // framing, which exist only on the serial line.
    const auto airtime = lora_airtime_ms(
        static_cast<std::uint32_t>(length), v.bandwidth, v.spreading_factor, v.coding_rate,
        lora_preamble_symbols(v.spreading_factor, v.coding_rate, v.bandwidth));
    const auto slot = csma_slot_ms(v.bandwidth, v.spreading_factor, v.coding_rate);
    const auto difs = 2 * slot;
    const auto cw = 13 * slot;
    // The hold is the airtime plus 15 slots: 2 for difs and 13 for cw. An airtime of 100 ms and a
    // slot of 24 ms give 100 + 48 + 312 = 460 ms.
    const auto held = airtime + difs + cw;
    flog::debug(kTxTrace,
                fmt::format("LORA_TX_HOLD iface={} held_ms={} airtime_ms={} difs_ms={} cw_ms={}",
                            v.name, held, airtime, difs, cw));
    hold_until_ = Clock::now() + std::chrono::milliseconds(held);
    co_return "";
  }

  std::string name_;
  std::vector<VportEntry>& vports_;
  const VportMap& map_;
  DevicePort& port_;
  MultiReceiver& outgoing_;
  bool flow_control_;
  KissDecoder decoder_;
  std::array<std::uint8_t, kReadChunk> buffer_{};
  std::uint8_t selected_ = 0;
  // Indexed by list position like vports_; a flag once set stays set for the session.
  std::vector<bool> dead_;
  MultiTxQueue queue_;
  // Both gates start open, so the first frame goes out without a hold or a READY answer.
  bool clear_to_send_ = true;
  bool ready_ = true;
  std::optional<Clock::time_point> hold_until_;
  std::optional<Clock::time_point> ready_query_at_;
  std::uint64_t base_backoff_ = 1;
  std::uint64_t backoff_ = 1;
};

// Asks the channels themselves, since the dead flags vanish with each session and do not exist
// when configuration failed.
bool every_vport_gone(const std::vector<VportEntry>& vports) {
  return std::all_of(vports.begin(), vports.end(),
                     [](const VportEntry& v) { return v.incoming.receiver_gone(); });
}

}  // namespace

// With vport numbers 1, 2, 1 the map holds 1 -> 2 and 2 -> 1, so data received for vport 1 reaches
// only the third entry. Sending goes by position and still works for all three.
VportMap vport_index(const std::vector<VportEntry>& vports) {
  VportMap map;
  for (std::size_t i = 0; i < vports.size(); ++i) map.insert_or_assign(vports[i].vport, i);
  return map;
}

void read_multi_detect_frame(const KissFrame& f, MultiDeviceInfo& out) {
  read_detect_answer(f, out.info);
  if (f.command != CMD_INTERFACES) return;
  // Keeps the second byte of each pair, so a payload of 00 11 01 21 yields chip types 11 and 21.
  // An odd byte at the end is ignored.
  for (std::size_t i = 0; i + 1 < f.payload.size(); i += 2)
    out.chip_types.push_back(f.payload[i + 1]);
}

std::vector<std::uint8_t> vport_data_frame(std::uint8_t vport,
                                           std::span<const std::uint8_t> bytes) {
  // Every data frame brings its own select frame in the same buffer, so sending does not depend on
  // which vport was selected before.
  const auto select = select_frame(vport);
  std::vector<std::uint8_t> out(select.begin(), select.end());
  append_kiss(CMD_DATA, bytes, out);
  return out;
}

// Works in the order detect, check, write, settle. All checks finish before the first parameter
// byte is written, so one bad vport leaves none of them programmed.
asio::awaitable<MultiDeviceInfo> configure_multi(DevicePort& port,
                                                 const std::vector<VportEntry>& vports,
                                                 std::string name, RNodeBringupWaits waits) {
  MultiDeviceInfo out;
  // Turns port errors into RNodeError, which the supervisor retries, but lets cancellation through
  // unchanged. The operation is taken by value so that its closure lives in this coroutine's frame
  // while it is awaited.
  auto on_port = [&](auto op) -> asio::awaitable<void> {
    try {
      co_await op();
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      throw RNodeError::serial_port(e.code().message());
    }
  };
  co_await on_port([&]() -> asio::awaitable<void> { co_await write_all(port, kDetectQuery); });
  co_await read_rnode_responses(port, waits.detect_window,
                                [&](const KissFrame& f) { read_multi_detect_frame(f, out); });
  require_usable_firmware(out.info);
  for (const auto& v : vports) {
    if (const auto fault = validate_rnode_params(v.frequency, v.bandwidth, v.tx_power,
                                                 v.spreading_factor, v.coding_rate)) {
      throw RNodeError::config_mismatch(fmt::format("{}: {}", v.name, param_error_text(*fault)));
    }
    // Vport numbers count from 0, so a device reporting two chip types accepts 0 and 1 and rejects
    // 2. A device that reported no list skips this check.
    if (!out.chip_types.empty() && v.vport >= out.chip_types.size()) {
      throw RNodeError::config_mismatch(
          fmt::format("vport {} for {} does not exist on device ({} vports reported)", v.vport,
                      v.name, out.chip_types.size()));
    }
  }
  std::vector<std::uint8_t> bytes;
  for (const auto& v : vports) {
    std::vector<std::uint8_t> payload;
    // Wraps the collected payload as select frame plus command frame, then empties it for the next
    // parameter. Repeating the select ties each command to its vport.
    auto command = [&](std::uint8_t cmd) {
      const auto select = select_frame(v.vport);
      bytes.insert(bytes.end(), select.begin(), select.end());
      append_kiss(cmd, payload, bytes);
      payload.clear();
    };
    append_be(payload, v.frequency, 4);
    command(CMD_FREQUENCY);
    append_be(payload, v.bandwidth, 4);
    command(CMD_BANDWIDTH);
    payload.push_back(v.tx_power);
    command(CMD_TXPOWER);
    payload.push_back(v.spreading_factor);
    command(CMD_SF);
    payload.push_back(v.coding_rate);
    command(CMD_CR);
    if (v.st_alock) {
      append_be(payload, *v.st_alock, 2);
      command(CMD_ST_ALOCK);
    }
    if (v.lt_alock) {
      append_be(payload, *v.lt_alock, 2);
      command(CMD_LT_ALOCK);
    }
    // The radio is switched on last, once all of this vport's parameters are in the buffer.
    payload.push_back(0x01);
    command(CMD_RADIO_STATE);
  }
  co_await on_port([&]() -> asio::awaitable<void> {
    co_await write_all(port, bytes);
    co_await flush(port);
  });
  if (!co_await sleep_for(waits.config_settle))
    throw boost::system::system_error(asio::error::operation_aborted);
  try {
    co_await read_rnode_responses(port, waits.config_settle, [](const KissFrame&) {});
  } catch (const RNodeError&) {
    // The answers to the parameters are only logged; a failed read here changes nothing.
  }
  flog::info(kTarget,
             fmt::format("{}: multi-vport configured ({} vports, device reported {} chip types)",
                         name, vports.size(), out.chip_types.size()));
  co_return out;
}

// The entry keeps its place in the list, because queued frames, forwarders and the map all refer
// to vports by position.
void deregister_vport(std::string_view name, const std::vector<VportEntry>& vports,
                      MultiTxQueue& queue, std::vector<bool>& dead, std::size_t position) {
  if (dead[position]) return;
  dead[position] = true;
  const auto& v = vports[position];
  std::size_t removed = 0;
  // The predicate also counts. It runs exactly once per entry, so the drop counters and the logged
  // number agree.
  std::erase_if(queue, [&](const auto& entry) {
    if (entry.first != position) return false;
    count_drop(v, entry.second.size());
    ++removed;
    return true;
  });
  flog::warn(kTarget, "RNODE_VPORT_DEREGISTERED",
             {{"event", "RNODE_VPORT_DEREGISTERED"},
              {"iface", name},
              {"vport_iface", v.name},
              {"vport", v.vport},
              {"frames", removed},
              {"reason", "incoming_closed"}});
}

void flush_multi_tx_queue(std::string_view name, const std::vector<VportEntry>& vports,
                          MultiTxQueue& queue, std::string_view reason) {
  if (queue.empty()) return;
  const std::size_t frames = queue.size();
  for (const auto& [position, bytes] : queue) count_drop(vports[position], bytes.size());
  queue.clear();
  flog::warn(kTarget, "RNODE_TX_QUEUE_DROP",
             {{"event", "RNODE_TX_QUEUE_DROP"},
              {"iface", name},
              {"frames", frames},
              {"depth", 0},
              {"reason", reason}});
}

asio::awaitable<std::string> multi_io_task(std::string name, std::vector<VportEntry>& vports,
                                           const VportMap& map, DevicePort& port,
                                           MultiReceiver& outgoing, bool flow_control) {
  MultiIo io(std::move(name), vports, map, port, outgoing, flow_control);
  co_return co_await io.run();
}

// Owns the vport list and the shared receiver in its own frame, so the references given to each
// session stay valid across reconnects.
asio::awaitable<void> run_multi_supervisor(MultiSupervisorInputs in) {
  const VportMap map = vport_index(in.vports);
  bool configured_before = false;
  for (;;) {
    std::string error;
    std::optional<DevicePort> port;
    try {
      port.emplace(co_await open_rnode_port(in.port, in.waits.serial_settle));
    } catch (const RNodeError& e) {
      error = e.detail();
    }
    bool configured = false;
    if (port) {
      try {
        co_await configure_multi(*port, in.vports, in.name, in.waits);
        configured = true;
      } catch (const RNodeError& e) {
        error = e.what();
        // Closes the port before the pause, so that the next round opens it anew.
        port.reset();
      }
    }
    if (configured) {
      // The exchange yields false the first time configuration succeeds, so the first link sends
      // no notification. Each later success yields true and notifies once per vport.
      if (std::exchange(configured_before, true) && in.reconnect) {
        for (const auto& v : in.vports) {
          InterfaceId id = v.interface_id;
          const auto sent = in.reconnect->try_send(id);
          if (sent != SendStatus::Sent) {
            flog::warn(kTarget, fmt::format("{}: reconnect notify failed: {}", in.name,
                                            sent == SendStatus::Full ? "no available capacity"
                                                                     : "channel closed"));
          }
        }
      }
      // Online covers just the span of the I/O session; a port that is open but not yet configured
      // still counts as offline.
      for (const auto& v : in.vports) v.status->online.store(true, std::memory_order_release);
      co_await multi_io_task(in.name, in.vports, map, *port, in.outgoing, in.flow_control);
      for (const auto& v : in.vports) v.status->online.store(false, std::memory_order_release);
      flog::warn(kTarget, fmt::format("{}: disconnected", in.name));
      port.reset();
    } else {
      flog::warn(kTarget, fmt::format("{}: configuration failed: {}", in.name, error));
    }
    // Checked before the pause, so that shutdown does not wait out a retry delay.
    if (every_vport_gone(in.vports)) {
      flog::debug(kTarget, fmt::format("{}: all vports shut down, stopping reconnect", in.name));
      co_return;
    }
    if (!co_await paced_sleep(in.waits.retry_pacer, in.waits.retry)) co_return;
  }
}

// The position must be the vport's index in the supervisor's list, since the I/O loop uses it to
// look up the entry.
asio::awaitable<void> forward_vport_frames(std::size_t position, OutgoingReceiver vport_rx,
                                           MultiSender shared) {
  for (;;) {
    co_await wait_for_channel(vport_rx,
                              [](bool has_item, bool closed) { return has_item || closed; });
    std::optional<OutgoingFrame> frame;
    if (vport_rx.try_recv(frame) == OutgoingReceiver::Poll::Closed) co_return;
    if (!frame) continue;
    // With the shared channel full, the frame in hand waits here and later ones stay in this
    // vport's own queue, so the sender feels the back-pressure.
    co_await wait_for_channel(shared, [](bool gone, bool room) { return gone || room; });
    if (shared.try_send(MultiFrame{std::move(frame->bytes), position}) != SendStatus::Sent) {
      co_return;
    }
  }
}

}  // namespace bravindle::interfaces::detail

namespace bravindle::interfaces {

// Returns one handle per requested vport, in request order, without waiting for the device. Each
// status starts offline and turns online when the supervisor has configured the port.
std::vector<InterfaceHandle> build_rnode_multi_interface(boost::asio::io_context& io,
                                                         RNodeMultiBuildRequest request) {
  namespace asio = boost::asio;
  // A requested capacity of 0 is raised to 1, so each channel can hold at least one frame.
  const std::size_t capacity = std::max<std::size_t>(request.queue_capacity, 1);
  auto [shared_tx, shared_rx] = make_channel<detail::MultiFrame>(capacity);
  detail::MultiSupervisorInputs in;
  in.name = request.name;
  in.port = request.port;
  in.reconnect = std::move(request.reconnect);
  in.flow_control = request.flow_control;
  in.waits = std::move(request.bringup);
  in.outgoing = std::move(shared_rx);
  std::vector<InterfaceHandle> handles;
  std::vector<OutgoingReceiver> vport_rx;
  // Entries, receivers and handles are appended in step, so index i means the same vport in all
  // three lists. The forwarders' position tags rely on this.
  for (const auto& r : request.vports) {
    auto channels = make_channel_pair(capacity);
    // The handle and the vport entry share this object, so the node sees the counters and online
    // state that the I/O side updates.
    auto status = std::make_shared<InterfaceStatus>(false);
    detail::VportEntry v;
    v.name = r.name;
    v.incoming = std::move(channels.incoming_tx);
    v.status = status;
    v.interface_id = r.interface_id;
    v.st_alock = r.st_alock;
    v.lt_alock = r.lt_alock;
    v.frequency = r.frequency;
    v.bandwidth = r.bandwidth;
    v.tx_power = r.tx_power;
    v.spreading_factor = r.spreading_factor;
    v.coding_rate = r.coding_rate;
    v.outgoing = r.outgoing;
    v.vport = r.vport;
    in.vports.push_back(std::move(v));
    vport_rx.push_back(std::move(channels.outgoing_rx));

    const auto preamble = lora_preamble_symbols(r.spreading_factor, r.coding_rate, r.bandwidth);
    const auto slot = csma_slot_ms(r.bandwidth, r.spreading_factor, r.coding_rate);
    const auto airtime =
        lora_airtime_ms(kLoraHwMtu, r.bandwidth, r.spreading_factor, r.coding_rate, preamble);
    const auto speed =
        lora_link_speed_bps(r.bandwidth, r.spreading_factor, r.coding_rate, preamble);
    InterfaceHandle h;
    h.id = r.interface_id;
    h.name = r.name;
    h.kind = kKindRNode;
    h.hw_mtu = kLoraHwMtu;
    h.bitrate = lora_bitrate_bps(r.bandwidth, r.spreading_factor, r.coding_rate);
    h.outgoing = std::move(channels.outgoing_tx);
    h.incoming = std::move(channels.incoming_rx);
    h.status = std::move(status);
    // The 15 slots match the 2 + 13 slots the I/O loop adds to its transmit hold; here the airtime
    // is that of a full kLoraHwMtu frame. A speed of 0 is passed on as no value.
    h.radio = RadioTiming{speed == 0 ? std::nullopt : std::optional<std::uint64_t>(speed),
                          15 * slot, airtime + 15 * slot, TxJitterWindow{}};
    handles.push_back(std::move(h));
  }
  // A single strand keeps the forwarders and the supervisor from running at the same time, even
  // when several threads run the io_context.
  auto strand = asio::make_strand(io);
  for (std::size_t i = 0; i < vport_rx.size(); ++i) {
    asio::co_spawn(strand, detail::forward_vport_frames(i, std::move(vport_rx[i]), shared_tx),
                   [name = handles[i].name](std::exception_ptr e) {
                     detail::log_task_failure(detail::kTarget, name, e);
                   });
  }
  // Copied before `in` is moved into the supervisor, because the completion handler needs the name
  // afterwards.
  const std::string name = in.name;
  asio::co_spawn(strand, detail::run_multi_supervisor(std::move(in)), [name](std::exception_ptr e) {
    detail::log_task_failure(detail::kTarget, name, e);
  });
  return handles;
}

}  // namespace bravindle::interfaces
