/*
 * Tests the way from a management message to a typed request. Raw bytes go to `decode_request`,
 * which returns the request together with the encoding it came in; MessagePack values are first
 * brought into the pickle value model, and `request_from_value` reads the request out of a
 * dictionary in that model. The early tests build such values by hand and check one step at a
 * time, mostly through debug and error text. The later ones feed whole messages, good and
 * malformed, and hold the pickle reader to its limits on depth and size. The tests share small
 * builders and no state.
 */
#include "bravindle/driver/management_request.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace bravindle::driver {
namespace {

using P = PickleValue;
using M = MsgpackValue;
using K = RpcRequest::Kind;

// Lets a byte list be written inside a call's arguments, where a braced list alone would not tell
// the compiler which type is meant.
std::vector<std::uint8_t> b(std::initializer_list<std::uint8_t> v) { return v; }
P s(std::string v) { return P::of_str(std::move(v)); }
// Builds a request dictionary with text keys in the order written. `pairs` is taken by value so
// that its values can be moved out.
P dict(std::vector<std::pair<std::string, P>> pairs) {
  std::vector<std::pair<P, P>> out;
  for (auto& [k, v] : pairs) out.emplace_back(s(k), std::move(v));
  return P::of_dict(std::move(out));
}
// An accepted value turns into text as well, so a row that should have been refused fails with the
// request it was read as, rather than by asking a success for its error.
std::string failure(const P& v) {
  auto r = request_from_value(v);
  return r.ok() ? "(accepted: " + r.value().debug() + ")" : r.error().display();
}

// Each row: a request dictionary and the debug form of the request read from it.
TEST(ManagementRequest, DictionariesReadAsTheirRequests) {
  const P h = P::of_bytes(b({0xab, 0xcd, 0xef}));  // any length is taken here
  // Optional fields of the wrong type count as absent: a float `max_hops`, an integer `until` and
  // an integer `reason` all read as None. `rows` drops repeats, keeping the first place, and a
  // `rows` that is no list gives an empty one.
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
    // The error is streamed only when the assertion fails, so asking for it here is fine although
    // `r` normally holds a value.
    ASSERT_TRUE(r.ok()) << want << ": " << r.error().display();
    EXPECT_EQ(r.value().debug(), want);
  }
  // The hash is kept as received.
  auto r = request_from_value(dict({{"drop", s("path")}, {"destination_hash", h}}));
  // The debug text shows the hash in hexadecimal; this checks the stored bytes themselves.
  EXPECT_EQ(r.value().hash, b({0xab, 0xcd, 0xef}));
  EXPECT_EQ(r.value().kind, K::DropPath);
}

TEST(ManagementRequest, RefusalsNameWhatIsWrong) {
  const P h = P::of_bytes(b({1, 2}));
  // A "get" or "drop" with unknown text is refused by name, while one that is not text is treated
  // as missing. Likewise a required hash given as text is reported missing, and a
  // `blackhole_identity` that is not bytes leaves nothing to recognise. "used" is valid for
  // destination data and not for identity data.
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
  // Every refusal here is of the same kind, so the prefix is added once and the rows hold only
  // what differs.
  for (const auto& [value, want] : cases)
    EXPECT_EQ(failure(value), "invalid message format: " + want);
}

TEST(ManagementRequest, MessagePackValuesConvertIntoThePickleModel) {
  auto str_bad = M::of_string("x");
  // The text itself is fine; the flag alone marks it as undecodable. The conversion must therefore
  // go by the flag and not inspect the bytes again.
  str_bad.utf8_valid = false;
  // Values.
  EXPECT_EQ(msgpack_to_pickle_value(M::nil()).value(), P::none());
  EXPECT_EQ(msgpack_to_pickle_value(M::of_bool(true)).value(), P::of_bool(true));
  // Values above the signed 64-bit range wrap: the largest unsigned number becomes -1. As a map
  // key the same number is refused, as the failures below show, so it cannot collide with a real
  // -1.
  EXPECT_EQ(msgpack_to_pickle_value(M::of_uint(UINT64_MAX)).value(), P::of_int(-1));
  EXPECT_EQ(msgpack_to_pickle_value(M::of_int(INT64_MIN)).value(), P::of_int(INT64_MIN));
  // 0.5 is exact in both widths, so widening the 32-bit float leaves nothing to round.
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
  // Nested failures come out unchanged, with no hint of where they sat. The same undecodable text
  // is reported as a string when it is a value and as a key when it is a key.
  for (const auto& [value, want] : bad) {
    auto r = msgpack_to_pickle_value(value);
    ASSERT_FALSE(r.ok()) << want;
    // Compares the whole error, so the kind has to match and not only the text.
    EXPECT_EQ(r.error(), RpcError::invalid(want));
  }
  // Keys that are accepted.
  auto keys = msgpack_to_pickle_value(M::of_map({{M::of_binary(b({1})), M::nil()},
                                                 {M::of_bool(true), M::nil()},
                                                 {M::of_uint(INT64_MAX), M::nil()}}));
  // The largest signed 64-bit number is still accepted as a key; the limit lies just above it.
  ASSERT_TRUE(keys.ok());
  // Three keys of different kinds stay three entries.
  EXPECT_EQ(keys.value().dict.size(), 3u);
}

TEST(ManagementRequest, ErrorsAndEncodingsDisplay) {
  // The kind supplies the words in front of the colon. A failed authentication shows its fixed
  // phrase alone, with no colon after it.
  EXPECT_EQ((RpcError{RpcError::Kind::Io, "early eof"}).display(), "I/O error: early eof");
  EXPECT_EQ((RpcError{RpcError::Kind::AuthenticationFailed, ""}).display(),
            "authentication failed");
  EXPECT_EQ((RpcError{RpcError::Kind::Pickle, "deserialize: x"}).display(),
            "pickle error: deserialize: x");
  EXPECT_EQ(request_encoding_name(RequestEncoding::Pickle), "Pickle");
  EXPECT_EQ(request_encoding_name(RequestEncoding::Msgpack), "Msgpack");
}

// `std::stoi` takes no string view, hence the small copy for each pair of digits.
std::vector<std::uint8_t> unhex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Requests as Python's pickle writes them (protocols 2, 4 and 5: memo puts and gets, frames,
// text by 1- and 4-byte lengths, a long beyond 64 bits, a float and bytes), each with the
// request it decodes to.
TEST(ManagementRequest, PickledRequestsDecode) {
  // Written as hexadecimal text so that the rows are real pickles and not built from the project's
  // own writer, which could share a mistake with its reader.
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"80049525000000000000007d94288c03676574948c0a706174685f7461626c65948c086d61785f686f7073944b"
       "03752e",
       "GetPathTable { max_hops: Some(3) }"},
      {"80027d71002858030000006765747101580a000000706174685f7461626c65710258080000006d61785f686f"
       "707371034ad4feffff752e",
       "GetPathTable { max_hops: Some(-300) }"},
      // 2**70 is no 64-bit integer, so no max_hops.
      {"8005952e000000000000007d94288c03676574948c0a706174685f7461626c65948c086d61785f686f707394"
       "8a09000000000000000040752e",
       "GetPathTable { max_hops: None }"},
      {"80049551000000000000007d94288c12626c61636b686f6c655f6964656e74697479944310000102030405"
       "060708090a0b0c0d0e0f948c05756e74696c94473ff80000000000008c06726561736f6e948c077370616d"
       "20c3bc94752e",
       "BlackholeIdentity { identity_hash: 000102030405060708090a0b0c0d0e0f, until: Some(1.5), "
       "reason: Some(\"spam \xC3\xBC\") }"},
      {"80049542000000000000007d94288c03676574948c107472616e73706f72745f7461626c6573948c04726f"
       "7773945d94288c0a706174685f7461626c65948c0774756e6e656c7394680565752e",
       "GetTransportTables { rows: [\"path_table\", \"tunnels\"] }"},
  };
  for (const auto& [pickle, want] : cases) {
    // Runs the full way: choosing the encoding, reading the pickle and then the dictionary.
    auto r = decode_request(unhex(pickle));
    ASSERT_TRUE(r.ok()) << want << ": " << r.error().display();
    EXPECT_EQ(r.value().first.debug(), want);
    // The encoding travels with the request because the answer has to be written in the same one.
    EXPECT_EQ(r.value().second, RequestEncoding::Pickle);
  }
}

TEST(ManagementRequest, MessagePackRequestsDecodeAndBadMessagesAreRefused) {
  std::vector<std::uint8_t> packed;
  write_msgpack_value(packed, M::of_map({{M::of_string("get"), M::of_string("path_table")},
                                         {M::of_string("max_hops"), M::of_uint(4)}}));
  // 0xc1 is the one byte MessagePack never assigns, so a reader that went on past the first value
  // would have to fail on it. Pickles are held to more: two values left at STOP are refused below.
  packed.push_back(0xc1);  // after the first whole value: not looked at
  auto r = decode_request(packed);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r.value().first.debug(), "GetPathTable { max_hops: Some(4) }");
  EXPECT_EQ(r.value().second, RequestEncoding::Msgpack);

  // Gives the error text, or a marker that matches no expected error, so that an accepted message
  // shows up as a plain mismatch.
  const auto refusal = [](const std::vector<std::uint8_t>& m) {
    auto d = decode_request(m);
    return d.ok() ? "(accepted)" : d.error().display();
  };
  // Only the beginning is compared here; what follows it is the decoder's own description of the
  // missing byte.
  EXPECT_TRUE(refusal({}).starts_with("invalid message format: msgpack decode: ")) << refusal({});
  // A well-formed array holding one nil. It decodes without trouble and is refused only when a
  // dictionary is expected.
  EXPECT_EQ(refusal({0x91, 0xc0}), "invalid message format: expected dict");
  // A pickle naming a class is refused before anything is looked up.
  EXPECT_EQ(refusal(unhex("80049536000000000000008c0b636f6c6c656374696f6e73948c0b4f726465726564"
                          "446963749493942952948c03676574948c0a6c696e6b5f636f756e7494732e")),
            "pickle error: deserialize: opcode 0x93 is not allowed");
  // The header and an empty dictionary, then nothing: the message ends before STOP, so the value
  // is not taken although it looks complete.
  EXPECT_EQ(refusal({0x80, 0x04, 0x7d}), "pickle error: deserialize: pickle data was truncated");
  // Pushes None twice before STOP, which leaves two values where exactly one is allowed.
  EXPECT_EQ(refusal({0x80, 0x04, 0x4e, 0x4e, 0x2e}),
            "pickle error: deserialize: pickle stack is not one value at STOP");
  // Fetches memo entry 0 before anything has been stored in it.
  EXPECT_EQ(refusal({0x80, 0x04, 0x68, 0x00, 0x2e}),
            "pickle error: deserialize: memo value not found at index 0");
  // Puts an empty list in key position. Python cannot hash a list, and the reader refuses it too
  // instead of inventing a key for it.
  EXPECT_EQ(refusal({0x80, 0x04, 0x7d, 0x5d, 0x4e, 0x73, 0x2e}),
            "pickle error: deserialize: unhashable dict key");
}

TEST(ManagementRequest, PickleBudgetsHoldAgainstNestingAndFanOut) {
  // Eighty nested lists, as pickle.dumps writes them.
  std::vector<std::uint8_t> deep{0x80, 0x04, 0x95, 0xf0, 0, 0, 0, 0, 0, 0, 0};
  // Each round opens an empty list and memoizes it, leaving 80 open lists on the stack. That is
  // 160 bytes; with the 79 appends and the final STOP it makes 240, the 0xf0 given as the frame
  // length above.
  for (int i = 0; i < 80; ++i) deep.insert(deep.end(), {0x5d, 0x94});
  // Each append puts the top list into the one below it, so 79 of them fold 80 lists into a single
  // value.
  for (int i = 0; i < 79; ++i) deep.push_back(0x61);
  deep.push_back(0x2e);
  EXPECT_EQ(read_pickle(deep).error(), "deserialize: nesting too deep");
  // The same bytes pass once the limit is raised to 80, which shows that the refusal came from the
  // depth alone and that the limit is inclusive.
  EXPECT_TRUE(read_pickle(deep, 80).ok());

  // Each list holds the one before twice, through the memo: 2^40 values if copied unchecked.
  std::vector<std::uint8_t> fan{0x80, 0x04, 0x5d, 0x94};
  // Writes a memo fetch with a four-byte index, least significant byte first as pickle requires.
  const auto get = [&](std::uint32_t at) {
    fan.push_back(0x6a);
    for (int i = 0; i < 4; ++i) fan.push_back(static_cast<std::uint8_t>(at >> (8 * i)));
  };
  // Round `i` builds a list of two references to list `i - 1` and stores it as entry `i`;
  // memoizing numbers entries by how many there are, and the starting list took 0. Every round
  // adds 15 bytes and doubles the expanded size, so about 600 bytes describe 2 to the 40th values.
  for (std::uint32_t i = 1; i <= 40; ++i) {
    fan.insert(fan.end(), {0x5d, 0x28});
    get(i - 1);
    get(i - 1);
    // Closes the list, memoizes it and pops it. The list then lives only in the memo, and the next
    // round starts from the same stack as this one.
    fan.insert(fan.end(), {0x65, 0x94, 0x30});
  }
  get(40);
  fan.push_back(0x2e);
  // The nesting is only about 40 deep, so the count of values is what has to stop this. The reader
  // must charge for values fetched from the memo, not just for those spelled out in the message.
  EXPECT_EQ(read_pickle(fan).error(), "deserialize: too many values");
}

}  // namespace
}  // namespace bravindle::driver
