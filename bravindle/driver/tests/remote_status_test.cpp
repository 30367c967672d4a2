// The remote status responder between two node cores on one wire: the allow list the builder's
// handler carries (an identity on it is answered, another never reaches the responder), the
// answer as a packet or as a response resource, the request flag's forms, the paths that are not
// answered and the sends that are refused.

#include "../src/remote_status.hpp"

#include <gtest/gtest.h>

#include "../src/node_shared.hpp"
#include "bravindle/core/msgpack.hpp"
#include "bravindle/core/tests/node_fixtures.hpp"
#include "fenra/base/log.hpp"
#include "fixtures.hpp"

namespace bravindle::driver::test {
namespace {

namespace log = fenra::base::log;
using bravindle::test::Mesh;
using bravindle::test::MeshNode;
using Bytes = std::vector<std::uint8_t>;

// Reads two digits per byte and needs well-formed hex. The loop runs only while a full pair is
// left, so empty text gives no bytes and a last odd digit is dropped: "91c" gives the single byte
// 0x91.
Bytes unhex(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// The private key is one repeated byte, so the same seed gives the same identity and hash wherever
// a test builds it again.
NodeIdentity identity_of(std::uint8_t seed) {
  std::array<std::uint8_t, 64> bytes{};
  bytes.fill(seed);
  return NodeIdentity::from_private_bytes(bytes).value();
}

// A asks; B serves remote management for the identities on `allowed`.
struct StatusPair {
  // Declared first because a and b are references to nodes the mesh creates, and members are
  // initialised in declaration order.
  Mesh mesh;
  MeshNode& a = mesh.add(false, 0xA1);
  MeshNode& b = mesh.add(true, 0xB1);
  NodeIdentity transport = identity_of(0x31);
  DestinationHash dest;
  LinkId id;
  RemoteStatusContext context{ClockOrigin{}, std::make_shared<detail::TrafficRegistry>(), nullptr,
                              nullptr};
  CompletionMirror completions;

  // The order matters: management must be registered before its destination can be read from slot
  // 0 and used for the link. A receives that destination and the transport identity's signing key
  // directly, and the first flush carries the link setup over the wire.
  explicit StatusPair(std::vector<std::string> allowed) {
    mesh.join(a, 1, b, 1);
    EXPECT_TRUE(register_remote_management(b.core, transport,
                                           parse_remote_management_allowed(allowed)));
    dest = b.core.management_destinations.at(0);
    std::array<std::uint8_t, 32> key{};
    const auto pub = transport.identity().ed25519_public();
    std::copy(pub.begin(), pub.end(), key.begin());
    id = connect_link(a.core, dest, key).value();
    flush(a);
    context.start.instant = b.core.transport.clock.start;
  }
  // Calls such as connect_link and send_request leave their output in the core. This collects it,
  // puts it on the air and runs the mesh; without it the peer would not see anything.
  void flush(MeshNode& n) {
    mesh.absorb(n, on_packet_received(n.core));
    mesh.pump();
  }
  // Proves `who` on the link, then asks for "/status" with `data`.
  Hash16 ask(const NodeIdentity& who, const Bytes& data, std::string_view path = "/status") {
    // The identity is flushed to B before the request is sent, since B checks the allow list
    // against the identity known on the link when the request arrives.
    EXPECT_FALSE(identify_on_link(a.core, id, who.identity()).has_value());
    flush(a);
    auto sent = send_request(a.core, id, path, data, 10000, 1.0);
    EXPECT_TRUE(sent.ok());
    flush(a);
    return sent.ok() ? sent.value() : Hash16{};
  }
  std::optional<node_event::RequestReceived> received() const {
    // The newest request is returned. Empty means that none was passed on to the responder, which
    // is how a refusal by the allow list shows.
    const auto got = b.all<node_event::RequestReceived>();
    if (got.empty()) return std::nullopt;
    return got.back();
  }
  // B answers; what its core sent goes on the air. False when nothing was answered.
  bool answer(const node_event::RequestReceived& request) {
    auto out = answer_remote_status(context, b.driver, completions, request);
    if (!out) return false;
    mesh.absorb(b, std::move(*out));
    mesh.pump();
    return true;
  }
  std::optional<MsgpackValue> response() const {
    const auto got = a.all<node_event::ResponseReceived>();
    // Exactly one response is required, so a duplicated answer is treated like a missing one and
    // fails the tests that need a value.
    if (got.size() != 1) return std::nullopt;
    std::size_t cursor = 0;
    auto v = read_msgpack_value(got[0].response_data, cursor, 1024);
    if (!v.ok()) return std::nullopt;
    return std::move(v).value();
  }
};

std::string hash_text(const NodeIdentity& who) { return to_hex(who.identity().hash()); }

std::vector<std::string> lines(const log::Capture& capture, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& e : capture.events())
    if (e.target == target) out.push_back(e.message);
  return out;
}

TEST(RemoteStatus, AnAllowListedIdentityIsAnsweredInAPacketOrAResourceAndAnotherNever) {
  const NodeIdentity allowed = identity_of(0x51);
  const NodeIdentity stranger = identity_of(0x52);
  struct Case {
    const char* name;
    const NodeIdentity* who;
    std::uint32_t mtu;  // B's side of the link
    bool answered;
    bool packet = false;
  };
  // The document of a transport node is longer than one packet on a link of MTU 500; below
  // MTU 84 a link carries no packet payload at all, and the answer is only ever advertised.
  const Case cases[] = {
      {"allowed, in one packet", &allowed, 1500, true, true},
      {"allowed, as a resource", &allowed, 500, true},
      {"allowed, below MTU 84 advertised as a resource", &allowed, 83, true},
      {"not on the list", &stranger, 500, false},
  };
  for (const auto& c : cases) {
    StatusPair p({"  " + hash_text(allowed) + "\t"});
    std::size_t response_packets = 0;
    std::size_t advertisements = 0;
    // The drop hook serves as a probe: it returns false, so no frame is lost, and only counts what
    // B sends. Byte 18 tells the two kinds apart, 0x0A for a response packet and 0x02 for an
    // advertisement, and the length test keeps that index in range.
    p.mesh.drop = [&](const bravindle::test::InFlight& f) {
      if (f.from == &p.b && f.bytes.size() > 19 && f.bytes[18] == 0x0A) ++response_packets;
      if (f.from == &p.b && f.bytes.size() > 19 && f.bytes[18] == 0x02) ++advertisements;
      return false;
    };
    // Set on B alone and only after the link is up. B's choice between a packet and a resource
    // follows from this value: 1500 leaves room for the document, 500 does not.
    p.b.core.links.at(p.id).mtu = c.mtu;
    const Hash16 request_id = p.ask(*c.who, unhex("91c3"));  // [true]
    const auto request = p.received();
    ASSERT_EQ(request.has_value(), c.answered) << c.name;
    if (!c.answered) {
      EXPECT_TRUE(p.a.all<node_event::ResponseReceived>().empty()) << c.name;
      continue;
    }
    EXPECT_EQ(request->request_id, request_id);
    ASSERT_TRUE(p.answer(*request)) << c.name;
    EXPECT_EQ(response_packets, c.packet ? 1u : 0u) << c.name;
    EXPECT_EQ(advertisements, c.packet ? 0u : 1u) << c.name;
    if (c.mtu < 84) continue;
    const auto value = p.response();
    ASSERT_TRUE(value.has_value()) << c.name;
    ASSERT_EQ(value->kind, MsgpackValue::Kind::Array);
    // The request carried [true], so the statistics map is followed by the link count; without
    // that flag the array has one element.
    ASSERT_EQ(value->array.size(), 2u) << c.name;
    EXPECT_EQ(value->array[0].kind, MsgpackValue::Kind::Map);
    bool has_transport_id = false;
    for (const auto& [k, v] : value->array[0].map)
      has_transport_id = has_transport_id || k.bytes == Bytes{'t', 'r', 'a', 'n', 's', 'p', 'o',
                                                              'r', 't', '_', 'i', 'd'};
    EXPECT_TRUE(has_transport_id) << c.name;
    EXPECT_EQ(value->array[1].kind, MsgpackValue::Kind::Integer);
    EXPECT_EQ(value->array[1].unsigned_value, p.b.core.transport.link_table.size());
  }
}

TEST(RemoteStatus, OnlyAnArrayStartingWithTrueAsksForTheLinkCount) {
  std::string deep;
  // Builds 1100 arrays, each the only element of the one around it, with true in the middle.
  // Decoding must give up on the depth and yield false.
  for (int i = 0; i < 1100; ++i) deep += "91";
  deep += "c3";
  // The first element must be the boolean true in an array: the integer 1, a bare true and a map
  // holding true do not count. Bytes after a complete array are ignored, while 92 announces two
  // elements and has none, so it fails to decode and counts as false.
  const struct {
    const char* name;
    std::string data;
    bool flag;
  } cases[] = {
      {"[true]", "91c3", true},
      {"[true, 1] with trailing bytes", "92c301ffff", true},
      {"[false]", "91c2", false},
      {"[]", "90", false},
      {"[1]", "9101", false},
      {"a map", "81c3c3", false},
      {"a bare true", "c3", false},
      {"empty", "", false},
      {"undecodable", "92", false},
      {"nested past the depth limit", deep, false},
  };
  for (const auto& c : cases) EXPECT_EQ(status_link_count_flag(unhex(c.data)), c.flag) << c.name;

  // Without the flag the answer has the statistics alone.
  const NodeIdentity allowed = identity_of(0x51);
  StatusPair p({hash_text(allowed)});
  (void)p.ask(allowed, unhex("91c2"));
  ASSERT_TRUE(p.answer(*p.received()));
  ASSERT_TRUE(p.response().has_value());
  EXPECT_EQ(p.response()->array.size(), 1u);
}

TEST(RemoteStatus, OtherPathsAreNotAnsweredAndRefusedSendsAreLogged) {
  const NodeIdentity allowed = identity_of(0x51);
  StatusPair p({hash_text(allowed)});
  (void)p.ask(allowed, {});
  const auto request = *p.received();
  log::Capture capture;
  // The path is compared exactly, including case and a trailing slash. Such a request is no
  // failure, so it is left without a log line, unlike the refused sends below.
  for (const char* path : {"/status/", "/STATUS", "/Status", ""}) {
    auto other = request;
    other.path = path;
    EXPECT_FALSE(p.answer(other)) << path;
  }
  EXPECT_TRUE(capture.events().empty());

  struct Case {
    const char* name;
    std::function<void(node_event::RequestReceived&)> shape;
    std::string line;
  };
  const Case cases[] = {
      {"link closed before dispatch", [](node_event::RequestReceived& r) { r.link_id = LinkId{}; },
       "remote status: failed to send response: link not found"},
      {"link not active",
       [&](node_event::RequestReceived&) { p.b.core.links.at(p.id).state = LinkState::Stale; },
       "remote status: failed to send response: link not active"},
  };
  for (const auto& c : cases) {
    capture.clear();
    auto r = request;
    c.shape(r);
    EXPECT_FALSE(p.answer(r)) << c.name;
    EXPECT_EQ(lines(capture, "bravindle_std::driver::remote_mgmt"), std::vector<std::string>{c.line})
        << c.name;
  }
  // The row for an inactive link changed the shared link itself; without this reset the sends
  // below would be refused for its state.
  p.b.core.links.at(p.id).state = LinkState::Active;

  // Too long for a packet on a link that already sends a resource: refused, the slot untouched.
  p.b.core.links.at(p.id).mtu = 80;
  // With an MTU of 80 this first answer goes out as a resource and takes the link's outgoing slot,
  // which is still occupied afterwards.
  ASSERT_TRUE(p.answer(request));
  // From here on every frame is lost, so the transfer cannot advance and free the slot before the
  // second answer is tried.
  p.mesh.drop = [](const bravindle::test::InFlight&) { return true; };
  capture.clear();
  ASSERT_TRUE(p.b.core.link_resources[p.id].outgoing.has_value());
  const Hash32 busy = p.b.core.link_resources[p.id].outgoing->resource_hash;
  EXPECT_FALSE(p.answer(request));
  EXPECT_EQ(lines(capture, "bravindle_std::driver::remote_mgmt"),
            std::vector<std::string>{
                "remote status: failed to send response resource: resource transfer already in "
                "progress"});
  EXPECT_EQ(p.b.core.link_resources[p.id].outgoing->resource_hash, busy);
}

TEST(RemoteStatus, ARequestUnderAnEarlierLinkIdIsAnsweredOnTheCurrentLink) {
  const NodeIdentity allowed = identity_of(0x51);
  StatusPair p({hash_text(allowed)});
  (void)p.ask(allowed, {});
  auto request = *p.received();
  LinkId earlier;
  earlier.bytes.fill(0xEE);
  // B resolves the request's link id through this alias to the current link. Without the entry the
  // answer would be refused as link not found, as for the unknown id in the test above.
  p.b.core.link_id_aliases[earlier] = p.id;
  request.link_id = earlier;
  ASSERT_TRUE(p.answer(request));
  EXPECT_TRUE(p.response().has_value());
}

TEST(RemoteStatus, TheAllowListKeepsWellFormedHashesInOrder) {
  const std::string h = "00112233445566778899aabbccddeeff";
  log::Capture capture;
  // Of nine entries five are kept and four are warned about. Surrounding white space, a no-break
  // space included, and upper-case digits are accepted. The length must be 32 characters, so 30
  // and 34 fail, and zz and 0x fail at their first pair. The pair +0 reads as 0, which is why the
  // fourth entry gives the same hash.
  const auto got = parse_remote_management_allowed(
      {h, "\u00A0" + h + " \n", "00112233445566778899AABBCCDDEEFF", "+0112233445566778899aabbccddeeff",
       h.substr(2), h + "00", "zz112233445566778899aabbccddeeff", "0x112233445566778899aabbccddeeff",
       h});
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(to_hex(got[0]), h);
  EXPECT_EQ(to_hex(got[1]), h);
  EXPECT_EQ(to_hex(got[2]), h);
  EXPECT_EQ(to_hex(got[3]), "00112233445566778899aabbccddeeff") << "a plus sign and one digit";
  EXPECT_EQ(to_hex(got[4]), h) << "duplicates kept";
  const auto warned = lines(capture, "bravindle_std::driver::builder");
  ASSERT_EQ(warned.size(), 4u);
  EXPECT_EQ(warned[0], "ignoring invalid remote_management_allowed identity hash: " + h.substr(2));
}

// Two started nodes on a frame pipe: B is built with remote management for one identity; its
// event loop answers that identity's "/status" and leaves another's unanswered.
TEST(RemoteStatusNode, TheLoopAnswersTheAllowedIdentityAndNoOther) {
  using namespace std::chrono_literals;
  const NodeIdentity allowed = identity_of(0x51);
  const NodeIdentity stranger = identity_of(0x52);
  const NodeIdentity transport = identity_of(0x31);
  TempDir dir_a, dir_b;
  FramePipe pipe;
  ReticulumConfig config_b;
  config_b.storage_path = dir_b.path().string();
  config_b.remote_management_enabled = true;
  config_b.remote_management_allowed = {hash_text(allowed), "not a hash"};
  ReticulumNodeBuilder builder_b;
  builder_b.config(config_b).identity(transport).add_interface(pipe.end(1, "to a"));
  auto b = std::move(builder_b.build()).value();
  ReticulumNodeBuilder builder_a;
  builder_a.storage_path(dir_a.path()).enable_transport(false).add_interface(pipe.end(0, "to b"));
  auto a = std::move(builder_a.build()).value();
  ASSERT_FALSE(b->start().has_value());
  ASSERT_FALSE(a->start().has_value());
  auto ev_a = std::move(*a->take_events());

  DestinationHash dest;
  ASSERT_FALSE(b->with_core([&](StdNodeCore& core) {
                  dest = core.management_destinations.at(0);
                }).has_value());
  ASSERT_FALSE(b->announce(dest).has_value());
  ASSERT_TRUE(await_event<node_event::PathFound>(
      ev_a, [&](const node_event::PathFound& f) { return f.destination_hash == dest; }));
  std::array<std::uint8_t, 32> key{};
  const auto pub = transport.identity().ed25519_public();
  std::copy(pub.begin(), pub.end(), key.begin());

  // Both ask, the stranger first: B handles the frames in order, so an answer to the stranger
  // would reach A before the allowed identity's.
  std::vector<Hash16> requests;
  for (const NodeIdentity* who : {&stranger, &allowed}) {
    auto link = connect_link(a->driver(), dest, key);
    ASSERT_TRUE(link.ok());
    const LinkId id = link.value().link_id;
    // The node loops run on their own, so each step waits for its event in place of a flush;
    // identifying needs an established link.
    ASSERT_TRUE(await_event<node_event::LinkEstablished>(
        ev_a, [&](const node_event::LinkEstablished& e) { return e.link_id == id; }));
    ASSERT_FALSE(identify_on_link(a->driver(), id, who->identity()).has_value());
    auto sent = send_request(a->driver(), id, "/status", unhex("91c3"), 10000);
    ASSERT_TRUE(sent.ok());
    requests.push_back(sent.value());
  }
  std::vector<Hash16> answered;
  const auto response = await_event<node_event::ResponseReceived>(
      ev_a, [&](const node_event::ResponseReceived& r) {
        // Every response seen during the wait is recorded, not just the awaited one. The wait ends
        // with the allowed identity's answer, so an earlier one to the stranger would appear in
        // the list as an additional entry.
        answered.push_back(r.request_id);
        return r.request_id == requests[1];
      });
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(answered, std::vector<Hash16>{requests[1]}) << "the stranger had no answer";
  std::size_t cursor = 0;
  const auto value = read_msgpack_value(response->response_data, cursor, 1024);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value().array.size(), 2u);
}

}  // namespace
}  // namespace bravindle::driver::test
