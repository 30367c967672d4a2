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
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "store/tests/at_rest_blob_fixture.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/signed_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

using base::json::Object;
using base::json::Value;
using records::Attestation;
using records::AttestationOutcome;

constexpr std::string_view kCascadeNotice =
    "no node key set on this backend: the member-device re-wrap is skipped (set it through an "
    "Engine / DeRevuvo constructor) (#916)";
constexpr std::string_view kLookupFailed = "consent list change: lookup failed (#963)";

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
    if (event.message == kCascadeNotice)
      out.emplace_back(field(event, "owner").value_or("?"), field(event, "device").value_or("?"));
  }
  return out;
}

void break_stored_row(MemoryStore&, const std::string&) {}
void break_stored_row(SqliteStore& store, const std::string& id) {
  store.backend->run_writer_task([&](sqlite::Connection& db) {
    sqlite::Statement s = db.prepare_uncached(
        "UPDATE federation_attestations SET scrub_timestamp = 'not an instant' WHERE "
        "attestation_id = ?1");
    s.bind(1, id);
    s.run();
  });
}
void break_stored_row(PostgresStore& store, const std::string& id) {
  store.scratch->connect().exec(
      "UPDATE fenralens.federation_attestations SET subject_key_ids = '[7]'::jsonb "
      "WHERE attestation_id = $1",
      {id});
}

// The owner (a person) and its node (a machine), registered on `Base`'s directory, and the
// rows they sign.
template <typename Base>
class WithConsentRows : public Base {
 protected:
  WithConsentRows() : owner_("owner-key", 31), node_("node-key", 32) {}

  void SetUp() override {
    Base::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (auto [signer, role] : {std::pair{&owner_, "user"}, std::pair{&node_, "agent"}}) {
      records::KeyRecord record = admissible(signer->key_id(), role);
      const records::KeyRecord pinned = signer->record();
      record.pubkey_ed25519_base64 = pinned.pubkey_ed25519_base64;
      record.pubkey_ml_dsa_65_base64 = pinned.pubkey_ml_dsa_65_base64;
      put(this->dir(), record);
    }
    put(this->dir(), admissible("peer-a"));
  }

  static constexpr const char* kPayload = R"({"grants":"transfer","attestation_prefixes":[]})";

  // A replication grant by `signer`; `members` are raw JSON members added to its envelope.
  Attestation grant(const Signer& signer, std::string id, std::string members,
                    std::string dimension = "consent:replication:v1") const {
    const Value parsed = base::json::parse("{" + members + "}");
    Object extra;
    extra.push_back("dimension", Value(std::move(dimension)));
    for (const auto& member : parsed.as_object().members())
      extra.push_back(member.first, member.second);
    if (parsed.as_object().find("payload") == nullptr)
      extra.push_back("payload", base::json::parse(kPayload));
    return signed_federation_row(signer, std::move(id), "scores", node_.key_id(), microsecond_now(),
                                 extra, {"peer-a"});
  }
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

template <typename Store>
class ConsentListChange : public WithConsentRows<DirectoryOnBackends<Store>> {
 protected:
  static constexpr bool kHoldsContent = !std::is_same_v<Store, MemoryStore>;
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
  const Attestation first = this->grant(this->owner_, "g-1", R"("for_key_id":"node-key")");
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
    base::log::Capture capture;
    EXPECT_EQ(this->write(c.row), c.outcome);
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

    base::log::Capture capture;
    EXPECT_EQ(this->write(this->composer(this->owner_, "r-9", "recants", "n-1")),
              AttestationOutcome::Inserted);
    std::vector<base::log::Event> warned;
    for (const base::log::Event& event : capture.events()) {
      if (event.message == kLookupFailed) warned.push_back(event);
    }
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, base::log::Level::kWarn);
    EXPECT_EQ(warned[0].target, "fenra_persist::federation");
    EXPECT_EQ(field(warned[0], "target"), "n-1");
    EXPECT_NE(field(warned[0], "error").value_or(""), "");
    EXPECT_TRUE(cascades(capture).empty());
    EXPECT_TRUE(this->dir().get_attestation("r-9").has_value());
  }
}

// On the stores that hold content, the cascade a consent change runs hands the owner's self
// content to the key it names when that key is one of the owner's devices.
template <typename Store>
class ConsentContent : public WithConsentRows<AtRestOnBackends<Store>> {
 protected:
  void SetUp() override {
    WithConsentRows<AtRestOnBackends<Store>>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    put(this->dir(), admissible("owner-laptop", "agent"));
    occurrence("owner-laptop", "laptop", laptop_.published());
    occurrence("node-key", "phone", this->node_keys());
  }
  void occurrence(const std::string& key, const std::string& device_class,
                  const records::EncryptionPubkeys& keys) {
    records::IdentityOccurrence o;
    o.identity_key_id = "owner-key";
    o.occurrence_key_id = key;
    o.device_class = device_class;
    o.asserted_at = at("2026-01-01T00:00:00Z");
    o.persist_row_hash = "h";
    o.encryption_pubkeys = keys;
    this->dir().put_identity_occurrence_local(o);
  }
  // A self note the laptop holds, with this node's self-retention row; its address.
  federation::BlobHash note(std::string_view text) {
    const at_rest::Dek dek = fresh_dek();
    const federation::BlobHash sha = this->put_sealed(text, dek, "self");
    this->put_self_row(sha, dek, "self");
    this->put_device_grant(sha, "owner-laptop", laptop_.published(), dek, "self");
    return sha;
  }
  std::vector<std::string> recipients(const federation::BlobHash& sha) const {
    return this->blobs().list_at_rest_grant_recipients(sha);
  }

  DeviceKeys laptop_;
};

TYPED_TEST_SUITE(ConsentContent, ContentBackends);

TYPED_TEST(ConsentContent, AGrantAndItsRecantsReWrapTheOwnersContentToTheNamedKey) {
  base::log::Capture quiet;
  const federation::BlobHash first = this->note("before the grant");
  const std::vector<std::string> laptop_only{"owner-laptop"};
  const std::vector<std::string> both{"node-key", "owner-laptop"};
  ASSERT_EQ(this->recipients(first), laptop_only);

  ASSERT_EQ(this->write(this->grant(this->owner_, "g-1", R"("for_key_id":"node-key")")),
            AttestationOutcome::Inserted);
  EXPECT_EQ(this->recipients(first), both);
  // The new grant opens with the named key's own private halves (here: this node's).
  EXPECT_NO_THROW(at_rest::unwrap_key_grant_v2(
      this->blobs().load_content_kem_private_halves(),
      this->blobs().get_at_rest_grant(first, "node-key")->wrapped_dek));

  // Content stored since is handed over by the recants of the grant; a write that changes no
  // consent list leaves it as it is.
  const federation::BlobHash second = this->note("after the grant");
  ASSERT_EQ(this->write(signed_scores(this->owner_, "s-1", "peer-a", microsecond_now())),
            AttestationOutcome::Inserted);
  EXPECT_EQ(this->recipients(second), laptop_only);
  ASSERT_EQ(this->write(this->composer(this->owner_, "r-1", "recants", "g-1")),
            AttestationOutcome::Inserted);
  EXPECT_EQ(this->recipients(second), both);
}

}  // namespace
}  // namespace fenra::store::test
