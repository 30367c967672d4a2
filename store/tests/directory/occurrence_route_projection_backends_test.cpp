// The route a trusted-local occurrence write projects from its transport binding, on every
// backend: the occurrence's unsigned Reticulum route (the destination hash as lower-case hex, the
// binding's keys, epoch 0, rooted), and a binding whose destination hash does not decode
// refusing the whole write before anything of it is stored, a row it would replace included.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/transport_destination.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using records::FederationError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Writes one identity occurrence for the pair alice and phone through the local door and reads
// back the routes, rows and history it leaves. `occurrence` builds the record, with a transport
// binding only when it is given a destination hash, and the fixture registers both keys before
// each test. One test checks the projected route against literal values; the other compares the
// stored state before and after a refused write. Both run on each backend the typed suite names.
const base::Instant kTen = at("2025-01-01T10:00:00Z");
const base::Instant kEleven = at("2025-01-01T11:00:00Z");

records::IdentityOccurrence occurrence(base::Instant asserted_at,
                                       std::optional<std::string> destination_hash) {
  records::IdentityOccurrence o;
  o.identity_key_id = "alice";
  o.occurrence_key_id = "phone";
  o.device_class = "phone";
  o.asserted_at = asserted_at;
  o.persist_row_hash = "caller's hash";
  // With no hash the binding stays unset, which gives a row that projects no route.
  if (destination_hash) {
    records::OccurrenceTransportBinding binding;
    binding.reticulum_x25519_pubkey_base64 = "eC1rZXk=";
    binding.reticulum_ed25519_pubkey_base64 = "ZWQta2V5";
    binding.destination_hash_base64 = *destination_hash;
    binding.app_name = "fenra";
    binding.aspects = {"node"};
    o.transport_binding = binding;
  }
  return o;
}

template <typename Store>
class OccurrenceRoutes : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    // A skipped backend or a failed base set-up may leave no directory to use, so the writes below
    // must not run then.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    put(this->dir(), admissible("alice", "user"));
    put(this->dir(), admissible("phone"));
  }

  std::vector<std::string> history() const {
    std::vector<std::string> out;
    for (const auto& row : this->dir().list_identity_occurrence_history_by_occurrence("phone")) {
      out.push_back(base::format_rfc3339(row.asserted_at));
    }
    return out;
  }
};
TYPED_TEST_SUITE(OccurrenceRoutes, AllBackends);

TYPED_TEST(OccurrenceRoutes, ABindingProjectsTheOccurrencesReticulumRoute) {
  // The sixteen bytes exercise the hex form: 0x00 must keep both its digits and 0xa0 0xff must
  // come out as `a0ff`, giving 32 digits in all.
  const std::vector<std::uint8_t> hash = {0x00, 0x1f, 0xa0, 0xff, 1, 2,  3,  4,
                                          5,    6,    7,    8,    9, 10, 11, 12};
  this->dir().put_identity_occurrence_local(occurrence(kTen, base::base64_encode(hash)));

  records::TransportDestination expected;
  expected.occurrence_key_id = "phone";
  expected.transport_kind = "reticulum";
  expected.destination = "001fa0ff0102030405060708090a0b0c";
  expected.asserted_at = kTen;
  expected.transport_ed25519_pubkey_base64 = "ZWQta2V5";
  expected.transport_x25519_pubkey_base64 = "eC1rZXk=";
  expected.epoch = 0;
  expected.binding_provenance = records::BindingProvenance::rooted;
  EXPECT_THAT(this->dir().list_transport_destinations_for("phone"), ElementsAre(expected));
  // The route came from an unsigned write, so the signed listing must not show it.
  EXPECT_THAT(this->dir().list_signed_transport_destinations_for("phone"), IsEmpty());
}

TYPED_TEST(OccurrenceRoutes, AnUndecodableDestinationHashStoresNothing) {
  // The text stops at the opening bracket because the decoder's own words follow; the check picks
  // up again at the closing bracket below.
  const std::string refusal =
      "invalid argument: project_route: transport_binding.destination_hash_base64 is not valid "
      "base64 (";
  // First onto an empty store, then over the pair's stored unsigned row (a write that would
  // otherwise replace it).
  for (const bool over_a_row : {false, true}) {
    SCOPED_TRACE(over_a_row ? "over a stored row" : "onto an empty store");
    if (over_a_row) this->dir().put_identity_occurrence_local(occurrence(kTen, std::nullopt));
    // Taken after the optional first write, so in the second round the comparison covers the row
    // at ten.
    const std::vector<records::IdentityOccurrence> before =
        this->dir().list_identity_occurrences_for("alice");
    const std::vector<std::string> history_before = this->history();

    const FederationError error = refusal_of([&] {
      // Asserted at eleven, so a write that went through would make both the current row and the
      // history differ from the copies.
      this->dir().put_identity_occurrence_local(occurrence(kEleven, std::string("not base64!")));
    });
    EXPECT_EQ(error.kind_token(), refusal_kind<TypeParam>("federation_invalid_argument"));
    EXPECT_THAT(error.what(), ::testing::StartsWith(refusal_text<TypeParam>(refusal)));
    EXPECT_THAT(error.what(),
                ::testing::HasSubstr(") \u2014 refusing to project a route row with an "
                                     "unnormalizable destination"));

    EXPECT_EQ(this->dir().list_identity_occurrences_for("alice"), before);
    EXPECT_EQ(this->history(), history_before);
    EXPECT_THAT(this->dir().list_transport_destinations_for("phone"), IsEmpty());
  }
  // The two rounds share one store: the first left nothing, and the second kept just its row at
  // ten.
  EXPECT_THAT(this->history(), ElementsAre("2025-01-01T10:00:00Z"));
}

}  // namespace
}  // namespace fenra::store::test
