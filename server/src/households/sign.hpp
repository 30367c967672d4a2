#pragma once
// The canonicalize-and-sign step of every new version of a household record.

#include <string>
#include <variant>

#include "fenra/records/signed_family.hpp"
#include "households/caller.hpp"

namespace fenra::server::households {

// The record's signing value (without persist_row_hash) in RFC 8785 form, hybrid-signed by the
// owner; or the error text.
std::variant<records::SignedFamily, std::string> sign_family_record(const records::Family& family,
                                                                    const AuthorSigner& signer);

}  // namespace fenra::server::households
