// The trust-root posture as the operator reads it: every posture's JSON form and banner as a
// table, and GET /v1/trust-root over a real directory: the named defaults without repeats, the
// unrooted posture of an empty node, and the loopback guard.

#include <gtest/gtest.h>

#include "server/tests/auth_backends.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/records/genesis_bundle.hpp"
#include "routes/trust_root/listing.hpp"

namespace fenra::server::routes::trust_root {
namespace {

namespace json = base::json;
namespace genesis = fenra::federation::genesis;
using records::ConstitutionalLeg;

// Both forms are compared as exact text, so a reworded banner or a reordered JSON member fails
// here. The expected JSON has its members in ascending name order at each level: detail, leg,
// reason, state.
TEST(TrustRootPosture, FormsAndBanners) {
  // An empty `banner` means the posture has nothing to tell the operator; in this table that is
  // the entrenched one alone.
  struct Case {
    genesis::GenesisPosture posture;
    std::string json;
    std::optional<std::string> banner;
  };
  // The two values share a reason kind and differ in the flag, which picks the banner. With true
  // the previous root still stands and the text is ROOT NOT ADOPTED; with false no root is in
  // force and the text is the PRE-GENESIS one.
  genesis::BakeNotAdopted held{{genesis::NotAdoptedCause::Kind::StoredOlder, ""}, true};
  // The cause's text appears only for a refusal: "vintage" becomes the `refusal` member, while the
  // stored-older cause above writes `cause` alone.
  genesis::BakeNotAdopted dropped{{genesis::NotAdoptedCause::Kind::Refused, "vintage"}, false};
  const Case cases[] = {
      {genesis::Entrenched{}, R"({"state":"entrenched"})", std::nullopt},
      {genesis::PreGenesis{ConstitutionalLeg::Anchor, "no anchor row", genesis::NotSeeded{}},
       R"({"detail":"no anchor row","leg":"anchor","reason":{"kind":"not_seeded"},"state":"pre_genesis"})",
       "PRE-GENESIS: this node holds no constitutional trust root (anchor leg: no anchor row). It "
       "can host a genesis ceremony; until one completes, every operation that resolves "
       "authority to the accord root is refused. Do not run an agent against this node."},
      {genesis::PreGenesis{ConstitutionalLeg::Canonical, "older", held},
       R"({"detail":"older","leg":"canonical","reason":{"held_root_in_force":true,"kind":"bake_not_adopted","why":{"cause":"stored_older"}},"state":"pre_genesis"})",
       "ROOT NOT ADOPTED: this node still holds its previous constitutional trust root, and the "
       "newer root this binary carries was not adopted (canonical leg: older). The previous root "
       "stays in force; adoption is retried at the next boot."},
      {genesis::PreGenesis{ConstitutionalLeg::Family, "x", dropped},
       R"({"detail":"x","leg":"family","reason":{"held_root_in_force":false,"kind":"bake_not_adopted","why":{"cause":"refused","refusal":"vintage"}},"state":"pre_genesis"})",
       "PRE-GENESIS: this node holds no constitutional trust root (family leg: x). It can host a "
       "genesis ceremony; until one completes, every operation that resolves authority to the "
       "accord root is refused. Do not run an agent against this node."},
      {genesis::Divergent{ConstitutionalLeg::Delegation, "charter differs"},
       R"({"detail":"charter differs","leg":"delegation","state":"divergent"})",
       "CONSTITUTIONAL DIVERGENCE: this node's delegation leg is present and WRONG (charter "
       "differs). This is not a node awaiting a ceremony — an established root has been "
       "altered. Do not serve."},
      {genesis::Unreadable{ConstitutionalLeg::Community, "read failed"},
       R"({"detail":"read failed","leg":"community","state":"unreadable"})",
       "TRUST ROOT UNREADABLE: this node cannot determine whether it holds a constitutional "
       "trust root (community leg: read failed). Treated as unrooted — every root-requiring "
       "operation is refused."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write_compact(posture_value(c.posture)), c.json);
    // The JSON form labels a banner mismatch, since the cases have no names of their own.
    EXPECT_EQ(trust_root_posture_banner(c.posture), c.banner) << c.json;
  }
}

// Runs against each store backend. A new router is built for every request, so two requests in one
// test share the store but no listing state.
class TrustRootListing : public node::sign_in::test::BackendTest {
 protected:
  // `canonical` may be null, which stands for a node whose build has no bundle. The default peer
  // is loopback, so only the guard's test has to name another address.
  http::Response get(std::shared_ptr<const records::GenesisBundle> canonical,
                     std::string peer = "127.0.0.1") {
    TrustRootListingState state;
    state.node_key_id = "node-listing-1";
    state.directory = backend_.store().directory();
    state.canonical = std::move(canonical);
    http::Request request;
    request.method = "GET";
    // Both fields are set because no listener parses this request and derives the path from the
    // target.
    request.target = request.path = "/v1/trust-root";
    request.peer_address = std::move(peer);
    return trust_root_router(std::move(state)).handle(std::move(request));
  }
};

// Builds just enough for the listing to find a root. It has no holders, serve nodes or signatures,
// so it would not pass the charter check; the listing reads the charter's target without requiring
// that.
std::shared_ptr<const records::GenesisBundle> bundle_charter_to(std::string root) {
  auto bundle = std::make_shared<records::GenesisBundle>();
  records::SignedAttestation other;
  // A decoy of the same type as the charter. Picking a row by type instead of by id would list
  // "not-a-root".
  other.attestation.attestation_id = "genesis-grant:x";
  other.attestation.attestation_type = "delegates_to";
  other.attestation.attested_key_id = "not-a-root";
  records::SignedAttestation charter;
  charter.attestation.attestation_id = "genesis-charter";
  charter.attestation.attestation_type = "delegates_to";
  charter.attestation.attested_key_id = std::move(root);
  // The decoy goes first, so taking the first row would also be caught.
  bundle->attestations = {other, charter};
  return bundle;
}

TEST_P(TrustRootListing, AnEmptyNodeListsTheNamedDefaults) {
  // The charter names the same root as the fixed default, so a single entry in `roots` shows that
  // the two are merged.
  const http::Response response = get(bundle_charter_to("duduzavo-dizivo"));
  ASSERT_EQ(response.status, 200);
  const json::Value body = json::parse(response.body);
  const auto& members = body.as_object().members();
  // An ASSERT, because the indexed reads below need all four members. Their order is part of the
  // response's form and is checked by position.
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].first, "posture");
  EXPECT_EQ(members[1].first, "banner");
  EXPECT_EQ(members[2].first, "entrenched");
  EXPECT_EQ(members[3].first, "roots");
  // Nothing seeded: not entrenched, and the banner is the one of its posture.
  EXPECT_FALSE(body.find("entrenched")->as_bool());
  // `banner` must be text here: an empty store has a posture other than entrenched, and those
  // carry one.
  ASSERT_TRUE(body.find("banner")->is_string());
  EXPECT_NE(body.find("posture")->find("state")->as_string(), "entrenched");
  const auto& roots = body.find("roots")->as_array();
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].find("root_key_id")->as_string(), "duduzavo-dizivo");
  const json::Value& verdict = *roots[0].find("verdict");
  ASSERT_TRUE(verdict.is_object()) << response.body;
  // With nothing stored the default root is still listed, but as a name only: no standing, no
  // lineage head and not accepted by this node.
  EXPECT_EQ(verdict.find("standing")->as_string(), "not_rooted");
  EXPECT_TRUE(verdict.find("lineage_head")->is_null());
  EXPECT_FALSE(roots[0].find("accepted")->as_bool());
  // The verdict object's members in ascending order of their names.
  const auto& fields = verdict.as_object().members();
  // Compares names as plain strings, so the expected order is by bytes and not by any locale.
  EXPECT_TRUE(std::is_sorted(fields.begin(), fields.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));

  // A bundle whose charter names another root adds it after the fixed default.
  const json::Value two = json::parse(get(bundle_charter_to("root-elsewhere")).body);
  // The same store with a different bundle: the fixed default keeps index 0 and the bundle's root
  // is appended at index 1.
  const auto& listed = two.find("roots")->as_array();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].find("root_key_id")->as_string(), "root-elsewhere");
  // Without a bundle the default alone remains, so a null `canonical` is valid input and not an
  // error.
  EXPECT_EQ(json::parse(get(nullptr).body).find("roots")->as_array().size(), 1u);
}

TEST_P(TrustRootListing, OnlyLoopbackPeersSeeIt) {
  // A private network address is still not loopback. The refusal is plain text, so the body is
  // compared directly and not parsed as JSON.
  const http::Response response = get(nullptr, "192.168.1.4");
  EXPECT_EQ(response.status, 403);
  EXPECT_EQ(response.body,
            "setup routes are localhost-only (run the wizard on the node's own host)");
}

// The backend's name becomes the test's suffix, so a failure shows which store it came from. The
// test framework accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Backends, TrustRootListing,
                         ::testing::ValuesIn(node::sign_in::test::backend_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace fenra::server::routes::trust_root
