// The dial candidates of a key id: which of its binding, its federation key and its transport
// key yield a destination, in the order of trust, without a destination twice; the named
// destination derives as the node's own does; the dial goes to the routable candidate first.

#include <gtest/gtest.h>

#include "bravindle/core/destination.hpp"
#include "bravindle/core/identity.hpp"
#include "edge/tests/dial_test_support.hpp"
#include "fenra/crypto/hash.hpp"
#include "transport/dial_candidates.hpp"

namespace fenra::edge::transport {
namespace {

using K = DialCandidateKind;

std::array<std::uint8_t, 32> ed_half(const std::array<std::uint8_t, 64>& key) {
  std::array<std::uint8_t, 32> out{};
  std::copy(key.begin() + 32, key.end(), out.begin());
  return out;
}

MeshDestination first16_sha256(std::span<const std::uint8_t> bytes) {
  const auto digest = crypto::sha256(bytes);
  MeshDestination out{};
  std::copy_n(digest.begin(), 16, out.begin());
  return out;
}

using Keys = testing::MapKeySource;
using testing::transport_key;

TEST(DialCandidates, NamedDestinationIsTheOneTheNodeRegisters) {
  const auto key = transport_key(7);
  auto identity = bravindle::Identity::from_public_key(key);
  ASSERT_TRUE(identity.ok());
  auto made = bravindle::Destination::create(identity.value(), bravindle::Direction::Out,
                                             bravindle::DestinationType::Single, "fenra",
                                             std::vector<std::string>{"edge"});
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(edge_named_destination(key), std::optional(made.value().hash.bytes));
  auto bad = key;
  std::fill(bad.begin() + 32, bad.end(), 0xff);  // y above the field prime: no curve point
  EXPECT_EQ(edge_named_destination(bad), std::nullopt);
}

TEST(DialCandidates, OrderOfTrustWithoutDuplicates) {
  const auto t = transport_key(3);
  const auto named = *edge_named_destination(t);
  std::array<std::uint8_t, 32> fed{};
  fed.fill(0x42);
  const MeshDestination explicit_dest = first16_sha256(fed);
  auto invalid = t;
  std::fill(invalid.begin() + 32, invalid.end(), 0xff);
  const MeshDestination announced{0xa1, 0xa2};

  struct Case {
    const char* name;
    std::optional<PeerBinding> binding;
    std::optional<std::array<std::uint8_t, 64>> transport;
    bool federation;
    bool with_source;
    std::vector<DialCandidate> expected;
  };
  PeerBinding bound;
  bound.destination = announced;
  bound.transport_public_key = t;
  PeerBinding bound_at_named;
  bound_at_named.destination = named;
  bound_at_named.transport_public_key = t;
  const std::vector<Case> cases = {
      {"binding and both keys",
       bound,
       t,
       true,
       true,
       {{K::Cached, announced, ed_half(t)},
        {K::ExplicitHash, explicit_dest, ed_half(t)},
        {K::ComputedNamed, named, ed_half(t)}}},
      {"announced at the named destination: cached only",
       bound_at_named,
       t,
       false,
       true,
       {{K::Cached, named, ed_half(t)}}},
      {"no binding, both keys",
       std::nullopt,
       t,
       true,
       true,
       {{K::ExplicitHash, explicit_dest, ed_half(t)}, {K::ComputedNamed, named, ed_half(t)}}},
      {"federation key without a transport key", std::nullopt, std::nullopt, true, true, {}},
      {"transport key not a curve point",
       std::nullopt,
       invalid,
       true,
       true,
       {{K::ExplicitHash, explicit_dest, ed_half(invalid)}}},
      {"transport key alone",
       std::nullopt,
       t,
       false,
       true,
       {{K::ComputedNamed, named, ed_half(t)}}},
      {"no key source, no binding", std::nullopt, t, true, false, {}},
      {"no key source, a binding", bound, t, true, false, {{K::Cached, announced, ed_half(t)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerTable table;
    if (c.binding) table.peers.emplace("key-p", *c.binding);
    Keys keys;
    if (c.transport) keys.transport["key-p"] = *c.transport;
    if (c.federation) keys.federation["key-p"] = fed;
    EXPECT_EQ(resolve_dial_candidates(table, c.with_source ? &keys : nullptr, "key-p"), c.expected);
    EXPECT_TRUE(resolve_dial_candidates(table, &keys, "key-other").empty());
  }
}

TEST(DialCandidates, RoutableCandidateChosenFirst) {
  const DialCandidate cached{K::Cached, {1}, {}}, explicit_hash{K::ExplicitHash, {2}, {}},
      named{K::ComputedNamed, {3}, {}};
  struct Case {
    std::vector<DialCandidate> candidates;
    std::vector<bool> paths;
    std::optional<std::size_t> chosen;
  };
  const std::vector<Case> cases = {
      {{cached, explicit_hash}, {false, true}, 1},  // a path beats trust
      {{cached, named}, {false, false}, 0},         // no paths: by kind
      {{explicit_hash, named}, {true, true}, 1},    // named before explicit with paths
      {{explicit_hash, named}, {false, false}, 0},  // explicit before named without
      {{cached, explicit_hash, named}, {true, true, true}, 0},
      {{cached, explicit_hash, named}, {false, false, true}, 2},
      {{}, {}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(choose_dial_candidate(cases[i].candidates, cases[i].paths), cases[i].chosen);
  }
  EXPECT_EQ(describe_candidate({K::ComputedNamed, {0xab, 0x01}, {}}, true),
            "computed_named:ab010000000000000000000000000000 (path)");
  EXPECT_EQ(describe_candidate({K::ExplicitHash, {}, {}}, false),
            "explicit_hash:00000000000000000000000000000000");
}

}  // namespace
}  // namespace fenra::edge::transport
