/*
 * Turns the text of an INI-style config with nested bracket headers into an IniConfig.
 * parse_ini_config walks the lines and feeds headers and key/value pairs to a Reader, which holds
 * the interface and sub-interface still open and hands a key to the innermost open level through a
 * table of setters. A value that does not read never fails the parse: depending on the key it
 * unsets the field, leaves it alone or counts as false. A line that is neither header nor pair
 * does fail it, as does a header nested too deep. The open records must be closed before clean_up
 * runs, since clean_up sees only interfaces already stored in the map.
 */
#include "bravindle/std/ini_config.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <limits>
#include <span>
#include <type_traits>
#include <unordered_map>

#include "bravindle/core/ifac.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"

namespace bravindle::interfaces {

namespace {

namespace flog = fenra::base::log;

constexpr std::string_view kTarget = "bravindle_std::ini_config";

// The line and value trims are Unicode-aware: every White_Space character goes, an ill-formed
// byte stays.
std::string_view trim_end(std::string_view s) {
  while (const std::size_t n = fenra::base::trailing_unicode_white(s)) s.remove_suffix(n);
  return s;
}

std::string_view trim(std::string_view s) { return fenra::base::trim_unicode_white(s); }

// Changes only A to Z; bytes of multi-byte characters pass through untouched, and the C locale
// plays no part.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Empty text is refused here, so a lone sign such as "-" fails in read_int once its sign is taken
// off.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An optional sign ("-" only for signed widths) and ASCII digits, fitting T; nothing else.
template <class T>
std::optional<T> read_int(std::string_view s) {
  bool negative = false;
  // For an unsigned T a leading "-" is not taken off, so it reaches all_digits and the text is
  // refused; "-0" is therefore no unsigned number either.
  if (!s.empty() && (s[0] == '+' || (std::is_signed_v<T> && s[0] == '-'))) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return std::nullopt;
  // Every width is parsed as an unsigned 64-bit magnitude first and range-checked afterwards, so
  // one path serves all types. More digits than 64 bits can hold make from_chars report an error,
  // which also ends as none.
  std::uint64_t magnitude = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if constexpr (std::is_signed_v<T>) {
    const auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if (negative) {
      // The negative side reaches one further than the positive. For an 8-bit T max is 127: "-128"
      // has magnitude 128, equal to max + 1, and gives the minimum, while "-129" is refused.
      if (magnitude > max + 1) return std::nullopt;
      // -(max + 1) is the width's minimum; formed without overflowing the signed type.
      return magnitude == max + 1 ? std::numeric_limits<T>::min()
                                  : static_cast<T>(-static_cast<T>(magnitude));
    }
    if (magnitude > max) return std::nullopt;
    return static_cast<T>(magnitude);
  } else {
    if (magnitude > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(magnitude);
  }
}

// Only the first argument is folded, so the second must already be in lower case.
bool equals_ci(std::string_view a, std::string_view b) { return ascii_lower(a) == b; }

// Decimal floating point with optional sign, fraction and exponent, or inf, infinity and nan
// in any case. Nothing else: no blanks, no hexadecimal form, no payload after nan.
template <class F>
std::optional<F> read_float(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  // The sign is taken off by hand because std::from_chars refuses a leading "+"; a minus is put
  // back on the last line.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // The words are settled before the digit scan, so from_chars below is never given one of them,
  // nor a form such as nan(...) that it would accept itself.
  if (equals_ci(body, "inf") || equals_ci(body, "infinity")) {
    return negative ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
  }
  if (equals_ci(body, "nan")) return std::numeric_limits<F>::quiet_NaN();
  // This scan checks the whole grammar before any conversion. "5.", ".5" and "1e-3" pass; "." has
  // no digit at all, "1e" has no exponent digit and "1.5x" leaves a byte over, so all three are
  // refused.
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  F value{};
  const auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // from_chars sets its end pointer past the matched text even when the result is out of range, so
  // this check holds for both outcomes and can come before the look at ec.
  if (p != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Beyond the width: rounded to infinity or towards zero, as decimal readers do (the C
    // reader does so; the node keeps the C locale, whose decimal point the grammar uses).
    const std::string copy(body);
    // The reader must match the width: "1e50" is beyond float and becomes infinity through strtof,
    // while the same text is an ordinary double and never comes this way.
    if constexpr (std::is_same_v<F, float>) {
      value = std::strtof(copy.c_str(), nullptr);
    } else {
      value = std::strtod(copy.c_str(), nullptr);
    }
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// The value after the first "=": an unquoted "#" ends it, it is trimmed, and one pair of
// matching outer quotes goes.
std::string clean_value(std::string_view raw) {
  // Each kind of quote is plain text inside the other, so only a "#" outside both ends the value.
  // A quote left open keeps every later "#" in the value.
  bool in_double = false, in_single = false;
  std::size_t end = raw.size();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"' && !in_single) {
      in_double = !in_double;
    } else if (c == '\'' && !in_double) {
      in_single = !in_single;
    } else if (c == '#' && !in_double && !in_single) {
      end = i;
      break;
    }
  }
  // The comment is cut and the blanks are trimmed before the quotes go, so blanks inside quotes
  // survive: `" a # b " # note` yields ` a # b ` with its outer blanks. Keys that must not see
  // them trim again.
  std::string_view v = trim(raw.substr(0, end));
  // The size test keeps a single quote character from counting as both its own opening and closing
  // mark.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

// --- interface and sub-interface keys ---------------------------------------------------------

using IfaceSetter = std::function<void(InterfaceConfig&, const std::string&)>;
using SubSetter = std::function<void(SubinterfaceConfig&, const std::string&)>;

// The setter factories capture a pointer to member by value, so a stored setter is tied to no
// particular record and works on whichever one it is given. An empty value is stored as an empty
// string, which leaves an optional field set rather than absent.
template <class Rec, class M>
std::function<void(Rec&, const std::string&)> text_key(M Rec::*field) {
  return [field](Rec& r, const std::string& v) { r.*field = v; };
}

// The list is replaced as a whole: a second line with the same key does not add to the first.
template <class Rec, class M>
std::function<void(Rec&, const std::string&)> list_key(M Rec::*field) {
  return [field](Rec& r, const std::string& v) { r.*field = parse_comma_list(v); };
}

// There is no unreadable boolean. Any word parse_config_bool does not know stores false, so an
// optional field ends up set to false and not unset.
template <class Rec, class M>
std::function<void(Rec&, const std::string&)> bool_key(M Rec::*field) {
  return [field](Rec& r, const std::string& v) { r.*field = parse_config_bool(v); };
}

// A value that does not read unsets the field, also one an earlier line had set.
template <class T, class Rec>
std::function<void(Rec&, const std::string&)> int_key(std::optional<T> Rec::*field) {
  return [field](Rec& r, const std::string& v) {
    // size_t and uint64_t can be distinct types even at the same width. Where they are, the text
    // is read as 64 bits and converted when it is assigned to the field.
    if constexpr (std::is_same_v<T, std::size_t> && !std::is_same_v<std::size_t, std::uint64_t>) {
      r.*field = read_int<std::uint64_t>(v);
    } else {
      r.*field = read_int<T>(v);
    }
  };
}

// Like int_key, this stores the reader's result directly, so text that does not read clears the
// field. The words inf and nan do read and are stored as such.
template <class F, class Rec>
std::function<void(Rec&, const std::string&)> float_key(std::optional<F> Rec::*field) {
  return [field](Rec& r, const std::string& v) { r.*field = read_float<F>(v); };
}

// Maps the accepted spellings to setters. Several spellings may share one field, such as listen_ip
// and listen_on; the line that comes last then wins. Lookup is case-sensitive, and the keys are
// views of string literals, so a name added here must also outlive the table.
const std::unordered_map<std::string_view, IfaceSetter>& interface_keys() {
  using I = InterfaceConfig;
  // Built once on first use and never freed, so the table stays valid even while other static
  // objects are being destroyed at exit. It is filled inside a lambda because the entries below
  // with rules of their own are added after the list.
  static const auto* keys = [] {
    auto* m = new std::unordered_map<std::string_view, IfaceSetter>{
        {"type", text_key(&I::type)},
        {"interface_mode", text_key(&I::mode)},
        {"mode", text_key(&I::mode)},
        {"discovery_name", text_key(&I::discovery_name)},
        {"reachable_on", text_key(&I::reachable_on)},
        {"device", text_key(&I::device)},
        {"listen_ip", text_key(&I::listen_ip)},
        {"listen_on", text_key(&I::listen_ip)},
        {"target_host", text_key(&I::target_host)},
        {"remote", text_key(&I::target_host)},
        {"forward_ip", text_key(&I::forward_ip)},
        {"port", text_key(&I::port)},
        {"parity", text_key(&I::parity)},
        {"command", text_key(&I::command)},
        {"id_callsign", text_key(&I::id_callsign)},
        {"callsign", text_key(&I::callsign)},
        {"group_id", text_key(&I::group_id)},
        {"discovery_scope", text_key(&I::discovery_scope)},
        {"devices", text_key(&I::devices)},
        {"ignored_devices", text_key(&I::ignored_devices)},
        {"multicast_address_type", text_key(&I::multicast_address_type)},
        {"networkname", text_key(&I::networkname)},
        {"network_name", text_key(&I::networkname)},
        {"passphrase", text_key(&I::passphrase)},
        {"pass_phrase", text_key(&I::passphrase)},
        {"peers", list_key(&I::peers)},
        {"initiate_only", list_key(&I::initiate_only)},
        {"accept_only", list_key(&I::accept_only)},
        {"enabled", bool_key(&I::enabled)},
        {"interface_enabled", bool_key(&I::enabled)},
        {"outgoing", bool_key(&I::outgoing)},
        {"discoverable", bool_key(&I::discoverable)},
        {"bootstrap_only", bool_key(&I::bootstrap_only)},
        {"discovery_encrypt", bool_key(&I::discovery_encrypt)},
        {"publish_ifac", bool_key(&I::publish_ifac)},
        {"test_drop_direct_ingress", bool_key(&I::test_drop_direct_ingress)},
        {"prefer_ipv6", bool_key(&I::prefer_ipv6)},
        {"connectable", bool_key(&I::connectable)},
        {"multicast_loopback", bool_key(&I::multicast_loopback)},
        {"ingress_control", bool_key(&I::ingress_control)},
        {"egress_control", bool_key(&I::egress_control)},
        {"flow_control", bool_key(&I::flow_control)},
        {"csma_enabled", bool_key(&I::csma_enabled)},
        {"enable_central", bool_key(&I::enable_central)},
        {"enable_peripheral", bool_key(&I::enable_peripheral)},
        {"announce_interval", int_key(&I::announce_interval)},
        {"discovery_announce_interval_secs", int_key(&I::discovery_announce_interval_secs)},
        {"buffer_size", int_key(&I::buffer_size)},
        {"reconnect_interval", int_key(&I::reconnect_interval_secs)},
        {"max_reconnect_tries", int_key(&I::max_reconnect_tries)},
        {"frequency", int_key(&I::frequency)},
        {"max_connections", int_key(&I::max_connections)},
        {"respawn_delay", float_key(&I::respawn_delay)},
        {"airtime_limit_short", float_key(&I::airtime_limit_short)},
        {"airtime_limit_long", float_key(&I::airtime_limit_long)},
        {"discovery_interval", float_key(&I::discovery_interval)},
        {"speed", int_key(&I::speed)},
        {"baudrate", int_key(&I::speed)},
        {"bandwidth", int_key(&I::bandwidth)},
        {"preamble", int_key(&I::preamble)},
        {"txtail", int_key(&I::txtail)},
        {"persistence", int_key(&I::persistence)},
        {"slottime", int_key(&I::slottime)},
        {"id_interval", int_key(&I::id_interval)},
        {"announce_rate_target", int_key(&I::announce_rate_target)},
        {"announce_rate_penalty", int_key(&I::announce_rate_penalty)},
        {"announce_rate_grace", int_key(&I::announce_rate_grace)},
        {"listen_port", int_key(&I::listen_port)},
        {"target_port", int_key(&I::target_port)},
        {"forward_port", int_key(&I::forward_port)},
        {"discovery_port", int_key(&I::discovery_port)},
        {"data_port", int_key(&I::data_port)},
        {"preamble_symbols", int_key(&I::preamble_symbols)},
        {"min_rssi", int_key(&I::min_rssi)},
        {"databits", int_key(&I::databits)},
        {"stopbits", int_key(&I::stopbits)},
        {"ssid", int_key(&I::ssid)},
        {"spreading_factor", int_key(&I::spreading_factor)},
        {"spreadingfactor", int_key(&I::spreading_factor)},
        {"coding_rate", int_key(&I::coding_rate)},
        {"codingrate", int_key(&I::coding_rate)},
        {"tx_power", int_key(&I::tx_power)},
        {"txpower", int_key(&I::tx_power)},
    };
    // Below 5 bit/s is no rate: such a value leaves the field as it was.
    (*m)["bitrate"] = [](I& r, const std::string& v) {
      // Text that does not read is treated the same as a rate that is too low, so a good bitrate
      // from an earlier line survives a bad later one. This differs from the int_key fields, which
      // are cleared.
      if (auto n = read_int<std::uint64_t>(v); n && *n >= 5) r.bitrate = n;
    };
    // Written in bits, held in whole bytes; under one byte is no code size.
    (*m)["ifac_size"] = [](I& r, const std::string& v) {
      const auto bits = read_int<std::uint64_t>(v);
      // The division rounds down: 128 bits give 16 bytes, 12 give 1, and 7 unset the field, after
      // which clean_up falls back to the default size for the type.
      r.ifac_size = bits && *bits >= 8 ? std::optional<std::size_t>(*bits / 8) : std::nullopt;
    };
    // A share of the bitrate in percent: (0, 100].
    (*m)["announce_cap"] = [](I& r, const std::string& v) {
      const auto cap = read_float<float>(v);
      // A nan fails the comparison with zero and so unsets the field just as 0 or 101 would.
      r.announce_cap = cap && *cap > 0.0f && *cap <= 100.0f ? cap : std::nullopt;
    };
    return m;
  }();
  return *keys;
}

// A smaller set than the interface keys: while a sub-interface is open, a key missing here is
// logged and dropped and is not tried on the enclosing interface.
const std::unordered_map<std::string_view, SubSetter>& subinterface_keys() {
  using S = SubinterfaceConfig;
  static const auto* keys = new std::unordered_map<std::string_view, SubSetter>{
      {"vport", int_key(&S::vport)},
      {"enabled", bool_key(&S::enabled)},
      {"interface_enabled", bool_key(&S::enabled)},
      {"outgoing", bool_key(&S::outgoing)},
      {"frequency", int_key(&S::frequency)},
      {"bandwidth", int_key(&S::bandwidth)},
      {"spreading_factor", int_key(&S::spreading_factor)},
      {"spreadingfactor", int_key(&S::spreading_factor)},
      {"coding_rate", int_key(&S::coding_rate)},
      {"codingrate", int_key(&S::coding_rate)},
      {"tx_power", int_key(&S::tx_power)},
      {"txpower", int_key(&S::tx_power)},
      {"airtime_limit_short", float_key(&S::airtime_limit_short)},
      {"airtime_limit_long", float_key(&S::airtime_limit_long)},
  };
  return *keys;
}

// --- [reticulum] and [logging] ----------------------------------------------------------------

using NodeSetter = std::function<void(IniConfig&, const std::string&)>;

// "trimmed" in the key tables: these keys trim the cleaned value once more before reading it.
template <class T>
NodeSetter port_key(std::optional<T> IniConfig::*field) {
  // The extra trim matters for quoted values. `" 4242 "` leaves clean_value with its inner blanks,
  // which read_int would refuse. A number that does not fit T still unsets the field.
  return [field](IniConfig& c, const std::string& v) { c.*field = read_int<T>(trim(v)); };
}

// Zero unsets the field just like text that does not read, so a count stored through this setter
// is at least 1.
NodeSetter count_key(std::optional<std::uint64_t> IniConfig::*field) {
  return [field](IniConfig& c, const std::string& v) { c.*field = parse_positive_count(v); };
}

// An empty value leaves the field as it was.
NodeSetter path_key(std::optional<std::string> IniConfig::*field) {
  return [field](IniConfig& c, const std::string& v) {
    if (const auto t = trim(v); !t.empty()) c.*field = std::string(t);
  };
}

// One of a few words in any letter case, stored in lower case; any other leaves the field.
NodeSetter word_key(std::optional<std::string> IniConfig::*field, std::string_view first,
                    std::string_view second) {
  // The two words are captured as views, so callers must pass text that outlives the table, and
  // they must pass it in lower case because only the value is folded.
  return [=](IniConfig& c, const std::string& v) {
    const std::string w = ascii_lower(trim(v));
    if (w == first || w == second) c.*field = w;
  };
}

// Setters for the [reticulum] section, working on the whole IniConfig. They differ in what a bad
// value does: bool_key stores false, port_key and count_key clear the field, while path_key,
// word_key and the interval entries leave it as it was.
const std::unordered_map<std::string_view, NodeSetter>& reticulum_keys() {
  using C = IniConfig;
  static const auto* keys = new std::unordered_map<std::string_view, NodeSetter>{
      {"enable_transport", bool_key(&C::enable_transport)},
      {"share_instance", bool_key(&C::share_instance)},
      {"respond_to_probes", bool_key(&C::respond_to_probes)},
      {"use_implicit_proof", bool_key(&C::use_implicit_proof)},
      {"path_entries_dump", bool_key(&C::path_entries_dump)},
      {"discover_interfaces", bool_key(&C::discover_interfaces)},
      {"enable_remote_management", bool_key(&C::remote_management_enabled)},
      {"remote_management_enabled", bool_key(&C::remote_management_enabled)},
      {"instance_name", [](C& c, const std::string& v) { c.instance_name = trim(v); }},
      {"shared_instance_socket",
       [](C& c, const std::string& v) { c.shared_instance_socket = std::string(trim(v)); }},
      {"storage_path", path_key(&C::storage_path)},
      {"network_identity", path_key(&C::network_identity)},
      {"shared_instance_type", word_key(&C::shared_instance_type, "tcp", "unix")},
      {"storage_profile", word_key(&C::storage_profile, "desktop", "compact")},
      {"remote_management_allowed", list_key(&C::remote_management_allowed)},
      {"shared_instance_port", port_key(&C::shared_instance_port)},
      {"instance_control_port", port_key(&C::instance_control_port)},
      {"max_links", count_key(&C::max_links)},
      {"path_table_cap", count_key(&C::path_table_cap)},
      {"reverse_table_cap", count_key(&C::reverse_table_cap)},
      {"link_table_cap", count_key(&C::link_table_cap)},
      {"announce_table_cap", count_key(&C::announce_table_cap)},
      {"destination_cap", count_key(&C::destination_cap)},
      // These keep what they held when the value does not read.
      {"flush_interval",
       [](C& c, const std::string& v) {
         // The result is assigned only when the number reads, so a typing error keeps the default
         // or the value of an earlier line.
         if (auto n = read_int<std::uint64_t>(trim(v))) c.flush_interval_secs = *n;
       }},
      {"keepalive_interval",
       [](C& c, const std::string& v) {
         if (auto n = read_int<std::uint64_t>(trim(v))) c.keepalive_interval = *n;
       }},
      // A negative number asks for none.
      {"autoconnect_discovered_interfaces",
       [](C& c, const std::string& v) {
         // Read as signed so that "-3" is accepted and stored as 0; an unsigned read would refuse
         // it and leave the field alone.
         if (auto n = read_int<std::int64_t>(trim(v)))
           c.autoconnect_discovered_interfaces = *n < 0 ? 0 : static_cast<std::uint64_t>(*n);
       }},
  };
  return *keys;
}

// --- the reading state ------------------------------------------------------------------------

struct Reader {
  IniConfig config;
  std::string section;
  // Name and settings of the interface whose block is being read. It enters config.interfaces only
  // on close, so until then it is invisible to anything that looks at the map.
  std::optional<std::pair<std::string, InterfaceConfig>> iface;
  // When set, takes precedence over iface for incoming keys. It can be open without an interface,
  // when a three-bracket header comes first; its keys are then read and the record is dropped on
  // close.
  std::optional<SubinterfaceConfig> sub;

  // Closes what is open, innermost first: the sub-interface joins its interface (or is dropped
  // without one); for depth 1 and 2 the interface replaces any earlier one of its name.
  void close(bool interface_too) {
    // The sub-interface has to go first: once the interface has been moved into the map there is
    // nothing left to attach it to. The resets are needed because a moved-from optional still
    // counts as set, and a second close would store an emptied record.
    if (sub) {
      if (iface) iface->second.subinterfaces.push_back(std::move(*sub));
      sub.reset();
    }
    if (interface_too && iface) {
      // Two blocks with the same name are not merged. The later one replaces the earlier with all
      // its keys and sub-interfaces.
      config.interfaces.insert_or_assign(std::move(iface->first), std::move(iface->second));
      iface.reset();
    }
  }

  void header(std::size_t depth, std::string name) {
    // A third-level header closes only the previous sub-interface, so several of them collect
    // under one interface. The first two levels end the interface as well.
    close(depth <= 2);
    if (depth == 1) {
      section = std::move(name);
    } else if (depth == 2) {
      // The section name is not consulted, so a two-bracket header opens an interface under
      // whichever section it stands.
      iface.emplace(std::move(name), InterfaceConfig{});
    } else {
      SubinterfaceConfig s;
      s.name = std::move(name);
      sub = std::move(s);
    }
  }

  // Routes a pair to the innermost open level and stops there. After a two-bracket header, keys
  // therefore belong to that interface until the next one-bracket header, even a key that
  // [reticulum] would know.
  void key(std::size_t line_no, std::string_view key, const std::string& value) {
    if (sub) {
      const auto& keys = subinterface_keys();
      if (auto it = keys.find(key); it != keys.end())
        it->second(*sub, value);
      else
        flog::debug(kTarget,
                    fmt::format("Ignoring unknown subinterface key '{}' = '{}'", key, value));
      return;
    }
    if (iface) {
      const auto& keys = interface_keys();
      if (auto it = keys.find(key); it != keys.end())
        it->second(iface->second, value);
      else
        flog::debug(kTarget, fmt::format("Ignoring unknown interface key '{}' = '{}'", key, value));
      return;
    }
    if (section.empty()) {
      flog::warn(kTarget, fmt::format("config line {}: '{}' stands before any [section] and is "
                                      "ignored (a [reticulum] or [interfaces] header is missing "
                                      "above it)",
                                      line_no, key));
    } else if (section == "reticulum") {
      // Any other key of the section is ignored without a word.
      const auto& keys = reticulum_keys();
      if (auto it = keys.find(key); it != keys.end()) it->second(config, value);
    } else if (section == "logging") {
      // Limited to 8 bits: "300" does not fit and clears the level instead of being cut down.
      if (key == "loglevel") config.loglevel = read_int<std::uint8_t>(trim(value));
    } else {
      flog::warn(kTarget, fmt::format("config line {}: '{}' is in section '[{}]', which bnsd does "
                                      "not read, and is ignored (did you mean [reticulum], "
                                      "[logging] or [interfaces]?)",
                                      line_no, key, section));
    }
  }
};

// The header's depth and name, or none when the trimmed line is no header.
std::optional<std::pair<std::size_t, std::string>> read_header(std::string_view line) {
  const std::size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  // The search for a comment starts at the first closing bracket, so a "#" inside the name stays:
  // "[[a#b]] # note" is cut to "[[a#b]]".
  if (const std::size_t hash = line.find('#', close); hash != std::string_view::npos) {
    line = trim_end(line.substr(0, hash));
  }
  if (line.empty()) return std::nullopt;
  std::size_t open = 0, shut = 0;
  while (open < line.size() && line[open] == '[') ++open;
  while (shut < line.size() && line[line.size() - 1 - shut] == ']') ++shut;
  // Brackets must balance and leave something between them. "[[a]" has two against one and "[]"
  // has no name, so both are no header; the caller then tries the line as a key/value pair.
  if (open != shut || open + shut >= line.size()) return std::nullopt;
  return std::pair{open, std::string(trim(line.substr(open, line.size() - open - shut)))};
}

// Shares the exact type names with the tables in clean_up; a new radio type has to be added there
// as well.
bool radio_type(const std::string& type) {
  return type == "RNodeInterface" || type == "RNodeMultiInterface";
}

// Step order matters: backbone types become TCP types before the type filter sees them, and
// the access-code checks see every interface, also those the filter then drops.
void clean_up(IniConfig& c) {
  for (auto& [name, ic] : c.interfaces) {
    if (ic.type == "BackboneInterface" || ic.type == "BackboneClientInterface") {
      if (ic.port) {
        // One port serves both directions, because the type chosen below decides which is used.
        // With port 4242, listen_port and target_port both become 4242, replacing values set by
        // their own keys. A port that does not read stays as text and changes neither.
        if (auto p = read_int<std::uint16_t>(trim(*ic.port))) {
          ic.listen_port = p;
          ic.target_port = p;
          ic.port.reset();
        }
      }
      // The right side is evaluated before the assignment, so it still sees the backbone type. The
      // client type always becomes a TCP client; the plain type does so only when a target_host is
      // set, and otherwise becomes a server.
      ic.type = ic.type == "BackboneClientInterface" || ic.target_host ? "TCPClientInterface"
                                                                       : "TCPServerInterface";
    }
  }
  for (const auto& [name, ic] : c.interfaces) {
    // Either text alone is enough to go on to the access-code check. A key written with an empty
    // value counts as present here, since text_key stores an empty string.
    if (!ic.networkname && !ic.passphrase) {
      if (ic.ifac_size) {
        flog::warn(kTarget, fmt::format("interface '{}': ifac_size is set without network_name or "
                                        "passphrase -- IFAC needs one of those to be enabled, so "
                                        "ifac_size alone has no effect.",
                                        name));
      }
      if (ic.publish_ifac.value_or(false)) {
        flog::warn(kTarget, fmt::format("interface '{}': publish_ifac is set without network_name "
                                        "or passphrase -- the discovery announce has no access "
                                        "code to publish.",
                                        name));
      }
      continue;
    }
    static const std::array<std::string_view, 6> kEightByteTypes{
        "SerialInterface", "KISSInterface",  "AX25KISSInterface",
        "PipeInterface",   "RNodeInterface", "RNodeMultiInterface"};
    std::size_t size = 16;
    // The default is 8 bytes for these types and 16 for the rest; an explicit ifac_size, already
    // in bytes, overrides both.
    for (auto t : kEightByteTypes) {
      if (ic.type == t) size = 8;
    }
    if (ic.ifac_size) size = *ic.ifac_size;
    // The view points into the interface's own string and copies nothing, so it may not outlive
    // this pass over the map. An absent text stays distinct from an empty one.
    auto bytes = [](const std::optional<std::string>& s) -> std::optional<ByteView> {
      if (!s) return std::nullopt;
      return ByteView(reinterpret_cast<const std::uint8_t*>(s->data()), s->size());
    };
    // The created value is used only to learn whether the settings work and is then discarded. A
    // failure leads to a warning and does not remove the interface or fail the parse.
    if (!IfacConfig::create(bytes(ic.networkname), bytes(ic.passphrase), size).ok()) {
      flog::warn(kTarget,
                 fmt::format("interface '{}': IFAC (network_name/passphrase) is configured "
                             "but the derived access code is INVALID (check ifac_size) -- "
                             "this interface will run UNAUTHENTICATED and cannot join the "
                             "IFAC-protected network.",
                             name));
    }
  }
  // word_key stored the type in lower case, so "TCP" in the file matches too. It runs after all
  // lines are read, so the order of the two keys in the file does not matter.
  if (c.shared_instance_type == "tcp") c.shared_instance_socket.reset();
  static const std::array<std::string_view, 12> kKnownTypes{
      "AutoInterface",   "UDPInterface",  "TCPServerInterface", "TCPClientInterface",
      "I2PInterface",    "BLEInterface",  "RNodeInterface",     "RNodeMultiInterface",
      "SerialInterface", "KISSInterface", "AX25KISSInterface",  "PipeInterface"};
  std::map<std::string, InterfaceConfig> kept;
  for (auto& [name, ic] : c.interfaces) {
    // The name is copied in from the map key so that the record still carries it outside the map.
    ic.name = name;
    bool known = false;
    // The comparison is exact and case-sensitive. An interface whose type key is missing matches
    // nothing, unless the field has a default, and is skipped with the warning below.
    for (auto t : kKnownTypes) known |= ic.type == t;
    if (!known) {
      flog::warn(kTarget,
                 fmt::format("Skipping unsupported interface type '{}' for '{}'", ic.type, name));
      continue;
    }
    kept.emplace(name, std::move(ic));
  }
  c.interfaces = std::move(kept);
  // Runs last, on the kept interfaces only, so no mode is chosen or logged for one that was just
  // dropped.
  apply_discovery_mode_defaults(c.interfaces);
}

}  // namespace

// Trims for itself, so callers may pass a value whose quotes protected blanks. Everything but the
// four words is false, including "enabled" and an empty value.
bool parse_config_bool(std::string_view value) {
  const std::string v = ascii_lower(trim(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::optional<std::uint64_t> parse_positive_count(std::string_view value) {
  const auto n = read_int<std::uint64_t>(trim(value));
  if (!n || *n == 0) return std::nullopt;
  return n;
}

// Splits at commas and drops blank pieces: "a,, b ," gives a and b, and an empty value gives an
// empty list. Quotes have no meaning here, so a comma always separates.
std::vector<std::string> parse_comma_list(std::string_view value) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = value.find(',');
    const std::string_view piece = trim(value.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    // Leaving here, after the piece has been stored, is what keeps the last entry, which has no
    // comma behind it.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

void apply_discovery_mode_defaults(std::map<std::string, InterfaceConfig>& interfaces) {
  for (auto& [name, ic] : interfaces) {
    // An explicit mode is always kept, whatever it says. Without discoverable set to true nothing
    // is changed.
    if (!ic.discoverable.value_or(false) || ic.mode) continue;
    const bool radio = radio_type(ic.type);
    ic.mode = radio ? "access_point" : "gateway";
    flog::info(kTarget, fmt::format("Discovery enabled on interface {} without gateway or AP mode. "
                                    "Auto-configured to {} mode.",
                                    name, radio ? "AP" : "gateway"));
  }
}

// Returns the finished config, or an error text naming the line. Parsing stops at the first such
// error and nothing of the partly read config is returned.
Result<IniConfig, std::string> parse_ini_config(std::string_view text) {
  Reader r;
  std::size_t line_no = 0;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view raw = text.substr(0, lf);
    // The rest is taken before the line is looked at, so every continue below still moves forward.
    // A last line without a line feed is read like the others.
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    if (lf != std::string_view::npos && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // Counts blank and comment lines too, so the number in a message matches what an editor shows.
    ++line_no;

    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    // A bracketed line that turns out to be no header falls through to the pair rule: "[a] = 1" is
    // read as the key "[a]", while "[a" has no "=" and is an error.
    if (line.front() == '[') {
      if (auto h = read_header(line)) {
        const auto& [depth, name] = *h;
        if (depth > 3) {
          return Err(
              fmt::format("Section nested {} deep ('{}') at line {}. A Reticulum config "
                          "nests three at most: [section], [[interface]], [[[vport]]].",
                          depth, line, line_no));
        }
        r.header(depth, name);
        continue;
      }
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Err(fmt::format("Invalid line {} ('{}'): matched as neither section nor keyword",
                             line_no, line));
    }
    // Only the first "=" separates, so a value may hold more of them: "command = run x=1" keeps
    // "run x=1".
    r.key(line_no, trim(line.substr(0, eq)), clean_value(line.substr(eq + 1)));
  }
  // The last interface has no following header to close it; without this call it would be lost and
  // clean_up would never see it.
  r.close(true);
  clean_up(r.config);
  return std::move(r.config);
}

}  // namespace bravindle::interfaces
