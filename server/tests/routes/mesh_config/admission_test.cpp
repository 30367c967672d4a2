// Which statements withdraw a conferral for the mesh-config gate: only those of the referenced
// row's own attester or co-signers, whatever their kind.

#include <gtest/gtest.h>

#include "node/config_plane/mesh_config_admission.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::server::node::config_plane {
namespace {

records::Attestation statement(std::string id, std::string by, std::string type,
                               std::string references = {}) {
  records::Attestation row;
  row.attestation_id = std::move(id);
  row.attesting_key_id = std::move(by);
  row.attestation_type = std::move(type);
  base::json::Object envelope;
  if (!references.empty()) envelope.push_back("references_attestation_id", references);
  row.attestation_envelope = base::json::Value(std::move(envelope));
  return row;
}

TEST(MeshConfigAdmission, OnlyTheAttesterOrACoSignerWithdrawsARow) {
  records::Attestation cosigned = statement("conf-b", "root", "delegates_to");
  cosigned.additional_scrubs.push_back({"witness", "sig", std::nullopt, std::nullopt});
  const std::vector<records::Attestation> rows = {
      statement("conf-a", "root", "delegates_to"),
      cosigned,
      statement("conf-c", "root", "delegates_to"),
      statement("conf-d", "root", "delegates_to"),
      statement("w1", "root", "supersedes", "conf-a"),   // the attester, by supersedes
      statement("w2", "witness", "recants", "conf-b"),   // a co-signer
      statement("w3", "stranger", "withdraws", "conf-c"),  // neither
      statement("w4", "root", "withdraws", "not-held"),   // names no row here
      statement("w5", "root", "scores", "conf-d"),        // not a withdrawing kind
  };
  EXPECT_EQ(withdrawn_row_ids(rows), (std::set<std::string>{"conf-a", "conf-b"}));
}

}  // namespace
}  // namespace fenra::server::node::config_plane
