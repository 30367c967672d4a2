/*
 * Answers one management request in two stages. answer() picks a case by the request's kind, reads
 * or changes the node core there and yields a PickleValue. dispatch_request then encodes that
 * value in the form asked for, either through write_pickle or through to_msgpack_value and the
 * MessagePack writer. Both encoders walk the value recursively and stop at the first part they
 * cannot carry. Since encoding comes last, a change made by a drop or a block already stands if
 * the encoding fails.
 */
#include "management_dispatch.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "bravindle/core/transport.hpp"
#include "bravindle/driver/discovery.hpp"
#include "bravindle/driver/registration.hpp"

namespace bravindle::driver {
namespace {

using K = RpcRequest::Kind;
using PK = PickleValue::Kind;

// The debug form a conversion failure names.
std::string pickle_debug(const PickleValue& v) {
  // Calls back into pickle_debug for each item, so nested containers print in full: a list of 1
  // and None gives List([Int(1), None]).
  auto list = [](std::string_view name, const std::vector<PickleValue>& items) {
    std::string out(name);
    out += "([";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + pickle_debug(items[i]);
    return out + "])";
  };
  switch (v.kind) {
    case PK::None:
      return "None";
    case PK::Bool:
      return fmt::format("Bool({})", v.boolean);
    case PK::Int:
      return fmt::format("Int({})", v.integer);
    case PK::BigInt:  // most significant byte first
      // The bytes are held lowest first, hence the reverse walk: 01 02 prints as 0x0201.
      return fmt::format("BigInt(0x{:02x})", fmt::join(v.big.rbegin(), v.big.rend(), ""));
    case PK::Float:
      return fmt::format("Float({})", v.number);
    case PK::Bytes:
      return fmt::format("Bytes({:02x})", fmt::join(v.bytes, ""));
    case PK::Str:
      return fmt::format("Str(\"{}\")", v.text);
    case PK::List:
      return list("List", v.items);
    case PK::Tuple:
      return list("Tuple", v.items);
    case PK::Set:
      return list("Set", v.items);
    case PK::FrozenSet:
      return list("FrozenSet", v.items);
    case PK::Dict: {
      std::string out = "Dict({";
      for (std::size_t i = 0; i < v.dict.size(); ++i) {
        // Pairs print as key: value in the order the dict holds them.
        out += (i ? ", " : "") + pickle_debug(v.dict[i].first) + ": " +
               pickle_debug(v.dict[i].second);
      }
      return out + "})";
    }
  }
  return "?";
}

// --- the pickle writer -----------------------------------------------------------------------

class PickleWriter {
 public:
  PickleWriter() { out_.reserve(128); }

  // Appends the opcodes for one value, calling itself for the parts of a container. No result
  // means success, a text is the reason for failure. After a failure out_ holds half a stream, so
  // the caller must drop it, as write_pickle does by returning before take().
  std::optional<std::string> write(const PickleValue& v) {
    switch (v.kind) {
      case PK::None:
        op(0x4e);  // NONE
        return std::nullopt;
      case PK::Bool:
        op(v.boolean ? 0x88 : 0x89);  // NEWTRUE, NEWFALSE
        return std::nullopt;
      case PK::Int:
        write_int(v.integer);
        return std::nullopt;
      case PK::BigInt:
        // The bytes go out as they are held, so `big` must already be little-endian two's
        // complement.
        return write_long(v.big);
      case PK::Float: {
        op(0x47);  // BINFLOAT, big-endian
        const auto bits = std::bit_cast<std::uint64_t>(v.number);
        // The shift runs from 56 down to 0 to put the highest byte first: 1.0 is written as 3f f0
        // and six zero bytes. The integer and length fields go the other way round.
        for (int i = 7; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
        return std::nullopt;
      }
      case PK::Bytes:
        // One length byte reaches 255, so 256 bytes of data is the first size to take the
        // four-byte length, 00 01 00 00.
        if (v.bytes.size() < 256) {
          op(0x43);  // SHORT_BINBYTES
          out_.push_back(static_cast<std::uint8_t>(v.bytes.size()));
        } else {
          if (v.bytes.size() > 0xffffffffu) return "bytes object too large for protocol 3";
          op(0x42);  // BINBYTES
          le32(static_cast<std::uint32_t>(v.bytes.size()));
        }
        out_.insert(out_.end(), v.bytes.begin(), v.bytes.end());
        return std::nullopt;
      case PK::Str:
        if (v.text.size() > 0xffffffffu) return "string too large for protocol 3";
        // Protocol 3 has no text opcode with a shorter length, so even a six-byte text carries 06
        // 00 00 00. The length counts UTF-8 bytes, not characters.
        op(0x58);  // BINUNICODE
        le32(static_cast<std::uint32_t>(v.text.size()));
        out_.insert(out_.end(), v.text.begin(), v.text.end());
        return std::nullopt;
      case PK::List:
        // The empty list has to be on the stack first, because APPENDS adds the values above the
        // mark to the list just below it.
        op(0x5d);  // EMPTY_LIST
        return items(v.items, 0x65);  // APPENDS
      case PK::Tuple:
        if (v.items.empty()) {
          op(0x29);  // EMPTY_TUPLE
          return std::nullopt;
        }
        // A tuple cannot be added to once it exists, so its items come first and TUPLE gathers
        // everything above the mark.
        op(0x28);  // MARK
        for (const auto& item : v.items) {
          if (auto e = write(item)) return e;
        }
        op(0x74);  // TUPLE
        return std::nullopt;
      case PK::Set:
      case PK::FrozenSet:
        // Protocol 3 has no set opcodes; a set would need a global lookup to rebuild.
        return fmt::format("{} has no protocol 3 form without a global",
                           v.kind == PK::Set ? "set" : "frozenset");
      case PK::Dict:
        op(0x7d);  // EMPTY_DICT
        // EMPTY_DICT alone is already the whole value, so no mark is opened.
        if (v.dict.empty()) return std::nullopt;
        op(0x28);  // MARK
        // Keys and values alternate above the mark; SETITEMS pairs them up again, so each key must
        // be followed directly by its value.
        for (const auto& [key, value] : v.dict) {
          if (auto e = write(key)) return e;
          if (auto e = write(value)) return e;
        }
        op(0x75);  // SETITEMS
        return std::nullopt;
    }
    return "unknown value kind";
  }

  // Gives the buffer away, so it is called once, after the last opcode.
  std::vector<std::uint8_t> take() { return std::move(out_); }
  // Public because write_pickle puts the PROTO and STOP opcodes around the value itself.
  void op(std::uint8_t code) { out_.push_back(code); }

 private:
  // Lowest byte first: 258 becomes 02 01 00 00.
  void le32(std::uint32_t n) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  // Writes the part after the opcode for an empty container. With no items it writes nothing,
  // since that opcode has already made the value.
  std::optional<std::string> items(const std::vector<PickleValue>& list, std::uint8_t closing) {
    if (list.empty()) return std::nullopt;
    op(0x28);  // MARK
    for (const auto& item : list) {
      if (auto e = write(item)) return e;
    }
    op(closing);
    return std::nullopt;
  }
  // Takes the narrowest opcode that holds the number. BININT1 and BININT2 are unsigned, so a
  // negative number needs at least BININT: 200 is 4b c8, 300 is 4d 2c 01, and -1 is 4a with four
  // ff bytes.
  void write_int(std::int64_t n) {
    if (n >= 0 && n < 0x100) {
      op(0x4b);  // BININT1
      out_.push_back(static_cast<std::uint8_t>(n));
    } else if (n >= 0 && n < 0x10000) {
      op(0x4d);  // BININT2
      out_.push_back(static_cast<std::uint8_t>(n));
      out_.push_back(static_cast<std::uint8_t>(n >> 8));
    } else if (n >= INT32_MIN && n <= INT32_MAX) {
      op(0x4a);  // BININT
      le32(static_cast<std::uint32_t>(static_cast<std::int32_t>(n)));
    } else {
      // LONG1: the shortest two's-complement little-endian form.
      std::vector<std::uint8_t> le;
      auto u = static_cast<std::uint64_t>(n);
      for (int i = 0; i < 8; ++i) le.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
      // At least one byte must stay to carry the sign.
      while (le.size() > 1) {
        const std::uint8_t top = le.back(), next = le[le.size() - 2];
        // The top byte may go only if the byte below it already shows the same sign. For
        // 2147483648 the bytes are 00 00 00 80 and four zeros; three zeros are dropped and the
        // fourth stays, because a leading 80 would read back as negative.
        if ((top == 0x00 && (next & 0x80) == 0) || (top == 0xff && (next & 0x80) != 0)) {
          le.pop_back();
        } else {
          break;
        }
      }
      (void)write_long(le);
    }
  }
  // Writes the bytes behind a length without shortening them. It fails only for a length above
  // 0x7fffffff, so write_int, which passes at most eight bytes, can ignore the result.
  std::optional<std::string> write_long(const std::vector<std::uint8_t>& le) {
    if (le.size() < 256) {
      op(0x8a);  // LONG1
      out_.push_back(static_cast<std::uint8_t>(le.size()));
    } else {
      // LONG4 reads its length as a signed number, so the limit is half that of the other
      // four-byte lengths.
      if (le.size() > 0x7fffffffu) return "integer too large to pickle";
      op(0x8b);  // LONG4
      le32(static_cast<std::uint32_t>(le.size()));
    }
    out_.insert(out_.end(), le.begin(), le.end());
    return std::nullopt;
  }

  std::vector<std::uint8_t> out_;
};

// --- the answers ---------------------------------------------------------------------------

// Whether a request's hash argument is long enough to be looked up.
std::optional<Hash16> hash_of(const RpcRequest& request) {
  return management_hash_parameter(request.hash);
}

// Keys each block by the identity's hash and describes it by source, end and reason; a block
// without a reason is given None there.
PickleValue blackholed_identities(const TransportEngine& engine) {
  std::vector<std::pair<PickleValue, PickleValue>> out;
  for (const auto& [identity, entry] : engine.blackholed_identities) {
    out.emplace_back(
        detail::bytes_value(identity),
        build_dict_value({
            {PickleValue::of_str("source"), detail::bytes_value(entry.source)},
            {PickleValue::of_str("until"), detail::opt_float(entry.until)},
            {PickleValue::of_str("reason"),
             entry.reason ? PickleValue::of_str(*entry.reason) : PickleValue::none()},
        }));
  }
  return build_dict_value(std::move(out));
}

// Retains, or marks used at `now`, every cached destination announced by the identity.
bool set_identity_usage(TransportEngine& engine, const Hash16& identity,
                        DestinationUsage usage) {
  // Matches are gathered before the first one is changed, so the walk over the cache is over when
  // set_destination_usage starts to work on the engine.
  std::vector<DestinationHash> matched;
  for (const auto& [d, cached] : engine.announce_cache.entries()) {
    // A destination for which no announced identity is found is passed over.
    const auto announced = announced_identity_hash(engine, d);
    if (announced && *announced == identity) matched.push_back(d);
  }
  for (const auto& d : matched) set_destination_usage(engine, d, usage);
  // True says that a cached destination matched, not what the change did to it.
  return !matched.empty();
}

// What the request reads besides the core.
struct Inputs {
  // Apart from peer_sum these are references to what the caller of dispatch_request owns, so an
  // Inputs must not outlive that call. It is filled by position there, so the order of the fields
  // matters.
  const ClockOrigin& clock_origin;
  detail::TrafficRegistry& live;
  interfaces::NodeCore& registry;
  std::uint64_t peer_sum;
  const KnownDestinations& known;
  const std::optional<std::string>& storage_path;
};

// The stored discovered-interface records, as of the wall clock now; none without storage.
PickleValue discovered_table(const std::optional<std::string>& storage_path) {
  // Without storage the answer is an empty list, not an error and not None.
  if (!storage_path) return PickleValue::of_list({});
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 counts as zero. The same `now`, in seconds (1500000000 ns is 1.5),
  // serves both to pick the records and to build the table, so the two cannot disagree.
  const double now = ns < 0 ? 0.0 : static_cast<double>(ns) / 1e9;
  return build_discovered_table(discovered_interfaces(*storage_path, now), now);
}

PickleValue lowest_bitrate_value(const std::optional<std::uint64_t>& b) {
  return b ? count_value(*b) : PickleValue::none();
}

// Carries out the request and returns its answer as a value. A hash that cannot be used is not an
// error here: the cases that need one answer None, false, zero, "unknown" or a default time
// instead. A kind without a case ends in the error at the bottom.
Result<PickleValue, RpcError> answer(const RpcRequest& request, StdNodeCore& core,
                                     const Inputs& in) {
  TransportEngine& engine = core.transport;
  const std::optional<Hash16> hash = hash_of(request);
  // Reads *hash without a check, so each use must stand behind a test of `hash`, as an early
  // return, a conditional or the left side of &&.
  const auto dest = [&] { return DestinationHash{*hash}; };
  switch (request.kind) {
    case K::GetInterfaceStats:
      return build_interface_stats(core, in.clock_origin, in.live, in.registry, in.peer_sum);
    case K::GetLowestInterfaceBitrate:
      return lowest_bitrate_value(lowest_interface_bitrate(core, in.live, in.registry));
    case K::GetMediumPathTimeout: {
      const auto b = lowest_interface_bitrate(core, in.live, in.registry);
      // With no bitrate known, or one of zero, the answer is 0.0 and not the 6.0 the formula
      // starts from.
      if (!b || *b < 1) return PickleValue::of_float(0.0);
      // A bitrate of 1000 gives 4000 / 1000 * 2 + 6 = 14.0. Rates from 1 to 4 count as 5, which
      // caps the result at 1606.0.
      return PickleValue::of_float(4000.0 / static_cast<double>(std::max<std::uint64_t>(*b, 5)) *
                                       2 +
                                   6.0);
    }
    case K::GetLinkTable:
      return build_link_table(core);
    case K::GetPathTable:
      return build_path_table(core, in.clock_origin, request.max_hops);
    case K::GetIdentityTable:
      return build_identity_table(core, in.clock_origin);
    case K::GetRateTable:
      return build_rate_table(core, in.clock_origin);
    case K::GetTransportTables:
      return build_transport_tables(core, in.clock_origin, in.known, request.rows);
    case K::GetLinkCount:
      return PickleValue::of_int(static_cast<std::int64_t>(engine.link_table.size()));
    case K::GetActiveLinkCount: {
      std::int64_t validated = 0;
      // Counts only the validated entries, so the result can be lower than that of GetLinkCount,
      // which takes them all.
      for (const auto& [id, seq_entry] : engine.link_table.entries()) {
        validated += seq_entry.second.validated ? 1 : 0;
      }
      return PickleValue::of_int(validated);
    }
    case K::GetNextHop: {
      if (!hash) return PickleValue::none();
      const PathEntry* path = engine.path_table.get(dest());
      if (path == nullptr) return PickleValue::none();
      // A path without a next hop of its own answers with the hash that was asked about.
      return detail::bytes_value(path->next_hop.value_or(*hash));
    }
    case K::GetNextHopIfName: {
      const PathEntry* path = hash ? engine.path_table.get(dest()) : nullptr;
      // The same word covers an unusable hash, an unknown path and, below, an interface without a
      // name.
      if (path == nullptr) return PickleValue::of_str("unknown");
      const auto name = engine.interface_names.find(path->interface);
      return PickleValue::of_str(name == engine.interface_names.end() ? "unknown" : name->second);
    }
    case K::GetFirstHopTimeout: {
      const auto bitrate = hash ? next_hop_bitrate(core, dest()) : std::nullopt;
      // The test for zero also keeps the division below away from it.
      if (!bitrate || *bitrate == 0) return PickleValue::of_float(6.0);
      // A bitrate of 1000 gives 8 / 1000 * 500 + 6 = 10.0.
      return PickleValue::of_float(8.0 / static_cast<double>(*bitrate) * 500.0 + 6.0);
    }
    case K::GetPacketRssi:
    case K::GetPacketSnr:
    case K::GetPacketQ:
      // No per-packet radio statistics are kept.
      return PickleValue::none();
    case K::GetBlackholedIdentities:
      return blackholed_identities(engine);
    case K::IsBlackholed:
      return PickleValue::of_bool(hash && engine.blackholed_identities.contains(*hash));
    case K::DropPath:
      // False stands both for an unusable hash and for a drop_path that returned nothing.
      return PickleValue::of_bool(hash && drop_path(engine, dest()).has_value());
    case K::DropAllVia:
      // The hash goes on as a plain Hash16 and not through dest(), although the request field it
      // came from is called destination_hash.
      return PickleValue::of_int(hash ? static_cast<std::int64_t>(drop_all_via(engine, *hash)) : 0);
    case K::DropAnnounceQueues:
      return PickleValue::of_bool(true);
    case K::BlackholeIdentity:
      if (!hash) return PickleValue::of_bool(false);
      // A second block of one identity replaces the first, reason and end included.
      engine.blackholed_identities.insert_or_assign(
          *hash, BlackholeEntry{request.until, request.reason,
                                engine.settings.transport_identity_hash});
      // Must follow the insert: the call gets only the engine, so it can learn of the new block
      // only from the table.
      drop_blackholed_paths(engine);
      return PickleValue::of_bool(true);
    case K::UnblackholeIdentity:
      if (!hash) return PickleValue::of_bool(false);
      // Three answers are told apart: true when the block was lifted, None when
      // unblackhole_identity reports false, and false for an unusable hash.
      return unblackhole_identity(engine, *hash) ? PickleValue::of_bool(true)
                                                 : PickleValue::none();
    case K::DestinationDataUsed:
      return PickleValue::of_bool(hash &&
                                  mark_cached_destination_used(engine, dest(), engine.now_ms()));
    case K::DestinationDataRetain:
      return PickleValue::of_bool(hash && retain_destination(engine, dest()));
    case K::DestinationDataUnretain:
      return PickleValue::of_bool(hash && unretain_destination(engine, dest(), engine.now_ms()));
    case K::IdentityDataRetain:
      return PickleValue::of_bool(hash && set_identity_usage(engine, *hash, {true, 0}));
    case K::IdentityDataUnretain: {
      if (!hash) return PickleValue::of_bool(false);
      // The clock is read once, so all destinations matched by this identity get the same time.
      const std::uint64_t now = engine.now_ms();
      return PickleValue::of_bool(set_identity_usage(engine, *hash, {false, now}));
    }
    case K::GetDiscoveredInterfaces:
      return discovered_table(in.storage_path);
    default:
      break;
  }
  return Err{RpcError::invalid(
      fmt::format("request not served by this node: {}", request.debug()))};
}

}  // namespace

// Puts the framing around the value: None alone becomes 80 03 4e 2e.
Result<std::vector<std::uint8_t>, std::string> write_pickle(const PickleValue& value) {
  PickleWriter w;
  w.op(0x80);  // PROTO
  w.op(0x03);
  if (auto e = w.write(value)) return Err{std::move(*e)};
  w.op(0x2e);  // STOP
  return w.take();
}

// Lists and tuples both become arrays, so the receiver can no longer tell them apart.
Result<MsgpackValue, std::string> to_msgpack_value(const PickleValue& v) {
  switch (v.kind) {
    case PK::None:
      return MsgpackValue::nil();
    case PK::Bool:
      return MsgpackValue::of_bool(v.boolean);
    case PK::Int:
      return MsgpackValue::of_int(v.integer);
    case PK::Float:
      return MsgpackValue::of_f64(v.number);
    case PK::Bytes:
      return MsgpackValue::of_binary(v.bytes);
    case PK::Str:
      return MsgpackValue::of_string(v.text);
    case PK::List:
    case PK::Tuple: {
      std::vector<MsgpackValue> items;
      items.reserve(v.items.size());
      for (const auto& item : v.items) {
        auto m = to_msgpack_value(item);
        // The inner error goes up unchanged, so the text names the value that failed and not the
        // containers around it.
        if (!m.ok()) return m;
        items.push_back(std::move(m).value());
      }
      return MsgpackValue::of_array(std::move(items));
    }
    case PK::Dict: {
      std::vector<std::pair<MsgpackValue, MsgpackValue>> entries;
      entries.reserve(v.dict.size());
      for (const auto& [key, value] : v.dict) {
        // These are the same four kinds that key_to_pickle_value accepts in a request, so keys
        // follow one rule in both directions.
        if (key.kind != PK::Bool && key.kind != PK::Int && key.kind != PK::Bytes &&
            key.kind != PK::Str) {
          return Err{fmt::format("unsupported msgpack map key: {}", pickle_debug(key))};
        }
        auto k = to_msgpack_value(key);
        if (!k.ok()) return k;
        auto m = to_msgpack_value(value);
        if (!m.ok()) return m;
        entries.emplace_back(std::move(k).value(), std::move(m).value());
      }
      return MsgpackValue::of_map(std::move(entries));
    }
    // Named here instead of left to a default, so that a compiler's switch warning can point out a
    // kind added later.
    case PK::BigInt:
    case PK::Set:
    case PK::FrozenSet:
      break;
  }
  return Err{fmt::format("cannot msgpack-encode response value: {}", pickle_debug(v))};
}

Result<std::vector<std::uint8_t>, RpcError> dispatch_request(
    const RpcRequest& request, StdNodeCore& core, const ClockOrigin& clock_origin,
    detail::TrafficRegistry& live, interfaces::NodeCore& registry, std::uint64_t peer_sum,
    const std::optional<std::string>& storage_path, RequestEncoding encoding,
    const KnownDestinations& known) {
  auto value =
      answer(request, core, Inputs{clock_origin, live, registry, peer_sum, known, storage_path});
  // Errors from answer() pass through as they are; only failures of the pickle writer below get
  // the Pickle kind.
  if (!value.ok()) return Err{std::move(value).error()};
  if (encoding == RequestEncoding::Pickle) {
    auto bytes = write_pickle(value.value());
    if (!bytes.ok()) {
      return Err{RpcError{RpcError::Kind::Pickle, fmt::format("serialize: {}", bytes.error())}};
    }
    return std::move(bytes).value();
  }
  auto m = to_msgpack_value(value.value());
  if (!m.ok()) return Err{RpcError::invalid(std::move(m).error())};
  std::vector<std::uint8_t> out;
  write_msgpack_value(out, m.value());
  return out;
}

}  // namespace bravindle::driver
