#pragma once

// Whether one attestation is a live charter delegation to a key: a federation-tier
// `delegates_to` to exactly that key, neither withdrawn nor set aside, unexpired (expiry is
// strict), read on the charter plane (its `dimension` is not another trust label), whose `scope`
// names both "infra:serve" and "infra:attest".
//
// Pure: reads nothing from the directory, keeps no state, never fails. Threads: any.

#include <set>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::federation::trust_root {

// `expected_key_id`, `now` and `set_aside` are fixed by the caller for a whole search;
// `withdrawn` holds the withdrawn attestation ids of the list being searched.
bool is_charter_delegation(std::string_view expected_key_id, const base::Instant& now,
                           const std::set<std::string>& set_aside,
                           const records::Attestation& attestation,
                           const std::set<std::string>& withdrawn);

}  // namespace fenra::federation::trust_root
