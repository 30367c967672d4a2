#pragma once

// Which accord an attestation of the accord family belongs to. A row is on the family when its
// `attestation_type`, or else its envelope's `dimension` (a string), begins with "accord:"; it
// names its accord by the envelope's `accord_root` (a string that is not blank). An accord
// lifecycle score ("scores" with dimension "accord:lifecycle:v1") also names the accord by its
// `attested_key_id`, so it can name two; for every other row the attested key means something
// else and is not consulted. Callers act on the root only when the reading is Named.
//
// Pure and infallible; every text in a reading is a copy as stored, never trimmed. Threads: any.

#include <string>
#include <variant>

#include "fenra/records/attestation.hpp"

namespace fenra::federation::trust_root {

struct NotAccord {
  bool operator==(const NotAccord&) const = default;
};
struct Named {
  std::string root;
  bool operator==(const Named&) const = default;
};
// On the family, naming no accord; `family` is the text that put it there.
struct Unnamed {
  std::string family;
  bool operator==(const Unnamed&) const = default;
};
// A lifecycle score whose envelope names one root and whose attested key another.
struct Disagrees {
  std::string envelope_root;
  std::string attested_key_id;
  bool operator==(const Disagrees&) const = default;
};

using AccordRootReading = std::variant<NotAccord, Named, Unnamed, Disagrees>;

AccordRootReading accord_root_of(const records::Attestation& attestation);

}  // namespace fenra::federation::trust_root
