// The audit chain on both relational backends: what record_entry refuses (and that nothing of a
// refused entry is stored), the breaks verify_chain finds in rows altered behind its back, and
// the head a writer builds on.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/tests/audit/audit_backends.hpp"
#include "engine/tests/audit/audit_entries.hpp"
#include "engine/tests/test_signers.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"

namespace fenra::engine::audit::test {
namespace {

using Chain = AuditBackendTest;

// Drives AuditService against SQLite and PostgreSQL with entries that an Actor builds and seals.
// Tests first record a sound chain, then either offer record_entry a faulty entry or alter stored
// rows with raw SQL, and finally read the result back through next_chain_position and
// verify_chain. Most faulty entries are resealed or rehashed after the change, so that they pass
// the earlier checks and fail only at the one under test. Expected error texts are compared
// literally or by prefix, which also pins the order of the checks.
const std::string kTenant = "tenant-a";

// Spells the bytes as a literal for splicing into SQL text, since Backend::exec takes no
// parameters. Two bytes of 5 become X'0505' on SQLite and '\x0505'::bytea on PostgreSQL.
std::string hex_blob(Kind kind, const store::Bytes& bytes) {
  const std::string hex = base::hex_encode(bytes);
  return kind == Kind::kSqlite ? "X'" + hex + "'" : "'\\x" + hex + "'::bytea";
}

// Counts the rows of every tenant, not just kTenant. COUNT(*) yields a row even for an empty
// table, so the optional can be dereferenced.
std::int64_t row_count(const Backend& b) {
  return std::stoll(*b.scalar("SELECT COUNT(*) FROM " + b.audit_log()));
}

TEST_P(Chain, RecordsEntriesInOrderAndReportsTheHead) {
  AuditService service(backend().rows());
  const Actor actor(7);
  ChainHead head = service.next_chain_position(kTenant);
  // A tenant without rows is offered position 1 and an all-zero prev_hash, which is the link a
  // normal first entry carries.
  EXPECT_EQ(head.next_sequence_number, 1);
  EXPECT_EQ(head.prev_hash, Hash{});

  const AuditEntry first = actor.record_next(service, kTenant, 1);
  const AuditEntry second = actor.record_next(service, kTenant, 2);
  head = service.next_chain_position(kTenant);
  EXPECT_EQ(head.next_sequence_number, 3);
  // Compared by range because the head keeps a fixed-size Hash while the entry keeps its hash in a
  // resizable byte container.
  EXPECT_TRUE(std::equal(head.prev_hash.begin(), head.prev_hash.end(), second.entry_hash.begin()));
  EXPECT_EQ(second.prev_hash, first.entry_hash);

  // Another tenant is its own chain.
  EXPECT_EQ(service.next_chain_position("tenant-b").next_sequence_number, 1);

  // With no upper bound given, the result reports the last stored sequence, here 2, as
  // to_sequence.
  const auto walked = service.verify_chain(kTenant, 1, std::nullopt);
  EXPECT_FALSE(walked.broken);
  EXPECT_EQ(walked.entries_walked, 2u);
  EXPECT_EQ(walked.to_sequence, 2);

  // The stored row is what the Parts fix: verified flag, key id and row hash as written.
  EXPECT_EQ(backend().scalar("SELECT signing_key_id FROM " + backend().audit_log() +
                             " WHERE sequence_number = 1"),
            actor.id());
  // The persist_row_hash column is expected to hold the entry's signature text, not a separate
  // digest.
  EXPECT_EQ(backend().scalar("SELECT persist_row_hash FROM " + backend().audit_log() +
                             " WHERE sequence_number = 2"),
            second.signature);
  // The flag needs a literal for each backend: PostgreSQL does not compare a boolean column with
  // the integer 1.
  EXPECT_EQ(backend().scalar(
                "SELECT COUNT(*) FROM " + backend().audit_log() +
                " WHERE signature_verified = " + (GetParam() == Kind::kSqlite ? "1" : "TRUE")),
            "2");
}

// Every refusal leaves the chain exactly as it was: same rows, same head, still verifying.
TEST_P(Chain, RefusesAWrongHashSignatureOrLinkAndStoresNothing) {
  AuditService service(backend().rows());
  // Installed before the two entries are recorded. The loop below expects latest_sth() to stay at
  // tree size 2 while entries are being refused.
  service.install_signer(engine::test::make_identity("audit-refusals", 0x45).local);
  const Actor actor(7);
  const Actor other(9);
  actor.record_next(service, kTenant, 1);
  const AuditEntry second = actor.record_next(service, kTenant, 2);
  // The cases copy this head, which points at sequence 3 and the hash of the second entry. It
  // stays valid for all of them only because no refusal moves the chain.
  const ChainHead head = service.next_chain_position(kTenant);

  struct Case {
    std::string name;
    // Builds the faulty entry when the loop reaches the case. The lambdas capture the locals above
    // by reference, so those must outlive the table.
    std::function<AuditEntry()> make;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"sequence zero, checked before the tenant",
       [&] {
         AuditEntry e = actor.entry_at(head, kTenant, 3);
         e.sequence_number = 0;
         e.tenant_id.clear();
         return e;
       },
       "invalid argument: sequence_number must be >= 1"},
      {"short prev_hash",
       [&] {
         AuditEntry e = actor.entry_at(head, kTenant, 3);
         e.prev_hash.pop_back();
         return e;
       },
       "invalid argument: prev_hash must be 32 bytes, got 31"},
      {"payload changed after hashing",
       [&] {
         AuditEntry e = actor.entry_at(head, kTenant, 3);
         // Neither hash nor signature is redone, and the expected refusal is the hash mismatch, so
         // the hash is compared before the signature is checked.
         e.payload = base::json::parse("{\"n\":1}");
         return e;
       },
       "chain integrity: entry_hash mismatch: caller-claimed differs from canonical-bytes "
       "derivation"},
      {"hash made with the entry_hash member left out",
       [&] {
         AuditEntry e = actor.entry_at(head, kTenant, 3);
         base::json::Value value = audit_entry_value(e);
         // Hashes the canonical JSON without its entry_hash member. The expected refusal shows
         // that the real derivation does not simply drop that member, so a change to that effect
         // would fail here.
         value.as_object().erase("entry_hash");
         const std::string text = base::json::canonical_json_unsigned(value);
         const auto wrong =
             crypto::sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
         e.entry_hash.assign(wrong.begin(), wrong.end());
         return e;
       },
       "chain integrity: entry_hash mismatch: caller-claimed differs from canonical-bytes "
       "derivation"},
      {"signed by another key than actor_id",
       [&] {
         AuditEntry e = other.entry_at(head, kTenant, 3);
         e.actor_id = actor.id();
         // Rehashing after the swap of actor_id lets the entry pass the hash check. It then fails
         // because the signature was made with the other actor's key.
         const auto hash = compute_entry_hash(e);
         e.entry_hash.assign(hash.begin(), hash.end());
         return e;
       },
       "signature: crypto: ed25519 signature mismatch"},
      {"actor id of 31 bytes",
       [&] {
         AuditEntry e = actor.entry_at(head, kTenant, 3);
         e.actor_id = base::base64_encode(std::vector<std::uint8_t>(31, 1));
         // The signature has the proper 64 bytes and the hash is redone, which leaves the 31-byte
         // key as the length to complain about.
         e.signature = base::base64_encode(std::vector<std::uint8_t>(64, 0));
         const auto hash = compute_entry_hash(e);
         e.entry_hash.assign(hash.begin(), hash.end());
         return e;
       },
       "signature: invalid length for ed25519_pubkey: got 31, expected 32"},
      {"link to the wrong predecessor",
       [&] {
         ChainHead wrong = head;
         // Flips one bit of the link before the entry is built, so the entry agrees with itself
         // and only the comparison with the stored tail can refuse it.
         wrong.prev_hash[0] ^= 1;
         return actor.entry_at(wrong, kTenant, 3);
       },
       "chain integrity: prev_hash mismatch at sequence 3 for tenant tenant-a"},
      {"a position ahead of the tail",
       [&] {
         ChainHead ahead = head;
         ahead.next_sequence_number = 4;
         return actor.entry_at(ahead, kTenant, 3);
       },
       "chain integrity: sequence gap: expected 3 but got 4"},
      {"the same entry recorded again", [&] { return second; },
       "chain integrity: sequence gap: expected 3 but got 2"},
      {"a first entry that is not at 1",
       [&] {
         ChainHead start;
         // A tenant without rows gets its own message here, not the sequence gap reported for a
         // chain that already has a tail.
         start.next_sequence_number = 2;
         return actor.entry_at(start, "tenant-new", 3);
       },
       "chain integrity: first entry for tenant tenant-new must have sequence_number=1, got 2"},
      {"a time finer than the stored microseconds",
       [&] {
         AuditEntry e = actor.entry_at(head, kTenant, 3);
         // One extra nanosecond is not a whole microsecond. Sealing again afterwards keeps the
         // hash and signature right, so precision is the only fault.
         e.recorded_at.nanos += 1;
         actor.seal(e);
         return e;
       },
       "invalid argument: recorded_at must be a whole number of microseconds (the chain keeps "
       "six fractional digits)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      service.record_entry(c.make());
      // ADD_FAILURE does not throw, so the state checks below still run for a case that was
      // wrongly recorded.
      ADD_FAILURE() << "recorded";
    } catch (const AuditError& error) {
      EXPECT_EQ(std::string(error.what()), c.text);
    }
    // The count spans all tenants, so it also catches a row stored for tenant-new, which the head
    // of kTenant would not show. The Merkle tree and its latest head must stay at 2 as well.
    EXPECT_EQ(row_count(backend()), 2);
    EXPECT_EQ(service.next_chain_position(kTenant).prev_hash, head.prev_hash);
    EXPECT_EQ(service.merkle_store(kTenant).tree_size(), 2u);
    EXPECT_EQ(service.merkle_store(kTenant).latest_sth()->tree_size, 2u);
  }
  EXPECT_FALSE(service.verify_chain(kTenant, 1, std::nullopt).broken);
}

TEST_P(Chain, ABridgeEntryIsStoredAndReportedByTheWalkFromOne) {
  AuditService service(backend().rows());
  const Actor actor(7);
  ChainHead bridge;
  // Only the link is set; the default head already stands at sequence 1. A first entry with a
  // non-zero link is accepted, unlike a first entry at any other position.
  bridge.prev_hash.fill(0xab);
  {
    // The capture covers this one call, so the single event expected below must come from
    // recording the bridge entry.
    base::log::Capture capture;
    service.record_entry(actor.entry_at(bridge, kTenant, 1));
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, base::log::Level::kInfo);
    EXPECT_EQ(events[0].target, GetParam() == Kind::kSqlite ? "fenra_persist::audit::sqlite"
                                                            : "fenra_persist::audit::postgres");
    // The escaped bytes are the UTF-8 form of an em dash. The space after them ends the last hex
    // escape.
    EXPECT_EQ(events[0].message,
              "audit chain bridge entry \xE2\x80\x94 non-zero prev_hash on sequence_number=1");
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += "ab";
    EXPECT_EQ(events[0].fields,
              (std::vector<base::log::EventField>{{"tenant_id", kTenant}, {"prev_hash_hex", hex}}));
  }
  actor.record_next(service, kTenant, 2);
  actor.record_next(service, kTenant, 3);

  // The stored bridge is still a break for a walk from 1: the walk stops at the first row and
  // counts it, giving 1 entry walked.
  const auto from_one = service.verify_chain(kTenant, 1, std::nullopt);
  ASSERT_TRUE(from_one.broken);
  EXPECT_EQ(from_one.broken->reason, ChainBreakReason::GenesisPrevHashNotZero);
  EXPECT_EQ(from_one.broken->at_sequence, 1);
  EXPECT_EQ(from_one.entries_walked, 1u);
  // Starting at 2 skips the genesis rule, so rows 2 and 3 verify although row 1 would not.
  const auto from_two = service.verify_chain(kTenant, 2, std::nullopt);
  EXPECT_FALSE(from_two.broken);
  EXPECT_EQ(from_two.entries_walked, 2u);
}

// Rows altered in the database after recording: the walk names the first altered row, the
// reason and the rows it examined, and reads no further.
TEST_P(Chain, VerificationReportsBreaksPlantedInTheDatabase) {
  const Kind kind = GetParam();
  const Actor actor(7);
  const Actor forger(9);
  struct Case {
    std::string name;
    // Returns the SQL that does the damage, given the recorded entries and the backend's name for
    // the log table.
    std::function<std::string(const std::vector<AuditEntry>&, const std::string&)> plant;
    std::int64_t from;
    std::int64_t at;
    ChainBreakReason reason;
    std::string detail;  // a prefix of the detail
    // Counts the rows read, including the one that broke. It can differ from the sequence number
    // at the break when rows are missing.
    std::uint64_t walked;
  };
  const std::vector<Case> cases = {
      {"payload rewritten",
       [&](const auto&, const std::string& log) {
         // The row keeps its old entry_hash, so recomputing the hash over the new payload exposes
         // the change.
         return "UPDATE " + log + " SET payload = " +
                (kind == Kind::kSqlite ? "'{\"n\":99}'" : "'{\"n\":99}'::jsonb") +
                " WHERE sequence_number = 3";
       },
       1, 3, ChainBreakReason::EntryHashMismatch,
       "entry_hash at seq 3 does not match canonical-bytes derivation", 3},
      {"payload rewritten with a matching hash",
       [&](const auto& entries, const std::string& log) {
         // Index 2 is sequence 3. The new hash matches the new payload and passes the hash check,
         // but the stored signature was made for the original entry and fails.
         AuditEntry forged = entries[2];
         forged.payload = base::json::parse("{\"n\":99}");
         const auto hash = compute_entry_hash(forged);
         return "UPDATE " + log + " SET payload = " +
                (kind == Kind::kSqlite ? "'{\"n\":99}'" : "'{\"n\":99}'::jsonb") +
                ", entry_hash = " + hex_blob(kind, store::Bytes(hash.begin(), hash.end())) +
                " WHERE sequence_number = 3";
       },
       1, 3, ChainBreakReason::SignatureFailure,
       "signature failed at seq 3: signature: crypto: ed25519 signature mismatch", 3},
      {"middle row deleted",
       [&](const auto&, const std::string& log) {
         // The walk reads rows 1, 2, 3 and 5, so the break is at sequence 5 after 4 rows.
         return "DELETE FROM " + log + " WHERE sequence_number = 4";
       },
       1, 5, ChainBreakReason::SequenceGap, "expected 4 got 5", 4},
      {"link rewritten",
       [&](const auto&, const std::string& log) {
         return "UPDATE " + log + " SET prev_hash = " + hex_blob(kind, store::Bytes(32, 5)) +
                " WHERE sequence_number = 5";
       },
       1, 5, ChainBreakReason::PrevHashMismatch,
       "prev_hash at seq 5 did not match prior entry's entry_hash", 5},
      {"whole row replaced by another signer's",
       [&](const auto& entries, const std::string& log) {
         AuditEntry forged = entries[1];
         forger.seal(forged);
         forged.actor_id = actor.id();
         // Only the signature column is written. The row keeps its own hash and actor id, and the
         // forger's signature does not verify under that actor's key.
         return "UPDATE " + log + " SET signature = '" + forged.signature +
                "' WHERE sequence_number = 2";
       },
       1, 2, ChainBreakReason::SignatureFailure, "signature failed at seq 2: signature: ", 2},
      {"genesis link rewritten",
       [&](const auto&, const std::string& log) {
         return "UPDATE " + log + " SET prev_hash = " + hex_blob(kind, store::Bytes(32, 1)) +
                " WHERE sequence_number = 1";
       },
       1, 1, ChainBreakReason::GenesisPrevHashNotZero,
       "genesis entry must have prev_hash = all zeros", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a database of its own, so damage from one never reaches the next and the walk
    // over all tenants finds exactly one chain.
    Backend b(kind);
    AuditService service(b.rows());
    std::vector<AuditEntry> entries;
    // Six rows leave at least one row after every planted break, so the walked counts show that
    // the walk stops there.
    for (int n = 1; n <= 6; ++n) entries.push_back(actor.record_next(service, kTenant, n));
    b.exec(c.plant(entries, b.audit_log()));
    const auto result = service.verify_chain(kTenant, c.from, std::nullopt);
    ASSERT_TRUE(result.broken);
    EXPECT_EQ(result.broken->at_sequence, c.at);
    EXPECT_EQ(result.broken->reason, c.reason);
    EXPECT_EQ(result.broken->detail.substr(0, c.detail.size()), c.detail) << result.broken->detail;
    EXPECT_EQ(result.entries_walked, c.walked);
    // The walk of every tenant reports the same break.
    const auto all = service.verify_all_chains();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].broken->at_sequence, c.at);
  }
}

TEST_P(Chain, AWalkStartingInsideTheChainTrustsItsFirstLink) {
  AuditService service(backend().rows());
  const Actor actor(7);
  std::vector<AuditEntry> entries;
  for (int n = 1; n <= 3; ++n) entries.push_back(actor.record_next(service, kTenant, n));
  // Row 3 replaced by a well-sealed entry that links to the wrong predecessor.
  AuditEntry relinked = entries[2];
  // Resealing gives row 3 a valid hash and signature over the false link, so only a comparison
  // with row 2 can reveal it.
  relinked.prev_hash.assign(32, 5);
  actor.seal(relinked);
  backend().exec("UPDATE " + backend().audit_log() +
                 " SET prev_hash = " + hex_blob(GetParam(), relinked.prev_hash) +
                 ", entry_hash = " + hex_blob(GetParam(), relinked.entry_hash) + ", signature = '" +
                 relinked.signature + "' WHERE sequence_number = 3");
  // A walk from 3 has not read row 2 and takes the first link as given. A clean result for a
  // partial range therefore says nothing about how it joins the rows before it.
  const auto from_three = service.verify_chain(kTenant, 3, std::nullopt);
  EXPECT_FALSE(from_three.broken);
  EXPECT_EQ(from_three.entries_walked, 1u);
  const auto from_one = service.verify_chain(kTenant, 1, std::nullopt);
  ASSERT_TRUE(from_one.broken);
  EXPECT_EQ(from_one.broken->reason, ChainBreakReason::PrevHashMismatch);
  EXPECT_EQ(from_one.broken->at_sequence, 3);
}

TEST_P(Chain, WalkArgumentsAndRanges) {
  AuditService service(backend().rows());
  const Actor actor(7);
  const auto empty = service.verify_chain("nobody", 1, std::nullopt);
  EXPECT_FALSE(empty.broken);
  // An open-ended walk over a tenant without rows resolves its end to 0 and is not an error.
  EXPECT_EQ(empty.to_sequence, 0);
  EXPECT_EQ(empty.entries_walked, 0u);
  for (int n = 1; n <= 4; ++n) actor.record_next(service, kTenant, n);
  const auto wide = service.verify_chain(kTenant, 1, 100);
  EXPECT_FALSE(wide.broken);
  // An explicit end is reported as given, even beyond the tail at 4; entries_walked tells how many
  // rows were really there.
  EXPECT_EQ(wide.to_sequence, 100);
  EXPECT_EQ(wide.entries_walked, 4u);
  // Both ends are inclusive, so 2 to 3 covers two rows.
  EXPECT_EQ(service.verify_chain(kTenant, 2, 3).entries_walked, 2u);
  // With an open end, a start beyond the tail is not refused, although the resolved end 4 is below
  // 9. Only an explicit end below the start is refused, as with 5 and 3 further down.
  EXPECT_EQ(service.verify_chain(kTenant, 9, std::nullopt).to_sequence, 4);
  EXPECT_EQ(write_chain_verification(service.verify_chain(kTenant, 1, std::nullopt)),
            "{\"tenant_id\":\"tenant-a\",\"from_sequence\":1,\"to_sequence\":4,"
            "\"entries_walked\":4,\"outcome\":{\"outcome\":\"ok\"}}");

  struct Refusal {
    std::string tenant;
    std::int64_t from;
    std::optional<std::int64_t> to;
    std::string text;
  };
  for (const Refusal& r : std::vector<Refusal>{
           {"", 1, std::nullopt, "invalid argument: tenant_id must be non-empty"},
           {kTenant, 0, std::nullopt, "invalid argument: from_sequence must be >= 1"},
           {kTenant, 5, 3, "invalid argument: to_sequence (3) < from_sequence (5)"}}) {
    try {
      service.verify_chain(r.tenant, r.from, r.to);
      ADD_FAILURE() << r.text;
    } catch (const AuditError& error) {
      EXPECT_EQ(std::string(error.what()), r.text);
      EXPECT_EQ(error.code(), "audit_invalid_argument");
    }
  }
}

TEST_P(Chain, AStoredHeadHashOfTheWrongLengthIsABackendError) {
  AuditService service(backend().rows());
  Actor(7).record_next(service, kTenant, 1);
  // No WHERE clause is needed because the table holds just one row. The 16-byte hash must be
  // rejected when the head is read, before a writer can link to it.
  backend().exec("UPDATE " + backend().audit_log() +
                 " SET entry_hash = " + hex_blob(GetParam(), store::Bytes(16, 1)));
  try {
    service.next_chain_position(kTenant);
    ADD_FAILURE();
  } catch (const AuditError& error) {
    EXPECT_STREQ(error.what(), "backend: entry_hash column expected 32 bytes, got 16");
  }
}

// Where the two backends' columns differ: PostgreSQL keeps entry ids as UUIDs, payloads as
// JSONB and a closed action vocabulary; SQLite keeps the caller's texts. An entry whose stored
// form would no longer hash to its entry_hash is refused rather than stored unverifiable.
TEST_P(Chain, WhatEachBackendStoresOfIdsActionsAndPayloads) {
  const bool sqlite = GetParam() == Kind::kSqlite;
  AuditService service(backend().rows());
  const Actor actor(7);
  struct Case {
    std::string name;
    // Applied before the entry is sealed, so hash and signature fit the changed form and only the
    // way the backend stores it can cause a refusal.
    std::function<void(AuditEntry&)> change;
    std::string on_postgres;  // empty: stored; else the prefix of the refusal
  };
  const std::vector<Case> cases = {
      {"an id that is no UUID", [](AuditEntry& e) { e.entry_id = "not-a-uuid"; },
       "invalid argument: entry_id parse: "},
      {"a UUID in capitals",
       [](AuditEntry& e) { e.entry_id = "0E2F9C4A-1B2C-4D3E-8F90-ABCDEF012345"; },
       "invalid argument: entry_id parse: not in hyphenated lower-case form: "},
      {"an action outside the vocabulary", [](AuditEntry& e) { e.action_type = "custom_thing"; },
       "invalid argument: record_entry insert CHECK: "},
      {"an exponent number", [](AuditEntry& e) { e.payload = base::json::parse("{\"x\":1e3}"); },
       "invalid argument: payload does not keep its form in jsonb"},
      {"a number with a trailing zero",
       [](AuditEntry& e) { e.payload = base::json::parse("{\"x\":1.50,\"y\":[\"\xC3\xA9\"]}"); },
       ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A tenant per case makes each entry the first of its own chain, whether or not the case
    // before it was stored.
    const std::string tenant = "tenant-case-" + std::to_string(++n);
    AuditEntry entry = actor.entry_at(ChainHead{}, tenant, n);
    c.change(entry);
    actor.seal(entry);
    // SQLite is expected to store all the cases, so the refusal texts apply to PostgreSQL alone.
    const std::string expected = sqlite ? "" : c.on_postgres;
    try {
      service.record_entry(entry);
      EXPECT_EQ(expected, "");
      // Walking the stored row proves that it still hashes to its entry_hash after the round trip.
      // For 1.50 this requires the trailing zero to survive.
      const auto walked = service.verify_chain(tenant, 1, std::nullopt);
      EXPECT_FALSE(walked.broken) << walked.broken->detail;
      EXPECT_EQ(walked.entries_walked, 1u);
    } catch (const AuditError& error) {
      // Needed beside the prefix check below, since an empty prefix matches any text and would
      // hide an unexpected refusal.
      EXPECT_NE(expected, "") << error.what();
      EXPECT_EQ(std::string(error.what()).rfind(expected, 0), 0u) << error.what();
      EXPECT_EQ(service.next_chain_position(tenant).next_sequence_number, 1);
    }
  }
  // The same id under another tenant collides with the stored row: a conflict.
  AuditEntry first = actor.entry_at(ChainHead{}, "tenant-x", 1);
  service.record_entry(first);
  AuditEntry twin = actor.entry_at(ChainHead{}, "tenant-y", 1);
  // The twin is a valid first entry for tenant-y, resealed after taking the id, so the id already
  // stored for tenant-x is its only clash.
  twin.entry_id = first.entry_id;
  actor.seal(twin);
  try {
    service.record_entry(twin);
    ADD_FAILURE();
  } catch (const AuditError& error) {
    EXPECT_EQ(error.kind(), AuditError::Kind::Conflict) << error.what();
    EXPECT_EQ(
        std::string(error.what())
            .rfind(sqlite ? "conflict: audit record insert: " : "conflict: record_entry insert: ",
                   0),
        0u)
        << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, Chain, testing::Values(Kind::kSqlite, Kind::kPostgres),
                         kind_name);

}  // namespace
}  // namespace fenra::engine::audit::test
