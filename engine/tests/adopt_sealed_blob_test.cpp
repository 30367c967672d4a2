// The engine's adopt of one sealed blob over a real SQLite store and a scripted engine: the
// ordered checks (each refusal before the write leaves the store untouched and stops the
// steps after it), LocalOnly and Announce, and the projection of grants that arrived before
// the bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "store/sqlite/tests/blob_storage_test_store.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"
#include "store/sqlite/tests/blob/adopt_test_doubles.hpp"
#include "fenra/engine/adopt_sealed_blob.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::engine {
namespace {

namespace blob_test = store::sqlite::blob_test;
namespace adopt_test = store::sqlite::adopt_test;

// The seed is 32 bytes of 3, so repeated calls build the same key pair and no test depends on
// random keys. The id "node" is also what local_derived_key_id answers and what SetUp seeds as a
// key row, so signer, attester and stored key agree.
std::shared_ptr<const records::LocalSigner> test_signer() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(3);
  return records::LocalSigner::from_hardware(
      "node", std::nullopt,
      std::make_shared<keyring::Ed25519SoftwareSigner>(
          keyring::Ed25519SoftwareSigner::new_with_seed(seed, "node")),
      {});
}

// The engine as the procedure sees it, with each step scriptable and every call recorded.
class ScriptedEngine : public AdoptEngine {
 public:
  // Keeps a reference, so the store must outlive the engine. This lets several engines, each with
  // its own switches and call list, work over one store, as the refusal table does.
  explicit ScriptedEngine(blob_test::Store& store) : store_(store) {}
  adopt_test::AttestationDirectory directory_double;
  adopt_test::ScriptedAudience audience_double;
  std::shared_ptr<const records::LocalSigner> signer = test_signer();
  // A failing step records its name before it throws, so the step that refused is the last entry
  // in calls.
  bool sentinel_fails = false;
  bool signer_refuses = false;
  // Unlike signer_refuses, this makes announcing_signer answer null instead of throwing. The two
  // must differ: a throw stops the adopt at the signer step, while null is refused later, after
  // the provenance has been judged.
  bool no_hybrid_signer = false;
  bool key_id_fails = false;
  bool emit_fails = false;
  // Unset means that no pressure is reported. Reading it is not recorded in calls.
  std::optional<federation::audience::DiskPressureSnapshot> pressure;
  // Mutable because the overrides that record into it are const.
  mutable std::vector<std::string> calls;
  // Set by emit_holds_bytes_claim once it is past its scripted failure, so it stays 0 when no
  // claim was made.
  mutable std::uint64_t claimed_size = 0;

  // Access to the blobs and the directory is not recorded, so the expected call lists in the tests
  // leave both out.
  const federation::BlobStorage& blobs() const override { return store_.storage(); }
  const federation::FederationDirectory& directory() const override { return directory_double; }
  // Records each fetch of the resolver, not the question then asked of it. That is why "audience"
  // can stand several times in a row in an expected call list.
  const federation::audience::AudienceResolver& audience() const override {
    calls.push_back("audience");
    return audience_double;
  }
  // Throws a plain base::Error. The refusal table expects a BlobError that carries this text
  // behind "backend: V145 minter sentinel (#848): ", so the procedure has to do the wrapping.
  void resolve_minter_sentinel() const override {
    calls.push_back("sentinel");
    if (sentinel_fails) throw base::Error("no writer");
  }
  // Throws a BlobError that is already worded, and the table expects its text with nothing added.
  // The pointer returned is owned by the signer member and is valid only as long as that member
  // keeps the object.
  const records::LocalSigner* announcing_signer() const override {
    calls.push_back("signer");
    if (signer_refuses) throw federation::BlobError::backend("announcing signer: node key: gone");
    return no_hybrid_signer ? nullptr : signer.get();
  }
  // Another plain base::Error that the procedure must wrap: "key unreadable" has to come out as
  // "backend: local derived key id: key unreadable".
  std::string local_derived_key_id() const override {
    calls.push_back("key id");
    if (key_id_fails) throw base::Error("key unreadable");
    return "node";
  }
  std::optional<federation::audience::DiskPressureSnapshot> disk_pressure() const override {
    return pressure;
  }
  // Returns an empty std::function, which tests as false and throws std::bad_function_call if
  // called, so a user must check it first.
  std::function<bool(std::string_view)> own_key_test() const override { return {}; }
  // Builds a claim the store accepts without signing anything. The call is recorded first, then
  // the scripted failure is raised, and the size is noted last.
  federation::SignedHoldsBytesClaim emit_holds_bytes_claim(const federation::BlobHash& sha256, std::string attestation_id,
                                               base::Instant now, std::string attester,
                                               std::uint64_t size,
                                               const records::LocalSigner& by) const override {
    calls.push_back("emit");
    // Compares addresses, so the signer passed in must be the very object announcing_signer handed
    // out, not an equal copy.
    EXPECT_EQ(&by, signer.get());
    if (emit_fails) throw federation::BlobError::attestation_emission_failed("sign_hybrid: refused");
    claimed_size = size;
    records::Attestation a;
    a.attestation_id = std::move(attestation_id);
    // The attester is also the attested key and the scrub key: a node makes this claim about
    // itself.
    a.attesting_key_id = attester;
    a.attested_key_id = attester;
    // The type carries the first 8 hex digits of the hash, which are its first 4 bytes.
    a.attestation_type = "holds_bytes:sha256:" + base::hex_encode(sha256).substr(0, 8);
    a.asserted_at = now;
    a.attestation_envelope = base::json::parse("{\"kind\":\"holds_bytes\"}");
    // Has the length of a SHA-256 in hex but is not the digest of the envelope above. The
    // signature texts are placeholders too.
    a.original_content_hash = std::string(64, 'a');
    a.scrub_signature_classical = "sig";
    a.scrub_signature_pqc = "pqc";
    a.scrub_key_id = attester;
    a.scrub_timestamp = now;
    return federation::SignedHoldsBytesClaim{a, size};
  }

 private:
  blob_test::Store& store_;
};

// Content with an epoch and a minter. The 4 and "m-1" are what the Announce test reads back from
// the binding table as "m-1/4".
AdoptProvenance community() {
  return AdoptProvenance{
      "author", "community", std::string("c-1"), 4, federation::CryptoTier::CommunityDek, std::string("m-1")};
}
// Names the author again where community content names its community, and gives no epoch and no
// minter.
AdoptProvenance self_content() {
  return AdoptProvenance{
      "author",    "self", std::string("author"), std::nullopt, federation::CryptoTier::InvisibleEncrypted,
      std::nullopt};
}

// GoogleTest builds a new fixture for each test, so every test starts with its own store, engine
// and call list. store_ must stay declared before engine_, because engine_ is constructed from it
// and is destroyed first.
class AdoptProcedureTest : public ::testing::Test {
 protected:
  blob_test::Store store_;
  ScriptedEngine engine_{store_};
  const federation::BlobBytes envelope_ = blob_test::seal("adopted plaintext");

  void SetUp() override {
    // Stores the key row for "node", the key id under which a claim from this engine is written.
    store::sqlite::key_test::seed(store_.backend(), store::sqlite::key_test::key_record("node"));
  }
  // The table name is joined straight into the SQL, so pass fixed names as the tests here do.
  std::int64_t rows(const std::string& table) {
    return store_.count("SELECT COUNT(*) FROM " + table);
  }
};

TEST_F(AdoptProcedureTest, LocalOnlyStoresTheRowWithoutAClaim) {
  const AdoptOutcome outcome =
      adopt_sealed_blob(engine_, envelope_, self_content(), AdoptDisposition::LocalOnly);
  // The outcome holds the address of the sealed bytes, no announcement, and 0 pending wraps, since
  // no grant was waiting.
  EXPECT_EQ(outcome, (AdoptOutcome{blob_test::sha_of(envelope_), false, 0}));
  EXPECT_EQ(rows("federation_blobs"), 1);
  EXPECT_EQ(rows("federation_attestations"), 0);
  // Compares the whole trace, so it also proves that LocalOnly asks for no signer and emits no
  // claim.
  EXPECT_EQ(engine_.calls,
            (std::vector<std::string>{"sentinel", "key id", "audience", "audience", "audience"}));
}

TEST_F(AdoptProcedureTest, AnnounceStoresTheRowItsBindingAndThisNodesClaim) {
  const AdoptOutcome outcome =
      adopt_sealed_blob(engine_, envelope_, community(), AdoptDisposition::Announce);
  EXPECT_EQ(outcome.sha256, blob_test::sha_of(envelope_));  // of the ciphertext as stored
  EXPECT_TRUE(outcome.announced);
  // The claim states the size of the whole sealed envelope, not of the plaintext inside it.
  EXPECT_EQ(engine_.claimed_size, envelope_.size());
  EXPECT_EQ(store_.text("SELECT attesting_key_id FROM federation_attestations"), "node");
  // Joining the two columns in SQL lets one text read check both of them, here and for the author
  // and tier below.
  EXPECT_EQ(
      store_.text("SELECT minter_key_id || '/' || epoch FROM federation_community_blob_epoch"),
      "m-1/4");
  EXPECT_EQ(store_.text("SELECT author_key_id || '/' || crypto_tier FROM federation_blobs"),
            "author/community_dek");
}

// One row of the refusal table. The error text and the call list are both compared in full, so a
// step reached too early or too late fails the case as surely as a wrong message does.
struct RefusalCase {
  const char* name;
  std::function<void(ScriptedEngine&)> arrange;
  AdoptProvenance provenance;
  federation::BlobBytes envelope;
  AdoptDisposition disposition;
  std::string text;
  std::vector<std::string> calls;  // the steps reached
};

TEST_F(AdoptProcedureTest, EachRefusalBeforeTheWriteLeavesTheStoreUntouched) {
  const auto none = [](ScriptedEngine&) {};
  AdoptProvenance plaintext = community();
  // Differs from community() in the tier alone, so the refusal can come from nothing else.
  plaintext.tier = federation::CryptoTier::Plaintext;
  // The trace of an Announce that stops once the key id is known. A LocalOnly adopt has the same
  // steps without "signer".
  const std::vector<std::string> upto_key = {"sentinel", "signer", "key id"};
  // The binding is chosen (asking the audience whose minter speaks for the author) before the
  // provenance's own refusals.
  const std::vector<std::string> upto_binding = {"sentinel", "signer", "key id", "audience"};
  // The cases follow the order of the checks, so the call lists tend to grow down the table. A
  // change in the order of the steps shows up here first.
  const std::vector<RefusalCase> cases = {
      {"sentinel",
       [](ScriptedEngine& e) { e.sentinel_fails = true; },
       community(),
       envelope_,
       AdoptDisposition::Announce,
       "backend: V145 minter sentinel (#848): no writer",
       {"sentinel"}},
      {"signer",
       [](ScriptedEngine& e) { e.signer_refuses = true; },
       community(),
       envelope_,
       AdoptDisposition::Announce,
       "backend: announcing signer: node key: gone",
       {"sentinel", "signer"}},
      {"key id", [](ScriptedEngine& e) { e.key_id_fails = true; }, community(), envelope_,
       AdoptDisposition::Announce, "backend: local derived key id: key unreadable", upto_key},
      {"shape", none, community(), blob_test::bytes_of("not sealed at all, just text"),
       AdoptDisposition::Announce,
       "invalid argument: adopt: the bytes do not have the at-rest envelope shape (body does not "
       "carry the at-rest envelope magic prefix); an adopt stores sealed bytes verbatim and "
       "nothing else",
       upto_key},
      {"plaintext provenance", none, plaintext, envelope_, AdoptDisposition::Announce,
       "invalid argument: adopt: provenance at \"community\" declares plaintext; plaintext is "
       "put_blob's door (BLOB_REPLICATION.md \u00a76.1)",
       upto_binding},
      {"announce of self content", none, self_content(), envelope_, AdoptDisposition::Announce,
       "invalid argument: adopt: self content is structurally invisible \u2014 no holds_bytes "
       "claim is ever emitted for it (VR 5.2); adopt it LocalOnly",
       upto_binding},
      {"not party",
       [](ScriptedEngine& e) { e.audience_double.walk_answer = false; },
       community(),
       envelope_,
       AdoptDisposition::Announce,
       "not party to community content of community \"c-1\": this node holds nothing it cannot "
       "access (BLOB_REPLICATION.md \u00a74)",
       {"sentinel", "signer", "key id", "audience", "audience"}},
      {"disk pressure",
       [](ScriptedEngine& e) {
         // The first value reappears in the message as "(crit)". The case uses LocalOnly to show
         // that holding content without announcing it is refused under pressure as well.
         e.pressure = federation::audience::DiskPressureSnapshot{"crit", true};
       },
       community(),
       envelope_,
       AdoptDisposition::LocalOnly,
       "disk pressure (crit): refusing to accept federation-proxied content; local + family "
       "content is unaffected \u2014 fetch from another holder",
       {"sentinel", "key id", "audience", "audience"}},
      // Without a hybrid signer the bytes and the provenance are still judged first.
      {"no hybrid signer",
       [](ScriptedEngine& e) { e.no_hybrid_signer = true; },
       community(),
       envelope_,
       AdoptDisposition::Announce,
       "attestation emission failed: hybrid-only: announcing an adopted blob needs this node's "
       "PQC LocalSigner (FenraPersist#851 \u00a720.5); adopt it LocalOnly to hold without "
       "announcing",
       {"sentinel", "signer", "key id", "audience", "audience"}},
      {"claim signing",
       [](ScriptedEngine& e) { e.emit_fails = true; },
       community(),
       envelope_,
       AdoptDisposition::Announce,
       "attestation emission failed: sign_hybrid: refused",
       {"sentinel", "signer", "key id", "audience", "audience", "emit"}},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each case keeps switches and recorded calls from leaking into the next. The
    // store is shared on purpose: a row left by one case would also break the row counts of those
    // after it.
    ScriptedEngine engine(store_);
    c.arrange(engine);
    try {
      adopt_sealed_blob(engine, c.envelope, c.provenance, c.disposition);
      // ADD_FAILURE does not leave the test, so the checks below and the remaining cases still
      // run.
      ADD_FAILURE() << "adopted";
    } catch (const federation::BlobError& error) {
      EXPECT_EQ(error.what(), c.text);
    }
    EXPECT_EQ(engine.calls, c.calls);
    for (const char* table :
         {"federation_blobs", "federation_community_blob_epoch", "federation_attestations"}) {
      // An untouched store means no blob, no epoch binding and no claim, so a partial write is
      // caught too.
      EXPECT_EQ(rows(table), 0) << table;
    }
  }
}

TEST_F(AdoptProcedureTest, PendingGrantsAreProjectedAndAFailureThereKeepsTheBlob) {
  const federation::BlobHash address = blob_test::sha_of(envelope_);
  // Writes the pending row by hand, as if the grant had arrived before the blob. It is keyed by
  // the hash of the sealed bytes, which is how the later adopt finds it.
  store_.backend().run_writer_task([&](store::sqlite::Connection& db) {
    store::sqlite::Statement s = db.prepare_uncached(
        "INSERT INTO federation_key_grant_pending (at_rest_sha256, cohort_scope, attestation_id, "
        "signer_key_id) VALUES (?1, 'self', 'g-1', 'author')");
    s.bind_blob(1, address);
    s.run();
  });
  // The attestation named by the pending row. It grants to two recipients, r1 and r2, which gives
  // the count of 2 checked at the end.
  engine_.directory_double.attestations["g-1"] = adopt_test::content_set(
      "g-1", "author",
      adopt_test::content_envelope(base::hex_encode(address), "self", "author",
                                   {{"r1", adopt_test::kHybrid}, {"r2", adopt_test::kHybrid}}));

  // Makes the directory lookup of the grant fail. The projection comes after the blob has been
  // written, so the adopt reports an error although the blob is already stored.
  engine_.directory_double.fail = true;
  try {
    adopt_sealed_blob(engine_, envelope_, self_content(), AdoptDisposition::LocalOnly);
    // FAIL returns from the test at once, since the checks below make no sense without the error.
    FAIL() << "no error";
  } catch (const federation::BlobError& error) {
    EXPECT_STREQ(error.what(),
                 "backend: pending key_grant projection: backend: get_attestation: disk gone");
  }
  // The write is not rolled back, so the bytes need not be fetched again.
  EXPECT_EQ(rows("federation_blobs"), 1);

  // Repeating the adopt keeps the first row and retries the projection.
  engine_.directory_double.fail = false;
  const AdoptOutcome outcome =
      adopt_sealed_blob(engine_, envelope_, self_content(), AdoptDisposition::LocalOnly);
  // One wrap for each of r1 and r2.
  EXPECT_EQ(outcome.pending_wraps, 2u);
  EXPECT_EQ(rows("federation_blobs"), 1);
  // A projected grant leaves the pending table, so a further adopt would not project it again.
  EXPECT_EQ(rows("federation_key_grant_pending"), 0);
}

TEST_F(AdoptProcedureTest, AManifestChildIsAdoptedUnderItsHeldRootAndRelatedOnce) {
  // Three different plaintexts give three different addresses, so a mix-up of root, child and
  // other would show in the checks.
  const federation::BlobBytes root_envelope = blob_test::seal("root manifest", 1);
  const federation::BlobBytes child_envelope = blob_test::seal("child page", 2);
  const federation::BlobBytes other_envelope = blob_test::seal("another page", 3);
  const federation::BlobHash root = blob_test::sha_of(root_envelope);
  const federation::BlobHash child = blob_test::sha_of(child_envelope);
  const federation::BlobHash other = blob_test::sha_of(other_envelope);
  // Returns the error text, or "adopted" when nothing was thrown, so one comparison covers both
  // outcomes.
  auto refusal = [&](std::uint64_t index, const federation::BlobBytes& envelope) {
    try {
      adopt_sealed_manifest_child(engine_, root, index, envelope, community());
    } catch (const federation::BlobError& error) {
      return std::string(error.what());
    }
    return std::string("adopted");
  };

  // Before its root: refused naming the root, and nothing is adopted.
  EXPECT_EQ(refusal(0, child_envelope),
            "blob " + base::hex_encode(root) + " is not held by this substrate");
  // The root is looked up before the child's own adopt begins: not even the sentinel step was
  // reached.
  EXPECT_TRUE(engine_.calls.empty());
  EXPECT_EQ(rows("federation_blobs"), 0);

  adopt_sealed_blob(engine_, root_envelope, community(), AdoptDisposition::LocalOnly);
  // Drops the calls made for the root, so the counts below concern the child alone.
  engine_.calls.clear();
  // Adopted as a blob with LocalOnly, whatever the content: no signer, no claim.
  EXPECT_EQ(adopt_sealed_manifest_child(engine_, root, 0, child_envelope, community()), child);
  for (const char* step : {"signer", "emit"}) {
    EXPECT_EQ(std::count(engine_.calls.begin(), engine_.calls.end(), step), 0) << step;
  }
  // The same child at the same index is accepted again and returns the same address. The row
  // counts below show that the repeat added nothing.
  EXPECT_EQ(adopt_sealed_manifest_child(engine_, root, 0, child_envelope, community()), child);
  EXPECT_EQ(rows("federation_attestations"), 0);
  EXPECT_EQ(rows("federation_manifest_children"), 1);
  // One binding for the root and one for the child.
  EXPECT_EQ(rows("federation_community_blob_epoch"), 2);  // the child carries its binding

  // Another child at a recorded index, or an index past the signed range: the relation is
  // refused, the adopted child stays stored.
  EXPECT_EQ(refusal(0, other_envelope), "invalid argument: manifest " + base::hex_encode(root) +
                                            " child 0 is already recorded as " +
                                            base::hex_encode(child) + ", not " +
                                            base::hex_encode(other));
  // The index is 2^63, one more than the largest signed 64-bit value, 9223372036854775807.
  EXPECT_EQ(refusal(9223372036854775808ULL, other_envelope),
            "invalid argument: child index exceeds i64");
  // The child's adopt runs before the relation is recorded, so both refused calls left the blob in
  // place. It can then be related at the free index 1 without trouble.
  EXPECT_TRUE(store_.storage().has_blob(other));
  EXPECT_EQ(rows("federation_manifest_children"), 1);
  EXPECT_EQ(adopt_sealed_manifest_child(engine_, root, 1, other_envelope, community()), other);
  EXPECT_EQ(rows("federation_manifest_children"), 2);

  // A refusal of the child's own adopt is the call's, and relates nothing.
  engine_.audience_double.walk_answer = false;
  // Index 2 is free and in range, so the refusal must come from the adopt itself. Only the start
  // of the message is compared: rfind with position 0 yields 0 exactly when the text begins with
  // the prefix.
  EXPECT_EQ(refusal(2, blob_test::seal("a stranger's page", 4)).rfind("not party to ", 0), 0u);
  EXPECT_EQ(rows("federation_manifest_children"), 2);
}

}  // namespace
}  // namespace fenra::engine
