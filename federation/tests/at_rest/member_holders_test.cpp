// The keys that belong to a member and to nobody else, over a directory of key records,
// attestations and occurrence rows in vectors: which occurrence devices and owned nodes are
// kept, the claims by others that keep them out whatever their liveness, the order of the
// answer, and a failing read that ends the call with nothing partial.

#include "fenra/federation/at_rest/member_holders.hpp"

#include <gtest/gtest.h>

#include "fenra/testing/directory_doubles.hpp"
#include "federation/tests/support/rows_directory.hpp"

#if FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::at_rest {
namespace {

using records::Attestation;
using records::FederationError;

base::Instant days_from_now(int days) {
  base::Instant at = base::Instant::now();
  at.seconds += static_cast<std::int64_t>(days) * 86'400;
  return at;
}

// Wraps the shared in-memory directory with helpers that date rows in a plausible sequence:
// occurrences 30 days back, bindings 10 and withdrawals 5.
class Rows : public testing::RowsDirectory {
 public:
  void user(const std::string& id) { key(id, "user"); }
  // Returns the stored row itself, so a case can read its id or change its expiry. The default
  // envelope makes an owner binding; passing another one gives a delegation of a different sort.
  Attestation& bind(const std::string& by, const std::string& node,
                    std::string envelope = R"({"delegation_purpose":"owner_binding"})") {
    return attest(by, node, "delegates_to", base::json::parse(envelope), days_from_now(-10));
  }
  void withdraw(const std::string& by, const std::string& node, const std::string& id) {
    // The id may refer into a stored row, as when it comes straight from bind. It is copied into
    // the envelope before attest adds the new row, so growth of the store cannot disturb it.
    attest(by, node, "withdraws",
           base::json::parse(R"({"references_attestation_id":")" + id + R"("})"),
           days_from_now(-5));
  }
  void occurrence(const std::string& identity, const std::string& device) {
    RowsDirectory::occurrence(identity, device, days_from_now(-30));
  }
};

TEST(MemberHolderKeys, DevicesTiedToTheMemberAlone) {
  // In the expected lists the member comes first and the other keys follow in ascending order, and
  // the comparison depends on that order.
  const struct {
    const char* name;
    std::function<void(Rows&)> lay;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing but the member", [](Rows&) {}, {"u"}},
      {"two unclaimed occurrence devices, ascending, the member first even when it sorts last",
       [](Rows& d) {
         // Laid in descending order, so an answer that merely followed insertion order would fail.
         d.occurrence("u", "d-2");
         d.occurrence("u", "d-1");
       },
       {"u", "d-1", "d-2"}},
      {"an occurrence naming the member itself", [](Rows& d) { d.occurrence("u", "u"); }, {"u"}},
      {"an occurrence another user holds an owner binding to",
       [](Rows& d) {
         d.occurrence("u", "d-1");
         d.bind("v", "d-1");
       },
       {"u"}},
      {"the other user's binding withdrawn still keeps it out",
       [](Rows& d) {
         d.occurrence("u", "d-1");
         // The inner bind runs first, and its id is what the withdrawal refers to. Although v's
         // claim is no longer live, its record still keeps d-1 out.
         d.withdraw("v", "d-1", d.bind("v", "d-1").attestation_id);
       },
       {"u"}},
      {"the other user's binding expired still keeps it out",
       [](Rows& d) {
         d.occurrence("u", "d-1");
         d.bind("v", "d-1").expires_at = days_from_now(-1);
       },
       {"u"}},
      {"a node the member owns", [](Rows& d) { d.bind("u", "n-1"); }, {"u", "n-1"}},
      {"a node two users own",
       [](Rows& d) {
         d.bind("u", "n-1");
         d.bind("v", "n-1");
       },
       {"u"}},
      {"a node with an earlier owner's binding still on record",
       [](Rows& d) {
         // The former owner has withdrawn and u holds the only live binding, yet n-1 stays out: a
         // past claim by someone else counts as much as a present one.
         d.withdraw("v", "n-1", d.bind("v", "n-1").attestation_id);
         d.bind("u", "n-1");
       },
       {"u"}},
      {"a device that another identity lists, even revoked",
       [](Rows& d) {
         d.occurrence("u", "d-1");
         // No key record is laid for w, so its listing of the device is enough by itself to
         // exclude d-1.
         d.occurrence("w", "d-1");
       },
       {"u"}},
      {"a device that is also its own identity",
       [](Rows& d) {
         d.occurrence("u", "d-1");
         // The second listing names d-1 as its own identity, which does not count as a claim by
         // somebody else.
         d.occurrence("d-1", "d-1");
       },
       {"u", "d-1"}},
      {"a plain delegation from another key does not matter",
       [](Rows& d) {
         d.occurrence("u", "d-1");
         // The same kind of attestation from v, but without the owner-binding purpose, so it makes
         // no claim to the device.
         d.bind("v", "d-1", R"({"scope":"calendar"})");
       },
       {"u", "d-1"}},
      {"the member's own owner binding over its occurrence",
       [](Rows& d) {
         d.occurrence("u", "d-1");
         d.bind("u", "d-1");
       },
       {"u", "d-1"}},
  };
  for (const auto& c : cases) {
    Rows dir;
    dir.user("u");
    dir.user("v");
    c.lay(dir);
    EXPECT_EQ(member_holder_keys(dir, "u"), c.want) << c.name;
  }
}

TEST(MemberHolderKeys, AFailingReadEndsTheCallWithNothingPartial) {
  Rows dir;
  dir.user("u");
  dir.occurrence("u", "d-1");
  dir.occurrence("u", "d-2");
  // The entry names a read and its argument. Only the lookup for d-2 fails while d-1 stays
  // readable, so a call that skipped the failing device would return a partial list instead of
  // throwing.
  dir.fail = {"list_identity_occurrences_by_occurrence_key d-2"};
  EXPECT_THROW((void)member_holder_keys(dir, "u"), FederationError);
  // Assignment replaces the earlier entry, so this time the listing of the member's own
  // occurrences is what fails.
  dir.fail = {"list_identity_occurrences_for u"};
  EXPECT_THROW((void)member_holder_keys(dir, "u"), FederationError);
}

}  // namespace
}  // namespace fenra::federation::at_rest

#endif  // FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE
