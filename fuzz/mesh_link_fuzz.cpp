// fuzz-links: bravindle_core
// Feeds arbitrary bytes to the link readers of the node core: the link request parser, the
// channel envelope reader, link data, proof and request packets arriving at both ends of an
// established link, and the request, response and identify readers given plaintext as if the
// link token had opened; and link packets sealed with the link's own key (or in the clear, as
// resource parts and cache requests travel), so that the identify, request, response and
// resource readers behind the packet dispatch take the input whole. Whatever
// arrives, nothing may crash, the receive ring stays within its cap, the link table holds at most
// the one link plus what a request may add, and a sealed packet never ends the link.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

#include "bravindle/core/node.hpp"

namespace {

using namespace bravindle;

void check(bool ok) {
  if (!ok) std::abort();
}

// Hands every frame a core queued for interface 1 to the other core, until both are quiet.
void exchange(StdNodeCore& a, StdNodeCore& b, NodeOutput first) {
  std::vector<std::pair<StdNodeCore*, std::vector<std::uint8_t>>> air;
  const auto take = [&](StdNodeCore& to, NodeOutput out) {
    for (auto& action : out.actions) {
      if (auto* s = std::get_if<SendOnInterface>(&action))
        air.emplace_back(&to, std::move(s->frame));
      if (auto* b = std::get_if<Broadcast>(&action)) air.emplace_back(&to, std::move(b->frame));
    }
  };
  take(b, std::move(first));
  while (!air.empty()) {
    auto [to, frame] = std::move(air.back());
    air.pop_back();
    StdNodeCore& other = to == &a ? b : a;
    take(other, receive_frame(*to, 1, frame));
  }
}

struct Pair {
  StdNodeCore a{TransportSettings{}};
  StdNodeCore b{TransportSettings{}};
  LinkId id;

  Pair() {
    std::vector<std::uint8_t> key(64, 0x42);
    auto identity = Identity::from_private_key(key).value();
    const std::vector<std::string> aspects{"fuzz"};
    auto d = Destination::create(identity, Direction::In, DestinationType::Single, "fenra", aspects)
                 .value();
    d.proof_strategy = kProveAll;
    const DestinationHash hash = d.hash;
    std::array<std::uint8_t, 32> signing{};
    std::copy(identity.ed25519_public().begin(), identity.ed25519_public().end(), signing.begin());
    register_destination(b, std::move(d));
    id = connect_link(a, hash, signing).value();
    exchange(a, b, on_packet_received(a));
    check(a.links.at(id).state == LinkState::Active);
    check(b.links.at(id).state == LinkState::Active);
    register_request_handler(b, hash, "/fuzz", RequestPolicy{RequestPolicy::Kind::AllowAll, {}});
    // The responder takes what is advertised; the initiator has a resource out, so that part
    // requests, hashmap updates and proofs meet a transfer (its advertisement is not sent).
    check(set_resource_strategy(b, id, kResourceAcceptAll));
    check(send_resource(a, id, std::vector<std::uint8_t>(3000, 0x5C), std::nullopt, false).ok());
  }
};

std::vector<std::uint8_t> link_frame(const LinkId& id, std::uint8_t flags, std::uint8_t context,
                                     std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> f{flags, 0x00};
  f.insert(f.end(), id.bytes.begin(), id.bytes.end());
  f.push_back(context);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static Pair pair;
  const std::uint8_t mode = data[0] % 7;
  const std::uint8_t context = data[1];
  const std::span<const std::uint8_t> rest(data + 2, size - 2);
  switch (mode) {
    case 0: {
      Channel channel = channel_new(500);
      Hash32 h{};
      for (std::size_t at = 0; at < rest.size(); at += 8) {
        (void)channel_receive(channel, rest.subspan(at), h);
        check(channel.rx_ring.size() <= kChannelRxRingCap);
        (void)channel_take_in_order(channel, context);
      }
      break;
    }
    case 1: {
      const auto parsed = parse_link_request_data(rest);
      check(parsed.has_value() == (rest.size() >= kLinkRequestBytes));
      // The response payload reader: an accepted payload's value lies within it, after the id.
      if (const auto read = read_response_payload(rest))
        check(read->response.size() + 19 <= rest.size());
      break;
    }
    case 2:
    case 3: {
      // Data (0x0C or 0x2C) or proof (0x0F) packets on the link, to either end.
      StdNodeCore& to = mode == 2 ? pair.b : pair.a;
      const std::uint8_t flags = (context & 1) ? 0x0F : (context & 2 ? 0x2C : 0x0C);
      const auto frame = link_frame(pair.id, flags, context, rest);
      const NodeOutput out = receive_frame(to, 1, frame);
      (void)out;
      if (const auto it = to.links.find(pair.id); it != to.links.end() && it->second.channel) {
        check(it->second.channel->rx_ring.size() <= kChannelRxRingCap);
      }
      break;
    }
    case 4: {
      // A link request to the responder's destination with arbitrary request data.
      const DestinationHash d = pair.b.destinations.begin()->first;
      std::vector<std::uint8_t> f{0x02, 0x00};
      f.insert(f.end(), d.bytes.begin(), d.bytes.end());
      f.push_back(0x00);
      f.insert(f.end(), rest.begin(), rest.end());
      const std::size_t before = pair.b.links.size();
      (void)receive_frame(pair.b, 1, f);
      check(pair.b.links.size() <= before + 1);
      break;
    }
    case 5: {
      // Decrypted request, response and identify payloads; a pending request on A for the
      // response reader to find. The link survives all but a blackholed identity (none here).
      if (context & 1) {
        dispatch_request(pair.b, pair.id, Hash16{}, rest);
        for (const auto& e : on_packet_received(pair.b).events) {
          if (const auto* r = std::get_if<node_event::RequestReceived>(&e))
            check(r->data.size() <= rest.size());
        }
      } else {
        pair.a.pending_requests[Hash16{}] = PendingRequest{pair.id, 0, 1000};
        match_response(pair.a, pair.id, rest);
        (void)on_packet_received(pair.a);
      }
      check(pair.a.links.contains(pair.id) && pair.b.links.contains(pair.id));
      break;
    }
    case 6: {
      // Link packets to the readers behind the packet dispatch: sealed by one end with the
      // link's key, or in the clear for resource parts and cache requests, which travel so.
      // The top bit of the second byte picks the reading end, the rest the context.
      struct Kind {
        ContextKind context;
        bool sealed;
      };
      static constexpr Kind kKinds[] = {
          {ContextKind::LinkIdentify, true}, {ContextKind::Request, true},
          {ContextKind::Response, true},     {ContextKind::ResourceAdv, true},
          {ContextKind::ResourceReq, true},  {ContextKind::ResourceHmu, true},
          {ContextKind::ResourceIcl, true},  {ContextKind::ResourceRcl, true},
          {ContextKind::Resource, false},    {ContextKind::CacheRequest, false}};
      const Kind kind = kKinds[(context & 0x7F) % std::size(kKinds)];
      StdNodeCore& to = (context & 0x80) ? pair.a : pair.b;
      StdNodeCore& from = (context & 0x80) ? pair.b : pair.a;
      std::vector<std::uint8_t> frame;
      if (kind.sealed) {
        auto sealed = link_encrypt(from.links.at(pair.id), rest, PacketContext(kind.context),
                                   secure_random);
        if (!sealed) break;  // larger than a link packet holds
        frame = std::move(sealed).value();
      } else {
        frame = link_frame(pair.id, 0x0C, PacketContext(kind.context).byte(), rest);
      }
      const std::size_t links = to.links.size();
      (void)receive_frame(to, 1, frame);
      check(pair.a.links.contains(pair.id) && pair.b.links.contains(pair.id));
      check(to.links.size() == links);
      check(to.link_resources.size() <= 1);
      if (const auto& channel = to.links.at(pair.id).channel) {
        check(channel->rx_ring.size() <= kChannelRxRingCap);
      }
      break;
    }
  }
  return 0;
}
