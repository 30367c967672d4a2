#pragma once

// A signed claim that a target (a key, a record kind...) was seen fresh as of an instant: the
// freshness floor a node keeps per target.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/transport_destination.hpp"

namespace fenra::records {

// Who signed the claim. Stored as its token.
enum class SignerForm : std::uint8_t { SelfTouch, WitnessTouch, NOfMCosigned };

constexpr std::string_view signer_form_token(SignerForm form) noexcept {
  switch (form) {
    case SignerForm::SelfTouch:
      return "self_touch";
    case SignerForm::WitnessTouch:
      return "witness_touch";
    case SignerForm::NOfMCosigned:
      return "n_of_m_cosigned";
  }
  return "self_touch";
}

constexpr std::optional<SignerForm> signer_form_from_token(std::string_view token) noexcept {
  for (auto f : {SignerForm::SelfTouch, SignerForm::WitnessTouch, SignerForm::NOfMCosigned}) {
    if (signer_form_token(f) == token) return f;
  }
  return std::nullopt;
}

struct SignedTouchClaim {
  std::string target_key_id;
  std::string target_kind;
  base::Instant fresh_as_of;
  SignerForm signer_form = SignerForm::SelfTouch;
  std::string attesting_key_id;
  // The signed envelope; for an n-of-m claim it also carries the co-signature set.
  base::json::Value signed_envelope;
  TransportBindingSignature signature;
  std::string cohort_scope;

  bool operator==(const SignedTouchClaim&) const = default;
};

}  // namespace fenra::records
