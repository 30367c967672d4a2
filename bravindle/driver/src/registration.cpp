/*
 * Turns one interface's configuration into entries in the transport engine's per-interface tables,
 * all keyed by interface id. register_interface drives this; the helpers before it each settle one
 * value, such as the access-code setup, the ingress default or the parsed mode, and leave the
 * engine alone. Several tables store only departures from a default, so erasing an entry is how
 * that default is set. next_hop_bitrate goes the other way, reading a bitrate back from the
 * airtime table, while eu868_default_airtime works from its two arguments alone.
 */
#include "bravindle/driver/registration.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"

namespace bravindle::driver {
namespace {
namespace log = fenra::base::log;
constexpr std::string_view kTarget = "bravindle_std::driver";

// The match is exact and case-sensitive. A type outside the table gives no code, and
// register_interface then removes the interface's class entry instead of storing a substitute.
std::optional<std::uint8_t> class_code(const std::string& type) {
  struct Entry {
    const char* type;
    std::uint8_t code;
  };
  static constexpr Entry kClasses[] = {
      {"TCPClientInterface", 0},  {"TCPServerInterface", 0},   {"UDPInterface", 1},
      {"I2PInterface", 2},        {"SerialInterface", 3},      {"RNodeInterface", 4},
      {"RNodeMultiInterface", 4}, {"KISSInterface", 5},        {"AX25KISSInterface", 5},
      {"LocalInterface", 6},      {"LocalServerInterface", 6}, {"LocalClientInterface", 6},
      {"PipeInterface", 7},       {"AutoInterface", 9},        {"BLEInterface", 10},
  };
  for (const auto& e : kClasses) {
    if (type == e.type) return e.code;
  }
  return std::nullopt;
}

// Used where ifac_size is not configured: 8 for the listed types, 16 for every other type, unknown
// ones included.
std::size_t default_ifac_size(const std::string& type) {
  static constexpr const char* kSmall[] = {"KISSInterface",     "PipeInterface",
                                           "RNodeInterface",    "SerialInterface",
                                           "AX25KISSInterface", "RNodeMultiInterface"};
  for (const char* t : kSmall) {
    if (type == t) return 8;
  }
  return 16;
}

std::string id_text(InterfaceId id) { return std::to_string(id); }

// The view borrows the string's bytes, so the string must outlive each use of the result. Callers
// here pass named strings or members of the configuration, not temporaries.
ByteView text_bytes(const std::string& s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// snprintf cuts the text at 63 characters, so a huge value is shortened and cannot overrun the
// buffer; fixed(0.1, 1) gives "0.1".
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

// Two lookups: the path entry names the interface, and the airtime table gives that interface's
// bitrate. No value means either that there is no path or that the interface has no airtime entry;
// register_interface makes one only for a bitrate above zero.
std::optional<std::uint32_t> next_hop_bitrate(const StdNodeCore& core,
                                              const DestinationHash& destination) {
  const PathEntry* path = core.transport.path_table.get(destination);
  if (path == nullptr) return std::nullopt;
  const auto& caps = core.transport.announce_airtime;
  const auto it = caps.find(path->interface);
  if (it == caps.end()) return std::nullopt;
  return it->second.bitrate;
}

// One of the two keys is enough, and a key that is present but empty counts as given. No value can
// mean "not configured" or "creation failed"; only the second is logged.
std::optional<IfacConfig> ifac_config_for(const interfaces::InterfaceConfig& config) {
  if (!config.networkname && !config.passphrase) return std::nullopt;
  const std::size_t size = config.ifac_size.value_or(default_ifac_size(config.type));
  std::optional<ByteView> name, pass;
  if (config.networkname) name = text_bytes(*config.networkname);
  if (config.passphrase) pass = text_bytes(*config.passphrase);
  auto made = IfacConfig::create(name, pass, size);
  if (!made) {
    log::warn(kTarget, std::string("Failed to create IFAC config: ") + to_string(made.error()));
    return std::nullopt;
  }
  return std::move(made).value();
}

// The order of the tests decides. An explicit setting wins, then a connectable I2P type is on,
// then the three named types are off; of the rest, only I2P types are off. So "I2PInterface"
// without connectable gives false, and "AutoInterface" gives true.
bool ingress_control_enabled(const interfaces::InterfaceConfig& config) {
  if (config.ingress_control) return *config.ingress_control;
  const bool i2p = config.type.starts_with("I2P");
  if (i2p && config.connectable.value_or(false)) return true;
  if (config.type == "TCPClientInterface" || config.type == "BackboneClientInterface" ||
      config.type == "UDPInterface") {
    return false;
  }
  return !i2p;
}

// Trims, lowers ASCII letters, then needs an exact match: " Gateway\n" becomes "gateway" and is
// found, while "access-point" gives no value.
std::optional<InterfaceMode> parse_interface_mode(std::string_view text) {
  // Unicode white space at both ends: ASCII blanks and the UTF-8 forms of the others.
  auto is_space_at = [&](std::size_t i, bool from_end, std::size_t& len) {
    static constexpr std::string_view kWide[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
        "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    // From the end, i is one past the character to test, which is why the callers' loops must keep
    // i above zero there.
    const char c = from_end ? text[i - 1] : text[i];
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      len = 1;
      return true;
    }
    for (auto w : kWide) {
      if (!from_end && text.substr(i).starts_with(w)) {
        len = w.size();
        return true;
      }
      if (from_end && i >= w.size() && text.substr(0, i).ends_with(w)) {
        len = w.size();
        return true;
      }
    }
    return false;
  };
  // The second loop stops at b, so text that is all white space becomes an empty string and
  // matches no mode.
  std::size_t b = 0, e = text.size(), len = 0;
  while (b < e && is_space_at(b, false, len)) b += len;
  while (e > b && is_space_at(e, true, len)) e -= len;
  std::string t(text.substr(b, e - b));
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct Entry {
    const char* text;
    InterfaceMode mode;
  };
  static constexpr Entry kModes[] = {
      {"full", InterfaceMode::Full},
      {"ptp", InterfaceMode::PointToPoint},
      {"pointtopoint", InterfaceMode::PointToPoint},
      {"ap", InterfaceMode::AccessPoint},
      {"accesspoint", InterfaceMode::AccessPoint},
      {"access_point", InterfaceMode::AccessPoint},
      {"roaming", InterfaceMode::Roaming},
      {"boundary", InterfaceMode::Boundary},
      {"gateway", InterfaceMode::Gateway},
      {"gw", InterfaceMode::Gateway},
  };
  for (const auto& m : kModes) {
    if (t == m.text) return m.mode;
  }
  return std::nullopt;
}

// The result is in hundredths of a percent: 1.0% is 100. With no limit given, 868100000 Hz yields
// 100, and 868650000 Hz, which lies in a gap between bands, yields no value. With a limit given, a
// value is returned whatever the frequency.
std::optional<std::uint16_t> eu868_default_airtime(std::optional<double> airtime_limit_long,
                                                   std::uint32_t frequency_hz) {
  struct Band {
    std::uint32_t from, to;
    double duty_pct;
    std::uint16_t lt_alock;
  };
  static constexpr Band kBands[] = {
      {433050000, 434789999, 10.0, 1000}, {863000000, 864999999, 0.1, 10},
      {865000000, 868599999, 1.0, 100},   {868700000, 869199999, 0.1, 10},
      {869400000, 869649999, 10.0, 1000}, {869700000, 869999999, 1.0, 100},
  };
  const Band* band = nullptr;
  for (const auto& b : kBands) {
    if (frequency_hz >= b.from && frequency_hz <= b.to) {
      band = &b;
      break;
    }
  }
  if (!airtime_limit_long) {
    if (!band) return std::nullopt;
    log::info(kTarget, "RNode: no airtime_limit_long set; applying ETSI EU868 lawful default for " +
                           std::to_string(frequency_hz) + " Hz -> " + fixed(band->duty_pct, 1) +
                           "% duty cycle (lt_alock=" + std::to_string(band->lt_alock) + ")");
    return band->lt_alock;
  }
  const double p = *airtime_limit_long;
  const double scaled = std::trunc(p * 100);
  // Written as !(scaled > 0) so that NaN becomes 0 along with negative values. Small limits also
  // truncate to 0: 0.005 scales to 0.5. Values from 655.35 upward saturate at 65535, which keeps
  // the cast in range.
  const std::uint16_t g = !(scaled > 0)     ? 0
                          : scaled >= 65535 ? 65535
                                            : static_cast<std::uint16_t>(scaled);
  // Zero stands for unlimited, so it counts as above every band's limit. This only warns: 2.5 in a
  // 1% band gives 250 against 100, is logged, and 250 is still returned.
  if (band && (g == 0 || g > band->lt_alock)) {
    log::warn(kTarget,
              "airtime_limit_long " + (g == 0 ? std::string("0% (unlimited)") : fixed(p, 2) + "%") +
                  " exceeds the ETSI EU868 lawful default " + fixed(band->duty_pct, 1) + "% for " +
                  std::to_string(frequency_hz) + " Hz; honouring the explicit value");
  }
  return g;
}

// Class, ingress and egress entries are settled on every call. The other options, when absent from
// the configuration, leave whatever the id already has in their tables.
void register_interface(StdNodeCore& core, InterfaceId id,
                        const interfaces::InterfaceConfig& config) {
  // A listener registers nothing itself: each connection it accepts arrives as an interface.
  if (config.type == "TCPServerInterface") return;
  TransportEngine& t = core.transport;
  const std::string iface = id_text(id);

  // The hash depends on the id alone: id 7 hashes the text "tcp_client_7".
  if (config.type == "TCPClientInterface") {
    const std::string seed = "tcp_client_" + iface;
    t.interface_hashes.insert_or_assign(id, fenra::crypto::sha256(text_bytes(seed)));
  }

  if (auto ifac = ifac_config_for(config)) {
    // Repeats the size choice made in ifac_config_for so that the log shows the size really used;
    // the two expressions must stay the same.
    const std::size_t size = config.ifac_size.value_or(default_ifac_size(config.type));
    t.interface_ifac.insert_or_assign(id, std::move(*ifac));
    log::info(kTarget,
              "IFAC enabled on interface " + iface + " (size=" + std::to_string(size) + ")");
  }

  // Any one of the three keys creates an entry. With a nonzero target, a missing penalty or grace
  // becomes 0; with a zero or missing target, the fields not given keep the defaults of
  // AnnounceRateConfig.
  if (config.announce_rate_target || config.announce_rate_penalty || config.announce_rate_grace) {
    AnnounceRateConfig rate;
    const auto target = config.announce_rate_target.value_or(0);
    if (target != 0) {
      rate.target = target;
      rate.penalty = config.announce_rate_penalty.value_or(0);
      rate.grace = config.announce_rate_grace.value_or(0);
    } else {
      if (config.announce_rate_penalty) rate.penalty = *config.announce_rate_penalty;
      if (config.announce_rate_grace) rate.grace = *config.announce_rate_grace;
    }
    t.announce_rate_configs.insert_or_assign(id, rate);
  }

  if (config.bitrate) {
    // Bitrates above 32 bits are capped, not wrapped: 5000000000 is stored as 4294967295. A
    // configured 0 removes the airtime entry.
    const auto b = static_cast<std::uint32_t>(std::min<std::uint64_t>(*config.bitrate, UINT32_MAX));
    if (*config.bitrate > 0) {
      AnnounceAirtime cap;
      cap.bitrate = b;
      cap.announce_cap = 2;
      t.announce_airtime.insert_or_assign(id, std::move(cap));
    } else {
      t.announce_airtime.erase(id);
    }
    log::info(kTarget, "Interface " + iface + " configured bitrate: " + std::to_string(b) + " bps");
  }

  // Has to follow the bitrate step, since it changes the entry made there and replaces the
  // starting cap of 2 percent.
  if (config.announce_cap) {
    const double v = *config.announce_cap;
    // NaN is replaced first because std::clamp would not remove it and converting it to an integer
    // is undefined. Otherwise 0.4 rounds to 0 and is raised to 1, and 250 is lowered to 100.
    const double rounded = std::isnan(v) ? 1.0 : std::round(v);
    const auto c = static_cast<std::uint32_t>(std::clamp(rounded, 1.0, 100.0));
    if (auto it = t.announce_airtime.find(id); it != t.announce_airtime.end()) {
      it->second.announce_cap = c;
      log::info(kTarget, "Interface " + iface + " announce cap: " + std::to_string(c) + "%");
    } else {
      log::warn(kTarget, "Interface " + iface +
                             " announce_cap ignored: the key needs a configured bitrate to take a "
                             "share of");
    }
  }

  if (auto code = class_code(config.type))
    t.interface_classes.insert_or_assign(id, *code);
  else
    t.interface_classes.erase(id);

  // The engine's transit table holds false for a leaf; no entry means transit.
  if (config.transit) {
    if (*config.transit) {
      t.interface_transit.erase(id);
    } else {
      t.interface_transit.insert_or_assign(id, false);
      log::info(kTarget, "Interface " + iface + " declared no-transit (leaf only)");
    }
  }

  // Full is stored as no entry, which is why it and an unknown name both erase.
  if (config.mode) {
    const auto mode = parse_interface_mode(*config.mode);
    if (!mode) {
      log::warn(kTarget,
                "Interface " + iface + ": unknown mode '" + *config.mode + "', using Full");
      t.interface_modes.erase(id);
    } else if (*mode == InterfaceMode::Full) {
      t.interface_modes.erase(id);
    } else {
      t.interface_modes.insert_or_assign(id, *mode);
      log::info(kTarget, "Interface " + iface + " mode: " + to_string(*mode));
    }
  }

  // No entry means ingress control is on, so only "off" is stored. Egress control below is the
  // reverse: it is off unless an entry exists.
  if (ingress_control_enabled(config)) {
    t.ingress_control.erase(id);
  } else {
    t.ingress_control.insert_or_assign(id, false);
    log::info(kTarget, "Interface " + iface + " ingress control: off");
  }

  if (config.egress_control.value_or(false)) {
    t.egress_control.insert_or_assign(id, 1);
    log::info(kTarget, "Interface " + iface + " egress control: on");
  } else {
    t.egress_control.erase(id);
  }
}

}  // namespace bravindle::driver
