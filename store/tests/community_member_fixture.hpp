#pragma once

// A blob-storage case on every relational backend over a community "c1" whose one member "amy"
// (its founder) owns the device "amy-phone", which publishes this store's own content-KEM keys,
// so a grant wrapped to the device opens here.

#include "fenra/records/identity_occurrence.hpp"
#include "store/tests/blob_storage_backends_fixture.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {

template <typename Store>
class CommunityMemberOnBackends : public BlobStorageOnBackends<Store> {
 protected:
  void SetUp() override {
    BlobStorageOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    const federation::FederationDirectory& dir = *this->store_.directory;
    for (const char* id : {"c1", "amy"}) put(dir, admissible(id, "user"));
    put(dir, admissible("amy-phone", "agent"));
    this->store_.exec(
        "INSERT INTO " + this->t("federation_communities") +
        " (community_key_id, community_name, members, founded_at, consensus_protocol, "
        "persist_row_hash, admitted_at) VALUES ('c1', 'c1', "
        "'[{\"key_id\":\"amy\",\"joined_at\":\"2026-01-01T00:00:00Z\",\"role\":\"founder\"}]', "
        "'2026-01-01T00:00:00+00:00', 'founder_only', 'h', '2026-01-01T00:00:00+00:00')");
    const federation::ContentKemPublicKeys keys = this->blobs().load_or_init_content_kem_identity();
    records::IdentityOccurrence phone;
    phone.identity_key_id = "amy";
    phone.occurrence_key_id = "amy-phone";
    phone.device_class = "phone";
    phone.asserted_at = at("2026-01-01T00:00:00Z");
    phone.encryption_pubkeys = records::EncryptionPubkeys{keys.content_x25519_pubkey_b64,
                                                          keys.content_ml_kem_768_pubkey_b64};
    dir.put_identity_occurrence_local(phone);
  }
  const federation::FederationDirectory& dir() const { return *this->store_.directory; }
};

}  // namespace fenra::store::test
