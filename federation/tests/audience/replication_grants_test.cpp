// The audience test of one device over a scripted attestation listing: the role rule without
// grants, allow lists that narrow each other, what makes a grant dead (retraction, expiry,
// validity, another dimension, a refused payload, another node), where `for_key_id` may stand,
// and the group test that falls back from "community" to "affiliations".

#include <gtest/gtest.h>

#include "fenra/testing/directory_doubles.hpp"

#if FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

#include <map>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/federation/audience/replication_grants.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::audience {
namespace {

// Scripts only the listing by attesting key. The rows are indexed by the map key and not by the
// attester inside them, so a test can list a row that somebody else attested.
class ScriptedDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  std::vector<records::Attestation> list_attestations_by(std::string_view key_id) const override {
    // Counted before the failure below, so a listing that throws is still a read.
    ++reads;
    // This one key stands for a directory that cannot answer. Any other key without rows gives an
    // empty listing.
    if (key_id == "broken") throw records::FederationError::backend("listing failed");
    const auto it = by_key.find(std::string(key_id));
    return it == by_key.end() ? std::vector<records::Attestation>{} : it->second;
  }
  std::map<std::string, std::vector<records::Attestation>> by_key;
  mutable int reads = 0;
};

// The defaults make a consent row attested by "owner". Retractions and foreign rows replace the
// last two arguments.
records::Attestation row(std::string id, std::string envelope, std::string type = "consent",
                         std::string attester = "owner") {
  records::Attestation out;
  out.attestation_id = std::move(id);
  out.attesting_key_id = std::move(attester);
  out.attestation_type = std::move(type);
  out.attestation_envelope = base::json::parse(envelope);
  return out;
}

// A replication grant for `node` with the given cohorts JSON (none: no `cohorts` member).
std::string grant(const std::string& node, const std::string& cohorts,
                  const std::string& extra = "") {
  // The strings are spliced in unescaped. The node goes into both the payload and the envelope,
  // and cohorts must be JSON text. The closing brace is added after extra, so extra has to start
  // with a comma, as in ,"zeta":1.
  std::string payload =
      R"({"grants":"replication","attestation_prefixes":["a:"],"for_key_id":")" + node + "\"";
  if (!cohorts.empty()) payload += R"(,"cohorts":)" + cohorts;
  payload += extra + "}";
  return R"({"dimension":"consent:replication:v1","for_key_id":")" + node + R"(","payload":)" +
         payload + "}";
}

// The identity is "owner" throughout, so a device whose key is also "owner" is the owner's own
// key.
records::IdentityOccurrence device(std::string key, std::string device_class) {
  records::IdentityOccurrence out;
  out.identity_key_id = "owner";
  out.occurrence_key_id = std::move(key);
  out.device_class = std::move(device_class);
  return out;
}

// An audience is a scope with a target, and the self audience has no scope. Community G and
// affiliations G share a target on purpose, so a comparison that looked at the target alone would
// be caught.
const ReplicationAudience kSelf{std::nullopt, ""};
const ReplicationAudience kFamily{"family", "F"};
const ReplicationAudience kCommunityG{"community", "G"};
const ReplicationAudience kAffiliationsG{"affiliations", "G"};
const ReplicationAudience kCommunityH{"community", "H"};

TEST(ReplicationGrants, WithoutGrantsTheRoleDecides) {
  ScriptedDirectory directory;
  struct Case {
    std::string device_class;
    bool self, family, community;
  };
  // Phones and laptops receive all three audiences, servers and embedded devices only community
  // rows. The class is compared exactly: "Laptop" with a capital is as unknown as "desktop", and
  // an unknown class receives nothing.
  const std::vector<Case> cases = {
      {"phone", true, true, true},     {"laptop", true, true, true},
      {"server", false, false, true},  {"embedded", false, false, true},
      {"Laptop", false, false, false}, {"desktop", false, false, false},
  };
  for (const Case& c : cases) {
    const auto occurrence = device("dev", c.device_class);
    EXPECT_EQ(occurrence_may_receive(kSelf, "owner", directory, occurrence), c.self)
        << c.device_class;
    EXPECT_EQ(occurrence_may_receive(kFamily, "owner", directory, occurrence), c.family)
        << c.device_class;
    EXPECT_EQ(occurrence_may_receive(kCommunityG, "owner", directory, occurrence), c.community)
        << c.device_class;
  }
  // The owner's own key receives everything, whatever its class, without a read.
  directory.reads = 0;
  EXPECT_TRUE(occurrence_may_receive(kFamily, "owner", directory, device("owner", "desktop")));
  EXPECT_EQ(directory.reads, 0);
}

TEST(ReplicationGrants, AllowListsNarrowEachOtherAndBindEitherRole) {
  ScriptedDirectory directory;
  // Each grant binds only the node it names, so the lists for "phone" and "empty" do not touch
  // "srv" although they are in the same listing. For "srv", g1 allows community G and family F, g2
  // allows family F, and the grant without cohorts changes nothing, which leaves family F.
  directory.by_key["owner"] = {
      row("g1",
          grant("srv", R"([{"scope":"community","target":"G"},{"scope":"family","target":"F"}])")),
      row("g2", grant("srv", R"([{"scope":"family","target":"F"}])")),
      row("g3", grant("srv", "")),  // no cohorts: leaves the list alone
      row("p1", grant("phone", R"([{"scope":"community","target":"G"}])")),
      row("e1", grant("empty", "[]")),
  };
  const auto allowed = live_replication_grants(directory, "owner", "srv");
  ASSERT_TRUE(allowed);
  EXPECT_EQ(*allowed, (CohortAllowList{{"family", "F"}}));

  const auto server = device("srv", "server");
  // The list takes the place of the role rule in both directions: a server gains family rows that
  // its role would refuse and loses community rows that its role would admit.
  EXPECT_TRUE(occurrence_may_receive(kFamily, "owner", directory, server));
  EXPECT_FALSE(occurrence_may_receive(kCommunityG, "owner", directory, server));

  // A phone whose list names only ("community", G) loses family rows but keeps its self rows.
  const auto phone = device("phone", "phone");
  EXPECT_FALSE(occurrence_may_receive(kFamily, "owner", directory, phone));
  EXPECT_TRUE(occurrence_may_receive(kCommunityG, "owner", directory, phone));
  // Scope and target must both match: affiliations G shares only the target with the allowed
  // entry, and community H only the scope.
  EXPECT_FALSE(occurrence_may_receive(kAffiliationsG, "owner", directory, phone));
  EXPECT_FALSE(occurrence_may_receive(kCommunityH, "owner", directory, phone));
  EXPECT_TRUE(occurrence_may_receive(kSelf, "owner", directory, phone));

  // An empty list admits no scoped audience at all.
  const auto empty = device("empty", "laptop");
  // An empty list is not the same as a missing one. Without a list a laptop would receive
  // community rows by its role, but [] leaves nothing to match. Self rows do not go through the
  // list.
  EXPECT_FALSE(occurrence_may_receive(kCommunityG, "owner", directory, empty));
  EXPECT_TRUE(occurrence_may_receive(kSelf, "owner", directory, empty));
}

TEST(ReplicationGrants, DeadGrantsAreNoGrants) {
  // A list naming only H makes a live grant visible, since it takes community G away from a server
  // that would otherwise have it by role.
  const std::string only_h = R"([{"scope":"community","target":"H"}])";
  struct Case {
    std::string name;
    std::vector<records::Attestation> rows;
    bool live;
  };
  records::Attestation expired = row("g", grant("srv", only_h));
  // The instant is taken before the decision runs, so by then the expiry is no longer in the
  // future.
  expired.expires_at = base::Instant::now();
  records::Attestation later = row("g", grant("srv", only_h));
  later.expires_at = base::parse_rfc3339("2999-01-01T00:00:00Z");
  // A retraction counts by the id it references, even when another key attested it, but a consent
  // row from another attester grants nothing. The v2 row has an empty list that would shut out
  // community G if its dimension were accepted. In the last row the envelope's for_key_id is a
  // number, so the text in the payload decides and the grant stays live.
  const std::vector<Case> cases = {
      {"live", {row("g", grant("srv", only_h))}, true},
      {"expires later", {later}, true},
      {"expired now", {expired}, false},
      {"validity past",
       {row("g", grant("srv", only_h, R"(,"valid_until":"2001-01-01T00:00:00Z")"))},
       false},
      {"withdrawn",
       {row("g", grant("srv", only_h)),
        row("w", R"({"references_attestation_id":"g"})", "withdraws")},
       false},
      {"a retraction counts by what it references",
       {row("g", grant("srv", only_h)),
        row("s", R"({"references_attestation_id":"g"})", "supersedes", "other")},
       false},
      {"another attester", {row("g", grant("srv", only_h), "consent", "other")}, false},
      {"another dimension",
       {row(
           "g",
           R"({"dimension":"consent:replication:v2","for_key_id":"srv","payload":{"grants":"replication","attestation_prefixes":["a:"],"cohorts":[]}})")},
       false},
      {"refused payload", {row("g", grant("srv", only_h, R"(,"zeta":1)"))}, false},
      {"another node", {row("g", grant("phone", only_h))}, false},
      {"for_key_id in the payload",
       {row(
           "g",
           R"({"dimension":"consent:replication:v1","for_key_id":7,"payload":{"grants":"replication","attestation_prefixes":["a:"],"for_key_id":"srv","cohorts":[{"scope":"community","target":"H"}]}})")},
       true},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so no row carries over to the next.
    ScriptedDirectory directory;
    directory.by_key["owner"] = c.rows;
    // A live grant naming only H keeps a server from G's community rows; a dead one leaves
    // the role rule, which admits them.
    EXPECT_EQ(occurrence_may_receive(kCommunityG, "owner", directory, device("srv", "server")),
              !c.live)
        << c.name;
  }
}

TEST(ReplicationGrants, MalformedGrantsAndRetractionsAdmitNothingAndRaiseNothing) {
  const std::string only_h = R"([{"scope":"community","target":"H"}])";
  // Each listing holds a live grant narrowing the server to H, beside a malformed row that
  // must neither widen, narrow nor retract anything, nor throw.
  const std::vector<std::pair<std::string, records::Attestation>> malformed = {
      {"an envelope that is an array", row("m", R"(["consent:replication:v1","srv"])")},
      {"a dimension that is a number", row("m", R"({"dimension":7,"for_key_id":"srv"})")},
      {"no for_key_id anywhere",
       row("m",
           R"({"dimension":"consent:replication:v1","payload":{"grants":"replication","attestation_prefixes":[],"cohorts":[]}})")},
      {"a payload that is text",
       row("m", R"({"dimension":"consent:replication:v1","for_key_id":"srv","payload":"all"})")},
      {"cohorts out of order",
       row("m", grant("srv",
                      R"([{"scope":"family","target":"F"},{"scope":"community","target":"G"}])"))},
      {"a retraction naming a number", row("w", R"({"references_attestation_id":1})", "withdraws")},
      {"a retraction that is no object", row("w", R"("g")", "recants")},
  };
  for (const auto& [name, bad] : malformed) {
    ScriptedDirectory directory;
    directory.by_key["owner"] = {row("g", grant("srv", only_h)), bad};
    const auto server = device("srv", "server");
    // Both start at the opposite of the expected answer, so a call that throws before assigning
    // also fails the checks below.
    bool community_g = true;
    bool community_h = false;
    EXPECT_NO_THROW(community_g = occurrence_may_receive(kCommunityG, "owner", directory, server))
        << name;
    EXPECT_NO_THROW(community_h = occurrence_may_receive(kCommunityH, "owner", directory, server))
        << name;
    EXPECT_FALSE(community_g) << name;
    EXPECT_TRUE(community_h) << name;
  }
  // A device class outside the closed set is admitted to nothing, whatever its grants say.
  ScriptedDirectory directory;
  // The grant is well formed and names community H, yet the loop expects H to be refused too: a
  // list can replace the role rule only for a known device class.
  directory.by_key["owner"] = {row("g", grant("desk", only_h))};
  for (const ReplicationAudience& audience : {kSelf, kFamily, kCommunityG, kCommunityH}) {
    EXPECT_FALSE(occurrence_may_receive(audience, "owner", directory, device("desk", "desktop")));
  }
}

TEST(ReplicationGrants, GroupTestFallsBackToAffiliationsAndPassesFailuresOn) {
  ScriptedDirectory directory;
  // The only entry has the scope "affiliations", so a test for community G alone would refuse this
  // server.
  directory.by_key["owner"] = {
      row("g", grant("srv", R"([{"scope":"affiliations","target":"G"}])")),
  };
  const auto server = device("srv", "server");
  // The community test for G fails against the list and the affiliations test then admits it. For
  // H both fail, so the fallback does not widen the target.
  EXPECT_TRUE(occurrence_may_receive_group(directory, "owner", server, "G"));
  EXPECT_FALSE(occurrence_may_receive_group(directory, "owner", server, "H"));

  // A failing listing fails even a self decision.
  records::IdentityOccurrence broken = device("srv", "phone");
  // A phone receives self rows by role whatever its list says, so the throw shows that the listing
  // is read before that answer is given. The failing key is the owner argument, not the identity
  // stored in the occurrence.
  EXPECT_THROW(occurrence_may_receive(kSelf, "broken", directory, broken),
               records::FederationError);
  // The failure is not taken for a refusal: it leaves the group test as an error and does not
  // become a false answer.
  EXPECT_THROW(occurrence_may_receive_group(directory, "broken", broken, "G"),
               records::FederationError);
}

}  // namespace
}  // namespace fenra::federation::audience

#endif
