/*
 * Exercises the sending side of a resource transfer from the sealed segment to the verified proof.
 * The builder cuts data into encrypted parts plus an advertisement, requests from the peer pull
 * parts and hashmap updates out of it, a tick function drives the timeouts, and a proof closes the
 * transfer. The resource's status ties these stages together, moving from Advertised through
 * Transferring and AwaitingProof to Complete, or to Failed, so several tests set it by hand to
 * enter a stage directly. Time is passed in as plain numbers, which lets timeouts be checked to
 * the millisecond without waiting.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bravindle/core/resource.hpp"
#include "crypto/tests/test_support.hpp"
#include "fixtures.hpp"
#include "resource_fixtures.hpp"

namespace bravindle {
namespace {

using fenra::crypto::test::hex;
using test::field;
using test::LinkPair;
using test::named;
using test::open_frame;
using test::scripted;
using test::seal;
using Kind = ResourceError::Kind;

// Random bytes do not shrink under bzip2 in practice, so sizes computed from n hold whether or not
// compression is allowed.
std::vector<std::uint8_t> noise(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  secure_random(v);
  return v;
}

// The 24 bytes C0 to D7 cover what one build draws, in order: 4 for the plaintext prefix (C0 to
// C3), 16 for the token's IV and 4 for the random hash (D4 to D7). A builder that drew in another
// order would fail the fixed values checked below.
std::vector<std::uint8_t> draws() {
  std::vector<std::uint8_t> v(24);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(0xC0 + i);
  return v;
}

// Calling value() without a check relies on the link being active and holding a key; on any other
// link the build returns an error.
OutgoingResource build(const Link& link, const std::vector<std::uint8_t>& data, bool compress,
                       std::uint64_t now = 1000) {
  return build_resource_segment(link, data, std::nullopt, compress, {}, std::nullopt, false, now,
                                secure_random)
      .value();
}

// Names parts by index and looks up their map hashes, so a test can ask for duplicates or for
// parts out of reach. The indexes are not range-checked and must stay below the part count.
// exhausted_after is the index of the last part whose hash the receiver holds, and it switches the
// request to the longer header.
std::vector<std::uint8_t> request_for(const OutgoingResource& r, std::vector<std::size_t> parts,
                                      std::optional<std::size_t> exhausted_after = std::nullopt) {
  ResourceRequest req;
  req.resource_hash = r.resource_hash;
  if (exhausted_after) {
    req.exhausted = true;
    req.last_map_hash = r.map_hashes[*exhausted_after];
  }
  for (const std::size_t j : parts) req.map_hashes.push_back(r.map_hashes[j]);
  return encode_request(req);
}

TEST(ResourceSenderBuild, SealsCutsHashesAndAdvertisesTheSegment) {
  LinkPair links;
  std::vector<std::uint8_t> text;
  // Repeating "abc" compresses well below 400 bytes. Left uncompressed, 4 + 400 bytes pad to 416,
  // and the 16-byte IV and 32-byte MAC bring the body to 464, exactly one part.
  for (int i = 0; i < 400; ++i) text.push_back(static_cast<std::uint8_t>('a' + i % 3));
  const std::vector<std::uint8_t> meta = {0x81, 0xA1, 0x6B, 0x01};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    bool with_metadata;
    bool compress;
    bool expect_compressed;
  };
  for (const Case& c : std::vector<Case>{
           {"compressible", text, false, true, true},
           {"compression not allowed", text, false, false, false},
           {"incompressible", noise(3000), false, true, false},
           {"with metadata", text, true, true, true},
       }) {
    SCOPED_TRACE(c.name);
    // These are the last four bytes of draws(), so the random hash has to be drawn after the
    // prefix and the IV.
    const RandomHash r = {0xD4, 0xD5, 0xD6, 0xD7};
    const std::optional<ByteView> metadata =
        c.with_metadata ? std::optional<ByteView>(ByteView(meta)) : std::nullopt;
    const auto built = build_resource_segment(links.sender, c.data, metadata, c.compress, {},
                                              std::nullopt, false, 77, scripted(draws()));
    ASSERT_TRUE(built.ok());
    const OutgoingResource& out = built.value();
    std::vector<std::uint8_t> d;
    if (c.with_metadata) {
      // Metadata goes ahead of the data behind a 3-byte big-endian length, here 4. It is part of
      // D, so it is hashed, counted and compressed along with the data.
      d = {0x00, 0x00, 0x04};
      d.insert(d.end(), meta.begin(), meta.end());
    }
    d.insert(d.end(), c.data.begin(), c.data.end());

    // The joined parts are the token of prefix | C under the link key.
    std::vector<std::uint8_t> body;
    for (const auto& p : out.parts) body.insert(body.end(), p.begin(), p.end());
    const auto plain = link_decrypt(links.receiver, body).value();
    EXPECT_EQ(hex(std::span(plain).first(4)), "c0c1c2c3");
    EXPECT_EQ(body.size(), token_length(plain.size()));
    EXPECT_EQ(out.flags.compressed, c.expect_compressed);
    if (!c.expect_compressed) {
      EXPECT_EQ(std::vector<std::uint8_t>(plain.begin() + 4, plain.end()), d);
    } else {
      // Compressed output is checked only for being shorter and for the bzip2 magic, so the test
      // does not depend on the library's exact bytes. The prefix stays outside the compressed
      // stream, which therefore begins at offset 4.
      EXPECT_LT(plain.size() - 4, d.size());
      EXPECT_EQ(hex(std::span(plain).subspan(4, 3)), "425a68");  // "BZh"
    }

    EXPECT_EQ(out.random_hash, r);
    // Both digests cover D before compression, so the compress choice does not change them for a
    // given random hash.
    EXPECT_EQ(out.resource_hash, resource_hash_of(d, r));
    EXPECT_EQ(out.expected_proof, resource_proof_of(d, out.resource_hash));
    EXPECT_EQ(out.status, ResourceStatus::Advertised);
    EXPECT_EQ(out.last_activity_ms, 77u);

    const auto adv = decode_advertisement(out.advertisement).value();
    // The two sizes measure different things: transfer_size is the encrypted body on the wire,
    // data_size is D with its metadata before compression.
    EXPECT_EQ(adv.transfer_size, body.size());
    EXPECT_EQ(adv.data_size, d.size());
    // The count rounds up. For 3000 bytes of noise, 3004 pad to 3008, the body is 3056 bytes, and
    // that takes 7 parts of at most 464.
    EXPECT_EQ(adv.num_parts, (body.size() + 463) / 464);
    EXPECT_EQ(adv.num_parts, out.parts.size());
    EXPECT_EQ(adv.resource_hash, out.resource_hash);
    EXPECT_EQ(adv.first_segment_hash, out.resource_hash);
    EXPECT_EQ(adv.random_hash, r);
    EXPECT_EQ(adv.segment_index, 1u);
    EXPECT_EQ(adv.total_segments, 1u);
    EXPECT_FALSE(adv.request_id.has_value());
    // Bit 0x01 is set in every case here, 0x02 marks compression and 0x20 marks metadata. The
    // incompressible case must leave 0x02 clear although compression was allowed.
    EXPECT_EQ(adv.flags.byte(), (c.expect_compressed ? 0x03 : 0x01) | (c.with_metadata ? 0x20 : 0));
    std::vector<std::uint8_t> m;
    // Each map hash covers the encrypted part, not the plaintext. The advertisement joins them in
    // part order, which is how a hash's position gives its part index.
    for (std::size_t j = 0; j < out.parts.size(); ++j) {
      const MapHash h = map_hash_of(out.parts[j], r);
      EXPECT_EQ(out.map_hashes[j], h);
      m.insert(m.end(), h.begin(), h.end());
    }
    EXPECT_EQ(adv.hashmap, m);
  }
}

TEST(ResourceSenderBuild, PartCountFollowsTheSduAndRequestFlags) {
  // 44 bytes of data make a 48-byte plaintext and a 112-byte transfer body.
  const auto data = noise(44);
  // A packet spends 36 bytes of the link's size outside the part, so this link carries exactly 112
  // bytes per part. One byte less, as below, forces a second part holding the single leftover
  // byte.
  LinkPair exact(36 + 112);
  const auto one = build(exact.sender, data, false);
  EXPECT_EQ(one.transfer_size, 112u);
  EXPECT_EQ(one.parts.size(), 1u);
  LinkPair short_sdu(36 + 111);
  const auto two = build(short_sdu.sender, data, false);
  ASSERT_EQ(two.parts.size(), 2u);
  EXPECT_EQ(two.parts[1].size(), 1u);

  // A request id is a request unless the resource is a response.
  LinkPair links;
  const std::vector<std::uint8_t> id(16, 0x99);
  for (const bool response : {false, true}) {
    const auto r = build_resource_segment(links.sender, data, std::nullopt, false, {},
                                          ByteView(id), response, 0, secure_random)
                       .value();
    const auto adv = decode_advertisement(r.advertisement).value();
    EXPECT_EQ(adv.request_id, id);
    // The id travels the same way in both directions; only these two flags tell a request from a
    // response, and exactly one of them is set.
    EXPECT_EQ(adv.flags.is_request, !response);
    EXPECT_EQ(adv.flags.is_response, response);
  }
}

TEST(ResourceSenderBuild, RefusesALinkThatIsNotActive) {
  const auto data = noise(10);
  for (const LinkState state : {LinkState::Pending, LinkState::Handshake, LinkState::Stale,
                                LinkState::Closed}) {
    LinkPair links;
    // Only the state is changed and the key stays in place, so the refusal has to come from the
    // state check.
    links.sender.state = state;
    const auto r = build_resource_segment(links.sender, data, std::nullopt, true, {}, std::nullopt,
                                          false, 0, secure_random);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::LinkNotActive);
  }
  LinkPair keyless;
  // The state is left untouched here, so a missing key alone is enough for the same error.
  keyless.sender.link_key.reset();
  EXPECT_EQ(build_resource_segment(keyless.sender, data, std::nullopt, true, {}, std::nullopt,
                                   false, 0, secure_random)
                .error()
                .kind,
            Kind::LinkNotActive);
}

// A segment holds at most 1 048 575 bytes of D, and metadata with its 3-byte length uses up room
// in the first one. With 10 bytes of metadata, 13 bytes go first, the first window ends at 1 048
// 575 - 13 = 1 048 562, and 14 payload bytes remain for the second. Windows are half-open ranges
// of the payload alone, so metadata that fills the first segment leaves its window empty.
TEST(ResourceSegmentPlan, WindowsAndTheSecondSegmentsAdvertisement) {
  struct Case {
    const char* name;
    std::uint64_t payload;
    std::uint64_t metadata;
    std::uint64_t d;
    std::uint32_t l;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;
  };
  for (const Case& c : std::vector<Case>{
           {"one segment exactly", 1'048'575, 0, 1'048'575, 1, {{0, 1'048'575}}},
           {"one byte over", 1'048'576, 0, 1'048'576, 2, {{0, 1'048'575}, {1'048'575, 1'048'576}}},
           {"ten bytes of metadata", 1'048'576, 10, 1'048'589, 2,
            {{0, 1'048'562}, {1'048'562, 1'048'576}}},
           {"metadata longer than a segment", 100, 1'048'580, 1'048'683, 2, {{0, 0}, {0, 100}}},
       }) {
    SCOPED_TRACE(c.name);
    std::optional<std::vector<std::uint8_t>> meta;
    if (c.metadata) meta.emplace(c.metadata, 0x01);
    const auto plan = SegmentPlan::create(std::vector<std::uint8_t>(c.payload), meta, false);
    EXPECT_EQ(plan.data_size, c.d);
    EXPECT_EQ(plan.total_segments, c.l);
    for (std::size_t k = 0; k < c.windows.size(); ++k) {
      // Segments are numbered from 1, while the table is indexed from 0.
      EXPECT_EQ(plan.window(static_cast<std::uint32_t>(k + 1)), c.windows[k]) << k + 1;
    }
  }

  LinkPair links;
  auto plan = SegmentPlan::create(noise(1'048'576), std::vector<std::uint8_t>(10, 0x07), false);
  const auto first = build_plan_segment(plan, 1, links.sender, 0, secure_random).value();
  const auto a1 = decode_advertisement(first.advertisement).value();
  // data_size is the total over both segments, not this segment's share, and the second
  // advertisement repeats it.
  EXPECT_EQ(a1.data_size, 1'048'589u);
  EXPECT_EQ(a1.first_segment_hash, first.resource_hash);
  EXPECT_EQ(a1.flags.byte(), 0x01 | 0x04 | 0x20);
  // The first segment's D is exactly one segment long: the token covers 4 + 1 048 575 bytes.
  EXPECT_EQ(a1.transfer_size, token_length(4 + 1'048'575));
  // The plan does not learn this hash from building segment 1. It has to be stored before segment
  // 2 is built, because that advertisement names the first segment's hash to tie the two together.
  plan.first_segment_hash = first.resource_hash;
  const auto second = build_plan_segment(plan, 2, links.sender, 0, secure_random).value();
  const auto a2 = decode_advertisement(second.advertisement).value();
  EXPECT_EQ(a2.segment_index, 2u);
  EXPECT_EQ(a2.total_segments, 2u);
  EXPECT_EQ(a2.data_size, 1'048'589u);
  EXPECT_EQ(a2.first_segment_hash, first.resource_hash);
  EXPECT_EQ(a2.flags.byte(), 0x01 | 0x04 | 0x20);
  // The 14 bytes are 1 048 576 - 1 048 562, the payload left after the first window. The metadata
  // is not sent again, though its flag stays set.
  EXPECT_EQ(a2.transfer_size, token_length(4 + 14));
}

// 300 parts of 64 bytes: beyond one hashmap segment and beyond one part search.
struct ServedResource {
  // A link size of 100 leaves 64 bytes per part. 19 132 bytes plus the 4-byte prefix pad to 19
  // 152, and 48 bytes of IV and MAC make 19 200, which is 300 parts.
  LinkPair links{100};
  std::optional<OutgoingResource> slot;
  ServedResource() : slot(build(links.sender, noise(19'132), false)) {
    EXPECT_EQ(slot->parts.size(), 300u);
  }
  // Seals the request as the peer would, since both ends share the link key. The clock values
  // differ in unit: now is in milliseconds for the resource, while the fixed 2 is the link's
  // inbound time in seconds.
  ServedRequest ask(const std::vector<std::uint8_t>& plain, std::uint64_t now = 2000) {
    return handle_request(slot, links.sender, seal(links.sender, plain), now, 2, secure_random);
  }
};

TEST(ResourceSenderRequest, ServesRequestedPartsOnceAndTheNextHashmapSegment) {
  test::DebugLevel debug;
  ServedResource s;
  {
    fenra::base::log::Capture capture;
    // The same part asked for twice in one request goes out once, and progress counts it once.
    const auto served = s.ask(request_for(*s.slot, {0, 0}));
    EXPECT_FALSE(served.error.has_value());
    ASSERT_EQ(served.packets.size(), 1u);
    // The part follows the context byte 01 as it is. It is already a slice of the encrypted body,
    // so the packet adds no second layer of encryption.
    EXPECT_EQ(hex(served.packets[0]),
              "2c00" + to_string(s.links.sender.link_id) + "01" + hex(s.slot->parts[0]));
    EXPECT_EQ(s.slot->status, ResourceStatus::Transferring);
    EXPECT_TRUE(s.slot->request_received);
    EXPECT_EQ(s.slot->last_activity_ms, 2000u);
    EXPECT_EQ(s.links.sender.last_inbound_s, 2u);
    EXPECT_TRUE(s.links.sender.has_inbound);
    ASSERT_TRUE(served.progress.has_value());
    EXPECT_FLOAT_EQ(*served.progress, 1.0f / 300);
    const auto rx = named(capture, "RESOURCE_REQ_RX");
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(field(rx[0], "matched"), "1");
    EXPECT_EQ(field(rx[0], "first_req_idx"), "0");
    EXPECT_EQ(field(rx[0], "distinct_sent"), "1");
    EXPECT_EQ(named(capture, "RESOURCE_TX_STATE").size(), 1u);
  }
  {
    // Hashes past the part search match nothing and say so; an empty request says nothing.
    fenra::base::log::Capture capture;
    // The search covers indexes 0 to 223, so part 230 exists but is out of reach until an
    // exhausted request moves the start.
    const auto served = s.ask(request_for(*s.slot, {230}));
    EXPECT_FALSE(served.error.has_value());
    EXPECT_TRUE(served.packets.empty());
    const auto warn = named(capture, "RESOURCE_REQ_NO_MATCH");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(field(warn[0], "search_start"), "0");
    EXPECT_EQ(field(warn[0], "search_end"), "224");
    capture.clear();
    EXPECT_TRUE(s.ask(request_for(*s.slot, {})).packets.empty());
    EXPECT_TRUE(named(capture, "RESOURCE_REQ_NO_MATCH").empty());
  }
  // Exhausted at part 73: its window's parts, then the update for segment 1 (74 .. 147).
  const auto served = s.ask(request_for(*s.slot, {70, 71, 72, 73}, 73));
  // Requested parts come first and the hashmap update last, in a single reply.
  ASSERT_EQ(served.packets.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(open_frame(s.links.receiver, served.packets[i]).payload, s.slot->parts[70 + i]);
  }
  const auto hmu = open_frame(s.links.receiver, served.packets[4]);
  EXPECT_EQ(hmu.flags, 0x2C);
  EXPECT_EQ(hmu.context, 0x04);
  std::vector<std::uint8_t> segment1;
  for (std::size_t j = 74; j < 148; ++j) {
    segment1.insert(segment1.end(), s.slot->map_hashes[j].begin(), s.slot->map_hashes[j].end());
  }
  EXPECT_EQ(hex(hmu.payload), hex(encode_hashmap_update(s.slot->resource_hash, 1, segment1)));
  // The next hash index is 74, less than the 76 the search keeps behind it, so the start stays at
  // 0 instead of wrapping below zero.
  EXPECT_EQ(s.slot->search_start, 0u);

  // Exhausted at part 199: the search moves on to 123 and the update is segment 2.
  const auto later = s.ask(request_for(*s.slot, {}, 199));
  ASSERT_EQ(later.packets.size(), 1u);
  // The start trails the next hash index, 200, by 76, which gives 124.
  EXPECT_EQ(s.slot->search_start, 200u - 76);
  const auto frame = open_frame(s.links.receiver, later.packets[0]);
  const auto update = decode_hashmap_update(frame.payload, s.slot->resource_hash).value();
  // Integer division picks the segment: 200 / 74 is 2, covering hashes 148 to 221, even though 200
  // is not on a segment boundary.
  EXPECT_EQ(update.segment, 2u);
  EXPECT_EQ(update.map_hashes.size(), 4u * 74);
  // Part 230 now lies inside the search.
  EXPECT_EQ(s.ask(request_for(*s.slot, {230})).packets.size(), 1u);
}

TEST(ResourceSenderRequest, RefusalsAndDropsSendNothing) {
  ServedResource s;
  std::vector<std::uint8_t> other = request_for(*s.slot, {0});
  // Byte 0 is the header and the resource hash starts at byte 1, so this flips one bit inside the
  // hash and leaves the layout valid.
  other[5] ^= 0x01;
  std::vector<std::uint8_t> truncated = request_for(*s.slot, {});
  // With no map hashes the request is 33 bytes, the shortest valid form; dropping one byte cuts
  // into the resource hash.
  truncated.pop_back();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> plain;
    Kind kind;
  };
  for (const Case& c : std::vector<Case>{{"empty", {}, Kind::InvalidRequest},
                                         {"truncated", truncated, Kind::InvalidRequest},
                                         {"another resource", other, Kind::InvalidRequest}}) {
    const auto served = s.ask(c.plain);
    ASSERT_TRUE(served.error.has_value()) << c.name;
    EXPECT_EQ(served.error->kind, c.kind) << c.name;
    EXPECT_TRUE(served.packets.empty()) << c.name;
  }
  EXPECT_EQ(s.slot->status, ResourceStatus::Advertised);

  // Dropped before the resource: a stale link, a payload that does not open, an empty slot.
  s.links.sender.state = LinkState::Stale;
  // Zeroed so that the check below shows a dropped packet does not refresh the link's inbound
  // time.
  s.links.sender.last_inbound_s = 0;
  auto dropped = s.ask(request_for(*s.slot, {0}));
  EXPECT_FALSE(dropped.error.has_value());
  EXPECT_TRUE(dropped.packets.empty());
  EXPECT_EQ(s.links.sender.last_inbound_s, 0u);
  s.links.sender.state = LinkState::Active;
  // 80 bytes is a possible token length (16 IV, 32 ciphertext, 32 MAC), so the noise fails on
  // authentication and not on its size. It is dropped without an error, unlike a request that
  // opens but is malformed.
  auto garbage = handle_request(s.slot, s.links.sender, noise(80), 0, 0, secure_random);
  EXPECT_TRUE(garbage.packets.empty());
  EXPECT_FALSE(garbage.error.has_value());
  std::optional<OutgoingResource> empty;
  EXPECT_TRUE(handle_request(empty, s.links.sender, seal(s.links.sender, request_for(*s.slot, {0})),
                             0, 0, secure_random)
                  .packets.empty());

  // A valid request for a failed resource reports Cancelled, which lets the caller tell it from a
  // malformed one.
  s.slot->status = ResourceStatus::Failed;
  const auto cancelled = s.ask(request_for(*s.slot, {0}));
  ASSERT_TRUE(cancelled.error.has_value());
  EXPECT_EQ(cancelled.error->kind, Kind::Cancelled);
  EXPECT_TRUE(cancelled.packets.empty());
}

TEST(ResourceSenderRequest, AOnePartResourceAwaitsItsProofAfterTheFirstRequest) {
  test::DebugLevel debug;
  LinkPair links;
  std::optional<OutgoingResource> slot = build(links.sender, noise(100), false);
  ASSERT_EQ(slot->parts.size(), 1u);
  fenra::base::log::Capture capture;
  const auto served = handle_request(slot, links.sender, seal(links.sender, request_for(*slot, {0})),
                                     5, 0, secure_random);
  EXPECT_EQ(served.packets.size(), 1u);
  // Sending the last part moves straight on to waiting for the proof, and no progress value is
  // reported with that step.
  EXPECT_FALSE(served.progress.has_value());
  EXPECT_EQ(slot->status, ResourceStatus::AwaitingProof);
  const auto states = named(capture, "RESOURCE_TX_STATE");
  // Both transitions happen inside one call and each is logged, so Transferring is passed through
  // and not skipped.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(field(states[0], "status"), "Transferring");
  EXPECT_EQ(field(states[1], "status"), "AwaitingProof");
}

TEST(ResourceSenderTick, AdvertisementPartAndProofTimeouts) {
  LinkPair links;
  using A = ResourceTickAction::Kind;
  {
    // rtt 0 counts as 1: a resend every 1 006 ms, failure at the fourth timeout.
    auto r = build(links.sender, noise(10), false, 0);
    EXPECT_EQ(resource_tick(r, 1005, 0).kind, A::Idle);
    for (const std::uint64_t at : {1006, 2012, 3018}) {
      const auto action = resource_tick(r, at, 0);
      EXPECT_EQ(action.kind, A::ResendAdvertisement) << at;
      EXPECT_EQ(action.bytes, r.advertisement);
      // The wait is measured from the last resend, and an idle tick must not restart it.
      EXPECT_EQ(resource_tick(r, at + 1005, 0).kind, A::Idle);
    }
    EXPECT_EQ(resource_tick(r, 4024, 0).kind, A::Failed);
    EXPECT_EQ(r.status, ResourceStatus::Failed);
    // Failure is reported once; later ticks on a failed resource do nothing.
    EXPECT_EQ(resource_tick(r, 9999, 0).kind, A::Idle);
  }
  {
    // Transferring: 10 000 + 2 x rtt after a request, 500 ms longer each time, 16th fails.
    auto r = build(links.sender, noise(2000), false, 0);
    r.status = ResourceStatus::Transferring;
    r.request_received = true;
    std::uint64_t now = 0;
    bool restarted = false;
    for (std::uint64_t retry = 0; retry < 15; ++retry) {
      // The first limit is 10 080 ms and the fifteenth is 10 080 + 14 x 500 = 17 080 ms.
      const std::uint64_t limit = 10'000 + 2 * 40 + retry * 500;
      EXPECT_EQ(resource_tick(r, now + limit - 1, 40).kind, A::Idle);
      // Reaching the limit still returns Idle, because the sender has nothing to resend by itself;
      // the timeout shows only in the retry count.
      EXPECT_EQ(resource_tick(r, now + limit, 40).kind, A::Idle);
      EXPECT_EQ(r.retries, retry + 1);
      now += limit;
      // After the eighth timeout a request arrives, once only. Without the restarted guard the
      // loop would reset itself forever.
      if (retry == 7 && !restarted) {
        restarted = true;
        // A valid request in between restarts the count.
        std::optional<OutgoingResource> slot = r;
        handle_request(slot, links.sender, seal(links.sender, request_for(r, {})), now, 0,
                       secure_random);
        // The request was handled on a copy in the slot, so its result has to be copied back
        // before the ticks go on.
        r = *slot;
        EXPECT_EQ(r.retries, 0u);
        // Unsigned wrap-around is intended: the loop's increment turns this into 0, so fifteen
        // full timeouts follow the reset.
        retry = std::uint64_t(-1);
      }
    }
    EXPECT_EQ(resource_tick(r, now + 10'080 + 15 * 500, 40).kind, A::Failed);
    EXPECT_EQ(r.status, ResourceStatus::Failed);
  }
  {
    // Awaiting the proof: 3 x rtt + 10 000, and a cache query for the expected proof.
    auto r = build(links.sender, noise(10), false, 0);
    r.status = ResourceStatus::AwaitingProof;
    EXPECT_EQ(resource_tick(r, 10'299, 100).kind, A::Idle);
    const auto query = resource_tick(r, 10'300, 100);
    ASSERT_EQ(query.kind, A::QueryProofCache);
    // The query carries the complete proof payload, resource hash then expected proof.
    EXPECT_EQ(hex(query.bytes), hex(resource_proof_payload(r.resource_hash, r.expected_proof)));
    // The second wait is 500 ms longer and runs from the first query, not from the start.
    EXPECT_EQ(resource_tick(r, 10'300 + 10'799, 100).kind, A::Idle);
    EXPECT_EQ(resource_tick(r, 10'300 + 10'800, 100).kind, A::QueryProofCache);
  }
}

TEST(ResourceSenderProof, OnlyTheExactProofCompletes) {
  LinkPair links;
  auto r = build(links.sender, noise(500), true);
  r.status = ResourceStatus::AwaitingProof;
  const auto good = resource_proof_payload(r.resource_hash, r.expected_proof);
  std::vector<std::uint8_t> flipped(good.begin(), good.end());
  // Offset 40 lies in the second half of the 64-byte payload, so the resource hash still matches
  // and only the proof itself is wrong.
  flipped[40] ^= 0x10;
  std::vector<std::uint8_t> longer(good.begin(), good.end());
  longer.push_back(0);
  for (const std::vector<std::uint8_t>& bad :
       {std::vector<std::uint8_t>(good.begin(), good.end() - 1), longer, flipped,
        std::vector<std::uint8_t>()}) {
    const auto v = validate_proof(r, bad);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().kind, Kind::InvalidProof);
    // A bad proof must leave the resource waiting, so that a correct one can still complete it.
    EXPECT_EQ(r.status, ResourceStatus::AwaitingProof);
  }
  EXPECT_EQ(validate_proof(r, good).value(), ResourceStatus::Complete);
  EXPECT_EQ(r.status, ResourceStatus::Complete);
  // A late request is still served but does not undo the completion.
  std::optional<OutgoingResource> slot = r;
  ResourceRequest late;
  late.resource_hash = r.resource_hash;
  for (const MapHash& h : r.map_hashes) late.map_hashes.push_back(h);
  const auto served = handle_request(slot, links.sender, seal(links.sender, encode_request(late)),
                                     0, 0, secure_random);
  EXPECT_EQ(served.packets.size(), r.parts.size());
  EXPECT_EQ(slot->status, ResourceStatus::Complete);
  // A failed resource refuses even the correct proof. The slot above holds its own copy, so this
  // change does not reach it.
  r.status = ResourceStatus::Failed;
  EXPECT_EQ(validate_proof(r, good).error().kind, Kind::Cancelled);

  // The sender's cancel carries the resource hash sealed under the link key.
  std::vector<std::uint8_t> iv(16, 0x5A);
  const auto cancel =
      link_encrypt(links.sender, r.resource_hash, ContextKind::ResourceIcl, scripted(iv)).value();
  // Fixing the IV makes the token reproducible, so the whole cancel packet can be compared byte
  // for byte with one built by hand.
  std::vector<std::uint8_t> token(token_length(32));
  ASSERT_TRUE(token_encrypt(links.sender.link_key->bytes(), iv, r.resource_hash, token).ok());
  EXPECT_EQ(hex(cancel), "2c00" + to_string(links.sender.link_id) + "06" + hex(token));
  EXPECT_EQ(open_frame(links.receiver, cancel).payload,
            std::vector<std::uint8_t>(r.resource_hash.begin(), r.resource_hash.end()));
}

}  // namespace
}  // namespace bravindle
