// The page's directory reads each thing once: every read it keeps, asked again for the same key
// (and the same types), answers what the store answered without asking it again; another key
// is asked of the store.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fenra/federation/generated/forwarding_directory.hpp"
#include "routes/drive/page_reads.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::server::routes::drive {
namespace {

// The store, counting what it is asked, by operation and key.
class CountingDirectory final : public federation::ForwardingFederationDirectory {
 public:
  using ForwardingFederationDirectory::ForwardingFederationDirectory;
  // Mutable because the overrides that count are const, and so is the test's own instance. A name
  // that was never counted reads as 0 through operator[], so a read that did not reach this class
  // fails a check for 1.
  mutable std::map<std::string, int> asked;

  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    ++asked["key " + std::string(key_id)];
    // The qualified call runs the base's forwarding version; an unqualified one would call this
    // override again without end.
    return ForwardingFederationDirectory::lookup_public_key(key_id);
  }
  std::vector<records::IdentityOccurrence> list_identity_occurrences_for(
      std::string_view identity_key_id) const override {
    ++asked["occurrences " + std::string(identity_key_id)];
    return ForwardingFederationDirectory::list_identity_occurrences_for(identity_key_id);
  }
  std::vector<records::IdentityOccurrenceRevocation> list_identity_occurrence_revocations_for(
      std::string_view identity_key_id) const override {
    ++asked["revocations " + std::string(identity_key_id)];
    return ForwardingFederationDirectory::list_identity_occurrence_revocations_for(identity_key_id);
  }
  std::vector<records::Attestation> list_attestations_for_of_types(
      std::string_view key_id, const std::vector<std::string>& attestation_types) const override {
    // The types join the name in the order given, each after a space: amy with delegates_to and
    // withdraws counts as "of types amy delegates_to withdraws". Another list, or the same one in
    // another order, gets its own counter.
    std::string key = "of types " + std::string(key_id);
    for (const std::string& type : attestation_types) key += " " + type;
    ++asked[key];
    return ForwardingFederationDirectory::list_attestations_for_of_types(key_id, attestation_types);
  }
  std::vector<records::Attestation> list_attestations_by(std::string_view key_id) const override {
    ++asked["by " + std::string(key_id)];
    return ForwardingFederationDirectory::list_attestations_by(key_id);
  }
};

TEST(PageDirectory, EachReadItKeepsIsAskedOfTheStoreOncePerKey) {
  store::test::MemoryStore store;
  const std::shared_ptr<const federation::FederationDirectory> inner = store.open();
  // Only amy is stored, so the bob reads run the same checks on a key with no key row. The row
  // goes in through inner, before the counting wrapper exists, and leaves the counters untouched.
  store::test::put(*inner, store::test::admissible("amy", "user"));
  const CountingDirectory counting(*inner);
  const PageDirectory page(counting, nullptr);
  const std::vector<std::string> edges = {"delegates_to", "withdraws"};

  struct Case {
    const char* name;
    std::function<void(const federation::FederationDirectory&, const std::string&)> read;
    std::string asked_as;  // the counter's name, before the key
  };
  // The lambda for edges of types holds a reference to the edges list above, so that list has to
  // outlive these cases.
  const std::vector<Case> cases = {
      {"key row", [](const auto& d, const std::string& k) { (void)d.lookup_public_key(k); }, "key"},
      {"occurrences",
       [](const auto& d, const std::string& k) { (void)d.list_identity_occurrences_for(k); },
       "occurrences"},
      {"revocations",
       [](const auto& d, const std::string& k) {
         (void)d.list_identity_occurrence_revocations_for(k);
       },
       "revocations"},
      {"edges of types",
       [&](const auto& d, const std::string& k) { (void)d.list_attestations_for_of_types(k, edges); },
       "of types"},
      {"signed by", [](const auto& d, const std::string& k) { (void)d.list_attestations_by(k); },
       "by"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A count of 2 for amy would mean the second read went through to the store; 0 for bob would
    // mean amy's kept answer was given out for another key.
    c.read(page, "amy");
    c.read(page, "amy");
    c.read(page, "bob");
    // Must spell the edges list exactly as the counting class joins it, or the lookup below finds
    // a fresh entry of 0.
    const std::string suffix = c.asked_as == "of types" ? " delegates_to withdraws" : "";
    EXPECT_EQ(counting.asked[c.asked_as + " amy" + suffix], 1);
    EXPECT_EQ(counting.asked[c.asked_as + " bob" + suffix], 1);
  }
  // Other types are another read; the kept answers are the store's.
  (void)page.list_attestations_for_of_types("amy", {"delegates_to"});
  // Stays at 0 if kept answers are found by key id alone, because amy's two-type answer would then
  // serve this call too.
  EXPECT_EQ(counting.asked["of types amy delegates_to"], 1);
  // Equality alone would also hold if both sides were empty, so the next check asks for a value as
  // well.
  EXPECT_EQ(page.lookup_public_key("amy"), inner->lookup_public_key("amy"));
  EXPECT_TRUE(page.lookup_public_key("amy").has_value());
  EXPECT_FALSE(page.lookup_public_key("bob").has_value());
}

}  // namespace
}  // namespace fenra::server::routes::drive
