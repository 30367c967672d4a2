/*
 * Fills interface and node records from an already parsed value tree, checking types and ranges
 * strictly. Static field tables tie each key to a setter; the setter picks a Reader by the field's
 * C++ type, so supporting a new key means one table entry. The same tables serve records written
 * as tables, matched by key, and records written as arrays, matched by position, which makes their
 * order part of the format. The first mismatch throws InterfaceConfigError, and read_config_file
 * catches it to add the dotted path of the failing key.
 */
#include "bravindle/std/interface_config.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <functional>
#include <limits>
#include <set>
#include <type_traits>

#include "bravindle/std/toml_config.hpp"
#include "fenra/base/json/value.hpp"

namespace bravindle::interfaces {

namespace {

using fenra::base::json::Object;
using fenra::base::json::Type;
using fenra::base::json::Value;

// Being noreturn lets value-returning functions end in a failure without a return after it.
[[noreturn]] void fail(std::string text) { throw InterfaceConfigError(std::move(text)); }

// Numbers are judged by their written form: "-5" is an integer, while "5.0", "1e3" and a lone "-"
// are not, even where the value would be whole.
bool integer_text(const std::string& t) {
  std::size_t i = t.size() > 0 && t[0] == '-' ? 1 : 0;
  if (i == t.size()) return false;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

// How the reader names a value it did not expect.
std::string unexpected(const Value& v) {
  switch (v.type()) {
    case Type::Null:
      return "unit value";
    case Type::Bool:
      return fmt::format("boolean `{}`", v.as_bool());
    case Type::Number:
      return integer_text(v.as_number().text)
                 ? fmt::format("integer `{}`", v.as_number().text)
                 : fmt::format("floating point `{}`", v.as_number().text);
    case Type::String:
      return fmt::format("string \"{}\"", v.as_string());
    case Type::Array:
      return "sequence";
    case Type::Object:
      return "map";
  }
  return "value";
}

[[noreturn]] void wrong_type(const Value& v, std::string_view expected) {
  fail(fmt::format("invalid type: {}, expected {}", unexpected(v), expected));
}

// The width names of messages. A size (a count or a capacity) is "usize" even where the machine
// word is the same type as a 64-bit count: the field tables say which of the two a key holds.
constexpr std::string_view kSizeName = "usize";

// The names go into messages only; the range check in the integer Reader uses the real limits of
// T.
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  return "integer";
}

// The general template is declared but never defined, so a table entry for a field type without a
// specialization fails to compile instead of misreading at run time.
template <class T>
struct Reader;

template <>
struct Reader<std::string> {
  static std::string read(const Value& v) {
    if (!v.is_string()) wrong_type(v, "a string");
    return v.as_string();
  }
};

template <>
struct Reader<bool> {
  static bool read(const Value& v) {
    if (!v.is_bool()) wrong_type(v, "a boolean");
    return v.as_bool();
  }
};

// Covers every integer width at once. bool is an integral type too, but its full specialization
// above takes precedence.
template <class T>
requires std::is_integral_v<T>
struct Reader<T> {
  static T read(const Value& v, std::string_view name = int_name<T>()) {
    // Two kinds of refusal are kept apart. For an 8-bit field "3.0" is an invalid type, because
    // its text is no integer, while "300" is an integer and so an invalid value.
    if (!v.is_number() || !integer_text(v.as_number().text)) wrong_type(v, name);
    const std::string& t = v.as_number().text;
    if constexpr (std::is_unsigned_v<T>) {
      std::uint64_t u = 0;
      const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), u);
      // integer_text has already made sure the text is not empty, so t[0] exists. A minus is
      // refused for unsigned fields even in "-0". The range is compared in 64 bits, before the
      // cast could cut the value down.
      if (t[0] == '-' || ec != std::errc() || u > std::numeric_limits<T>::max()) {
        fail(fmt::format("invalid value: integer `{}`, expected {}", t, name));
      }
      return static_cast<T>(u);
    } else {
      std::int64_t i = 0;
      const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), i);
      if (ec != std::errc() || i < std::numeric_limits<T>::min() ||
          i > std::numeric_limits<T>::max()) {
        fail(fmt::format("invalid value: integer `{}`, expected {}", t, name));
      }
      return static_cast<T>(i);
    }
  }
};

template <class T>
requires std::is_floating_point_v<T>
struct Reader<T> {
  static T read(const Value& v) {
    const std::string_view name = std::is_same_v<T, float> ? "f32" : "f64";
    if (!v.is_number()) wrong_type(v, name);
    // Any number is accepted, so "5" is fine for a floating-point field. It is read as a double
    // and then narrowed to T.
    return static_cast<T>(std::strtod(v.as_number().text.c_str(), nullptr));
  }
};

template <>
struct Reader<std::vector<std::string>> {
  static std::vector<std::string> read(const Value& v) {
    if (!v.is_array()) wrong_type(v, "a sequence");
    std::vector<std::string> out;
    // Items go through the string Reader, so one item of another type fails the whole list.
    for (const auto& item : v.as_array()) out.push_back(Reader<std::string>::read(item));
    return out;
  }
};

// One table row. The key and alias are views, so they must refer to text that outlives the static
// tables, as the literals below do.
template <class C>
struct FieldDef {
  std::string_view key;
  std::string_view alias;
  std::function<void(C&, const Value&)> set;
};

template <class T>
struct Unwrap {
  using type = T;
};
// An optional field is read with the Reader of the type inside it and becomes set by the
// assignment. A key left out keeps it unset; a null does not, as no Reader accepts one.
template <class T>
struct Unwrap<std::optional<T>> {
  using type = T;
};

// The member pointer is captured by value, so the row works for any record of type C. Key and
// field names need not agree.
template <class C, class M>
FieldDef<C> field(std::string_view key, M C::*member, std::string_view alias = {}) {
  return {key, alias, [member](C& c, const Value& v) {
            c.*member = Reader<typename Unwrap<M>::type>::read(v);
          }};
}

// A count or capacity held in a 64-bit field.
template <class C, class M>
FieldDef<C> size_field(std::string_view key, M C::*member) {
  // The name changes only the wording of an error; the accepted range is still that of the field's
  // own type.
  return {key, {}, [member](C& c, const Value& v) {
            c.*member = Reader<typename Unwrap<M>::type>::read(v, kSizeName);
          }};
}

// A file-system path, written as a string.
template <class C>
FieldDef<C> path_field(std::string_view key, std::optional<std::string> C::*member) {
  return {key, {}, [member](C& c, const Value& v) {
            if (!v.is_string()) wrong_type(v, "path string");
            c.*member = v.as_string();
          }};
}

// Reads a record from its table: unknown keys ignored, a key (or its alias) twice refused, the
// required keys checked at the end. `failing_key`, when given, holds the key being read, and is
// empty once the keys are read.
template <class C>
C read_record(const Object& section, const std::vector<FieldDef<C>>& table,
              std::initializer_list<std::string_view> required,
              std::string* failing_key = nullptr) {
  C record;
  // Holds the table's main key and not the key as written, so an alias counts as its field: mode
  // together with interface_mode gives "duplicate field `mode`", and an alias can satisfy a
  // required key.
  std::set<std::string_view> seen;
  for (const auto& [key, value] : section) {
    for (const auto& f : table) {
      // The test for an empty alias matters: without it a key written as an empty string would
      // match the first row that has no alias.
      if (key != f.key && (f.alias.empty() || key != f.alias)) continue;
      // Set before the duplicate check and the setter, both of which can throw, so the caller's
      // path names the key that failed, spelled as in the file.
      if (failing_key) *failing_key = key;
      if (!seen.insert(f.key).second) fail(fmt::format("duplicate field `{}`", f.key));
      f.set(record, value);
      break;
    }
  }
  // A missing field belongs to the record as a whole. Without this the path would point at the
  // last key read, which was fine.
  if (failing_key) failing_key->clear();
  for (const auto name : required) {
    if (!seen.contains(name)) fail(fmt::format("missing field `{}`", name));
  }
  return record;
}

// A record written as an array takes its elements as the fields in declaration order; the
// fields after the last element keep their defaults, unless one of them is required.
template <class C>
C read_positional(const fenra::base::json::Array& items, const std::vector<FieldDef<C>>& table,
                  std::initializer_list<std::string_view> required, std::string_view record_name) {
  const auto too_short = [&] {
    fail(fmt::format("invalid length {}, expected {} with {} elements", items.size(), record_name,
                     table.size()));
  };
  // Too many items are refused with the same message as too few.
  if (items.size() > table.size()) too_short();
  C record;
  for (std::size_t i = 0; i < items.size(); ++i) table[i].set(record, items[i]);
  // Looks only at the fields the array did not reach. With type as the second interface field and
  // required, an array of one item fails here, while an empty array is fine for a record without
  // required fields.
  for (std::size_t i = items.size(); i < table.size(); ++i) {
    for (const auto name : required) {
      if (table[i].key == name) too_short();
    }
  }
  return record;
}

// A record as a table (the usual form) or as an array; any other value is refused.
template <class C>
C read_record_value(const Value& v, const std::vector<FieldDef<C>>& table,
                    std::initializer_list<std::string_view> required, std::string_view record_name,
                    std::string* failing_key = nullptr) {
  // Only the table form reports the failing key. In the array form the path ends at the record
  // itself.
  if (v.is_object()) return read_record(v.as_object(), table, required, failing_key);
  if (v.is_array()) return read_positional(v.as_array(), table, required, record_name);
  wrong_type(v, record_name);
}

// The row order is the order of the array form: ["a", true] sets name and enabled. Moving a row,
// or adding one before the end, changes the meaning of arrays already written.
const std::vector<FieldDef<SubinterfaceConfig>>& subinterface_fields() {
  using S = SubinterfaceConfig;
  static const std::vector<FieldDef<S>> table = {
      field("name", &S::name),
      field("enabled", &S::enabled),
      field("outgoing", &S::outgoing),
      field("vport", &S::vport),
      field("frequency", &S::frequency),
      field("bandwidth", &S::bandwidth),
      field("spreading_factor", &S::spreading_factor),
      field("coding_rate", &S::coding_rate),
      field("tx_power", &S::tx_power),
      field("airtime_limit_short", &S::airtime_limit_short),
      field("airtime_limit_long", &S::airtime_limit_long),
  };
  return table;
}

// Has to stand before interface_fields, whose subinterfaces row uses it; a specialization must be
// declared before its first use.
template <>
struct Reader<std::vector<SubinterfaceConfig>> {
  static std::vector<SubinterfaceConfig> read(const Value& v) {
    if (!v.is_array()) wrong_type(v, "a sequence");
    std::vector<SubinterfaceConfig> out;
    for (const auto& item : v.as_array()) {
      // No key is handed out for the nested record, so an error inside it is located at the
      // subinterfaces key of the interface and not deeper.
      out.push_back(
          read_record_value(item, subinterface_fields(), {"name"}, "struct SubinterfaceConfig"));
    }
    return out;
  }
};

// Rows are in the order of the array form, so new keys belong at the end. Only mode has an alias
// here.
const std::vector<FieldDef<InterfaceConfig>>& interface_fields() {
  using I = InterfaceConfig;
  static const std::vector<FieldDef<I>> table = {
      field("name", &I::name),
      field("type", &I::type),
      field("enabled", &I::enabled),
      field("mode", &I::mode, "interface_mode"),
      field("transit", &I::transit),
      field("outgoing", &I::outgoing),
      field("bitrate", &I::bitrate),
      field("discoverable", &I::discoverable),
      field("bootstrap_only", &I::bootstrap_only),
      field("discovery_name", &I::discovery_name),
      field("reachable_on", &I::reachable_on),
      field("discovery_encrypt", &I::discovery_encrypt),
      field("publish_ifac", &I::publish_ifac),
      field("announce_interval", &I::announce_interval),
      field("discovery_announce_interval_secs", &I::discovery_announce_interval_secs),
      field("device", &I::device),
      field("prefer_ipv6", &I::prefer_ipv6),
      field("listen_ip", &I::listen_ip),
      field("listen_port", &I::listen_port),
      field("target_host", &I::target_host),
      field("target_port", &I::target_port),
      field("forward_ip", &I::forward_ip),
      field("forward_port", &I::forward_port),
      field("port", &I::port),
      field("speed", &I::speed),
      field("databits", &I::databits),
      field("parity", &I::parity),
      field("stopbits", &I::stopbits),
      field("command", &I::command),
      field("respawn_delay", &I::respawn_delay),
      field("preamble", &I::preamble),
      field("txtail", &I::txtail),
      field("persistence", &I::persistence),
      field("slottime", &I::slottime),
      field("id_interval", &I::id_interval),
      field("id_callsign", &I::id_callsign),
      field("callsign", &I::callsign),
      field("ssid", &I::ssid),
      field("peers", &I::peers),
      field("connectable", &I::connectable),
      size_field("buffer_size", &I::buffer_size),
      field("reconnect_interval_secs", &I::reconnect_interval_secs),
      field("max_reconnect_tries", &I::max_reconnect_tries),
      field("group_id", &I::group_id),
      field("discovery_scope", &I::discovery_scope),
      field("discovery_port", &I::discovery_port),
      field("data_port", &I::data_port),
      field("devices", &I::devices),
      field("ignored_devices", &I::ignored_devices),
      field("multicast_loopback", &I::multicast_loopback),
      field("multicast_address_type", &I::multicast_address_type),
      field("announce_rate_target", &I::announce_rate_target),
      field("announce_rate_penalty", &I::announce_rate_penalty),
      field("announce_rate_grace", &I::announce_rate_grace),
      field("announce_cap", &I::announce_cap),
      field("ingress_control", &I::ingress_control),
      field("egress_control", &I::egress_control),
      field("networkname", &I::networkname),
      field("passphrase", &I::passphrase),
      size_field("ifac_size", &I::ifac_size),
      field("frequency", &I::frequency),
      field("bandwidth", &I::bandwidth),
      field("spreading_factor", &I::spreading_factor),
      field("coding_rate", &I::coding_rate),
      field("tx_power", &I::tx_power),
      field("preamble_symbols", &I::preamble_symbols),
      field("flow_control", &I::flow_control),
      field("airtime_limit_short", &I::airtime_limit_short),
      field("airtime_limit_long", &I::airtime_limit_long),
      field("csma_enabled", &I::csma_enabled),
      field("test_drop_direct_ingress", &I::test_drop_direct_ingress),
      field("subinterfaces", &I::subinterfaces),
      size_field("max_connections", &I::max_connections),
      field("min_rssi", &I::min_rssi),
      field("discovery_interval", &I::discovery_interval),
      field("enable_central", &I::enable_central),
      field("enable_peripheral", &I::enable_peripheral),
      field("initiate_only", &I::initiate_only),
      field("accept_only", &I::accept_only),
  };
  return table;
}

// The node settings, in declaration order (the order of the positional form).
const std::vector<FieldDef<ConfigFile>>& node_fields() {
  using R = ConfigFile;
  static const std::vector<FieldDef<R>> table = {
      field("enable_transport", &R::enable_transport),
      field("use_implicit_proof", &R::use_implicit_proof),
      field("loglevel", &R::loglevel),
      field("shared_instance", &R::share_instance),
      field("instance_name", &R::instance_name),
      field("shared_instance_type", &R::shared_instance_type),
      field("shared_instance_socket", &R::shared_instance_socket),
      field("shared_instance_port", &R::shared_instance_port),
      field("instance_control_port", &R::instance_control_port),
      field("respond_to_probes", &R::respond_to_probes),
      field("remote_management_enabled", &R::remote_management_enabled),
      field("remote_management_allowed", &R::remote_management_allowed),
      path_field("storage_path", &R::storage_path),
      field("flush_interval_secs", &R::flush_interval_secs),
      size_field("control_channel_capacity", &R::control_channel_capacity),
      size_field("data_channel_capacity", &R::data_channel_capacity),
      field("keepalive_interval", &R::keepalive_interval),
      size_field("max_links", &R::max_links),
      field("path_entries_dump", &R::path_entries_dump),
      field("discover_interfaces", &R::discover_interfaces),
      size_field("autoconnect_discovered_interfaces", &R::autoconnect_discovered_interfaces),
      path_field("network_identity", &R::network_identity),
      field("discovery_job_interval_secs", &R::discovery_job_interval_secs),
      field("storage_profile", &R::storage_profile),
      size_field("path_table_cap", &R::path_table_cap),
      size_field("reverse_table_cap", &R::reverse_table_cap),
      size_field("link_table_cap", &R::link_table_cap),
      size_field("announce_table_cap", &R::announce_table_cap),
      size_field("destination_cap", &R::destination_cap),
  };
  return table;
}

}  // namespace

// Reads a single table section. Errors carry no path, since the caller already knows which section
// it passed; a missing type is an error.
InterfaceConfig read_interface_config(const Object& section) {
  return read_record(section, interface_fields(), {"type"});
}

// Both top-level sections may be absent, which leaves the defaults, and other top-level keys are
// ignored. Any error in one section fails the whole file.
ConfigFile read_config_file(const Object& root) {
  // Where the failing value sits, as a dotted key path.
  std::string at;
  std::string key;
  // Evaluated only in the catch block, which is why at and key are declared outside the try. With
  // at "interfaces.uplink" and key "listen_port" it gives "interfaces.uplink.listen_port".
  const auto path = [&] { return key.empty() ? at : at + "." + key; };
  try {
    ConfigFile out;
    if (const Value* node = root.find("reticulum")) {
      at = "reticulum";
      // The assignment below replaces the whole ConfigFile, so the interfaces member, which no
      // node key fills, is carried around it.
      auto interfaces = std::move(out.interfaces);
      out = read_record_value(*node, node_fields(), {}, "struct ReticulumConfig", &key);
      out.interfaces = std::move(interfaces);
    }
    if (const Value* sections = root.find("interfaces")) {
      at = "interfaces";
      // Makes sure an error about the section's own type is reported at "interfaces" alone.
      key.clear();
      if (!sections->is_object()) wrong_type(*sections, "a map");
      for (const auto& [name, section] : sections->as_object()) {
        // Set before the section is read, so an error inside it already carries the interface's
        // name.
        at = "interfaces." + name;
        // The section name becomes the map key only. The record's own name field is filled here
        // solely from a name key inside the section.
        out.interfaces.insert_or_assign(
            name, read_record_value(section, interface_fields(), {"type"}, "struct InterfaceConfig",
                                    &key));
      }
    }
    return out;
  } catch (const InterfaceConfigError& e) {
    // Only this error type is caught and thrown anew with the path on a second line; other
    // exceptions pass through unchanged.
    throw InterfaceConfigError(fmt::format("{}\nin `{}`", e.what(), path()));
  }
}

}  // namespace bravindle::interfaces
