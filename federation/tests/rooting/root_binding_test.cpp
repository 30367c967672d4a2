// Rooting a claimed key against a directory of records registered by real hybrid keys made
// here, under a test-made accord genesis (the founders are stood in for the compiled-in ones):
// confirmations, one fixture per refusal with its verdict JSON exactly, and the log event every
// refusal writes.

#include "fenra/federation/rooting/root_binding.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "federation/tests/genesis/seed_documents.hpp"
#include "federation/tests/rooting/rooting_test_support.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/genesis/seeds.hpp"

namespace fenra::federation::rooting {
namespace {

using testing::bare_record;
using testing::HybridMember;
using testing::KeysDirectory;
using testing::registered;

// The test's genesis seeds stand in for the compiled-in ones; their first holder, A1, is the
// root: its self-signed accord-holder record registered mid, mid registered leaf. `other` is a
// steward that is no genesis holder.
struct World {
  // Must stay the first member: the members below are initialised in order of declaration, and
  // root and root_record read from it.
  genesis::test::SeedDocuments docs;
  // A reference into docs, so a copied World would still point at the docs of the one it was
  // copied from. The tests share a single instance instead.
  const HybridMember& root = docs.a1;
  HybridMember mid{"mid", 32}, leaf{"leaf", 33}, other{"other", 34};
  records::KeyRecord root_record = docs.holders[0].record;
  // The arguments are subject, then signer: root signs mid here, and mid signs leaf on the next
  // line.
  records::KeyRecord mid_record = registered(mid, root, "infra:serve");
  records::KeyRecord leaf_record = registered(leaf, mid, "node");
  // Signs itself, so a chain that reaches it ends there with a valid steward record outside the
  // genesis.
  records::KeyRecord other_record = registered(other, other, "steward");

  KeysDirectory directory() const {
    KeysDirectory d;
    // Records are stored by key id, so a test that later adds a record with the same id replaces
    // the one from here.
    for (const auto* r : {&root_record, &mid_record, &leaf_record, &other_record}) d.add(*r);
    return d;
  }
};

const World& world() {
  // Built on first use and then shared, so the keys and signatures are made once. It is const
  // because a change by one test would reach the others; tests alter the directory they get by
  // value instead.
  static const World w;
  return w;
}

class RootBinding : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so the seed is installed before the test
  // body runs and held until it ends.
  accord::ScopedAccordSeed seed_{world().docs.accord_holder_seed_json(),
                                 world().docs.canonical_seed_json()};
};

TEST_F(RootBinding, ChainsEndingAtAGenesisKeyAreConfirmed) {
  const World& w = world();
  // Opened ahead of the three blocks so that the check at the end covers all of their calls.
  base::log::Capture capture;
  // Three links up to the founder.
  {
    const KeysDirectory d = w.directory();
    const RootingVerdict verdict = root_binding(d, "leaf", w.leaf_record.pubkey_ed25519_base64);
    ASSERT_TRUE(std::holds_alternative<Confirmed>(verdict)) << verdict_json(verdict);
    const auto& chain = std::get<Confirmed>(verdict).chain;
    // Fatal because the next line indexes the third link.
    ASSERT_EQ(chain.chain.size(), 3u);
    EXPECT_EQ(chain.chain[2].key_id, "A1");
    EXPECT_EQ(d.lookups, 4);  // the claim check, then the walk's three
    const base::json::Value json = base::json::parse(verdict_json(verdict));
    ASSERT_EQ(json.as_object().size(), 2u);
    // Reads members by position, which pins the order in the text: verdict first, then chain.
    EXPECT_EQ(json.as_object().members()[0].first, "verdict");
    EXPECT_EQ(json.find("verdict")->as_string(), "confirmed");
    EXPECT_EQ(json.as_object().members()[1].first, "chain");
    EXPECT_EQ(json.find("chain")->find("key_id")->as_string(), "leaf");
    EXPECT_EQ(json.find("chain")->find("chain")->as_array().size(), 3u);
  }
  // The founder's own self-signed record: one link.
  {
    const KeysDirectory d = w.directory();
    const RootingVerdict verdict = root_binding(d, "A1", w.root_record.pubkey_ed25519_base64);
    ASSERT_TRUE(std::holds_alternative<Confirmed>(verdict)) << verdict_json(verdict);
    EXPECT_EQ(std::get<Confirmed>(verdict).chain.chain.size(), 1u);
  }
  // A founder registered as a steward roots as an accord holder does.
  {
    KeysDirectory d = w.directory();
    // Replaces A1's record with one signed by the same key under another role. The signatures on
    // mid and leaf were made with that key, so they still hold, and the steward item in the list
    // is enough for the terminus.
    d.add(registered(w.root, w.root, "infra:serve,steward"));
    const RootingVerdict verdict = root_binding(d, "leaf", w.leaf_record.pubkey_ed25519_base64);
    EXPECT_TRUE(std::holds_alternative<Confirmed>(verdict)) << verdict_json(verdict);
  }
  EXPECT_TRUE(capture.events().empty());  // confirmations are not logged
}

TEST_F(RootBinding, EveryRefusalIsAVerdictWithItsJsonAndOneWarning) {
  const World& w = world();
  const std::string leaf_pk = w.leaf_record.pubkey_ed25519_base64;
  const std::string root_pk = w.root_record.pubkey_ed25519_base64;
  std::string unpadded = leaf_pk;
  // Cuts from the first '=' to the end. The text still names the same 32 bytes, yet the claim must
  // be refused, because claims are matched as text.
  unpadded.erase(unpadded.find('='));
  // Pasted into the expected JSON below without escaping, so this message must contain no quotes,
  // backslashes or control characters.
  const std::string disk = records::FederationError::backend("disk on fire").what();

  struct Case {
    const char* name;
    // Applied to a fresh copy of the world's directory before the call, so each case states only
    // its difference from the confirmed chain.
    std::function<void(KeysDirectory&)> change;
    std::string key_id;
    std::string claim;
    const char* kind;
    std::string json;
  };
  const Case cases[] = {
      {"no record", [](KeysDirectory&) {}, "ghost", leaf_pk, "rooting_unknown_key_id",
       R"({"verdict":"rejected","reason":"unknown_key_id","key_id":"ghost"})"},
      {"claim without padding", [](KeysDirectory&) {}, "leaf", unpadded, "rooting_pubkey_mismatch",
       R"({"verdict":"rejected","reason":"pubkey_mismatch","key_id":"leaf",)"
       R"("claimed_pubkey_ed25519_base64":")" +
           unpadded + R"(","directory_pubkey_ed25519_base64":")" + leaf_pk + R"("})"},
      {"empty claim", [](KeysDirectory&) {}, "leaf", "", "rooting_pubkey_mismatch",
       R"({"verdict":"rejected","reason":"pubkey_mismatch","key_id":"leaf",)"
       R"("claimed_pubkey_ed25519_base64":"","directory_pubkey_ed25519_base64":")" +
           leaf_pk + R"("})"},
      {"signer has no record",
       [&](KeysDirectory& d) {
         records::KeyRecord orphan = w.leaf_record;
         // Only the signer's name changes. The walk finds leaf, then no record for "gone", and
         // refuses before any signature is judged.
         orphan.scrub_key_id = "gone";
         d.add(orphan);
       },
       "leaf", leaf_pk, "rooting_broken_provenance_link",
       R"({"verdict":"rejected","reason":"broken_provenance_link","key_id":"leaf",)"
       R"("missing_parent_key_id":"gone"})"},
      {"link without a post-quantum signature",
       [&](KeysDirectory& d) {
         records::KeyRecord pending = w.mid_record;
         // The leaf link is intact, so the refusal names mid: one link without its post-quantum
         // half is enough to refuse the whole chain.
         pending.scrub_signature_pqc.reset();
         d.add(pending);
       },
       "leaf", leaf_pk, "rooting_unsigned_provenance_link",
       R"({"verdict":"rejected","reason":"unsigned_provenance_link","key_id":"mid",)"
       R"("signed_by_key_id":"mid","detail":"verify provenance: provenance link mid is )"
       R"x(classical-only (hybrid-pending); not admissible at federation-tier (RC7 §10.1.5.1.1)"})x"},
      {"content hash altered after signing",
       [&](KeysDirectory& d) {
         records::KeyRecord altered = w.leaf_record;
         // 64 zeros have the length of a SHA-256 in hex but do not match the envelope, so the link
         // fails on its hash although the signatures are untouched.
         altered.original_content_hash = std::string(64, '0');
         d.add(altered);
       },
       "leaf", leaf_pk, "rooting_unsigned_provenance_link",
       R"({"verdict":"rejected","reason":"unsigned_provenance_link","key_id":"leaf",)"
       R"("signed_by_key_id":"leaf","detail":"verify provenance: link leaf: )"
       R"(original_content_hash != sha256(jcs(registration_envelope)) — hash column decoupled )"
       R"(from the signed envelope"})"},
      {"registered by a key other than the one named",
       [&](KeysDirectory& d) {
         // The envelope and hash are consistent and the signature is genuine, but it was made by
         // other. Once the record names mid as signer, it is checked against mid's key and fails.
         records::KeyRecord forged = registered(w.leaf, w.other, "node");
         forged.scrub_key_id = "mid";
         d.add(forged);
       },
       "leaf", leaf_pk, "rooting_unsigned_provenance_link",
       R"({"verdict":"rejected","reason":"unsigned_provenance_link","key_id":"leaf",)"
       R"("signed_by_key_id":"leaf","detail":"verify provenance: link leaf: classical )"
       R"(scrub-signature did not verify"})"},
      {"terminus claims no steward role",
       [&](KeysDirectory& d) { d.add(registered(w.root, w.root, "node")); }, "leaf", leaf_pk,
       "rooting_not_rooted_at_steward",
       R"({"verdict":"rejected","reason":"not_rooted_at_steward","key_id":"A1",)"
       R"("identity_type":"node"})"},
      {"terminus role item carries a blank",
       [&](KeysDirectory& d) { d.add(registered(w.root, w.root, "node, steward")); }, "leaf",
       leaf_pk, "rooting_not_rooted_at_steward",
       R"({"verdict":"rejected","reason":"not_rooted_at_steward","key_id":"A1",)"
       R"("identity_type":"node, steward"})"},
      {"steward that is no founder",
       [&](KeysDirectory& d) { d.add(registered(w.mid, w.other, "infra:serve")); }, "leaf", leaf_pk,
       "rooting_terminus_not_in_anchor",
       R"({"verdict":"rejected","reason":"terminus_not_in_anchor","key_id":"other",)"
       R"("terminus_pubkey_ed25519_base64":")" +
           w.other_record.pubkey_ed25519_base64 + R"("})"},
      {"terminus key without its padding",
       [&](KeysDirectory& d) {
         records::KeyRecord root = w.root_record;
         // The same key bytes in a different spelling: without its padding the founder's key no
         // longer matches the anchor, though the rest of the chain passes.
         root.pubkey_ed25519_base64.erase(root.pubkey_ed25519_base64.find('='));
         d.add(root);
       },
       "leaf", leaf_pk, "rooting_terminus_not_in_anchor",
       R"({"verdict":"rejected","reason":"terminus_not_in_anchor","key_id":"A1",)"
       R"("terminus_pubkey_ed25519_base64":")" +
           root_pk.substr(0, root_pk.find('=')) + R"("})"},
      {"cycle",
       [&](KeysDirectory& d) {
         records::KeyRecord back = w.mid_record;
         // Makes the path leaf, mid, leaf. The signature on mid no longer fits the signer it
         // names, but the walk ends at the repeated key first, so the cycle is what gets reported.
         back.scrub_key_id = "leaf";
         d.add(back);
       },
       "leaf", leaf_pk, "rooting_cycle_detected",
       R"({"verdict":"rejected","reason":"cycle_detected","key_id":"leaf"})"},
      {"too deep",
       [](KeysDirectory& d) {
         // Adds k0 to k64, with k64 naming k65, which has no record. The walk stops after 64
         // links, so neither k64 nor the gap behind it is reached. The claim "ed-k0" is the key
         // text bare_record writes, which gets the call past the claim check.
         for (int i = 0; i < 65; ++i) {
           d.add(bare_record("k" + std::to_string(i), "k" + std::to_string(i + 1)));
         }
       },
       "k0", "ed-k0", "rooting_over_depth",
       R"({"verdict":"rejected","reason":"over_depth","max_depth":64})"},
      {"directory fails at the first lookup", [](KeysDirectory& d) { d.fail_at_lookup = 1; },
       "leaf", leaf_pk, "rooting_directory_error",
       R"({"verdict":"rejected","reason":"directory_error","detail":")" + disk + R"("})"},
      {"directory fails during the walk", [](KeysDirectory& d) { d.fail_at_lookup = 3; }, "leaf",
       leaf_pk, "rooting_directory_error",
       R"({"verdict":"rejected","reason":"directory_error","detail":")" + disk + R"("})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory also starts its lookup count at zero, which the failing cases rely on:
    // lookup 1 is the claim check, 2 reads leaf again and 3 reads mid.
    KeysDirectory d = w.directory();
    c.change(d);
    // Opened inside the loop, so the count of one event below belongs to this case alone.
    base::log::Capture capture;
    const RootingVerdict verdict = root_binding(d, c.key_id, c.claim);
    ASSERT_TRUE(std::holds_alternative<Rejected>(verdict));
    const RootingRejection& rejection = std::get<Rejected>(verdict).rejection;
    EXPECT_EQ(rejection.kind(), c.kind);
    // Compares the whole text, so member order and the absence of spaces are part of what is
    // fixed.
    EXPECT_EQ(verdict_json(verdict), c.json);
    const auto events = capture.events();
    // Fatal because the lines below index the first event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, base::log::Level::kWarn);
    EXPECT_EQ(events[0].target, "fenra_persist::rooting");
    EXPECT_EQ(events[0].message, "root_binding rejected");
    // Vector equality makes the order of the fields matter as well. The detail is the rejection's
    // rendering, not the verdict JSON, and key_id is the key asked about even when the refusal
    // names another one.
    const std::vector<base::log::EventField> fields = {
        {"key_id", c.key_id}, {"kind", c.kind}, {"detail", rejection.render()}};
    EXPECT_EQ(events[0].fields, fields);
  }
}

TEST_F(RootBinding, UnknownKeyRunsNoWalk) {
  KeysDirectory d = world().directory();
  (void)root_binding(d, "ghost", "x");
  // The one read is the claim check. A walk would have begun by reading the key again and made it
  // two.
  EXPECT_EQ(d.lookups, 1);
}

TEST(RootBindingWithoutGenesis, EveryStewardChainIsRefusedAtTheAnchor) {
  const World& w = world();
  // A damaged canonical seed (a holder key of 31 bytes) roots nothing either.
  genesis::test::SeedDocuments damaged;
  // 31 zero bytes encode to well-formed base64 but are one byte short of an Ed25519 key. The
  // change has to come before the seed texts are produced from these documents further down.
  damaged.bundle.holders[2].record.pubkey_ed25519_base64 =
      base::base64_encode(std::vector<std::uint8_t>(31));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "no seed documents" : "damaged seed");
    // An optional lets each branch construct the seed with different arguments while keeping it
    // alive to the end of the round. It is destroyed there, before the next round installs its
    // own.
    std::optional<accord::ScopedAccordSeed> scoped;
    if (round == 0) {
      scoped.emplace(std::vector<std::string>{"A1"});
    } else {
      scoped.emplace(damaged.accord_holder_seed_json(), damaged.canonical_seed_json());
    }
    // Only the third holder is damaged, yet no members at all are expected: one bad key voids the
    // whole seed instead of leaving the other holders in place.
    EXPECT_TRUE(genesis::accord_genesis_members().empty());
    const KeysDirectory d = w.directory();
    const RootingVerdict verdict = root_binding(d, "leaf", w.leaf_record.pubkey_ed25519_base64);
    ASSERT_TRUE(std::holds_alternative<Rejected>(verdict));
    // The same chain is confirmed under the fixture's seed. Its links and its accord-holder
    // terminus still pass, so the refusal can come only from the last check, against an anchor
    // that is now empty.
    EXPECT_EQ(std::get<Rejected>(verdict).rejection.kind(), "rooting_terminus_not_in_anchor");
  }
}

}  // namespace
}  // namespace fenra::federation::rooting
