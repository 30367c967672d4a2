// Cohort groups over the MLS layer: creation and local commits with their ledger, member joins
// and durable snapshots in the sealed state store; the snapshot, head-pointer and ledger formats;
// the state store's sealing and room operations.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include "fenra/edge/mls/cohort_group.hpp"
#include "fenra/edge/mls/group.hpp"
#include "fenra/federation/at_rest/content_master.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "mls/codec.hpp"

namespace fenra::edge::mls {
namespace {

using Kind = CohortGroupError::Kind;

// Only CohortGroupError is caught, so any other exception leaves the helper and fails the test.
// When f returns normally, the text is "<no error>" and *kind keeps its earlier value; the text
// comparison is what exposes a refusal that did not happen.
template <typename F>
std::string error_of(F&& f, Kind* kind = nullptr) {
  try {
    f();
  } catch (const CohortGroupError& e) {
    if (kind != nullptr) *kind = e.kind();
    return e.what();
  }
  return "<no error>";
}

// The signature key is derived from the id so that different short ids get different keys: 32
// bytes of 7, with the leading bytes overwritten by the id. "node-bob" gives its 8 characters
// followed by 24 sevens. Two ids that agree in their first 32 bytes would share a key.
KeyPackageBundle member_key_package(const std::string& id, std::uint16_t suite_id = kCohortCiphersuite) {
  MemberIdentity who;
  who.identity.assign(id.begin(), id.end());
  who.signature_private_key.assign(32, 7);
  for (std::size_t i = 0; i < id.size() && i < 32; ++i) who.signature_private_key[i] = static_cast<std::uint8_t>(id[i]);
  who.capabilities.cipher_suites = {0x0001, 0x0002, 0x0003, kCohortCiphersuite};
  return make_key_package(suite_id, who);
}

TEST(CohortGroup, CreateAddRemoveKeepLedgerJoinsAndSnapshots) {
  const MlsStore store = new_in_memory_mls_store();
  const auto g = CohortGroup::create(store, "room-a", "node-own", 16);
  EXPECT_EQ(g->current_epoch(), 0u);
  EXPECT_EQ(g->cohort_group_members(), std::vector<std::string>{"node-own"});
  ASSERT_EQ(g->member_times().size(), 1u);
  EXPECT_TRUE(g->member_times().contains("node-own"));
  ASSERT_TRUE(g->ledger().creation.has_value());
  EXPECT_EQ(g->ledger().creation->committer_key_id, "node-own");
  // Kept from epoch 0 to show below that the destination changes once a commit moves the epoch.
  const Bytes dest0 = g->derive_scope_destination();
  EXPECT_EQ(dest0.size(), 32u);

  // The first persist: snapshot of epoch 0, ledger, member joins and the head naming 0.
  EXPECT_EQ(decode_head_pointer(*load_group_state(store, "room-a", kHeadPointerEpoch)), 0u);
  // Asserted, not merely expected, because the next line dereferences the same slot and an empty
  // optional there would be undefined behaviour.
  ASSERT_TRUE(load_group_state(store, "room-a", 0).has_value());
  EXPECT_EQ(decode_snapshot(*load_group_state(store, "room-a", 0)).size(), 2u);
  EXPECT_EQ(persisted_rooms(store), std::vector<std::string>{"room-a"});

  const KeyPackageBundle bob = member_key_package("node-bob");
  // add_member returns with its own commit already applied: the returned epoch and current_epoch()
  // are both 1, and the caller has no merge step to make. A Group used directly, like the joiner
  // below, has to merge by itself.
  const CohortCommit add = g->add_member("node-bob", bob.message);
  EXPECT_EQ(add.epoch, 1u);
  ASSERT_TRUE(add.welcome.has_value());
  EXPECT_EQ(add.welcome_recipients, std::vector<std::string>{"node-bob"});
  EXPECT_EQ(add.claim.committer_key_id, "node-own");
  EXPECT_EQ(g->current_epoch(), 1u);
  EXPECT_EQ(g->cohort_group_members(), (std::vector<std::string>{"node-own", "node-bob"}));
  EXPECT_TRUE(g->member_times().contains("node-bob"));
  EXPECT_NE(g->derive_scope_destination(), dest0);

  // The joiner is in the same epoch and derives the same destination.
  Group joined = Group::join(*add.welcome, bob);
  EXPECT_EQ(joined.epoch(), 1u);
  // The destination is the group's exported secret under kScopeDestinationLabel with an empty
  // context and a length of 32. A plain Group can therefore compute it, provided it stands in the
  // same epoch; changing the label, context or length on one side would split the members.
  EXPECT_EQ(joined.export_secret(kScopeDestinationLabel, {}, 32), g->derive_scope_destination());
  EXPECT_EQ(Bytes(joined.group_id()), cohort_group_id("room-a"));

  // Ledger keying: claim and intent under the epoch built on, outbox under the epoch reached.
  const EpochLedger l = g->ledger();
  // Adding bob builds on epoch 0 and reaches epoch 1, so the claim and intent are at key 0 while
  // the commit to send is at key 1. The claim is stored in both places and must be identical in
  // each.
  ASSERT_TRUE(l.claims.contains(0));
  EXPECT_EQ(l.claims.at(0), add.claim);
  EXPECT_EQ(l.intents.at(0).kind, CommitIntent::Kind::Add);
  EXPECT_EQ(l.intents.at(0).key_package, bob.message);
  ASSERT_TRUE(l.outbox.contains(1));
  EXPECT_EQ(l.outbox.at(1).commit, add.commit);
  EXPECT_EQ(l.outbox.at(1).claim, add.claim);
  // The stored slot holds bytes while decode_ledger takes text, hence the conversion. The equality
  // shows that the persisted ledger had caught up with the one in memory by the time add_member
  // returned.
  EXPECT_EQ(decode_ledger(std::string(
                [&] { auto b = *load_group_state(store, "room-a", kLedgerEpoch); return std::string(b.begin(), b.end()); }())),
            l);
  EXPECT_EQ(decode_head_pointer(*load_group_state(store, "room-a", kHeadPointerEpoch)), 1u);

  // The joiner follows the Remove of someone else.
  const KeyPackageBundle carol = member_key_package("node-carol");
  // This commit goes from epoch 1 to 2 and the removal from 2 to 3, which is why rm.epoch is 3 and
  // the Remove intent is found under key 2.
  const CohortCommit add_carol = g->add_member("node-carol", carol.message);
  // process only stages a commit; the joiner's epoch moves at merge_staged_commit. Both calls must
  // come before the Remove is processed, since that commit is built on epoch 2 and the joiner
  // would otherwise still be in epoch 1.
  joined.process(add_carol.commit);
  joined.merge_staged_commit();
  const CohortCommit rm = g->remove_member("node-carol");
  EXPECT_EQ(rm.epoch, 3u);
  EXPECT_FALSE(rm.welcome.has_value());
  EXPECT_TRUE(rm.welcome_recipients.empty());
  EXPECT_FALSE(g->member_times().contains("node-carol"));
  EXPECT_EQ(g->ledger().intents.at(2).kind, CommitIntent::Kind::Remove);
  joined.process(rm.commit);
  joined.merge_staged_commit();
  EXPECT_EQ(joined.export_secret(kScopeDestinationLabel, {}, 32), g->derive_scope_destination());
}

// A member's key material for a room: an empty identity still gives a package, its credential
// naming nobody; two mints for one identity share no key.
TEST(CohortKeyMaterial, EachMintIsFreshAndAnEmptyIdentityStillBuilds) {
  // The clock gives milliseconds and validate_key_package takes seconds, so the value is divided
  // first. Passing milliseconds would put the time far beyond the package's lifetime.
  const std::uint64_t now = static_cast<std::uint64_t>(now_millis() / 1000);
  const CohortKeyMaterial empty = mint_cohort_key_material("");
  EXPECT_EQ(validate_key_package(empty.key_package, now), kCohortCiphersuite);
  EXPECT_EQ(empty.material.key_id, "");

  const CohortKeyMaterial first = mint_cohort_key_material("member-a");
  const CohortKeyMaterial second = mint_cohort_key_material("member-a");
  EXPECT_EQ(validate_key_package(first.key_package, now), kCohortCiphersuite);
  EXPECT_NE(first.key_package, second.key_package);
  EXPECT_NE(first.material.signer_key, second.material.signer_key);
  // The key package can be recovered from the private material alone, so a holder of the material
  // need not store the package next to it.
  EXPECT_EQ(pending_key_package(first.material), first.key_package);
}

TEST(CohortGroup, RefusalsChangeNothing) {
  const MlsStore store = new_in_memory_mls_store();
  const auto g = CohortGroup::create(store, "room-b", "node-own", 16);
  Kind kind{};
  EXPECT_EQ(error_of([&] { g->remove_member("node-absent"); }, &kind),
            "member not found in cohort group: node-absent");
  EXPECT_EQ(kind, Kind::MemberNotFound);
  // A well-formed package for another suite, so the refusal comes from the suite check and not
  // from decoding. Both suite ids appear in the message as four hex digits.
  const KeyPackageBundle classic = member_key_package("node-x", 0x0003);
  EXPECT_EQ(error_of([&] { g->add_member("node-x", classic.message); }, &kind),
            "key package for node-x uses ciphersuite 0x0003, cohort groups require 0x004d");
  EXPECT_EQ(kind, Kind::KeyPackageCiphersuite);
  // Five bytes cannot hold a key package, so this fails while decoding. Only the start of the
  // message is compared, because the text after it depends on where the decoder stopped.
  EXPECT_EQ(error_of([&] { g->add_member("node-x", Bytes{0, 1, 0, 5, 0}); }, &kind).rfind("MLS wire decode failed: ", 0), 0u);
  Bytes tampered = member_key_package("node-y").message;
  // The flipped byte lies inside the signature at the end of the package. The structure still
  // decodes and the suite still matches, so the fault surfaces when the Add commit is built,
  // giving AddCommitFailed instead of a decode error.
  tampered[tampered.size() - 2] ^= 1;
  EXPECT_EQ(error_of([&] { g->add_member("node-y", tampered); }, &kind).rfind("MLS cohort Add commit failed: ", 0), 0u);
  EXPECT_EQ(kind, Kind::AddCommitFailed);
  // After four refused calls the group is still in epoch 0, with no claim recorded and no snapshot
  // for epoch 1: a failed commit leaves neither memory nor the store half advanced.
  EXPECT_EQ(g->current_epoch(), 0u);
  EXPECT_TRUE(g->ledger().claims.empty());
  EXPECT_FALSE(load_group_state(store, "room-b", 1).has_value());
}

TEST(CohortGroup, PruningKeepsTheRetainedWindow) {
  const MlsStore store = new_in_memory_mls_store();
  const auto g = CohortGroup::create(store, "room-c", "node-own", 2);
  std::vector<KeyPackageBundle> kps;
  for (int i = 0; i < 3; ++i) {
    kps.push_back(member_key_package("node-" + std::to_string(i)));
    g->add_member("node-" + std::to_string(i), kps.back().message);
  }
  // Epochs 0..3 were written; with a window of 2 the commits reaching 2 and 3 pruned 0 and 1.
  EXPECT_FALSE(load_group_state(store, "room-c", 0).has_value());
  EXPECT_FALSE(load_group_state(store, "room-c", 1).has_value());
  EXPECT_TRUE(load_group_state(store, "room-c", 2).has_value());
  EXPECT_TRUE(load_group_state(store, "room-c", 3).has_value());
  const PendingJoin pending{{1, 2}, "node-own", {9, 9, 9}};
  // The layout is a four-byte tag, then two fields that each carry a four-byte big-endian length
  // (2 and 8 here), then the last field with no length. That field runs to the end of the blob, so
  // nothing can be appended after it without changing the format.
  EXPECT_EQ(hex(encode_pending_join(pending)), hex(view_of("CKM1")) + "00000002" "0102" "00000008" + hex(view_of("node-own")) + "090909");
  stash_pending_join(store, "room-c", pending);
  EXPECT_EQ(load_pending_join(store, "room-c"), pending);
  // Deleting the room takes the pending join with it, along with the snapshots and the head
  // pointer, and the room then drops out of persisted_rooms.
  delete_room_state(store, "room-c");
  EXPECT_FALSE(load_pending_join(store, "room-c").has_value());
  clear_pending_join(store, "room-c");  // absent: still succeeds
  EXPECT_FALSE(load_group_state(store, "room-c", 3).has_value());
  EXPECT_FALSE(load_group_state(store, "room-c", kHeadPointerEpoch).has_value());
  EXPECT_TRUE(persisted_rooms(store).empty());
  delete_room_state(store, "room-never");  // a room with nothing stored
}

TEST(CohortGroup, RosterShowsInvalidUtf8AsReplacement) {
  const MlsStore store = new_in_memory_mls_store();
  const auto g = CohortGroup::create(store, "room-d", "node-own", 16);
  MemberIdentity who;
  // 0xff cannot occur in valid UTF-8, so this identity has no exact text form.
  who.identity = {'a', 0xff, 'b'};
  who.signature_private_key.assign(32, 3);
  who.capabilities.cipher_suites = {kCohortCiphersuite};
  // The package is added under the id "odd", yet the roster shows the identity from its
  // credential. The two are separate values, and the roster follows the credential.
  g->add_member("odd", make_key_package(kCohortCiphersuite, who).message);
  // The literal is split before "b" because b is a hex digit and would otherwise be read as part
  // of the \xBD escape.
  EXPECT_EQ(g->cohort_group_members().at(1), "a\xEF\xBF\xBD" "b");
}

TEST(CohortGroup, HeldCommitBufferDropsTheOldest) {
  const auto g = CohortGroup::create(new_in_memory_mls_store(), "room-e", "node-own", 16);
  // Epochs 10 to 19 are ten distinct keys, yet the count settles at kHeldCommitCap, so commits
  // held for epochs not yet reached cannot pile up without bound.
  for (std::uint64_t e = 10; e < 20; ++e) g->hold_commit(e, HeldCommit{{1}, std::nullopt});
  EXPECT_EQ(g->held_commit_count(), kHeldCommitCap);
  g->hold_commit(15, HeldCommit{{2}, CommitClaim{"x", 1}});  // replaces, does not grow
  EXPECT_EQ(g->held_commit_count(), kHeldCommitCap);
}

TEST(CohortSnapshot, FormatAndDecodeRefusals) {
  // An empty snapshot is exactly the 13-byte header: eight bytes of magic, the version byte 01 and
  // a four-byte entry count of zero.
  EXPECT_EQ(hex(encode_snapshot({})), hex(view_of("DUDOZAZO")) + "0100000000");
  EXPECT_TRUE(decode_snapshot(encode_snapshot({})).empty());
  // The same three entries are inserted in two orders and must encode to identical bytes. The keys
  // include one that is a prefix of another, {1} and {1, 0}, and one value is empty, so the
  // lengths have to keep the entries apart.
  StorageMap a{{{2}, {9}}, {{1}, {8}}, {{1, 0}, {}}};
  StorageMap b;
  b[{1, 0}] = {};
  b[{2}] = {9};
  b[{1}] = {8};
  EXPECT_EQ(encode_snapshot(a), encode_snapshot(b));
  EXPECT_EQ(decode_snapshot(encode_snapshot(a)), a);

  // Writes a header that promises n entries without supplying any, so each case below can append
  // its own body or leave it missing.
  auto header = [](std::uint32_t n) {
    Writer w;
    w.raw(view_of("DUDOZAZO"));
    w.u8(1);
    w.u32(n);
    return w.take();
  };
  // Both lengths come first, then the key and the value. A reader thus knows the two sizes, eight
  // bytes in all, before it touches either payload.
  auto entry = [](Writer& w, std::uint32_t kl, std::uint32_t vl, Bytes k, Bytes v) {
    w.u32(kl);
    w.u32(vl);
    w.raw(k);
    w.raw(v);
  };
  Bytes twelve = header(0);
  twelve.pop_back();
  Bytes v2 = header(0);
  // Index 8 is the version byte, directly after the eight bytes of magic.
  v2[8] = 2;
  Bytes dup = header(2);
  Bytes trailing = header(2);
  {
    Writer w;
    entry(w, 1, 1, {1}, {2});
    // The same key with a different value. The decoder refuses it instead of letting the later
    // entry win, and reports the zero-based index of the repeat, 1.
    entry(w, 1, 1, {1}, {3});
    dup.insert(dup.end(), w.bytes().begin(), w.bytes().end());
    Writer t;
    entry(t, 1, 1, {1}, {2});
    entry(t, 1, 1, {2}, {3});
    t.u8(0);
    trailing.insert(trailing.end(), t.bytes().begin(), t.bytes().end());
  }
  // A pair on either side of the item limit. At the limit the length is accepted and decoding then
  // runs out of data: 13 header bytes plus 8 length bytes put the key at offset 21, where the blob
  // ends. One more, and the length itself is refused before any key bytes are looked for.
  Bytes big_key_ok = header(1);
  Bytes big_key = header(1);
  {
    Writer w;
    w.u32(kSnapshotMaxItem);
    w.u32(0);
    big_key_ok.insert(big_key_ok.end(), w.bytes().begin(), w.bytes().end());
    Writer x;
    x.u32(kSnapshotMaxItem + 1);
    x.u32(0);
    big_key.insert(big_key.end(), x.bytes().begin(), x.bytes().end());
  }
  struct Case {
    const char* name;
    Bytes blob;
    Kind kind;
    std::string text;
  };
  const std::string m = "cohort group snapshot: malformed (";
  // The rows also fix the order of the checks. The magic row is 13 bytes long so that it gets past
  // the length check, and a count of 1048576 is accepted and fails only at the first entry,
  // whereas 1048577 is refused from the header alone.
  const std::vector<Case> cases{
      {"short", twelve, Kind::SnapshotMalformed, m + "blob is 12 bytes, shorter than the 13-byte header)"},
      {"magic", Bytes(13, 'x'), Kind::SnapshotBadMagic, "cohort group snapshot: bad magic (slot does not hold an MLS snapshot)"},
      {"version", v2, Kind::SnapshotVersion, "cohort group snapshot: unsupported format version 0x02 (this build reads 0x01)"},
      {"budget ok", header(kSnapshotMaxEntries), Kind::SnapshotMalformed, m + "truncated reading key length: need 4 bytes at 13, have 13)"},
      {"budget", header(kSnapshotMaxEntries + 1), Kind::SnapshotMalformed, m + "entry count 1048577 exceeds the 1048576 decode budget)"},
      {"duplicate", dup, Kind::SnapshotMalformed, m + "duplicate key at entry 1)"},
      {"trailing", trailing, Kind::SnapshotMalformed, m + "1 trailing bytes after 2 entries)"},
      {"key at budget", big_key_ok, Kind::SnapshotMalformed, m + "truncated reading key: need 67108864 bytes at 21, have 21)"},
      {"key over budget", big_key, Kind::SnapshotMalformed, m + "key length 67108865 exceeds the 67108864-byte decode budget)"},
  };
  for (const Case& c : cases) {
    Kind kind{};
    EXPECT_EQ(error_of([&] { decode_snapshot(c.blob); }, &kind), c.text) << c.name;
    EXPECT_EQ(kind, c.kind) << c.name;
  }

  // A version byte of 01 followed by the epoch as eight big-endian bytes, so 10 ends in 0a and the
  // whole is 9 bytes.
  EXPECT_EQ(hex(encode_head_pointer(10)), "01000000000000000a");
  EXPECT_EQ(decode_head_pointer(encode_head_pointer(10)), 10u);
  EXPECT_EQ(error_of([] { decode_head_pointer(Bytes(8, 1)); }), "cohort group head pointer: malformed (expected 9 bytes, got 8)");
  EXPECT_EQ(error_of([] { decode_head_pointer(Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0}); }),
            "cohort group head pointer: malformed (unsupported head version 0x02)");
}

TEST(CohortLedger, JsonFormAndPruning) {
  EXPECT_EQ(encode_ledger({}), R"({"claims":{},"intents":{},"creation":null,"outbox":{}})");
  EpochLedger l;
  // Epoch 10 is inserted before 9, and the expected text lists 9 first: keys are ordered as
  // numbers, while sorting them as strings would put "10" ahead of "9".
  l.claims[10] = {"k", -5};
  l.claims[9] = {"j", 7};
  // An intent without data encodes as the bare string "Rotate"; Remove and Add become an object
  // with the variant's name as its key. Key package bytes are written as a number array, unlike
  // the outbox messages, which are base64.
  l.intents[9] = {CommitIntent::Kind::Rotate, "", {}};
  l.intents[10] = {CommitIntent::Kind::Remove, "gone", {}};
  l.intents[11] = {CommitIntent::Kind::Add, "new", {0, 255}};
  l.creation = CommitClaim{"me", 1};
  l.outbox[10] = {{1, 2, 3, 4}, std::nullopt, {"j", 7}, {}};
  l.outbox[12] = {{9}, Bytes{8, 7}, {"k", 2}, {"new"}};
  const std::string text = encode_ledger(l);
  EXPECT_EQ(text,
            R"({"claims":{"9":{"at_ms":7,"committer_key_id":"j"},"10":{"at_ms":-5,"committer_key_id":"k"}},)"
            R"("intents":{"9":"Rotate","10":{"Remove":{"key_id":"gone"}},"11":{"Add":{"key_id":"new","key_package":[0,255]}}},)"
            R"("creation":{"at_ms":1,"committer_key_id":"me"},)"
            R"("outbox":{"10":{"commit":"AQIDBA==","welcome":null,"claim":{"at_ms":7,"committer_key_id":"j"},"welcome_recipients":[]},)"
            R"("12":{"commit":"CQ==","welcome":"CAc=","claim":{"at_ms":2,"committer_key_id":"k"},"welcome_recipients":["new"]}}})");
  EXPECT_EQ(decode_ledger(text), l);
  // claims and intents are the required fields. A ledger without creation or outbox still loads
  // with those empty, fields may come in either order, and an unknown field is ignored.
  EXPECT_EQ(decode_ledger(R"({"intents":{},"claims":{}, "extra": 1})"), EpochLedger{});
  EXPECT_EQ(decode_claim(encode_claim({"x", -9})), (CommitClaim{"x", -9}));

  struct Bad {
    const char* text;
    const char* needle;
  };
  // A repeated field is refused rather than overriding the first, and base64 must carry its
  // padding: the single byte 1 has to be written "AQ==", so "AQ" fails.
  for (const Bad& b : std::vector<Bad>{
           {R"({"intents":{}})", "missing field `claims`"},
           {R"({"claims":{},"intents":{},"claims":{}})", "duplicate field `claims`"},
           {R"({"claims":{"x":{"at_ms":1,"committer_key_id":"a"}},"intents":{}})", "invalid epoch key"},
           {R"({"claims":{},"intents":{"1":"Add"}})", "unknown intent variant"},
           {R"({"claims":{},"intents":{},"outbox":{"1":{"commit":"AQ","claim":{"at_ms":1,"committer_key_id":"a"}}}})", "invalid base64"},
           {R"({"claims":{"1":{"at_ms":1}},"intents":{}})", "missing field `committer_key_id`"},
           {"{", ""},
       }) {
    Kind kind{};
    const std::string e = error_of([&] { decode_ledger(b.text); }, &kind);
    EXPECT_EQ(kind, Kind::LedgerMalformed) << b.text;
    EXPECT_EQ(e.rfind("cohort group epoch ledger: malformed (decode: ", 0), 0u) << e;
    EXPECT_NE(e.find(b.needle), std::string::npos) << e;
  }

  EpochLedger p;
  for (std::uint64_t e = 0; e < 140; ++e) {
    p.intents[e] = {};
    p.claims[e] = {"a", 0};
  }
  EpochLedger q = p;
  // Intents older than the window go: 20 - 16 = 4 is the first one left. Claims have a longer
  // window and all 140 remain at this point.
  prune_ledger(q, 20, 16);
  EXPECT_EQ(q.intents.begin()->first, 4u);
  EXPECT_EQ(q.claims.size(), 140u);
  // At epoch 130 the claims start at 2, which is 128 epochs back, although the window passed in is
  // still 16.
  prune_ledger(q, 130, 16);
  EXPECT_EQ(q.claims.begin()->first, 2u);
  EpochLedger w1 = p;
  // With a window of 1 the first intent left is 50 - 1 = 49. Intents are keyed by the epoch built
  // on, so that is the entry of the commit that reached epoch 50.
  prune_ledger(w1, 50, 1);
  EXPECT_EQ(w1.intents.begin()->first, 49u);
}

TEST(MlsStateStore, SealedFileReopensOnlyUnderItsKey) {
  const auto dir = std::filesystem::temp_directory_path() / ("fenra-mls-kv-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "mls-state.kv").string();
  const Bytes master(32, 0x11);
  {
    // The inner scope drops the store handle before the file's raw bytes are read below.
    const MlsStore s = open_mls_state_kv(path, master);
    save_group_state(s, "room", 10, Bytes{1, 2, 3});
    save_member_joins(s, "room", {{"node-a", base::Instant{1'700'000'000, 123'000'000}}});
    // Group state for epoch 10 sits under the 8-byte big-endian key.
    const auto listed = s->list(room_namespace("room", "group_state"));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(hex(listed[0].first), "000000000000000a");
  }
  std::ifstream before_in(path, std::ios::binary);
  const std::string before((std::istreambuf_iterator<char>(before_in)), {});
  EXPECT_EQ(before.find("node-a"), std::string::npos) << "names and values are stored sealed";
  // A wrong master key has to fail at opening, not at a later read, and the comparison after it
  // shows that the failed attempt wrote nothing to the file.
  EXPECT_THROW(open_mls_state_kv(path, Bytes(32, 0x12)), KvError);
  std::ifstream after_in(path, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after_in)), {}), before);
  {
    const MlsStore s = open_mls_state_kv(path, master);
    EXPECT_EQ(*load_group_state(s, "room", 10), (Bytes{1, 2, 3}));
    const auto joins = load_member_joins(s, "room");
    ASSERT_TRUE(joins.has_value());
    EXPECT_EQ(joins->at("node-a"), (base::Instant{1'700'000'000, 123'000'000}));
    EXPECT_THROW(s->put("", Bytes{1}, Bytes{1}), KvError);
    try {
      // The reserved namespace is refused even for a read, so callers cannot reach the store's own
      // entry through the ordinary room operations.
      s->get("__verifier__", Bytes{1});
      FAIL();
    } catch (const KvError& e) {
      EXPECT_STREQ(e.what(), "kv error: namespace __verifier__ is reserved");
    }
  }
  std::filesystem::remove_all(dir);
}

// Returns the same label and key on every call and ignores its argument, which lets the test
// create a content master under hardware custody on any host.
class FixedHardwareSource final : public federation::at_rest::HardwareContentMasterSource {
 public:
  Derived derive(bool) const override { return {"test hardware seed", federation::ContentMasterKey{7}}; }
};

// A file that cannot be opened reads as an empty string, so comparisons made with this need a
// first reading taken while the file exists and has content.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(MlsStateStore, OpeningFallsBackToMemoryAndNeverTouchesARefusedFile) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("fenra-mls-open-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string kv_path = (dir / "mls-state.kv").string();
  auto backend = store::sqlite::open((dir / "blobs.db").string(), false);
  const store::sqlite::SqliteBlobStorage blobs(backend);

  // Opening also registers the store under the node id. Later code reaches it through
  // mls_state_store_for_node, and the claims path is recorded as mls-claims.json in the same
  // directory as the store file.
  const MlsStatePosture durable = open_mls_state_store(blobs, "node-r", "node-r", kv_path);
  EXPECT_EQ(durable.kind, MlsStatePosture::Kind::Durable);
  EXPECT_EQ(durable.custody, "software");
  EXPECT_EQ(claims_path_for_node("node-r"), (dir / "mls-claims.json").string());
  save_group_state(mls_state_store_for_node("node-r"), "room", 3, Bytes{4});
  // Release forgets the node's registration, including its claims path, but leaves the file in
  // place, so the room saved above can be read after reopening.
  release_mls_state({"node-r"});
  EXPECT_FALSE(claims_path_for_node("node-r").has_value());
  // Reopened under the same content master: the room is still there.
  EXPECT_EQ(open_mls_state_store(blobs, "node-r", "node-r", kv_path).kind, MlsStatePosture::Kind::Durable);
  EXPECT_EQ(*load_group_state(mls_state_store_for_node("node-r"), "room", 3), Bytes{4});
  release_mls_state({"node-r"});

  // Another node's content master: the store refuses to open, the node runs on memory, the file
  // stays byte for byte.
  const std::string before = slurp(kv_path);
  auto other_backend = store::sqlite::open((dir / "other.db").string(), false);
  const store::sqlite::SqliteBlobStorage other(other_backend);
  // This blob storage has its own database and so its own content master, which does not match the
  // one the file was sealed under.
  const MlsStatePosture refused = open_mls_state_store(other, "node-s", "node-s", kv_path);
  EXPECT_EQ(refused.kind, MlsStatePosture::Kind::Ephemeral);
  EXPECT_EQ(refused.reason.rfind("store refused to open: ", 0), 0u) << refused.reason;
  EXPECT_EQ(slurp(kv_path), before);
  // The write succeeds against the in-memory store, and the check after it shows that none of it
  // reaches the refused file.
  save_group_state(mls_state_store_for_node("node-s"), "room", 1, Bytes{1});
  EXPECT_EQ(slurp(kv_path), before);

  // A row that says hardware on a host whose hardware seed is gone.
  auto hw_backend = store::sqlite::open((dir / "hw.db").string(), false);
  store::sqlite::SqliteBlobStorage::Options with_hw;
  with_hw.hardware_master = std::make_shared<FixedHardwareSource>();
  // Stores the content master as held by hardware. The next line opens the same database without a
  // hardware source, so the row is there but its key cannot be derived.
  store::sqlite::SqliteBlobStorage(hw_backend, with_hw).load_or_init_content_master();
  const store::sqlite::SqliteBlobStorage without_hw(hw_backend);
  const std::string hw_path = (dir / "hw" / "mls-state.kv").string();
  fs::create_directories(dir / "hw");
  const MlsStatePosture hw = open_mls_state_store(without_hw, "node-h", "node-h", hw_path);
  EXPECT_EQ(hw.kind, MlsStatePosture::Kind::Ephemeral);
  EXPECT_EQ(hw.reason.rfind("hardware custody unavailable: ", 0), 0u) << hw.reason;
  // Custody is settled before the store file is opened, so this refusal does not even create one.
  EXPECT_FALSE(fs::exists(hw_path));

  // A node never opened gets one in-memory store, the same on every call.
  const MlsStore first = mls_state_store_for_node("node-never");
  // The lookup itself registers the store, with a posture that gives the reason checked below. A
  // fresh store per call would lose whatever the previous caller had saved.
  EXPECT_EQ(mls_state_store_for_node("node-never"), first);
  EXPECT_EQ(registered_posture("node-never")->reason, "no store opened for this node (in-process)");

  // Room claims: none without a recorded path, with a missing file, or for an absent room.
  EXPECT_FALSE(claim_for_room("node-never", "room").has_value());
  // node-s runs on memory but its claims path was still recorded when it was opened, so this is
  // the missing-file case; node-never has no path at all.
  EXPECT_FALSE(claim_for_room("node-s", "room").has_value());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next line reads it. The claim is then found, so the earlier miss was not
  // remembered.
  std::ofstream(dir / "mls-claims.json") << R"({"room":{"at_ms":5,"committer_key_id":"k"}})";
  EXPECT_EQ(claim_for_room("node-s", "room"), (CommitClaim{"k", 5}));
  EXPECT_FALSE(claim_for_room("node-s", "other").has_value());
  // The nodes are released before the directory holding their files is removed; the registry
  // outlives this test, and stale entries would be visible to others in the same process.
  release_mls_state({"node-s", "node-h", "node-never"});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace fenra::edge::mls
