// Requests, responses and identify between two directly wired node cores: the payload bytes
// against an independent MessagePack encoder, requests and responses in packets and as
// resources, every refusal of the request and response decoders, the timeout sweep and the
// identity proof with its rejections.

#include <gtest/gtest.h>

#include <algorithm>

#include "bravindle/core/token.hpp"
#include "crypto/tests/test_support.hpp"
#include "node_fixtures.hpp"
#include "transport_fixtures.hpp"

namespace bravindle::test {
namespace {

using fenra::crypto::test::bytes_member;
using fenra::crypto::test::load_vectors;
using fenra::crypto::test::member;
using fenra::crypto::test::string_member;

Identity identity_of(std::uint8_t seed) {
  return Identity::from_private_key(std::vector<std::uint8_t>(64, seed)).value();
}

// A opens a link to B's destination; B serves requests on it.
struct RequestPair {
  Mesh mesh;
  MeshNode& a = mesh.add(false, 0xA1);
  MeshNode& b = mesh.add(false, 0xB1);
  DestinationHash dest;
  LinkId id;

  RequestPair() {
    mesh.join(a, 1, b, 1);
    const std::vector<std::string> aspects{"req"};
    Destination d = Destination::create(identity_of(0x44), Direction::In, DestinationType::Single,
                                        "fenra", aspects)
                        .value();
    std::array<std::uint8_t, 32> key{};
    std::copy(d.identity->ed25519_public().begin(), d.identity->ed25519_public().end(),
              key.begin());
    dest = d.hash;
    register_destination(b.core, std::move(d));
    id = connect_link(a.core, dest, key).value();
    flush(a);
    EXPECT_EQ(b.core.links.at(id).state, LinkState::Active);
    a.events.clear();
    b.events.clear();
  }
  void flush(MeshNode& n) {
    mesh.absorb(n, on_packet_received(n.core));
    mesh.pump();
  }
  Hash16 request(std::string_view path, const std::vector<std::uint8_t>& data,
                 std::uint64_t timeout_ms = 10000) {
    auto sent = send_request(a.core, id, path, data, timeout_ms, 1.5);
    EXPECT_TRUE(sent.ok());
    flush(a);
    return sent.ok() ? sent.value() : Hash16{};
  }
  // The plaintext `plain` sealed for B's side of the link under `context`, received by B.
  void deliver_to_b(std::span<const std::uint8_t> plain, ContextKind context) {
    auto packet = link_encrypt(a.core.links.at(id), plain, PacketContext(context), secure_random);
    send_link_packet(a.core, id, packet.value());
    flush(a);
  }
};

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A bin value of `encoded_size` bytes in all: bin16 (3 header bytes) up to 65538, else bin32.
std::vector<std::uint8_t> bin_value(std::size_t encoded_size) {
  const bool wide = encoded_size > 65538;
  const std::size_t n = encoded_size - (wide ? 5 : 3);
  std::vector<std::uint8_t> v{static_cast<std::uint8_t>(wide ? 0xC6 : 0xC5)};
  for (int shift = wide ? 24 : 8; shift >= 0; shift -= 8)
    v.push_back(static_cast<std::uint8_t>(n >> shift));
  for (std::size_t i = 0; i < n; ++i) v.push_back(static_cast<std::uint8_t>(i * 7));
  return v;
}

TEST(LinkRequestPayloads, MatchTheIndependentEncoder) {
  // The layout written out once by hand: fixarray 3, float64 0.5, bin8 of the path hash, the
  // data value unchanged.
  const Hash16 echo = request_path_hash("/echo");
  EXPECT_EQ(to_hex(pack_request(0.5, echo, unhex("c403010203"))),
            "93cb3fe0000000000000c410" + to_hex(echo) + "c403010203");
  EXPECT_EQ(to_hex(pack_response(Hash16{}, unhex("c0"))), "92c410" + std::string(32, '0') + "c0");

  const auto doc = load_vectors("requests.json");
  for (const auto& c : member(doc, "requests").as_array()) {
    const std::string path = string_member(c, "path");
    EXPECT_EQ(to_hex(request_path_hash(path)), string_member(c, "path_hash")) << path;
    const double at = std::stod(member(c, "requested_at").as_number().text);
    EXPECT_EQ(to_hex(pack_request(at, request_path_hash(path), bytes_member(c, "data"))),
              string_member(c, "payload"))
        << path;
  }
  for (const auto& c : member(doc, "responses").as_array()) {
    const auto id_bytes = bytes_member(c, "request_id");
    Hash16 id{};
    std::copy(id_bytes.begin(), id_bytes.end(), id.begin());
    EXPECT_EQ(to_hex(pack_response(id, bytes_member(c, "value"))), string_member(c, "payload"));
  }
}

TEST(LinkRequests, RequestAndResponseTravelInPacketsAndAsResources) {
  const auto doc = load_vectors("requests.json");
  for (const auto& c : member(doc, "requests").as_array()) {
    RequestPair p;
    const std::string path = string_member(c, "path");
    register_request_handler(p.b.core, p.dest, path, {RequestPolicy::Kind::AllowAll, {}});
    const auto data = bytes_member(c, "data");
    std::vector<std::vector<std::uint8_t>> requests_on_air;
    p.mesh.drop = [&](const InFlight& f) {
      if (f.from == &p.a && f.bytes.size() > 19 && f.bytes[18] == 0x09)
        requests_on_air.push_back(f.bytes);
      return false;
    };
    const Hash16 request_id = p.request(path, data);
    const auto got = p.b.all<node_event::RequestReceived>();
    ASSERT_EQ(got.size(), 1u) << path;
    EXPECT_EQ(got[0].request_id, request_id);
    EXPECT_EQ(got[0].link_id, p.id);
    EXPECT_EQ(got[0].destination_hash, p.dest);
    EXPECT_EQ(got[0].path, path);
    EXPECT_EQ(got[0].path_hash, request_path_hash(path));
    EXPECT_EQ(got[0].data, data) << path;  // nil arrives as empty data
    EXPECT_EQ(got[0].requested_at, 1.5);
    // One packet carries a request that fits the link MDU, its id the packet's truncated hash;
    // a longer one travels as a resource whose id covers the whole payload.
    const bool fits = unhex(string_member(c, "payload")).size() <= link_mdu(kLinkDefaultMtu);
    EXPECT_EQ(requests_on_air.size(), fits ? 1u : 0u) << path;
    if (fits)
      EXPECT_EQ(request_id, truncated_hash(full_packet_hash(requests_on_air[0])));
    else
      EXPECT_EQ(to_hex(request_id), string_member(c, "request_id_as_resource"));
    EXPECT_TRUE(p.b.all<node_event::ResourceCompleted>().empty()) << path;

    const auto value = unhex("a4706f6e67");  // "pong"
    EXPECT_EQ(send_link_response_packet(p.b.core, p.id, request_id, value), std::nullopt);
    p.flush(p.b);
    const auto answered = p.a.all<node_event::ResponseReceived>();
    ASSERT_EQ(answered.size(), 1u) << path;
    EXPECT_EQ(answered[0].request_id, request_id);
    EXPECT_EQ(answered[0].response_data, value);
    EXPECT_FALSE(answered[0].metadata.has_value());
    EXPECT_TRUE(p.a.core.pending_requests.empty());
  }
}

TEST(LinkRequests, ResponseAboveTheLinkMduTravelsAsOneResponseResource) {
  // MTU 500: MDU 431, a payload of 19 bytes more than the value.
  struct Case {
    std::size_t value_size;
    bool packet;
  };
  for (const Case c : {Case{412, true}, Case{413, false}, Case{200000, false}}) {
    RequestPair p;
    register_request_handler(p.b.core, p.dest, "/big", {RequestPolicy::Kind::AllowAll, {}});
    const Hash16 request_id = p.request("/big", {});
    const auto value = bin_value(c.value_size);
    const auto packet = send_link_response_packet(p.b.core, p.id, request_id, value);
    if (c.packet) {
      EXPECT_EQ(packet, std::nullopt);
    } else {
      ASSERT_EQ(packet, RequestError(RequestError::Kind::PayloadTooLarge)) << c.value_size;
      EXPECT_EQ(send_link_response_resource(p.b.core, p.id, request_id, value), std::nullopt);
    }
    p.flush(p.b);
    p.mesh.advance(5000);
    const auto answered = p.a.all<node_event::ResponseReceived>();
    ASSERT_EQ(answered.size(), 1u) << c.value_size;
    EXPECT_EQ(answered[0].response_data, value);
    // A matched response resource is no resource of the host's.
    EXPECT_TRUE(p.a.all<node_event::ResourceCompleted>().empty());
    EXPECT_TRUE(p.a.all<node_event::RequestTimedOut>().empty());
    EXPECT_TRUE(p.a.core.pending_requests.empty());
    EXPECT_TRUE(p.a.core.incoming_request_resources.empty());
  }
  RequestPair p;
  EXPECT_EQ(send_link_response_resource(p.b.core, p.id, Hash16{}, bin_value(1048557)),
            ResourceError(ResourceError::Kind::ResourceTooLarge));
  EXPECT_EQ(send_link_response_packet(p.b.core, LinkId{}, Hash16{}, unhex("c0")),
            RequestError(RequestError::Kind::LinkNotFound));
}

TEST(LinkRequests, ResponseResourceWithMetadataIsMatchedByItsAdvertisedId) {
  RequestPair p;
  const Hash16 request_id = p.request("/m", {});  // B has no handler; the response is forged
  const std::vector<std::uint8_t> data(3000, 0x42), metadata{0xA1, 0x6D};
  ResourceSegment segment;
  segment.data_size = 3 + metadata.size() + data.size();
  segment.has_metadata = true;
  Link& link = p.b.core.links.at(p.id);
  auto built = build_resource_segment(link, data, ByteView(metadata), true, segment,
                                      ByteView(request_id.data(), 16), true, p.b.core.now_ms(),
                                      secure_random);
  ASSERT_TRUE(built.ok());
  auto adv = link_encrypt(link, built.value().advertisement,
                          PacketContext(ContextKind::ResourceAdv), secure_random);
  p.b.core.link_resources[p.id].outgoing = std::move(built).value();
  send_link_packet(p.b.core, p.id, adv.value());
  p.flush(p.b);
  p.mesh.advance(3000);
  const auto answered = p.a.all<node_event::ResponseReceived>();
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].request_id, request_id);
  EXPECT_EQ(answered[0].response_data, data);
  EXPECT_EQ(answered[0].metadata, metadata);
  EXPECT_TRUE(p.a.all<node_event::ResourceCompleted>().empty());
  EXPECT_TRUE(p.a.core.pending_requests.empty());
}

TEST(LinkRequests, DriverAnswersInAPacketOrFallsBackToAResource) {
  for (const std::size_t size : {100u, 5000u}) {
    RequestPair p;
    register_request_handler(p.b.driver, p.dest, "/d", {RequestPolicy::Kind::AllowAll, {}});
    const auto sent = send_request(p.a.driver, p.id, "/d", unhex("c3"), 5000);
    ASSERT_TRUE(sent.ok()) << sent.error();
    p.mesh.pump();
    ASSERT_EQ(p.b.all<node_event::RequestReceived>().size(), 1u);
    const auto value = bin_value(size);
    EXPECT_EQ(send_link_response(p.b.driver, p.id, sent.value(), value), std::nullopt);
    p.mesh.pump();
    p.mesh.advance(3000);
    const auto answered = p.a.all<node_event::ResponseReceived>();
    ASSERT_EQ(answered.size(), 1u) << size;
    EXPECT_EQ(answered[0].response_data, value);
  }
  RequestPair p;
  EXPECT_EQ(send_request(p.a.driver, LinkId{}, "/d", {}, 5000).error(), "link not found");
  EXPECT_EQ(send_request(p.a.driver, p.id, "/d", unhex("92"), 5000).error(),
            RequestError(RequestError::Kind::EncodingFailed).display());
  EXPECT_EQ(send_link_response(p.b.driver, p.id, Hash16{}, bin_value(1048557)),
            ResourceError(ResourceError::Kind::ResourceTooLarge).display());
  const auto refused = identify_on_link(p.b.driver, p.id, identity_of(1));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->display(), "link error: invalid state for operation");
}

TEST(LinkRequests, EveryMalformedOrRefusedRequestIsOneDiagnosticAndNoEvent) {
  const std::string ph = to_hex(request_path_hash("/p"));
  const std::string other = to_hex(request_path_hash("/q"));
  struct Case {
    std::string plain;
    std::string diagnostic;
  };
  const std::vector<Case> refused{
      {"", "Request: invalid array header"},
      {"92cb3ff0000000000000c410" + ph + "c0", "Request: invalid array header"},
      {"94cb3ff0000000000000c410" + ph + "c0c0", "Request: invalid array header"},
      {"dc0003cb3ff0000000000000c410" + ph + "c0", "Request: invalid array header"},
      {"93", "Request: invalid timestamp"},
      {"9301c410" + ph + "c0", "Request: invalid timestamp"},  // an integer timestamp
      {"93ca3f80", "Request: invalid timestamp"},
      {"93cb3ff00000000000", "Request: invalid timestamp"},
      {"93cb3ff0000000000000", "Request: invalid path_hash"},
      {"93cb3ff0000000000000b0" + ph + "c0", "Request: invalid path_hash"},  // str, not bin
      {"93cb3ff0000000000000c411" + ph, "Request: invalid path_hash"},
      {"93cb3ff0000000000000c5", "Request: invalid path_hash"},
      {"93cb3ff0000000000000c40f" + ph.substr(0, 30) + "c0", "Request: path_hash wrong length"},
      {"93cb3ff0000000000000c411" + ph + "00c0", "Request: path_hash wrong length"},
      {"93cb3ff0000000000000c410" + ph, "Request: invalid data value"},
      {"93cb3ff0000000000000c410" + ph + "92c0", "Request: invalid data value"},
      {"93cb3ff0000000000000c410" + ph + repeat("91", 100) + "c0", "Request: invalid data value"},
      {"93cb3ff0000000000000c410" + other + "c0",
       "Request: no handler for (destination, path_hash), dropping"},
  };
  for (const Case& c : refused) {
    RequestPair p;
    register_request_handler(p.b.core, p.dest, "/p", {RequestPolicy::Kind::AllowAll, {}});
    TraceLog log;
    dispatch_request(p.b.core, p.id, Hash16{}, unhex(c.plain));
    p.flush(p.b);
    EXPECT_TRUE(p.b.all<node_event::RequestReceived>().empty()) << c.plain;
    EXPECT_EQ(log.count({c.diagnostic}), 1u) << c.plain << "\n" << log.dump();
    EXPECT_EQ(log.count({"Request:"}), 1u) << c.plain << "\n" << log.dump();
    if (c.diagnostic == "Request: path_hash wrong length") {
      EXPECT_EQ(log.count({c.diagnostic, c.plain.substr(22, 2) == "0f" ? "len=15" : "len=17"}), 1u);
    }
  }

  // Policies: none, an unidentified peer, an empty list; then the accepted forms.
  struct PolicyCase {
    RequestPolicy policy;
    std::string diagnostic;
  };
  const std::vector<PolicyCase> policies{
      {{RequestPolicy::Kind::AllowNone, {}}, "Request: AllowNone policy, dropping"},
      {{RequestPolicy::Kind::AllowList, {identity_of(0x61).hash()}},
       "Request: identity not in allow list, dropping"},
      {{RequestPolicy::Kind::AllowList, {}}, "Request: identity not in allow list, dropping"},
  };
  for (const PolicyCase& c : policies) {
    RequestPair p;
    register_request_handler(p.b.core, p.dest, "/p", c.policy);
    TraceLog log;
    p.request("/p", {});
    EXPECT_TRUE(p.b.all<node_event::RequestReceived>().empty()) << c.diagnostic;
    EXPECT_EQ(log.count({c.diagnostic}), 1u) << log.dump();
  }

  struct Accepted {
    std::string plain;
    std::string data;
    double requested_at;
  };
  const std::vector<Accepted> accepted{
      {"93ca40200000c410" + ph + "a26869", "a26869", 2.5},        // float32, widened
      {"93cb3ff0000000000000c410" + ph + "c0", "", 1.0},          // nil: empty data
      {"93cb3ff0000000000000c410" + ph + "c4020102", "c4020102", 1.0},  // the value's bytes
      {"93cb3ff0000000000000c410" + ph + "0102ffff", "01", 1.0},  // trailing bytes ignored
      {"93cb3ff0000000000000c50010" + ph + "c3", "c3", 1.0},      // bin16 path hash
  };
  for (const Accepted& c : accepted) {
    RequestPair p;
    register_request_handler(p.b.core, p.dest, "/p", {RequestPolicy::Kind::AllowAll, {}});
    dispatch_request(p.b.core, p.id, Hash16{}, unhex(c.plain));
    p.flush(p.b);
    const auto got = p.b.all<node_event::RequestReceived>();
    ASSERT_EQ(got.size(), 1u) << c.plain;
    EXPECT_EQ(to_hex(got[0].data), c.data);
    EXPECT_EQ(got[0].requested_at, c.requested_at);
  }
  // The float32 form of the independent encoder's table.
  const auto f32 = member(load_vectors("requests.json"), "float32_request");
  RequestPair p;
  register_request_handler(p.b.core, p.dest, "/echo", {RequestPolicy::Kind::AllowAll, {}});
  p.deliver_to_b(bytes_member(f32, "payload"), ContextKind::Request);
  const auto got = p.b.all<node_event::RequestReceived>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, bytes_member(f32, "data"));
  EXPECT_EQ(got[0].requested_at, 2.5);
}

TEST(LinkRequests, ARequestResourceIsTakenOnlyByADestinationThatServesRequests) {
  // The link's resource strategy takes nothing; a request too long for a packet still travels as
  // a resource. Only a destination with a request handler has anything to take it for.
  struct Case {
    const char* name;
    std::optional<std::string> handler;  // the path B serves, if any
    bool taken;
  };
  const Case cases[] = {
      {"no handler on the destination", std::nullopt, false},
      {"a handler of another path", "/other", true},
      {"the request's own handler", "/big", true},
  };
  for (const auto& c : cases) {
    RequestPair p;
    ASSERT_EQ(p.b.core.links.at(p.id).resource_strategy, kResourceAcceptNone) << c.name;
    if (c.handler)
      register_request_handler(p.b.core, p.dest, *c.handler, {RequestPolicy::Kind::AllowAll, {}});
    std::size_t part_requests = 0;
    p.mesh.drop = [&](const InFlight& f) {
      if (f.from == &p.b && f.bytes.size() > 19 && f.bytes[18] == 0x03) ++part_requests;
      return false;
    };
    (void)p.request("/big", bin_value(4000));
    EXPECT_EQ(part_requests > 0, c.taken) << c.name;
    EXPECT_FALSE(p.b.core.link_resources[p.id].incoming.has_value()) << c.name;
    EXPECT_EQ(p.b.all<node_event::RequestReceived>().size(),
              c.handler == std::optional<std::string>("/big") ? 1u : 0u)
        << c.name;
  }
}

TEST(LinkRequests, ResponsesMatchOnlyTheirPendingRequestOnTheirLink) {
  RequestPair p;
  const Hash16 pending = p.request("/nobody", {});
  const std::string id = to_hex(pending);
  struct Case {
    std::string plain;
    std::string diagnostic;
  };
  const std::vector<Case> cases{
      {"", "Response: invalid array header"},
      {"93c410" + id + "c0", "Response: invalid array header"},
      {"92a410" + id + "c0", "Response: invalid request_id"},
      {"92c420" + id + "c0", "Response: invalid request_id"},
      {"92c40f" + id.substr(0, 30) + "c0", "Response: request_id wrong length"},
      {"92c410" + id, "Response: invalid response data"},
      {"92c410" + std::string(32, '7') + "c0", "Response: no pending request found, ignoring"},
  };
  for (const Case& c : cases) {
    TraceLog log;
    match_response(p.a.core, p.id, unhex(c.plain));
    EXPECT_EQ(log.count({c.diagnostic}), 1u) << c.plain << "\n" << log.dump();
  }
  // The right id on another link leaves the request waiting for its own link.
  TraceLog log;
  match_response(p.a.core, LinkId{}, unhex("92c410" + id + "c0"));
  EXPECT_EQ(log.count({"Response: no pending request found, ignoring"}), 1u);
  EXPECT_TRUE(p.a.core.pending_requests.contains(pending));
  EXPECT_TRUE(p.a.all<node_event::ResponseReceived>().empty());
  // On its link, nil is handed on as the byte 0xC0 and trailing bytes are dropped.
  match_response(p.a.core, p.id, unhex("92c410" + id + "c0ffff"));
  p.flush(p.a);
  const auto got = p.a.all<node_event::ResponseReceived>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(to_hex(got[0].response_data), "c0");
  EXPECT_FALSE(p.a.core.pending_requests.contains(pending));
}

// The response payload reader a response resource is matched by: bin forms of the request id,
// its exact length, the nesting bound of the value and what follows it.
TEST(ResponsePayload, SplitsTheRequestIdFromTheResponseValue) {
  using B = std::vector<std::uint8_t>;
  const B id(16, 0x1D);
  const auto with = [](B head, const B& body) {
    head.insert(head.end(), body.begin(), body.end());
    return head;
  };
  const auto nested = [](int levels) {
    B v(static_cast<std::size_t>(levels), 0x91);
    v.push_back(0xC0);
    return v;
  };
  const B value{0x93, 0x01, 0xA1, 'x', 0xC3};
  struct Case {
    const char* name;
    B payload;
    std::optional<B> response;  // none: refused
  };
  const Case cases[] = {
      {"bin8", with(with({0x92, 0xC4, 16}, id), value), value},
      {"bin16", with(with({0x92, 0xC5, 0x00, 16}, id), value), value},
      {"bin32", with(with({0x92, 0xC6, 0x00, 0x00, 0x00, 16}, id), value), value},
      {"trailing bytes are not the response", with(with(with({0x92, 0xC4, 16}, id), value), {0xFF}),
       value},
      {"64 levels of nesting", with(with({0x92, 0xC4, 16}, id), nested(64)), nested(64)},
      {"65 levels of nesting", with(with({0x92, 0xC4, 16}, id), nested(65)), std::nullopt},
      {"a 15-byte id", with(with({0x92, 0xC4, 15}, B(15, 1)), value), std::nullopt},
      {"a 17-byte id", with(with({0x92, 0xC4, 17}, B(17, 1)), value), std::nullopt},
      {"three elements", with(with({0x93, 0xC4, 16}, id), value), std::nullopt},
      {"id not a bin", with(with({0x92, 0xD9, 16}, id), value), std::nullopt},
      {"bin longer than the payload", {0x92, 0xC4, 16, 1, 2}, std::nullopt},
      {"no response value", with({0x92, 0xC4, 16}, id), std::nullopt},
      {"truncated bin16 header", {0x92, 0xC5, 0x00}, std::nullopt},
      {"one byte", {0x92}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = read_response_payload(c.payload);
    ASSERT_EQ(read.has_value(), c.response.has_value()) << c.name;
    if (!read) continue;
    Hash16 expected{};
    expected.fill(0x1D);
    EXPECT_EQ(read->request_id, expected) << c.name;
    EXPECT_EQ(read->response, *c.response) << c.name;
  }
}

TEST(LinkRequests, UnansweredRequestTimesOutAtItsDeadlineAndNotBefore) {
  RequestPair p;
  const Hash16 request_id = p.request("/unknown", {}, 1000);  // B has no handler: no answer
  p.mesh.advance(800);
  EXPECT_TRUE(p.a.all<node_event::RequestTimedOut>().empty());
  p.mesh.advance(1000);
  const auto timed_out = p.a.all<node_event::RequestTimedOut>();
  ASSERT_EQ(timed_out.size(), 1u);
  EXPECT_EQ(timed_out[0].request_id, request_id);
  EXPECT_EQ(timed_out[0].link_id, p.id);
  EXPECT_TRUE(p.a.core.pending_requests.empty());

  // The boundary: start + timeout equal to the tick is not yet due; an overflowing sum never is.
  StdNodeCore core;
  const Hash16 one{1}, two{2}, three{3};
  core.pending_requests[one] = PendingRequest{LinkId{}, 1000, 500};
  core.pending_requests[two] = PendingRequest{LinkId{}, UINT64_MAX - 10, 100};
  core.pending_requests[three] = PendingRequest{LinkId{}, std::nullopt, 0};
  sweep_request_timeouts(core, 1500);
  EXPECT_EQ(core.pending_requests.size(), 3u);
  sweep_request_timeouts(core, 1501);
  EXPECT_FALSE(core.pending_requests.contains(one));
  sweep_request_timeouts(core, UINT64_MAX);
  EXPECT_EQ(core.pending_requests.size(), 2u);
}

TEST(LinkIdentify, ProvenIdentityIsAttachedAndOpensTheAllowList) {
  RequestPair p;
  const Identity me = identity_of(0x61);
  register_request_handler(p.b.core, p.dest, "/p", {RequestPolicy::Kind::AllowList, {me.hash()}});
  std::vector<std::uint8_t> identify_packet;
  p.mesh.drop = [&](const InFlight& f) {
    if (f.from == &p.a && f.bytes.size() > 19 && f.bytes[18] == 0xFB) identify_packet = f.bytes;
    return false;
  };
  ASSERT_EQ(identify_on_link(p.a.core, p.id, me), std::nullopt);
  p.flush(p.a);
  // The plaintext: both public keys, then the signature over link id and keys.
  const auto plain =
      link_decrypt(p.b.core.links.at(p.id), std::span(identify_packet).subspan(19)).value();
  const auto keys = me.public_key();
  std::vector<std::uint8_t> message(p.id.bytes.begin(), p.id.bytes.end());
  message.insert(message.end(), keys.begin(), keys.end());
  std::vector<std::uint8_t> expected(keys.begin(), keys.end());
  const auto signature = me.sign(message).value();
  expected.insert(expected.end(), signature.begin(), signature.end());
  EXPECT_EQ(plain, expected);
  const auto identified = p.b.all<node_event::LinkIdentified>();
  ASSERT_EQ(identified.size(), 1u);
  EXPECT_EQ(identified[0].identity_hash, me.hash());
  p.request("/p", {});
  EXPECT_EQ(p.b.all<node_event::RequestReceived>().size(), 1u);

  // A second identity replaces the first: the list no longer admits the link.
  const Identity other = identity_of(0x62);
  ASSERT_EQ(identify_on_link(p.a.core, p.id, other), std::nullopt);
  p.flush(p.a);
  EXPECT_EQ(p.b.all<node_event::LinkIdentified>().size(), 2u);
  EXPECT_EQ(p.b.core.links.at(p.id).remote_identity->hash(), other.hash());
  p.request("/p", {});
  EXPECT_EQ(p.b.all<node_event::RequestReceived>().size(), 1u);

  // The host operation's refusals.
  EXPECT_EQ(identify_on_link(p.b.core, p.id, me), LinkError(LinkError::Kind::InvalidState));
  EXPECT_EQ(identify_on_link(p.a.core, LinkId{}, me), LinkError(LinkError::Kind::NotFound));
  const auto public_only = Identity::from_public_key(me.public_key()).value();
  EXPECT_EQ(identify_on_link(p.a.core, p.id, public_only), LinkError(LinkError::Kind::NoIdentity));
}

TEST(LinkIdentify, RejectedProofsLeaveTheLinkAsItWas) {
  const Identity me = identity_of(0x61);
  const auto proof_over = [&](const LinkId& link) {
    const auto keys = me.public_key();
    std::vector<std::uint8_t> message(link.bytes.begin(), link.bytes.end());
    message.insert(message.end(), keys.begin(), keys.end());
    std::vector<std::uint8_t> proof(keys.begin(), keys.end());
    const auto signature = me.sign(message).value();
    proof.insert(proof.end(), signature.begin(), signature.end());
    return proof;
  };
  struct Case {
    std::string name;
    std::function<std::vector<std::uint8_t>(const LinkId&)> plain;
    std::string diagnostic;
  };
  const std::vector<Case> cases{
      {"127 bytes",
       [&](const LinkId& l) {
         auto v = proof_over(l);
         v.pop_back();
         return v;
       },
       "LinkIdentify rejected: wrong plaintext length"},
      {"129 bytes",
       [&](const LinkId& l) {
         auto v = proof_over(l);
         v.push_back(0);
         return v;
       },
       "LinkIdentify rejected: wrong plaintext length"},
      {"another link's id", [&](const LinkId&) { return proof_over(LinkId{}); },
       "LinkIdentify rejected: invalid signature"},
      {"bad point",
       [&](const LinkId& l) {
         auto v = proof_over(l);
         std::fill(v.begin() + 32, v.begin() + 64, 0xFF);  // not an Ed25519 point
         v[63] = 0x7F;
         return v;
       },
       "LinkIdentify rejected: invalid public key"},
  };
  for (const Case& c : cases) {
    RequestPair p;
    TraceLog log;
    p.deliver_to_b(c.plain(p.id), ContextKind::LinkIdentify);
    EXPECT_EQ(log.count({c.diagnostic}), 1u) << c.name << "\n" << log.dump();
    if (c.name[0] == '1') EXPECT_EQ(log.count({c.diagnostic, "len=" + c.name.substr(0, 3)}), 1u);
    if (c.name == "bad point") EXPECT_EQ(log.count({c.diagnostic, "Invalid key material"}), 1u);
    EXPECT_TRUE(p.b.all<node_event::LinkIdentified>().empty()) << c.name;
    EXPECT_FALSE(p.b.core.links.at(p.id).remote_identity.has_value());
    EXPECT_EQ(p.b.core.links.at(p.id).state, LinkState::Active);
  }

  // Only the responder takes an identity; the initiator's activity time stays.
  RequestPair p;
  TraceLog log;
  const std::uint64_t before = p.a.core.links.at(p.id).last_inbound_s;
  p.mesh.advance(3000);
  auto packet = link_encrypt(p.b.core.links.at(p.id), proof_over(p.id),
                             PacketContext(ContextKind::LinkIdentify), secure_random);
  send_link_packet(p.b.core, p.id, packet.value());
  p.flush(p.b);
  EXPECT_EQ(log.count({"LinkIdentify rejected: we are initiator"}), 1u) << log.dump();
  EXPECT_EQ(p.a.core.links.at(p.id).last_inbound_s, before);
}

TEST(LinkIdentify, BlackholedIdentityEndsTheLink) {
  RequestPair p;
  const Identity me = identity_of(0x61);
  ASSERT_TRUE(blackhole_identity(p.b.core.transport, me.hash(), std::nullopt, std::nullopt));
  ASSERT_EQ(identify_on_link(p.a.core, p.id, me), std::nullopt);
  p.flush(p.a);
  EXPECT_TRUE(p.b.all<node_event::LinkIdentified>().empty());
  const auto closed = p.b.all<node_event::LinkClosed>();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].reason, LinkCloseReason::Blackholed);
  EXPECT_FALSE(p.b.core.links.contains(p.id));
  // The close packet reached the initiator.
  EXPECT_EQ(p.a.all<node_event::LinkClosed>().size(), 1u);
}

}  // namespace
}  // namespace bravindle::test
