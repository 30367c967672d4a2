/*
 * Reads a SignerOp from the bytes of a request document. Two field tables describe the
 * alternatives that carry data, kSignerOp joins them with three that are names alone, and the read
 * function hands that description to the shared request walk.
 */
#include "fenra/codecs/signer_op.hpp"

#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/detail/request_walk.hpp"
#include "fenra/codecs/detail/tagged_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/tagged.hpp"

namespace fenra::codecs {

namespace s = records::signer_op;

// Has to stand before kSignerOp, whose initializer uses it, because a template must be specialized
// before its first use.
template <>
inline constexpr auto fields<s::Sign> =
    table<s::Sign>("variant SignerOp::Sign", required("data", &s::Sign::data));

template <>
inline constexpr auto fields<s::PqcSign> =
    table<s::PqcSign>("variant SignerOp::PqcSign", required("data", &s::PqcSign::data));

namespace {

// Variant i below describes alternative i of records::SignerOp.
constexpr auto kSignerOp =
    tagged<records::SignerOp>("SignerOp", EnumForm::external, {},
                              struct_variant("Sign", fields<s::Sign>),
                              struct_variant("PqcSign", fields<s::PqcSign>), unit("PublicKey"),
                              unit("PqcPublicKey"), unit("KeyId"));

}  // namespace

records::SignerOp read_signer_op(std::string_view bytes) {
  return detail::read_request_document(bytes, kSignerOp, true);
}

}  // namespace fenra::codecs
