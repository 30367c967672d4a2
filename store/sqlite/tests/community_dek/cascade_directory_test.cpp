// The community's cascade directory on a real SQLite node: members in roster order with their
// in-audience devices (keys copied as published, absent keys kept), members without devices,
// revoked and re-asserted devices, and the latest removal in effect.

#include "fenra/federation/community_dek/cascade_directory.hpp"

#include <gtest/gtest.h>

#include "store/sqlite/tests/community_dek/community_dek_fixture.hpp"

namespace fenra::store::sqlite::community_dek_test {
namespace {

using federation::community_dek::CascadeDirectory;
using federation::community_dek::community_cascade_directory;

// Keeps the order the directory returned, so the expectations built on it check the order of the
// devices as well as which ones are present.
std::vector<std::string> device_ids(const federation::community_dek::CascadeMember& member) {
  std::vector<std::string> out;
  for (const auto& occurrence : member.active_occurrences)
    out.push_back(occurrence.occurrence_key_id);
  return out;
}

// The lookup result is dereferenced unchecked, so the community must already have been written
// with Node::community.
CascadeDirectory read(Node& node, const std::string& community) {
  return community_cascade_directory(node.directory(),
                                     *node.directory().lookup_community(community));
}

// The roster order zed, amy, bob is not alphabetical, so a result sorted by member key id would
// fail here.
TEST(CommunityCascadeDirectory, MembersKeepRosterOrderWithTheirInAudienceDevices) {
  Node node;
  node.community("c1", {"zed", "amy", "bob"});
  const records::EncryptionPubkeys keys = fresh_pubkeys();
  node.device("zed", "zed-phone", keys);
  node.device("zed", "zed-server", std::nullopt, "server");  // kept: judging keys is not ours
  node.device("amy", "amy", keys, "laptop");                 // the member's own key as a device
  node.device("amy", "amy-old", keys);
  node.device("amy", "amy-soon", keys);
  node.device("amy", "amy-again", keys, "phone", at("2026-03-01T00:00:00Z"));
  // Effective after the default assertion of 2026-01-01 and already past, so amy-old is the one
  // device of amy that drops out.
  node.revoke_device("amy", "amy-old", at("2026-02-01T00:00:00Z"));
  node.revoke_device("amy", "amy-soon", seconds_from_now(3600));       // not yet in effect
  // The device was asserted on 2026-03-01, a month after this revocation takes effect, so the
  // later assertion wins and the device stays listed.
  node.revoke_device("amy", "amy-again", at("2026-02-01T00:00:00Z"));  // before its assertion

  const CascadeDirectory cascade = read(node, "c1");
  // A fatal check, because the lines below index the vector without bounds checks.
  ASSERT_EQ(cascade.cascade_members.size(), 3u);
  EXPECT_EQ(cascade.cascade_members[0].member_key_id, "zed");
  EXPECT_EQ(device_ids(cascade.cascade_members[0]),
            (std::vector<std::string>{"zed-phone", "zed-server"}));
  EXPECT_EQ(cascade.cascade_members[0].active_occurrences[0].encryption_pubkeys, keys);
  // A device without keys stays in the list with an empty optional, so a caller can still see that
  // it was left without a key.
  EXPECT_EQ(cascade.cascade_members[0].active_occurrences[1].encryption_pubkeys, std::nullopt);
  EXPECT_EQ(cascade.cascade_members[1].member_key_id, "amy");
  // The devices were written as amy, amy-old, amy-soon, amy-again. The expected list follows key
  // id order instead, with amy-old gone.
  EXPECT_EQ(device_ids(cascade.cascade_members[1]),
            (std::vector<std::string>{"amy", "amy-again", "amy-soon"}));
  // A member without any device is still listed.
  EXPECT_EQ(cascade.cascade_members[2].member_key_id, "bob");
  EXPECT_TRUE(cascade.cascade_members[2].active_occurrences.empty());
  EXPECT_EQ(cascade.latest_removal_at, std::nullopt);
}

// The same member and devices stand in two communities, so the consent row's target is the one
// thing that can make the two results differ.
TEST(CommunityCascadeDirectory, ConsentGrantsNarrowWhichDevicesReceiveTheKey) {
  Node node;
  node.community("c1", {"amy"});
  node.community("c2", {"amy"});
  node.device("amy", "amy", fresh_pubkeys(), "laptop");
  node.device("amy", "amy-server", fresh_pubkeys(), "server");
  // Amy lets her server hold only c2's affiliation rows.
  node.exec(
      "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
      "attestation_type, asserted_at, attestation_envelope, original_content_hash, "
      "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, admitted_at) "
      "VALUES ('g1', 'amy', 'amy-server', 'consent', '2026-01-01T00:00:00+00:00', "
      "'{\"dimension\":\"consent:replication:v1\",\"for_key_id\":\"amy-server\",\"payload\":"
      "{\"grants\":\"replication\",\"attestation_prefixes\":[\"a:\"],\"for_key_id\":"
      "\"amy-server\",\"cohorts\":[{\"scope\":"
      "\"affiliations\",\"target\":\"c2\"}]}}', x'00', 'sig', 'amy', "
      "'2026-01-01T00:00:00+00:00', 'h', '2026-01-01T00:00:00+00:00')");
  // The row's cohorts name c2 and not c1, so the server is left out here. The device amy, which
  // the row does not mention, is listed in both communities.
  EXPECT_EQ(device_ids(read(node, "c1").cascade_members.at(0)), std::vector<std::string>{"amy"});
  EXPECT_EQ(device_ids(read(node, "c2").cascade_members.at(0)),
            (std::vector<std::string>{"amy", "amy-server"}));
}

TEST(CommunityCascadeDirectory, LatestRemovalIsTheGreatestAlreadyInEffect) {
  Node node;
  node.community("c1", {"amy", "bob", "cal", "dan"});
  // The greatest instant is written first, so taking the last row written would give the wrong
  // answer. Its half second must also survive being stored as text and read back.
  node.removal("c1", "bob", at("2026-02-03T04:05:06.5Z"));
  node.removal("c1", "cal", at("2026-02-01T00:00:00Z"));
  node.removal("c1", "dan", seconds_from_now(3600));  // not yet in effect
  EXPECT_EQ(read(node, "c1").latest_removal_at, at("2026-02-03T04:05:06.5Z"));

  node.community("c2", {"amy"});
  node.removal("c2", "amy", seconds_from_now(3600));
  // With nothing but a pending removal the result is empty, not the future instant.
  EXPECT_EQ(read(node, "c2").latest_removal_at, std::nullopt);
}

}  // namespace
}  // namespace fenra::store::sqlite::community_dek_test
