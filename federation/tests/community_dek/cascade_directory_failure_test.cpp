// A failing directory read ends the cascade directory with the community-key layer's backend
// error, carrying the directory's own text; nothing partial comes back.

#include <gtest/gtest.h>

#include "fenra/testing/directory_doubles.hpp"

#if FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

#include "fenra/federation/community_dek/cascade_directory.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::community_dek {
namespace {

class FailingRevocations : public fenra::testing::UnscriptedDirectory {
 public:
  std::vector<records::CommunityMembershipRevocation> list_community_membership_revocations_for(
      std::string_view) const override {
    throw records::FederationError::backend("revocations unreadable");
  }
};

TEST(CommunityCascadeDirectoryFailure, DirectoryErrorsBecomeTheLayersBackendError) {
  FailingRevocations directory;
  records::Community community;
  community.community_key_id = "c1";
  try {
    community_cascade_directory(directory, community);
    FAIL() << "read did not fail";
  } catch (const BlobError& error) {
    EXPECT_EQ(error.kind(), BlobError::Kind::Backend);
    EXPECT_EQ(error.detail(), "community DEK cascade directory: backend: revocations unreadable");
  }
}

}  // namespace
}  // namespace fenra::federation::community_dek

#endif
