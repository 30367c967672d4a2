/*
 * Builds the typed errors of a genesis ceremony, each pairing a fixed code with a readable
 * sentence. A static factory wraps its arguments in one payload alternative, the constructor
 * renders that payload into the base error's text, and the payload is kept so that the code can be
 * read later. Code table, payload variant and Kind enum are tied together by position alone, so a
 * new error must take the same place in all three.
 */
#include "fenra/federation/genesis/ceremony_error.hpp"

#include <array>
#include <utility>

#include "fenra/base/text.hpp"
#include "fenra/federation/genesis/family_record_check.hpp"

namespace fenra::federation::genesis {

namespace {

using namespace ceremony_error;

// Sized by the variant, so one entry too many fails to compile, while one too few would leave an
// empty code at the end. Entries follow payload order because index() picks them.
constexpr std::array<std::string_view, std::variant_size_v<CeremonyError::Payload>> kCodes = {
    "ceremony_inputs_invalid",    "ceremony_state_version",       "ceremony_item_unknown",
    "ceremony_item_not_ready",    "ceremony_signer_not_a_holder", "ceremony_signature_invalid",
    "ceremony_partial_conflicts", "ceremony_incomplete",          "ceremony_outputs_refused",
};

void append_quoted(std::string& out, std::string_view text) {
  base::append_quoted_debug(out, text, base::DebugEscapes::kUnicodeControls);
}

void append_list(std::string& out, const std::vector<std::string>& items) {
  out += debug_key_id_list(items);
}

// An empty map gives {}, and the separator goes before each entry except the first.
void append_owed(std::string& out, const Owed& owed) {
  out += '{';
  bool first = true;
  for (const auto& [item, holders] : owed) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, item);
    out += ": ";
    append_list(out, holders);
  }
  out += '}';
}

// What follows "{code}: " in the text.
std::string rest_of(const CeremonyError::Payload& payload) {
  // One overload per alternative and no generic fallback, so std::visit stops compiling when a
  // payload is added without its wording.
  struct Rest {
    std::string operator()(const InputsInvalid& v) const { return v.detail; }
    std::string operator()(const StateVersion& v) const {
      return "state version " + std::to_string(v.found) + ", this build reads " +
             std::to_string(kCeremonyStateVersion);
    }
    std::string operator()(const ItemUnknown& v) const { return "no item " + v.item; }
    std::string operator()(const ItemNotReady& v) const {
      std::string out = v.item + " waits on ";
      append_list(out, v.waits_on);
      return out;
    }
    std::string operator()(const SignerNotAHolder& v) const {
      return v.signer + " is not a holder of this ceremony";
    }
    std::string operator()(const SignatureInvalid& v) const {
      return v.signer + " over " + v.item + ": " + v.reason;
    }
    std::string operator()(const PartialConflicts& v) const {
      return v.signer + " already signed " + v.item + " with a different signature";
    }
    std::string operator()(const Incomplete& v) const {
      std::string out = "still owed ";
      append_owed(out, v.owed);
      return out;
    }
    std::string operator()(const OutputsRefused& v) const { return v.detail; }
  };
  return std::visit(Rest{}, payload);
}

// ItemUnknown with item row:x selects code 2 and yields "ceremony_item_unknown: no item row:x".
std::string text_of(const CeremonyError::Payload& payload) {
  std::string out(kCodes[payload.index()]);
  out += ": ";
  out += rest_of(payload);
  return out;
}

// Compares only the last kind with the table size: OutputsRefused must be 8 for nine codes. The
// order of the kinds before it has to be kept by hand.
static_assert(static_cast<std::size_t>(CeremonyError::Kind::OutputsRefused) + 1 == kCodes.size(),
              "one kind per payload variant, in the same order");

}  // namespace

// Needs only the kind, not an error object, and agrees with code() as long as Kind and payload
// order match.
std::string_view ceremony_error_code(CeremonyError::Kind kind) noexcept {
  return kCodes[static_cast<std::size_t>(kind)];
}

// The base is initialised before payload_, so text_of reads the payload while it is still whole
// and the move happens afterwards.
CeremonyError::CeremonyError(Payload payload)
    : base::Error(text_of(payload)), payload_(std::move(payload)) {}

std::string_view CeremonyError::code() const noexcept { return kCodes[payload_.index()]; }

CeremonyError CeremonyError::inputs_invalid(std::string detail) {
  return CeremonyError(InputsInvalid{std::move(detail)});
}
CeremonyError CeremonyError::state_version(std::uint64_t found) {
  return CeremonyError(StateVersion{found});
}
CeremonyError CeremonyError::item_unknown(std::string item) {
  return CeremonyError(ItemUnknown{std::move(item)});
}
CeremonyError CeremonyError::item_not_ready(std::string item, std::vector<std::string> waits_on) {
  return CeremonyError(ItemNotReady{std::move(item), std::move(waits_on)});
}
CeremonyError CeremonyError::signer_not_a_holder(std::string signer) {
  return CeremonyError(SignerNotAHolder{std::move(signer)});
}
CeremonyError CeremonyError::signature_invalid(std::string signer, std::string item,
                                               std::string reason) {
  return CeremonyError(SignatureInvalid{std::move(signer), std::move(item), std::move(reason)});
}
CeremonyError CeremonyError::partial_conflicts(std::string signer, std::string item) {
  return CeremonyError(PartialConflicts{std::move(signer), std::move(item)});
}
CeremonyError CeremonyError::incomplete(Owed owed) {
  return CeremonyError(Incomplete{std::move(owed)});
}
CeremonyError CeremonyError::outputs_refused(std::string detail) {
  return CeremonyError(OutputsRefused{std::move(detail)});
}

}  // namespace fenra::federation::genesis
