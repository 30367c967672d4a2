/*
 * Builds RNode interfaces and keeps each one alive in a coroutine on its own strand. Building
 * derives the timing figures, creates the channels and splits them: the caller's handle gets one
 * end of each, the supervisor the other, while status and the connected signal are shared by both.
 * The supervisor then opens the port, configures the radio, runs the I/O loop until it ends,
 * pauses and starts again, stopping once the node's side is gone. The outgoing receiver is lent to
 * the I/O loop for each connection and has to be taken back afterwards. The functions near the end
 * derive the frame slot, transmit power and timing without touching a device.
 */
#include <fmt/format.h>
#include <sys/random.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <optional>

#include "async_wait.hpp"
#include "bravindle/std/rnode.hpp"
#include "bravindle/std/rnode_interface.hpp"
#include "device_port_io.hpp"
#include "fenra/base/log.hpp"
#include "rnode_configure.hpp"
#include "rnode_io.hpp"
#include "task_failure.hpp"

namespace bravindle::interfaces {

namespace {

namespace asio = boost::asio;
namespace flog = fenra::base::log;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "bravindle_std::interfaces::rnode";

std::uint32_t random_seed() {
  std::uint32_t seed = 0;
  // A failed or short read counts as zero, and zero is replaced by a constant, so the generator
  // never starts from a zero seed.
  if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) seed = 0;
  return seed == 0 ? 0x9E3779B9u : seed;
}

// A lock at or above 100 % locks nothing.
std::uint16_t usable_lock(std::optional<std::uint16_t> lock) {
  // An absent lock also becomes 0, the value account_chtm reads as no lock. 9999 is passed on,
  // 10000 becomes 0.
  return lock && *lock < 10'000 ? *lock : 0;
}

// Everything the task needs across reconnects. It is moved into the coroutine, so it lives as long
// as the loop does. build fills it by position, so the field order must match the initialiser
// there.
struct Supervisor {
  RNodeBuildRequest request;
  RNodeFigures figures;
  RNodeRadioConfig radio;
  std::optional<RNodeChannelOpener> opener;  // channel build; else the serial port
  IncomingSender incoming;
  OutgoingReceiver outgoing;
  std::shared_ptr<InterfaceStatus> status;
  std::shared_ptr<ConnectedSignal> connected;
};

// Gives an open port, or nullopt with the reason in error. An RNodeError does not escape, which
// lets the supervisor treat a failed opening like a failed configuration. The cast holds because
// build spawns the task on a strand of an io_context.
asio::awaitable<std::optional<DevicePort>> acquire(Supervisor& s, std::string& error) {
  auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
  if (s.opener) {
    // The opener is called again for each connection attempt, so it must be usable more than once.
    // It yields either a descriptor, which the port adopts, or an error text.
    auto opened = (*s.opener)();
    if (auto* text = std::get_if<std::string>(&opened)) {
      error = RNodeError::serial_port(*text).what();
      co_return std::nullopt;
    }
    co_return DevicePort::adopt(io, std::get<int>(opened));
  }
  try {
    co_return co_await detail::open_rnode_port(s.request.port, s.request.bringup.serial_settle);
  } catch (const RNodeError& e) {
    error = e.what();
  }
  co_return std::nullopt;
}

asio::awaitable<void> run_supervisor(Supervisor s) {
  const auto& f = s.figures;
  const std::uint64_t difs = 2 * f.slot_ms;
  // The hold is the airtime plus 15 slots and DIFS is 2 of them, so 13 slots remain and the
  // subtraction cannot go below zero. With a slot of 24 ms that is 360 - 48 = 312 ms.
  const std::uint64_t cw13 = f.tx_hold_mtu_ms - f.mtu_airtime_ms - difs;  // 13 slots
  flog::debug(kTarget,
              fmt::format("{}: bitrate={} bps, tx_hold(mtu)={}ms (airtime {}ms + DIFS {}ms "
                          "+ cw {}ms), jitter_max={}ms (DIFS + contention window), "
                          "jitter_arm={}",
                          s.request.name, f.bitrate, f.tx_hold_mtu_ms, f.mtu_airtime_ms, difs, cw13,
                          f.jitter.tx_jitter_max, s.request.jitter_rule + 1));
  bool configured_before = false;
  for (;;) {
    s.status->online.store(false, std::memory_order_release);
    std::string error;
    auto port = co_await acquire(s, error);
    std::optional<RNodeDeviceInfo> info;
    if (port) {
      try {
        // Only RNodeError leads to a retry. Any other exception leaves the coroutine, ends the
        // supervisor and is logged by the completion handler in build.
        info = co_await detail::configure_rnode(*port, s.radio, s.request.name);
      } catch (const RNodeError& e) {
        error = e.what();
      }
    }
    if (!info) {
      // Closes the port before the retry pause; it would otherwise stay open until the end of this
      // pass.
      port.reset();
      flog::warn(kTarget, fmt::format("{}: configuration failed: {}", s.request.name, error));
    } else {
      // exchange returns the old value, so the first successful configuration sends no reconnect
      // notice and each later one does.
      const bool again = std::exchange(configured_before, true);
      s.status->online.store(true, std::memory_order_release);
      s.connected->fire();
      const auto fw = info->firmware.value_or(std::pair<std::uint8_t, std::uint8_t>{0, 0});
      flog::info(kTarget,
                 fmt::format("{}: configured (FW {}.{}, freq={} Hz, bw={} Hz, sf={}, cr={}, txp={} "
                             "dBm)",
                             s.request.name, fw.first, fw.second, s.radio.frequency,
                             s.radio.bandwidth, s.radio.spreading_factor, s.radio.coding_rate,
                             static_cast<int>(s.request.tx_power)));
      if (again && s.request.reconnect) {
        InterfaceId id = s.request.interface_id;
        // try_send does not wait, so a full or closed notification channel costs a warning but
        // does not hold up the radio.
        const auto sent = s.request.reconnect->try_send(id);
        if (sent != SendStatus::Sent) {
          flog::warn(kTarget, fmt::format("{}: reconnect notify failed: {}", s.request.name,
                                          sent == SendStatus::Full ? "no available capacity"
                                                                   : "channel closed"));
        }
      }
      detail::RNodeIoInputs in;
      in.name = s.request.name;
      in.incoming = s.incoming;
      in.outgoing = std::move(s.outgoing);
      in.status = s.status;
      in.bandwidth = s.radio.bandwidth;
      in.spreading_factor = s.radio.spreading_factor;
      in.coding_rate = s.radio.coding_rate;
      in.st_alock = usable_lock(s.request.st_alock);
      in.lt_alock = usable_lock(s.request.lt_alock);
      in.flow_control = s.request.flow_control;
      in.direct_ingress_armed = s.request.test_drop_direct_ingress;
      in.jitter_arm = s.request.jitter_rule;
      // The jitter state starts afresh with each connection, with a new seed and the slot time of
      // the configured radio; nothing is carried over from the previous one.
      in.jitter = TxJitterState{};
      in.jitter.slot_ms =
          csma_slot_ms(s.radio.bandwidth, s.radio.spreading_factor, s.radio.coding_rate);
      in.jitter.rng = random_seed();
      in.frame_class = f.frame_class;
      in.frame_position = f.frame_position;
      auto end = co_await detail::run_rnode_io(*port, std::move(in));
      // The receiver moved out above must be back in place before node_side_gone inspects it and
      // before the next connection moves it again.
      s.outgoing = std::move(end.outgoing);
      port.reset();
      s.status->online.store(false, std::memory_order_release);
      flog::warn(kTarget, fmt::format("{}: disconnected", s.request.name));
    }
    // Reached after a failed attempt as well as after a lost connection, so a closed node ends the
    // loop in both cases without another pause.
    if (detail::node_side_gone(s.incoming, s.outgoing)) {
      flog::debug(kTarget,
                  fmt::format("{}: event loop shut down, stopping reconnect", s.request.name));
      co_return;
    }
    if (!co_await detail::paced_sleep(s.request.bringup.retry_pacer, s.request.bringup.retry))
      co_return;
  }
}

// Without a detach receiver the supervisor runs alone. With one, the two race and the first to
// finish cancels the other.
asio::awaitable<void> run_rnode_interface_task(Supervisor s, std::optional<DetachReceiver> detach) {
  if (!detach) {
    co_await run_supervisor(std::move(s));
    co_return;
  }
  // Copied before s is moved, because the status is still needed after the race.
  const auto status = s.status;
  auto which = co_await (run_supervisor(std::move(s)) || detail::wait_detach(*detach));
  // Detaching cancels the supervisor wherever it is waiting, possibly inside the I/O loop with
  // online still set, so the flag is cleared here.
  if (which.index() == 1) status->online.store(false, std::memory_order_release);
}

// Returns as soon as the task is spawned, so the handle exists before the port is open: online
// starts false and connected fires after the first configuration. The handle and radio settings
// must be filled before the request is moved into the supervisor.
InterfaceHandle build(asio::io_context& io, RNodeBuildRequest request,
                      std::optional<RNodeChannelOpener> opener,
                      std::optional<DetachReceiver> detach) {
  const RNodeFigures figures = rnode_figures(request);
  // A requested capacity of zero is raised to one.
  auto channels = make_channel_pair(std::max<std::size_t>(request.queue_capacity, 1));
  auto status = std::make_shared<InterfaceStatus>(false);
  auto connected = std::make_shared<ConnectedSignal>(false);

  RNodeRadioConfig radio;
  radio.st_alock = request.st_alock;
  radio.lt_alock = request.lt_alock;
  radio.frequency = request.frequency;
  radio.bandwidth = request.bandwidth;
  // Negative power is raised to 0 before the unsigned conversion; -5 would otherwise turn into
  // 251.
  radio.tx_power = static_cast<std::uint8_t>(std::max<std::int8_t>(request.tx_power, 0));
  radio.tx_power_is_default = request.tx_power_is_default;
  radio.spreading_factor = request.spreading_factor;
  radio.coding_rate = request.coding_rate;
  radio.flow_control = request.flow_control;
  radio.test_drop_direct_ingress = request.test_drop_direct_ingress;
  radio.jitter_arm = request.jitter_rule;
  radio.waits = request.bringup;

  InterfaceHandle h;
  h.id = request.interface_id;
  h.name = request.name;
  h.kind = kKindRNode;
  h.hw_mtu = kLoraHwMtu;
  h.bitrate = figures.bitrate;
  h.outgoing = std::move(channels.outgoing_tx);
  h.incoming = std::move(channels.incoming_rx);
  h.status = status;
  h.connected = connected;
  h.radio = RadioTiming{figures.link_speed, figures.cw_ms, figures.tx_hold_mtu_ms, figures.jitter};

  const std::string name = request.name;
  Supervisor s{std::move(request),
               figures,
               radio,
               std::move(opener),
               std::move(channels.incoming_tx),
               std::move(channels.outgoing_rx),
               std::move(status),
               std::move(connected)};
  // The handler also runs when the task ends normally, then with a null exception pointer. It
  // holds its own copy of the name because the request has moved into the task.
  asio::co_spawn(asio::make_strand(io), run_rnode_interface_task(std::move(s), std::move(detach)),
                 [name](std::exception_ptr e) { detail::log_task_failure(kTarget, name, e); });
  return h;
}

}  // namespace

// Maps an identity and interface name to a fixed class of 0 or 1 and a position of 0 to 3, so the
// same pair gets the same slot after every restart. The identity goes through an FNV-1a style hash
// whose low byte is then mixed with the name.
std::pair<std::uint8_t, std::uint8_t> lora_frame_slot(const std::array<std::uint8_t, 16>& identity,
                                                      std::string_view name) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const auto b : identity) {
    hash ^= b;
    hash *= 0x100000001b3ULL;
  }
  std::uint8_t a = static_cast<std::uint8_t>(hash & 0xFF);
  for (const char c : name) {
    // The running byte enters each step, so the order of the characters matters. An empty name
    // leaves the identity's byte as it is.
    a = static_cast<std::uint8_t>(((static_cast<std::uint8_t>(c) ^ a) * 179u) & 0xFF);
  }
  // The lowest bit gives the class and the next two the position: for 183, 183 % 2 = 1 and 91 % 4
  // = 3.
  return {static_cast<std::uint8_t>(a % 2), static_cast<std::uint8_t>((a / 2) % 4)};
}

// An explicit power is returned unchanged, even above the band limit, where it only causes a
// warning. Without one the result is the smaller of band limit and board maximum, or the board
// maximum where no limit is known.
std::int8_t effective_tx_power(std::optional<std::int8_t> explicit_power, std::uint64_t f) {
  // ERC 70-03 limits, upper ends inclusive to the hertz below the next figure.
  std::optional<std::int8_t> limit;
  if (f >= 433'050'000 && f < 434'790'000) {
    limit = 10;
  } else if ((f >= 863'000'000 && f < 868'600'000) || (f >= 868'700'000 && f < 869'200'000)) {
    // The gaps between the ranges are deliberate cases, not covered by a neighbour: 868.1 MHz gets
    // 14, while 868.65 MHz matches no range and has no limit.
    limit = 14;
  } else if (f >= 869'400'000 && f < 869'650'000) {
    limit = 27;
  } else if (f >= 869'700'000 && f < 870'000'000) {
    limit = 14;
  }
  if (explicit_power) {
    if (limit && *explicit_power > *limit) {
      flog::warn(kTarget,
                 fmt::format("txpower {} dBm exceeds the derived ERP limit {} dBm for {} "
                             "Hz; honouring the explicit value",
                             static_cast<int>(*explicit_power), static_cast<int>(*limit), f));
    }
    return *explicit_power;
  }
  if (!limit) {
    flog::warn(kTarget, fmt::format("no ERP limit known for {} Hz; using board maximum {} dBm", f,
                                    static_cast<int>(kRNodeBoardMaxDbm)));
    return kRNodeBoardMaxDbm;
  }
  if (*limit >= kRNodeBoardMaxDbm) {
    flog::info(kTarget, fmt::format("no txpower configured, using board maximum {} dBm",
                                    static_cast<int>(kRNodeBoardMaxDbm)));
    return kRNodeBoardMaxDbm;
  }
  flog::info(kTarget, fmt::format("no txpower configured, using {} dBm (board max {} dBm, capped "
                                  "by ERC 70-03 for {} MHz)",
                                  static_cast<int>(*limit), static_cast<int>(kRNodeBoardMaxDbm),
                                  static_cast<double>(f) / 1e6));
  return *limit;
}

// The steps build on each other: the slot time gives the contention window, and the preamble
// length must be known before the airtime and link speed. An airtime of 1000 ms with 24 ms slots
// gives a hold of 1000 + 360 = 1360 ms.
RNodeFigures rnode_figures(const RNodeBuildRequest& r) {
  RNodeFigures f;
  const auto [frame_class, frame_position] = lora_frame_slot(r.identity_hash, r.name);
  f.frame_class = frame_class;
  f.frame_position = frame_position;
  f.slot_ms = csma_slot_ms(r.bandwidth, r.spreading_factor, r.coding_rate);
  f.cw_ms = 15 * f.slot_ms;
  f.bitrate = lora_bitrate_bps(r.bandwidth, r.spreading_factor, r.coding_rate);
  f.preamble_symbols = lora_preamble_symbols(r.spreading_factor, r.coding_rate, r.bandwidth);
  f.mtu_airtime_ms = lora_airtime_ms(kLoraHwMtu, r.bandwidth, r.spreading_factor, r.coding_rate,
                                     f.preamble_symbols);
  f.tx_hold_mtu_ms = f.mtu_airtime_ms + f.cw_ms;
  const auto speed =
      lora_link_speed_bps(r.bandwidth, r.spreading_factor, r.coding_rate, f.preamble_symbols);
  // A speed of zero is not stored; the field keeps its default.
  if (speed != 0) f.link_speed = speed;
  f.jitter = tx_jitter_window(r.jitter_rule, r.spreading_factor, r.coding_rate, r.bandwidth);
  return f;
}

// Uses the serial port named in the request and has no detach signal, so the task stops when the
// node's channels go or the retry pause reports false.
InterfaceHandle build_rnode_interface(asio::io_context& io, RNodeBuildRequest request) {
  return build(io, std::move(request), std::nullopt, std::nullopt);
}

InterfaceHandle build_rnode_channel_interface(asio::io_context& io, RNodeBuildRequest request,
                                              RNodeChannelOpener opener,
                                              std::optional<DetachReceiver> detach) {
  return build(io, std::move(request), std::move(opener), std::move(detach));
}

}  // namespace bravindle::interfaces
