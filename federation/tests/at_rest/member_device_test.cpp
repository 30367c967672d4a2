// Whether a key is a device of a member, over a directory of key records, owner bindings and
// occurrence rows in vectors: an active occurrence of the member whose single live owner is the
// member; another owner, two owners, no owner or a revoked occurrence answer false, and only the
// ambiguity of two owners is an answer rather than a failure.

#include <gtest/gtest.h>

#include "fenra/testing/directory_doubles.hpp"
#include "federation/tests/support/rows_directory.hpp"

#if FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

#include <functional>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/federation/at_rest/member_rewrap.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/identity_occurrence_revocation.hpp"

namespace fenra::federation::at_rest {
namespace {

// A negative count gives a time in the past: -1 moves back 86,400 seconds. The cast widens the
// product to 64 bits, since an int would overflow beyond 24,855 days.
base::Instant days_from_now(int days) {
  base::Instant at = base::Instant::now();
  at.seconds += static_cast<std::int64_t>(days) * 86'400;
  return at;
}

// Adds revocation rows to the shared in-memory directory and gives the cases short ways to lay
// rows at fixed ages.
class Rows : public testing::RowsDirectory {
 public:
  std::vector<records::IdentityOccurrenceRevocation> revocations;

  // Returns the identity's revocations whatever their effective time, so deciding whether one is
  // already in force is left to the code under test.
  std::vector<records::IdentityOccurrenceRevocation> list_identity_occurrence_revocations_for(
      std::string_view identity) const override {
    std::vector<records::IdentityOccurrenceRevocation> out;
    for (const auto& r : revocations) {
      if (r.identity_key_id == identity) out.push_back(r);
    }
    return out;
  }
  // The purpose in the envelope is what makes this delegation an owner binding. It is dated ten
  // days back, so it already holds when a case runs.
  void bind(const std::string& by, const std::string& node) {
    attest(by, node, "delegates_to",
           base::json::parse(R"({"delegation_purpose":"owner_binding"})"), days_from_now(-10));
  }
  void occurrence(const std::string& identity, const std::string& device) {
    // The base must be named: this method hides the base's occurrence of the same name, and an
    // unqualified call with three arguments would not compile.
    RowsDirectory::occurrence(identity, device, days_from_now(-30));
  }
  void revoke(const std::string& identity, const std::string& device, base::Instant effective) {
    records::IdentityOccurrenceRevocation r;
    r.identity_key_id = identity;
    r.occurrence_key_id = device;
    r.revoked_at = effective;
    r.effective_at = effective;
    revocations.push_back(r);
  }
};

TEST(MemberOwnsDevice, OnlyAnActiveOccurrenceOwnedByTheMemberAloneIsItsDevice) {
  // Each case lays rows for member "u" and device "d-1". The negative cases take away or spoil one
  // condition of the first: the listing, the owner, its being the only one, or the listing still
  // being in force.
  const struct {
    const char* name;
    std::function<void(Rows&)> lay;
    bool owns;
  } cases[] = {
      {"an occurrence of the member it owns",
       [](Rows& d) {
         d.occurrence("u", "d-1");
         d.bind("u", "d-1");
       },
       true},
      {"an occurrence nobody owns", [](Rows& d) { d.occurrence("u", "d-1"); }, false},
      {"an occurrence another user owns",
       [](Rows& d) {
         d.occurrence("u", "d-1");
         d.bind("v", "d-1");
       },
       false},
      {"an occurrence with two live owners",
       [](Rows& d) {
         d.occurrence("u", "d-1");
         d.bind("u", "d-1");
         d.bind("v", "d-1");
       },
       false},
      {"a node the member owns but never listed as its occurrence",
       [](Rows& d) { d.bind("u", "d-1"); }, false},
      {"an owned occurrence revoked in effect now",
       [](Rows& d) {
         d.occurrence("u", "d-1");
         d.bind("u", "d-1");
         d.revoke("u", "d-1", days_from_now(-1));
       },
       false},
      {"an owned occurrence whose revocation takes effect tomorrow",
       [](Rows& d) {
         d.occurrence("u", "d-1");
         d.bind("u", "d-1");
         // A revocation on record but effective a day from now must not count yet, in contrast to
         // the case above, where it took effect a day ago.
         d.revoke("u", "d-1", days_from_now(1));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rows dir;
    dir.key("u", "user");
    dir.key("v", "user");
    dir.key("d-1", "agent");
    c.lay(dir);
    // Starts as the opposite of the expected answer, so a call that throws cannot pass the
    // comparison below by chance.
    bool owns = !c.owns;
    // Two live owners must come out as a plain false, so an exception is a failure in these cases.
    EXPECT_NO_THROW(owns = member_owns_device(dir, "u", "d-1"));
    EXPECT_EQ(owns, c.owns);
  }
}

TEST(MemberOwnsDevice, AnyOtherDirectoryFailurePassesOn) {
  Rows dir;
  dir.key("u", "user");
  dir.occurrence("u", "d-1");
  // The listing is present, so its absence cannot settle the answer; the read of the device's
  // attestations then fails, and that must reach the caller instead of turning into false.
  dir.fail = {"list_attestations_for d-1"};
  EXPECT_THROW((void)member_owns_device(dir, "u", "d-1"), records::FederationError);
}

}  // namespace
}  // namespace fenra::federation::at_rest

#endif
