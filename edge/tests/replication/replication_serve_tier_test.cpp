// This node's serve tier: which planes pull bodies at each tier, the once-a-minute refresh and
// its change line, and the resolution from the key record, the owner's delegation of the serve
// duty and the read errors that resolve to none.

#include "fenra/edge/replication/serve_tier.hpp"

#include <gtest/gtest.h>

#include <map>

#include "fenra/testing/null_accessors_directory.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/replication/bridge.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::edge::replication {
namespace {

using Clock = std::chrono::steady_clock;
// Log target the assertions filter on, so lines logged under other targets cannot change the event
// counts.
constexpr std::string_view kTarget = "fenra_edge::replication::serve_tier";
// Fixed time handed to the resolver, so expiry results do not depend on the day the test runs. It
// is 1,780,000,000 seconds after the Unix epoch, in 2026, which puts the 2020 envelope expiry
// below in the past.
const base::Instant kNow = base::Instant::from_unix_nanos(1'780'000'000'000'000'000);
constexpr std::int64_t kSecond = 1'000'000'000;

// Negative offsets lie in the past: at(-1) is one second before kNow.
base::Instant at(std::int64_t seconds_from_now) {
  return base::Instant::from_unix_nanos(kNow.unix_nanos() + seconds_from_now * kSecond);
}

// Keeps capture order, which the tests rely on when they index the result.
std::vector<base::log::Event> events_of(const base::log::Capture& capture) {
  std::vector<base::log::Event> out;
  for (auto& e : capture.events())
    if (e.target == kTarget) out.push_back(e);
  return out;
}

TEST(ServeTier, OnlyAMeshServerTakesTheHashesOfItsThreeHashFirstPlanes) {
  // The upper bound is key_grant, so a kind numbered above it would go unchecked until the bound
  // is moved.
  for (std::uint8_t k = 0; k <= static_cast<std::uint8_t>(EnvelopeKind::key_grant); ++k) {
    const auto kind = static_cast<EnvelopeKind>(k);
    const bool hash_first = kind == EnvelopeKind::key || kind == EnvelopeKind::identity_occurrence ||
                            kind == EnvelopeKind::transport_destination;
    // The cast makes a failure print the kind as a number; a streamed uint8_t would come out as a
    // character.
    EXPECT_EQ(bodies_pulled_at(ServeTier::mesh_server, kind), !hash_first) << int(k);
    EXPECT_TRUE(bodies_pulled_at(ServeTier::none, kind)) << int(k);
    EXPECT_TRUE(bodies_pulled_at(ServeTier::canonical, kind)) << int(k);
  }
  EXPECT_EQ(serve_tier_from_byte(7), ServeTier::none);
  // Before any resolution a bridge holds none, and every plane pulls bodies.
  BridgeConfig config;
  config.directory = std::make_shared<fenra::testing::NullAccessorsDirectory>();
  const ReplicationBridge bridge(config);
  EXPECT_EQ(bridge.serve_tier(), ServeTier::none);
  EXPECT_TRUE(bridge.bodies_pulled(EnvelopeKind::key));
}

TEST(ServeTier, TheTierIsResolvedAtMostOnceAMinuteAndEveryChangeIsLogged) {
  Clock::time_point now = Clock::now();
  // The lambda reads now by reference, so advancing the variable advances the state's clock
  // without sleeping.
  ServeTierState state([&] { return now; });
  int resolutions = 0;
  ServeTier answer = ServeTier::mesh_server;
  const auto resolve = [&] {
    ++resolutions;
    return answer;
  };
  base::log::Capture capture;
  // The first refresh must resolve although only five seconds have passed since construction; a
  // minute counted from construction would leave the tier at none.
  now += std::chrono::seconds(5);  // the bridge was built a while before its first path ran
  state.refresh(resolve);
  EXPECT_EQ(state.tier(), ServeTier::mesh_server);
  now += std::chrono::seconds(59);
  // The answer changes 59 seconds after the first resolution, so the refresh must keep the old
  // tier and leave the count at 1.
  answer = ServeTier::canonical;
  state.refresh(resolve);
  EXPECT_EQ(resolutions, 1);
  EXPECT_EQ(state.tier(), ServeTier::mesh_server);
  // Exactly 60 seconds after the first resolution the next one is due, so the boundary itself
  // counts as expired.
  now += std::chrono::seconds(1);
  state.refresh(resolve);
  EXPECT_EQ(resolutions, 2);
  EXPECT_EQ(state.tier(), ServeTier::canonical);
  now += std::chrono::seconds(60);
  state.refresh(resolve);  // the same tier again: no line
  EXPECT_EQ(resolutions, 3);

  const auto events = events_of(capture);
  // ASSERT rather than EXPECT, because the indexing below would read out of range with fewer
  // events.
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) EXPECT_EQ(e.message, "serve tier changed (ROLE_MATRIX axis 3)");
  // Field 0 holds the tier before the change and field 1 the tier after it, so the second event
  // starts where the first ended.
  EXPECT_EQ(events[0].fields[0].value, "none");
  EXPECT_EQ(events[0].fields[1].value, "mesh_server");
  EXPECT_EQ(events[1].fields[0].value, "mesh_server");
  EXPECT_EQ(events[1].fields[1].value, "canonical");
}

// Keys and rows by subject; a read of a failing key throws.
class TierDirectory final : public fenra::testing::NullAccessorsDirectory {
 public:
  // Cases edit this through operator[], which inserts a blank record for an unknown id, so a
  // mistyped id adds a key instead of failing.
  std::map<std::string, records::KeyRecord> keys;
  std::vector<records::Attestation> rows;
  std::set<std::string> failing;

  std::optional<records::KeyRecord> lookup_public_key(std::string_view id) const override {
    // Checked before the map, so a failing key throws even when its record exists.
    if (failing.contains(std::string(id))) throw records::FederationError::backend("disk gone");
    auto found = keys.find(std::string(id));
    if (found == keys.end()) return std::nullopt;
    return found->second;
  }
  // Selects by the subject of a row, while list_attestations_by selects by its author.
  std::vector<records::Attestation> list_attestations_for(std::string_view id) const override {
    std::vector<records::Attestation> out;
    for (const auto& r : rows)
      if (r.attested_key_id == id) out.push_back(r);
    return out;
  }
  std::vector<records::Attestation> list_attestations_by(std::string_view id) const override {
    std::vector<records::Attestation> out;
    for (const auto& r : rows)
      if (r.attesting_key_id == id) out.push_back(r);
    return out;
  }
  std::vector<records::Attestation> list_attestations_referencing(
      std::string_view) const override {
    // Always empty, so a withdrawal can reach the resolver only through the two listings above.
    return {};
  }
  std::optional<records::Attestation> get_attestation(std::string_view) const override {
    return std::nullopt;
  }
  std::vector<records::Family> list_families_for_member(std::string_view) const override {
    return {};
  }
  std::vector<std::string> trust_direction_held_among(
      const std::vector<std::string>& ids) const override {
    // Hands back every id it was given, so this check filters nobody out in these cases.
    return ids;
  }
};

records::KeyRecord key(std::string id, std::string identity_type,
                       std::vector<std::string> roles = {}) {
  records::KeyRecord r;
  r.key_id = std::move(id);
  r.identity_type = std::move(identity_type);
  r.roles = std::move(roles);
  return r;
}

// The author comes before the subject. The defaults give a live row: federation scope, asserted an
// hour before kNow, with no expiry set here.
records::Attestation delegation(std::string id, std::string by, std::string about,
                                std::string envelope, std::string type = "delegates_to") {
  records::Attestation r;
  r.attestation_id = std::move(id);
  r.attesting_key_id = std::move(by);
  r.attested_key_id = std::move(about);
  r.attestation_type = std::move(type);
  r.tier = "federation";
  r.cohort_scope = "federation";
  r.asserted_at = at(-3600);
  r.attestation_envelope = base::json::parse(envelope);
  return r;
}

// Both envelopes travel in delegates_to rows; the dimension tells the ownership binding from the
// conferral of the duty.
constexpr std::string_view kOwnerBinding =
    R"({"dimension":"ownership:responsible_party:node:v1"})";
constexpr std::string_view kConfersServe =
    R"({"dimension":"trust:confers:v1","scope":["infra:serve"]})";

TEST(ServeTier, AMeshServerIsANodeKeyItsOwnerConfersTheServeDutyOn) {
  struct Case {
    std::string name;
    std::function<void(TierDirectory&)> change;
    ServeTier expected;
    bool warned = false;
  };
  // Each case makes one change to a setup that resolves to mesh_server, so a result of none comes
  // from that change. In the fixture rows[0] is the owner binding and rows[1] the serve
  // delegation; the cases depend on that order.
  const std::vector<Case> cases = {
      {"a live delegation by the owner", [](TierDirectory&) {}, ServeTier::mesh_server},
      {"identity types \"nodes\"",
       [](TierDirectory& d) { d.keys["node-k"].identity_type = "nodes"; }, ServeTier::none},
      {"no key record", [](TierDirectory& d) { d.keys.erase("node-k"); }, ServeTier::none},
      {"a record that expired a second ago",
       [](TierDirectory& d) { d.keys["node-k"].valid_until = at(-1); }, ServeTier::none},
      {"a record that does not claim the duty",
       [](TierDirectory& d) { d.keys["node-k"].roles.clear(); }, ServeTier::none},
      {"the delegation at family scope",
       [](TierDirectory& d) { d.rows[1].cohort_scope = "family"; }, ServeTier::none},
      {"the delegation expired",
       [](TierDirectory& d) { d.rows[1].expires_at = at(-1); }, ServeTier::none},
      {"the delegation's envelope expired",
       [](TierDirectory& d) {
         // Only the envelope carries this expiry; the row's own expires_at stays untouched.
         d.rows[1].attestation_envelope = base::json::parse(
             R"({"dimension":"trust:confers:v1","scope":["infra:serve"],)"
             R"("valid_until":"2020-01-01T00:00:00Z"})");
       },
       ServeTier::none},
      {"the delegation withdrawn by its author",
       [](TierDirectory& d) {
         // The reference names the attestation id of rows[1], and the author is the same owner who
         // issued it.
         d.rows.push_back(delegation("w", "owner-k", "node-k",
                                     R"({"references_attestation_id":"serve"})", "withdraws"));
       },
       ServeTier::none},
      {"a delegation by someone other than the owner",
       [](TierDirectory& d) { d.rows[1].attesting_key_id = "other-k"; }, ServeTier::none},
      {"two owners",
       [](TierDirectory& d) {
         d.keys["owner-2"] = key("owner-2", "user");
         d.rows.push_back(delegation("bind-2", "owner-2", "node-k", std::string(kOwnerBinding)));
       },
       ServeTier::none, true},
      {"a read error", [](TierDirectory& d) { d.failing.insert("node-k"); }, ServeTier::none, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case keeps one case's edits out of the next.
    auto directory = std::make_shared<TierDirectory>();
    // The identity type is a comma-separated list containing node, whereas the "nodes" case must
    // not pass as a partial match.
    directory->keys["node-k"] = key("node-k", "node, infra", {"infra:serve"});
    directory->keys["owner-k"] = key("owner-k", "user");
    directory->rows = {delegation("bind", "owner-k", "node-k", std::string(kOwnerBinding)),
                       delegation("serve", "owner-k", "node-k", std::string(kConfersServe))};
    c.change(*directory);
    const ServeTierResolver resolver("this-node", directory, [] { return kNow; });
    base::log::Capture capture;
    EXPECT_EQ(resolver.resolve_serve_tier("node-k"), c.expected);
    const auto events = events_of(capture);
    // Ordinary refusals must stay silent; only the two warned cases log, once each.
    EXPECT_EQ(events.size(), c.warned ? 1u : 0u);
    // A failed EXPECT does not stop the loop, so the empty check guards events[0].
    if (c.warned && !events.empty()) {
      EXPECT_EQ(events[0].message,
                "serve-tier resolution FAILED \u2014 resolving conservatively to tier none; this "
                "is a transient read error, not a statement about the subject's conferral");
    }
  }
}

}  // namespace
}  // namespace fenra::edge::replication
