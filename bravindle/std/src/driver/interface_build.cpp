// The interface factory: one enabled configuration section in, running interfaces out.

#include "bravindle/std/interface_build.hpp"
#include "bravindle/std/i2p.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netdb.h>

#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "bravindle/core/packet.hpp"
#include "bravindle/std/net_routines.hpp"
#include "bravindle/std/pipe.hpp"
#include "bravindle/std/rnode.hpp"
#include "bravindle/std/rnode_interface.hpp"
#include "bravindle/std/serial_line.hpp"
#include "bravindle/std/tcp.hpp"
#include "bravindle/std/udp.hpp"
#include "fenra/base/log.hpp"
#include "interfaces/ascii_text.hpp"
#include "interfaces/auto_peers.hpp"
#include "interfaces/socket_address.hpp"

namespace bravindle::interfaces {

namespace {

namespace flog = fenra::base::log;

// Each builder logs under a target of its own below this prefix. The AX.25 section shares the KISS
// target, the multi-vport radio shares the rnode one, and the bare prefix is used for an unknown
// section type.
constexpr std::string_view kFactoryTarget = "bravindle_std::driver::interface_build";
constexpr std::string_view kSerialTarget = "bravindle_std::driver::interface_build::serial";
constexpr std::string_view kKissTarget = "bravindle_std::driver::interface_build::kiss";
constexpr std::string_view kTcpTarget = "bravindle_std::driver::interface_build::tcp";
constexpr std::string_view kRNodeTarget = "bravindle_std::driver::interface_build::rnode";
constexpr std::string_view kUdpTarget = "bravindle_std::driver::interface_build::udp";
constexpr std::string_view kAutoTarget = "bravindle_std::driver::interface_build::auto";
constexpr std::string_view kPipeTarget = "bravindle_std::driver::interface_build::pipe";

// Shared by the serial and KISS builders. Out-of-range values are replaced here, not refused: data
// bits other than 5, 6 or 7 become 8, and stop bits other than 2 become 1. An unset parity means
// none.
SerialLineSettings line_settings(const InterfaceConfig& s) {
  SerialLineSettings line;
  line.baud = s.speed.value_or(9600);
  const auto bits = s.databits.value_or(8);
  line.data_bits = (bits == 5 || bits == 6 || bits == 7) ? bits : 8;
  line.parity = s.parity ? parse_parity(*s.parity) : SerialLineSettings::Parity::None;
  // Comparing the optional itself covers the unset case too: an empty optional never equals 2, so
  // it gives one stop bit.
  line.stop_bits = s.stopbits == std::uint8_t{2} ? 2 : 1;
  return line;
}

// Queue capacities of zero would leave a channel that can never take a frame.
std::size_t capacity(const InterfaceConfig& s, std::size_t fallback) {
  return std::max<std::size_t>(s.buffer_size.value_or(fallback), 1);
}

// Fills the node's side of a serial or KISS interface. It moves the two channel ends the task does
// not hold out of `channels`, so the caller must already have given incoming_tx and outgoing_rx to
// the task parameters. The MTU is fixed to the serial one, which is why the pipe builder fills its
// handle by hand.
InterfaceHandle make_handle(std::size_t index, std::string name, std::uint8_t kind,
                            std::uint64_t bitrate, ChannelPair& channels,
                            std::shared_ptr<InterfaceStatus> status, const InterfaceConfig& s) {
  InterfaceHandle h;
  h.id = index;
  h.name = std::move(name);
  h.kind = kind;
  h.hw_mtu = kSerialHwMtu;
  h.bitrate = bitrate;
  h.mode = s.mode;
  h.outgoing = std::move(channels.outgoing_tx);
  h.incoming = std::move(channels.incoming_rx);
  h.status = std::move(status);
  return h;
}

// Converts percent to hundredths of a percent, dropping any finer fraction: 1.5 gives 150. Unset
// stays unset, so callers can still tell "no limit given" from a limit of 0.
std::optional<std::uint16_t> airtime_hundredths(std::optional<double> percent) {
  if (!percent) return std::nullopt;
  const double scaled = *percent * 100.0;
  // The negated test sends NaN here along with zero and negatives. The cast below is undefined for
  // NaN and for values outside the 16-bit range, which is also why the upper end is capped at
  // 65535.
  if (!(scaled > 0)) return 0;
  return static_cast<std::uint16_t>(std::min(scaled, 65535.0));
}

// The board programs the SX1262's bandwidth values; the check reads the SX127x ones.
std::uint32_t sx1262_bandwidth(std::uint32_t bw) {
  // The exact inverse of sx127x_bandwidth for these five values; any other bandwidth passes
  // through both functions unchanged. A pair added to one table has to be added to the other, or
  // the check in serial_radio_profile sees a value it was not meant for.
  switch (bw) {
    case 7800:
      return 7810;
    case 10400:
      return 10420;
    case 15600:
      return 15630;
    case 20800:
      return 20830;
    case 41700:
      return 41670;
    default:
      return bw;
  }
}
std::uint32_t sx127x_bandwidth(std::uint32_t bw) {
  switch (bw) {
    case 7810:
      return 7800;
    case 10420:
      return 10400;
    case 15630:
      return 15600;
    case 20830:
      return 20800;
    case 41670:
      return 41700;
    default:
      return bw;
  }
}

// The radio settings of a serial board section that sets `frequency`.
RadioProfile serial_radio_profile(const InterfaceConfig& s, const std::string& name) {
  // The caller must have checked that `frequency` is set, as build_serial does. The value stays 64
  // bits wide until the range check further down, so the band lookup and the error text see what
  // was really configured.
  const std::uint64_t frequency = *s.frequency;
  const std::uint32_t configured_bw = s.bandwidth.value_or(125'000);
  // This only warns and the build goes on. The lookup uses the bandwidth as configured, before it
  // is changed to the board's spelling.
  if (const auto band = eu868_narrow_band(frequency, configured_bw)) {
    flog::warn(kSerialTarget,
               fmt::format("SerialInterface: frequency {} Hz with bandwidth {} Hz overlaps the {} "
                           "band, where ERC 70-03 permits only <= 25 kHz channel spacing; choose a "
                           "centre frequency whose signal fits a listed sub-band",
                           frequency, configured_bw, *band));
  }
  const std::uint8_t sf = s.spreading_factor.value_or(8);
  const std::uint8_t cr = s.coding_rate.value_or(5);
  // These values have not been validated yet, so the condition guards the arithmetic itself: a
  // zero bandwidth would divide by zero, and the bound on the spreading factor keeps the shift
  // small.
  if (s.preamble_symbols && *s.preamble_symbols >= 21 && configured_bw != 0 && sf >= 1 &&
      sf <= 12) {
    // A symbol lasts 2^sf / bandwidth seconds, so this is the preamble's time on air in whole
    // milliseconds. 21 symbols at SF11 and 125000 Hz give 21 * 2048 * 1000 / 125000 = 344 and
    // warn; at SF8 the same 21 symbols give 43 and stay quiet.
    const std::uint64_t t =
        (static_cast<std::uint64_t>(*s.preamble_symbols) << sf) * 1000 / configured_bw;
    if (t >= 164) {
      flog::warn(kSerialTarget,
                 fmt::format("{}: preamble_symbols = {} is pinned, {} ms on air at SF{}/BW{}. "
                             "Measured on the rig, SX127x receivers stop decoding above ~{} "
                             "symbols (~{} ms) at this bandwidth (issue: pinned preamble): every "
                             "RNode and any other SX127x peer will lose all frames from this "
                             "interface silently and one-way, while their own frames still arrive "
                             "here. Keep the pin only for a mesh of SX126x receivers; removing it "
                             "derives {} symbols, which every peer receives.",
                             name, *s.preamble_symbols, t, sf, configured_bw, 20, 164,
                             lora_preamble_symbols(sf, cr, configured_bw)));
    }
  }
  // Two spellings are in play from here on: the profile carries this one, while the parameter
  // check below gets it translated back. A configured 41700 is programmed as 41670 and checked as
  // 41700, and a configured 41670 ends up the same way.
  const std::uint32_t bandwidth = sx1262_bandwidth(configured_bw);
  if (bandwidth != configured_bw) {
    flog::info(kSerialTarget,
               fmt::format("SerialInterface: bandwidth {} Hz is the SX127x spelling of the "
                           "SX1262's {} Hz — the same register on both parts; programming {} Hz, "
                           "which the BNode accepts",
                           configured_bw, bandwidth, bandwidth));
  }
  if (frequency > 0xFFFF'FFFFULL) {
    throw NodeStartError::config(
        fmt::format("SerialInterface: frequency {} exceeds u32 range", frequency));
  }
  // The sign is tested before the power is cast to unsigned for the check below, where -1 would
  // otherwise turn into 255.
  const std::int8_t power = effective_tx_power(s.tx_power, frequency);
  if (power < 0) {
    throw NodeStartError::config(fmt::format("SerialInterface: tx_power {} out of range (0-{})",
                                             static_cast<int>(power), 37));
  }
  if (const auto fault =
          validate_rnode_params(static_cast<std::uint32_t>(frequency), sx127x_bandwidth(bandwidth),
                                static_cast<std::uint8_t>(power), sf, cr)) {
    throw NodeStartError::config(fmt::format("SerialInterface: {}", param_error_text(*fault)));
  }
  RadioProfile p;
  // The narrowing loses nothing, because a frequency above the 32-bit range has already been
  // refused.
  p.frequency = static_cast<std::uint32_t>(frequency);
  p.bandwidth = bandwidth;
  p.spreading_factor = sf;
  p.coding_rate = cr;
  p.tx_power = power;
  // A pinned preamble is taken as written, even when it drew the warning above. Otherwise the
  // length is derived from the spreading factor, coding rate and programmed bandwidth.
  p.preamble = s.preamble_symbols ? *s.preamble_symbols : lora_preamble_symbols(sf, cr, bandwidth);
  p.csma = s.csma_enabled.value_or(true) ? 1 : 0;
  // Without a configured long-term limit the profile takes the regional duty cycle, already in
  // hundredths of a percent. A configured 0 is kept as 0 and does not fall back to the regional
  // value. The `value_or(0)` only unwraps the result, since airtime_hundredths returns a value
  // whenever it is given one.
  const auto lawful = eu868_duty_cycle(frequency, std::nullopt);
  p.airtime_limit_long = s.airtime_limit_long
                             ? airtime_hundredths(s.airtime_limit_long).value_or(0)
                             : static_cast<std::uint16_t>(std::min<std::uint64_t>(lawful, 65535));
  return p;
}

// Everything that can be refused in the section is checked before the channels are made and the
// task is spawned, so a configuration error leaves no task running on the port.
std::vector<InterfaceHandle> build_serial(std::size_t index, const InterfaceConfig& s,
                                          InterfaceBuildContext& ctx) {
  if (!s.port) throw NodeStartError::config("SerialInterface requires port");
  const SerialLineSettings line = line_settings(s);
  std::string name = fmt::format("serial_{}", index);
  std::optional<RadioProfile> radio;
  if (s.frequency) radio = serial_radio_profile(s, name);
  // The pair has four ends. The task gets incoming_tx and outgoing_rx, and make_handle later gives
  // the node the other two. The task lives until the node's end of the incoming channel is gone,
  // so the returned handle is what keeps the interface running.
  auto channels = make_channel_pair(capacity(s, 64));
  auto status = std::make_shared<InterfaceStatus>(true);
  SerialTaskParams p;
  p.name = name;
  p.id = index;
  p.port = *s.port;
  p.line = line;
  p.radio = radio;
  // Pricing exists only for a board with a radio profile; for a plain serial line the pointer
  // stays null. Frames are priced against the largest one, 564 bytes, and the remaining fields
  // start at zero here.
  if (radio) {
    p.pricing = std::make_shared<AirtimePricing>();
    p.pricing->reference_len = static_cast<std::uint32_t>(kSerialHwMtu);
  }
  p.reconnect = ctx.reconnects;
  p.direct_ingress_armed = s.test_drop_direct_ingress.value_or(false);
  p.incoming = std::move(channels.incoming_tx);
  p.outgoing = std::move(channels.outgoing_rx);
  p.status = status;
  spawn_serial_interface(*ctx.runtime, std::move(p));
  flog::info(kSerialTarget,
             fmt::format("Serial interface on {} (speed={} baud)", *s.port, line.baud));
  std::vector<InterfaceHandle> out;
  // The handle and the running task share the same status object. This is also the last use of
  // `name`, which the task already holds as a copy.
  out.push_back(
      make_handle(index, std::move(name), kKindSerial, line.baud, channels, std::move(status), s));
  return out;
}

// Plain KISS and AX.25 KISS run the same task. They differ only in the two extra required keys,
// the name prefix and whether ax25_header is set.
std::vector<InterfaceHandle> build_kiss(std::size_t index, const InterfaceConfig& s,
                                        InterfaceBuildContext& ctx, bool ax25) {
  if (!s.port) throw NodeStartError::config(fmt::format("{} requires port", s.type));
  KissSettings k;
  if (ax25) {
    if (!s.callsign) throw NodeStartError::config("AX25KISSInterface requires callsign");
    if (!s.ssid) throw NodeStartError::config("AX25KISSInterface requires ssid");
    // The addressing header is built once from the callsign and SSID, so a bad callsign stops the
    // build here instead of showing up when the first frame is sent.
    const auto header = build_ax25_header(*s.callsign, *s.ssid);
    if (!header) {
      throw NodeStartError::config(
          fmt::format("AX25KISSInterface invalid AX.25 addressing (callsign '{}', ssid {}): {}",
                      *s.callsign, *s.ssid, debug_name(header.error())));
    }
    k.ax25_header.emplace(header->begin(), header->end());
  }
  k.line = line_settings(s);
  k.port = *s.port;
  k.preamble = s.preamble.value_or(350);
  k.txtail = s.txtail.value_or(20);
  k.persistence = s.persistence.value_or(64);
  k.slottime = s.slottime.value_or(20);
  k.flow_control = s.flow_control.value_or(false);
  k.name = fmt::format("{}_{}", ax25 ? "ax25kiss" : "kiss", index);
  // The baud rate and name are copied out now because `k` is moved into the task parameters below,
  // while the log lines and the handle still need both.
  const std::uint32_t baud = k.line.baud;
  std::string name = k.name;

  auto channels = make_channel_pair(capacity(s, 64));
  auto status = std::make_shared<InterfaceStatus>(true);
  KissTaskParams p;
  p.settings = std::move(k);
  p.id = index;
  p.reconnect = ctx.reconnects;
  p.incoming = std::move(channels.incoming_tx);
  p.outgoing = std::move(channels.outgoing_rx);
  p.status = status;
  spawn_kiss_interface(*ctx.runtime, std::move(p));
  flog::info(kKissTarget, fmt::format("{} interface on {} (speed={} baud)", s.type, *s.port, baud));
  // An id_interval of 0 counts as not configured, but a callsign alone is enough to warn. Neither
  // value is passed on to the KISS settings.
  if ((s.id_interval && *s.id_interval != 0) || s.id_callsign) {
    flog::warn(kKissTarget,
               fmt::format("KISS interface {}: beacon identification (id_interval/id_callsign) is "
                           "configured but not yet transmitted (issue: KISS beacon identification)",
                           name));
  }
  std::vector<InterfaceHandle> out;
  out.push_back(
      make_handle(index, std::move(name), kKindKiss, baud, channels, std::move(status), s));
  return out;
}

std::vector<InterfaceHandle> build_tcp_client(std::size_t index, const InterfaceConfig& s,
                                              InterfaceBuildContext& ctx) {
  if (!s.target_host) throw NodeStartError::config("TCPClientInterface requires target_host");
  if (!s.target_port) throw NodeStartError::config("TCPClientInterface requires target_port");
  const std::string text = fmt::format("{}:{}", *s.target_host, *s.target_port);
  // The lookup runs once and blocks the build until it answers. The client is then given the first
  // address as a number and reconnects to that same address, so a later change of the DNS record
  // is not followed, unlike a UDP target given by name.
  const ResolveResult resolved = system_resolve(*s.target_host, *s.target_port);
  if (const auto* failure = std::get_if<IoFailure>(&resolved)) {
    throw NodeStartError::config(fmt::format("cannot resolve {}: {}", text, failure->text));
  }
  const auto& addresses = std::get<std::vector<SocketAddress>>(resolved);
  // An empty list is refused here because front() on an empty vector is undefined.
  if (addresses.empty()) throw NodeStartError::config(fmt::format("no addresses for {}", text));
  const SocketAddress& target = addresses.front();

  TcpClientInputs in;
  in.id = index;
  in.name = fmt::format("tcp_client_{}", index);
  in.address = target.ip;
  in.port = target.port;
  // An unset interval means five seconds between attempts, and an unset max_reconnect_tries means
  // there is no cap on them.
  in.reconnect_interval = std::chrono::seconds(s.reconnect_interval_secs.value_or(5));
  in.max_reconnect_tries = s.max_reconnect_tries;
  in.buffer_size = capacity(s, 256);
  auto handle = spawn_tcp_client_interface(std::move(in), ctx);
  // The client inputs carry no mode and spawn_tcp_client_interface does not set one, so the
  // section's mode is applied to the finished handle.
  handle.mode = s.mode;
  flog::info(kTcpTarget, fmt::format("TCP client interface for {} (reconnect enabled)",
                                     socket_address_text(target)));
  std::vector<InterfaceHandle> out;
  out.push_back(std::move(handle));
  return out;
}

// Reads a decimal port of 0 to 65535, allowing surrounding white space and one leading plus sign:
// " +4242 " gives 4242. "70000" passes the digit loop and fails the range test, while "000080" is
// refused for its six characters although its value would fit.
std::optional<std::uint16_t> read_port_text(std::string_view raw) {
  std::string t(detail::trim_ascii_white(raw));
  if (!t.empty() && t.front() == '+') t.erase(0, 1);
  // At most five digits keeps the sum below 100000, so the accumulation cannot overflow.
  if (t.empty() || t.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Checks only length and characters, not the structure of the labels: "a..b" passes and is left
// for the lookup to judge. No colon is allowed, which classify_forward relies on to keep IPv6 text
// from being taken for a name with a port. The limit of 253 is the longest DNS name in text form.
bool is_host_name(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  for (const char c : h) {
    const bool ok =
        std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Reads a bare address without a port. The first parse decides the family, because an IPv6 address
// needs brackets before a port can follow it: "2001:db8::1" with port 4242 is read as
// "[2001:db8::1]:4242".
std::optional<SocketAddress> parse_ip(std::string_view text, std::uint16_t port) {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return parse_socket_address(a.is_v6() ? fmt::format("[{}]:{}", text, port)
                                        : fmt::format("{}:{}", text, port));
}

// One entry of a forward list after classification. Exactly one of `fixed`, `ip` and `host` is
// set, and `host_port` only ever accompanies `host`.
struct ForwardEntry {
  std::string text;
  std::optional<SocketAddress> fixed;      // complete
  std::optional<std::string> ip;           // needs a port
  std::optional<std::string> host;         // named
  std::optional<std::uint16_t> host_port;  // named with its own port
};

ForwardEntry classify_forward(const std::string& entry) {
  ForwardEntry e;
  e.text = entry;
  if (auto sa = parse_socket_address(entry)) {
    e.fixed = sa;
    return e;
  }
  if (parse_ip(entry, 0)) {
    e.ip = entry;
    return e;
  }
  const auto colon = entry.rfind(':');
  if (colon != std::string::npos) {
    // A name followed by a colon and an unreadable port falls through to the refusal; it is not
    // taken as a name that lacks a port.
    const auto port = read_port_text(std::string_view(entry).substr(colon + 1));
    const auto host = std::string_view(entry).substr(0, colon);
    if (port && is_host_name(host)) {
      e.host = std::string(host);
      e.host_port = port;
      return e;
    }
  } else if (is_host_name(entry)) {
    e.host = entry;
    return e;
  }
  throw NodeStartError::config(fmt::format(
      "UDPInterface invalid forward address: \"{}\": not an address or hostname", entry));
}

std::vector<InterfaceHandle> build_udp(std::size_t index, const InterfaceConfig& s,
                                       InterfaceBuildContext& ctx) {
  // The general `port` stands in for listen_port and for forward_port where those are unset. Text
  // that read_port_text cannot read counts as no port.
  const std::optional<std::uint16_t> port_number = s.port ? read_port_text(*s.port) : std::nullopt;
  std::optional<std::string> broadcast;
  // A named device supplies its IPv4 broadcast address as the default for both the listen address
  // and the forward list. The first IPv4 entry that has one wins. A device without one stops the
  // build even if listen_ip and forward_ip are both given.
  if (s.device) {
    auto listed = kernel_interface_addresses(*s.device);
    std::string failure;
    if (const auto* f = std::get_if<IoFailure>(&listed)) {
      failure = f->text;
    } else {
      for (const auto& e : std::get<std::vector<NicAddress>>(listed)) {
        if (!e.ipv6 && e.broadcast) {
          broadcast = e.broadcast;
          break;
        }
      }
      if (!broadcast) {
        failure = fmt::format("No IPv4 broadcast address available on kernel interface \"{}\"",
                              *s.device);
      }
    }
    if (!broadcast) {
      throw NodeStartError::config(
          fmt::format("UDPInterface device \"{}\": {}", *s.device, failure));
    }
  }
  const std::string listen_host = s.listen_ip ? *s.listen_ip : broadcast.value_or("0.0.0.0");
  const std::optional<std::uint16_t> listen_port = s.listen_port ? s.listen_port : port_number;
  // The port alone decides whether the interface receives: a listen_ip without any port still
  // gives a send-only interface.
  const bool receive = listen_port.has_value();

  std::optional<std::string> forward_list = s.forward_ip ? s.forward_ip : broadcast;
  std::vector<UdpTargetSpec> targets;
  std::vector<std::string> target_texts;  // as the log line lists them
  if (forward_list) {
    const std::optional<std::uint16_t> default_port = s.forward_port ? s.forward_port : port_number;
    bool missing_port = false;
    std::size_t start = 0;
    // A missing comma is read as the end of the text, which pushes `start` one past the size and
    // ends the loop. For "a,b" `start` goes 0, 2, 4. The `<=` makes a trailing comma yield one
    // last empty entry, and classify_forward refuses that, as it does an empty forward_ip.
    while (start <= forward_list->size()) {
      auto comma = forward_list->find(',', start);
      if (comma == std::string::npos) comma = forward_list->size();
      const std::string entry(
          detail::trim_ascii_white(std::string_view(*forward_list).substr(start, comma - start)));
      // The position moves on before the entry is looked at, so the `continue` statements below
      // cannot loop on the same entry.
      start = comma + 1;
      const ForwardEntry e = classify_forward(entry);
      target_texts.push_back(entry);
      if (e.fixed) {
        targets.emplace_back(*e.fixed);
      } else if (e.ip) {
        // An entry without a port is left out but the scan continues, so a malformed entry later
        // in the list is still refused. Removing its text keeps target_texts in step with targets.
        if (!default_port) {
          missing_port = true;
          target_texts.pop_back();
          continue;
        }
        // The result can be dereferenced because classify_forward already parsed the same text
        // with port 0, and only the port number differs now.
        targets.emplace_back(*parse_ip(*e.ip, *default_port));
      } else {
        // A port written on the entry itself takes precedence over forward_port and the general
        // port.
        const auto port = e.host_port ? e.host_port : default_port;
        if (!port) {
          missing_port = true;
          target_texts.pop_back();
          continue;
        }
        ForwardTarget named;
        named.host = *e.host;
        named.port = *port;
        targets.emplace_back(std::move(named));
      }
    }
    if (missing_port) {
      if (receive) {
        flog::warn(kUdpTarget, fmt::format("UDP interface {} has forward_ip \"{}\" but no "
                                           "forward_port or port; it will receive only",
                                           index, *forward_list));
        targets.clear();
        target_texts.clear();
        forward_list.reset();
      } else {
        throw NodeStartError::config("UDPInterface requires forward_port or port");
      }
    }
  }
  const bool sends = !targets.empty();
  if (!receive && !sends) {
    throw NodeStartError::config(
        "UDPInterface requires listen_port or port to receive, or forward_ip and forward_port to "
        "send");
  }
  SocketAddress bind;
  if (receive) {
    // An IPv6 listen_ip must be written in brackets, as for the TCP server.
    const auto parsed = parse_socket_address(fmt::format("{}:{}", listen_host, *listen_port));
    if (!parsed) {
      throw NodeStartError::config(
          "UDPInterface invalid listen address: invalid socket address syntax");
    }
    bind = *parsed;
  } else {
    // A send-only socket binds to the wildcard address with port 0, so the system picks a free
    // port. One fixed IPv6 target is enough to choose the IPv6 wildcard; named targets do not
    // count, since they have no address yet.
    bool any_v6 = false;
    for (const auto& t : targets) {
      if (const auto* f = std::get_if<SocketAddress>(&t)) any_v6 |= f->v6;
    }
    bind = *parse_socket_address(any_v6 ? "[::]:0" : "0.0.0.0:0");
  }
  UdpInterfaceInputs in;
  in.id = index;
  in.name = fmt::format("udp_{}", index);
  in.bind = bind;
  in.targets = std::move(targets);
  in.receive = receive;
  // With this set, no task is started and the handle carries the port that the node's own loop
  // serves.
  in.in_node_loop = ctx.udp_in_node_loop;
  auto handle = spawn_udp_interface(*ctx.runtime, std::move(in));
  handle.mode = s.mode;
  const std::string bind_text = socket_address_text(bind);
  const std::string forward_text = fmt::format("{}", fmt::join(target_texts, ", "));
  if (receive && sends) {
    flog::info(kUdpTarget, fmt::format("UDP interface listening on {}, forwarding to {}", bind_text,
                                       forward_text));
  } else if (receive) {
    flog::info(kUdpTarget, fmt::format("UDP interface listening on {}, not forwarding", bind_text));
  } else {
    flog::info(kUdpTarget,
               fmt::format("UDP interface forwarding to {}, not listening", forward_text));
  }
  std::vector<InterfaceHandle> out;
  out.push_back(std::move(handle));
  return out;
}

// The shared checks of one radio: the sub-band warning, the power to use and the value check.
// `overlap_head` begins the warning ("... {} Hz with bandwidth ..."), `fault_head` the refusal.
std::int8_t checked_radio_power(std::string_view overlap_head, std::string_view fault_head,
                                std::uint32_t frequency, std::uint32_t bandwidth,
                                std::optional<std::int8_t> tx_power, std::uint8_t sf,
                                std::uint8_t cr) {
  if (const auto band = eu868_narrow_band(frequency, bandwidth)) {
    flog::warn(kRNodeTarget,
               fmt::format("{} {} Hz with bandwidth {} Hz overlaps the {} band, where ERC 70-03 "
                           "permits only <= 25 kHz channel spacing; choose a centre frequency "
                           "whose signal fits a listed sub-band",
                           overlap_head, frequency, bandwidth, *band));
  }
  // A negative result is refused before the cast to unsigned in the check below, which would turn
  // it into a large positive power.
  const std::int8_t power = effective_tx_power(tx_power, frequency);
  if (power < 0) {
    throw NodeStartError::config(
        fmt::format("{}tx_power {} out of range (0-37)", fault_head, static_cast<int>(power)));
  }
  // The bandwidth is checked as configured, and both callers program that same value; the
  // respelling done for the serial board has no counterpart here.
  if (const auto fault =
          validate_rnode_params(frequency, bandwidth, static_cast<std::uint8_t>(power), sf, cr)) {
    throw NodeStartError::config(fmt::format("{}{}", fault_head, param_error_text(*fault)));
  }
  return power;
}

// The configured long-term limit, else the region's lawful duty cycle (logged).
std::optional<std::uint16_t> long_term_lock(std::optional<double> configured,
                                            std::uint32_t frequency) {
  // A configured value always produces a limit, so an explicit 0 returns 0 and suppresses the
  // regional default. Only when nothing is configured and the region has no duty cycle is the
  // result empty. A regional value of 1000 is returned as it is and logged as 10.0%.
  if (configured) return airtime_hundredths(configured);
  const auto lawful = eu868_duty_cycle(frequency, std::nullopt);
  if (lawful == 0) return std::nullopt;
  const auto lock = static_cast<std::uint16_t>(std::min<std::uint64_t>(lawful, 65535));
  flog::info(kRNodeTarget,
             fmt::format("RNode: no airtime_limit_long set; applying ETSI EU868 lawful default "
                         "for {} Hz -> {:.1f}% duty cycle (lt_alock={})",
                         frequency, static_cast<double>(lawful) / 100.0, lock));
  return lock;
}

std::vector<InterfaceHandle> build_rnode(std::size_t index, const InterfaceConfig& s,
                                         InterfaceBuildContext& ctx) {
  if (!s.port) throw NodeStartError::config("RNodeInterface requires port");
  if (!s.frequency) throw NodeStartError::config("RNodeInterface requires frequency");
  // This has to precede the narrowing below, which would silently wrap a larger number to some
  // other frequency.
  if (*s.frequency > 0xFFFF'FFFFULL) {
    throw NodeStartError::config(
        fmt::format("RNodeInterface: frequency {} exceeds u32 range", *s.frequency));
  }
  if (!s.bandwidth) throw NodeStartError::config("RNodeInterface requires bandwidth");
  if (!s.spreading_factor) throw NodeStartError::config("RNodeInterface requires spreading_factor");
  if (!s.coding_rate) throw NodeStartError::config("RNodeInterface requires coding_rate");
  const auto frequency = static_cast<std::uint32_t>(*s.frequency);
  const std::uint32_t bandwidth = *s.bandwidth;
  const std::int8_t power =
      checked_radio_power("RNodeInterface: frequency", "RNodeInterface: ", frequency, bandwidth,
                          s.tx_power, *s.spreading_factor, *s.coding_rate);
  RNodeBuildRequest r;
  // The short-term limit has no regional default: unset stays unset, unlike the long-term one on
  // the next line.
  r.st_alock = airtime_hundredths(s.airtime_limit_short);
  r.lt_alock = long_term_lock(s.airtime_limit_long, frequency);
  r.name = fmt::format("rnode_{}", index);
  r.port = *s.port;
  r.interface_id = index;
  r.queue_capacity = capacity(s, 64);
  r.identity_hash = ctx.transport_identity_hash;
  r.frequency = frequency;
  r.bandwidth = bandwidth;
  r.flow_control = s.flow_control.value_or(false);
  r.test_drop_direct_ingress = s.test_drop_direct_ingress.value_or(false);
  // The environment is read for each such section, so an invalid value stops this interface's
  // build. The function returns 1 to 4 while the request counts from 0, so rule 1 travels as 0;
  // the log line shows the number as the user wrote it.
  const std::uint8_t rule = jitter_arm_from_env();
  r.jitter_rule = static_cast<std::uint8_t>(rule - 1);
  r.tx_power = power;
  // Records that the power was not set in the section, which can no longer be told from the number
  // itself.
  r.tx_power_is_default = !s.tx_power.has_value();
  r.spreading_factor = *s.spreading_factor;
  r.coding_rate = *s.coding_rate;
  r.reconnect = ctx.reconnects;
  if (ctx.rnode_bringup) r.bringup = *ctx.rnode_bringup;
  // Computed here because `r` is moved into the builder two statements later. In this function the
  // two values serve only the log line.
  const auto [frame_class, frame_position] = lora_frame_slot(r.identity_hash, r.name);
  const std::string port = r.port;
  auto handle = build_rnode_interface(*ctx.runtime, std::move(r));
  handle.mode = s.mode;
  flog::info(kRNodeTarget,
             fmt::format("RNode interface on {} (freq={} Hz, sf={}, bw={} Hz, cr={}, txp={} dBm, "
                         "jitter_arm={}, frame_class={}, frame_position={})",
                         port, frequency, *s.spreading_factor, bandwidth, *s.coding_rate,
                         static_cast<int>(power), rule, frame_class, frame_position));
  std::vector<InterfaceHandle> out;
  out.push_back(std::move(handle));
  return out;
}

// Gathers the enabled subinterfaces of one board into a single request and gets one handle back
// per radio. Checks run inside the loop and the board is built only after it, so one bad
// subinterface stops the whole section.
std::vector<InterfaceHandle> build_rnode_multi(std::size_t index, const InterfaceConfig& s,
                                               InterfaceBuildContext& ctx) {
  if (!s.port) throw NodeStartError::config("RNodeMultiInterface requires port");
  RNodeMultiBuildRequest r;
  r.name = fmt::format("rnode_multi_{}", index);
  r.port = *s.port;
  r.queue_capacity = capacity(s, 64);
  r.flow_control = s.flow_control.value_or(false);
  r.reconnect = ctx.reconnects;
  if (ctx.rnode_bringup) r.bringup = *ctx.rnode_bringup;
  for (const auto& sub : s.subinterfaces) {
    // Disabled entries are skipped before any check, so an incomplete one does no harm while it is
    // off.
    if (!sub.enabled) continue;
    const auto refuse = [&](std::string_view what) {
      return NodeStartError::config(
          fmt::format("RNodeMultiInterface subinterface '{}' requires {}", sub.name, what));
    };
    if (!sub.vport) throw refuse("vport");
    if (*sub.vport > 10) {
      throw NodeStartError::config(
          fmt::format("RNodeMultiInterface subinterface '{}' vport {} out of range (0-{})",
                      sub.name, *sub.vport, 10));
    }
    if (!sub.frequency) throw refuse("frequency");
    if (*sub.frequency > 0xFFFF'FFFFULL) {
      throw NodeStartError::config(fmt::format("frequency {} exceeds u32 range", *sub.frequency));
    }
    if (!sub.bandwidth) throw refuse("bandwidth");
    if (!sub.spreading_factor) throw refuse("spreadingfactor");
    if (!sub.coding_rate) throw refuse("codingrate");
    const auto frequency = static_cast<std::uint32_t>(*sub.frequency);
    // The two prefixes are passed as views of temporary strings. That works because the
    // temporaries live until the whole call expression ends; they must not be kept beyond it.
    const std::int8_t power = checked_radio_power(
        fmt::format("RNodeMultiInterface subinterface '{}': frequency", sub.name),
        fmt::format("RNodeMultiInterface subinterface '{}': ", sub.name), frequency, *sub.bandwidth,
        sub.tx_power, *sub.spreading_factor, *sub.coding_rate);
    RNodeVportRequest v;
    // The first enabled subinterface takes the section's own index as its id, and each later one
    // draws a fresh id. With index 4 and three enabled entries the ids are 4 and two new ones. The
    // test works only while it runs before the push_back below.
    v.interface_id = r.vports.empty() ? index : ctx.ids->take();
    v.name = fmt::format("{}[{}]", r.name, sub.name);
    v.st_alock = airtime_hundredths(sub.airtime_limit_short);
    v.lt_alock = long_term_lock(sub.airtime_limit_long, frequency);
    v.frequency = frequency;
    v.bandwidth = *sub.bandwidth;
    v.tx_power_is_default = !sub.tx_power.has_value();
    v.outgoing = sub.outgoing;
    v.vport = *sub.vport;
    v.tx_power = static_cast<std::uint8_t>(power);
    v.spreading_factor = *sub.spreading_factor;
    v.coding_rate = *sub.coding_rate;
    r.vports.push_back(std::move(v));
  }
  if (r.vports.empty()) {
    throw NodeStartError::config(
        fmt::format("RNodeMultiInterface '{}' has no enabled subinterfaces", r.name));
  }
  // The port and the count are copied out first, because the request is moved into the builder and
  // both are still needed for the log.
  const std::string port = r.port;
  const std::size_t count = r.vports.size();
  auto handles = build_rnode_multi_interface(*ctx.runtime, std::move(r));
  for (auto& h : handles) h.mode = s.mode;
  flog::info(kRNodeTarget,
             fmt::format("RNodeMulti interface on {} ({} vport subinterfaces)", port, count));
  return handles;
}

// Fills the handle completely before spawning, since the spawn moves `p` away and the handle's
// name and the log line are taken from it. The status and the connected signal are shared between
// the task and the handle.
std::vector<InterfaceHandle> build_pipe(std::size_t index, const InterfaceConfig& s,
                                        InterfaceBuildContext& ctx) {
  if (!s.command) throw NodeStartError::config("PipeInterface requires command");
  auto channels = make_channel_pair(capacity(s, 64));
  auto status = std::make_shared<InterfaceStatus>(false);
  auto connected = std::make_shared<ConnectedSignal>(false);
  PipeTaskParams p;
  p.name = fmt::format("pipe_{}", index);
  p.command = *s.command;
  p.respawn_delay = pipe_respawn_delay(s.respawn_delay);
  p.id = index;
  p.incoming = std::move(channels.incoming_tx);
  p.outgoing = std::move(channels.outgoing_rx);
  p.status = status;
  p.connected = connected;
  p.reconnect = ctx.reconnects;
  InterfaceHandle h;
  h.id = index;
  h.name = p.name;
  h.kind = kKindSerial;  // a byte stream framed as a serial line is
  h.hw_mtu = kPipeHwMtu;
  h.mode = s.mode;
  h.outgoing = std::move(channels.outgoing_tx);
  h.incoming = std::move(channels.incoming_rx);
  h.status = std::move(status);
  h.connected = std::move(connected);
  flog::info(kPipeTarget, fmt::format("Pipe interface (command: {})", p.command));
  spawn_pipe_interface(*ctx.runtime, std::move(p));
  std::vector<InterfaceHandle> out;
  out.push_back(std::move(h));
  return out;
}

}  // namespace

std::chrono::nanoseconds pipe_respawn_delay(std::optional<double> seconds) {
  using std::chrono::nanoseconds;
  // Unset, infinite, NaN and negative delays all mean five seconds. Zero is accepted and means no
  // pause at all.
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return std::chrono::seconds(5);
  // Rounds to the nearest nanosecond: 0.25 gives 250,000,000.
  const double ns = std::round(*seconds * 1e9);
  // The largest 64-bit count is not representable as a double and rounds up to 2^63, so the test
  // must be `>=`: a value equal to that bound would already overflow the cast below. Delays of
  // roughly 292 years and more are held at the maximum.
  if (ns >= static_cast<double>(nanoseconds::max().count())) return nanoseconds::max();
  return nanoseconds(static_cast<nanoseconds::rep>(ns));
}

// Splits one connection between the task and the handle, which share the status and the connected
// signal. The spawn returns at once, so the handle comes back before any connection exists. The
// mode is left for the caller to set.
InterfaceHandle spawn_tcp_client_interface(TcpClientInputs in, InterfaceBuildContext& ctx) {
  // The capacity is raised to at least 1 here as well, because a direct caller's inputs have not
  // passed through capacity().
  auto channels = make_channel_pair(std::max<std::size_t>(in.buffer_size, 1));
  auto status = std::make_shared<InterfaceStatus>(false);
  auto connected = std::make_shared<ConnectedSignal>(false);
  TcpClientParams p;
  p.name = in.name;
  p.target_address = in.address;
  p.target_port = in.port;
  p.connect_timeout = in.connect_timeout;
  // The first three retries wait this long, then the delay doubles up to max_delay. Before jitter,
  // a base of 5 s and a maximum of 60 s give 5, 5, 5, 10, 20, 40, 60.
  p.base_delay = in.reconnect_interval;
  p.max_delay = in.max_delay;
  p.attempt_cap = in.max_reconnect_tries;
  p.incoming = std::move(channels.incoming_tx);
  p.outgoing = std::move(channels.outgoing_rx);
  p.status = status;
  p.connected = connected;
  p.id = in.id;
  p.reconnect = ctx.reconnects;
  p.connect = ctx.tunnel_requests;
  spawn_tcp_client(*ctx.runtime, std::move(p));
  InterfaceHandle h;
  h.id = in.id;
  h.name = std::move(in.name);
  h.kind = kKindTcpClient;
  h.hw_mtu = kTcpHwMtu;
  h.outgoing = std::move(channels.outgoing_tx);
  h.incoming = std::move(channels.incoming_rx);
  h.status = std::move(status);
  h.connected = std::move(connected);
  return h;
}

// Returns the rule number 1 to 4. An unset or blank variable means 1, and surrounding white space
// is ignored. Anything else, such as "5" or "02", throws, so a mistyped value cannot quietly run
// as the default.
std::uint8_t jitter_arm_from_env() {
  constexpr std::string_view kVar = "BRAVINDLE_JITTER_ARM";
  // data() can be used as a C string only because the view covers a whole string literal, whose
  // terminator follows it.
  const char* raw = std::getenv(kVar.data());
  if (raw == nullptr) return 1;
  const std::string value(detail::trim_ascii_white(raw));
  if (value.empty()) return 1;
  if (value.size() == 1 && value[0] >= '1' && value[0] <= '4') {
    return static_cast<std::uint8_t>(value[0] - '0');
  }
  throw NodeStartError::config(fmt::format(
      "{}={}: expected one of {}", kVar, value,
      "1 (as it stands: the host's draw plus the modem's), 2 (modem CSMA only), 3 (the host's "
      "slot floored at the frame's airtime, over 2..15 frames), 4 (the same rule over 2..8 "
      "frames)"));
}

// The section's peers reach the node through the registration queue as they are found, so the
// builder itself returns no handle.
static std::vector<InterfaceHandle> build_auto(const InterfaceConfig& s, InterfaceBuildContext& ctx,
                                               AutoInterfaceRegistry& autointerfaces) {
  // White space and letter case are ignored, so " Permanent " is accepted.
  std::string type(s.multicast_address_type ? detail::trim_ascii_white(*s.multicast_address_type)
                                            : "temporary");
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // An unset value became "temporary" above and passes this test, so the optional dereferenced in
  // the message is always set.
  if (type != "temporary" && type != "permanent") {
    throw NodeStartError::config(fmt::format(
        "interface '{}': unknown multicast_address_type '{}' (expected 'temporary' or "
        "'permanent')",
        s.name, *s.multicast_address_type));
  }
  AutoInterfaceSettings settings;
  const std::string group = s.group_id.value_or("reticulum");
  // The group id is carried as its plain bytes, without a terminator.
  settings.group_id.assign(group.begin(), group.end());
  settings.discovery_scope = s.discovery_scope.value_or("link");
  settings.devices = s.devices;
  settings.ignored_devices = s.ignored_devices;
  settings.discovery_port = s.discovery_port.value_or(29716);
  settings.data_port = s.data_port.value_or(42671);
  settings.multicast_loopback = s.multicast_loopback.value_or(true);
  settings.address_type =
      type == "permanent" ? MulticastAddressType::Permanent : MulticastAddressType::Temporary;
  if (ctx.auto_peer_timing) settings.timing = *ctx.auto_peer_timing;
  // The orchestrator and the registry share ownership of this counter, which starts at zero. The
  // orchestrator is given its own copy of the pointer before the registry takes this one.
  auto watch = std::make_shared<std::atomic<std::size_t>>(0);
  // Both ports are copied out because `settings` is moved into the spawn below and the log line
  // still needs them.
  const auto discovery_port = settings.discovery_port;
  const auto data_port = settings.data_port;
  detail::spawn_auto_interface(*ctx.runtime, std::move(settings), ctx.ids, ctx.registrations,
                               watch);
  {
    // The registry's watch list is guarded by its own mutex, held just for the append and released
    // before logging.
    std::lock_guard lock(autointerfaces.mutex);
    autointerfaces.watches.push_back(std::move(watch));
  }
  flog::info(kAutoTarget, fmt::format("AutoInterface: starting orchestrator (discovery_port={}, "
                                      "data_port={}, multicast_address_type={})",
                                      discovery_port, data_port, type));
  return {};
}

// Picks the builder by the exact, case-sensitive type name. An empty result is not a failure: TCP
// server and auto sections return no handles, and an unknown type is only logged. Refused settings
// are reported by throwing NodeStartError.
std::vector<InterfaceHandle> build_interface(std::size_t index, const InterfaceConfig& s,
                                             InterfaceBuildContext& ctx,
                                             AutoInterfaceRegistry& autointerfaces) {
  // The test option is checked before anything is built, so a section that cannot honour it is
  // refused instead of running with the option silently ignored.
  if (s.test_drop_direct_ingress.value_or(false)) {
    if (s.type == "RNodeInterface" || s.type == "SerialInterface") {
      if (s.networkname || s.passphrase) {
        throw NodeStartError::config(fmt::format(
            "interface '{}': test_drop_direct_ingress is incompatible with IFAC "
            "(networkname/passphrase): IFAC prepends material before the flags byte, so the wire "
            "hops byte is no longer at raw[1]; remove the IFAC keys or the test knob",
            s.name));
      }
    } else {
      throw NodeStartError::config(fmt::format(
          "interface '{}': test_drop_direct_ingress is only supported on RNodeInterface and "
          "SerialInterface, not {}",
          s.name, s.type));
    }
  }
  if (s.type == "SerialInterface") return build_serial(index, s, ctx);
  if (s.type == "KISSInterface") return build_kiss(index, s, ctx, false);
  if (s.type == "AX25KISSInterface") return build_kiss(index, s, ctx, true);
  if (s.type == "TCPClientInterface") return build_tcp_client(index, s, ctx);
  if (s.type == "TCPServerInterface") {
    start_tcp_server_interface(index, s, ctx);
    return {};
  }
  if (s.type == "UDPInterface") return build_udp(index, s, ctx);
  if (s.type == "PipeInterface") return build_pipe(index, s, ctx);
  if (s.type == "RNodeInterface") return build_rnode(index, s, ctx);
  if (s.type == "AutoInterface") return build_auto(s, ctx, autointerfaces);
  if (s.type == "I2PInterface") return build_i2p_interface(index, s, ctx);
  if (s.type == "RNodeMultiInterface") return build_rnode_multi(index, s, ctx);
  // A BLE section is a known type that cannot be built here, so it stops with an error, whereas an
  // unknown type below is logged and skipped and the remaining sections can still be built.
  if (s.type == "BLEInterface") {
    throw NodeStartError::config(
        "BLEInterface is supported on Linux only (it requires BlueZ over D-Bus)");
  }
  flog::warn(kFactoryTarget, fmt::format("Unknown interface type: {}", s.type));
  return {};
}

}  // namespace bravindle::interfaces
