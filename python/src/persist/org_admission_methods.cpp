// The operational-data admissions: an organization and a membership in one, each offered in its
// signed wrapper. The door reads the wrapper and nothing more; the store operation settles a
// re-offer, checks the clock, the payment-data ban, the column binding, the signature and the
// steward-rooted authority, and writes the row, its own row hash computed.

#include <string>

#include "fenra/base/error.hpp"
#include "fenra/codecs/organization.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/organization.hpp"
#include "persist/engine_store.hpp"
#include "persist/record_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

template <typename Read>
auto read_wrapper(Read read, const std::string& signed_json, std::string_view wrapper) {
  try {
    return read(signed_json);
  } catch (const base::Error& error) {  // the reader's ParseError or its ValueReadError
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string(wrapper) + " JSON decode: " + error.what());
  }
}

}  // namespace

void put_organization(engine::EngineHandle& h, const std::string& signed_json) {
  const records::SignedOrganization offered =
      read_wrapper(codecs::read_signed_organization_bytes, signed_json, "SignedOrganization");
  engine_store(h).services.directory->put_organization(offered.organization);
}

void put_org_membership(engine::EngineHandle& h, const std::string& signed_json) {
  const records::SignedOrgMembership offered =
      read_wrapper(codecs::read_signed_org_membership_bytes, signed_json, "SignedOrgMembership");
  engine_store(h).services.directory->put_org_membership(offered.org_membership);
}

}  // namespace fenra::py::persist_engine
