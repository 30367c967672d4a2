#pragma once

// The refusal of every step of the final genesis ceremony: each variant has a code, the first
// word of its text, that machine callers branch on (the server maps it to an HTTP status), and a
// text for people, "{code}: {rest}". Lists and maps inside the text are written in the debug
// form: a list in brackets, a map in braces, each text quoted with escapes, elements joined by
// ", ", a map entry as "key: value". A plain value; any thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/error.hpp"

namespace fenra::federation::genesis {

// The only ceremony state version this build reads and writes.
inline constexpr std::uint64_t kCeremonyStateVersion = 1;

namespace ceremony_error {
struct InputsInvalid {
  std::string detail;
  bool operator==(const InputsInvalid&) const = default;
};
struct StateVersion {
  std::uint64_t found = 0;
  bool operator==(const StateVersion&) const = default;
};
struct ItemUnknown {
  std::string item;
  bool operator==(const ItemUnknown&) const = default;
};
struct ItemNotReady {
  std::string item;
  std::vector<std::string> waits_on;  // the items that must complete first
  bool operator==(const ItemNotReady&) const = default;
};
struct SignerNotAHolder {
  std::string signer;
  bool operator==(const SignerNotAHolder&) const = default;
};
struct SignatureInvalid {
  std::string signer;
  std::string item;
  std::string reason;
  bool operator==(const SignatureInvalid&) const = default;
};
struct PartialConflicts {
  std::string signer;
  std::string item;
  bool operator==(const PartialConflicts&) const = default;
};
// Item name to the key ids of the holders still owing it, in holder order.
using Owed = std::map<std::string, std::vector<std::string>>;
struct Incomplete {
  Owed owed;
  bool operator==(const Incomplete&) const = default;
};
struct OutputsRefused {
  std::string detail;
  bool operator==(const OutputsRefused&) const = default;
};
}  // namespace ceremony_error

class CeremonyError : public base::Error {
 public:
  // In the order of the variants of Payload.
  enum class Kind {
    InputsInvalid,
    StateVersion,
    ItemUnknown,
    ItemNotReady,
    SignerNotAHolder,
    SignatureInvalid,
    PartialConflicts,
    Incomplete,
    OutputsRefused,
  };
  using Payload = std::variant<ceremony_error::InputsInvalid, ceremony_error::StateVersion,
                               ceremony_error::ItemUnknown, ceremony_error::ItemNotReady,
                               ceremony_error::SignerNotAHolder, ceremony_error::SignatureInvalid,
                               ceremony_error::PartialConflicts, ceremony_error::Incomplete,
                               ceremony_error::OutputsRefused>;

  explicit CeremonyError(Payload payload);

  // "ceremony_inputs_invalid: {detail}"
  static CeremonyError inputs_invalid(std::string detail);
  // "ceremony_state_version: state version {found}, this build reads 1"
  static CeremonyError state_version(std::uint64_t found);
  // "ceremony_item_unknown: no item {item}"
  static CeremonyError item_unknown(std::string item);
  // "ceremony_item_not_ready: {item} waits on {waits_on as a list}"
  static CeremonyError item_not_ready(std::string item, std::vector<std::string> waits_on);
  // "ceremony_signer_not_a_holder: {signer} is not a holder of this ceremony"
  static CeremonyError signer_not_a_holder(std::string signer);
  // "ceremony_signature_invalid: {signer} over {item}: {reason}"
  static CeremonyError signature_invalid(std::string signer, std::string item, std::string reason);
  // "ceremony_partial_conflicts: {signer} already signed {item} with a different signature"
  static CeremonyError partial_conflicts(std::string signer, std::string item);
  // "ceremony_incomplete: still owed {owed as a map}"
  static CeremonyError incomplete(ceremony_error::Owed owed);
  // "ceremony_outputs_refused: {detail}"
  static CeremonyError outputs_refused(std::string detail);

  Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
  // The code alone, e.g. "ceremony_incomplete".
  std::string_view code() const noexcept;
  const Payload& payload() const noexcept { return payload_; }
  template <typename T>
  const T* get() const noexcept {
    return std::get_if<T>(&payload_);
  }

  bool operator==(const CeremonyError& other) const { return payload_ == other.payload_; }

 private:
  Payload payload_;
};

// The code of each kind, in the order of Kind.
std::string_view ceremony_error_code(CeremonyError::Kind kind) noexcept;

}  // namespace fenra::federation::genesis
