// The at-rest cascade of PostgresDirectory: an admitted row that may have made a recipient a new
// reader of an owner's content runs the cascade over this store's own blob storage.

#include "fenra/federation/at_rest/device_add_rekey.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"

namespace fenra::store::postgres {

void PostgresDirectory::rewrap_to_new_recipient(std::string_view owner_key_id,
                                                std::string_view recipient_key_id) const {
  const PostgresBlobStorage blobs(backend_);
  federation::at_rest::rekey_owner_device_add(*this, blobs, owner_key_id, recipient_key_id,
                                              "fenra_persist::store::postgres");
}

}  // namespace fenra::store::postgres
