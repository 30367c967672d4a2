// The capacity shapes: their structural rules and preimages, verification against the owner's
// two keys (malformed input raises, a broken rule or half answers false), supersession and
// admission, and the install on SQLite and PostgreSQL with its anti-rollback upsert.

#include "fenra/engine/storage_budget.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eviction/store_of.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/storage_contention.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/verify/error.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::engine {
namespace {

using records::CorpusWantPayload;
using records::CorpusWantWire;
using records::StorageBudgetPayload;
using records::StorageBudgetWire;

// The owner of the budgets: both halves from fixed seeds.
struct Owner {
  // Members are initialized in declaration order, and the two public key texts are computed from
  // the pairs, so the pairs must stay above them.
  crypto::Ed25519KeyPair ed = crypto::ed25519_keypair_from_seed(seed(7));
  crypto::MlDsa65KeyPair pq = crypto::mldsa65_keypair_from_seed(seed(8));
  std::string ed_pub = base::base64_encode(ed.public_key());
  std::string pq_pub = base::base64_encode(pq.verifying_key());

  // Static, so that the member initializers above can call it and a test can build a key of a
  // different owner from another byte.
  static std::array<std::uint8_t, 32> seed(std::uint8_t b) {
    std::array<std::uint8_t, 32> out{};
    out.fill(b);
    return out;
  }
  // The two halves over a preimage: Ed25519 over it, ML-DSA-65 over it and the Ed25519 half.
  std::pair<std::string, std::string> sign(std::vector<std::uint8_t> preimage) const {
    // The Ed25519 half is made over the bare preimage before its 64 bytes are appended for the
    // ML-DSA-65 half. The parameter is taken by value, so the caller's bytes are not extended.
    const crypto::Ed25519Signature classical = ed.sign(preimage);
    preimage.insert(preimage.end(), classical.begin(), classical.end());
    // Deterministic signing makes equal payloads give equal wires, so nothing in a test depends on
    // random input.
    return {base::base64_encode(classical),
            base::base64_encode(crypto::mldsa65_sign_deterministic(pq.signing_key(), preimage))};
  }
};

const Owner& owner() {
  // Built on the first call and shared from then on, which saves repeated key generation.
  // Initialization of a function-local static is thread-safe, and the racing test calls this from
  // several threads.
  static const Owner kOwner;
  return kOwner;
}

// A payload that passes the shape rules: community sorts before species, image/png before
// video/mp4, and neither reserve exceeds its budget. The species entry sits on the limit with 50
// of 50.
StorageBudgetPayload budget(std::string node, std::uint64_t revision) {
  return {std::move(node),
          "epoch-1",
          revision,
          {{"community", 1000, 100}, {"species", 50, 50}},
          {"image/png", "video/mp4"}};
}

// A wire signed over `signed_payload` and carrying `carried` (the same unless a test forges).
std::string budget_wire(const StorageBudgetPayload& carried,
                        std::optional<StorageBudgetPayload> signed_payload = std::nullopt) {
  // Called with revision 9 as carried and revision 3 as signed, it yields a wire that reads 9 but
  // whose two halves belong to 3. No shape rule is checked here, so wires that break one can be
  // built with fitting signatures.
  const auto [ed, pq] = owner().sign(storage_budget_preimage(signed_payload.value_or(carried)));
  return codecs::write_storage_budget_wire({carried.node_id, carried.epoch_id, carried.revision,
                                            carried.scopes, carried.pinned_class, ed, pq});
}

// Signs exactly what it carries. The shape is not checked, which lets a test obtain a well-signed
// want for a suppressed scope.
std::string want_wire(const CorpusWantPayload& p) {
  const auto [ed, pq] = owner().sign(corpus_want_signing_bytes(p));
  return codecs::write_corpus_want_wire({p.node_id, p.epoch_id, p.cohort_scope, p.size_cap_bytes,
                                         p.remaining_budget_bytes, p.want, ed, pq});
}

// The token and text of the StorageContentionError `fn` throws; empty when it throws none.
std::pair<std::string, std::string> refusal_of(const std::function<void()>& fn) {
  try {
    // Exceptions of other types pass through and fail the test, so an unexpected kind of error is
    // not mistaken for a refusal.
    fn();
  } catch (const StorageContentionError& e) {
    return {e.token(), e.what()};
  }
  return {};
}

TEST(StorageBudgetShapes, FirstBrokenRuleIsReported) {
  using Scopes = std::vector<records::ScopeBudgetWire>;
  struct Case {
    const char* name;
    Scopes scopes;
    std::vector<std::string> pinned;
    std::string error;  // empty: valid
  };
  // In the third case both entries are faulty and the reserve of the first, 2 against a budget of
  // 1, is the one reported: an earlier entry's fault wins over a later one's. The first pair of
  // scopes shows that a prefix sorts before the longer name.
  const std::vector<Case> cases = {
      {"empty lists", {}, {}, ""},
      {"reserve equal to budget, prefix first",
       {{"comm", 5, 5}, {"community", 9, 0}},
       {"a", "ab"},
       ""},
      {"suppressed scope before a later fault",
       {{"community", 1, 2}, {"family", 1, 0}},
       {},
       "pin_reserve_bytes (2) exceeds budget_bytes (1) for scope \"community\""},
      {"suppressed scope",
       {{"self", 1, 0}},
       {},
       "suppressed cohort_scope \"self\" MUST NOT "
       "appear in a signed \u00a7Q shape (VR 5.2)"},
      {"descending scopes",
       {{"species", 1, 0}, {"community", 1, 0}},
       {},
       "scopes[].cohort_scope is not lexicographically sorted + deduplicated (PIN-NORMATIVE)"},
      {"repeated pin",
       {},
       {"a", "a"},
       "pinned_class is not lexicographically sorted + deduplicated (PIN-NORMATIVE)"},
  };
  for (const Case& c : cases) {
    // Stays empty when the check accepts the shape, which is what an empty expected text stands
    // for.
    std::string error;
    try {
      check_storage_budget_shape({"n", "e", 1, c.scopes, c.pinned});
    } catch (const verify::SignedShapeError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.name;
  }

  // Scope and list vary while both byte counts stay at 1, so any error comes from the scope or the
  // order of the list.
  const auto want_error = [](std::string scope, std::vector<std::string> want) {
    try {
      check_corpus_want_shape({"n", "e", std::move(scope), 1, 1, std::move(want)});
    } catch (const verify::SignedShapeError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  // The byte 0xff cannot occur in valid UTF-8, yet the list is accepted; the check does not
  // require its entries to be valid text.
  EXPECT_EQ(want_error("community", {"a", "b\xff"}), "");
  EXPECT_THAT(want_error("family", {}), ::testing::HasSubstr("\"family\" MUST NOT appear"));
  // Equal neighbours and descending ones give the same message, because the rule is a strictly
  // ascending order that covers sorting and duplicates together.
  EXPECT_EQ(want_error("community", {"b", "b"}),
            "want is not lexicographically sorted + deduplicated (PIN-NORMATIVE)");
  EXPECT_EQ(want_error("community", {"b", "a"}),
            "want is not lexicographically sorted + deduplicated (PIN-NORMATIVE)");
}

TEST(StorageBudgetShapes, PreimagesAreTheFixedBinaryLayout) {
  // After 16 fixed bytes and a 4-byte number, strings and lists each carry a 4-byte big-endian
  // count, and revisions and sizes take 8 bytes. Revision 258 is therefore 0000000000000102, and
  // the string "e" is 00000001 followed by 65. Changing any width or order would invalidate
  // signatures already made.
  EXPECT_EQ(base::hex_encode(storage_budget_preimage({"n", "e", 258, {{"c", 1, 2}}, {"p"}})),
            std::string("46454e52412d5354472d425544474554") +
                "00000001"
                "000000016e"
                "0000000165"
                "0000000000000102"
                "00000001"
                "0000000163"
                "0000000000000001"
                "0000000000000002"
                "00000001"
                "0000000170");
  // The scope is a plain string here, and the two sizes 3 and 4 follow it directly. The list
  // starts with its count 2, then each entry has its own length, so "yz" becomes 00000002797a.
  EXPECT_EQ(base::hex_encode(corpus_want_signing_bytes({"n", "e", "c", 3, 4, {"x", "yz"}})),
            std::string("46454e52412d57414e542d48415645") +
                "00"
                "00000001"
                "000000016e"
                "0000000165"
                "0000000163"
                "0000000000000003"
                "0000000000000004"
                "00000002"
                "0000000178"
                "00000002797a");
  // Nothing but the fixed parts: 16 + 4 + 3 * 4 + 8 + 8 + 4 bytes.
  const std::vector<std::uint8_t> empty = corpus_want_signing_bytes({"", "", "", 0, 0, {}});
  EXPECT_EQ(empty.size(), 52u);
  // The first 20 bytes are the fixed 16 and the 4-byte number after them, which are present
  // whatever the fields hold.
  EXPECT_EQ(base::hex_encode(std::vector<std::uint8_t>(empty.begin(), empty.begin() + 20)),
            "46454e52412d57414e542d484156450000000001");
  // The list order is signed over.
  EXPECT_NE(corpus_want_signing_bytes({"n", "e", "c", 3, 4, {"yz", "x"}}),
            corpus_want_signing_bytes({"n", "e", "c", 3, 4, {"x", "yz"}}));
}

TEST(StorageBudgetVerify, OutcomesInTheirOrder) {
  const Owner& o = owner();
  const StorageBudgetPayload good = budget("node-a", 3);
  const std::string wire = budget_wire(good);
  EXPECT_TRUE(verify_storage_budget_v1(wire, o.ed_pub, o.pq_pub));

  // The order and whitespace of the text do not matter: the preimage is made from the fields.
  StorageBudgetWire parsed = codecs::read_storage_budget_wire_text(wire);
  // Besides the changed order, the text has an additional field, "note", which must not disturb
  // reading or verification.
  const std::string reordered =
      "{ \"pinned_class\": " + std::string(R"(["image/png","video/mp4"])") +
      ", \"signature_ml_dsa_65_base64\": \"" + parsed.signature_ml_dsa_65_base64 +
      "\", \"signature_ed25519_base64\": \"" + parsed.signature_ed25519_base64 +
      "\", \"revision\": 3, \"epoch_id\": \"epoch-1\", \"node_id\": \"node-a\", \"scopes\": " +
      R"([["community",1000,100],["species",50,50]], "note": 1})";
  EXPECT_TRUE(verify_storage_budget_v1(reordered, o.ed_pub, o.pq_pub));

  // A good Ed25519 half with a wrong ML-DSA-65 half, a forged field, another owner: false.
  StorageBudgetWire wrong_pq = parsed;
  // Borrowed from the wire for revision 4, so it decodes and has the right form but covers another
  // preimage. The answer false then comes from the verification and not from a decoding error.
  wrong_pq.signature_ml_dsa_65_base64 =
      codecs::read_storage_budget_wire_text(budget_wire(budget("node-a", 4)))
          .signature_ml_dsa_65_base64;
  EXPECT_FALSE(
      verify_storage_budget_v1(codecs::write_storage_budget_wire(wrong_pq), o.ed_pub, o.pq_pub));
  // Reads revision 9 with the signatures made for revision 3, so a raised revision cannot reuse an
  // older signature.
  EXPECT_FALSE(
      verify_storage_budget_v1(budget_wire(budget("node-a", 9), good), o.ed_pub, o.pq_pub));
  // Just the Ed25519 key is exchanged while the ML-DSA-65 key still fits, which shows that one
  // matching half is not enough.
  const std::string other_ed =
      base::base64_encode(crypto::ed25519_keypair_from_seed(Owner::seed(1)).public_key());
  EXPECT_FALSE(verify_storage_budget_v1(wire, other_ed, o.pq_pub));
  // A classical half alone never passes.
  StorageBudgetWire no_pq = parsed;
  no_pq.signature_ml_dsa_65_base64 = "";
  EXPECT_FALSE(
      verify_storage_budget_v1(codecs::write_storage_budget_wire(no_pq), o.ed_pub, o.pq_pub));
  // Unsorted scopes are refused by the rules, whatever the signature.
  StorageBudgetPayload unsorted = good;
  // budget_wire signs the swapped list as it stands, so both halves fit and the order of the
  // scopes is the sole reason for refusal.
  std::swap(unsorted.scopes[0], unsorted.scopes[1]);
  EXPECT_FALSE(verify_storage_budget_v1(budget_wire(unsorted), o.ed_pub, o.pq_pub));

  // Unreadable input raises, naming the first input that does not decode.
  StorageBudgetWire bad_pq = parsed;
  bad_pq.signature_ml_dsa_65_base64 = "not base64!";
  const std::string bad_pq_wire = codecs::write_storage_budget_wire(bad_pq);
  // A 32-byte key is 44 base64 characters ending in one equals sign. Cutting it off leaves 43,
  // which the decoder must refuse because padding is required.
  const std::string unpadded_ed = o.ed_pub.substr(0, o.ed_pub.find('='));
  struct Case {
    std::string wire, ed, pq, token, text;
  };
  // The second case has two bad inputs and expects the Ed25519 key to be named, so that key is
  // decoded before the ML-DSA-65 signature. In the last case column 15 is the closing brace, where
  // the object ends without an epoch_id.
  const std::vector<Case> cases = {
      {bad_pq_wire, o.ed_pub, o.pq_pub, "storage_contention_malformed_base64",
       "storage budget install rejected: storage-contention: malformed base64 (sig_ml_dsa_65)"},
      {bad_pq_wire, unpadded_ed, o.pq_pub, "storage_contention_malformed_base64",
       "storage budget install rejected: storage-contention: malformed base64 (ed25519_pubkey)"},
      {wire, o.ed_pub, "@@", "storage_contention_malformed_base64",
       "storage budget install rejected: storage-contention: malformed base64 (ml_dsa_65_pubkey)"},
      {"{\"node_id\":\"n\"}", o.ed_pub, o.pq_pub, "storage_contention_malformed_json",
       "storage budget install rejected: storage-contention: malformed JSON (missing field "
       "`epoch_id` at line 1 column 15)"},
  };
  for (const Case& c : cases) {
    // The returned bool is dropped on purpose: these inputs must raise, and a plain false would
    // give an empty pair that matches no case.
    EXPECT_EQ(refusal_of([&] { verify_storage_budget_v1(c.wire, c.ed, c.pq); }),
              std::make_pair(c.token, c.text))
        << c.text;
  }
}

TEST(CorpusWantVerify, VerifiesAndAdmits) {
  const Owner& o = owner();
  const std::string wire = want_wire({"node-a", "e", "community", 100, 7, {"c1", "c2"}});
  EXPECT_TRUE(verify_corpus_want_v1(wire, o.ed_pub, o.pq_pub));
  // The want is correctly signed, so the suppressed scope alone makes the answer false.
  EXPECT_FALSE(
      verify_corpus_want_v1(want_wire({"node-a", "e", "self", 100, 7, {}}), o.ed_pub, o.pq_pub));

  // The size cap is inclusive: 100 is admitted and 101 is not. The remaining budget of 7 plays no
  // part, since 100 exceeds it and still passes. No key is passed in, so admission does not verify
  // the signatures; that takes a separate call.
  EXPECT_TRUE(corpus_want_admits(wire, "c2", 100));
  EXPECT_FALSE(corpus_want_admits(wire, "c2", 101));
  EXPECT_FALSE(corpus_want_admits(wire, "c3", 1));
  EXPECT_EQ(refusal_of([] { corpus_want_admits("[]", "c", 1); }).first,
            "storage_contention_malformed_json");
}

TEST(StorageBudgetSupersedes, SameNodeStrictlyHigherRevision) {
  // Signatures are carried but not examined.
  const auto text = [](std::string node, std::uint64_t revision) {
    // The placeholders x and y would fail any verification, so a true result shows that
    // superseding compares the fields alone.
    return codecs::write_storage_budget_wire({node, "e", revision, {}, {}, "x", "y"});
  };
  EXPECT_TRUE(storage_budget_supersedes(text("a", 2), text("a", 1)));
  EXPECT_FALSE(storage_budget_supersedes(text("a", 1), text("a", 1)));
  EXPECT_FALSE(storage_budget_supersedes(text("a", 1), text("a", 2)));
  // A revision has meaning within one node, so 9 for node b does not supersede 1 for node a.
  EXPECT_FALSE(storage_budget_supersedes(text("b", 9), text("a", 1)));
  // The candidate is well formed and the held text is not, so malformed input raises for the
  // second argument as well.
  EXPECT_EQ(refusal_of([&] { storage_budget_supersedes(text("a", 2), "{}"); }).first,
            "storage_contention_malformed_json");
}

enum class Backend { kSqlite, kPostgres };

// Runs each install test against a fresh, empty store on both backends. Of the engine's parts just
// the backend is set by the fixture, so no whole engine is started here.
class StorageBudgetInstall : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::kPostgres) {
      REQUIRE_SERVER();
      pg_.emplace("fenra_storage_budget");
      parts_.backend = store::postgres::PostgresBackend::open(pg_->url());
      // The scratch database needs its tables before the first install or lookup.
      store::postgres::run_migrations(*store::postgres::backend_of(parts_.backend));
    } else {
      parts_.backend = store::sqlite::open("sqlite::memory:", true);
    }
  }

  // Returns the revision that was installed and throws when the budget is refused. Keys and time
  // are fixed, so the wire is what varies between calls.
  std::uint64_t install(const std::string& wire) {
    return install_storage_budget_v1(parts_, wire, owner().ed_pub, owner().pq_pub, kNow);
  }
  // Reads through the eviction store, so the tests see what that consumer would see and not what
  // the install reports about itself.
  std::optional<eviction::InstalledBudget> installed(const std::string& node) const {
    return eviction::eviction_store_of(parts_)->get_installed_storage_budget(node);
  }

  // Fixed so that installed_at can be compared exactly. The second part is not zero, so losing the
  // fraction of a second in either store would show.
  static constexpr base::Instant kNow{1767225600, 123000000};
  // Declared before parts_, so it is destroyed after it: the backend lets go of the database
  // before the database object itself goes.
  std::optional<store::postgres::test::ScratchDatabase> pg_;
  EngineParts parts_;
};

TEST_P(StorageBudgetInstall, OnlyAStrictlyHigherRevisionReplaces) {
  EXPECT_FALSE(installed("node-a"));
  const std::string five = budget_wire(budget("node-a", 5));
  EXPECT_EQ(install(five), 5u);

  const std::optional<eviction::InstalledBudget> row = installed("node-a");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->revision, 5);
  EXPECT_EQ(row->epoch_id, "epoch-1");
  EXPECT_EQ(row->scopes,
            (std::vector<eviction::ScopeBudget>{{"community", 1000, 100}, {"species", 50, 50}}));
  EXPECT_EQ(row->pinned_class, (std::vector<std::string>{"image/png", "video/mp4"}));
  EXPECT_EQ(row->installed_at, kNow);
  if (GetParam() == Backend::kSqlite) {
    EXPECT_EQ(row->wire, five);  // the submitted text, byte for byte
  } else {
    EXPECT_EQ(base::json::parse(row->wire), base::json::parse(five));
  }
  // Verification rebuilds the preimage from the fields, so it must hold for the stored text even
  // where PostgreSQL has reformatted the JSON.
  EXPECT_TRUE(verify_storage_budget_v1(row->wire, owner().ed_pub, owner().pq_pub));

  const std::string rollback = "storage_contention_revision_rollback";
  const auto text = [](int candidate, int held) {
    return "storage budget install rejected: storage-contention: anti-rollback \u2014 candidate "
           "revision " +
           std::to_string(candidate) + " does not supersede installed revision " +
           std::to_string(held) + " for node node-a (\u00a7Q B3)";
  };
  // Submitting the very same wire again is a rollback too, because the candidate has to be
  // strictly higher: 5 against 5 is refused.
  EXPECT_EQ(refusal_of([&] { install(five); }), std::make_pair(rollback, text(5, 5)));
  EXPECT_EQ(refusal_of([&] { install(budget_wire(budget("node-a", 4))); }),
            std::make_pair(rollback, text(4, 5)));
  // A refused install leaves the stored row as it was.
  EXPECT_EQ(installed("node-a")->wire, row->wire);

  // Scopes and pins differ from the installed ones to show that an accepted budget replaces the
  // whole row: community, species and both pins must be gone, not merged with the new entry.
  StorageBudgetPayload six = budget("node-a", 6);
  six.scopes = {{"biosphere", 10, 0}};
  six.pinned_class = {};
  EXPECT_EQ(install(budget_wire(six)), 6u);
  EXPECT_EQ(installed("node-a")->scopes,
            (std::vector<eviction::ScopeBudget>{{"biosphere", 10, 0}}));
  EXPECT_TRUE(installed("node-a")->pinned_class.empty());

  // Another node installs at any revision, 0 included.
  EXPECT_EQ(install(budget_wire(budget("node-b", 0))), 0u);
  // Two rows after three accepted installs: revision 6 took the place of revision 5 for node-a,
  // and node-b added its own.
  EXPECT_EQ(eviction::eviction_store_of(parts_)->list_installed_storage_budgets().size(), 2u);
}

TEST_P(StorageBudgetInstall, RefusedBudgetsWriteNothing) {
  // Sets revision 2 as the baseline that the last line of the test expects to find untouched.
  EXPECT_EQ(install(budget_wire(budget("node-a", 2))), 2u);
  // Higher revisions all, each refused before the write.
  StorageBudgetPayload suppressed = budget("node-a", 8);
  // Placed at the front, the entry is also out of order before community, yet the expected error
  // is the suppressed scope: an entry's own scope is checked before its order against the next
  // one.
  suppressed.scopes.insert(suppressed.scopes.begin(), {"family", 1, 0});
  std::string wrong_pq = budget_wire(budget("node-a", 9));
  const std::string other_pq =
      codecs::read_storage_budget_wire_text(budget_wire(budget("node-a", 10)))
          .signature_ml_dsa_65_base64;
  StorageBudgetWire forged = codecs::read_storage_budget_wire_text(wrong_pq);
  // The Ed25519 half still fits revision 9 while the ML-DSA-65 half covers revision 10, so the
  // refusal rests on the second half alone.
  forged.signature_ml_dsa_65_base64 = other_pq;
  wrong_pq = codecs::write_storage_budget_wire(forged);

  // Where verify_storage_budget_v1 answers false, install raises, and its token tells a failed
  // signature from a broken shape.
  EXPECT_EQ(refusal_of([&] { install(wrong_pq); }).first, "storage_contention_signature_failed");
  EXPECT_EQ(
      refusal_of([&] { install(budget_wire(budget("node-a", 9), budget("node-a", 2))); }).first,
      "storage_contention_signature_failed");
  EXPECT_EQ(refusal_of([&] { install(budget_wire(suppressed)); }),
            std::make_pair(std::string("storage_contention_invalid"),
                           std::string("storage budget install rejected: storage-contention: "
                                       "structural validation failed (suppressed cohort_scope "
                                       "\"family\" MUST NOT appear in a signed \u00a7Q shape "
                                       "(VR 5.2))")));
  EXPECT_EQ(refusal_of([&] { install("{"); }).first, "storage_contention_malformed_json");

  // A revision past the signed 64-bit range verifies but is never stored.
  const std::string huge = budget_wire(budget("node-a", 9223372036854775808u));
  EXPECT_TRUE(verify_storage_budget_v1(huge, owner().ed_pub, owner().pq_pub));
  try {
    // The error must be a store error with the backend kind. Returning normally and raising a
    // contention error are both recorded as failures.
    install(huge);
    ADD_FAILURE() << "installed";
  } catch (const StorageContentionError&) {
    ADD_FAILURE() << "refused as contention";
  } catch (const store::StoreError& e) {
    EXPECT_EQ(e.kind(), store::StoreError::Kind::kBackend);
    EXPECT_STREQ(e.what(), "backend: storage budget revision exceeds i64");
  }
  EXPECT_EQ(installed("node-a")->revision, 2);
}

TEST_P(StorageBudgetInstall, RacingInstallsLeaveTheHighestRevision) {
  std::vector<std::string> wires;
  for (std::uint64_t revision = 1; revision <= 8; ++revision) {
    // Signed before any thread starts, so the threads spend their time on the installs and are
    // more likely to overlap.
    wires.push_back(budget_wire(budget("node-a", revision)));
  }
  // Sized up front and not changed afterwards, so each thread can write its own element without a
  // lock.
  std::vector<std::string> outcomes(wires.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < wires.size(); ++i) {
    // The index is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([&, i] {
      try {
        outcomes[i] = std::to_string(install(wires[i]));
      } catch (const StorageContentionError& e) {
        outcomes[i] = e.token();
      }
    });
  }
  // The outcomes may be read once all threads have been joined.
  for (std::thread& t : threads) t.join();
  // The highest always wins; every other either won before it or lost as a rollback.
  EXPECT_EQ(outcomes.back(), "8");
  // Element i belongs to revision i + 1, so revision 3 must yield either "3" or the rollback
  // token. The last element is left out because it was checked above and has no second permitted
  // outcome.
  for (std::size_t i = 0; i + 1 < outcomes.size(); ++i) {
    EXPECT_THAT(outcomes[i],
                ::testing::AnyOf(std::to_string(i + 1), "storage_contention_revision_rollback"));
  }
  EXPECT_EQ(installed("node-a")->revision, 8);
}

INSTANTIATE_TEST_SUITE_P(Stores, StorageBudgetInstall,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         [](const auto& info) {
                           return info.param == Backend::kSqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
}  // namespace fenra::engine
