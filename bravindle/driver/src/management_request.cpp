/*
 * Turns the bytes of a management message into an RpcRequest. decode_request tells pickle from
 * MessagePack by the first byte, and both readers end in the same PickleValue tree, so
 * request_from_value has one set of rules for both forms. PickleReader is a small stack machine
 * that knows only the opcodes for plain data and charges each copy it makes against fixed budgets.
 * The PickleValue factories and the text forms of requests and errors are defined here too.
 */
#include "bravindle/driver/management_request.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>

#include "fenra/base/text.hpp"

namespace bravindle::driver {

namespace {

using K = RpcRequest::Kind;

// RpcRequest::debug indexes this with the numeric value of the kind and no bounds check, so the
// names must stand in the order of the enum, and a new kind needs its name at the same position.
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

// The names a `rows` argument may hold; parse_table_rows compares them letter for letter.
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

// A kind not listed falls to None and prints as its bare name, so a new kind that carries a field
// needs a case here for the field to show up in error texts.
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

// Two digits for each byte, so 0a ff gives "0aff" with the leading zero kept.
std::string hex(const std::vector<std::uint8_t>& b) {
  std::string out;
  for (auto c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Copies the bytes without checking them; both callers look at utf8_valid first.
std::string as_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// A key met again replaces the earlier value where it stands.
void dict_set(PickleValue& d, PickleValue key, PickleValue value) {
  // Searches from the front, so a key keeps the place of its first appearance: a=1, b=2, a=3
  // leaves a=3, b=2.
  for (auto& held : d.dict) {
    if (held.first == key) {
      held.second = std::move(value);
      return;
    }
  }
  d.dict.emplace_back(std::move(key), std::move(value));
}

// Converts a map key, for which fewer kinds are allowed than for a value: nil, floats, arrays,
// maps and ext types are errors.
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
      // The `negative` flag says which of the two number fields holds the key.
      if (v.negative) return PickleValue::of_int(v.signed_value);
      // Values above the signed range wrap in msgpack_to_pickle_value, but a key may not:
      // 18446744073709551615 would turn into -1 and could fall together with a real key of -1.
      if (v.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Err{RpcError::invalid("msgpack integer key out of range")};
      return PickleValue::of_int(static_cast<std::int64_t>(v.unsigned_value));
    default:
      return Err{RpcError::invalid("unsupported msgpack map key")};
  }
}

}  // namespace

// This and the factories below set the kind and the one field that belongs to it. The other fields
// keep their defaults, so a reader must look at `kind` before any of them.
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
// Pairs go in through dict_set, so a repeated key leaves a single pair with the last value.
PickleValue PickleValue::of_dict(std::vector<std::pair<PickleValue, PickleValue>> pairs) {
  PickleValue p;
  p.kind = Kind::Dict;
  for (auto& [k, v] : pairs) dict_set(p, std::move(k), std::move(v));
  return p;
}

// Matches text keys only; a bytes key with the same letters is not found. Null means either no
// such key or a value that is no dict. The pointer leads into this value and holds only as long as
// its dict is left unchanged.
const PickleValue* PickleValue::find(std::string_view key) const {
  if (kind != Kind::Dict) return nullptr;
  for (const auto& [k, v] : dict) {
    if (k.kind == Kind::Str && k.text == key) return &v;
  }
  return nullptr;
}

// The text is left out for AuthenticationFailed, so a detail stored there does not show.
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

// Gives the text used when a request is reported as not served, for example GetPathTable {
// max_hops: Some(3) }. Doubled braces in the formats print as single ones.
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
      // The list is still empty only for the first name, which is how the comma is left out there.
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

// Converts a MessagePack tree by calling itself for the items of arrays and the values of maps.
// The first part that cannot be converted ends the whole conversion with its error.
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
      // Each 32-bit float has an exact 64-bit form, so nothing is lost.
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
        // The key is converted first, so a pair with a bad key and a bad value reports the key.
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

// A field of another kind counts as absent, so a hash sent as text is reported as missing. The
// length is not looked at here; dispatch does that when it uses the hash. The result is a copy.
std::optional<std::vector<std::uint8_t>> get_bytes_arg(const PickleValue& dict,
                                                       std::string_view key) {
  const PickleValue* v = dict.find(key);
  if (!v || v->kind != PickleValue::Kind::Bytes) return std::nullopt;
  return v->bytes;
}

// Text fields follow the same rule: a `reason` that is not text is treated as not given and raises
// no error.
std::optional<std::string> get_string_arg(const PickleValue& dict, std::string_view key) {
  const PickleValue* v = dict.find(key);
  if (!v || v->kind != PickleValue::Kind::Str) return std::nullopt;
  return v->text;
}

// Only an integer counts; a float or a bool is taken as no limit given. The range is not checked,
// so a negative number is passed on.
std::optional<std::int64_t> get_max_hops_arg(const PickleValue& dict) {
  const PickleValue* v = dict.find("max_hops");
  if (!v || v->kind != PickleValue::Kind::Int) return std::nullopt;
  return v->integer;
}

// Reads the names of the tables asked for. Each must be a known name, and a repeated one is kept
// once, at its first place: link_table, path_table, link_table gives link_table, path_table.
Result<std::vector<std::string>, RpcError> parse_table_rows(const PickleValue& dict) {
  std::vector<std::string> rows;
  const PickleValue* v = dict.find("rows");
  // A missing field, or one that is not a list, even a tuple, gives no rows and no error.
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

// Looks for the keys get, drop, blackhole_identity, unblackhole_identity, destination_data and
// identity_data in that order, and the first with a value of the right kind decides. A dict with
// both get and drop is therefore a get. A key whose value has the wrong kind is passed over as if
// it were absent.
Result<RpcRequest, RpcError> request_from_value(const PickleValue& value) {
  if (value.kind != PickleValue::Kind::Dict) return Err{RpcError::invalid("expected dict")};
  // Returns a pointer into `value` instead of a copy; it stays good because `value` is not changed
  // here.
  const auto text_of = [&](std::string_view key) -> const std::string* {
    const PickleValue* v = value.find(key);
    return v && v->kind == PickleValue::Kind::Str ? &v->text : nullptr;
  };
  // A request whose one field is a required hash.
  const auto with_hash = [&](K kind, std::string_view key) -> Result<RpcRequest, RpcError> {
    auto h = get_bytes_arg(value, key);
    // The same text is used for a field that is absent and for one that is not bytes.
    if (!h) return Err{RpcError::invalid(fmt::format("missing {}", key))};
    RpcRequest r;
    r.kind = kind;
    r.hash = std::move(*h);
    return r;
  };
  // For a request that carries nothing but its kind.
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
    // The third column names the field that holds the hash and also appears in the error when it
    // is missing. A new get command needs a row here and a case in answer() to be served.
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
      // Returns at once, so only commands without a hash reach the extra arguments below.
      if (!g.hash_key.empty()) return with_hash(g.kind, g.hash_key);
      RpcRequest r;
      r.kind = g.kind;
      // The two optional arguments are treated differently: an unusable max_hops is ignored, while
      // an unknown name in `rows` fails the request.
      if (g.kind == K::GetPathTable) {
        r.max_hops = get_max_hops_arg(value);
      } else if (g.kind == K::GetTransportTables) {
        auto rows = parse_table_rows(value);
        if (!rows.ok()) return Err{std::move(rows).error()};
        r.rows = std::move(rows).value();
      }
      return r;
    }
    // Once `get` holds a text the other keys are not tried, so an unknown command is an error
    // here.
    return Err{RpcError::invalid(fmt::format("unknown get command: {}", *get))};
  }
  if (const std::string* drop = text_of("drop")) {
    if (*drop == "path") return with_hash(K::DropPath, "destination_hash");
    // The field is called destination_hash here too, though the command acts on all paths via that
    // hash.
    if (*drop == "all_via") return with_hash(K::DropAllVia, "destination_hash");
    if (*drop == "announce_queues") return plain(K::DropAnnounceQueues);
    return Err{RpcError::invalid(fmt::format("unknown drop command: {}", *drop))};
  }
  // Here the key's own value is the hash, with no separate command word. If it is not bytes, the
  // search goes on and may end in "unrecognized request".
  if (auto id = get_bytes_arg(value, "blackhole_identity")) {
    RpcRequest r;
    r.kind = K::BlackholeIdentity;
    r.hash = std::move(*id);
    // Only a float is a time; an integer counts as none.
    if (const PickleValue* u = value.find("until"); u && u->kind == PickleValue::Kind::Float)
      r.until = u->number;
    r.reason = get_string_arg(value, "reason");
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
    // with_hash looks the field up again; after the check above it will find it.
    if (*op == "used") return with_hash(K::DestinationDataUsed, "destination_hash");
    if (*op == "retain") return with_hash(K::DestinationDataRetain, "destination_hash");
    if (*op == "unretain") return with_hash(K::DestinationDataUnretain, "destination_hash");
    return Err{RpcError::invalid(fmt::format("unknown destination_data operation: {}", *op))};
  }
  if (const std::string* op = text_of("identity_data")) {
    // As with destination_data, a missing hash is reported before an unknown operation.
    if (!get_bytes_arg(value, "identity_hash"))
      return Err{RpcError::invalid("missing identity_hash")};
    if (*op == "retain") return with_hash(K::IdentityDataRetain, "identity_hash");
    if (*op == "unretain") return with_hash(K::IdentityDataUnretain, "identity_hash");
    return Err{RpcError::invalid(fmt::format("unknown identity_data operation: {}", *op))};
  }
  return Err{RpcError::invalid("unrecognized request")};
}

namespace {

using Node = std::shared_ptr<PickleValue>;

// The reader's stack holds shared nodes so that a memo entry sees the later appends to the
// container it names. A value is copied where it is placed; every copy is charged against the
// value budget and the nesting budget, so memo references that fan out cannot multiply memory.
class PickleReader {
 public:
  // Keeps only a view of the input, so the bytes must outlive the reader.
  PickleReader(std::span<const std::uint8_t> in, std::size_t max_depth, std::size_t max_values)
      : in_(in), max_depth_(max_depth), max_values_(max_values) {}

  // Executes opcodes until STOP and returns the one value left. STOP is handled here and not in
  // step(), and bytes after it are not read. Input that ends without STOP is reported as
  // truncated.
  Result<PickleValue, std::string> run() {
    while (true) {
      std::uint8_t op = 0;
      if (!take(&op, 1)) return fail("pickle data was truncated");
      if (op == '.') break;
      if (auto e = step(op); !e.empty()) return fail(e);
    }
    // More than one value, none, or a mark left open means the stream was not balanced.
    if (stack_.size() != 1 || !marks_.empty()) return fail("pickle stack is not one value at STOP");
    // Copied rather than moved out, because a memo entry may hold the same node.
    return PickleValue(*stack_.back());
  }

 private:
  using K = PickleValue::Kind;

  static Result<PickleValue, std::string> fail(const std::string& why) {
    return Err{"deserialize: " + why};
  }

  // Comparing with what is left, instead of adding n to pos_, cannot overflow. On failure nothing
  // is consumed.
  bool take(void* out, std::size_t n) {
    if (in_.size() - pos_ < n) return false;
    std::memcpy(out, in_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  template <class T>
  bool take_le(T& v) {
    // Starts at the last raw byte so that the first one ends up lowest. The sum is built unsigned
    // and cast at the end, so ff ff ff ff read as an int32 gives -1.
    std::uint8_t raw[sizeof(T)];
    if (!take(raw, sizeof(T))) return false;
    std::make_unsigned_t<T> u = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) u = static_cast<decltype(u)>((u << 8) | raw[i]);
    v = static_cast<T>(u);
    return true;
  }
  // A memo index of one byte or of four.
  bool take_index(bool one_byte, std::uint32_t& at) {
    if (!one_byte) return take_le(at);
    std::uint8_t v = 0;
    if (!take_le(v)) return false;
    at = v;
    return true;
  }
  bool take_bytes(std::uint64_t n, std::vector<std::uint8_t>& out) {
    // The length is checked against the input before memory is taken, so a stated length of 4 GB
    // in a short message allocates nothing.
    if (n > in_.size() - pos_) return false;
    out.assign(in_.begin() + static_cast<std::ptrdiff_t>(pos_),
               in_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += static_cast<std::size_t>(n);
    return true;
  }

  // Puts a new node on the stack with a fresh Cost. Entries of cost_ are not removed when a node
  // is freed, and a later node may get the same address, so assigning Cost{} here is what keeps an
  // old price off a new value.
  void push(PickleValue v) {
    stack_.push_back(std::make_shared<PickleValue>(std::move(v)));
    cost_[stack_.back().get()] = Cost{};
  }
  // What copying a value costs: its values, and how deep its containers nest.
  struct Cost {
    // Counts the value itself and all that was copied into it.
    std::size_t weight = 1;
    // Zero for a plain value or an empty container, otherwise one more than that of its deepest
    // item.
    std::size_t depth = 0;
  };
  // Charges a copy of `item` into the container `into` against the budgets.
  std::string charge(const PickleValue* into, const PickleValue* item) {
    // Call this before making the copy, as the callers do, so that one over budget is not made.
    // Example: a list of three ints has weight 4 and depth 1; placing it in an empty list adds 4
    // to copied_ and leaves the outer list with weight 5 and depth 2.
    const Cost c = cost_[item];
    copied_ += c.weight;
    if (copied_ > max_values_) return "too many values";
    Cost& t = cost_[into];
    // The weight only grows: a dict value that is later replaced stays counted.
    t.weight += c.weight;
    t.depth = std::max(t.depth, c.depth + 1);
    if (t.depth > max_depth_) return "nesting too deep";
    return {};
  }
  // Needs a value on the stack; callers check that first.
  Node pop() {
    Node n = std::move(stack_.back());
    stack_.pop_back();
    return n;
  }
  // Tells whether the top value belongs to the part opened by the last mark. Without a mark the
  // whole stack counts, so only an empty stack gives false.
  bool above_mark() const { return stack_.size() > (marks_.empty() ? 0 : marks_.back()); }
  // The values above the last mark, which is removed; nothing when there is no mark.
  std::optional<std::vector<Node>> pop_mark() {
    if (marks_.empty() || marks_.back() > stack_.size()) return std::nullopt;
    const std::size_t at = marks_.back();
    marks_.pop_back();
    // Copies shared pointers, not values, so the nodes live on after the stack is cut back.
    std::vector<Node> items(stack_.begin() + static_cast<std::ptrdiff_t>(at), stack_.end());
    stack_.resize(at);
    return items;
  }

  // Follows Python's rule for keys and set items: lists, sets and dicts do not qualify, and a
  // tuple does only if all its items do. A frozenset passes without a look inside because its
  // items were checked when it was built.
  static bool hashable(const PickleValue& v) {
    switch (v.kind) {
      case K::List:
      case K::Set:
      case K::Dict:
        return false;
      case K::Tuple:
        for (const auto& e : v.items)
          if (!hashable(e)) return false;
        return true;
      default:
        return true;
    }
  }

  // One opcode; an empty result is success.
  std::string step(std::uint8_t op) {
    if (++ops_ > in_.size()) return "too many opcodes";
    switch (op) {
      case 0x80: {  // PROTO
        std::uint8_t v = 0;
        if (!take(&v, 1)) return "pickle data was truncated";
        // Protocols up to 5 are accepted although write_pickle produces only 3. The number changes
        // nothing in how later opcodes are read.
        if (v > 5) return fmt::format("unsupported pickle protocol: {}", v);
        return {};
      }
      case 0x95: {  // FRAME: a length hint only
        std::uint64_t n = 0;
        // The length is read to get past it but is not compared with the bytes that follow.
        return take_le(n) ? std::string{} : "pickle data was truncated";
      }
      case '(':
        // A mark is no value on the stack but the stack's height at this moment.
        marks_.push_back(stack_.size());
        return {};
      case 'N':
        push(PickleValue::none());
        return {};
      case 0x88:
        push(PickleValue::of_bool(true));
        return {};
      case 0x89:
        push(PickleValue::of_bool(false));
        return {};
      case 'J': {
        // This form is signed, the one-byte and two-byte forms below are not: ff read there is
        // 255, while four ff bytes here are -1.
        std::int32_t v = 0;
        if (!take_le(v)) return "pickle data was truncated";
        push(PickleValue::of_int(v));
        return {};
      }
      case 'K': {
        std::uint8_t v = 0;
        if (!take_le(v)) return "pickle data was truncated";
        push(PickleValue::of_int(v));
        return {};
      }
      case 'M': {
        std::uint16_t v = 0;
        if (!take_le(v)) return "pickle data was truncated";
        push(PickleValue::of_int(v));
        return {};
      }
      case 0x8a:
      case 0x8b: {  // LONG1, LONG4: little-endian two's complement
        std::uint64_t n = 0;
        if (op == 0x8a) {
          std::uint8_t n1 = 0;
          if (!take_le(n1)) return "pickle data was truncated";
          n = n1;
        } else {
          std::int32_t n4 = 0;
          if (!take_le(n4)) return "pickle data was truncated";
          // Must come before the cast, which would turn a negative length into a huge one.
          if (n4 < 0) return "negative long length";
          n = static_cast<std::uint64_t>(n4);
        }
        std::vector<std::uint8_t> raw;
        if (!take_bytes(n, raw)) return "pickle data was truncated";
        push(long_value(std::move(raw)));
        return {};
      }
      case 'G': {
        std::uint8_t raw[8];
        if (!take(raw, 8)) return "pickle data was truncated";
        std::uint64_t u = 0;
        // The highest byte comes first in this opcode alone, so take_le cannot be used.
        for (auto c : raw) u = (u << 8) | c;
        push(PickleValue::of_float(std::bit_cast<double>(u)));
        return {};
      }
      case 'X':
      case 0x8c:
      case 0x8d:
      case 'C':
      case 'B':
      case 0x8e: {  // text and bytes, by the width of their length
        // 0x8c and C carry a one-byte length, X and B four bytes, 0x8d and 0x8e eight.
        std::uint64_t n = 0;
        if (op == 0x8c || op == 'C') {
          std::uint8_t v = 0;
          if (!take_le(v)) return "pickle data was truncated";
          n = v;
        } else if (op == 'X' || op == 'B') {
          std::uint32_t v = 0;
          if (!take_le(v)) return "pickle data was truncated";
          n = v;
        } else if (!take_le(n)) {
          return "pickle data was truncated";
        }
        std::vector<std::uint8_t> raw;
        if (!take_bytes(n, raw)) return "pickle data was truncated";
        // These three make bytes and take any content; the others make text and go on to the UTF-8
        // check.
        if (op == 'C' || op == 'B' || op == 0x8e) {
          push(PickleValue::of_bytes(std::move(raw)));
          return {};
        }
        std::string text(raw.begin(), raw.end());
        // Steps from character to character over the whole text, so a Str is pushed only when all
        // of it is well formed.
        for (std::size_t i = 0; i < text.size();) {
          const auto c = fenra::base::utf8_char_at(text, i);
          if (!c.well_formed) return "invalid utf-8 in a text";
          i += c.length;
        }
        push(PickleValue::of_str(std::move(text)));
        return {};
      }
      case '}':
        push(PickleValue::of_dict({}));
        return {};
      case ']':
        push(PickleValue::of_list({}));
        return {};
      case ')': {
        PickleValue t;
        t.kind = K::Tuple;
        push(std::move(t));
        return {};
      }
      // EMPTY_SET, to be filled by ADDITEMS.
      case 0x8f: {
        PickleValue t;
        t.kind = K::Set;
        push(std::move(t));
        return {};
      }
      case 't':
      case 0x91: {  // TUPLE, FROZENSET from the values above the mark
        auto items = pop_mark();
        if (!items) return "no mark on the stack";
        PickleValue t;
        t.kind = op == 't' ? K::Tuple : K::FrozenSet;
        // The node goes on the stack before its items, because charge needs its Cost entry. With
        // nothing above the mark it stays an empty tuple or frozenset.
        push(std::move(t));
        for (auto& n : *items) {
          if (op == 0x91 && !hashable(*n)) return "unhashable set item";
          if (auto e = charge(stack_.back().get(), n.get()); !e.empty()) return e;
          stack_.back()->items.push_back(*n);
        }
        return {};
      }
      case 0x85:
      case 0x86:
      case 0x87: {
        // TUPLE1 to TUPLE3 take a fixed number of values and no mark: 0x86 - 0x84 is 2.
        const std::size_t n = op - 0x84u;
        // All n values must lie above the last open mark, so that values belonging to an outer
        // container are not taken.
        if (stack_.size() < n + (marks_.empty() ? 0 : marks_.back())) return "stack underflow";
        // Held in `items` first, since cutting the stack could otherwise free the nodes.
        std::vector<Node> items(stack_.end() - static_cast<std::ptrdiff_t>(n), stack_.end());
        stack_.resize(stack_.size() - n);
        PickleValue t;
        t.kind = K::Tuple;
        push(std::move(t));
        for (auto& item : items) {
          if (auto e = charge(stack_.back().get(), item.get()); !e.empty()) return e;
          stack_.back()->items.push_back(*item);
        }
        return {};
      }
      case 'a': {  // APPEND
        // Both the value and the list below it must be there before pop() runs.
        if (stack_.size() < 2 || !above_mark()) return "stack underflow";
        Node v = pop();
        if (stack_.back()->kind != K::List) return "append to no list";
        if (auto e = charge(stack_.back().get(), v.get()); !e.empty()) return e;
        stack_.back()->items.push_back(*v);
        return {};
      }
      case 'e':
      case 0x90: {  // APPENDS, ADDITEMS
        auto items = pop_mark();
        if (!items) return "no mark on the stack";
        if (stack_.empty()) return "stack underflow";
        // The reference stays good through the loop because nothing is pushed or popped in it.
        PickleValue& target = *stack_.back();
        if (target.kind != (op == 'e' ? K::List : K::Set)) return "add items to the wrong kind";
        for (auto& n : *items) {
          if (op == 0x90 && !hashable(*n)) return "unhashable set item";
          if (auto e = charge(&target, n.get()); !e.empty()) return e;
          target.items.push_back(*n);
        }
        return {};
      }
      case 's':
      case 'u': {  // SETITEM, SETITEMS
        std::vector<Node> kv;
        if (op == 's') {
          if (stack_.size() < 3 || !above_mark()) return "stack underflow";
          Node v = pop();
          // Checked a second time because a mark may lie between the value and its key.
          if (!above_mark()) return "stack underflow";
          Node k = pop();
          kv = {k, v};
        } else {
          auto items = pop_mark();
          if (!items) return "no mark on the stack";
          // The loop below reads two entries a step, so an odd count would run past the end.
          if (items->size() % 2 != 0) return "odd number of items for SETITEMS";
          kv = std::move(*items);
        }
        if (stack_.empty() || stack_.back()->kind != K::Dict) return "set items on no dict";
        PickleValue& d = *stack_.back();
        for (std::size_t i = 0; i < kv.size(); i += 2) {
          if (!hashable(*kv[i])) return "unhashable dict key";
          if (auto e = charge(&d, kv[i].get()); !e.empty()) return e;
          // The key and the value are each charged for themselves, before dict_set copies either.
          if (auto e = charge(&d, kv[i + 1].get()); !e.empty()) return e;
          dict_set(d, *kv[i], *kv[i + 1]);
        }
        return {};
      }
      case 0x94:  // MEMOIZE
        if (stack_.empty()) return "memoize on an empty stack";
        // Takes the next free index, which is the current size of memo_.
        memo_.push_back(stack_.back());
        return {};
      case 'q':
      case 'r': {  // BINPUT, LONG_BINPUT
        std::uint32_t at = 0;
        if (!take_index(op == 'q', at)) return "pickle data was truncated";
        if (stack_.empty()) return "memoize on an empty stack";
        // A new index must be the next one, an older index is overwritten. With two entries, 2
        // appends, 0 replaces and 5 is an error. That keeps memo_ without gaps and no larger than
        // the number of memo opcodes.
        if (at > memo_.size()) return "memo index out of order";
        if (at == memo_.size())
          memo_.push_back(stack_.back());
        else
          memo_[at] = stack_.back();
        return {};
      }
      case 'h':
      case 'j': {  // BINGET, LONG_BINGET
        std::uint32_t at = 0;
        if (!take_index(op == 'h', at)) return "pickle data was truncated";
        if (at >= memo_.size()) return fmt::format("memo value not found at index {}", at);
        // Pushes the shared node itself, not through push(), so the cost it has gathered stays in
        // force and later appends show up in the memo too.
        stack_.push_back(memo_[at]);
        return {};
      }
      case '0':
        // A value below the open mark may not be dropped.
        if (!above_mark()) return "stack underflow";
        stack_.pop_back();
        return {};
      case '1':
        // POP_MARK: the values taken off are simply let go.
        if (!pop_mark()) return "no mark on the stack";
        return {};
      default:
        // Opcodes that look up globals or call something, such as GLOBAL and REDUCE, end here, so
        // a stream can only build plain data.
        return fmt::format("opcode 0x{:02x} is not allowed", op);
    }
  }

  // Up to eight bytes become an Int, and no bytes at all give 0. Longer input stays a BigInt in
  // its little-endian order, even if the number itself is small.
  static PickleValue long_value(std::vector<std::uint8_t> raw) {
    if (raw.size() <= 8) {
      std::uint64_t u = 0;
      for (std::size_t i = raw.size(); i-- > 0;) u = (u << 8) | raw[i];
      // A set top bit means a negative number: 80 becomes -128, while 80 00 is 128. Eight bytes
      // are left out because they fill the integer already and a shift by 64 is undefined.
      if (!raw.empty() && raw.size() < 8 && (raw.back() & 0x80))
        u |= ~std::uint64_t{0} << (8 * raw.size());  // sign-extend
      return PickleValue::of_int(static_cast<std::int64_t>(u));
    }
    PickleValue v;
    v.kind = K::BigInt;
    v.big = std::move(raw);
    return v;
  }

  std::span<const std::uint8_t> in_;
  // Stays at or below in_.size(), since both take functions check before they advance; their
  // subtractions rely on that.
  std::size_t pos_ = 0;
  std::size_t ops_ = 0;
  std::size_t max_depth_;
  std::size_t max_values_;
  std::vector<Node> stack_;
  // Stack heights, the innermost open mark last.
  std::vector<std::size_t> marks_;
  std::vector<Node> memo_;
  // Keyed by node address; entries outlive their nodes until push() writes over them.
  std::unordered_map<const PickleValue*, Cost> cost_;
  // Summed over the whole stream and not lowered when a value is popped.
  std::size_t copied_ = 0;
};

}  // namespace

}  // namespace bravindle::driver

namespace bravindle::driver {

// The reader lives for this one call, and the value returned owns its data, so the input need not
// be kept.
Result<PickleValue, std::string> read_pickle(std::span<const std::uint8_t> bytes,
                                             std::size_t max_depth, std::size_t max_values) {
  return PickleReader(bytes, max_depth, max_values).run();
}

// Returns the encoding along with the request so that the answer can be written in the same form.
// A broken pickle gives an error of kind Pickle; the other failures go through RpcError::invalid.
Result<std::pair<RpcRequest, RequestEncoding>, RpcError> decode_request(
    std::span<const std::uint8_t> message) {
  PickleValue value;
  RequestEncoding encoding = RequestEncoding::Msgpack;
  // 0x80 is the PROTO opcode that starts a pickle from protocol 2 on. In MessagePack the same byte
  // is an empty map, which could not hold a request, so no usable message is misread. An empty
  // message takes the MessagePack branch.
  if (!message.empty() && message[0] == 0x80) {
    auto p = read_pickle(message);
    if (!p.ok()) return Err{RpcError{RpcError::Kind::Pickle, std::move(p).error()}};
    value = std::move(p).value();
    encoding = RequestEncoding::Pickle;
  } else {
    std::size_t cursor = 0;
    // Bytes after the first whole value are not looked at.
    auto m = read_msgpack_value(message, cursor, 1024);
    if (!m.ok())
      return Err{RpcError::invalid(fmt::format("msgpack decode: {}", m.error().display()))};
    auto c = msgpack_to_pickle_value(m.value());
    if (!c.ok()) return Err{std::move(c).error()};
    value = std::move(c).value();
  }
  auto r = request_from_value(value);
  if (!r.ok()) return Err{std::move(r).error()};
  return std::pair{std::move(r).value(), encoding};
}

}  // namespace bravindle::driver
