#pragma once

// The key under which the edge's accord relay gate remembers a verdict on an accord-family
// attestation: the accord root the row concerns, paired with the key that issued it. A row that
// yields no such key gets the reason instead (the relay gate's reasons 6 to 9):
//
//   mirror_unbound         its typed columns and the signed mirror of them disagree, or the
//                          mirror is malformed;
//   object_not_accord      neither its type nor its envelope `dimension` begins with "accord:";
//   object_root_unnamed    on the accord family, but no root is named;
//   object_root_disagrees  two different roots are named.
//
// The root is the envelope's `accord_root` (a string, not blank); an accord lifecycle score
// ("scores" with dimension "accord:lifecycle:v1") also names it by its attested key. Pure: reads
// nothing but the row, never fails. Threads: any.

#include <cstdint>
#include <string>
#include <variant>

#include "fenra/records/attestation.hpp"

namespace fenra::federation::trust_root {

enum class AccordRelayRefusal : std::uint8_t {
  mirror_unbound = 6,
  object_not_accord = 7,
  object_root_unnamed = 8,
  object_root_disagrees = 9,
};

struct AccordRelayKey {
  std::string accord_root_key_id;
  std::string attesting_key_id;
  bool operator==(const AccordRelayKey&) const = default;
};

std::variant<AccordRelayKey, AccordRelayRefusal> accord_relay_key(const records::Attestation& row);

}  // namespace fenra::federation::trust_root
