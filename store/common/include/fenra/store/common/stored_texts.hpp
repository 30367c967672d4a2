#pragma once

// Texts the relational stores write and read back alike: a signed change's co-signatures in the
// roster codec's text, and a list of key ids or names (a witness set, a witness's claim
// namespaces) as a compact JSON array in the order given.

#include <string>
#include <string_view>
#include <vector>

#include "fenra/records/roster.hpp"

namespace fenra::store {

// Throws FederationError::backend("cosignatures encode: {error}") when the codec refuses.
std::string cosignatures_text(const std::vector<records::RosterCosignature>& cosignatures);

std::string string_list_text(const std::vector<std::string>& items);

// The list a stored array text holds; FederationError::backend("deserialize {column}: {error}")
// when it is not an array of strings.
std::vector<std::string> stored_string_list(const std::string& text, std::string_view column);

}  // namespace fenra::store
