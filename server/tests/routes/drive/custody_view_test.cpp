// The file custody view as the owner reads it: each device's receipt (under any of its key ids),
// the receipts no device signed, the notes for what cannot be known from here and their order,
// the members of a device that holds no copy, and which device wrote the file.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "routes/drive/custody_view.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::server::routes::drive {
namespace {

namespace json = base::json;
namespace blob = fenra::federation::blob;

// Custody facts are rendered to a JSON body, parsed back, and checked member by member. facts() is
// the shared baseline: a test takes a copy and changes the fields its case turns on, so a
// difference in the answer can be traced to them. The row and the engine's view carry different
// digests, which shows which of the two answered. The last test leaves the view aside and checks
// how the writing device is found from a row and matched against the owner's devices.
base::Instant at(const char* text) { return base::parse_rfc3339(text); }

// The first key id doubles as the node key id, so the list must not be empty.
OwnerDevice device(std::vector<std::string> key_ids, bool here,
                   std::optional<std::string> label = std::nullopt) {
  OwnerDevice d;
  // Copied before the next line moves the vector away; the other order would read from a
  // moved-from list.
  d.node_key_id = key_ids.front();
  d.key_ids = std::move(key_ids);
  d.label = std::move(label);
  d.this_device = here;
  return d;
}

// The epoch is fixed at 1, so receipts in these tests differ by signer, k and time.
ReceiptSummary receipt(std::string signer, std::uint64_t k, const char* when) {
  return {std::move(signer), 1, k, at(when)};
}

blob::BlobCustodyView held(fenra::federation::CryptoTier tier) {
  blob::BlobCustodyView view;
  // Made of 'e', while the row's digest in facts() is made of 'a'.
  view.sha256_hex = std::string(64, 'e');
  view.tier = tier;
  view.cohort_scope = "self";
  view.size_bytes = 5000;
  view.held_here = true;
  // Both devices of the baseline are named here, which is why both report can_open as true while a
  // copy is held.
  view.access = {{"owner", {"phone-1", "this-1"}, "at_rest_grant"}};
  view.copies_known = 1;
  return view;
}

// Two devices of the owner: this one (two key ids) and a phone; the file written here.
FileCustodyFacts facts() {
  FileCustodyFacts f;
  f.attestation_id = "file-1";
  f.cohort = "self";
  f.room_id = "owner";
  f.row_tier = "invisible_encrypted";
  f.row_content_sha256 = std::string(64, 'a');
  f.author_device = "this-1";
  f.this_device_is_author = true;
  f.devices = {device({"this-1", "this-2"}, true, "Desk"), device({"phone-1"}, false)};
  // An empty list means the receipts were read and there were none; std::nullopt means they could
  // not be read. The two lead to different notes.
  f.receipts = std::vector<ReceiptSummary>{};
  f.checked_at = at("2026-12-29T10:00:00.250Z");
  f.engine = held(fenra::federation::CryptoTier::InvisibleEncrypted);
  return f;
}

// Going through the parser means the body must also be well-formed JSON.
json::Value view_of(const FileCustodyFacts& f) { return json::parse(file_custody_body(f)); }

// Ids stay in the order of the view, because the tests pin the order of the notes as well as their
// presence.
std::vector<std::string> why_ids(const json::Value& view) {
  std::vector<std::string> ids;
  for (const json::Value& note : view.find("why")->as_array()) {
    ids.push_back(note.find("reason_id")->as_string());
  }
  return ids;
}

// Comparing whole compact text also pins member order and catches members that are extra or left
// out.
std::string text(const json::Value& value) { return json::write_compact(value); }

TEST(FileCustodyView, AHeldFileListsItsDevicesInOrderWithTheMembersInNameOrder) {
  const json::Value view = view_of(facts());
  std::vector<std::string> names;
  for (const auto& member : view.as_object()) names.push_back(member.first);
  EXPECT_EQ(names, (std::vector<std::string>{"access",
                                             "announced_holders",
                                             "at_rest_sha256",
                                             "attestation_id",
                                             "author_device",
                                             "checked_at",
                                             "cohort",
                                             "copies_known",
                                             "copies_observable",
                                             "devices",
                                             "devices_total",
                                             "held_here",
                                             "receipts_from_other_keys",
                                             "receipts_supported",
                                             "receipts_unsupported_reason",
                                             "room_id",
                                             "size_bytes",
                                             "this_device_is_author",
                                             "tier",
                                             "why"}));
  // The input instant ended in "Z"; the view writes the same moment with a numeric offset and
  // keeps the milliseconds.
  EXPECT_EQ(view.find("checked_at")->as_string(), "2026-12-29T10:00:00.250+00:00");
  // With a copy held, the engine's digest is reported and not the row's.
  EXPECT_EQ(view.find("at_rest_sha256")->as_string(), std::string(64, 'e'));
  EXPECT_EQ(text(*view.find("access")),
            R"([{"devices":["phone-1","this-1"],"person_key_id":"owner","via":"at_rest_grant"}])");
  // The phone has no label, and its entry leaves that member out, whereas unknown values such as
  // received are written as null. Only this device was looked at, so only its entry has a
  // checked_at.
  EXPECT_EQ(text(*view.find("devices")),
            R"([{"can_open":true,"checked_at":"2026-12-29T10:00:00.250+00:00","holds":"here",)"
            R"("label":"Desk","node_key_id":"this-1","received":null,"reported_at":null,)"
            R"("this_device":true},)"
            R"({"can_open":true,"checked_at":null,"holds":"unknown","node_key_id":"phone-1",)"
            R"("received":null,"reported_at":null,"this_device":false}])");
  EXPECT_EQ(view.find("devices_total")->as_number().text, "2");
  EXPECT_EQ(view.find("held_here")->as_bool(), true);
  EXPECT_EQ(view.find("size_bytes")->as_number().text, "5000");
  EXPECT_EQ(view.find("tier")->as_string(), "invisible_encrypted");
  EXPECT_EQ(view.find("receipts_supported")->as_bool(), true);
  // The member is present with a JSON null, as receipts were readable.
  EXPECT_TRUE(view.find("receipts_unsupported_reason")->is_null());
  // Written here, receipts read, the phone has none yet.
  EXPECT_EQ(why_ids(view), (std::vector<std::string>{"custody.receipt_is_delivery_not_holding",
                                                     "custody.no_copy_reports_pending"}));
}

TEST(FileCustodyView, AReceiptIsADevicesUnderAnyOfItsKeysAndTheRestAreListedApart) {
  FileCustodyFacts f = facts();
  f.devices = {device({"this-1"}, true), device({"phone-1", "phone-2"}, false)};
  // The phone has signed under both its key ids and agent-x belongs to no device. The phone-2
  // receipt comes earlier in the list, so it is the one shown, although phone-1 is the phone's
  // node key id and its receipt has the higher k.
  f.receipts = std::vector<ReceiptSummary>{receipt("agent-x", 3, "2026-12-29T09:00:00Z"),
                                           receipt("phone-2", 4, "2026-12-29T09:30:00Z"),
                                           receipt("phone-1", 9, "2026-12-29T09:45:00Z")};
  // Brings in the note about receipts being admitted on the author's device.
  f.this_device_is_author = false;
  const json::Value view = view_of(f);
  const json::Value& phone = view.find("devices")->as_array()[1];
  EXPECT_EQ(phone.find("holds")->as_string(), "received");
  // The first of the device's receipts in receipt order; its later one is not "from others".
  EXPECT_EQ(text(*phone.find("received")), R"({"at":"2026-12-29T09:30:00+00:00","epoch":1,"k":4})");
  EXPECT_EQ(text(*view.find("receipts_from_other_keys")),
            R"([{"at":"2026-12-29T09:00:00+00:00","epoch":1,"k":3,"node_key_id":"agent-x"}])");
  // The only other device now has a receipt, so the pending note from the baseline is gone.
  EXPECT_EQ(why_ids(view), (std::vector<std::string>{"custody.receipt_is_delivery_not_holding",
                                                     "custody.receipts_admitted_on_author_device",
                                                     "custody.receipt_signer_not_your_device"}));
}

TEST(FileCustodyView, UnreadableReceiptsLeaveEveryOtherDeviceUnknown) {
  FileCustodyFacts f = facts();
  // Not the same as the baseline's empty list: here nothing is known about deliveries.
  f.receipts = std::nullopt;
  f.this_device_is_author = false;
  const json::Value view = view_of(f);
  EXPECT_EQ(view.find("devices")->as_array()[1].find("holds")->as_string(), "unknown");
  // Still an empty array and not null, even though the receipts are unknown.
  EXPECT_EQ(text(*view.find("receipts_from_other_keys")), "[]");
  // Neither the delivery note nor the author note: nothing was read.
  EXPECT_EQ(why_ids(view), (std::vector<std::string>{"custody.receipts_unreadable",
                                                     "custody.no_copy_reports_pending"}));
}

TEST(FileCustodyView, WithoutACopyHereTheRowAnswersAndNothingCanBeOpenedOrCounted) {
  struct Case {
    const char* row_tier;
    std::vector<std::string> why;
  };
  // The tiers differ only in their leading note: one for invisible_encrypted, another for
  // plaintext, none for community_dek. The remaining three notes follow in the same order.
  const std::vector<Case> cases = {
      {"invisible_encrypted",
       {"custody.copies_unobservable_by_design", "custody.receipt_is_delivery_not_holding",
        "custody.no_copy_here", "custody.no_copy_reports_pending"}},
      {"plaintext",
       {"custody.commons_readable_by_holders", "custody.receipt_is_delivery_not_holding",
        "custody.no_copy_here", "custody.no_copy_reports_pending"}},
      {"community_dek",
       {"custody.receipt_is_delivery_not_holding", "custody.no_copy_here",
        "custody.no_copy_reports_pending"}},
  };
  for (const Case& c : cases) {
    FileCustodyFacts f = facts();
    // Without the engine's view, the tier and digest have to come from the row.
    f.engine = std::nullopt;
    f.row_tier = c.row_tier;
    const json::Value view = view_of(f);
    // Null says access is unknown; an empty list would claim that nobody has any.
    EXPECT_TRUE(view.find("access")->is_null()) << c.row_tier;
    EXPECT_EQ(text(*view.find("announced_holders")), "[]") << c.row_tier;
    EXPECT_EQ(view.find("at_rest_sha256")->as_string(), std::string(64, 'a')) << c.row_tier;
    EXPECT_EQ(view.find("copies_known")->as_number().text, "0") << c.row_tier;
    // Only the invisible_encrypted row makes copies unobservable.
    EXPECT_EQ(view.find("copies_observable")->as_bool(),
              std::string(c.row_tier) != "invisible_encrypted")
        << c.row_tier;
    EXPECT_EQ(view.find("held_here")->as_bool(), false) << c.row_tier;
    EXPECT_TRUE(view.find("size_bytes")->is_null()) << c.row_tier;
    EXPECT_EQ(view.find("tier")->as_string(), c.row_tier);
    const json::Array& devices = view.find("devices")->as_array();
    // This device can be sure it holds nothing, so it says "none" and not "unknown".
    EXPECT_EQ(devices[0].find("holds")->as_string(), "none") << c.row_tier;
    // Null for this device too: without a copy here, whether a device could open the file cannot
    // be told.
    for (const json::Value& d : devices) EXPECT_TRUE(d.find("can_open")->is_null()) << c.row_tier;
    EXPECT_EQ(why_ids(view), c.why) << c.row_tier;
  }
}

TEST(FileCustodyView, TheEnginesTierAndObservabilityDecideTheLeadingNotes) {
  FileCustodyFacts f = facts();
  // With no second device there is nobody to wait for, so the pending note must not appear.
  f.devices = {device({"this-1"}, true)};
  // The row still says invisible_encrypted, so the commons note below can only come from the
  // engine's tier.
  f.engine = held(fenra::federation::CryptoTier::Plaintext);
  // The engine's view exists but lists nobody, so access becomes an empty list and can_open a
  // definite false, unlike the nulls given when there is no view.
  f.engine->access.clear();
  // An unusual pairing with the plaintext tier, chosen so both leading notes appear at once and
  // their order can be checked.
  f.engine->copies_observable = false;
  f.engine->announced_holders = {{"node-a", 5000}};
  const json::Value view = view_of(f);
  EXPECT_EQ(text(*view.find("access")), "[]");
  EXPECT_EQ(text(*view.find("announced_holders")),
            R"([{"node_key_id":"node-a","size_bytes":5000}])");
  EXPECT_EQ(view.find("devices")->as_array()[0].find("can_open")->as_bool(), false);
  EXPECT_EQ(why_ids(view), (std::vector<std::string>{"custody.copies_unobservable_by_design",
                                                     "custody.commons_readable_by_holders",
                                                     "custody.receipt_is_delivery_not_holding"}));
}

// The attesting key "owner" is the answer expected whenever the tree head claim is absent or does
// not read.
records::Attestation row_with(std::optional<json::Value> sth) {
  records::Attestation row;
  row.attesting_key_id = "owner";
  json::Object envelope{{"dimension", json::Value("file:v1")}};
  if (sth) envelope.push_back("stream_sth", std::move(*sth));
  row.attestation_envelope = json::Value(std::move(envelope));
  return row;
}

TEST(FileCustodyView, TheAuthorDeviceIsTheTreeHeadsProducerOnlyWhenTheClaimReads) {
  const std::string claim = R"({"stream_id":"s","tree_size":1,"root_hash":"00","timestamp":"t",)"
                            R"("producer_key_id":"node-7","sig_ed25519":"x","sig_ml_dsa_65":"y"})";
  EXPECT_EQ(author_device_of(row_with(json::parse(claim))), "node-7");
  // In turn: a claim lacking sig_ml_dsa_65, one whose tree_size is a string, and one that is no
  // object. The first two still name node-7, yet a claim that does not read in full must not
  // supply the producer.
  const std::vector<std::string> unread = {
      R"({"stream_id":"s","tree_size":1,"root_hash":"00","timestamp":"t","producer_key_id":"node-7","sig_ed25519":"x"})",
      R"({"stream_id":"s","tree_size":"1","root_hash":"00","timestamp":"t","producer_key_id":"node-7","sig_ed25519":"x","sig_ml_dsa_65":"y"})",
      R"("not a claim")"};
  for (const std::string& sth : unread) {
    EXPECT_EQ(author_device_of(row_with(json::parse(sth))), "owner") << sth;
  }
  EXPECT_EQ(author_device_of(row_with(std::nullopt)), "owner");

  const std::vector<OwnerDevice> devices = {device({"this-1", "this-2"}, true),
                                            device({"phone-1"}, false)};
  // Matches through this device's second key id, not its node key id.
  EXPECT_TRUE(this_device_wrote("this-2", devices, std::nullopt));
  EXPECT_FALSE(this_device_wrote("phone-1", devices, std::nullopt));
  // No device lists identity-1; the match comes from the separate identity given as the third
  // argument.
  EXPECT_TRUE(this_device_wrote("identity-1", devices, std::string("identity-1")));
}

}  // namespace
}  // namespace fenra::server::routes::drive
