#pragma once

// The two list walks the memory operations share. The attestation, revocation, rendition and
// consent-peer lists keep insertion order, and removals keep the order of what remains.

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/records/attestation.hpp"

namespace fenra::store::memory {

// The first stored attestation with `attestation_id`, or null. Scans in insertion order.
inline const records::Attestation* find_attestation(const std::vector<records::Attestation>& list,
                                                    std::string_view attestation_id) {
  auto found = std::find_if(list.begin(), list.end(), [&](const records::Attestation& row) {
    return row.attestation_id == attestation_id;
  });
  return found == list.end() ? nullptr : &*found;
}

inline records::Attestation* find_attestation(std::vector<records::Attestation>& list,
                                              std::string_view attestation_id) {
  return const_cast<records::Attestation*>(find_attestation(std::as_const(list), attestation_id));
}

// Removes every row whose text member `member` equals `text`; answers how many went.
template <class Row>
std::size_t remove_rows(std::vector<Row>& list, std::string Row::*member, std::string_view text) {
  return std::erase_if(list, [&](const Row& row) { return row.*member == text; });
}

// Removes every row whose text member `member` equals one of `texts`; answers how many went.
template <class Row>
std::size_t remove_rows(std::vector<Row>& list, std::string Row::*member,
                        std::span<const std::string> texts) {
  return std::erase_if(list, [&](const Row& row) {
    return std::find(texts.begin(), texts.end(), row.*member) != texts.end();
  });
}

}  // namespace fenra::store::memory
