#include "bravindle/driver/management_request.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace bravindle::driver {

namespace {

using K = RpcRequest::Kind;

constexpr std::array<std::string_view, 29> kKindNames{"GetInterfaceStats",
                                                      "GetLinkCount",
                                                      "GetLinkTable",
                                                      "GetPathTable",
                                                      "GetTransportTables",
                                                      "GetIdentityTable",
                                                      "GetDiscoveredInterfaces",
                                                      "GetRateTable",
                                                      "GetNextHop",
                                                      "GetNextHopIfName",
                                                      "GetFirstHopTimeout",
                                                      "GetPacketRssi",
                                                      "GetPacketSnr",
                                                      "GetPacketQ",
                                                      "GetLowestInterfaceBitrate",
                                                      "GetMediumPathTimeout",
                                                      "GetActiveLinkCount",
                                                      "GetBlackholedIdentities",
                                                      "IsBlackholed",
                                                      "DropPath",
                                                      "DropAllVia",
                                                      "DropAnnounceQueues",
                                                      "BlackholeIdentity",
                                                      "UnblackholeIdentity",
                                                      "DestinationDataUsed",
                                                      "DestinationDataRetain",
                                                      "DestinationDataUnretain",
                                                      "IdentityDataRetain",
                                                      "IdentityDataUnretain"};

constexpr std::array<std::string_view, 7> kTables{
    "tunnels",       "path_table",     "link_table",    "local_links",
    "reverse_table", "announce_table", "announce_cache"};

// Which field a request kind carries, for its debug form.
enum class Shape : std::uint8_t {
  None,
  DestinationHash,
  PacketHash,
  IdentityHash,
  MaxHops,
  Rows,
  Blackhole
};

Shape shape_of(K k) {
  switch (k) {
    case K::GetPathTable:
      return Shape::MaxHops;
    case K::GetTransportTables:
      return Shape::Rows;
    case K::GetNextHop:
    case K::GetNextHopIfName:
    case K::GetFirstHopTimeout:
    case K::DropPath:
    case K::DropAllVia:
    case K::DestinationDataUsed:
    case K::DestinationDataRetain:
    case K::DestinationDataUnretain:
      return Shape::DestinationHash;
    case K::GetPacketRssi:
    case K::GetPacketSnr:
    case K::GetPacketQ:
      return Shape::PacketHash;
    case K::IsBlackholed:
    case K::UnblackholeIdentity:
    case K::IdentityDataRetain:
    case K::IdentityDataUnretain:
      return Shape::IdentityHash;
    case K::BlackholeIdentity:
      return Shape::Blackhole;
    default:
      return Shape::None;
  }
}

std::string hex(const std::vector<std::uint8_t>& b) {
  std::string out;
  for (auto c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::string as_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

Result<PickleValue, RpcError> key_to_pickle_value(const MsgpackValue& v) {
  using MK = MsgpackValue::Kind;
  switch (v.kind) {
    case MK::String:
      if (!v.utf8_valid) return Err{RpcError::invalid("non-utf8 msgpack key")};
      return PickleValue::of_str(as_text(v.bytes));
    case MK::Binary:
      return PickleValue::of_bytes(v.bytes);
    case MK::Boolean:
      return PickleValue::of_bool(v.boolean);
    case MK::Integer:
      if (v.negative) return PickleValue::of_int(v.signed_value);
      if (v.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Err{RpcError::invalid("msgpack integer key out of range")};
      return PickleValue::of_int(static_cast<std::int64_t>(v.unsigned_value));
    default:
      return Err{RpcError::invalid("unsupported msgpack map key")};
  }
}

}  // namespace

PickleValue PickleValue::of_bool(bool v) {
  PickleValue p;
  p.kind = Kind::Bool;
  p.boolean = v;
  return p;
}
PickleValue PickleValue::of_int(std::int64_t v) {
  PickleValue p;
  p.kind = Kind::Int;
  p.integer = v;
  return p;
}
PickleValue PickleValue::of_float(double v) {
  PickleValue p;
  p.kind = Kind::Float;
  p.number = v;
  return p;
}
PickleValue PickleValue::of_bytes(std::vector<std::uint8_t> v) {
  PickleValue p;
  p.kind = Kind::Bytes;
  p.bytes = std::move(v);
  return p;
}
PickleValue PickleValue::of_str(std::string v) {
  PickleValue p;
  p.kind = Kind::Str;
  p.text = std::move(v);
  return p;
}
PickleValue PickleValue::of_list(std::vector<PickleValue> v) {
  PickleValue p;
  p.kind = Kind::List;
  p.items = std::move(v);
  return p;
}
PickleValue PickleValue::of_dict(std::vector<std::pair<PickleValue, PickleValue>> pairs) {
  PickleValue p;
  p.kind = Kind::Dict;
  for (auto& [k, v] : pairs) {
    bool replaced = false;
    for (auto& held : p.dict) {
      if (held.first == k) {
        held.second = std::move(v);
        replaced = true;
        break;
      }
    }
    if (!replaced) p.dict.emplace_back(std::move(k), std::move(v));
  }
  return p;
}

const PickleValue* PickleValue::find(std::string_view key) const {
  if (kind != Kind::Dict) return nullptr;
  for (const auto& [k, v] : dict) {
    if (k.kind == Kind::Str && k.text == key) return &v;
  }
  return nullptr;
}

std::string RpcError::display() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("I/O error: {}", text);
    case Kind::AuthenticationFailed:
      return "authentication failed";
    case Kind::InvalidMessage:
      return fmt::format("invalid message format: {}", text);
    case Kind::Pickle:
      return fmt::format("pickle error: {}", text);
  }
  return {};
}

std::string_view request_encoding_name(RequestEncoding e) {
  return e == RequestEncoding::Pickle ? "Pickle" : "Msgpack";
}

std::string RpcRequest::debug() const {
  const std::string_view name = kKindNames[static_cast<std::size_t>(kind)];
  switch (shape_of(kind)) {
    case Shape::None:
      return std::string(name);
    case Shape::DestinationHash:
      return fmt::format("{} {{ destination_hash: {} }}", name, hex(hash));
    case Shape::PacketHash:
      return fmt::format("{} {{ packet_hash: {} }}", name, hex(hash));
    case Shape::IdentityHash:
      return fmt::format("{} {{ identity_hash: {} }}", name, hex(hash));
    case Shape::MaxHops:
      return max_hops ? fmt::format("{} {{ max_hops: Some({}) }}", name, *max_hops)
                      : fmt::format("{} {{ max_hops: None }}", name);
    case Shape::Rows: {
      std::string list;
      for (const auto& r : rows) list += fmt::format("{}\"{}\"", list.empty() ? "" : ", ", r);
      return fmt::format("{} {{ rows: [{}] }}", name, list);
    }
    case Shape::Blackhole:
      return fmt::format("{} {{ identity_hash: {}, until: {}, reason: {} }}", name, hex(hash),
                         until ? fmt::format("Some({})", *until) : "None",
                         reason ? fmt::format("Some(\"{}\")", *reason) : "None");
  }
  return std::string(name);
}

Result<PickleValue, RpcError> msgpack_to_pickle_value(const MsgpackValue& v) {
  using MK = MsgpackValue::Kind;
  switch (v.kind) {
    case MK::Nil:
      return PickleValue::none();
    case MK::Boolean:
      return PickleValue::of_bool(v.boolean);
    // The value's 64 bits as they stand: an unsigned value above the signed range wraps.
    case MK::Integer:
      return PickleValue::of_int(v.negative ? v.signed_value
                                            : static_cast<std::int64_t>(v.unsigned_value));
    case MK::F32:
      return PickleValue::of_float(static_cast<double>(v.f32));
    case MK::F64:
      return PickleValue::of_float(v.f64);
    case MK::String:
      if (!v.utf8_valid) return Err{RpcError::invalid("non-utf8 msgpack string")};
      return PickleValue::of_str(as_text(v.bytes));
    case MK::Binary:
      return PickleValue::of_bytes(v.bytes);
    case MK::Array: {
      std::vector<PickleValue> items;
      items.reserve(v.array.size());
      for (const auto& e : v.array) {
        auto c = msgpack_to_pickle_value(e);
        if (!c.ok()) return Err{std::move(c).error()};
        items.push_back(std::move(c).value());
      }
      return PickleValue::of_list(std::move(items));
    }
    case MK::Map: {
      std::vector<std::pair<PickleValue, PickleValue>> pairs;
      pairs.reserve(v.map.size());
      for (const auto& [mk, mv] : v.map) {
        auto k = key_to_pickle_value(mk);
        if (!k.ok()) return Err{std::move(k).error()};
        auto c = msgpack_to_pickle_value(mv);
        if (!c.ok()) return Err{std::move(c).error()};
        pairs.emplace_back(std::move(k).value(), std::move(c).value());
      }
      return PickleValue::of_dict(std::move(pairs));
    }
    case MK::Ext:
      return Err{RpcError::invalid("unexpected msgpack ext type")};
  }
  return Err{RpcError::invalid("unexpected msgpack ext type")};
}

std::optional<std::vector<std::uint8_t>> get_bytes_arg(const PickleValue& dict,
                                                       std::string_view key) {
  const PickleValue* v = dict.find(key);
  if (!v || v->kind != PickleValue::Kind::Bytes) return std::nullopt;
  return v->bytes;
}

Result<std::vector<std::string>, RpcError> parse_table_rows(const PickleValue& dict) {
  std::vector<std::string> rows;
  const PickleValue* v = dict.find("rows");
  if (!v || v->kind != PickleValue::Kind::List) return rows;
  for (const auto& e : v->items) {
    if (e.kind != PickleValue::Kind::Str)
      return Err{RpcError::invalid("transport_tables rows must be strings")};
    bool known = false;
    for (auto t : kTables) known |= e.text == t;
    if (!known) return Err{RpcError::invalid(fmt::format("unknown transport table: {}", e.text))};
    bool seen = false;
    for (const auto& r : rows) seen |= r == e.text;
    if (!seen) rows.push_back(e.text);
  }
  return rows;
}

Result<RpcRequest, RpcError> request_from_value(const PickleValue& value) {
  if (value.kind != PickleValue::Kind::Dict) return Err{RpcError::invalid("expected dict")};
  const auto text_of = [&](std::string_view key) -> const std::string* {
    const PickleValue* v = value.find(key);
    return v && v->kind == PickleValue::Kind::Str ? &v->text : nullptr;
  };
  // A request whose one field is a required hash.
  const auto with_hash = [&](K kind, std::string_view key) -> Result<RpcRequest, RpcError> {
    auto h = get_bytes_arg(value, key);
    if (!h) return Err{RpcError::invalid(fmt::format("missing {}", key))};
    RpcRequest r;
    r.kind = kind;
    r.hash = std::move(*h);
    return r;
  };
  const auto plain = [](K kind) -> Result<RpcRequest, RpcError> {
    RpcRequest r;
    r.kind = kind;
    return r;
  };

  if (const std::string* get = text_of("get")) {
    struct Get {
      std::string_view command;
      K kind;
      std::string_view hash_key;  // empty: no hash
    };
    static constexpr std::array<Get, 19> kGets{{
        {"interface_stats", K::GetInterfaceStats, ""},
        {"link_count", K::GetLinkCount, ""},
        {"link_table", K::GetLinkTable, ""},
        {"path_table", K::GetPathTable, ""},
        {"transport_tables", K::GetTransportTables, ""},
        {"identities", K::GetIdentityTable, ""},
        {"discovered_interfaces", K::GetDiscoveredInterfaces, ""},
        {"rate_table", K::GetRateTable, ""},
        {"next_hop", K::GetNextHop, "destination_hash"},
        {"next_hop_if_name", K::GetNextHopIfName, "destination_hash"},
        {"first_hop_timeout", K::GetFirstHopTimeout, "destination_hash"},
        {"packet_rssi", K::GetPacketRssi, "packet_hash"},
        {"packet_snr", K::GetPacketSnr, "packet_hash"},
        {"packet_q", K::GetPacketQ, "packet_hash"},
        {"lowest_interface_bitrate", K::GetLowestInterfaceBitrate, ""},
        {"medium_path_timeout", K::GetMediumPathTimeout, ""},
        {"active_link_count", K::GetActiveLinkCount, ""},
        {"blackholed_identities", K::GetBlackholedIdentities, ""},
        {"is_blackholed", K::IsBlackholed, "identity_hash"},
    }};
    for (const auto& g : kGets) {
      if (*get != g.command) continue;
      if (!g.hash_key.empty()) return with_hash(g.kind, g.hash_key);
      RpcRequest r;
      r.kind = g.kind;
      if (g.kind == K::GetPathTable) {
        if (const PickleValue* m = value.find("max_hops"); m && m->kind == PickleValue::Kind::Int)
          r.max_hops = m->integer;
      } else if (g.kind == K::GetTransportTables) {
        auto rows = parse_table_rows(value);
        if (!rows.ok()) return Err{std::move(rows).error()};
        r.rows = std::move(rows).value();
      }
      return r;
    }
    return Err{RpcError::invalid(fmt::format("unknown get command: {}", *get))};
  }
  if (const std::string* drop = text_of("drop")) {
    if (*drop == "path") return with_hash(K::DropPath, "destination_hash");
    if (*drop == "all_via") return with_hash(K::DropAllVia, "destination_hash");
    if (*drop == "announce_queues") return plain(K::DropAnnounceQueues);
    return Err{RpcError::invalid(fmt::format("unknown drop command: {}", *drop))};
  }
  if (auto id = get_bytes_arg(value, "blackhole_identity")) {
    RpcRequest r;
    r.kind = K::BlackholeIdentity;
    r.hash = std::move(*id);
    // Only a float is a time; an integer counts as none.
    if (const PickleValue* u = value.find("until"); u && u->kind == PickleValue::Kind::Float)
      r.until = u->number;
    if (const std::string* reason = text_of("reason")) r.reason = *reason;
    return r;
  }
  if (auto id = get_bytes_arg(value, "unblackhole_identity")) {
    RpcRequest r;
    r.kind = K::UnblackholeIdentity;
    r.hash = std::move(*id);
    return r;
  }
  if (const std::string* op = text_of("destination_data")) {
    // The hash is asked for before the operation is judged.
    if (!get_bytes_arg(value, "destination_hash"))
      return Err{RpcError::invalid("missing destination_hash")};
    if (*op == "used") return with_hash(K::DestinationDataUsed, "destination_hash");
    if (*op == "retain") return with_hash(K::DestinationDataRetain, "destination_hash");
    if (*op == "unretain") return with_hash(K::DestinationDataUnretain, "destination_hash");
    return Err{RpcError::invalid(fmt::format("unknown destination_data operation: {}", *op))};
  }
  if (const std::string* op = text_of("identity_data")) {
    if (!get_bytes_arg(value, "identity_hash"))
      return Err{RpcError::invalid("missing identity_hash")};
    if (*op == "retain") return with_hash(K::IdentityDataRetain, "identity_hash");
    if (*op == "unretain") return with_hash(K::IdentityDataUnretain, "identity_hash");
    return Err{RpcError::invalid(fmt::format("unknown identity_data operation: {}", *op))};
  }
  return Err{RpcError::invalid("unrecognized request")};
}

}  // namespace bravindle::driver
