// The proposals addressed to an invitee, read by the key they name as subjects: only proposals
// whose first subject is the invitee are kept, in the listing's order, and a failed read is
// reported rather than answered as no invitations. Every other directory read fails loudly, so
// a walk of the whole attestation feed would fail the case.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "federation/tests/generated/directory_doubles.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "invites/invitations.hpp"

namespace fenra::server::invites {
namespace {

class BySubject : public federation::testing::UnscriptedDirectory {
 public:
  std::vector<records::Attestation> rows;
  bool down = false;
  mutable std::vector<std::string> asked;

  std::vector<records::Attestation> list_attestations_by_subject(
      std::string_view key) const override {
    asked.emplace_back(key);
    if (down) throw records::FederationError::backend("store is down");
    std::vector<records::Attestation> out;
    for (const auto& r : rows) {
      if (std::find(r.subject_key_ids.begin(), r.subject_key_ids.end(), key) !=
          r.subject_key_ids.end())
        out.push_back(r);
    }
    return out;
  }
};

records::Attestation row(std::string id, std::string_view dimension,
                         std::vector<std::string> subjects) {
  records::Attestation a;
  a.attestation_id = std::move(id);
  a.attesting_key_id = "proposer";
  a.attested_key_id = "group-g";
  a.attestation_envelope =
      base::json::parse(R"({"dimension":")" + std::string(dimension) + R"("})");
  a.subject_key_ids = std::move(subjects);
  return a;
}

TEST(ProposalsAddressedTo, KeepsTheProposalsNamingTheInviteeFirst) {
  BySubject directory;
  directory.rows = {
      row("p-1", kProposalDimension, {"inv"}),
      row("p-second", kProposalDimension, {"other", "inv"}),
      row("acceptance", kAcceptanceDimension, {"inv"}),
      row("p-2", kProposalDimension, {"inv", "x"}),
      row("elsewhere", kProposalDimension, {"other"}),
  };
  const auto addressed = proposals_addressed_to(directory, "inv");
  ASSERT_TRUE(std::holds_alternative<std::vector<records::Attestation>>(addressed))
      << std::get<std::string>(addressed);
  std::vector<std::string> ids;
  for (const auto& r : std::get<std::vector<records::Attestation>>(addressed))
    ids.push_back(r.attestation_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"p-1", "p-2"}));
  EXPECT_EQ(directory.asked, (std::vector<std::string>{"inv"}));
}

TEST(ProposalsAddressedTo, AFailedReadIsReportedNotEmpty) {
  BySubject directory;
  directory.down = true;
  const auto addressed = proposals_addressed_to(directory, "inv");
  ASSERT_TRUE(std::holds_alternative<std::string>(addressed));
  EXPECT_EQ(std::get<std::string>(addressed),
            "list_attestations_by_subject(inv): backend: store is down");
}

}  // namespace
}  // namespace fenra::server::invites
