// Descent over HTTP through its route: the quorum of two distinct roots that lets it run, the
// evictions it asks for (one shared instant, targets in order, a failure kept to its target), the
// hard case recorded per target, the bounded selection that evicts nothing, the refusals that
// evict and record nothing, and the reply's fixed notes. The engine's actor eviction is a
// corpus of blob and claim counts per key that the seam sheds.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "routes/admin/descend.hpp"
#include "routes/admin/gate.hpp"
#include "server/tests/routes/admin/corpus_fixture.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/federation/blob/holds_bytes.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/server/http/router.hpp"
#include "test_signers.hpp"

namespace fenra::server::routes::admin {
namespace {

namespace json = base::json;

using test::kNode;

using fenra::federation::BlobBytes;
using fenra::federation::BlobHash;

// The ledger, whose recording fails for the keys named.
class Corpus : public test::LedgerDirectory {
 public:
  // Keys whose event cannot be written. The failure comes before the base class stores anything,
  // so such an event leaves no trace in the ledger.
  std::set<std::string> unrecordable;
  void record_hard_case(const records::HardCaseEvent& event) const override {
    // An event without a target key is passed on, since there is no key to match against the set.
    if (event.target_key_id && unrecordable.contains(*event.target_key_id)) {
      throw std::runtime_error("hard_case_events: disk I/O error");
    }
    LedgerDirectory::record_hard_case(event);
  }
};

// What this node holds on each key's behalf: blob rows and custody claims.
struct Held {
  std::uint64_t blobs = 0;
  std::uint64_t claims = 0;
  // Lets whole maps of holdings be compared in one assertion, which also catches a change to a key
  // that should have been left alone.
  bool operator==(const Held&) const = default;
};

// Puts the descent route over a node with three targets, and replaces the engine's eviction with a
// function that empties an entry of a map. Tests steer it through the failing keys and read back
// the calls, instants and remaining holdings.
class Descend : public ::testing::Test {
 protected:
  Descend() {
    sqlite_ = store::sqlite::open("sqlite::memory:", true);
    corpus_ = std::make_shared<Corpus>();
    certs_ = test::owner_cert_store(sqlite_, corpus_);
    node_ = test::slash_delegated_node(corpus_, certs_);
    // A second root's slash delegation, and a second one from the first root.
    corpus_->delegate("issuer-2", kNode, "slash").attestation_id = "del-slash-2";
    // Together with "del-slash" this makes three delegations from two roots. "del-slash" and
    // "del-slash-b" both come from "issuer", so that pair counts as one root, and "del-slash-2"
    // supplies the second.
    corpus_->delegate("issuer", kNode, "slash").attestation_id = "del-slash-b";
    corpus_->evidence("ev-3", "k-c");
    // Each pair is blobs, then claims. The bystander attests nothing in the corpus, so no
    // selection here picks it and its holdings must survive.
    held_ = {{"k-a", {2, 1}}, {"k-b", {1, 0}}, {"k-c", {3, 2}}, {"bystander", {5, 1}}};
    DescentNode descent;
    // The call and its instant are noted before the failure is raised, so a failed eviction still
    // counts as asked for. The throw comes before the holdings are touched, which leaves them
    // whole for that key.
    descent.evict_actor = [this](const std::string& key, base::Instant now) {
      calls_.push_back(key);
      // A set of whole seconds, so evictions that share one instant leave a single entry.
      instants_.insert(now.seconds);
      if (failing_.contains(key)) throw std::runtime_error("backend: blobs_authored_by: locked");
      Held& held = held_[key];
      // Every claim but one is this node's to retract; the last one is refused.
      const engine::EvictActorReport report{held.blobs, held.claims > 0 ? held.claims - 1 : 0,
                                            held.claims > 0 ? 1u : 0u};
      // Cleared after the report is built, because `held` refers to the map entry the report reads
      // from.
      held = {};
      return report;
    };
    // The eviction function captures this fixture, so the router may be used no longer than the
    // fixture lives.
    router_ = descent_router(node_, std::move(descent));
  }

  // Sends a full commit through the router and not straight to the act. With no quorum given the
  // member is left out of the body, which differs from sending an empty list. The commit itself
  // carries "del-slash", so the ids passed here are the further authorities.
  http::Response post(const std::string& selection, std::optional<json::Value> quorum) {
    json::Object head;
    if (quorum) head.push_back("quorum_delegation_ids", *quorum);
    http::Request request = test::owner_commit(*corpus_, json::parse(selection), std::move(head));
    request.path = request.target = "/v1/admin/descend";
    return router_.handle(std::move(request));
  }

  static json::Value ids(std::initializer_list<const char*> names) {
    json::Array out;
    for (const char* name : names) out.emplace_back(name);
    return json::Value(std::move(out));
  }

  std::shared_ptr<store::sqlite::SqliteBackend> sqlite_;
  std::shared_ptr<Corpus> corpus_;
  std::shared_ptr<node::sign_in::WaCertStore> certs_;
  AdminNode node_;
  http::Router router_;
  std::map<std::string, Held> held_;
  std::vector<std::string> calls_;
  std::set<std::int64_t> instants_;
  std::set<std::string> failing_;
};

// Picks the three evidence rows, giving the targets "k-a", "k-b" and "k-c".
constexpr const char* kAll = R"({"attestation_type":"holds_bytes"})";

TEST_F(Descend, AQuorumOfTwoRootsShedsEveryTargetInOrderAndRecordsEach) {
  base::log::Capture log;
  // The padded id must still be recognised; the reply's quorum below lists it without the spaces.
  const http::Response response = post(kAll, ids({" del-slash-2 "}));
  ASSERT_EQ(response.status, 200) << response.body;
  // The corpus lists the newest row first, which is the one by "k-c", so this order is the act's
  // own and not that of the listing.
  EXPECT_EQ(calls_, (std::vector<std::string>{"k-a", "k-b", "k-c"}));
  EXPECT_EQ(instants_.size(), 1u);
  EXPECT_EQ(held_, (std::map<std::string, Held>{
                       {"k-a", {}}, {"k-b", {}}, {"k-c", {}}, {"bystander", {5, 1}}}));

  const json::Value reply = json::parse(response.body);
  // The committing delegation counts towards the quorum, so one further id is enough to reach two.
  // Each root stands at the same position as its delegation.
  EXPECT_EQ(json::write_compact(*reply.find("quorum")),
            R"({"delegation_ids":["del-slash","del-slash-2"],"distinct_roots":2,)"
            R"("required":2,"roots":["issuer","issuer-2"]})");
  EXPECT_EQ(reply.find("op")->as_string(), "descend");
  EXPECT_EQ(json::write_compact(*reply.find("tier")), "3");
  EXPECT_EQ(reply.find("required_scope")->as_string(), "slash");
  EXPECT_EQ(reply.find("source_locale")->as_string(), "en");
  EXPECT_FALSE(reply.find("bounded")->as_bool());
  EXPECT_TRUE(reply.find("after")->is_null());
  // The second at which the evictions ran is also the tail of the event ids, so the expected text
  // is built from what the eviction was handed.
  const std::string seconds = std::to_string(*instants_.begin());
  const json::Array& results = reply.find("results")->as_array();
  ASSERT_EQ(results.size(), 3u);
  // The event id joins the kind, the target and the second. "k-a" held 2 blobs and 1 claim, and
  // the stand-alone claim is the refused one, hence 2 evicted, 0 withdrawn and 1 failed.
  EXPECT_EQ(json::write_compact(results[0]),
            R"({"event_error":null,"event_id":"admin_action:descend:k-a:)" + seconds +
                R"(","payload_descent":{"performed":true,"report":{"blobs_evicted":2,)"
                R"("withdraws_emitted":0,"withdraws_failed":1}},"target_key_id":"k-a"})");
  EXPECT_EQ(json::write_compact(*results[2].find("payload_descent")->find("report")),
            R"({"blobs_evicted":3,"withdraws_emitted":1,"withdraws_failed":1})");

  ASSERT_EQ(corpus_->ledger.size(), 3u);
  for (const records::HardCaseEvent& event : corpus_->ledger) {
    EXPECT_EQ(event.kind, "admin_action:descend");
    // The event carries the evictions' instant and not the time at which it was written, which
    // ties the record to what it describes.
    EXPECT_EQ(event.emitted_at.seconds, *instants_.begin());
    EXPECT_EQ(event.detail.find("delegation_id")->as_string(), "del-slash");
    EXPECT_FALSE(event.detail.find("bounded")->as_bool());
    EXPECT_EQ(json::write_compact(*event.detail.find("quorum_roots")), R"(["issuer","issuer-2"])");
  }
  // The detail is compared in sorted form so that the order in which its members were added does
  // not matter. The second event is for "k-b", which had one blob and no claims.
  EXPECT_EQ(json::write_compact_sorted(*corpus_->ledger[1].detail.find("payload_descent")),
            R"({"performed":true,"report":{"blobs_evicted":1,"withdraws_emitted":0,)"
            R"("withdraws_failed":0}})");

  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // Cut before the reason; the end of the line is checked on its own below. The count of roots and
  // the irreversible mark belong in the part that must match exactly.
  EXPECT_EQ(lines[0].substr(0, lines[0].find(" reason=")),
            "WARN fenra_server::admin_ops: IRREVERSIBLE graded admin op committed op=descend "
            "tier=3 bounded=false delegation_id=del-slash quorum_roots=2");
  EXPECT_TRUE(lines[0].ends_with(" targets=3")) << lines[0];
}

TEST_F(Descend, TheReplyCarriesItsFixedNotes) {
  const json::Value reply = json::parse(post(kAll, ids({"del-slash-2"})).body);
  EXPECT_EQ(json::write_compact(*reply.find("irreversible")),
            "{\"id\":\"admin.enforcement.descend\",\"text\":\"Irreversible by design. Descent "
            "never terminates at zero \u2014 the blur and the tombstone survive \u2014 but what "
            "was shed is not coming back.\"}");
  EXPECT_EQ(json::write_compact(*reply.find("not_reached")),
            "{\"id\":\"admin.descend.not_reached\",\"text\":\"The selected attestation rows "
            "themselves are not descended. Every payload carrier on this substrate is sealed "
            "inside its own signature, so its bytes cannot be dropped without making the row "
            "read as forged; erasability is decided at mint and nothing minted today is "
            "erasable.\"}");
}

TEST_F(Descend, OneAuthorityOrAnUnreadableBodyIsRefusedAndNothingIsShedOrRecorded) {
  const struct {
    const char* name;
    std::optional<json::Value> quorum;
    int status;
    const char* refusal;
    // How many different roots the request's delegations come to. Adding "del-slash-b" or
    // repeating "del-slash" still gives 1, because both lead back to "issuer".
    std::uint64_t distinct_roots;   // quorum refusals only
    const char* message = nullptr;  // a fragment of the message text
  } cases[] = {
      {"no further delegation", std::nullopt, 403, "quorum_insufficient", 1},
      {"an empty list", ids({}), 403, "quorum_insufficient", 1},
      {"the same root twice", ids({"del-slash-b"}), 403, "quorum_insufficient", 1},
      {"the same delegation twice", ids({"del-slash"}), 403, "quorum_insufficient", 1},
      {"a delegation this node does not hold", ids({"del-none"}), 403, "authority_unresolved", 0},
      {"a list that is not one", json::Value("del-slash-2"), 400, "bad_request", 0,
       "invalid type: string \"del-slash-2\", expected a sequence"},
      {"a list of other things", json::parse("[1]"), 400, "bad_request", 0, "expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response response = post(kAll, c.quorum);
    EXPECT_EQ(response.status, c.status) << response.body;
    const json::Value reply = json::parse(response.body);
    EXPECT_EQ(reply.find("refusal")->as_string(), c.refusal);
    // These counts belong to a request whose delegations were resolved and found too few. An
    // unknown delegation is refused as unresolved authority and is not merely left out of the
    // count.
    if (std::string_view(c.refusal) == "quorum_insufficient") {
      EXPECT_EQ(json::write_compact(*reply.find("quorum_required")), "2");
      EXPECT_EQ(reply.find("quorum_distinct_roots")->as_number().text,
                std::to_string(c.distinct_roots));
    }
    // A fragment is given just for the body errors, where the message has to say what was wrong
    // with the list.
    if (c.message != nullptr) {
      const std::string text = reply.find("message")->find("text")->as_string();
      EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
  }
  // The list given twice, and a body that is no object: refused by the reader.
  http::Request twice = test::owner_commit(
      *corpus_, json::parse(kAll), json::Object{{"quorum_delegation_ids", ids({"del-slash-2"})}});
  // Spliced in as text ahead of the valid list. The body now names the member twice, first empty
  // and then with "del-slash-2", and is refused whichever of the two would have satisfied the
  // quorum.
  twice.body.insert(1, R"("quorum_delegation_ids":[],)");
  twice.path = twice.target = "/v1/admin/descend";
  // Copied after the path is set, so it reaches the same route with the same session, and the
  // body's outer form is the difference that matters.
  http::Request array = twice;
  array.body = "[" + twice.body + "]";
  for (http::Request request : {twice, array}) {
    const http::Response response = router_.handle(std::move(request));
    EXPECT_EQ(response.status, 400) << response.body;
    EXPECT_EQ(json::parse(response.body).find("refusal")->as_string(), "bad_request");
  }
  // Checked after all the refusals, so one eviction or event from any of them would show. The
  // starting holdings of "k-a" must also be as the fixture set them.
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(corpus_->ledger.empty());
  EXPECT_EQ(held_["k-a"], (Held{2, 1}));
}

TEST_F(Descend, ALowerTimeBoundEvictsNothingButRecordsEveryTarget) {
  const http::Response response = post(
      R"({"attestation_type":"holds_bytes","after":"2023-11-14T22:13:20Z"})", ids({"del-slash-2"}));
  ASSERT_EQ(response.status, 200) << response.body;
  // The bound is 1,700,000,000 seconds and the evidence is 500 seconds later, so the targets are
  // still selected. It is the eviction that is held back, not the selection.
  EXPECT_TRUE(calls_.empty());
  const json::Value reply = json::parse(response.body);
  EXPECT_TRUE(reply.find("bounded")->as_bool());
  EXPECT_EQ(reply.find("after")->as_string(), "2023-11-14T22:13:20+00:00");
  // The same refusal is expected in each result and in each event, so it is written once. Its
  // members are in name order, matching both the reply and the sorted form of the event detail.
  const std::string bounded =
      R"({"message":{"id":"admin.descend.bounded_unsupported","text":"A time-bounded judgement )"
      R"(cannot drive an unbounded eviction. The substrate's only actor-keyed descent takes the )"
      R"(whole corpus, which would destroy the history this bound deliberately leaves standing. )"
      R"(The time-bounded removal that IS implemented is de-admission with a history bound."},)"
      R"("performed":false,"refusal":"bounded_descent_unsupported"})";
  std::vector<std::string> targets;
  for (const json::Value& entry : reply.find("results")->as_array()) {
    targets.push_back(entry.find("target_key_id")->as_string());
    EXPECT_EQ(json::write_compact(*entry.find("payload_descent")), bounded);
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"k-a", "k-b", "k-c"}));
  // An act that removed nothing still leaves one event per target, and that event says why nothing
  // was removed.
  ASSERT_EQ(corpus_->ledger.size(), 3u);
  for (const records::HardCaseEvent& event : corpus_->ledger) {
    EXPECT_TRUE(event.detail.find("bounded")->as_bool());
    EXPECT_EQ(json::write_compact_sorted(*event.detail.find("payload_descent")), bounded);
  }

  // An upper bound alone does not bound it: the evictions run.
  const http::Response upper =
      post(R"({"attestation_type":"holds_bytes","before":"2030-01-01T00:00:00Z"})",
           ids({"del-slash-2"}));
  ASSERT_EQ(upper.status, 200) << upper.body;
  EXPECT_FALSE(json::parse(upper.body).find("bounded")->as_bool());
  // The bounded request above left this list empty, so the three calls come from the second
  // request alone.
  EXPECT_EQ(calls_, (std::vector<std::string>{"k-a", "k-b", "k-c"}));
}

TEST_F(Descend, AFailedEvictionOrRecordingStaysWithItsTarget) {
  // Two different failures on two different targets: the eviction of "k-b" throws, and the event
  // for "k-c" cannot be written. "k-a" meets neither.
  failing_ = {"k-b"};
  corpus_->unrecordable = {"k-c"};
  const http::Response response = post(kAll, ids({"del-slash-2"}));
  ASSERT_EQ(response.status, 200) << response.body;
  // "k-c" comes after the failing "k-b" and is still called, so one failure does not end the loop.
  EXPECT_EQ(calls_, (std::vector<std::string>{"k-a", "k-b", "k-c"}));
  // Copied and not bound by reference, because the parsed reply is a temporary and its array would
  // be gone after this statement.
  const json::Array results = json::parse(response.body).find("results")->as_array();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].find("payload_descent")->find("performed")->as_bool());
  // The exception's text is passed on in the entry, and the request as a whole still answers 200.
  EXPECT_EQ(json::write_compact(*results[1].find("payload_descent")),
            R"({"error":"backend: blobs_authored_by: locked","performed":false,)"
            R"("refusal":"evict_failed"})");
  // A failed eviction is recorded like a completed one, so its entry has an event id.
  EXPECT_FALSE(results[1].find("event_id")->is_null());
  // The eviction happened though its record did not.
  EXPECT_TRUE(results[2].find("event_id")->is_null());
  EXPECT_EQ(results[2].find("event_error")->as_string(), "hard_case_events: disk I/O error");
  EXPECT_EQ(json::write_compact(*results[2].find("payload_descent")->find("report")),
            R"({"blobs_evicted":3,"withdraws_emitted":1,"withdraws_failed":1})");
  // The failed target keeps its 1 blob and 0 claims, while "k-c" was emptied before its recording
  // failed. A lost record does not undo an eviction.
  EXPECT_EQ(held_["k-b"], (Held{1, 0}));
  EXPECT_EQ(held_["k-c"], Held{});
  // The events are those of "k-a" and "k-b", so index 1 is the failed eviction.
  ASSERT_EQ(corpus_->ledger.size(), 2u);
  EXPECT_EQ(corpus_->ledger[1].detail.find("payload_descent")->find("refusal")->as_string(),
            "evict_failed");
}

TEST_F(Descend, ASelectionThatPicksNothingAnswersEmptyAndStillLogs) {
  base::log::Capture log;
  // The quorum is still supplied here, so the empty answer comes from the selection and not from a
  // refusal.
  const http::Response response = post(R"({"attestation_type":"none"})", ids({"del-slash-2"}));
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_TRUE(json::parse(response.body).find("results")->as_array().empty());
  EXPECT_TRUE(calls_.empty());
  // The log line is written once per accepted act and not per target, so an act on nobody leaves
  // one too.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].ends_with(" targets=0")) << log.lines()[0];
}

// The route over the engine's own eviction on a SQLite store: the blob rows the targets authored
// go and this node's claims on them are withdrawn; a bystander's blob and claim stay.
TEST_F(Descend, OverTheEngineTheTargetsBlobsGoAndThisNodesClaimsOnThemAreWithdrawn) {
  // A store apart from the one behind the owner's certificates. The directory, the blob storage
  // and the engine below all share it, so the claims and their withdrawals can be read from the
  // same place.
  const auto backend = store::sqlite::open("sqlite::memory:", true);
  const engine::test::Identity signer = engine::test::make_identity("descent-node", 61);
  engine::EngineParts parts;
  parts.backend = backend;
  parts.services.directory = store::sqlite::SqliteDirectory::create(backend);
  parts.services.local_signer = signer.local;
  parts.services.classical_signer = signer.classical;
  // Opened before registration, so log lines from there to the end of the test are collected by
  // it.
  base::log::Capture quiet;
  engine::SelfKeyRegistration registration;
  registration.identity_type = "node";
  registration.identity_ref = "node-1";
  // Registers the signer's key and hands its id to the store as the node's own. This has to come
  // before any claim is made, because the claims below are issued under the returned id.
  const std::string node_key = engine::register_self_federation_key(
      parts.services, [&backend](const std::string& k) { backend->set_node_key_id(k); },
      registration);
  const store::sqlite::SqliteBlobStorage blobs(backend);
  std::map<std::string, BlobHash> held;  // blob name -> address
  // A blob's bytes are its own name, so different names give different hashes and no two blobs
  // share an address. The author is the key the eviction goes by, and the claim, when there is
  // one, is this node's.
  const auto hold = [&](const std::string& name, const std::string& author, bool claimed) {
    const BlobBytes bytes(name.begin(), name.end());
    const BlobHash sha = crypto::sha256(bytes);
    held[name] = sha;
    if (!claimed) {
      // Stored without a claim, so evicting it removes a blob but leaves nothing to withdraw.
      blobs.store_blob_local(sha, fenra::federation::blob_body::Inline{bytes}, std::nullopt, "federation",
                             fenra::federation::CryptoTier::Plaintext, author);
      return;
    }
    // Signed by the node's registered signer and naming the blob's hash and size; it is then
    // stored in the same call as the blob.
    const auto claim =
        fenra::federation::blob::emit_holds_bytes_claim(*signer.local, fenra::federation::blob::random_claim_id(),
                                                 node_key, sha, bytes.size(), base::Instant::now());
    blobs.put_blob(sha, fenra::federation::blob_body::Inline{bytes}, std::nullopt, "federation",
                   fenra::federation::CryptoTier::Plaintext, author,
                   fenra::federation::blob::holds_bytes_claim_of(claim));
  };
  // Two claimed blobs for "k-a", one unclaimed for "k-b" and one claimed for the bystander. "k-c"
  // is a target too but authored nothing.
  hold("a-1", "k-a", true);
  hold("a-2", "k-a", true);
  hold("b-1", "k-b", false);
  hold("x-1", "bystander", true);
  const auto still_held = [&] {
    std::set<std::string> out;
    // Asks the store about each known address again on every call, so the same helper serves
    // before and after the act.
    for (const auto& [name, sha] : held) {
      if (blobs.blob_head(sha)) out.insert(name);
    }
    return out;
  };
  const auto withdraws = [&] {
    std::size_t n = 0;
    for (const auto& row : parts.services.directory->list_attestations_by(node_key)) {
      // The comparison adds one for each withdrawal among the rows issued by this node.
      n += row.attestation_type == "withdraws";
    }
    return n;
  };
  // The starting point is asserted so that the final counts can be put down to the act and not to
  // the setup.
  ASSERT_EQ(still_held(), (std::set<std::string>{"a-1", "a-2", "b-1", "x-1"}));
  ASSERT_EQ(withdraws(), 0u);

  DescentNode descent;
  // Captures `parts` by reference. The router is a fixture member and outlives it, so requests
  // must stay within this test's body.
  descent.evict_actor = [&parts](const std::string& key, base::Instant now) {
    return engine::evict_actor(parts, key, now);
  };
  // Takes the place of the fixture's router, whose eviction works on the map. Authority and
  // selection still come from the corpus; what changes is where the blobs are.
  router_ = descent_router(node_, descent);
  const http::Response response = post(kAll, ids({"del-slash-2"}));
  ASSERT_EQ(response.status, 200) << response.body;
  std::vector<std::string> reports;
  const json::Value reply = json::parse(response.body);
  for (const json::Value& entry : reply.find("results")->as_array()) {
    reports.push_back(entry.find("target_key_id")->as_string() + " " +
                      json::write_compact(*entry.find("payload_descent")));
  }
  const std::string performed = R"({"performed":true,"report":)";
  // "k-a" loses 2 blobs with 2 withdrawals, "k-b" 1 blob with none, and "k-c" nothing at all. The
  // last is still reported as performed, because an eviction that finds nothing is not a failure.
  EXPECT_EQ(
      reports,
      (std::vector<std::string>{
          "k-a " + performed + R"({"blobs_evicted":2,"withdraws_emitted":2,"withdraws_failed":0}})",
          "k-b " + performed + R"({"blobs_evicted":1,"withdraws_emitted":0,"withdraws_failed":0}})",
          "k-c " + performed +
              R"({"blobs_evicted":0,"withdraws_emitted":0,"withdraws_failed":0}})"}));
  EXPECT_EQ(still_held(), (std::set<std::string>{"x-1"}));
  // Two withdrawals match the two claims on the blobs of "k-a". A third would mean the bystander's
  // claim had been withdrawn as well.
  EXPECT_EQ(withdraws(), 2u);
}

TEST_F(Descend, ANodeWithoutAnEngineFailsEachEvictionInItsEntry) {
  // Built from a null engine. The route is still made and still accepts the commit, and the lack
  // of an engine appears as an error in the entries.
  router_ = descent_router(node_, descent_node_of(nullptr));
  const json::Value reply = json::parse(post(kAll, ids({"del-slash-2"})).body);
  for (const json::Value& entry : reply.find("results")->as_array()) {
    EXPECT_EQ(entry.find("payload_descent")->find("error")->as_string(),
              "this node holds no engine to evict with");
  }
}

}  // namespace
}  // namespace fenra::server::routes::admin
