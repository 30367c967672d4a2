#pragma once

// The requests of the management socket: the value model both request forms are read into
// (pickled dictionaries from Python clients, the same dictionaries as MessagePack from others),
// the MessagePack conversion into it and the reading of one request from a dictionary.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bravindle/core/msgpack.hpp"
#include "bravindle/core/result.hpp"

namespace bravindle::driver {

// One value of the pickle value model. Dict keys are ordered values (none, bool, integers,
// float, bytes, str, tuple, frozenset); a dict holds each key once, in insertion order.
struct PickleValue {
  enum class Kind : std::uint8_t {
    None,
    Bool,
    Int,
    BigInt,
    Float,
    Bytes,
    Str,
    List,
    Tuple,
    Set,
    FrozenSet,
    Dict
  };
  Kind kind = Kind::None;
  bool boolean = false;
  std::int64_t integer = 0;
  // BigInt: the two's-complement little-endian bytes of a number beyond 64 bits.
  std::vector<std::uint8_t> big;
  double number = 0;
  std::vector<std::uint8_t> bytes;
  std::string text;                // Str, UTF-8
  std::vector<PickleValue> items;  // List, Tuple, Set, FrozenSet
  std::vector<std::pair<PickleValue, PickleValue>> dict;

  static PickleValue none() { return {}; }
  static PickleValue of_bool(bool v);
  static PickleValue of_int(std::int64_t v);
  static PickleValue of_float(double v);
  static PickleValue of_bytes(std::vector<std::uint8_t> v);
  static PickleValue of_str(std::string v);
  static PickleValue of_list(std::vector<PickleValue> v);
  // Pairs in order; a key met again replaces the earlier value where it stands.
  static PickleValue of_dict(std::vector<std::pair<PickleValue, PickleValue>> pairs);

  // The value under a text key of a dict, or nothing (also for a value that is no dict).
  const PickleValue* find(std::string_view key) const;

  bool operator==(const PickleValue&) const = default;
};

// The error of one management connection.
struct RpcError {
  enum class Kind : std::uint8_t { Io, AuthenticationFailed, InvalidMessage, Pickle };
  Kind kind = Kind::InvalidMessage;
  std::string text;  // the stream's text, the invalid-message text or the pickle text

  static RpcError invalid(std::string text) { return {Kind::InvalidMessage, std::move(text)}; }
  // "I/O error: {}", "authentication failed", "invalid message format: {}", "pickle error: {}".
  std::string display() const;

  bool operator==(const RpcError&) const = default;
};

// How the request arrived, and so how its answer goes back.
enum class RequestEncoding : std::uint8_t { Pickle, Msgpack };
std::string_view request_encoding_name(RequestEncoding e);  // "Pickle", "Msgpack"

// The 29 management requests; a request carries only the fields its kind names.
struct RpcRequest {
  enum class Kind : std::uint8_t {
    GetInterfaceStats,
    GetLinkCount,
    GetLinkTable,
    GetPathTable,        // max_hops
    GetTransportTables,  // rows
    GetIdentityTable,
    GetDiscoveredInterfaces,
    GetRateTable,
    GetNextHop,          // destination_hash
    GetNextHopIfName,    // destination_hash
    GetFirstHopTimeout,  // destination_hash
    GetPacketRssi,       // packet_hash
    GetPacketSnr,        // packet_hash
    GetPacketQ,          // packet_hash
    GetLowestInterfaceBitrate,
    GetMediumPathTimeout,
    GetActiveLinkCount,
    GetBlackholedIdentities,
    IsBlackholed,  // identity_hash
    DropPath,      // destination_hash
    DropAllVia,    // destination_hash
    DropAnnounceQueues,
    BlackholeIdentity,        // identity_hash, until, reason
    UnblackholeIdentity,      // identity_hash
    DestinationDataUsed,      // destination_hash
    DestinationDataRetain,    // destination_hash
    DestinationDataUnretain,  // destination_hash
    IdentityDataRetain,       // identity_hash
    IdentityDataUnretain,     // identity_hash
  };
  Kind kind = Kind::GetInterfaceStats;
  // The destination, packet or identity hash as received, of whatever length.
  std::vector<std::uint8_t> hash;
  std::optional<std::int64_t> max_hops;
  std::vector<std::string> rows;
  std::optional<double> until;
  std::optional<std::string> reason;

  // The request log's form: the variant name and its fields in braces, e.g.
  // `GetPathTable { max_hops: Some(3) }`.
  std::string debug() const;

  bool operator==(const RpcRequest&) const = default;
};

// The MessagePack value in the pickle value model; every failure is an invalid message.
Result<PickleValue, RpcError> msgpack_to_pickle_value(const MsgpackValue& value);

// The bytes under a text key of a dict, or nothing when absent or of another kind.
std::optional<std::vector<std::uint8_t>> get_bytes_arg(const PickleValue& dict,
                                                       std::string_view key);

// The text under a text key of a dict, or nothing when absent or of another kind.
std::optional<std::string> get_string_arg(const PickleValue& dict, std::string_view key);
// "max_hops" when it is a 64-bit integer; a float, a big integer or any other kind is nothing.
std::optional<std::int64_t> get_max_hops_arg(const PickleValue& dict);

// "rows" of a transport-table request: the known table names in order of first appearance;
// absent or not a list gives none.
Result<std::vector<std::string>, RpcError> parse_table_rows(const PickleValue& dict);

// One request read from a decoded request value.
Result<RpcRequest, RpcError> request_from_value(const PickleValue& value);

}  // namespace bravindle::driver

namespace bravindle::driver {

// Reads a pickle into the value model and nothing else: an opcode that would look up, build or
// call an object is refused, as are more than `max_depth` nested containers and a result of more
// than `max_values` values. The error text starts "deserialize: ".
Result<PickleValue, std::string> read_pickle(std::span<const std::uint8_t> bytes,
                                             std::size_t max_depth = 64,
                                             std::size_t max_values = 65536);

// One request message: a pickle (first byte 0x80) or else MessagePack, and the form it came in.
Result<std::pair<RpcRequest, RequestEncoding>, RpcError> decode_request(
    std::span<const std::uint8_t> message);

}  // namespace bravindle::driver
