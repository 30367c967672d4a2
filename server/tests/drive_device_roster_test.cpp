// The owner's device roster the drive listing counts custody against, over a directory of plain
// rows: which bound nodes are devices, their key ids and labels, the order, and the read
// failures' texts; and the count of devices among a file's receipt holders.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drive/device_roster.hpp"
#include "owner_node_fixture.hpp"

namespace fenra::server::drive {
namespace {

namespace json = base::json;

class Roster : public ::testing::Test {
 protected:
  // The owner binds `node` (an owner binding of the owner's own).
  void bind(const std::string& node) {
    records::Attestation& row = directory_.delegate(test::kOwner, node, "infra:serve");
    row.attestation_envelope.as_object().push_back("delegation_purpose", "owner_binding");
  }
  void occurrence(const std::string& device) {
    records::IdentityOccurrence row;
    row.identity_key_id = test::kOwner;
    row.occurrence_key_id = device;
    row.asserted_at = base::Instant{1'690'000'000, 0};
    directory_.occurrences.push_back(row);
  }
  void ended(const std::string& device) {
    occurrence(device);
    records::IdentityOccurrenceRevocation revocation;
    revocation.identity_key_id = test::kOwner;
    revocation.occurrence_key_id = device;
    revocation.revoked_at = base::Instant{1'700'000'000, 0};
    revocation.effective_at = revocation.revoked_at;
    directory_.revocations.push_back(revocation);
  }
  void label(const std::string& device, const std::string& text) {
    records::Attestation row;
    row.attestation_id = "label-" + device;
    row.attestation_type = "scores";
    row.attesting_key_id = test::kOwner;
    row.attested_key_id = device;
    row.attestation_envelope = json::Object{{"dimension", json::Value("device:label:v1")},
                                            {"label", json::Value(text)}};
    row.asserted_at = base::Instant{1'700'000'000, 0};
    directory_.rows.push_back(row);
  }
  std::vector<OwnerDevice> roster(const std::vector<std::string>& self) {
    auto read = list_owner_devices(directory_, test::kOwner, self);
    if (auto* error = std::get_if<std::string>(&read)) ADD_FAILURE() << *error;
    auto* devices = std::get_if<std::vector<OwnerDevice>>(&read);
    return devices ? *devices : std::vector<OwnerDevice>{};
  }

  test::OwnerKeyDirectory directory_;
};

TEST_F(Roster, LiveDevicesThisOneFirstWithItsKeyIdsAndTheirLabels) {
  for (const char* node : {"node-c", "node-a", "node-gone", "node-here", "node-b"}) bind(node);
  bind(test::kOwner);  // the owner's own key is never a device
  occurrence("node-a");
  occurrence("node-here");
  ended("node-gone");  // its only occurrence has ended
  // node-b and node-c have no occurrence at all: they stay.
  label("node-c", "Laptop");
  label("here-wire", "Attic server");  // this device's label under its second key id
  label("node-a-other", "never read");  // another device is looked up by its node key id alone

  const std::vector<OwnerDevice> devices = roster({"node-here", "here-wire", "here-actor"});
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(devices[0].node_key_id, "node-here");
  EXPECT_TRUE(devices[0].this_device);
  EXPECT_EQ(devices[0].key_ids, (std::vector<std::string>{"node-here", "here-wire", "here-actor"}));
  EXPECT_EQ(devices[0].label, "Attic server");
  const std::vector<std::string> others{devices[1].node_key_id, devices[2].node_key_id,
                                        devices[3].node_key_id};
  EXPECT_EQ(others, (std::vector<std::string>{"node-a", "node-b", "node-c"}));
  for (std::size_t i = 1; i < devices.size(); ++i) {
    EXPECT_FALSE(devices[i].this_device);
    EXPECT_EQ(devices[i].key_ids, std::vector<std::string>{devices[i].node_key_id});
  }
  EXPECT_FALSE(devices[1].label);
  EXPECT_EQ(devices[3].label, "Laptop");

  // A node not among the owner's devices has no entry marked as this one.
  for (const OwnerDevice& device : roster({"node-elsewhere"})) EXPECT_FALSE(device.this_device);
  EXPECT_EQ(roster({}).size(), 4u);
}

TEST_F(Roster, ReceiptHoldersCountEachDeviceOnceUnderAnyOfItsKeyIds) {
  for (const char* node : {"node-here", "node-a", "node-b"}) bind(node);
  const std::vector<OwnerDevice> devices = roster({"node-here", "here-wire"});
  ASSERT_EQ(devices.size(), 3u);
  const auto receipt = [](const char* key, std::uint64_t k) {
    return ReceiptSummary{key, 1, k, base::Instant{1'700'000'000, 0}};
  };
  const struct {
    const char* name;
    std::vector<ReceiptSummary> receipts;
    std::uint64_t received_on;
  } cases[] = {
      {"no receipts", {}, 0},
      {"this device under its second key id", {receipt("here-wire", 3)}, 1},
      {"one device twice, under both its key ids",
       {receipt("node-here", 1), receipt("here-wire", 2), receipt("node-here", 9)}, 1},
      {"two devices and a stranger",
       {receipt("node-a", 1), receipt("stranger", 1), receipt("node-b", 4)}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(devices_received_on(devices, c.receipts), c.received_on);
  }
}

TEST_F(Roster, AFailingReadAnswersItsText) {
  bind("node-a");
  directory_.down = true;
  auto read = list_owner_devices(directory_, test::kOwner, {"node-a"});
  ASSERT_TRUE(std::holds_alternative<std::string>(read));
  EXPECT_EQ(std::get<std::string>(read), "nodes_owned_by(owner-k): backend: directory unreadable");
}

}  // namespace
}  // namespace fenra::server::drive
