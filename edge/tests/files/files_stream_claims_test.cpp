// A published file's tree head and the delivery receipts of pulled files, over a real SQLite
// store and directory: the claim made and stored by its publisher, each refusal with its text and
// nothing stored, the receipt signed against a verified claim once per epoch, and a replicated
// receipt row stored only when its signature and its signer hold.

#include "fenra/edge/files/stream_claims.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "edge/tests/edge_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/stream_receipt_puts.hpp"
#include "fenra/engine/stream_sth.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/blob/sqlite_stream_receipts.hpp"

namespace fenra::edge::files {
namespace {

namespace json = base::json;
using testing::Backend;

// Sixty-four hex digits spell 32 bytes. The pointer carries them in upper case while the stream
// taken from it is expected in lower case, so this pair also pins the change of case.
const std::string kAddressUpper(64, 'A');
const std::string kStream(64, 'a');

// One node's blob and receipt stores.
struct Stores {
  // Comes first because members are initialised in declaration order and both stores are built
  // from it. The log capture ends with the opening, so a test's own capture does not see those
  // events.
  std::shared_ptr<store::sqlite::SqliteBackend> backend = [] {
    base::log::Capture quiet;
    return store::sqlite::open("sqlite::memory:", true);
  }();
  store::sqlite::SqliteBlobStorage blobs{backend};
  store::sqlite::SqliteStreamReceipts receipts{backend};
};

// Publisher and subscriber are nodes in one shared directory but keep separate blob and receipt
// stores, so a head the publisher holds has to reach the subscriber through the row's claim. Rows
// need no replication step here, since both sides read the same directory.
class StreamClaims : public ::testing::Test {
 protected:
  // The initialiser of home_ runs before this body, so the directory is open when the nodes are
  // made in it. The services sign as the subscriber, which makes the receipts the subscriber's.
  StreamClaims() {
    producer_ = testing::make_node(41, *home_->directory);
    subscriber_ = testing::make_node(51, *home_->directory);
    services_.directory = home_->directory;
    services_.local_signer = subscriber_.signer;
    services_.classical_signer = subscriber_.classical;
  }

  StreamHeadSides heads(const Stores& stores) const {
    return {&stores.blobs, &stores.receipts, home_->directory.get()};
  }
  ReceiptSides receipt_sides(const Stores& stores) const { return {heads(stores), services_}; }

  // Leaves stream_id unset, which makes the content address name the stream. A test that wants a
  // named stream sets the member on its own copy.
  BlobPointer inline_pointer() const {
    BlobPointer pointer;
    pointer.community_key_id = producer_.key_id;
    pointer.tier = "plaintext";
    pointer.content_sha256 = kAddressUpper;
    return pointer;
  }

  // Dereferences the result unchecked, so it suits only a pointer that yields a claim. The call
  // also leaves the head in the publisher's stores, and the tests that admit a receipt there
  // depend on that.
  StreamSthClaim published(const BlobPointer& pointer) {
    return *produce_inline_stream_sth(heads(publisher_stores_), *producer_.signer,
                                      producer_.key_id, pointer, now_);
  }

  // A file row of the producer's self room carrying `claim` (none: no stream_sth).
  records::Attestation file_row(const std::optional<json::Value>& claim) const {
    FileRowInput input;
    input.content = inline_pointer();
    input.room = ScopeKey::self(producer_.key_id);
    input.stream_sth = claim;
    return author_file_row(input, *producer_.signer, now_);
  }

  std::unique_ptr<testing::Store> home_ = testing::open_store(Backend::Sqlite);
  testing::Node producer_, subscriber_;
  engine::EngineServices services_;
  Stores publisher_stores_, subscriber_stores_;
  base::Instant now_ = base::parse_rfc3339("2026-03-01T10:00:00.250Z");
};

// Making the claim both returns it and stores the head, so the returned value is checked against
// the stored one and against a tree rebuilt from the recorded leaf. An inline file has one chunk
// whose hash is the file's own address: each pair of A digits decodes to the byte 0xaa.
TEST_F(StreamClaims, AnInlineFileIsAStreamOfOneChunkCommittedAndStoredByItsPublisher) {
  const StreamSthClaim claim = published(inline_pointer());
  EXPECT_EQ(claim.stream_id, kStream);
  EXPECT_EQ(claim.tree_size, 1u);
  EXPECT_EQ(claim.timestamp, "2026-03-01T10:00:00.250+00:00");
  EXPECT_EQ(claim.producer_key_id, producer_.key_id);
  const std::vector<engine::ChunkHash> leaf = engine::stream_leaves(publisher_stores_.blobs, kStream);
  ASSERT_EQ(leaf.size(), 1u);
  EXPECT_EQ(leaf[0], engine::ChunkHash{[] {
              engine::ChunkHash h{};
              h.fill(0xaa);
              return h;
            }()});
  EXPECT_EQ(claim.root_hash, base::hex_encode(engine::stream_chunk_tree(leaf, 1)->root()));
  const auto stored = publisher_stores_.receipts.latest_stream_sth(kStream);
  ASSERT_TRUE(stored);
  EXPECT_EQ((std::pair{stored->tree_size, stored->producer_key_id}),
            (std::pair{std::uint64_t{1}, producer_.key_id}));
  EXPECT_EQ(base::hex_encode(stored->root_hash), claim.root_hash);
  // The claim reads back whole from the row's member; a member missing or mistyped reads none.
  const json::Value member = stream_sth_claim_json(claim);
  EXPECT_EQ(read_stream_sth_claim(member), claim);
  // The broken values lack a signature member, hold an integer tree size below zero, or are no
  // object at all. The reader answers with no claim and does not throw.
  json::Value missing = member;
  missing.as_object().erase("sig_ml_dsa_65");
  json::Value negative = member;
  negative.as_object().set("tree_size", json::Value(std::int64_t{-1}));
  for (const json::Value& broken : {missing, negative, json::Value("x")}) {
    EXPECT_FALSE(read_stream_sth_claim(broken));
  }
}

TEST_F(StreamClaims, APublisherThatCannotCommitStoresNoHead) {
  const testing::Node classical_only = testing::make_node(61, *home_->directory, false);
  // Producer and signer are kept apart so that a case can sign under a key id that is not the
  // signer's. The signer is borrowed from a node that outlives the table.
  struct Case {
    std::string name;
    std::function<void(BlobPointer&)> edit;
    std::string producer;
    const records::LocalSigner* signer;
    std::string error;
  };
  // Errors raised once the stream has a name start with it; a bad address fails earlier, before
  // there is a stream to name.
  const std::string prefix = "stream " + kStream + ": ";
  // An address must be 64 digits: 62 make 31 bytes and 66 make 33. The third case keeps the
  // length, with 5 digits before the g and 58 after, so only the character is at fault. Refusals
  // quote the address as it was given, in upper case. The last two cases part a key the directory
  // cannot find from a known key whose signature does not match.
  const std::vector<Case> cases = {
      {"62 hex digits", [](BlobPointer& p) { p.content_sha256.resize(62); }, producer_.key_id,
       producer_.signer.get(),
       "inline file: address " + std::string(62, 'A') + " is not 32 bytes of hex"},
      {"66 hex digits", [](BlobPointer& p) { p.content_sha256 += "AA"; }, producer_.key_id,
       producer_.signer.get(),
       "inline file: address " + std::string(66, 'A') + " is not 32 bytes of hex"},
      {"not hex", [](BlobPointer& p) { p.content_sha256[5] = 'g'; }, producer_.key_id,
       producer_.signer.get(),
       "inline file: address AAAAAg" + std::string(58, 'A') + " is not 32 bytes of hex"},
      {"a stream with no chunks", [](BlobPointer& p) { p.stream_id = "s-empty"; },
       producer_.key_id, producer_.signer.get(), "stream s-empty: no chunks to commit to"},
      {"a signer without its ML-DSA-65 half", [](BlobPointer&) {}, producer_.key_id,
       classical_only.signer.get(),
       prefix + "signer " + classical_only.signer->key_id() + " has no ML-DSA-65 half \u2014 a stream STH is the full hybrid or "
                "nothing (VR 5.3.2.4.3)"},
      {"a producer the directory does not know", [](BlobPointer&) {}, "stranger",
       producer_.signer.get(),
       prefix + "put_stream_sth: invalid argument: put_stream_sth: producer signature "
                "verification failed for key_id=stranger: crypto: verify_unknown_key"},
      {"a head signed by another key than the producer's", [](BlobPointer&) {},
       producer_.key_id, subscriber_.signer.get(),
       prefix + "put_stream_sth: invalid argument: put_stream_sth: producer signature "
                "verification failed for key_id=" + producer_.key_id +
           ": crypto: Classical signature verification failed: Ed25519"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlobPointer pointer = inline_pointer();
    c.edit(pointer);
    try {
      (void)produce_inline_stream_sth(heads(publisher_stores_), *c.signer, c.producer, pointer,
                                      now_);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
    EXPECT_FALSE(publisher_stores_.receipts.latest_stream_sth(kStream));
    EXPECT_FALSE(publisher_stores_.receipts.latest_stream_sth("s-empty"));
  }
  // No store to put the head in: no claim, and the row goes without one.
  EXPECT_FALSE(produce_inline_stream_sth({nullptr, &publisher_stores_.receipts,
                                          home_->directory.get()},
                                         *producer_.signer, producer_.key_id, inline_pointer(),
                                         now_));
}

// A case changes one member of a claim that otherwise holds, which ties the refusal to that
// member. The subscriber's stores start empty and must stay so, since a refused claim may leave
// neither head nor receipt.
TEST_F(StreamClaims, AClaimThatDoesNotHoldIsRefusedAndNothingIsSigned) {
  const json::Value good = stream_sth_claim_json(published(inline_pointer()));
  struct Case {
    std::string name;
    std::optional<std::function<void(json::Object&)>> edit;  // none: the row has no claim
    ReceiptOutcome::Kind kind;
    std::string reason;
    std::string logged;  // how the logged outcome begins
  };
  // The returned edit holds copies of the key and value, since it runs long after the arguments
  // are gone.
  auto set = [](std::string key, json::Value value) {
    return [key, value](json::Object& claim) { claim.set(key, value); };
  };
  const std::string other_stream = "the row's STH names stream other and its pointer " + kStream;
  // A row without a claim is NoSth and not a refusal. The replaced root is still 64 hex digits, so
  // it decodes and fails only against the root rebuilt from the one chunk, while the exclamation
  // marks fail already as base64, before a signature could be checked.
  const std::vector<Case> cases = {
      {"no claim", std::nullopt, ReceiptOutcome::Kind::NoSth, "the row carries no stream_sth",
       "NoSth"},
      {"another stream", set("stream_id", json::Value("other")),
       ReceiptOutcome::Kind::SthRefused, other_stream, "SthRefused(\"" + other_stream + "\")"},
      {"a timestamp that is no time", set("timestamp", json::Value("yesterday")),
       ReceiptOutcome::Kind::SthRefused, "stream_sth.timestamp: ",
       "SthRefused(\"stream_sth.timestamp: "},
      {"a producer the directory does not know", set("producer_key_id", json::Value("nobody")),
       ReceiptOutcome::Kind::SthRefused, "nobody is not in this directory",
       "SthRefused(\"nobody is not in this directory\")"},
      {"a root its chunks do not reproduce", set("root_hash", json::Value(std::string(64, '0'))),
       ReceiptOutcome::Kind::SthRefused,
       "invalid argument: put_stream_sth: root mismatch \u2014 STH claims " +
           std::string(64, '0') + " but persist's 1 chunks reproduce " +
           good.find("root_hash")->as_string() + " (anti-equivocation gate)",
       "SthRefused(\"invalid argument: put_stream_sth: root mismatch"},
      {"a signature that is no base64", set("sig_ed25519", json::Value("!!")),
       ReceiptOutcome::Kind::SthRefused, "ed25519 signature: ",
       "SthRefused(\"ed25519 signature: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<json::Value> claim;
    if (c.edit) {
      // Edits a copy and leaves the good claim for the next case. The row is authored afterwards,
      // so the row and its claim belong together and only the claim's content is wrong.
      claim = good;
      (*c.edit)(claim->as_object());
    }
    base::log::Capture logs;
    const std::optional<ReceiptOutcome> outcome =
        receipt_pulled_file(receipt_sides(subscriber_stores_), file_row(claim));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, c.kind);
    EXPECT_TRUE(outcome->reason.starts_with(c.reason)) << outcome->reason;
    EXPECT_TRUE(subscriber_stores_.receipts.list_stored_delivery_receipts_for(kStream, -1).empty());
    const auto events = logs.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "file pulled and NOT receipted (FenraEdge#738)");
    // The outcome word, the reason, and the tree-head outcome in its debug text.
    ASSERT_EQ(events[0].fields.size(), 5u);
    EXPECT_EQ(events[0].fields[2].value, std::string(receipt_outcome_word(c.kind)));
    EXPECT_EQ(events[0].fields[3].value, outcome->reason);
    ASSERT_EQ(events[0].fields[4].name, "sth_outcome");
    EXPECT_TRUE(events[0].fields[4].value->starts_with(c.logged)) << *events[0].fields[4].value;
  }
  // Looked at after the last case, so it covers the whole table: a claim that got as far as the
  // store's root check left no head either.
  EXPECT_FALSE(subscriber_stores_.receipts.latest_stream_sth(kStream));
}

TEST_F(StreamClaims, APulledFileIsReceiptedOnceAndItsRowStoredWhereverItArrives) {
  const records::Attestation row = file_row(stream_sth_claim_json(published(inline_pointer())));
  base::log::Capture logs;
  const std::optional<ReceiptOutcome> outcome =
      receipt_pulled_file(receipt_sides(subscriber_stores_), row);
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->kind, ReceiptOutcome::Kind::Emitted) << outcome->reason;
  EXPECT_EQ(outcome->k, 1u);
  // Pulling it again at the same epoch signs and emits nothing.
  EXPECT_FALSE(receipt_pulled_file(receipt_sides(subscriber_stores_), row));
  // The capture spans both pulls, so a single event also shows that the second one logged nothing.
  const auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "delivery receipt emitted (VR 5.3.3.6, FenraEdge#738)");
  const auto own = subscriber_stores_.receipts.list_stored_delivery_receipts_for(kStream, -1);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].receipt.subscriber_key_id, subscriber_.key_id);

  const std::optional<records::Attestation> receipt_row =
      home_->directory->get_attestation(outcome->receipt_row);
  ASSERT_TRUE(receipt_row);
  EXPECT_TRUE(is_receipt_row(*receipt_row));
  EXPECT_FALSE(is_receipt_row(row));
  EXPECT_EQ(receipt_row->attestation_envelope.find("dimension")->as_string(),
            "delivery_receipt:" + std::string(kStream) + ":v1");
  // A colon inside the stream id is not escaped: s:1 gives four parts between colons where a plain
  // id gives three. Code that reads the dimension must therefore not split it at colons to find
  // the stream.
  EXPECT_EQ(delivery_receipt_dimension("s:1"), "delivery_receipt:s:1:v1");
  EXPECT_EQ(receipt_row->cohort_scope, "self");
  EXPECT_EQ(receipt_row->attestation_envelope.find("file_attestation_id")->as_string(),
            row.attestation_id);

  // The publisher, which holds its own head, stores the receipt the row carries.
  admit_receipt_row(*home_->directory, publisher_stores_.receipts, *receipt_row, now_);
  const auto there = publisher_stores_.receipts.list_stored_delivery_receipts_for(kStream, -1);
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0].receipt, own[0].receipt);
  // The time of receipt is the one the admitting side passes in, not one taken from the receipt.
  EXPECT_EQ(there[0].received_at, now_);
}

TEST_F(StreamClaims, AReceiptRowIsStoredOnlyWhenItsSignerSignedItsReceipt) {
  const records::Attestation row = file_row(stream_sth_claim_json(published(inline_pointer())));
  const std::optional<ReceiptOutcome> outcome =
      receipt_pulled_file(receipt_sides(subscriber_stores_), row);
  ASSERT_TRUE(outcome && outcome->kind == ReceiptOutcome::Kind::Emitted);
  const records::Attestation good = *home_->directory->get_attestation(outcome->receipt_row);
  const std::string id = good.attestation_id;
  struct Case {
    std::string name;
    std::function<void(records::Attestation&)> edit;
    std::string error;
  };
  // Returns a reference into the row, so an edit changes the row in place. It expects the receipt
  // member to be there, which holds for a copy of an emitted row.
  auto receipt = [](records::Attestation& r) -> json::Object& {
    return r.attestation_envelope.as_object().find("receipt")->as_object();
  };
  // The edits leave attestation_id alone, so the refusals can quote the good row's id. Setting k
  // to 0 keeps the receipt well formed but different from what the subscriber signed, so it fails
  // at verification; without epoch it fails earlier, while being read.
  const std::vector<Case> cases = {
      {"another signer's row", [&](records::Attestation& r) { r.attesting_key_id = producer_.key_id; },
       "receipt row " + id + ": its receipt is " + subscriber_.key_id + "'s, the row is signed by " +
           producer_.key_id},
      {"a dimension of another stream",
       [](records::Attestation& r) {
         r.attestation_envelope.as_object().set("dimension", json::Value("delivery_receipt:x:v1"));
       },
       "receipt row " + id + ": its dimension names another stream than its receipt " + kStream},
      {"a k it did not sign", [&](records::Attestation& r) { receipt(r).set("k", json::Value(0)); },
       "receipt row " + id +
           ": invalid argument: put_delivery_receipt: subscriber signature verification failed "
           "for key_id=" + subscriber_.key_id + ": crypto: Classical signature verification failed: Ed25519"},
      {"no epoch", [&](records::Attestation& r) { receipt(r).erase("epoch"); },
       "receipt row " + id + ": the receipt lacks a member or one is of the wrong type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records::Attestation changed = good;
    c.edit(changed);
    try {
      // The publisher holds its own head for this stream, so a refusal here is not for want of
      // one.
      admit_receipt_row(*home_->directory, publisher_stores_.receipts, changed, now_);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
    EXPECT_TRUE(publisher_stores_.receipts.list_stored_delivery_receipts_for(kStream, -1).empty());
  }
}

// The claim holds, so the receipt is signed and stored; only sending it out as a row fails, and
// that must not undo the stored receipt.
TEST_F(StreamClaims, AFileOutsideARoomKeepsItsReceiptButEmitsNoRow) {
  records::Attestation row = file_row(stream_sth_claim_json(published(inline_pointer())));
  // Changed after the row was authored, so everything but the scope is as in the pull that
  // succeeds.
  row.cohort_scope = "federation";
  base::log::Capture logs;
  const std::optional<ReceiptOutcome> outcome =
      receipt_pulled_file(receipt_sides(subscriber_stores_), row);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, ReceiptOutcome::Kind::Failed);
  EXPECT_EQ(outcome->reason,
            "a receipt rides the room's delivered path; federation is not a room's scope");
  // Collects the fifth field, the outcome in debug text, from the matching events and ignores
  // others. Comparing the whole list then requires exactly one such event.
  std::vector<std::optional<std::string>> logged;
  for (const auto& event : logs.events()) {
    if (event.message == "file pulled and NOT receipted (FenraEdge#738)") {
      logged.push_back(event.fields[4].value);
    }
  }
  EXPECT_EQ(logged, (std::vector<std::optional<std::string>>{
                        "Failed(\"a receipt rides the room's delivered path; federation is not a "
                        "room's scope\")"}));
  EXPECT_EQ(subscriber_stores_.receipts.list_stored_delivery_receipts_for(kStream, -1).size(), 1u);
}

}  // namespace
}  // namespace fenra::edge::files
