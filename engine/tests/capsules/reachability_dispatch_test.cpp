// The directory capsule's reachability request is answered with the reason the walk does or does
// not reach, and a failed read is an answer too, never an error result.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "capsules/directory_dispatch.hpp"
#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/records/federation_error.hpp"

#if FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

namespace fenra::engine::capsules {
namespace {

// A directory double whose grants live in `rows`. The two listings read the same rows from
// opposite ends, by granter and by grantee, so a walk sees one consistent graph.
class Grants final : public fenra::testing::UnscriptedDirectory {
 public:
  std::vector<records::Attestation> rows;
  bool failing = false;

  std::vector<records::Attestation> list_attestations_by(std::string_view key) const override {
    // Thrown before `rows` is looked at, so a grant that is present cannot hide the failure. The
    // listing by grantee ignores the flag.
    if (failing) throw records::FederationError::backend("list_attestations_by: gone");
    std::vector<records::Attestation> out;
    for (const records::Attestation& row : rows)
      if (row.attesting_key_id == key) out.push_back(row);
    return out;
  }
  std::vector<records::Attestation> list_attestations_for(std::string_view key) const override {
    std::vector<records::Attestation> out;
    for (const records::Attestation& row : rows)
      if (row.attested_key_id == key) out.push_back(row);
    return out;
  }
};

// Asks with a fixed granter and scope. An answer of another kind fails the expectation first; the
// value returned then merely avoids a null dereference.
records::Reachability ask(const Grants& directory, std::string target, std::uint32_t depth) {
  const codecs::DirectoryOpResult result = dispatch_directory_op(
      directory, records::directory_op::ReachableUnderScope{"root", std::move(target),
                                                            "infra:serve", depth});
  const auto* verdict = std::get_if<codecs::directory_result::Reachability>(&result);
  EXPECT_NE(verdict, nullptr);
  return verdict == nullptr ? records::Reachability::SubstrateUnavailable : verdict->value;
}

TEST(ReachabilityDispatch, TheCapsuleAnswersWithTheReason) {
  Grants directory;
  records::Attestation grant;
  grant.attestation_id = "g";
  grant.attestation_type = "delegates_to";
  grant.attesting_key_id = "root";
  grant.attested_key_id = "deputy";
  grant.attestation_envelope = base::json::parse(R"({"scope":"infra"})");
  directory.rows.push_back(grant);

  // The grant's scope is `infra` and the question asks for `infra:serve`, so this also shows the
  // wider scope covering the narrower one.
  EXPECT_EQ(ask(directory, "deputy", 4), records::Reachability::Reachable);
  EXPECT_EQ(ask(directory, "stranger", 4), records::Reachability::SignerUnreached);
  directory.failing = true;
  // The same question was just answered Reachable with the same row, so the change comes from the
  // failed read alone.
  EXPECT_EQ(ask(directory, "deputy", 4), records::Reachability::SubstrateUnavailable);
}

}  // namespace
}  // namespace fenra::engine::capsules

#endif
