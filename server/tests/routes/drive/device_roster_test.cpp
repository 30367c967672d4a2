// The owner's device roster the drive listing counts custody against, over a directory of plain
// rows: which bound nodes are devices, their key ids and labels, the order, and the read
// failures' texts; the count of devices among a file's receipt holders; and which stream's
// receipts a file row is read against, with a failing read answered as unknown.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "routes/drive/device_roster.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/files/file_row.hpp"
#include "fenra/federation/blob/stream_receipts.hpp"
#include "server/tests/owner_node_fixture.hpp"

namespace fenra::server::routes::drive {
namespace {

namespace json = base::json;

// Each helper writes the directory rows that state one fact about a device: that the owner bound
// it, that it has an occurrence, that the occurrence ended, or what it is called. roster() then
// reads the list back through list_owner_devices, and the tests check who is in it, in what order
// and with which keys. The same list feeds the receipt count, which matches signers against the
// devices' key ids. Receipt reading is tested apart from this fixture, over a small in-memory
// store that records what it was asked.
class Roster : public ::testing::Test {
 protected:
  // The owner binds `node` (an owner binding of the owner's own).
  void bind(const std::string& node) {
    records::Attestation& row = directory_.delegate(test::kOwner, node, "infra:serve");
    // The purpose is added to the stored row through the returned reference; it marks this
    // delegation as an owner binding.
    row.attestation_envelope.as_object().push_back("delegation_purpose", "owner_binding");
  }
  void occurrence(const std::string& device) {
    records::IdentityOccurrence row;
    row.identity_key_id = test::kOwner;
    row.occurrence_key_id = device;
    // Earlier than the 1'700'000'000 used in ended(), so a revocation always follows the
    // occurrence it ends.
    row.asserted_at = base::Instant{1'690'000'000, 0};
    directory_.occurrences.push_back(row);
  }
  void ended(const std::string& device) {
    // The revocation needs an occurrence with the same identity and device to end, so that row is
    // written first.
    occurrence(device);
    records::IdentityOccurrenceRevocation revocation;
    revocation.identity_key_id = test::kOwner;
    revocation.occurrence_key_id = device;
    revocation.revoked_at = base::Instant{1'700'000'000, 0};
    // Takes effect at the moment it was made, which is long past, so the device already counts as
    // ended.
    revocation.effective_at = revocation.revoked_at;
    directory_.revocations.push_back(revocation);
  }
  // A label is a "scores" row the owner makes about the device key, told apart by its dimension.
  // The text is found under the exact key it was attached to.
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
    // Records the error without stopping the test and then returns an empty list, so callers
    // assert the size before indexing.
    if (auto* error = std::get_if<std::string>(&read)) ADD_FAILURE() << *error;
    auto* devices = std::get_if<std::vector<OwnerDevice>>(&read);
    return devices ? *devices : std::vector<OwnerDevice>{};
  }

  test::OwnerKeyDirectory directory_;
};

TEST_F(Roster, LiveDevicesThisOneFirstWithItsKeyIdsAndTheirLabels) {
  // Bound out of name order, so the sorted result further down cannot be mere insertion order.
  for (const char* node : {"node-c", "node-a", "node-gone", "node-here", "node-b"}) bind(node);
  bind(test::kOwner);  // the owner's own key is never a device
  occurrence("node-a");
  occurrence("node-here");
  ended("node-gone");  // its only occurrence has ended
  // node-b and node-c have no occurrence at all: they stay.
  label("node-c", "Laptop");
  label("here-wire", "Attic server");  // this device's label under its second key id
  label("node-a-other", "never read");  // another device is looked up by its node key id alone

  // The first id is this device's node key id and the others are further ids of the same device.
  const std::vector<OwnerDevice> devices = roster({"node-here", "here-wire", "here-actor"});
  // Six keys were bound; the owner's own key and node-gone drop out, leaving four.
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
  // devices[1] is node-a, whose only label was written under node-a-other.
  EXPECT_FALSE(devices[1].label);
  EXPECT_EQ(devices[3].label, "Laptop");

  // A node not among the owner's devices has no entry marked as this one.
  for (const OwnerDevice& device : roster({"node-elsewhere"})) EXPECT_FALSE(device.this_device);
  // With no ids for this node, node-here is still listed because the owner bound it.
  EXPECT_EQ(roster({}).size(), 4u);
}

TEST_F(Roster, ReceiptHoldersCountEachDeviceOnceUnderAnyOfItsKeyIds) {
  for (const char* node : {"node-here", "node-a", "node-b"}) bind(node);
  const std::vector<OwnerDevice> devices = roster({"node-here", "here-wire"});
  ASSERT_EQ(devices.size(), 3u);
  const auto receipt = [](const char* key, std::uint64_t k) {
    return ReceiptSummary{key, 1, k, base::Instant{1'700'000'000, 0}};
  };
  // received_on counts devices and not receipts. Three receipts under node-here and here-wire give
  // 1, and in the last case the stranger adds nothing to node-a and node-b, giving 2.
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
  // Called directly, since roster() would record the expected error as a test failure.
  auto read = list_owner_devices(directory_, test::kOwner, {"node-a"});
  ASSERT_TRUE(std::holds_alternative<std::string>(read));
  // The text names the failing read and its argument ahead of the backend's own message.
  EXPECT_EQ(std::get<std::string>(read), "nodes_owned_by(owner-k): backend: directory unreadable");
}

// Receipts by stream id; `down` makes every listing fail. Records the (stream, limit) asked.
class ReceiptsByStream final : public fenra::federation::StreamReceiptStore {
 public:
  std::map<std::string, std::vector<fenra::federation::StoredDeliveryReceipt>> streams;
  bool down = false;
  // Mutable because the listing that fills it is a const override.
  mutable std::vector<std::pair<std::string, std::int64_t>> asked;

  void put_stream_sth(const fenra::federation::StreamTreeHeadRow&) const override {}
  std::optional<fenra::federation::StreamTreeHeadRow> latest_stream_sth(std::string_view) const override {
    return std::nullopt;
  }
  void put_delivery_receipt(const fenra::federation::DeliveryReceiptRow&,
                            const base::Instant&) const override {}
  std::vector<fenra::federation::StoredDeliveryReceipt> list_stored_delivery_receipts_for(
      std::string_view stream_id, std::int64_t limit) const override {
    // Recorded before the failure check, so a failing request is logged too. The limit is only
    // noted here, not applied to the result.
    asked.emplace_back(std::string(stream_id), limit);
    if (down) throw fenra::federation::BlobError::backend("receipts unreadable");
    // An unknown stream gives an empty list and not an error, which leaves `down` as the only way
    // to fail.
    const auto found = streams.find(std::string(stream_id));
    return found == streams.end() ? std::vector<fenra::federation::StoredDeliveryReceipt>{}
                                  : found->second;
  }
};

TEST(FileReceipts, TheRowsStreamIsReadAndAFailureIsUnknown) {
  const std::string digest(64, 'a');
  const std::string upper_digest(64, 'A');
  fenra::federation::StoredDeliveryReceipt stored;
  stored.receipt.subscriber_key_id = "node-a";
  stored.receipt.epoch = 2;
  stored.receipt.k = 7;
  stored.received_at = base::Instant{1'700'000'123, 0};
  ReceiptsByStream receipts;
  // One receipt under the stream id and two under the digest, so the size of the result shows
  // which stream was read.
  receipts.streams["file-s1"] = {stored};
  receipts.streams[digest] = {stored, stored};

  const auto row = [](std::optional<std::string> stream, std::string content_sha256) {
    edge::files::FileRow out;
    out.content.stream_id = std::move(stream);
    out.content.content_sha256 = std::move(content_sha256);
    return out;
  };
  // "abcd" is valid hexadecimal but only two bytes, and the 'z' text has the right length but is
  // not hexadecimal. Both answer with a known empty list without asking the store.
  const struct {
    const char* name;
    edge::files::FileRow row;
    std::optional<std::string> asked;  // none: the store is not consulted
    std::size_t receipts;
  } cases[] = {
      {"the content's stream id", row("file-s1", digest), "file-s1", 1},
      {"no stream id: the digest, lower case", row(std::nullopt, upper_digest), digest, 2},
      {"a digest that is not 32 bytes", row(std::nullopt, "abcd"), std::nullopt, 0},
      {"a digest that is not hexadecimal", row(std::nullopt, std::string(64, 'z')), std::nullopt,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is shared by all cases, so earlier requests are dropped before the exact count is
    // checked.
    receipts.asked.clear();
    const auto summary = list_file_receipts(c.row, "att-1", &receipts);
    ASSERT_TRUE(summary.has_value());
    ASSERT_EQ(summary->size(), c.receipts);
    if (c.asked) {
      ASSERT_EQ(receipts.asked.size(), 1u);
      // The upper-case digest is expected here in lower case, the form under which its receipts
      // are stored.
      EXPECT_EQ(receipts.asked[0], std::make_pair(*c.asked, kFileReceiptLimit));
      const ReceiptSummary& first = summary->front();
      EXPECT_EQ(first.subscriber_key_id, "node-a");
      EXPECT_EQ(first.epoch, 2u);
      EXPECT_EQ(first.k, 7u);
      EXPECT_EQ(first.received_at, stored.received_at);
    } else {
      EXPECT_TRUE(receipts.asked.empty());
    }
  }
  // A node without a receipt store knows the answer: no receipts.
  const auto without_store = list_file_receipts(row("file-s1", digest), "att-1", nullptr);
  ASSERT_TRUE(without_store.has_value());
  EXPECT_TRUE(without_store->empty());

  receipts.down = true;
  // Starts just before the failing call, so the warning counted below belongs to that call.
  base::log::Capture capture;
  // std::nullopt and not an empty list, since "no receipts" would be a claim the failed read
  // cannot support.
  EXPECT_EQ(list_file_receipts(row("file-s1", digest), "att-1", &receipts), std::nullopt);
  std::size_t warnings = 0;
  for (const auto& event : capture.events()) {
    if (event.level != base::log::Level::kWarn) continue;
    ++warnings;
    EXPECT_EQ(event.message,
              "custody: the file's delivery receipts could not be read \u2014 reported as unknown");
    // The error field names the stream that was asked for, followed by the store's own text.
    EXPECT_EQ(event.fields,
              (std::vector<base::log::EventField>{
                  {"file", "att-1"},
                  {"error", "list receipts for file-s1: backend: receipts unreadable"}}));
  }
  // Without this count the loop would pass even if no warning had been written.
  EXPECT_EQ(warnings, 1u);
}

}  // namespace
}  // namespace fenra::server::routes::drive
