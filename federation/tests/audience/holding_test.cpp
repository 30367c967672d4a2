// The self-collective test and the hold decision over a scripted resolver: what is decided
// without a read, the refusal texts, disk pressure by scope, and the walk's failure text.

#include "fenra/federation/audience/holding.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fenra/federation/blob_storage.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::audience {
namespace {

// Answers from the fields the test sets and records each lookup and walk, so a test can show that
// a decision was reached without reading.
class Resolver : public AudienceResolver {
 public:
  // The transparent comparator lets find take a string_view without building a string for it.
  std::map<std::string, std::vector<std::string>, std::less<>> principals;
  bool walk_answer = true;
  bool walk_fails = false;
  mutable std::vector<std::string> resolved;
  mutable int walks = 0;
  std::vector<std::string> resolve_self_collective(std::string_view key) const override {
    resolved.emplace_back(key);
    const auto found = principals.find(key);
    // A key without an entry gives an empty set, not an error.
    return found == principals.end() ? std::vector<std::string>{} : found->second;
  }
  bool audience_walk(std::string_view, std::string_view, const std::optional<std::string>&,
                     std::string_view node, bool self_side) const override {
    // Counted before the possible throw, so a failed walk is counted too.
    ++walks;
    // These two checks run on every walk: the walk must be asked about the context's node key, and
    // never from the self side.
    EXPECT_EQ(node, "node");
    EXPECT_FALSE(self_side);
    if (walk_fails) throw records::FederationError::backend("walk: disk gone");
    return walk_answer;
  }
};

TEST(InSelfCollectiveTest, EqualKeysNeedNoReadAndOtherwiseThePrincipalSetsMustMeet) {
  Resolver r;
  // The resolver knows nothing about this key, so the answer can only come from comparing the two
  // keys.
  EXPECT_TRUE(in_self_collective(r, "unknown", "unknown"));
  EXPECT_TRUE(r.resolved.empty());

  // The second key is resolved first; an empty set answers false without resolving the first.
  EXPECT_FALSE(in_self_collective(r, "a", "b"));
  EXPECT_EQ(r.resolved, (std::vector<std::string>{"b"}));

  // One shared principal is enough: a and b meet in p2, while c has only p3 and meets neither.
  r.principals = {{"a", {"p1", "p2"}}, {"b", {"p2"}}, {"c", {"p3"}}};
  EXPECT_TRUE(in_self_collective(r, "a", "b"));
  EXPECT_FALSE(in_self_collective(r, "a", "c"));
}

TEST(InSelfCollectiveTest, ADirectoryFailureIsPassedOnUnchanged) {
  class Failing : public Resolver {
    // The override is private here, but the call goes through the public virtual function of the
    // base class and still reaches it.
    std::vector<std::string> resolve_self_collective(std::string_view) const override {
      throw records::FederationError::backend("lookup failed");
    }
  } failing;
  try {
    in_self_collective(failing, "a", "b");
    FAIL() << "no error";
  } catch (const records::FederationError& error) {
    // The prefix "backend: " comes from the error type. Nothing is added on the way through
    // in_self_collective.
    EXPECT_STREQ(error.what(), "backend: lookup failed");
  }
}

struct HoldCase {
  const char* name;
  std::string author;
  std::string scope;
  std::optional<std::string> community;
  bool walk_answer;
  bool pressure;
  std::string refusal;  // empty: held
  int walks;
};

TEST(WouldHoldTest, DecidesByAuthorWalkAndDiskPressure) {
  const std::string kStop =
      "disk pressure (stop): refusing to accept federation-proxied content; local + family "
      "content is unaffected \u2014 fetch from another holder";
  // The first two rows set the walk to refuse and the pressure on, yet the content is held with no
  // walk, so authorship is settled first. In the others the walk runs once. When it admits,
  // pressure still refuses federation, species and community content but not self or family
  // content. When it refuses, the text names the community key if there is one.
  const std::vector<HoldCase> cases = {
      {"own content under pressure", "node", "federation", std::nullopt, false, true, "", 0},
      {"a key the node counts as its own", "mine", "community", "c", false, true, "", 0},
      {"commons content", "other", "federation", std::nullopt, true, false, "", 1},
      {"commons content under pressure", "other", "species", std::nullopt, true, true, kStop, 1},
      {"community content under pressure", "other", "community", "c", true, true, kStop, 1},
      {"self content the walk admits, under pressure", "other", "self", std::nullopt, true, true,
       "", 1},
      {"family content the walk admits, under pressure", "other", "family", "f", true, true, "", 1},
      {"not party to a community", "other", "community", "c-9", false, false,
       "not party to community content of community \"c-9\": this node holds nothing it cannot "
       "access (BLOB_REPLICATION.md \u00a74)",
       1},
      {"not party to family content without a family key", "other", "family", std::nullopt, false,
       false,
       "not party to family content: this node holds nothing it cannot access "
       "(BLOB_REPLICATION.md \u00a74)",
       1},
  };
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new resolver for each case keeps the walk count to that case alone.
    Resolver r;
    r.walk_answer = c.walk_answer;
    HoldContext context;
    context.self_key_id = "node";
    context.node_key_id = "node";
    // A second way to count as the node's own: the key "mine" differs from self_key_id and is
    // recognised only by this test.
    context.own_key_test = [](std::string_view key) { return key == "mine"; };
    // The tier name is the word that appears in brackets in the refusal, and the flag turns the
    // refusal on.
    if (c.pressure) context.disk_pressure = {"stop", true};
    std::string refusal;
    try {
      would_hold(r, context, {c.author, c.scope, c.community});
    } catch (const BlobError& error) {
      // Only BlobError is turned into text. An error of another type would escape and fail the
      // test.
      refusal = error.what();
    }
    EXPECT_EQ(refusal, c.refusal);
    EXPECT_EQ(r.walks, c.walks);
  }
}

TEST(WouldHoldTest, AWalkFailureIsABackendErrorNamingItsTextAndKind) {
  Resolver r;
  r.walk_fails = true;
  // The own-key test and the disk pressure stay at their defaults, so the author "other" leads
  // straight to the walk.
  HoldContext context;
  context.self_key_id = "node";
  context.node_key_id = "node";
  try {
    would_hold(r, context, {"other", "self", std::nullopt});
    FAIL() << "no error";
  } catch (const BlobError& error) {
    // The directory's own error type does not escape: would_hold turns it into a BlobError. The
    // text nests from the outside in, with the new prefix, the step that failed, the original text
    // including its own "backend: ", and the original kind in brackets.
    EXPECT_EQ(error.kind(), BlobError::Kind::Backend);
    EXPECT_STREQ(
        error.what(),
        "backend: would_hold: audience walk: backend: walk: disk gone (federation_backend)");
  }
}

}  // namespace
}  // namespace fenra::federation::audience
