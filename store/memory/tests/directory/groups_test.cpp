// Group reads of the memory directory over rows seeded into the state (no memory write stores
// membership changes or communities yet): the roster signers of a family and the geographic
// communities that contain a cell.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/membership.hpp"
#include "fenra/records/roster_signers.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {
namespace {

using base::Instant;
using records::FederationError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Checks what the directory answers about groups whose rows were put straight into the backend's
// state. The fixture shares one backend between seed(), which hands a callable the mutable state,
// and dir_, which reads that same state, so a test seeds first and asks afterwards. The free
// helpers build change rows, cell ids and communities, and the tests compare whole records or key
// lists with what comes back, including the answers for an unknown family and for text that is no
// cell.
class MemoryGroupReadsTest : public ::testing::Test {
 protected:
  template <class Fn>
  void seed(Fn&& fn) {
    backend_->with_state(std::forward<Fn>(fn));
  }
  std::shared_ptr<MemoryBackend> backend_ = std::make_shared<MemoryBackend>();
  // Must stay declared after backend_: members are initialised in declaration order, and create()
  // takes the finished backend.
  std::shared_ptr<MemoryDirectory> dir_ = MemoryDirectory::create(backend_);
};

records::SignedFamilyMembershipWidening widening(std::string family, std::string member,
                                                 std::string authority,
                                                 std::vector<std::string> cosigners) {
  records::SignedFamilyMembershipWidening change;
  change.family_membership_widening.family_key_id = std::move(family);
  change.family_membership_widening.member_key_id = std::move(member);
  // The instant ends in 100 here and in 200 in revocation(), so an expected signer shows which
  // kind of change it came from.
  change.family_membership_widening.effective_at = Instant{1'700'000'100, 0};
  change.authority_key_id = std::move(authority);
  for (std::string& key : cosigners) change.cosignatures.push_back({std::move(key), "c2ln", {}});
  return change;
}

records::SignedFamilyMembershipRevocation revocation(std::string family, std::string member,
                                                     std::string authority) {
  records::SignedFamilyMembershipRevocation change;
  change.family_membership_revocation.family_key_id = std::move(family);
  change.family_membership_revocation.removed_identity_key_id = std::move(member);
  change.family_membership_revocation.effective_at = Instant{1'700'000'200, 0};
  change.authority_key_id = std::move(authority);
  return change;
}

TEST_F(MemoryGroupReadsTest, RosterSignersNameEachChangeOfTheFamilyOnly) {
  records::Family family;
  family.family_key_id = "f-1";
  seed([&](MemoryState& s) {
    s.families.emplace("f-1", family);
    s.families.emplace("f-bare", family);
    s.family_signatures.emplace("f-1", GroupSignatureEnvelope{"k-auth", "c2ln", std::nullopt});
    // The f-other rows reuse the authority k-auth, and one of them the member k-a, so only the
    // family id separates them from the rows of f-1.
    s.family_membership_widenings = {widening("f-1", "k-a", "k-auth", {"k-x", "k-w"}),
                                     widening("f-other", "k-z", "k-auth", {}),
                                     widening("f-1", "k-b", "", {})};
    s.family_membership_revocations = {revocation("f-1", "k-c", "k-auth"),
                                       revocation("f-other", "k-a", "k-auth")};
  });

  const records::RosterSigners signers = dir_->family_roster_signers("f-1");
  EXPECT_EQ(signers.record_authority_key_id, "k-auth");
  EXPECT_THAT(signers.widening_signers,
              UnorderedElementsAre(
                  records::RosterSigner{"k-a", Instant{1'700'000'100, 0}, "k-auth", {"k-x", "k-w"}},
                  // No recorded signer: absent, not empty text.
                  records::RosterSigner{"k-b", Instant{1'700'000'100, 0}, std::nullopt, {}}));
  EXPECT_THAT(signers.revocation_signers,
              ElementsAre(records::RosterSigner{"k-c", Instant{1'700'000'200, 0}, "k-auth", {}}));

  // A family without an envelope and without changes.
  EXPECT_EQ(dir_->family_roster_signers("f-bare"), records::RosterSigners{});

  // If nothing is thrown, the lambda yields a Backend error, so the kind check below fails instead
  // of reading an unset value.
  const FederationError error = [&] {
    try {
      dir_->family_roster_signers("f-other");  // changes, but no family row
    } catch (const FederationError& e) {
      return e;
    }
    return FederationError::backend("not refused");
  }();
  EXPECT_EQ(error.kind(), FederationError::Kind::InvalidArgument);
  EXPECT_STREQ(error.what(),
               "invalid argument: family_roster_signers names unknown family_key_id f-other");
}

// An H3 cell from its fields: cell mode, resolution, base cell, the digits of resolutions 1..,
// and 7 in every later digit.
std::string cell(int resolution, int base_cell, const std::vector<int>& digits) {
  std::uint64_t index = (std::uint64_t{1} << 59) | (static_cast<std::uint64_t>(resolution) << 52) |
                        (static_cast<std::uint64_t>(base_cell) << 45);
  // Position 1 lands at bit 42 and position 15 at bit 0, three bits each. For cell(2, 20, {0, 1})
  // the digits are 0, 1 and thirteen 7s, which fill the low 40 bits with ones, and the text is
  // 82280ffffffffff. Callers pass exactly as many digits as the resolution; nothing here checks
  // that.
  for (int position = 1; position <= 15; ++position) {
    const std::uint64_t digit = position <= static_cast<int>(digits.size())
                                    ? static_cast<std::uint64_t>(digits[position - 1])
                                    : 7;
    index |= digit << ((15 - position) * 3);
  }
  // Room for the 16 hex digits of a 64-bit value and the terminating null.
  char text[17];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(index));
  return text;
}

records::Community community(std::string key_id, std::string subkind, const std::string& cell_id) {
  records::Community c;
  c.community_key_id = std::move(key_id);
  // The strings are pasted into the JSON unescaped, so a subkind or cell id must not contain
  // quotes or backslashes.
  c.policy_blob =
      base::json::parse(R"({"cohort_subkind":")" + subkind +
                        R"(","geographic_constraint":{"cell_id":")" + cell_id + R"("}})");
  return c;
}

TEST_F(MemoryGroupReadsTest, ContainingCommunitiesComeInKeyOrder) {
  const std::string region = cell(5, 20, {0, 1, 2, 3, 4});
  // The digits 0, 1 are a prefix of region's under the same base cell, so wide is an ancestor of
  // region and contains it.
  const std::string wide = cell(2, 20, {0, 1});
  seed([&](MemoryState& s) {
    // a-interest has a matching cell but the wrong subkind, and d-elsewhere differs from region
    // only in its base cell; both must be left out.
    for (const records::Community& c :
         {community("c-region", "geographic", region), community("b", "geographic", wide),
          community("c-", "geographic", wide), community("a-interest", "interest", region),
          community("d-elsewhere", "geographic", cell(5, 21, {0, 1, 2, 3, 4}))}) {
      s.communities.emplace(c.community_key_id, c);
    }
  });
  const auto keys = [&](const std::string& asked) {
    std::vector<std::string> out;
    for (const records::Community& c : dir_->communities_containing(asked)) {
      out.push_back(c.community_key_id);
    }
    return out;
  };
  // The asked cell lies two resolutions below region, so both sizes match, and "c-" sorts before
  // "c-region" as its prefix.
  EXPECT_THAT(keys(cell(7, 20, {0, 1, 2, 3, 4, 0, 0})), ElementsAre("b", "c-", "c-region"));
  // A cell counts as containing itself, while the smaller region does not contain wide, so
  // c-region drops out.
  EXPECT_THAT(keys(wide), ElementsAre("b", "c-"));
  EXPECT_THAT(keys("not a cell"), IsEmpty());
  EXPECT_EQ(dir_->communities_containing(region).at(0), community("b", "geographic", wide));
}

}  // namespace
}  // namespace fenra::store::memory
