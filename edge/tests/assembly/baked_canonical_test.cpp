// The compiled-in canonical servers as the edge reads them: the development seed's one server,
// and seeds the test stands in whose serve nodes carry hints of every kind.

#include "fenra/edge/assembly/baked_canonical.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/genesis_bundle.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/genesis/seeds.hpp"

namespace fenra::edge::assembly {
namespace {

using Dials = std::vector<std::pair<std::string, SocketAddressText>>;

// The built-in seed documents with the serve nodes replaced by `nodes`: (key id, the JSON text
// of its transport_hints, or null for a record without the member).
class StandInSeed {
 public:
  explicit StandInSeed(const std::vector<std::pair<std::string, const char*>>& nodes) {
    records::GenesisBundle bundle = *federation::genesis::canonical_seed();
    const records::SignedKeyRecord server = bundle.serve_nodes.at(0);
    bundle.serve_nodes.clear();
    for (const auto& [key_id, hints] : nodes) {
      records::SignedKeyRecord node = server;
      node.record.key_id = key_id;
      // The template may carry hints of its own. Without the erase, a node given null would keep
      // them instead of lacking the member.
      node.record.registration_envelope.as_object().erase("transport_hints");
      if (hints) {
        node.record.registration_envelope.as_object().set("transport_hints",
                                                          base::json::parse(hints));
      }
      bundle.serve_nodes.push_back(std::move(node));
    }
    // The holders are passed on unchanged: the replacement takes both documents as text, though
    // only the bundle was altered.
    base::json::Array holders;
    for (const records::SignedKeyRecord& holder : *federation::genesis::accord_holder_seed()) {
      holders.push_back(codecs::signed_key_record_value(holder));
    }
    seed_.emplace(base::json::write_compact(base::json::Value(std::move(holders))),
                  codecs::write_genesis_bundle(bundle));
  }

 private:
  // Optional because the constructor's body must first build both documents; emplace then creates
  // the value in place.
  std::optional<federation::accord::ScopedAccordSeed> seed_;
};

std::vector<std::string> warnings(const base::log::Capture& capture) {
  std::vector<std::string> out;
  for (const base::log::Event& event : capture.events()) {
    if (event.level == base::log::Level::kWarn) out.push_back(event.message);
  }
  return out;
}

TEST(BakedCanonical, TheDevelopmentSeedDialsItsOneServer) {
  const std::shared_ptr<const records::GenesisBundle> seed = federation::genesis::canonical_seed();
  ASSERT_TRUE(seed);
  ASSERT_EQ(seed->serve_nodes.size(), 1u);
  const std::string& key_id = seed->serve_nodes[0].record.key_id;
  // The last member of the address is false for IPv4; the bracketed IPv6 address in the next test
  // has it true.
  EXPECT_EQ(baked_canonical_hints(), (Dials{{key_id, {"127.0.0.1", 4242, false}}}));
  EXPECT_EQ(baked_canonical_key_ids(), std::vector<std::string>{key_id});
}

TEST(BakedCanonical, OnlyIpHintsThatAreSocketAddressesBecomeDials) {
  // The key id "named" appears twice on purpose, to show that neither the warnings nor the key ids
  // are merged for a repeated node.
  const StandInSeed seed({
      {"named", R"([{"kind":"ip","destination":"mesh.example:4242"}])"},
      {"other-kinds", R"([{"kind":"IP","destination":"10.0.0.1:1"},)"
                      R"({"kind":"reticulum","destination":"10.0.0.2:2"}])"},
      {"two", R"([{"kind":"ip","destination":"198.51.100.7:4242"},)"
              R"({"kind":"ip","destination":"[2001:db8:0::1]:9"}])"},
      {"no-hints", nullptr},
      {"named", R"([{"kind":"ip","destination":"mesh.example:4242"}])"},
  });
  // Starts after the seed is built, so that only what the calls below log is counted.
  base::log::Capture capture;
  // Node "two" gives one dial per hint, in hint order. The IPv6 text comes back without brackets
  // and in its shortest form: "[2001:db8:0::1]:9" becomes "2001:db8::1" with port 9. The kind "IP"
  // in capitals is no match for "ip", so its valid address gives no dial.
  EXPECT_EQ(baked_canonical_hints(),
            (Dials{{"two", {"198.51.100.7", 4242, false}}, {"two", {"2001:db8::1", 9, true}}}));
  const std::string skipped =
      "baked canonical ip hint is not a valid SocketAddr, skipping: invalid socket address syntax";
  EXPECT_EQ(warnings(capture), (std::vector<std::string>{skipped, skipped}))
      << "one warning per host-name hint, none for the other kinds";
  // Key ids do not depend on hints: nodes without a usable dial are listed too, in seed order and
  // with the duplicate kept.
  EXPECT_EQ(baked_canonical_key_ids(),
            (std::vector<std::string>{"named", "other-kinds", "two", "no-hints", "named"}));
}

TEST(BakedCanonical, ASeedWithoutServeNodesHasNeitherDialsNorKeyIds) {
  const StandInSeed seed({});
  base::log::Capture capture;
  EXPECT_TRUE(baked_canonical_hints().empty());
  EXPECT_TRUE(baked_canonical_key_ids().empty());
  // An empty seed is a normal state, so nothing is logged about it.
  EXPECT_TRUE(warnings(capture).empty());
}

}  // namespace
}  // namespace fenra::edge::assembly
