// MLS groups between members of this implementation: joins from Welcomes, commits of Adds,
// Removes and self-updates, application messages, the exporter, and the durable form. Every
// case runs on both suites, so the X-Wing KEM carries the same protocol as DHKEM(X25519).

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "fenra/edge/mls/group.hpp"
#include "mls/codec.hpp"
#include "mls/messages.hpp"
#include "mls/suite.hpp"

namespace fenra::edge::mls {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

MemberIdentity identity(const std::string& name) {
  MemberIdentity who;
  who.identity = bytes_of(name);
  who.signature_private_key = Bytes(32, 0);
  for (std::size_t i = 0; i < name.size() && i < 32; ++i) who.signature_private_key[i] = static_cast<std::uint8_t>(name[i]);
  who.signature_private_key[31] = 0x5a;
  return who;
}

class MlsGroupTest : public ::testing::TestWithParam<std::uint16_t> {
 protected:
  std::uint16_t suite_id() const { return GetParam(); }

  // Adds `name` through `committer`, merging at every other current member.
  Group add(Group& committer, std::vector<Group*> others, const std::string& name) {
    const KeyPackageBundle kp = make_key_package(suite_id(), identity(name));
    const CommitOutput out = committer.commit({kp.message}, {});
    EXPECT_TRUE(out.welcome.has_value());
    for (Group* g : others) {
      const Received r = g->process(out.commit);
      EXPECT_EQ(r.kind, ReceivedKind::Commit);
      g->merge_staged_commit();
    }
    committer.merge_pending_commit();
    return Group::join(*out.welcome, kp);
  }

  static void expect_agree(const std::vector<Group*>& groups) {
    for (const Group* g : groups) {
      EXPECT_EQ(g->epoch(), groups[0]->epoch());
      EXPECT_EQ(g->tree_hash(), groups[0]->tree_hash());
      EXPECT_EQ(g->epoch_authenticator(), groups[0]->epoch_authenticator());
      EXPECT_EQ(g->export_secret("label", bytes_of("ctx"), 32),
                groups[0]->export_secret("label", bytes_of("ctx"), 32));
    }
  }
};

TEST_P(MlsGroupTest, MembersJoinCommitAndTalk) {
  const Bytes gid = bytes_of("room-1");
  Group a = Group::create(suite_id(), gid, identity("alice"));
  EXPECT_EQ(a.epoch(), 0u);
  Group b = add(a, {}, "bob");
  expect_agree({&a, &b});
  Group c = add(a, {&b}, "carol");
  Group d = add(b, {&a, &c}, "dave");
  expect_agree({&a, &b, &c, &d});
  EXPECT_EQ(a.epoch(), 3u);
  ASSERT_EQ(a.members().size(), 4u);
  EXPECT_EQ(a.leaf_of_identity(bytes_of("dave")), std::optional<std::uint32_t>(3));

  // Application data from every member reaches every other one, out of order within the window.
  const Bytes m1 = c.protect(bytes_of("one"), bytes_of("aad"));
  const Bytes m2 = c.protect(bytes_of("two"));
  for (Group* g : {&a, &b, &d}) {
    const Received r2 = g->process(m2);
    EXPECT_EQ(r2.application_data, bytes_of("two"));
    const Received r1 = g->process(m1);
    EXPECT_EQ(r1.kind, ReceivedKind::Application);
    EXPECT_EQ(r1.sender, c.own_leaf_index());
    EXPECT_EQ(r1.application_data, bytes_of("one"));
    EXPECT_EQ(r1.authenticated_data, bytes_of("aad"));
    // A replay of a consumed generation is refused.
    EXPECT_THROW(g->process(m1), MlsError);
  }

  // Remove carol: the rest agree on the new epoch; carol learns she is out and cannot read on.
  const CommitOutput rm = d.commit({}, {*d.leaf_of_identity(bytes_of("carol"))});
  EXPECT_FALSE(rm.welcome.has_value());
  for (Group* g : {&a, &b}) {
    g->process(rm.commit);
    g->merge_staged_commit();
  }
  const Received cr = c.process(rm.commit);
  EXPECT_TRUE(cr.removes_self);
  c.merge_staged_commit();
  EXPECT_FALSE(c.active());
  d.merge_pending_commit();
  expect_agree({&a, &b, &d});
  EXPECT_EQ(a.members().size(), 3u);
  const Bytes after = a.protect(bytes_of("secret"));
  EXPECT_THROW(c.process(after), MlsError);
  EXPECT_EQ(d.process(after).application_data, bytes_of("secret"));

  // A self-update (no proposals) moves everyone on and changes the exporter.
  const Bytes before = a.export_secret("x", {}, 32);
  const CommitOutput up = b.commit({}, {});
  for (Group* g : {&a, &d}) {
    g->process(up.commit);
    g->merge_staged_commit();
  }
  b.merge_pending_commit();
  expect_agree({&a, &b, &d});
  EXPECT_NE(a.export_secret("x", {}, 32), before);

  // A new member fills the blank leaf left by carol.
  Group e = add(a, {&b, &d}, "erin");
  EXPECT_EQ(e.own_leaf_index(), 2u);
  expect_agree({&a, &b, &d, &e});
}

TEST_P(MlsGroupTest, MemberIdentitiesFollowLeafOrderPastBlankLeaves) {
  Group a = Group::create(suite_id(), bytes_of("room-ids"), identity("a"));
  MemberIdentity odd = identity("c");
  odd.identity = {'c', 0xff, 'd'};
  std::vector<Bytes> packages;
  for (const MemberIdentity& who : {identity("x"), identity("b"), identity("y"), odd})
    packages.push_back(make_key_package(suite_id(), who).message);
  a.commit(packages, {});
  a.merge_pending_commit();
  const std::string shown = "c\uFFFDd";  // 0xff shown as U+FFFD
  EXPECT_EQ(group_member_identities(a), (std::vector<std::string>{"a", "x", "b", "y", shown}));

  // Leaves 1 and 3 blanked: the rest keep their leaf indices and their order.
  a.commit({}, {1, 3});
  a.merge_pending_commit();
  EXPECT_EQ(group_member_identities(a), (std::vector<std::string>{"a", "b", shown}));
  const std::vector<Member> members = a.members();
  ASSERT_EQ(members.size(), 3u);
  std::vector<std::uint32_t> leaves;
  for (const Member& m : members) {
    leaves.push_back(m.leaf_index);
    EXPECT_EQ(m.credential_type, kCredentialBasic);
    EXPECT_FALSE(m.encryption_key.empty());
    EXPECT_NE(m.encryption_key, m.signature_key);
  }
  EXPECT_EQ(leaves, (std::vector<std::uint32_t>{0, 2, 4}));
  EXPECT_EQ(members[2].identity, odd.identity);
}

TEST_P(MlsGroupTest, SavedGroupLoadsAndContinues) {
  Group a = Group::create(suite_id(), bytes_of("room-2"), identity("alice"));
  Group b = add(a, {}, "bob");
  const Bytes m = a.protect(bytes_of("before save"));
  Group b2 = Group::load(b.save());
  EXPECT_EQ(b2.process(m).application_data, bytes_of("before save"));
  const CommitOutput up = b2.commit({}, {});
  a.process(up.commit);
  a.merge_staged_commit();
  b2.merge_pending_commit();
  expect_agree({&a, &b2});

  Bytes state = a.save();
  state[4] = 2;  // version byte
  try {
    Group::load(state);
    FAIL() << "a stored state of another version loaded";
  } catch (const MlsError& e) {
    EXPECT_EQ(e.kind(), MlsError::Kind::Storage);
  }
  EXPECT_THROW(Group::load(View(a.save()).first(40)), MlsError);
}

TEST_P(MlsGroupTest, TamperedAndMisdirectedMessagesAreRefused) {
  Group a = Group::create(suite_id(), bytes_of("room-3"), identity("alice"));
  Group b = add(a, {}, "bob");
  const Bytes m = a.protect(bytes_of("hello"));
  struct Case {
    const char* name;
    std::size_t offset_from_end;
  };
  for (const Case& c : {Case{"ciphertext tag", 1}, Case{"ciphertext body", 20}}) {
    Bytes bad = m;
    bad[bad.size() - c.offset_from_end] ^= 1;
    EXPECT_THROW(b.process(bad), MlsError) << c.name;
  }
  // The untouched message still decrypts: failed attempts consume no keys.
  EXPECT_EQ(b.process(m).application_data, bytes_of("hello"));

  // A commit that arrives after its epoch has passed is refused as of another epoch.
  const CommitOutput c1 = a.commit({}, {});
  a.merge_pending_commit();
  b.process(c1.commit);
  b.merge_staged_commit();
  try {
    b.process(c1.commit);
    FAIL();
  } catch (const MlsError& e) {
    EXPECT_EQ(e.kind(), MlsError::Kind::State);
  }
  // A Welcome for someone else's KeyPackage does not admit this one.
  const KeyPackageBundle carol = make_key_package(suite_id(), identity("carol"));
  const KeyPackageBundle dave = make_key_package(suite_id(), identity("dave"));
  const CommitOutput add = a.commit({carol.message}, {});
  EXPECT_THROW(Group::join(*add.welcome, dave), MlsError);
  Group joined = Group::join(*add.welcome, carol);
  EXPECT_EQ(joined.epoch(), a.epoch() + 1);
}

TEST_P(MlsGroupTest, KeyPackageChecks) {
  const KeyPackageBundle kp = make_key_package(suite_id(), identity("zed"));
  EXPECT_EQ(validate_key_package(kp.message, 1000), suite_id());
  Bytes bad = kp.message;
  bad[bad.size() - 3] ^= 1;  // inside the KeyPackage signature
  EXPECT_THROW(validate_key_package(bad, 1000), MlsError);
  MemberIdentity expired = identity("old");
  expired.not_before = 10;
  expired.not_after = 20;
  const KeyPackageBundle old = make_key_package(suite_id(), expired);
  EXPECT_THROW(validate_key_package(old.message, 21), MlsError);
  Group a = Group::create(suite_id(), bytes_of("room-4"), identity("alice"));
  EXPECT_THROW(a.commit({old.message}, {}), MlsError);
  EXPECT_FALSE(a.has_pending_commit());
  // A KeyPackage of the other suite cannot join this group.
  const std::uint16_t other = suite_id() == kSuiteXWingChaCha ? kSuiteX25519ChaCha : kSuiteXWingChaCha;
  EXPECT_THROW(a.commit({make_key_package(other, identity("x")).message}, {}), MlsError);
}

// Every single-byte change of a commit, a Welcome or an application message is refused with an
// MlsError, and the refusals leave the receiver able to take the genuine message afterwards.
TEST(MlsGroupMutation, EveryAlteredByteIsRefused) {
  const std::uint16_t suite_id = kSuiteX25519ChaCha;
  Group a = Group::create(suite_id, bytes_of("room-m"), identity("alice"));
  const KeyPackageBundle bob_kp = make_key_package(suite_id, identity("bob"));
  const CommitOutput add_bob = a.commit({bob_kp.message}, {});
  a.merge_pending_commit();
  Group b = Group::join(*add_bob.welcome, bob_kp);

  const KeyPackageBundle carol_kp = make_key_package(suite_id, identity("carol"));
  const CommitOutput add_carol = a.commit({carol_kp.message}, {});
  a.merge_pending_commit();
  for (std::size_t i = 0; i < add_carol.welcome->size(); ++i) {
    Bytes bad = *add_carol.welcome;
    bad[i] ^= 0x01;
    EXPECT_THROW(Group::join(bad, carol_kp), MlsError) << "welcome byte " << i;
  }
  for (std::size_t i = 0; i < add_carol.commit.size(); ++i) {
    Bytes bad = add_carol.commit;
    bad[i] ^= 0x80;
    EXPECT_THROW(b.process(bad), MlsError) << "commit byte " << i;
    EXPECT_FALSE(b.has_staged_commit());
  }
  b.process(add_carol.commit);
  b.merge_staged_commit();
  Group c = Group::join(*add_carol.welcome, carol_kp);
  const Bytes app = c.protect(bytes_of("payload"));
  for (std::size_t i = 0; i < app.size(); ++i) {
    Bytes bad = app;
    bad[i] ^= 0x04;
    EXPECT_THROW(b.process(bad), MlsError) << "application byte " << i;
  }
  EXPECT_EQ(b.process(app).application_data, bytes_of("payload"));
}

INSTANTIATE_TEST_SUITE_P(Suites, MlsGroupTest,
                         ::testing::Values(kSuiteX25519ChaCha, kSuiteXWingChaCha),
                         [](const auto& info) { return info.param == kSuiteXWingChaCha ? "XWing" : "X25519"; });

}  // namespace
}  // namespace fenra::edge::mls
