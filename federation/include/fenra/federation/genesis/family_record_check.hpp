#pragma once

// The accord family record a final genesis bundle carries, judged against the family this build
// seeds: the record must be exactly the genesis head of the given holders, the charter it names
// must commit a recovery key for every holder and no one else, and every holder must have
// signed it, both halves, with the keys of the holder records given (never the directory's).
// Pure; any thread.

#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/records/genesis_bundle.hpp"
#include "fenra/records/signed_key_record.hpp"

namespace fenra::federation::genesis {

// Nothing when the carried family passes; otherwise the first refusal, as text.
std::optional<std::string> check_accord_family_record(
    const records::GenesisBundle& bundle, const std::vector<records::SignedKeyRecord>& holders);

// The key ids of `holders` not in `signers`, in holder order.
std::vector<std::string> missing_founders(const std::vector<records::SignedKeyRecord>& holders,
                                          const std::set<std::string, std::less<>>& signers);

// ["a", "b"]: each text quoted with backslash escapes, separated by a comma and a blank (the
// debug form of a list in every genesis refusal).
std::string debug_key_id_list(const std::vector<std::string>& key_ids);

// "{signer}'s signature over the family record: {error}", the error's own text after the colon.
std::string family_signature_error(std::string_view signer, const std::exception& error);

}  // namespace fenra::federation::genesis
