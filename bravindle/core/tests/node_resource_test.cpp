// Resources between two directly wired node cores: a split payload end to end with its proofs
// and proof cache, the acceptance strategies, cancels from the sender, a link that ends under
// a transfer, and lost parts recovered by the tick.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "bravindle/core/tests/linked_pair.hpp"
#include "transport_fixtures.hpp"

namespace bravindle::test {
namespace {

using Kind = ResourceError::Kind;

// The linked pair without the set-up's events: each test reads what its own transfers raised.
struct ResourcePair : LinkedPair {
  explicit ResourcePair(std::uint8_t strategy = kResourceAcceptAll) : LinkedPair(strategy) {
    a.events.clear();
    b.events.clear();
  }
  Hash32 send(std::vector<std::uint8_t> data, bool compress = true) {
    auto sent = send_resource(a.core, id, std::move(data), std::nullopt, compress);
    EXPECT_TRUE(sent.ok());
    mesh.absorb(a, on_packet_received(a.core));
    mesh.pump();
    return sent.ok() ? sent.value() : Hash32{};
  }
};

bool has_context(const InFlight& f, std::uint8_t context) {
  return f.bytes.size() > 18 && f.bytes[18] == context;
}

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = 12345;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>((x >> 16) % 40 + 'A');  // compressible, not trivially
  }
  return out;
}


// A data proof: 115 bytes in the clear, the proved packet's hash at bytes 19 to 51 and a
// signature the peer's key verifies; none while the link is not Active.
TEST(DataProof, BuiltOnlyOnAnActiveLink) {
  LinkedPair p;
  Hash32 h{};
  h.fill(0x3C);
  Link& link = p.b.core.links.at(p.id);
  const auto built = build_data_proof(link, h);
  ASSERT_TRUE(built.ok());
  const std::vector<std::uint8_t>& proof = built.value();
  ASSERT_EQ(proof.size(), 115u);
  EXPECT_EQ(proof[0], 0x0F);
  EXPECT_TRUE(std::equal(h.begin(), h.end(), proof.begin() + 19));
  EXPECT_TRUE(validate_data_proof(p.a.core.links.at(p.id),
                                  ByteView(std::span(proof).subspan(19)), h));
  for (const LinkState state : {LinkState::Stale, LinkState::Pending, LinkState::Closed}) {
    link.state = state;
    const auto refused = build_data_proof(link, h);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "invalid state for operation");
  }
}

TEST(NodeResources, SplitPayloadArrivesWholeWithProofsAndAnsweredCacheRequests) {
  ResourcePair p;
  const std::vector<std::uint8_t> data = pattern(kMaxSegmentBytes + 5000);
  std::vector<std::vector<std::uint8_t>> proofs;
  p.mesh.drop = [&](const InFlight& f) {
    if (f.from == &p.b && f.bytes[0] == 0x2F && has_context(f, 0x05)) proofs.push_back(f.bytes);
    return false;
  };
  const Hash32 first = p.send(data);

  const auto done = p.b.all<node_event::ResourceCompleted>();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].resource_hash, first);
  std::vector<std::uint8_t> joined;
  for (std::uint32_t k = 0; k < 2; ++k) {
    EXPECT_EQ(done[k].segment_index, k + 1);
    EXPECT_EQ(done[k].total_segments, 2u);
    EXPECT_FALSE(done[k].is_sender);
    joined.insert(joined.end(), done[k].data.begin(), done[k].data.end());
  }
  EXPECT_EQ(joined, data);
  const auto started = p.b.all<node_event::ResourceTransferStarted>();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_FALSE(started[0].is_sender);

  // The sender hears once, when the last segment is proved, named after the payload it belongs
  // to; its slot is empty afterwards.
  const auto proved = p.a.all<node_event::ResourceCompleted>();
  ASSERT_EQ(proved.size(), 1u);
  EXPECT_TRUE(proved[0].is_sender);
  EXPECT_EQ(proved[0].segment_index, 2u);
  EXPECT_EQ(proved[0].total_segments, 2u);
  EXPECT_NE(proved[0].resource_hash, first);
  EXPECT_EQ(proved[0].first_segment_hash, std::optional(first));
  for (const auto& segment : done) EXPECT_FALSE(segment.first_segment_hash.has_value());
  EXPECT_FALSE(p.a.core.link_resources.at(p.id).outgoing);
  EXPECT_FALSE(p.b.core.link_resources.at(p.id).incoming);

  // Proof packets: 83 bytes, 0x2F 00 | link id | 0x05 | resource hash | proof, in the clear,
  // each kept under its full packet hash.
  ASSERT_EQ(proofs.size(), 2u);
  const auto& cache = p.b.core.link_resources.at(p.id).proof_cache;
  EXPECT_EQ(cache.size(), 2u);
  for (const auto& proof : proofs) {
    ASSERT_EQ(proof.size(), kResourceProofPacketBytes);
    EXPECT_EQ(proof[1], 0x00);
    EXPECT_TRUE(std::equal(p.id.bytes.begin(), p.id.bytes.end(), proof.begin() + 2));
    EXPECT_EQ(cache.at(full_packet_hash(proof)), proof);
  }
  EXPECT_TRUE(std::equal(first.begin(), first.end(), proofs[0].begin() + 19));

  // A cache request with a known hash gets the same bytes again; an unknown or short one gets
  // nothing.
  proofs.clear();
  for (const auto& ask :
       {std::vector<std::uint8_t>(cache.begin()->first.begin(), cache.begin()->first.end()),
        std::vector<std::uint8_t>(32, 0x00), std::vector<std::uint8_t>(31, 1)}) {
    std::vector<std::uint8_t> query{0x2C, 0x00};
    query.insert(query.end(), p.id.bytes.begin(), p.id.bytes.end());
    query.push_back(0x08);
    query.insert(query.end(), ask.begin(), ask.end());
    send_link_packet(p.a.core, p.id, query);
    p.mesh.absorb(p.a, on_packet_received(p.a.core));
    p.mesh.pump();
  }
  ASSERT_EQ(proofs.size(), 1u);
  EXPECT_EQ(proofs[0], cache.begin()->second);
}

TEST(NodeResources, StrategyDecidesWhetherAnAdvertisementIsTaken) {
  for (const std::uint8_t strategy : {kResourceAcceptNone, kResourceAcceptApp}) {
    ResourcePair p(strategy);
    std::size_t requests = 0, adverts = 0;
    p.mesh.drop = [&](const InFlight& f) {
      requests += f.from == &p.b && has_context(f, 0x03);
      adverts += f.from == &p.a && has_context(f, 0x02);
      return false;
    };
    const std::vector<std::uint8_t> data = pattern(3000);
    const Hash32 h = p.send(data);
    EXPECT_EQ(requests, 0u) << int{strategy};  // a refusal sends nothing back
    EXPECT_FALSE(p.b.core.link_resources[p.id].incoming);
    const auto offered = p.b.all<node_event::ResourceAdvertised>();
    if (strategy == kResourceAcceptNone) {
      EXPECT_TRUE(offered.empty());
      continue;
    }
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].resource_hash, h);
    EXPECT_EQ(offered[0].data_size, data.size());
    EXPECT_GT(offered[0].transfer_size, 0u);
    // The advertisement waiting for the host blocks the next one (here the re-advertisement).
    p.mesh.advance(6'000, 500);
    EXPECT_GE(adverts, 2u);
    EXPECT_EQ(p.b.all<node_event::ResourceAdvertised>().size(), 1u);
    EXPECT_TRUE(p.b.core.link_resources[p.id].pending_advertisement);
    // Taken by the host, it runs as any other transfer.
    EXPECT_FALSE(decide_pending_resource(p.b.core, p.id, true).has_value());
    EXPECT_EQ(decide_pending_resource(p.b.core, p.id, true)->kind, Kind::NoPendingResource);
    p.mesh.absorb(p.b, on_packet_received(p.b.core));
    p.mesh.pump();
    const auto done = p.b.all<node_event::ResourceCompleted>();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].data, data);
  }
}

TEST(NodeResources, CancelAndLinkCloseEndTheTransferAtBothEnds) {
  struct Case {
    const char* name;
    bool close_link;
    Kind expected;
  };
  for (const Case c :
       {Case{"cancel", false, Kind::Cancelled}, Case{"close", true, Kind::LinkClosed}}) {
    ResourcePair p;
    // Parts never arrive, so the transfer is still running when it is ended.
    p.mesh.drop = [](const InFlight& f) { return has_context(f, 0x01); };
    const Hash32 h = p.send(pattern(20'000), false);
    ASSERT_TRUE(p.b.core.link_resources.at(p.id).incoming) << c.name;
    if (c.close_link) {
      EXPECT_FALSE(close_link(p.a.core, p.id).has_value());
    } else {
      EXPECT_FALSE(cancel_outgoing_resource(p.a.core, p.id).has_value());
      EXPECT_EQ(cancel_outgoing_resource(p.a.core, p.id)->kind, Kind::NoPendingResource);
    }
    p.mesh.absorb(p.a, on_packet_received(p.a.core));
    p.mesh.pump();
    for (MeshNode* n : {&p.a, &p.b}) {
      const auto failed = n->all<node_event::ResourceFailed>();
      ASSERT_EQ(failed.size(), 1u) << c.name;
      EXPECT_EQ(failed[0].resource_hash, h);
      EXPECT_EQ(failed[0].error.kind, c.expected) << c.name;
      EXPECT_EQ(failed[0].is_sender, n == &p.a);
      EXPECT_EQ(failed[0].first_segment_hash, n == &p.a ? std::optional(h) : std::nullopt)
          << c.name;
    }
    EXPECT_EQ(
        p.b.all<node_event::ResourceFailed>()[0].error.display(),
        c.close_link ? "link closed during resource transfer" : "resource transfer cancelled");
  }
}

TEST(NodeResources, ACancelNamingAResourceEndsOnlyThatPayloadsTransfer) {
  struct Case {
    const char* name;
    std::size_t bytes;
    bool in_second_segment;  // parts flow until the first segment is proved
  };
  for (const Case c : {Case{"one segment", 20'000, false},
                       Case{"a later segment of a split payload", kMaxSegmentBytes + 5000, true}}) {
    ResourcePair p;
    p.mesh.drop = [&](const InFlight& f) {
      if (!has_context(f, 0x01)) return false;
      const auto& out = p.a.core.link_resources.at(p.id).outgoing;
      return !c.in_second_segment || (out && out->segment_index == 2);
    };
    const Hash32 first = p.send(pattern(c.bytes), false);
    ASSERT_TRUE(p.a.core.link_resources.at(p.id).outgoing) << c.name;
    EXPECT_EQ(p.a.core.link_resources.at(p.id).outgoing->segment_index,
              c.in_second_segment ? 2u : 1u)
        << c.name;
    Hash32 other = first;
    other[0] ^= 0xFF;
    EXPECT_EQ(cancel_outgoing_resource(p.a.core, p.id, other)->kind, Kind::NoPendingResource)
        << c.name;
    EXPECT_TRUE(p.a.core.link_resources.at(p.id).outgoing) << c.name << ": another's transfer";
    EXPECT_FALSE(cancel_outgoing_resource(p.a.core, p.id, first).has_value()) << c.name;
    EXPECT_FALSE(p.a.core.link_resources.at(p.id).outgoing) << c.name;
    EXPECT_FALSE(p.a.core.link_resources.at(p.id).outgoing_plan) << c.name;
    p.mesh.absorb(p.a, on_packet_received(p.a.core));
    p.mesh.pump();
    const auto failed = p.a.all<node_event::ResourceFailed>();
    ASSERT_EQ(failed.size(), 1u) << c.name;
    EXPECT_EQ(failed[0].error.kind, Kind::Cancelled);
    EXPECT_EQ(failed[0].resource_hash == first, !c.in_second_segment) << c.name;
    EXPECT_EQ(failed[0].first_segment_hash, std::optional(first)) << c.name;
    EXPECT_EQ(cancel_outgoing_resource(p.a.core, p.id, first)->kind, Kind::NoPendingResource);
    // The link takes the next resource at once.
    EXPECT_TRUE(send_resource(p.a.core, p.id, pattern(10), std::nullopt, true).ok()) << c.name;
  }
}

TEST(NodeResources, LostPartsAndRequestsAreRecoveredByTheTick) {
  ResourcePair p;
  std::size_t parts = 0, requests = 0;
  // Every fifth part and the second part request are lost once.
  p.mesh.drop = [&](const InFlight& f) {
    if (has_context(f, 0x01)) return ++parts % 5 == 0;
    if (f.from == &p.b && has_context(f, 0x03)) return ++requests == 2;
    return false;
  };
  const std::vector<std::uint8_t> data = pattern(60'000);
  p.send(data, false);
  p.mesh.advance(120'000, 250);
  const auto done = p.b.all<node_event::ResourceCompleted>();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].data, data);
  EXPECT_GT(p.mesh.dropped, 2u);
  EXPECT_EQ(p.a.all<node_event::ResourceCompleted>().size(), 1u);
}

TEST(NodeResources, UnansweredTransferTimesOutAtTheSender) {
  ResourcePair p(kResourceAcceptNone);
  const Hash32 h = p.send(pattern(2000));
  EXPECT_EQ(send_resource(p.a.core, p.id, pattern(10), std::nullopt, true).error().kind,
            Kind::TransferInProgress);
  p.mesh.advance(200'000, 1000);
  const auto failed = p.a.all<node_event::ResourceFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].resource_hash, h);
  EXPECT_EQ(failed[0].error.kind, Kind::Timeout);
  EXPECT_TRUE(failed[0].is_sender);
  EXPECT_EQ(failed[0].first_segment_hash, std::optional(h));
}

// Bytes no compressor shortens: bzip2 is tried on each segment and its output thrown away.
std::vector<std::uint8_t> noise(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// Every segment after the first is compressed while the one before it is in flight; whether its
// proof comes at once (the build waits for the compression) or only after the sender asked the
// proof cache for it (the compression is long done), the receiver gets the payload's bytes.
TEST(NodeResources, SegmentsCompressedAheadArriveExact) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    bool compressible;
    bool first_proof_lost;
  };
  const std::vector<Case> cases{
      {"three compressible segments", pattern(2 * kMaxSegmentBytes + 5000), true, false},
      {"incompressible segments", noise(kMaxSegmentBytes + 5000), false, false},
      {"the first proof lost, the second segment's turn comes late",
       pattern(kMaxSegmentBytes + 5000), true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResourcePair p;
    bool proof_lost = false;
    p.mesh.drop = [&](const InFlight& f) {
      if (!c.first_proof_lost || proof_lost || f.from != &p.b || !has_context(f, 0x05))
        return false;
      return proof_lost = true;
    };
    p.send(c.data);
    if (c.first_proof_lost) {
      EXPECT_TRUE(proof_lost);
      EXPECT_EQ(p.b.all<node_event::ResourceCompleted>().size(), 1u);
      p.mesh.advance(30'000, 250);
    }
    const auto done = p.b.all<node_event::ResourceCompleted>();
    const std::size_t segments = (c.data.size() - 1) / kMaxSegmentBytes + 1;
    ASSERT_EQ(done.size(), segments);
    std::vector<std::uint8_t> joined;
    for (const auto& d : done) joined.insert(joined.end(), d.data.begin(), d.data.end());
    EXPECT_EQ(joined, c.data);
    const auto proved = p.a.all<node_event::ResourceCompleted>();
    ASSERT_EQ(proved.size(), 1u) << "the sender hears once, of the last segment";
    EXPECT_EQ(proved[0].segment_index, segments);
    // Every segment travelled compressed exactly when its bytes compress: its sealed body is
    // then shorter than the sealed plain bytes would be.
    std::map<Hash32, std::uint64_t> plain_body;
    for (const auto& e : done) {
      const std::uint64_t from = std::uint64_t{e.segment_index - 1} * kMaxSegmentBytes;
      plain_body[e.resource_hash] =
          token_length(4 + std::min<std::uint64_t>(kMaxSegmentBytes, c.data.size() - from));
    }
    std::set<Hash32> seen;
    for (const auto& e : p.a.all<node_event::ResourceProgress>()) {
      ASSERT_TRUE(plain_body.contains(e.resource_hash));
      EXPECT_EQ(e.transfer_size < plain_body[e.resource_hash], c.compressible) << e.transfer_size;
      seen.insert(e.resource_hash);
    }
    EXPECT_EQ(seen.size(), segments);
  }
}

// A transfer ended while its next segment is being compressed leaves nothing of that work on
// the link: the next payload of the same shape goes with its own bytes, and a closed link's
// compression finishes with nothing left to deliver to.
TEST(NodeResources, ASegmentCompressedAheadGoesWithItsTransfer) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "link closed" : "cancelled");
    ResourcePair p;
    bool parts_flow = false;
    p.mesh.drop = [&](const InFlight& f) { return !parts_flow && has_context(f, 0x01); };
    const std::vector<std::uint8_t> first = pattern(kMaxSegmentBytes + 5000);
    p.send(first);
    ASSERT_TRUE(p.a.core.link_resources.at(p.id).outgoing_plan);
    EXPECT_TRUE(p.a.core.link_resources.at(p.id).outgoing_plan->ahead);
    if (close) {
      EXPECT_FALSE(close_link(p.a.core, p.id).has_value());
      p.mesh.absorb(p.a, on_packet_received(p.a.core));
      p.mesh.pump();
      EXPECT_FALSE(p.a.core.link_resources.contains(p.id));
      EXPECT_EQ(p.a.all<node_event::ResourceFailed>().size(), 1u);
      continue;
    }
    EXPECT_FALSE(cancel_outgoing_resource(p.a.core, p.id).has_value());
    p.mesh.absorb(p.a, on_packet_received(p.a.core));
    p.mesh.pump();
    parts_flow = true;
    std::vector<std::uint8_t> second(first.rbegin(), first.rend());
    p.send(second);
    const auto done = p.b.all<node_event::ResourceCompleted>();
    ASSERT_EQ(done.size(), 2u);
    std::vector<std::uint8_t> joined = done[0].data;
    joined.insert(joined.end(), done[1].data.begin(), done[1].data.end());
    EXPECT_EQ(joined, second);
    EXPECT_TRUE(p.b.all<node_event::ResourceFailed>().size() == 1u);
  }
}

TEST(NodeResources, ARejectedProofOrAFailedAdvanceEndsTheWholeTransfer) {
  struct Case {
    const char* name;
    bool tamper;          // the proof's second half is changed on the way
    bool link_falls_out;  // the link leaves Active before the proof of segment 1 arrives
    Kind expected;
    const char* line;
  };
  for (const Case c : {Case{"tampered", true, false, Kind::InvalidProof,
                            "Resource proof validation failed: invalid resource proof"},
                       Case{"link not active", false, true, Kind::LinkNotActive,
                            "Resource segment advance failed: "}}) {
    ResourcePair p;
    TraceLog log;
    p.mesh.drop = [&](const InFlight& f) {
      if (f.from != &p.b || f.bytes[0] != 0x2F || !has_context(f, 0x05)) return false;
      if (c.tamper) const_cast<std::vector<std::uint8_t>&>(f.bytes).back() ^= 0x01;
      if (c.link_falls_out) p.a.core.links.at(p.id).state = LinkState::Handshake;
      return false;
    };
    const Hash32 first = p.send(pattern(kMaxSegmentBytes + 5000), false);
    const auto failed = p.a.all<node_event::ResourceFailed>();
    ASSERT_EQ(failed.size(), 1u) << c.name;
    EXPECT_EQ(failed[0].resource_hash, first) << c.name;
    EXPECT_EQ(failed[0].error.kind, c.expected) << c.name;
    EXPECT_TRUE(failed[0].is_sender);
    EXPECT_TRUE(p.a.all<node_event::ResourceCompleted>().empty()) << c.name;
    EXPECT_FALSE(p.a.core.link_resources.at(p.id).outgoing) << c.name;
    EXPECT_FALSE(p.a.core.link_resources.at(p.id).outgoing_plan) << c.name;
    EXPECT_EQ(log.count({c.line}), 1u) << c.name << log.dump();
    if (c.link_falls_out) {
      EXPECT_EQ(log.count({"Failed to build resource segment 2: "}), 1u) << log.dump();
    }
  }
}

// Advertisements on a link whose strategy takes no plain resources: what is taken regardless,
// what is refused and with which line.
TEST(NodeResources, AdvertisementEdgesByTheirFlags) {
  using Adv = ResourceAdvertisement;
  struct Case {
    const char* name;
    std::function<void(Adv&)> shape;
    std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)> payload;  // sealed ADV
    std::string line;  // the one diagnostic, or empty when taken
    bool serves = false;  // B's destination has a request handler
  };
  const auto as_is = [](std::vector<std::uint8_t> p) { return p; };
  const auto request = [](Adv& a) {
    a.request_id = std::vector<std::uint8_t>(16, 0x5C);
    a.flags.is_request = true;
  };
  const std::vector<Case> cases{
      {"plain", [](Adv&) {}, as_is, "Resource ADV rejected (strategy=AcceptNone)"},
      {"request with an id", request, as_is, "", true},
      {"request with an id to a destination without handlers", request, as_is,
       "Request Resource for a destination without request handlers, rejected"},
      {"request without an id", [](Adv& a) { a.flags.is_request = true; }, as_is,
       "Resource ADV rejected (strategy=AcceptNone)"},
      {"response to nothing pending",
       [](Adv& a) {
         a.request_id = std::vector<std::uint8_t>(16, 0x5D);
         a.flags.is_response = true;
       },
       as_is, "Response Resource has no matching pending request, ignoring"},
      {"response with a 15-byte id",
       [](Adv& a) {
         a.request_id = std::vector<std::uint8_t>(15, 0x5D);
         a.flags.is_response = true;
       },
       as_is, "Response Resource has no matching pending request, ignoring"},
      {"split request",
       [&](Adv& a) {
         request(a);
         a.segment_index = 2;
         a.total_segments = 3;
       },
       as_is, "Split request/response Resources are unsupported segment=2 total=3"},
      {"plain segment 2 of 3",
       [](Adv& a) {
         a.segment_index = 2;
         a.total_segments = 3;
       },
       as_is, "Resource ADV rejected (strategy=AcceptNone)"},
      {"63 bytes", [](Adv&) {},
       [](std::vector<std::uint8_t> p) {
         p.resize(HEADER_1_SIZE + 63);
         return p;
       },
       "Resource ADV decryption failed"},
      {"bad tag", [](Adv&) {},
       [](std::vector<std::uint8_t> p) {
         p.back() ^= 0x01;
         return p;
       },
       "Resource ADV decryption failed"},
  };
  for (const Case& c : cases) {
    ResourcePair p(kResourceAcceptNone);
    if (c.serves) {
      register_request_handler(p.b.core, p.b.core.links.at(p.id).destination_hash, "/any",
                               {RequestPolicy::Kind::AllowAll, {}});
    }
    std::size_t requests = 0;
    p.mesh.drop = [&](const InFlight& f) {
      requests += f.from == &p.b && has_context(f, 0x03);
      return false;
    };
    const auto built = build_resource_segment(p.a.core.links.at(p.id), pattern(500), std::nullopt,
                                              false, {}, std::nullopt, false, 0, secure_random);
    ASSERT_TRUE(built.ok()) << c.name;
    Adv adv = decode_advertisement(built.value().advertisement).value();
    c.shape(adv);
    auto sealed = link_encrypt(p.a.core.links.at(p.id), encode_advertisement(adv),
                               PacketContext(ContextKind::ResourceAdv), secure_random)
                      .value();
    TraceLog log;
    p.mesh.absorb(p.b, receive_frame(p.b.core, 1, c.payload(sealed)));
    p.mesh.pump();
    const bool taken = c.line.empty();
    EXPECT_EQ(requests, taken ? 1u : 0u) << c.name;
    EXPECT_EQ(p.b.all<node_event::ResourceTransferStarted>().size(), taken ? 1u : 0u) << c.name;
    EXPECT_EQ(p.b.core.link_resources[p.id].incoming.has_value(), taken) << c.name;
    if (!taken) EXPECT_EQ(log.count({c.line}), 1u) << c.name << "\n" << log.dump();
  }

  // On a link that is not active nothing is logged and the inbound time stays.
  ResourcePair p(kResourceAcceptNone);
  Link& b = p.b.core.links.at(p.id);
  b.state = LinkState::Handshake;
  b.last_inbound_s = 1;
  const auto built = build_resource_segment(p.a.core.links.at(p.id), pattern(500), std::nullopt,
                                            false, {}, std::nullopt, false, 0, secure_random);
  auto sealed = link_encrypt(p.a.core.links.at(p.id), built.value().advertisement,
                             PacketContext(ContextKind::ResourceAdv), secure_random)
                    .value();
  TraceLog log;
  const LinkId id = p.id;
  (void)receive_frame(p.b.core, 1, sealed);
  EXPECT_EQ(log.count({"Resource ADV"}), 0u) << log.dump();
  EXPECT_EQ(p.b.core.links.at(id).last_inbound_s, 1u);
  EXPECT_FALSE(p.b.core.link_resources[id].incoming);
}

// The sender's cancel of an incoming transfer ends it once, whatever its payload says; a
// receiver's refusal on a link with no outgoing transfer changes nothing.
TEST(NodeResources, CancelPacketsEndTheirSideOnce) {
  ResourcePair p;
  p.mesh.drop = [](const InFlight& f) { return has_context(f, 0x01); };  // parts never arrive
  const auto cancel = [&](ContextKind kind, std::vector<std::uint8_t> payload) {
    auto packet =
        link_encrypt(p.a.core.links.at(p.id), payload, PacketContext(kind), secure_random).value();
    p.mesh.absorb(p.b, receive_frame(p.b.core, 1, packet));
  };
  cancel(ContextKind::ResourceIcl, {1, 2, 3});
  EXPECT_TRUE(p.b.all<node_event::ResourceFailed>().empty()) << "no incoming transfer yet";
  const Hash32 h = p.send(pattern(20'000), false);
  ASSERT_TRUE(p.b.core.link_resources.at(p.id).incoming);
  cancel(ContextKind::ResourceRcl, {});
  EXPECT_TRUE(p.b.core.link_resources.at(p.id).incoming) << "a refusal names the other side";
  EXPECT_TRUE(p.b.all<node_event::ResourceFailed>().empty());
  for (int i = 0; i < 2; ++i) cancel(ContextKind::ResourceIcl, std::vector<std::uint8_t>(32, 0xEE));
  const auto failed = p.b.all<node_event::ResourceFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].resource_hash, h);
  EXPECT_EQ(failed[0].error.kind, Kind::Cancelled);
  EXPECT_FALSE(failed[0].is_sender);
  EXPECT_FALSE(p.b.core.link_resources.at(p.id).incoming);
}

}  // namespace
}  // namespace bravindle::test
