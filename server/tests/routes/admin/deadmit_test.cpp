// De-admission per target. The corpus's revocation door runs the directory's own binding, bound
// and hybrid-signature checks on every write and then the authority rule over the state a case
// sets; one case hands key records and writes to a real in-memory directory instead. Written
// revocations are signed by the node's real hybrid identity and bound to their subject; refusals
// of the door, failures inside the node and refusals before the per-key loop each answer in
// their own form, with nothing written for the key they concern.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "routes/admin/deadmit.hpp"
#include "routes/admin/gate.hpp"
#include "server/tests/routes/admin/corpus_fixture.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/federation/admission/revocation_admission.hpp"
#include "fenra/federation/crossing/attestation_hybrid.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hybrid_signature.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/key_registration.hpp"
#include "fenra/records/revocation.hpp"
#include "fenra/store/memory/backend.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"
#include "server/tests/registered_key.hpp"
#include "test_signers.hpp"

namespace fenra::server::routes::admin {
namespace {

namespace json = base::json;
namespace fe = records::federation_error;
using records::FederationError;

// The record's id is the caller's choice and is not derived from the key, so two ids can carry the
// same public keys. The own-key refusal case depends on this.
records::KeyRecord key_record(const std::string& key_id, const engine::test::Identity& id) {
  records::KeyRecord record;
  record.key_id = key_id;
  const keyring::Bytes classical = id.classical->public_key();
  record.pubkey_ed25519_base64 = base::base64_encode(classical);
  record.pubkey_ml_dsa_65_base64 = id.local->local_pqc_public_key_b64();
  record.algorithm = "hybrid";
  record.identity_type = "node";
  return record;
}

// Hex digest of the raw Ed25519 public key, the form in which a revocation names its subject. The
// door compares it to tell whether a revoker is revoking its own key.
std::string digest_of(const records::KeyRecord& record) {
  return base::hex_encode(records::ed25519_pubkey_sha256(record.pubkey_ed25519_base64));
}

// The admin corpus with key records and a revocation door. The door checks what every store
// checks of the record itself; authority follows the rule the stores apply, over this corpus's
// state: the revoker's own key passes, then a node without identity is refused, then one
// without the `slash` conferral.
class RevocationCorpus : public test::LedgerDirectory {
 public:
  // Records by key id. An id absent here falls through to the base directory's lookup, so erasing
  // an entry is how a case makes a key unknown.
  std::map<std::string, records::KeyRecord> keys;
  // Empty means this directory has no identity of its own, and the door then refuses any
  // revocation whose subject is not the revoker's own key.
  std::optional<std::string> node_key;
  bool slash_conferred = true;
  // Thrown on lookups of ids that start with "k-", which covers the targets "k-a" and "k-b". Ids
  // without that prefix are still answered.
  std::optional<FederationError> lookup_failure;
  // Thrown by the door ahead of its checks, so it stands for a store that fails whatever the
  // record holds.
  std::optional<FederationError> write_failure;
  // Revocations that passed the door, in the order they were written. With `real` set nothing is
  // added here, because the write goes to that directory instead.
  std::vector<records::Revocation> stored;
  // When set, key records and revocations are this directory's: its own door decides.
  std::shared_ptr<const fenra::federation::FederationDirectory> real;

  // Sources are tried in order: the real directory for ids other than the owner's, then the
  // injected failure, then `keys`, then the base directory. The owner stays with the corpus even
  // when `real` is set, so the owner's key need not be registered there.
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    if (real && key_id != owner) return real->lookup_public_key(key_id);
    if (lookup_failure && key_id.starts_with("k-")) throw *lookup_failure;
    if (auto it = keys.find(std::string(key_id)); it != keys.end()) return it->second;
    return LedgerDirectory::lookup_public_key(key_id);
  }
  std::optional<std::string> node_key_id() const override { return node_key; }

  // The checks run in a fixed order: envelope binding, time bound, hybrid signature, then
  // authority. A record with a bad signature therefore throws before the authority rule is asked,
  // and a record is stored after all of them have passed.
  void put_revocation(const records::SignedRevocation& offered) const override {
    if (real) return real->put_revocation(offered);
    if (write_failure) throw *write_failure;
    const records::Revocation& r = offered.revocation;
    fenra::federation::admission::check_revocation_envelope_binding(r);
    fenra::federation::admission::check_revocation_bound(r);
    // A view into the offered record's own string, which outlives this call. It stays empty when
    // the record carries no post-quantum signature, leaving that case to the verifier.
    std::optional<std::string_view> pqc;
    if (r.scrub_signature_pqc) pqc = *r.scrub_signature_pqc;
    // The verifier is given this directory to find the revoker's key, so `keys` must hold a record
    // under the revoking key id that matches the real signer. It returns the content hash, which
    // must equal the one the record claims.
    const std::string hash = fenra::federation::crossing::verify_attestation_hybrid(
        *this, r.revoking_key_id, r.revocation_envelope, r.scrub_signature_classical, pqc);
    EXPECT_EQ(hash, r.original_content_hash);
    const auto revoker = lookup_public_key(r.revoking_key_id);
    // Ownership is judged by key digest and not by key id. A target under another id whose Ed25519
    // key equals the revoker's counts as the revoker's own key and skips both refusals below.
    if (!revoker || digest_of(*revoker) != r.revoked_key_sha256_ed25519_raw) {
      if (!node_key) {
        throw FederationError(fe::NodeIdentityUnset{"check_revocation_authority", "slash"});
      }
      if (!slash_conferred) {
        throw FederationError(fe::DelegatedScopeUnauthorized{
            r.revoking_key_id, r.revoked_key_sha256_ed25519_raw, "slash"});
      }
    }
    // The interface is const, so the fixture casts it away to record the write. This is well
    // defined because the corpus is created as a non-const object.
    const_cast<RevocationCorpus*>(this)->stored.push_back(r);
  }
};

// Wires an owner-bound node, a signing identity and the corpus so that a plain commit() succeeds
// for both targets. Each case then breaks one part of that arrangement.
class Deadmit : public ::testing::Test {
 public:  // the case table's arrangements edit the fixture
  Deadmit() {
    sqlite_ = store::sqlite::open("sqlite::memory:", true);
    corpus_ = std::make_shared<RevocationCorpus>();
    certs_ = test::owner_cert_store(sqlite_, corpus_);
    // This also fills the corpus with the evidence rows by "k-a" and "k-b". The act's targets are
    // the keys that attested the selected rows, not the "subject" those rows are about.
    node_ = test::slash_delegated_node(corpus_, certs_);
    self_ = engine::test::make_identity("deadmit-node", 7);
    services_.local_signer = self_.local;
    services_.classical_signer = self_.classical;
    // The acting key id is derived from the classical signer, so the node's record has to be filed
    // under exactly this id. Under another id the door would not find the key that signed.
    revoker_ = records::federation_key_id_of(self_.classical);
    corpus_->node_key = revoker_;
    corpus_->keys[revoker_] = key_record(revoker_, self_);
    corpus_->keys["k-a"] = key_record("k-a", engine::test::make_identity("deadmit-a", 21));
    corpus_->keys["k-b"] = key_record("k-b", engine::test::make_identity("deadmit-b", 22));
    // Built after both signers are in place, because it takes its signing ability from these
    // services.
    signing_ = deadmit_node_of(services_);
  }

  // The owner's commit of `selection` at its current hash with the members of `head` first.
  http::Request commit(std::string_view selection = R"({"attestation_type":"holds_bytes"})",
                       json::Object head = {}) const {
    // The selection hash is computed from the corpus as it stands at this moment. Evidence has to
    // be added before the call, or the commit would carry the hash of an older selection.
    return test::owner_commit(*corpus_, json::parse(selection), std::move(head));
  }

  // "<target> <outcome>" then the reason, the note id and the error of an unwritten row.
  std::vector<std::string> rows_of(const http::Response& response) const {
    // A reply other than 200 has no results to read, so it is reported with its body and yields an
    // empty list. The caller's comparison then fails too, without a null dereference here.
    std::vector<std::string> out;
    if (response.status != 200) {
      ADD_FAILURE() << response.status << " " << response.body;
      return out;
    }
    const json::Value reply = json::parse(response.body);
    for (const auto& row : reply.find("results")->as_array()) {
      std::string line =
          row.find("target_key_id")->as_string() + " " + row.find("outcome")->as_string();
      // The reply carries a reason just for rows that were not written. A written row flattens to
      // "k-a revoked", and a failed one to "k-a error federation_backend
      // admin.deadmit.failed.substrate backend: disk full".
      if (const json::Value* reason = row.find("reason")) {
        line += " " + reason->as_string() + " " + row.find("message")->find("id")->as_string() +
                " " + row.find("error")->as_string();
      }
      out.push_back(line);
    }
    return out;
  }

  std::shared_ptr<store::sqlite::SqliteBackend> sqlite_;
  std::shared_ptr<RevocationCorpus> corpus_;
  std::shared_ptr<node::sign_in::WaCertStore> certs_;
  AdminNode node_;
  engine::test::Identity self_;
  engine::EngineServices services_;
  std::string revoker_;
  DeadmitNode signing_;
};

// Accepts the 36-character lower-case form. Index 14 opens the third group, after 8 digits, a
// dash, 4 digits and a dash, and that is where version 4 shows.
bool uuid_v4(const std::string& id) {
  if (id.size() != 36 || id[14] != '4') return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The comparison works both ways: a missing dash at 8, 13, 18 or 23 fails, and so does a dash
    // anywhere else.
    if (dash != (id[i] == '-')) return false;
    if (!dash && !((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) return false;
  }
  return true;
}

TEST_F(Deadmit, EachTargetGetsOneSignedRevocationBoundToItsSubjectAndOneEvent) {
  // The capture has to exist before the act runs, since the log line is written during it.
  base::log::Capture capture;
  const http::Response response =
      deadmit_act(commit(R"({"attestation_type":"holds_bytes"})",
                         json::Object{{"after", json::Value("2026-01-02T03:04:05.123456789Z")}}),
                  node_, signing_);
  // The corpus lists newest first, so the row by "k-b" comes before the one by "k-a". Getting
  // "k-a" first shows that the results do not simply follow the listing.
  EXPECT_EQ(rows_of(response), (std::vector<std::string>{"k-a revoked", "k-b revoked"}));
  const json::Value reply = json::parse(response.body);
  EXPECT_EQ(reply.find("op")->as_string(), "de_admission");
  EXPECT_EQ(json::write_compact(*reply.find("tier")), "4");
  EXPECT_EQ(reply.find("required_scope")->as_string(), "slash");
  EXPECT_EQ(reply.find("source_locale")->as_string(), "en");
  EXPECT_EQ(reply.find("enforcement")->find("id")->as_string(), "admin.enforcement.deadmit");
  // The reply names the bound as sent; the records carry it cut to milliseconds.
  EXPECT_EQ(reply.find("revoked_after")->as_string(), "2026-01-02T03:04:05.123456789+00:00");
  // The time was sent beside the selection and not inside it, so the two bounds are reported
  // separately and the selection's own stays null.
  EXPECT_TRUE(reply.find("selection_after")->is_null());
  std::vector<std::string> members;
  for (const auto& [name, value] : reply.as_object()) members.push_back(name);
  // The reply's members must come out in name order, which a client comparing raw text would
  // notice if it changed.
  EXPECT_TRUE(std::is_sorted(members.begin(), members.end()));

  // A fatal assertion, because the references below index into this list.
  ASSERT_EQ(corpus_->stored.size(), 2u);
  const records::Revocation& a = corpus_->stored[0];
  const records::Revocation& b = corpus_->stored[1];
  EXPECT_EQ(a.revoked_key_id, "k-a");
  EXPECT_EQ(b.revoked_key_id, "k-b");
  EXPECT_EQ(a.revoked_key_sha256_ed25519_raw, digest_of(corpus_->keys["k-a"]));
  EXPECT_EQ(a.revoking_key_id, revoker_);
  EXPECT_EQ(a.scrub_key_id, revoker_);
  EXPECT_EQ(a.reason, "abuse");
  EXPECT_EQ(a.observed_region, "us");
  // The record is offered without a row hash. This corpus stores it as offered, while a real
  // directory fills the hash in, as the next test checks.
  EXPECT_TRUE(a.persist_row_hash.empty());
  EXPECT_TRUE(uuid_v4(a.revocation_id)) << a.revocation_id;
  EXPECT_NE(a.revocation_id, b.revocation_id);
  // One instant for the request, cut to whole milliseconds.
  EXPECT_EQ(a.revoked_at.nanos % 1'000'000, 0u);
  // Both records are compared with the first one's time, so a clock read once per target would
  // show up as a difference in the second record.
  for (const records::Revocation* r : {&a, &b}) {
    EXPECT_EQ(r->revoked_at, a.revoked_at);
    EXPECT_EQ(r->effective_at, a.revoked_at);
    EXPECT_EQ(r->scrub_timestamp, a.revoked_at);
    EXPECT_EQ(r->pqc_completed_at, a.revoked_at);
    EXPECT_EQ(r->revoked_after, base::parse_rfc3339("2026-01-02T03:04:05.123Z"));
  }
  EXPECT_EQ(a.revocation_envelope.find("revoked_after")->as_string(),
            "2026-01-02T03:04:05.123+00:00");
  EXPECT_EQ(a.revocation_envelope.find("delegation_id")->as_string(), "del-slash");
  EXPECT_EQ(a.revocation_envelope.find("reason")->as_string(), "abuse");
  // Pins the size of the signed envelope with a bound present. A member added or dropped changes
  // what is signed and has to be a deliberate change here.
  EXPECT_EQ(a.revocation_envelope.as_object().size(), 10u);

  const auto& results = reply.find("results")->as_array();
  ASSERT_EQ(corpus_->ledger.size(), 2u);
  // Results, stored records and ledger events share one order, so the same index must name the
  // same revocation in all three.
  for (std::size_t i = 0; i < 2; ++i) {
    const records::HardCaseEvent& event = corpus_->ledger[i];
    EXPECT_EQ(event.kind, "admin_action:de_admission");
    EXPECT_EQ(results[i].find("event_id")->as_string(), event.event_id);
    EXPECT_EQ(results[i].find("revocation_id")->as_string(), corpus_->stored[i].revocation_id);
    EXPECT_EQ(event.detail.find("revocation_id")->as_string(), corpus_->stored[i].revocation_id);
    // The event keeps the bound at the precision it was sent in, ending .123456789, while the
    // signed envelope above ends in .123.
    EXPECT_EQ(event.detail.find("revoked_after")->as_string(),
              "2026-01-02T03:04:05.123456789+00:00");
    EXPECT_NE(event.detail.find("selection_hash"), nullptr);
  }
  const std::vector<std::string> lines = capture.lines();
  // One line for the whole request, however many targets it has; the target count is at the end of
  // that line.
  ASSERT_EQ(lines.size(), 1u);
  // The line is cut where the selection hash begins, so the expected text does not depend on the
  // hash value. What follows the hash is checked by the suffix below.
  EXPECT_EQ(lines[0].substr(0, lines[0].find(" selection_hash=")),
            "WARN fenra_server::admin_ops: graded admin op committed op=de_admission tier=4 "
            "bounded=true delegation_id=del-slash reason=abuse");
  EXPECT_TRUE(lines[0].ends_with(" targets=2")) << lines[0];
}

// A real directory's door (every check the stores run, the anti-rollback latch and the row hash
// included): the node's own key needs no conferral; any other needs this node's identity first.
TEST_F(Deadmit, ARealDirectorysDoorAdmitsTheNodesOwnKeyAndRefusesAnotherWithoutNodeIdentity) {
  auto real =
      store::memory::MemoryDirectory::create(std::make_shared<store::memory::MemoryBackend>());
  // Registration must yield the same id the act derives from its signer. Otherwise the real door
  // would look for the revoker under an id it does not hold.
  ASSERT_EQ(test::register_key(real, self_, "node"), revoker_);
  const std::string other =
      test::register_key(real, engine::test::make_identity("deadmit-other", 23), "node");
  // From here key lookups and writes go to the real directory, but the corpus still supplies the
  // evidence, the delegations and its own node key id. No node identity is set on the real
  // directory, which is what the second row's refusal comes from.
  corpus_->real = real;
  for (const std::string& by : {revoker_, other}) {
    // The separate dimension keeps "k-a" and "k-b" out of the selection, since the real directory
    // holds no records for them. The returned reference is used at once because the next added row
    // may move the list.
    corpus_->evidence("ev-" + by, by).attestation_envelope =
        json::Object{{"dimension", json::Value("door:v1")}};
  }
  const std::string selection = R"({"dimension_exact":"door:v1"})";
  const http::Response response = deadmit_act(commit(selection), node_, signing_);
  std::vector<std::string> rows = rows_of(response);
  ASSERT_EQ(rows.size(), 2u);
  // Sorted so that the check depends on the ids and not on the order of the act. The expectations
  // below hold as long as the node's own id sorts ahead of the other one.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows[0], revoker_ + " revoked");
  EXPECT_TRUE(rows[1].starts_with(other + " error federation_node_identity_unset "
                                          "admin.deadmit.refused.node_identity_unset "))
      << rows[1];

  // Asks by subject digest, the way a verifier would look up whether a key is revoked, so this
  // also proves that the digest in the record was the right one.
  const std::vector<records::Revocation> held =
      real->revocations_for_subject(digest_of(corpus_->keys[revoker_]));
  ASSERT_EQ(held.size(), 1u);
  std::string id;
  const json::Value reply = json::parse(response.body);
  for (const auto& row : reply.find("results")->as_array()) {
    if (row.find("target_key_id")->as_string() == revoker_) {
      id = row.find("revocation_id")->as_string();
    }
  }
  EXPECT_EQ(held[0].revocation_id, id);
  EXPECT_FALSE(held[0].persist_row_hash.empty());
}

TEST_F(Deadmit, TheBoundIsTheRequestsAfterElseTheSelectionsElseNone) {
  // An absent `after` and an explicit null are different inputs here: nullopt leaves the member
  // out of the body, and a null value sends it. In the first case the null falls back to the
  // selection's time; in the second the request's 13 November wins over the selection's 14
  // November. The evidence is asserted at 1,700,000,500 seconds, or 2023-11-14T22:21:40Z, which is
  // later than both bounds.
  const struct {
    const char* selection;
    std::optional<json::Value> after;
    const char* bound;  // the reply's revoked_after; null: unbounded
    std::size_t targets;
  } cases[] = {
      {R"({"attestation_type":"holds_bytes","after":"2023-11-14T00:00:00.5Z"})", json::Value(),
       "2023-11-14T00:00:00.500+00:00", 2},
      {R"({"attestation_type":"holds_bytes","after":"2023-11-14T00:00:00Z"})",
       json::Value("2023-11-13T00:00:00Z"), "2023-11-13T00:00:00+00:00", 2},
      {R"({"attestation_type":"holds_bytes"})", std::nullopt, nullptr, 2},
      {R"({"attestation_type":"none"})", std::nullopt, nullptr, 0},
  };
  for (const auto& c : cases) {
    // The corpus is shared by all the cases, so without this the second one would count four
    // records and not two.
    corpus_->stored.clear();
    json::Object head;
    if (c.after) head.push_back("after", *c.after);
    // A fresh capture per case, so that exactly one line can be required even though four acts
    // run.
    base::log::Capture capture;
    const json::Value reply =
        json::parse(deadmit_act(commit(c.selection, head), node_, signing_).body);
    ASSERT_EQ(corpus_->stored.size(), c.targets) << c.selection;
    EXPECT_EQ(reply.find("results")->as_array().size(), c.targets);
    const json::Value* shown = reply.find("revoked_after");
    const std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" targets=" + std::to_string(c.targets))) << lines[0];
    // Unbounded shows in four places: null in the reply, bounded=false in the log, no time on the
    // record, and no member at all in the envelope. The signed envelope leaves the member out and
    // does not write a null.
    if (c.bound == nullptr) {
      EXPECT_TRUE(shown->is_null()) << c.selection;
      EXPECT_NE(lines[0].find(" bounded=false "), std::string::npos) << lines[0];
      for (const auto& r : corpus_->stored) {
        EXPECT_FALSE(r.revoked_after);
        EXPECT_EQ(r.revocation_envelope.find("revoked_after"), nullptr);
      }
      // The checks after this read the bound as a string, which a null reply member cannot give.
      continue;
    }
    EXPECT_EQ(shown->as_string(), c.bound) << c.selection;
    EXPECT_NE(lines[0].find(" bounded=true "), std::string::npos) << lines[0];
    for (const auto& r : corpus_->stored) {
      // Half a second sent as ".5Z" comes back as ".500+00:00", and a whole second has no
      // fraction. The record must hold the same instant as that text, and the envelope the same
      // text.
      EXPECT_EQ(r.revoked_after, base::parse_rfc3339(c.bound));
      EXPECT_EQ(r.revocation_envelope.find("revoked_after")->as_string(), c.bound);
    }
  }
}

TEST_F(Deadmit, RefusalsAndLocalFailuresAreRowsOfTheirOwnAndWriteNothingForTheirKey) {
  // Failures inside the node share this reason and note id. What follows them names the step that
  // failed, then the cause.
  const std::string note_local = "deadmit_local_failure admin.deadmit.failed.local ";
  // Each case changes one thing in the fixture and lists the rows expected for both targets. A
  // missing slash conferral is the outcome "refused"; the other unwritten rows are "error". For
  // the malformed key, "AAAA" is four base64 characters and decodes to 3 bytes, hence "3 bytes,
  // not 32".
  const struct {
    const char* name;
    std::function<void(Deadmit&)> arrange;
    std::vector<std::string> rows;
  } cases[] = {
      {"no node identity",
       [](Deadmit& t) { t.corpus_->node_key.reset(); },
       {"k-a error federation_node_identity_unset admin.deadmit.refused.node_identity_unset "
        "check_revocation_authority must re-derive authority against this node's own trust "
        "root, but this directory has no node identity \u2014 call set_node_key_id() (needed "
        "for: slash)",
        "k-b error federation_node_identity_unset admin.deadmit.refused.node_identity_unset "
        "check_revocation_authority must re-derive authority against this node's own trust "
        "root, but this directory has no node identity \u2014 call set_node_key_id() (needed "
        "for: slash)"}},
      {"no slash conferral; k-b is this node's own key",
       [](Deadmit& t) {
         t.corpus_->slash_conferred = false;
         // "k-b" gets the node's own public keys under its own id. Its digest then equals the
         // revoker's, so the door passes it without a conferral, while "k-a" has a different
         // digest and is refused.
         records::KeyRecord own_key = t.corpus_->keys[t.revoker_];
         own_key.key_id = "k-b";
         t.corpus_->keys["k-b"] = own_key;
       },
       {"k-a refused federation_delegated_scope_unauthorized admin.deadmit.refused.no_slash_grant",
        "k-b revoked"}},
      {"k-b not held",
       [](Deadmit& t) { t.corpus_->keys.erase("k-b"); },
       {"k-a revoked", "k-b error " + note_local +
                           "digest the revoked key: k-b is not held here \u2014 its subject "
                           "digest is unknown"}},
      {"k-a's key is not 32 bytes",
       [](Deadmit& t) { t.corpus_->keys["k-a"].pubkey_ed25519_base64 = "AAAA"; },
       {"k-a error " + note_local + "digest the revoked key: ed25519 pubkey is 3 bytes, not 32",
        "k-b revoked"}},
      {"the key lookup fails",
       [](Deadmit& t) { t.corpus_->lookup_failure = FederationError::backend("keys unreadable"); },
       {"k-a error " + note_local + "lookup the revoked key: backend: keys unreadable",
        "k-b error " + note_local + "lookup the revoked key: backend: keys unreadable"}},
      {"the signer fails",
       [](Deadmit& t) {
         // Throws in place of signing. The key lookup has already succeeded by then, so the rows
         // must name the signing step and not the lookup.
         t.signing_.sign_hybrid = [](std::string_view) -> records::HybridSignature {
           throw std::runtime_error("PQC sign: device gone");
         };
       },
       {"k-a error " + note_local + "hybrid-sign revocation: PQC sign: device gone",
        "k-b error " + note_local + "hybrid-sign revocation: PQC sign: device gone"}},
      {"no signer at all",
       [](Deadmit& t) { t.signing_ = DeadmitNode{}; },
       {"k-a error " + note_local + "derive acting key_id: this process holds no federation signer",
        "k-b error " + note_local +
            "derive acting key_id: this process holds no federation signer"}},
      {"the write fails",
       [](Deadmit& t) { t.corpus_->write_failure = FederationError::backend("disk full"); },
       {"k-a error federation_backend admin.deadmit.failed.substrate backend: disk full",
        "k-b error federation_backend admin.deadmit.failed.substrate backend: disk full"}},
  };
  for (const auto& c : cases) {
    Deadmit& t = *this;
    // The signing node and the key map are copied before the case edits them, as they cannot be
    // rebuilt from a constant. The other settings are put back to known values at the end of the
    // loop.
    const DeadmitNode signing = signing_;
    const auto keys = corpus_->keys;
    // The arrangement runs before the commit is built, so the act sees the changed fixture from
    // its start.
    c.arrange(t);
    corpus_->stored.clear();
    corpus_->ledger.clear();
    std::vector<std::string> rows = rows_of(deadmit_act(commit(), node_, signing_));
    // The refusal's own text names the revoker and the subject digest; its start is enough.
    for (std::string& row : rows) {
      if (row.find("no_slash_grant") != std::string::npos) {
        // The searched word has 14 characters, so the cut keeps the row up to the end of the note
        // id and drops the variable text after it.
        row = row.substr(0, row.find("no_slash_grant") + 14);
      }
    }
    EXPECT_EQ(rows, c.rows) << c.name;
    std::size_t revoked = 0;
    // Each expected row ending in " revoked" adds one, so the table also gives the number of
    // writes. With "k-b" not held that is one record and one event; when the signer fails it is
    // none of either.
    for (const std::string& row : c.rows) revoked += row.ends_with(" revoked");
    EXPECT_EQ(corpus_->stored.size(), revoked) << c.name;
    EXPECT_EQ(corpus_->ledger.size(), revoked) << c.name;
    // Back to the fixture's state for the next case.
    corpus_->keys = keys;
    corpus_->node_key = revoker_;
    corpus_->slash_conferred = true;
    corpus_->lookup_failure.reset();
    corpus_->write_failure.reset();
    signing_ = signing;
  }
}

TEST_F(Deadmit, GateParseAndValidationAnswerBeforeAnyKeyIsTouched) {
  // Starts from a valid signed-in commit and replaces the body alone, so a refusal can be put down
  // to the body.
  const auto with_body = [this](std::string body) {
    http::Request request = commit();
    request.body = std::move(body);
    return request;
  };
  // Changes a single member of an otherwise valid commit and keeps the rest, including the
  // matching selection hash unless that is the member being edited.
  const auto edited = [this](std::string_view name, json::Value value) {
    http::Request request = commit();
    json::Value body = json::parse(request.body);
    body.as_object().set(std::string(name), std::move(value));
    request.body = json::write_compact(body);
    return request;
  };
  // Both the session and the body are wrong. The expected 401 shows that the session is checked
  // before the body is parsed; the other order would answer 400.
  http::Request anonymous = with_body("not json");
  anonymous.headers.clear();
  http::Request twice = commit();
  // Spliced in as text right after the opening brace, giving
  // {"after":null,"after":"2026-01-01T00:00:00Z", and then the usual members. The repeat is
  // refused even though the first value is null.
  twice.body.insert(1, R"("after":null,"after":"2026-01-01T00:00:00Z",)");
  const struct {
    const char* name;
    http::Request request;
    int status;
    const char* message_id;
    const char* text;  // a fragment of the message's text
  } cases[] = {
      {"no session, body unread", anonymous, 401, "admin.refusal.session_absent", "No session"},
      {"after twice", twice, 400, "admin.refusal.bad_request", "duplicate field `after`"},
      {"an array body", with_body(R"([{"attestation_type":"holds_bytes"},"h","del-slash","r"])"),
       400, "admin.refusal.bad_request", "expected struct DeadmitRequest"},
      {"after not a time", edited("after", json::Value("yesterday")), 400,
       "admin.refusal.bad_request", "invalid RFC 3339 timestamp for `after`"},
      {"after a number", edited("after", json::Value(json::Number{"7"})), 400,
       "admin.refusal.bad_request", "The request body could not be parsed: invalid type"},
      {"no reason", edited("reason", json::Value(" ")), 400, "admin.refusal.reason_absent",
       "reason is required"},
      {"stale hash", edited("selection_hash", json::Value("00")), 409,
       "admin.refusal.preview_hash_mismatch", "What you previewed"},
      {"unknown delegation", edited("delegation_id", json::Value("del-none")), 403,
       "admin.refusal.authority_unresolved", "not a row this node holds"},
  };
  int signed_count = 0;
  // The counter is what proves the signer was not reached. An exception alone would not, because
  // the act turns a signer's failure into a row of a normal reply.
  signing_.sign_hybrid = [&signed_count](std::string_view) -> records::HybridSignature {
    ++signed_count;
    throw std::runtime_error("never reached");
  };
  for (const auto& c : cases) {
    const http::Response response = deadmit_act(c.request, node_, signing_);
    EXPECT_EQ(response.status, c.status) << c.name << ": " << response.body;
    const json::Value reply = json::parse(response.body);
    EXPECT_EQ(reply.find("message")->find("id")->as_string(), c.message_id) << c.name;
    EXPECT_NE(reply.find("message")->find("text")->as_string().find(c.text), std::string::npos)
        << c.name << ": " << response.body;
  }
  // Checked once after the loop, so a signature, a record or an event left by any of the cases
  // fails the test.
  EXPECT_EQ(signed_count, 0);
  EXPECT_TRUE(corpus_->stored.empty());
  EXPECT_TRUE(corpus_->ledger.empty());
}

}  // namespace
}  // namespace fenra::server::routes::admin
