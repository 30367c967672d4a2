#pragma once

// The accord's holder keys. POST /v1/accord/holder registers one, the owner's act alone, and
// only with a custody attestation that walks the key's token chain to the build's custody root;
// the record is stored with that attestation as its evidence (the form the directory's holder
// custody check and the co-scrub quorum read back), or nothing is stored.
//
// GET /v1/accord-holders: the holder roster as this node sees it, the seats of the kill-switch
// roster beside every key registered as an accord holder. Registering a key does not seat it;
// the view shows both so that an operator sees the difference. Reads only; no caller check.

#include <memory>

#include "routes/accord/accord_state.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::server::routes::accord {

// The registration after the owner gate: the body read as {key_record, custody_attestation}
// (or the array of the two), the identity type, the custody's presence and verification, then
// the admission. 200 {registered, key_id, custody}; every refusal is 400 and writes nothing.
http::Response register_accord_holder(const fenra::federation::FederationDirectory& directory,
                                      std::string_view body);
// The owner gate, then register_accord_holder; 503 without a directory.
http::Response post_accord_holder(const AccordState& state, const http::Request& request);

// 200 with the roster view, or 503 "store: {error}" when the registered keys cannot be listed
// or the roster resolution fails in the store.
http::Response get_accord_holders(const AccordState& state);

http::Router accord_holder_router(std::shared_ptr<AccordState> state);

}  // namespace fenra::server::routes::accord
