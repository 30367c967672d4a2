#include "bravindle/driver/management_request.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace bravindle::driver {
namespace {

using P = PickleValue;
using M = MsgpackValue;
using K = RpcRequest::Kind;

std::vector<std::uint8_t> b(std::initializer_list<std::uint8_t> v) { return v; }
P s(std::string v) { return P::of_str(std::move(v)); }
P dict(std::vector<std::pair<std::string, P>> pairs) {
  std::vector<std::pair<P, P>> out;
  for (auto& [k, v] : pairs) out.emplace_back(s(k), std::move(v));
  return P::of_dict(std::move(out));
}
std::string failure(const P& v) {
  auto r = request_from_value(v);
  return r.ok() ? "(accepted: " + r.value().debug() + ")" : r.error().display();
}

// Each row: a request dictionary and the debug form of the request read from it.
TEST(ManagementRequest, DictionariesReadAsTheirRequests) {
  const P h = P::of_bytes(b({0xab, 0xcd, 0xef}));  // any length is taken here
  const std::vector<std::pair<P, std::string>> cases = {
      {dict({{"get", s("interface_stats")}}), "GetInterfaceStats"},
      {dict({{"get", s("link_count")}}), "GetLinkCount"},
      {dict({{"get", s("link_table")}}), "GetLinkTable"},
      {dict({{"get", s("path_table")}, {"max_hops", P::of_int(-2)}}),
       "GetPathTable { max_hops: Some(-2) }"},
      {dict({{"get", s("path_table")}, {"max_hops", P::of_float(3.0)}}),
       "GetPathTable { max_hops: None }"},
      {dict({{"get", s("transport_tables")},
             {"rows", P::of_list({s("path_table"), s("tunnels"), s("path_table")})}}),
       "GetTransportTables { rows: [\"path_table\", \"tunnels\"] }"},
      {dict({{"get", s("transport_tables")}, {"rows", s("tunnels")}}),
       "GetTransportTables { rows: [] }"},
      {dict({{"get", s("identities")}}), "GetIdentityTable"},
      {dict({{"get", s("discovered_interfaces")}}), "GetDiscoveredInterfaces"},
      {dict({{"get", s("rate_table")}}), "GetRateTable"},
      {dict({{"get", s("next_hop")}, {"destination_hash", h}}),
       "GetNextHop { destination_hash: abcdef }"},
      {dict({{"get", s("next_hop_if_name")}, {"destination_hash", h}}),
       "GetNextHopIfName { destination_hash: abcdef }"},
      {dict({{"get", s("first_hop_timeout")}, {"destination_hash", h}}),
       "GetFirstHopTimeout { destination_hash: abcdef }"},
      {dict({{"get", s("packet_rssi")}, {"packet_hash", h}}),
       "GetPacketRssi { packet_hash: abcdef }"},
      {dict({{"get", s("packet_snr")}, {"packet_hash", h}}),
       "GetPacketSnr { packet_hash: abcdef }"},
      {dict({{"get", s("packet_q")}, {"packet_hash", h}}), "GetPacketQ { packet_hash: abcdef }"},
      {dict({{"get", s("lowest_interface_bitrate")}}), "GetLowestInterfaceBitrate"},
      {dict({{"get", s("medium_path_timeout")}}), "GetMediumPathTimeout"},
      {dict({{"get", s("active_link_count")}}), "GetActiveLinkCount"},
      {dict({{"get", s("blackholed_identities")}}), "GetBlackholedIdentities"},
      {dict({{"get", s("is_blackholed")}, {"identity_hash", h}}),
       "IsBlackholed { identity_hash: abcdef }"},
      // A get request is a get request whatever else the dictionary holds.
      {dict({{"drop", s("path")}, {"get", s("link_count")}}), "GetLinkCount"},
      {dict({{"drop", s("path")}, {"destination_hash", h}}),
       "DropPath { destination_hash: abcdef }"},
      {dict({{"drop", s("all_via")}, {"destination_hash", h}}),
       "DropAllVia { destination_hash: abcdef }"},
      {dict({{"drop", s("announce_queues")}}), "DropAnnounceQueues"},
      // A "get" that is no text is no get request; the search goes on.
      {dict({{"get", P::of_bytes(b({1}))}, {"drop", s("announce_queues")}}), "DropAnnounceQueues"},
      {dict({{"blackhole_identity", h}, {"until", P::of_float(1.5)}, {"reason", s("spam")}}),
       "BlackholeIdentity { identity_hash: abcdef, until: Some(1.5), reason: Some(\"spam\") }"},
      {dict({{"blackhole_identity", h}, {"until", P::of_int(2)}, {"reason", P::of_int(1)}}),
       "BlackholeIdentity { identity_hash: abcdef, until: None, reason: None }"},
      {dict({{"unblackhole_identity", h}}), "UnblackholeIdentity { identity_hash: abcdef }"},
      {dict({{"destination_data", s("used")}, {"destination_hash", h}}),
       "DestinationDataUsed { destination_hash: abcdef }"},
      {dict({{"destination_data", s("retain")}, {"destination_hash", h}}),
       "DestinationDataRetain { destination_hash: abcdef }"},
      {dict({{"destination_data", s("unretain")}, {"destination_hash", h}}),
       "DestinationDataUnretain { destination_hash: abcdef }"},
      {dict({{"identity_data", s("retain")}, {"identity_hash", h}}),
       "IdentityDataRetain { identity_hash: abcdef }"},
      {dict({{"identity_data", s("unretain")}, {"identity_hash", h}}),
       "IdentityDataUnretain { identity_hash: abcdef }"},
  };
  for (const auto& [value, want] : cases) {
    auto r = request_from_value(value);
    ASSERT_TRUE(r.ok()) << want << ": " << r.error().display();
    EXPECT_EQ(r.value().debug(), want);
  }
  // The hash is kept as received.
  auto r = request_from_value(dict({{"drop", s("path")}, {"destination_hash", h}}));
  EXPECT_EQ(r.value().hash, b({0xab, 0xcd, 0xef}));
  EXPECT_EQ(r.value().kind, K::DropPath);
}

TEST(ManagementRequest, RefusalsNameWhatIsWrong) {
  const P h = P::of_bytes(b({1, 2}));
  const std::vector<std::pair<P, std::string>> cases = {
      {P::of_list({}), "expected dict"},
      {s("get"), "expected dict"},
      {dict({}), "unrecognized request"},
      {dict({{"get", P::of_bytes(b({1}))}}), "unrecognized request"},
      {dict({{"get", s("nope")}}), "unknown get command: nope"},
      {dict({{"get", s("next_hop")}}), "missing destination_hash"},
      {dict({{"get", s("next_hop")}, {"destination_hash", s("ab")}}), "missing destination_hash"},
      {dict({{"get", s("packet_q")}, {"destination_hash", h}}), "missing packet_hash"},
      {dict({{"get", s("is_blackholed")}}), "missing identity_hash"},
      {dict({{"drop", s("everything")}}), "unknown drop command: everything"},
      {dict({{"drop", s("all_via")}}), "missing destination_hash"},
      {dict({{"blackhole_identity", s("not bytes")}}), "unrecognized request"},
      // The hash is asked for before the operation.
      {dict({{"destination_data", s("erase")}}), "missing destination_hash"},
      {dict({{"destination_data", s("erase")}, {"destination_hash", h}}),
       "unknown destination_data operation: erase"},
      {dict({{"identity_data", s("used")}}), "missing identity_hash"},
      {dict({{"identity_data", s("used")}, {"identity_hash", h}}),
       "unknown identity_data operation: used"},
      {dict({{"get", s("transport_tables")}, {"rows", P::of_list({s("tunnels"), P::of_int(1)})}}),
       "transport_tables rows must be strings"},
      {dict({{"get", s("transport_tables")}, {"rows", P::of_list({s("routes")})}}),
       "unknown transport table: routes"},
  };
  for (const auto& [value, want] : cases)
    EXPECT_EQ(failure(value), "invalid message format: " + want);
}

TEST(ManagementRequest, MessagePackValuesConvertIntoThePickleModel) {
  auto str_bad = M::of_string("x");
  str_bad.utf8_valid = false;
  // Values.
  EXPECT_EQ(msgpack_to_pickle_value(M::nil()).value(), P::none());
  EXPECT_EQ(msgpack_to_pickle_value(M::of_bool(true)).value(), P::of_bool(true));
  EXPECT_EQ(msgpack_to_pickle_value(M::of_uint(UINT64_MAX)).value(), P::of_int(-1));
  EXPECT_EQ(msgpack_to_pickle_value(M::of_int(INT64_MIN)).value(), P::of_int(INT64_MIN));
  EXPECT_EQ(msgpack_to_pickle_value(M::of_f32(0.5f)).value(), P::of_float(0.5));
  EXPECT_EQ(msgpack_to_pickle_value(M::of_f64(-2.25)).value(), P::of_float(-2.25));
  EXPECT_EQ(msgpack_to_pickle_value(M::of_binary(b({7}))).value(), P::of_bytes(b({7})));
  EXPECT_EQ(msgpack_to_pickle_value(M::of_array({M::of_string("a"), M::nil()})).value(),
            P::of_list({s("a"), P::none()}));
  // A repeated key keeps the last value, in the place of the first.
  EXPECT_EQ(msgpack_to_pickle_value(M::of_map({{M::of_string("k"), M::of_uint(1)},
                                               {M::of_int(-4), M::of_bool(false)},
                                               {M::of_string("k"), M::of_uint(2)}}))
                .value(),
            P::of_dict({{s("k"), P::of_int(2)}, {P::of_int(-4), P::of_bool(false)}}));
  // Failures, also nested ones.
  const std::vector<std::pair<M, std::string>> bad = {
      {str_bad, "non-utf8 msgpack string"},
      {M::of_array({M::nil(), M::of_ext(3, b({1}))}), "unexpected msgpack ext type"},
      {M::of_map({{str_bad, M::nil()}}), "non-utf8 msgpack key"},
      {M::of_map({{M::of_uint(UINT64_MAX), M::nil()}}), "msgpack integer key out of range"},
      {M::of_map({{M::nil(), M::nil()}}), "unsupported msgpack map key"},
      {M::of_map({{M::of_f64(1.0), M::nil()}}), "unsupported msgpack map key"},
      {M::of_map({{M::of_array({}), M::nil()}}), "unsupported msgpack map key"},
      {M::of_map({{M::of_string("k"), str_bad}}), "non-utf8 msgpack string"},
  };
  for (const auto& [value, want] : bad) {
    auto r = msgpack_to_pickle_value(value);
    ASSERT_FALSE(r.ok()) << want;
    EXPECT_EQ(r.error(), RpcError::invalid(want));
  }
  // Keys that are accepted.
  auto keys = msgpack_to_pickle_value(M::of_map({{M::of_binary(b({1})), M::nil()},
                                                 {M::of_bool(true), M::nil()},
                                                 {M::of_uint(INT64_MAX), M::nil()}}));
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys.value().dict.size(), 3u);
}

TEST(ManagementRequest, ErrorsAndEncodingsDisplay) {
  EXPECT_EQ((RpcError{RpcError::Kind::Io, "early eof"}).display(), "I/O error: early eof");
  EXPECT_EQ((RpcError{RpcError::Kind::AuthenticationFailed, ""}).display(),
            "authentication failed");
  EXPECT_EQ((RpcError{RpcError::Kind::Pickle, "deserialize: x"}).display(),
            "pickle error: deserialize: x");
  EXPECT_EQ(request_encoding_name(RequestEncoding::Pickle), "Pickle");
  EXPECT_EQ(request_encoding_name(RequestEncoding::Msgpack), "Msgpack");
}

}  // namespace
}  // namespace bravindle::driver
