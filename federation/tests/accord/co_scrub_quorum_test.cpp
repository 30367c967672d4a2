// The accord co-scrub quorum over a scripted directory of five real hybrid holders: the floor by
// qualifying seats, what counts for nothing, the refusal texts in their order, the FIPS-custody
// mode against a test-made attestation root, the accord-conferred role predicate, the
// accord-admitted infrastructure member and the role admissions that rest on the quorum.
// vectors/coscrub.json (tools/vectors/gen_coscrub_vectors.py) carries the holders' co-signatures
// made by python3-nacl and @noble/post-quantum and the custody certificates made by
// python3-cryptography.

#include <gtest/gtest.h>

#include "fenra/testing/directory_doubles.hpp"

#if FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

#include <fstream>
#include <map>
#include <sstream>

#include "federation/tests/accord/custody_evidence.hpp"
#include "federation/tests/membership/quorum_test_keys.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/accord/co_scrub_quorum.hpp"
#include "fenra/federation/accord/conferred_roles.hpp"
#include "fenra/federation/accord/fips_custody.hpp"
#include "fenra/federation/admission/role_admissions.hpp"
#include "fenra/federation/founders/accord_conferred_role.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/withdrawal.hpp"

namespace fenra::federation::accord {
namespace {

using membership::test::HybridMember;
using records::FederationError;
namespace json = base::json;

// Key records by key id ("broken" fails to read), role tombstones by (role, key id), and no
// stored accord decisions.
class ScriptedDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    // Counted before the lookup can throw, so a failed read counts too. Tests reset this counter
    // to prove which checks stop before reading.
    ++reads;
    if (key_id == "broken") throw FederationError::backend("disk on fire");
    const auto it = records.find(std::string(key_id));
    if (it == records.end()) return std::nullopt;
    return it->second;
  }
  // Three outcomes: no map entry means no tombstone, an entry holding nullopt is a tombstone
  // without a successor, and an entry holding a key id is one superseded by that key. These reads
  // are not counted.
  std::optional<records::RoleWithdrawal> lookup_role_withdrawal(
      std::string_view role, std::string_view key_id) const override {
    // A key of this name can still be read as a record, so a test can reach the tombstone step and
    // fail there.
    if (key_id == "tombstone-broken") throw FederationError::backend("tombstones unreadable");
    const auto it = tombstones.find({std::string(role), std::string(key_id)});
    if (it == tombstones.end()) return std::nullopt;
    records::RoleWithdrawal tombstone;
    tombstone.role = std::string(role);
    tombstone.key_id = std::string(key_id);
    tombstone.superseded_by = it->second;
    return tombstone;
  }
  std::optional<records::CanonicalWithdrawal> lookup_canonical_withdrawal(
      std::string_view) const override {
    return std::nullopt;
  }
  // No stored accord decision withdraws anything here.
  std::vector<records::StoredAccordProposal> list_accord_proposals_by_payload(
      std::string_view) const override {
    return {};
  }

  // No key is an occurrence of another: a key bears a node by its own record alone.
  std::vector<records::IdentityOccurrenceHistoryRow> list_identity_occurrence_history_by_occurrence(
      std::string_view) const override {
    return {};
  }

  // Shares its name with the records namespace. A name before :: is looked up among namespaces and
  // types, so records::KeyRecord still resolves inside this class.
  std::map<std::string, records::KeyRecord> records;
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> tombstones;
  // Mutable because the lookups that count themselves are const.
  mutable int reads = 0;
};

const test::CustodyFixture& custody() {
  // Built on first use and then shared by the tests that need custody evidence or its root.
  static const test::CustodyFixture fixture(std::string(FENRA_TEST_DATA_DIR) +
                                            "/vectors/coscrub.json");
  return fixture;
}

// An accord seat: an accord holder whose custody evidence leads to the test's custody root.
records::KeyRecord holder_record(const HybridMember& holder) {
  records::KeyRecord record;
  record.key_id = holder.key_id();
  record.identity_type = "accord_holder";
  record.pubkey_ed25519_base64 = holder.ed25519_public_base64();
  record.pubkey_ml_dsa_65_base64 = holder.mldsa65_public_base64();
  record.attestation_evidence = custody().evidence_for(holder);
  return record;
}

// A candidate claiming `registry`, its envelope binding its subject.
records::KeyRecord candidate(const std::string& key_id = "cand",
                             const std::string& identity_type = "agent, registry") {
  // The number 99 differs from the 1 to 5 given to the holders and the 42 given to the outsider.
  const HybridMember keys(key_id, 99);
  // Borrows the key fields from the holder form; the next two statements undo what would make the
  // candidate look like an accord seat.
  records::KeyRecord record = holder_record(keys);
  record.identity_type = identity_type;
  record.attestation_evidence.reset();
  // Repeats the record's own fields, because verification first checks that the envelope binds
  // them. A test that changes a record field without changing the envelope trips that check.
  json::Object envelope;
  envelope.push_back("identity_type", json::Value(record.identity_type));
  envelope.push_back("key_id", json::Value(record.key_id));
  envelope.push_back("pubkey_ed25519_base64", json::Value(record.pubkey_ed25519_base64));
  envelope.push_back("pubkey_ml_dsa_65_base64", json::Value(*record.pubkey_ml_dsa_65_base64));
  // Must be stored before signing: the signature below is taken over record.registration_envelope.
  record.registration_envelope = json::Value(std::move(envelope));
  // The candidate scrubs itself. That adds nothing to the quorum unless its key id is also on the
  // roster, as in the self-registered holder case.
  record.scrub_key_id = key_id;
  const records::ThresholdSignature own = keys.cosign(record.registration_envelope);
  record.scrub_signature_classical = own.ed25519_signature_base64;
  record.scrub_signature_pqc = own.mldsa65_signature_base64;
  return record;
}

// Signs the envelope and nothing else, so co-signatures can be added in any order without
// disturbing earlier ones. Altering the envelope afterwards invalidates all of them.
void cosign(records::KeyRecord& record, const HybridMember& signer) {
  const records::ThresholdSignature share = signer.cosign(record.registration_envelope);
  record.additional_scrubs.push_back(
      {share.member_id, share.ed25519_signature_base64, share.mldsa65_signature_base64, {}});
}

// Five holders, h0 to h4. Index i means the same seat in holders and roster, and the directory
// holds that seat's record under the same id; the tests rely on this when they pick signers or
// erase seats.
struct Accord {
  std::vector<HybridMember> holders;
  std::vector<std::string> roster;
  ScriptedDirectory directory;
  Accord() {
    for (int i = 0; i < 5; ++i) {
      holders.emplace_back("h" + std::to_string(i), static_cast<std::uint8_t>(i + 1));
      roster.push_back(holders.back().key_id());
      directory.records.emplace(roster.back(), holder_record(holders.back()));
    }
  }
};

// The seats are accord holders whose custody holds under the test's root, and only there.
TEST(CoScrubQuorumTest, SeatsProveTheirCustodyUnderTheTestRoot) {
  const Accord accord;
  for (const std::string& seat : accord.roster) {
    SCOPED_TRACE(seat);
    const records::KeyRecord& record = accord.directory.records.at(seat);
    EXPECT_TRUE(std::holds_alternative<CustodyVerdict>(
        check_fips_custody(record, custody().root_der())));
    // check_holder_custody takes no root argument, so the seed supplies it for the life of this
    // object. It ends with the iteration, before the next seat sets its own.
    const ScopedAccordSeed seed(std::vector<std::string>{seat}, custody().root_der());
    EXPECT_NO_THROW(check_holder_custody(record));
  }
  // The record that passed in the loop is refused under a one-byte root, so the pass depended on
  // the root in force.
  const ScopedAccordSeed other_root(std::vector<std::string>{}, std::vector<std::uint8_t>{1});
  EXPECT_THROW(check_holder_custody(accord.directory.records.at("h0")), FederationError);
}

// The floor is the larger of n / 2 + 1 and the given minimum. For n = 4 that is 3 with minimum 0;
// for n = 2 it is 2, raised to 3 with minimum 3; from n = 6 the majority of 4 overtakes that
// minimum.
TEST(CoScrubQuorumTest, FloorIsAStrictMajorityRaisedToTheMinimum) {
  // Both tables are indexed by n, the number of qualifying seats, starting at zero. With no seats
  // the floor is still 1, so an empty accord cannot pass by default.
  const std::size_t default_mode[] = {1, 1, 2, 2, 3, 3, 4, 4, 5, 5};
  const std::size_t canonical_mode[] = {3, 3, 3, 3, 3, 3, 4, 4, 5, 5};
  for (std::size_t n = 0; n < 10; ++n) {
    EXPECT_EQ(co_scrub_floor(n, 0), default_mode[n]) << n;
    EXPECT_EQ(co_scrub_floor(n, 3), canonical_mode[n]) << n;
  }
}

// With q of the five seats held by this directory, the floor co-signers pass and one fewer fail.
TEST(CoScrubQuorumTest, QualifyingSeatsSetTheFloorEndToEnd) {
  for (std::size_t held = 0; held <= 5; ++held) {
    Accord accord;
    // Removes the seats from index held upwards. The roster passed in still names all five, so
    // this shows that unreadable seats lower n instead of merely failing to sign.
    for (std::size_t i = held; i < 5; ++i) accord.directory.records.erase(accord.roster[i]);
    const std::size_t floor = co_scrub_floor(held, 0);
    // With no qualifying seat the refusal says the quorum is unreachable, a different text from a
    // quorum that could be met but was not.
    if (held == 0) {
      EXPECT_EQ(verify_accord_co_scrub(accord.directory, candidate(), accord.roster),
                "accord quorum unreachable: floor 1 exceeds the 0 qualifying roster member(s)");
      continue;
    }
    records::KeyRecord short_one = candidate();
    // Adds floor - 1 co-signers. With held = 4 the floor is 3, so h0 and h1 sign; with held = 1
    // the floor is 1 and nobody does.
    for (std::size_t i = 0; i + 1 < floor; ++i) cosign(short_one, accord.holders[i]);
    // The return value is the refusal text. For held = 4 it reads (3-of-4) and 2 < threshold 3.
    EXPECT_EQ(verify_accord_co_scrub(accord.directory, short_one, accord.roster),
              "accord family m-of-n not met (" + std::to_string(floor) + "-of-" +
                  std::to_string(held) + "): insufficient distinct valid signatures: " +
                  std::to_string(floor - 1) + " < threshold " + std::to_string(floor))
        << held;
    records::KeyRecord enough = short_one;
    // The next unused holder, at index floor - 1. The floor does not exceed held for one seat or
    // more, so this seat is still in the directory.
    cosign(enough, accord.holders[floor - 1]);
    // An empty optional means the quorum is met.
    EXPECT_EQ(verify_accord_co_scrub(accord.directory, enough, accord.roster), std::nullopt)
        << held;
  }
}

TEST(CoScrubQuorumTest, OutsidersRepeatsAndHalfSignaturesCountForNothing) {
  // Of the entries built below, h0 counts once, and its repeat, the outsider, the half-signed h1
  // and the relabelled entry count for nothing, which leaves 1 valid signature against a floor of
  // 3.
  Accord accord;
  const HybridMember outsider("outsider", 42);
  accord.directory.records.emplace("outsider", holder_record(outsider));
  records::KeyRecord record = candidate();
  cosign(record, accord.holders[0]);
  cosign(record, accord.holders[0]);  // repeated: once
  cosign(record, outsider);           // held by the directory, not on the roster
  cosign(record, accord.holders[1]);
  record.additional_scrubs.back().scrub_signature_pqc.reset();  // no ML-DSA-65 half
  // A holder's signature carrying an impostor's key id is tried against the holder's pinned key.
  records::ScrubSig forged = record.additional_scrubs[2];
  // The copied entry at index 2 is the outsider's. Only the copy is relabelled, so the outsider's
  // own entry stays in the list as well.
  forged.scrub_key_id = "h2";
  record.additional_scrubs.push_back(forged);
  EXPECT_EQ(verify_accord_co_scrub(accord.directory, record, accord.roster),
            "accord family m-of-n not met (3-of-5): insufficient distinct valid signatures: 1 < "
            "threshold 3");

  // A holder whose record lacks its ML-DSA-65 key never counts either.
  records::KeyRecord three = candidate();
  // Exactly the floor for five seats, so losing any one signature breaks the quorum.
  for (int i = 0; i < 3; ++i) cosign(three, accord.holders[i]);
  EXPECT_EQ(verify_accord_co_scrub(accord.directory, three, accord.roster), std::nullopt);
  // Whether or not h2 still counts towards n, the floor stays 3, since four seats and five both
  // give 3. The refusal therefore comes from h2's signature no longer counting.
  accord.directory.records["h2"].pubkey_ml_dsa_65_base64.reset();
  EXPECT_NE(verify_accord_co_scrub(accord.directory, three, accord.roster), std::nullopt);

  // A failed first entry of a holder does not hide its later valid one.
  records::KeyRecord retried = candidate();
  cosign(retried, accord.holders[0]);
  // The candidate's own signature covers the same envelope but was made with another key, so it is
  // well formed and still fails for h0.
  retried.additional_scrubs.back().scrub_signature_classical =
      retried.scrub_signature_classical;  // someone else's bytes
  // The valid second entry lets h0 count, making h0, h1 and h3 the three that are needed.
  cosign(retried, accord.holders[0]);
  cosign(retried, accord.holders[1]);
  cosign(retried, accord.holders[3]);
  EXPECT_EQ(verify_accord_co_scrub(accord.directory, retried, accord.roster), std::nullopt);
}

TEST(CoScrubQuorumTest, RefusalsComeInTheirOrder) {
  Accord accord;
  records::KeyRecord record = candidate();
  for (int i = 0; i < 3; ++i) cosign(record, accord.holders[i]);

  // The envelope's subject binding comes before any read.
  records::KeyRecord unbound = record;
  // Differs from the envelope's "agent, registry" by a single space, which shows the binding
  // compares exact text and not the parsed list of roles.
  unbound.identity_type = "agent,registry";
  accord.directory.reads = 0;
  const auto binding = verify_accord_co_scrub(accord.directory, unbound, accord.roster);
  // Asserted, not expected, because the next check dereferences it.
  ASSERT_TRUE(binding);
  EXPECT_TRUE(binding->starts_with("the signed registration_envelope binds identity_type"))
      << *binding;
  EXPECT_EQ(accord.directory.reads, 0);

  // A failed roster read ends the check, even with the quorum already resolved before it.
  std::vector<std::string> roster = accord.roster;
  // The roster becomes h0, h1, h2, broken, h3, h4, after. The three co-signers come before the
  // broken entry, so stopping early at a met quorum would wrongly pass.
  roster.insert(roster.begin() + 3, "broken");
  roster.push_back("after");
  accord.directory.reads = 0;
  EXPECT_EQ(verify_accord_co_scrub(accord.directory, record, roster),
            "roster resolve failed for broken: backend: disk on fire");
  // Reads of h0, h1, h2 and broken; nothing after the failure is looked up.
  EXPECT_EQ(accord.directory.reads, 4);

  // The signed bytes are recomputed from the stored envelope: a changed value fails every
  // co-signature, the record's own scrub included.
  records::KeyRecord tampered = record;
  // The new member leaves the bound subject fields as they were, so the binding check passes and
  // the failure shows up in the signatures.
  tampered.registration_envelope.as_object().push_back("note", json::Value("added later"));
  EXPECT_EQ(verify_accord_co_scrub(accord.directory, tampered, accord.roster),
            "accord family m-of-n not met (3-of-5): insufficient distinct valid signatures: 0 < "
            "threshold 3");

  // A holder that registered itself counts its own registration scrub.
  records::KeyRecord self = candidate("h0");
  // The directory must hold the candidate's keys for h0, because scrubs are checked against the
  // key it has pinned. This record is no longer typed accord_holder and has no custody evidence,
  // and the default mode accepts it all the same.
  accord.directory.records["h0"] = self;
  // With h0's own scrub, these two bring the count to the floor of 3.
  cosign(self, accord.holders[1]);
  cosign(self, accord.holders[2]);
  EXPECT_EQ(verify_accord_co_scrub(accord.directory, self, accord.roster), std::nullopt);
}

TEST(CoScrubQuorumTest, ConferredRoleNeedsClaimQuorumAndNoStandingTombstone) {
  Accord accord;
  records::KeyRecord record = candidate();
  for (int i = 0; i < 3; ++i) cosign(record, accord.holders[i]);
  // The directory keeps a copy, so later changes to the record take effect only once it is stored
  // again.
  accord.directory.records["cand"] = record;
  const auto conferred = [&](std::string_view role) {
    return has_accord_conferred_role(accord.directory, "cand", role, accord.roster);
  };
  // The role is found inside the comma-separated identity_type "agent, registry".
  EXPECT_TRUE(conferred("registry"));
  EXPECT_FALSE(conferred("verify"));  // not claimed
  // A key the directory does not know reads false, unlike a failed read, which throws.
  EXPECT_FALSE(has_accord_conferred_role(accord.directory, "nobody", "registry", accord.roster));

  accord.directory.tombstones[{"registry", "cand"}] = "cand";  // superseded to itself
  EXPECT_TRUE(conferred("registry"));
  // A successor other than the key itself, or none at all, withdraws the role even though the
  // quorum still stands.
  accord.directory.tombstones[{"registry", "cand"}] = "successor";
  EXPECT_FALSE(conferred("registry"));
  accord.directory.tombstones[{"registry", "cand"}] = std::nullopt;
  EXPECT_FALSE(conferred("registry"));
  // Cleared so that the next refusal can come only from the missing co-signature.
  accord.directory.tombstones.clear();

  record.additional_scrubs.pop_back();  // two of five
  accord.directory.records["cand"] = record;
  EXPECT_FALSE(conferred("registry"));

  // Key and tombstone read failures are errors, never false.
  EXPECT_THROW(has_accord_conferred_role(accord.directory, "broken", "registry", accord.roster),
               FederationError);
  // Its record reads normally; only its tombstone lookup throws.
  records::KeyRecord tomb = candidate("tombstone-broken");
  for (int i = 0; i < 3; ++i) cosign(tomb, accord.holders[i]);
  accord.directory.records["tombstone-broken"] = tomb;
  EXPECT_THROW(
      has_accord_conferred_role(accord.directory, "tombstone-broken", "registry", accord.roster),
      FederationError);
  // The tombstone is read only for a claim that stands on its quorum: a key short of one, or
  // not claiming the role, reads false before that read could fail.
  EXPECT_FALSE(
      has_accord_conferred_role(accord.directory, "tombstone-broken", "verify", accord.roster));
  // Down to two co-signers, so the quorum fails first and the tombstone that cannot be read is not
  // reached.
  tomb.additional_scrubs.pop_back();
  accord.directory.records["tombstone-broken"] = tomb;
  EXPECT_FALSE(
      has_accord_conferred_role(accord.directory, "tombstone-broken", "registry", accord.roster));
}

// A node in an infrastructure community whose registration the accord co-scrubbed needs no
// acceptance of its own; every other member does.
TEST(CoScrubQuorumTest, AccordAdmittedInfrastructureMembers) {
  Accord accord;
  // The predicate under test takes no roster argument, so the accord's seats are put in force here
  // and must stay so for the whole test.
  const ScopedAccordSeed seats(accord.roster);
  // Registers a candidate co-signed by the first cosigners holders, h0 upwards, and stores it
  // under its own id.
  const auto registered = [&](const std::string& key_id, const std::string& identity_type,
                              int cosigners) {
    records::KeyRecord record = candidate(key_id, identity_type);
    for (int i = 0; i < cosigners; ++i) cosign(record, accord.holders[i]);
    accord.directory.records[key_id] = record;
  };
  registered("node-3", "node", 3);
  registered("node-2", "node", 2);  // short of the 3-of-5 floor
  registered("agent-3", "agent", 3);
  const auto community = [](const char* policy) {
    records::Community c;
    c.community_key_id = "infra";
    // A null policy leaves the blob unset, which stands for an ordinary community.
    if (policy != nullptr) c.policy_blob = json::parse(policy);
    return c;
  };
  // The exact lower-case value is what counts; the capitalised case in the table below is not
  // admitted.
  const records::Community infrastructure = community(R"({"cohort_subkind":"infrastructure"})");
  const base::Instant now = base::Instant::now();
  // The first row meets all the conditions: infrastructure community, node identity and a met
  // quorum. The other rows each break one of them, and a member without a record reads false
  // instead of throwing.
  const struct {
    const char* name;
    records::Community community;
    const char* member;
    bool admitted;
  } cases[] = {
      {"a co-scrubbed node", infrastructure, "node-3", true},
      {"a node short of the quorum", infrastructure, "node-2", false},
      {"an agent, co-scrubbed or not", infrastructure, "agent-3", false},
      {"a member without a record", infrastructure, "ghost", false},
      {"an ordinary community", community(nullptr), "node-3", false},
      {"a capitalised subkind", community(R"({"cohort_subkind":"Infrastructure"})"), "node-3",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(founders::is_accord_admitted_infrastructure_member(accord.directory, c.community,
                                                                 c.member, now),
              c.admitted);
  }
  accord.directory.reads = 0;
  EXPECT_FALSE(founders::is_accord_admitted_infrastructure_member(
      accord.directory, community(nullptr), "node-3", now));
  EXPECT_EQ(accord.directory.reads, 0);  // an ordinary community reads nothing
  // A record that cannot be read is an error, so a caller can tell it from a member who is simply
  // not admitted.
  EXPECT_THROW(founders::is_accord_admitted_infrastructure_member(accord.directory, infrastructure,
                                                                  "broken", now),
               FederationError);
}

TEST(CoScrubQuorumTest, RoleAdmissionsRestOnTheQuorum) {
  Accord accord;
  records::KeyRecord record = candidate();
  for (int i = 0; i < 3; ++i) cosign(record, accord.holders[i]);
  EXPECT_NO_THROW(admission::run_role_admissions(accord.directory, record, accord.roster));

  // Drops h2, leaving h0 and h1, one short of the floor of 3.
  record.additional_scrubs.pop_back();
  try {
    admission::run_role_admissions(accord.directory, record, accord.roster);
    ADD_FAILURE() << "two of five admitted";
  } catch (const FederationError& error) {
    EXPECT_EQ(error.kind_token(), "role_not_accord_conferred");
    // Searched as a substring, since the quorum's refusal is embedded in a longer message.
    EXPECT_NE(std::string(error.what())
                  .find("reason: accord family m-of-n not met (3-of-5): insufficient distinct "
                        "valid signatures: 2 < threshold 3"),
              std::string::npos)
        << error.what();
  }

  // A standing tombstone wins over a valid quorum; one naming the key itself does not.
  cosign(record, accord.holders[4]);
  // The quorum is whole again with h0, h1 and h4, so the refusal here is due to the tombstone
  // alone.
  accord.directory.tombstones[{"registry", "cand"}] = std::nullopt;
  EXPECT_THROW(admission::run_role_admissions(accord.directory, record, accord.roster),
               FederationError);
  accord.directory.tombstones[{"registry", "cand"}] = "cand";
  EXPECT_NO_THROW(admission::run_role_admissions(accord.directory, record, accord.roster));

  // `canonical` takes the custody mode: the seats' custody leads to the test's root, not to the
  // root built into the node, so no holder qualifies until the test's root stands in.
  records::KeyRecord canonical = record;
  // Added to the record's roles and not to the signed envelope, so the co-signatures stay valid.
  // The self-naming tombstone set above is still in place too.
  canonical.roles.push_back("canonical");
  try {
    admission::run_role_admissions(accord.directory, canonical, accord.roster);
    ADD_FAILURE() << "canonical admitted without custody";
  } catch (const FederationError& error) {
    // The canonical role has its own error kind, distinct from the one for an ordinary role.
    EXPECT_EQ(error.kind_token(), "canonical_role_not_accord_conferred");
    // No seat passes custody, so n is 0 and the majority of 1 is raised to the canonical minimum
    // of 3. The searched text stops at "h1:", which pins h0's full reason and the start of the
    // per-seat list.
    EXPECT_NE(std::string(error.what())
                  .find("accord quorum unreachable: floor 3 exceeds the 0 qualifying roster "
                        "member(s) (FIPS-custody-rejected: [h0: custody attestation verify "
                        "failed: the attestation chain does not lead to the custody root; h1:"),
              std::string::npos)
        << error.what();
  }
  // Under the test's root all five seats qualify, giving a floor of 3 that h0, h1 and h4 meet.
  const ScopedAccordSeed test_root(accord.roster, custody().root_der());
  EXPECT_NO_THROW(admission::run_role_admissions(accord.directory, canonical, accord.roster));
}

// ---- Independent co-signatures and the custody fixture ----

const json::Value& vectors() {
  // Parsed once and shared. If loading throws, the static stays uninitialised and the next call
  // tries again.
  static const json::Value doc = [] {
    std::ifstream in(std::string(FENRA_TEST_DATA_DIR) + "/vectors/coscrub.json", std::ios::binary);
    // A file that cannot be opened is reported by name here, not later as a parse error on empty
    // text.
    if (!in) throw std::runtime_error("cannot open vectors/coscrub.json");
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
  }();
  return doc;
}

std::string text(const json::Value& object, std::string_view name) {
  // The member must exist and hold a string; the result of find is dereferenced directly.
  return object.find(name)->as_string();
}

// The counterpart of Accord with keys, signatures and custody evidence read from the vector file
// instead of being made here.
struct VectorAccord {
  ScriptedDirectory directory;
  std::vector<std::string> roster;
  records::KeyRecord candidate;
  std::vector<std::uint8_t> root;
  VectorAccord() {
    const json::Value& doc = vectors();
    root = base::hex_decode(text(doc, "custody_root_der_hex"));
    const json::Value& envelope = *doc.find("registration_envelope");
    // The subject fields are copied from the envelope itself, so the binding check holds by
    // construction.
    candidate.key_id = text(envelope, "key_id");
    candidate.identity_type = text(envelope, "identity_type");
    candidate.pubkey_ed25519_base64 = text(envelope, "pubkey_ed25519_base64");
    candidate.pubkey_ml_dsa_65_base64 = text(envelope, "pubkey_ml_dsa_65_base64");
    candidate.registration_envelope = envelope;
    // Names itself as scrubber but is given no scrub signature, so the count rests on the
    // additional scrubs alone.
    candidate.scrub_key_id = candidate.key_id;
    for (const json::Value& h : doc.find("holders")->as_array()) {
      records::KeyRecord holder;
      holder.key_id = text(h, "key_id");
      holder.identity_type = "accord_holder";
      holder.pubkey_ed25519_base64 = text(h, "ed25519_public_key_base64");
      holder.pubkey_ml_dsa_65_base64 = text(h, "mldsa65_public_key_base64");
      holder.attestation_evidence = *h.find("attestation_evidence");
      roster.push_back(holder.key_id);
      directory.records.emplace(holder.key_id, holder);
      // Each holder adds both a roster seat and a co-signature, in file order; the tests below
      // drop co-signatures by position.
      candidate.additional_scrubs.push_back({holder.key_id,
                                             text(h, "ed25519_signature_base64"),
                                             text(h, "mldsa65_signature_base64"),
                                             {}});
    }
  }
};

TEST(CoScrubVectorsTest, IndependentCoSignaturesCountAndOurSigningMatchesThem) {
  VectorAccord accord;
  const json::Value& doc = vectors();
  const std::string bytes = json::jcs_canonical_bytes(accord.candidate.registration_envelope);
  // The canonical bytes are compared first: they are what gets signed, so a difference here would
  // explain the signature mismatches after it.
  EXPECT_EQ(base::hex_encode(
                std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
            text(doc, "canonical_bytes_hex"));
  for (const json::Value& h : doc.find("holders")->as_array()) {
    const std::vector<std::uint8_t> ed_seed = base::hex_decode(text(h, "ed25519_seed"));
    // The span has a fixed extent, so the decoded seed must be exactly kEd25519SeedBytes long.
    const crypto::Ed25519KeyPair ed = crypto::ed25519_keypair_from_seed(
        std::span<const std::uint8_t, crypto::kEd25519SeedBytes>(ed_seed.data(), ed_seed.size()));
    const crypto::MlDsa65KeyPair pq =
        crypto::mldsa65_keypair_from_seed(base::hex_decode(text(h, "ml_dsa_65_seed")));
    EXPECT_EQ(base::base64_encode(ed.public_key()), text(h, "ed25519_public_key_base64"));
    EXPECT_EQ(base::base64_encode(pq.verifying_key()), text(h, "mldsa65_public_key_base64"));
    const auto message =
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    const crypto::Ed25519Signature ed_sig = ed.sign(message);
    EXPECT_EQ(base::base64_encode(ed_sig), text(h, "ed25519_signature_base64"));
    // The ML-DSA-65 half signs the canonical bytes followed by the Ed25519 signature, which ties
    // the two halves together. Reversing this order, or leaving the signature out, would give a
    // different result.
    std::vector<std::uint8_t> bound(message.begin(), message.end());
    bound.insert(bound.end(), ed_sig.begin(), ed_sig.end());
    // Deterministic signing is what makes a byte-for-byte comparison possible; randomised ML-DSA
    // signatures differ from run to run.
    EXPECT_EQ(base::base64_encode(crypto::mldsa65_sign_deterministic(pq.signing_key(), bound)),
              text(h, "mldsa65_signature_base64"));
  }
  EXPECT_EQ(verify_accord_co_scrub(accord.directory, accord.candidate, accord.roster),
            std::nullopt);
  // Keeps the first two co-signatures. The roster is untouched, so the floor is still 3 of 5.
  accord.candidate.additional_scrubs.resize(2);
  EXPECT_EQ(verify_accord_co_scrub(accord.directory, accord.candidate, accord.roster),
            "accord family m-of-n not met (3-of-5): insufficient distinct valid signatures: 2 < "
            "threshold 3");
}

TEST(CoScrubVectorsTest, CustodyModeAgainstATestRoot) {
  VectorAccord accord;
  // Inside this test the name custody means this lambda, which hides the fixture function of the
  // same name.
  const auto custody = [&](const std::string& key_id, std::span<const std::uint8_t> root) {
    return check_fips_custody(accord.directory.records.at(key_id), root);
  };
  const auto good = custody("h0", accord.root);
  // Points into good, so good has to stay alive while the verdict is read.
  const auto* verdict = std::get_if<CustodyVerdict>(&good);
  // If the check returned a refusal, its text is printed; the streamed expression is evaluated
  // only when the assertion fails.
  ASSERT_NE(verdict, nullptr) << std::get<std::string>(good);
  EXPECT_TRUE(verdict->fips_certified);
  EXPECT_TRUE(verdict->touch_always);
  EXPECT_EQ(verdict->firmware, "5.7.2");
  EXPECT_EQ(verdict->serial, 31000000u);
  EXPECT_EQ(verdict->hardware_class, "ExternalSecureElement");

  // Both refusals come from policy and carry no "verify failed" prefix, unlike the chain, holder
  // and kind refusals below.
  EXPECT_EQ(std::get<std::string>(custody("h3", accord.root)),
            "custody attestation is not FIPS-certified (Yubico ext \u20263.10 absent)");
  EXPECT_EQ(std::get<std::string>(custody("h4", accord.root)),
            "custody attestation touch policy is not 'always' (Yubico ext \u20263.8)");
  // Without a root (this build's own state) the mode refuses and says why.
  EXPECT_EQ(std::get<std::string>(custody("h0", {})),
            "custody attestation verify failed: no hardware-token attestation root is available "
            "to walk the chain to — refusing (fail closed)");
  // Another holder's evidence does not name this holder.
  records::KeyRecord swapped = accord.directory.records.at("h1");
  // The evidence is genuine for h0 but sits on h1's record, so the refusal rests on the holder it
  // names.
  swapped.attestation_evidence = accord.directory.records.at("h0").attestation_evidence;
  EXPECT_EQ(std::get<std::string>(check_fips_custody(swapped, accord.root)),
            "custody attestation verify failed: custody attestation names holder h0, not h1");
  // Shapes the reader refuses, and the kind the verifier refuses.
  records::KeyRecord shaped = accord.directory.records.at("h0");
  // A string, a boolean and an object with only some of the expected members. All three fail while
  // being read, before any chain is walked.
  for (const json::Value& bad :
       {json::Value("text"), json::Value(true),
        json::parse(R"({"schema":"s","kind":"k","key_id":"h0","created_at":"t"})")}) {
    shaped.attestation_evidence = bad;
    EXPECT_TRUE(
        std::get<std::string>(check_fips_custody(shaped, accord.root))
            .starts_with("attestation_evidence is not a signed custody-attestation object: "));
  }
  shaped.attestation_evidence = accord.directory.records.at("h0").attestation_evidence;
  shaped.attestation_evidence->as_object().set("kind", json::Value("something_else"));
  // The unknown extra member does not make the reader refuse the object: the error that follows is
  // about the kind.
  shaped.attestation_evidence->as_object().push_back("extra", json::Value(1));
  EXPECT_EQ(std::get<std::string>(check_fips_custody(shaped, accord.root)),
            "custody attestation verify failed: custody attestation kind something_else is not "
            "accord_holder_custody_attestation");
  shaped.attestation_evidence.reset();
  EXPECT_EQ(std::get<std::string>(check_fips_custody(shaped, accord.root)),
            "no attestation_evidence on the record");

  // The canonical mode with the test root: three custodied holders must all co-sign.
  EXPECT_EQ(accord_co_scrub_quorum(accord.directory, accord.candidate, accord.roster, accord.root,
                                   3, true),
            std::nullopt);
  records::KeyRecord two = accord.candidate;
  // Removes one qualifying holder's co-signature. Those of h3 and h4 are still present but do not
  // fill the gap, since their seats do not qualify.
  two.additional_scrubs.erase(two.additional_scrubs.begin());
  EXPECT_EQ(accord_co_scrub_quorum(accord.directory, two, accord.roster, accord.root, 3, true),
            "accord family m-of-n not met (3-of-3): insufficient distinct valid signatures: 2 < "
            "threshold 3");
  // Only h0 qualifies here, so the floor of 3 cannot be reached whoever signs. The refusal lists
  // the rejected seats in roster order, each with its own custody reason.
  const std::vector<std::string> short_roster = {"h0", "h3", "h4"};
  EXPECT_EQ(accord_co_scrub_quorum(accord.directory, accord.candidate, short_roster, accord.root, 3,
                                   true),
            "accord quorum unreachable: floor 3 exceeds the 1 qualifying roster member(s) "
            "(FIPS-custody-rejected: [h3: custody attestation is not FIPS-certified (Yubico ext "
            "\u20263.10 absent); h4: custody attestation touch policy is not 'always' (Yubico ext "
            "\u20263.8)])");
}

}  // namespace
}  // namespace fenra::federation::accord

#endif  // FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE
