#pragma once

// The JSON form of a hybrid signature, as stored beside signed tree heads and delivery receipts:
// {"crypto_kind":[4 bytes],"classical":{"algorithm":"Ed25519","signature":[...],"public_key":
// [...]},"pqc":{...},"mode":"HybridRequired"}. Byte strings are arrays of integers 0 to 255;
// algorithms and the mode are their variant names. Every member is required, unknown members are
// skipped, and the array form takes the four members in this order.

#include <string>
#include <string_view>

#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/fixed_list.hpp"
#include "fenra/crypto/algorithm.hpp"
#include "fenra/records/hybrid_signature.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto enum_words<crypto::ClassicalAlgorithm> =
    word_table<crypto::ClassicalAlgorithm>("ClassicalAlgorithm", EnumForm::external,
                                           {{crypto::ClassicalAlgorithm::EcdsaP256, "EcdsaP256"},
                                            {crypto::ClassicalAlgorithm::Ed25519, "Ed25519"},
                                            {crypto::ClassicalAlgorithm::EcdsaP384, "EcdsaP384"}});

template <>
inline constexpr auto enum_words<crypto::PqcAlgorithm> =
    word_table<crypto::PqcAlgorithm>("PqcAlgorithm", EnumForm::external,
                                     {{crypto::PqcAlgorithm::MlDsa44, "MlDsa44"},
                                      {crypto::PqcAlgorithm::MlDsa65, "MlDsa65"},
                                      {crypto::PqcAlgorithm::MlDsa87, "MlDsa87"},
                                      {crypto::PqcAlgorithm::SlhDsaSha2_128s, "SlhDsaSha2_128s"},
                                      {crypto::PqcAlgorithm::SlhDsaSha2_256s, "SlhDsaSha2_256s"}});

template <>
inline constexpr auto enum_words<records::HybridMode> =
    word_table<records::HybridMode>("HybridMode", EnumForm::external,
                                    {{records::HybridMode::ClassicalOnly, "ClassicalOnly"},
                                     {records::HybridMode::HybridRequired, "HybridRequired"},
                                     {records::HybridMode::PqcOnly, "PqcOnly"}});

template <>
inline constexpr auto fields<records::TaggedClassicalSignature> =
    table<records::TaggedClassicalSignature>(
        "TaggedClassicalSignature",
        required("algorithm", &records::TaggedClassicalSignature::algorithm),
        required("signature", &records::TaggedClassicalSignature::signature),
        required("public_key", &records::TaggedClassicalSignature::public_key));

template <>
inline constexpr auto fields<records::TaggedPqcSignature> = table<records::TaggedPqcSignature>(
    "TaggedPqcSignature", required("algorithm", &records::TaggedPqcSignature::algorithm),
    required("signature", &records::TaggedPqcSignature::signature),
    required("public_key", &records::TaggedPqcSignature::public_key));

template <>
inline constexpr auto fields<records::HybridSignature> = table<records::HybridSignature>(
    "HybridSignature",
    required("crypto_kind", &records::HybridSignature::crypto_kind, fixed_bytes<4>()),
    required("classical", &records::HybridSignature::classical),
    required("pqc", &records::HybridSignature::pqc),
    required("mode", &records::HybridSignature::mode));

// A whole JSON text; only JSON white space may follow the value ("trailing characters"
// otherwise). Throws json::ParseError; callers put their own context before its text, such as
// "stream-sth signature deserialize: " or "sth signature deserialize: ".
records::HybridSignature read_hybrid_signature_text(std::string_view text);

// Compact text, members in the order above.
std::string write_hybrid_signature(const records::HybridSignature& signature);

}  // namespace fenra::codecs
