// A stored row that changes a key's replication consent runs the at-rest cascade for the pair
// it concerns, on every backend, through the gated attestation write with rows signed by real
// hybrid keys. The stores that hold content show the cascade by its own notice (the fixture sets
// no node key, so each cascade run names its owner and recipient once); the memory store keeps
// no content and its cascade does nothing. A lookup of the referenced row that fails never
// stops the write.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/records/outcomes.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/signed_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

using base::json::Object;
using base::json::Value;
using records::Attestation;
using records::AttestationOutcome;

// Compared for equality with each event's whole message, so it must match the logged text
// character for character; after a change of wording there, cascades() would find nothing.
constexpr std::string_view kCascadeNotice =
    "no node key set on this backend: the member-device re-wrap is skipped (set it through an "
    "Engine / DeRevuvo constructor) (#916)";
constexpr std::string_view kLookupFailed = "consent list change: lookup failed (#963)";

// Gives the first field of that name, and nullopt rather than an empty string when the event has
// none, so a caller can tell the two apart.
std::optional<std::string> field(const base::log::Event& event, std::string_view name) {
  for (const base::log::EventField& f : event.fields) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

// The (owner, recipient) pairs the cascade ran for while `capture` lived.
std::vector<std::pair<std::string, std::string>> cascades(const base::log::Capture& capture) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const base::log::Event& event : capture.events()) {
    // A notice that lacks a field still counts, with "?" in its place, so it shows up as a
    // mismatched pair instead of vanishing from the result.
    if (event.message == kCascadeNotice)
      out.emplace_back(field(event, "owner").value_or("?"), field(event, "device").value_or("?"));
  }
  return out;
}

void break_stored_row(MemoryStore&, const std::string&) {}
// The row stays present under its id, but its timestamp is text that cannot be parsed, so a later
// lookup finds the row and fails while reading it.
void break_stored_row(SqliteStore& store, const std::string& id) {
  store.backend->run_writer_task([&](sqlite::Connection& db) {
    sqlite::Statement s = db.prepare_uncached(
        "UPDATE federation_attestations SET scrub_timestamp = 'not an instant' WHERE "
        "attestation_id = ?1");
    s.bind(1, id);
    s.run();
  });
}
// '[7]' is valid jsonb, so the update is accepted, but the list now holds a number where a key id
// belongs, and reading the row back fails.
void break_stored_row(PostgresStore& store, const std::string& id) {
  store.scratch->connect().exec(
      "UPDATE fenralens.federation_attestations SET subject_key_ids = '[7]'::jsonb "
      "WHERE attestation_id = $1",
      {id});
}

template <typename Store>
class ConsentListChange : public DirectoryOnBackends<Store> {
 protected:
  // A compile-time constant, so a test can drop a whole branch for the memory store with if
  // constexpr as well as choose the expected pairs at run time.
  static constexpr bool kHoldsContent = !std::is_same_v<Store, MemoryStore>;

  ConsentListChange() : owner_("owner-key", 31), node_("node-key", 32) {}

  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked again here before the directory is used.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (auto [signer, role] : {std::pair{&owner_, "user"}, std::pair{&node_, "agent"}}) {
      records::KeyRecord record = admissible(signer->key_id(), role);
      // The generic admissible record gets the signer's own public keys, both the Ed25519 and the
      // ML-DSA-65 half; otherwise the rows this signer signs would not match the key registered
      // under its id.
      const records::KeyRecord pinned = signer->record();
      record.pubkey_ed25519_base64 = pinned.pubkey_ed25519_base64;
      record.pubkey_ml_dsa_65_base64 = pinned.pubkey_ml_dsa_65_base64;
      put(this->dir(), record);
    }
    // Signs nothing, but the grants and the scores row below name it, so it is registered too.
    put(this->dir(), admissible("peer-a"));
  }

  static constexpr const char* kPayload = R"({"grants":"transfer","attestation_prefixes":[]})";

  // A replication grant by `signer`; `members` are raw JSON members added to its envelope.
  Attestation grant(const Signer& signer, std::string id, std::string members,
                    std::string dimension = "consent:replication:v1") const {
    // The braces turn the raw members into one object: "for_key_id":"node-key" is parsed as
    // {"for_key_id":"node-key"}, and an empty string would give {}.
    const Value parsed = base::json::parse("{" + members + "}");
    Object extra;
    extra.push_back("dimension", Value(std::move(dimension)));
    for (const auto& member : parsed.as_object().members())
      extra.push_back(member.first, member.second);
    // The default payload is added only when the members bring none, as g-3 does, so the envelope
    // never gets two.
    if (parsed.as_object().find("payload") == nullptr)
      extra.push_back("payload", base::json::parse(kPayload));
    // Each grant passes the node's key here, whatever for_key_id says. That is how g-2, which
    // differs from g-1 only in id and for_key_id, shows that the named key decides whether the
    // cascade runs.
    return signed_federation_row(signer, std::move(id), "scores", node_.key_id(), microsecond_now(),
                                 extra, {"peer-a"});
  }
  // The envelope members set here hold only the id of the referenced row, not a dimension or a
  // for_key_id, so the pair concerned has to come from looking that row up.
  Attestation composer(const Signer& signer, std::string id, std::string type,
                       std::string target) const {
    Object extra;
    extra.push_back("references_attestation_id", Value(std::move(target)));
    return signed_federation_row(signer, std::move(id), std::move(type), node_.key_id(),
                                 microsecond_now(), extra);
  }
  AttestationOutcome write(const Attestation& row) const {
    return this->dir().put_attestation(records::SignedAttestation{row});
  }

  Signer owner_, node_;
};

using ChangeBackends = ::testing::Types<MemoryStore, SqliteStore, PostgresStore>;
TYPED_TEST_SUITE(ConsentListChange, ChangeBackends);

TYPED_TEST(ConsentListChange, EachStoredChangeRunsTheCascadeOnceForItsPair) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const Pairs to_node = {{"owner-key", "node-key"}};
  struct Case {
    const char* what;
    Attestation row;
    AttestationOutcome outcome;
    Pairs pairs;  // on a store that holds content
  };
  // Built once and used by two cases: a second call to grant() would take a new timestamp, and the
  // repeat would no longer be the same row.
  const Attestation first = this->grant(this->owner_, "g-1", R"("for_key_id":"node-key")");
  // The cases share one store and run in order: the repeat needs g-1 stored, r-1 refers to g-1 and
  // r-2 to g-3, so a referring row must stay after its target.
  const Case cases[] = {
      {"a grant naming another key", first, AttestationOutcome::Inserted, to_node},
      {"the same grant again, already held", first, AttestationOutcome::AlreadyHeld, {}},
      {"a grant naming its own attester",
       this->grant(this->owner_, "g-2", R"("for_key_id":"owner-key")"),
       AttestationOutcome::Inserted, {}},
      {"the named key only inside the payload",
       this->grant(this->owner_, "g-3",
                   R"("payload":{"for_key_id":"node-key","grants":"transfer","attestation_prefixes":[]})"),
       AttestationOutcome::Inserted, to_node},
      {"another dimension",
       this->grant(this->owner_, "g-4", R"("for_key_id":"node-key")", "consent:replication:v2"),
       AttestationOutcome::Inserted, {}},
      {"a recants of the grant by its attester",
       this->composer(this->owner_, "r-1", "recants", "g-1"), AttestationOutcome::Inserted,
       to_node},
      {"a recants of someone else's grant", this->composer(this->node_, "r-2", "recants", "g-3"),
       AttestationOutcome::Inserted, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each case, so notices from earlier writes are not counted again.
    base::log::Capture capture;
    EXPECT_EQ(this->write(c.row), c.outcome);
    // Holds for the repeated grant too, since its id is already stored.
    EXPECT_TRUE(this->dir().get_attestation(c.row.attestation_id).has_value());
    EXPECT_EQ(cascades(capture), this->kHoldsContent ? c.pairs : Pairs{});
  }
}

TYPED_TEST(ConsentListChange, AFailedLookupOfTheReferencedRowIsLoggedAndTheWriteGoesOn) {
  if constexpr (!ConsentListChange<TypeParam>::kHoldsContent) {
    GTEST_SKIP() << "the memory store answers every lookup from its own state";
  } else {
    // Another attester's row the store can no longer read back.
    ASSERT_EQ(this->write(signed_scores(this->node_, "n-1", "peer-a", microsecond_now())),
              AttestationOutcome::Inserted);
    break_stored_row(this->store_, "n-1");

    // Starts after n-1 is written and damaged, so only events from writing r-9 are examined.
    base::log::Capture capture;
    EXPECT_EQ(this->write(this->composer(this->owner_, "r-9", "recants", "n-1")),
              AttestationOutcome::Inserted);
    std::vector<base::log::Event> warned;
    for (const base::log::Event& event : capture.events()) {
      if (event.message == kLookupFailed) warned.push_back(event);
    }
    // Fatal on a mismatch, because the checks below index the first element.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, base::log::Level::kWarn);
    EXPECT_EQ(warned[0].target, "fenra_persist::federation");
    // The event's own target above is the log category; this field of the same name carries the id
    // of the row that could not be read.
    EXPECT_EQ(field(warned[0], "target"), "n-1");
    // A missing field fails like an empty one. The text itself is not pinned, as each backend's
    // row is broken in a different way.
    EXPECT_NE(field(warned[0], "error").value_or(""), "");
    EXPECT_TRUE(cascades(capture).empty());
    EXPECT_TRUE(this->dir().get_attestation("r-9").has_value());
  }
}

}  // namespace
}  // namespace fenra::store::test
