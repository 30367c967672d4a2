// fuzz-links: fenra::verify_core
// Feeds arbitrary text through the verification core's decoders of outside input and checks what
// must hold for any input: a federation code that parses, once encoded again (when its content is
// encodable), parses to the same content; a Merkle inclusion proof that reads from a JSON
// document writes a text that reads back to the same proof; a subject triple that encodes gives
// an 81-character canonical subject that parses back to its digest, and encoding the triple's
// parts gives the same subject; any text that parses as a canonical subject writes back to
// itself. Every refusal is the decoder's own error type, never anything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/verify/canonical_subject.hpp"
#include "fenra/verify/fedcode.hpp"
#include "fenra/verify/transparency.hpp"

namespace json = fenra::base::json;
namespace verify = fenra::verify;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void fedcode_round_trip(std::string_view text) {
  verify::Fedcode code;
  try {
    code = verify::parse_fedcode(text);
  } catch (const verify::FedcodeError&) {
    return;
  }
  std::string display;
  try {
    display = verify::encode_fedcode(code);
  } catch (const verify::FedcodeError&) {
    return;  // read-only content (a version-1 code's layout, an empty node key id)
  }
  check(verify::parse_fedcode(display) == code);
  check(verify::parse_fedcode(verify::encode_fedcode_compact(code)) == code);
}

void merkle_proof_round_trip(std::string_view text) {
  json::Value value;
  try {
    value = json::parse(text);
  } catch (const json::ParseError&) {
    return;
  }
  verify::MerkleProof proof;
  try {
    proof = verify::read_merkle_proof(value);
  } catch (const fenra::codecs::ValueReadError&) {
    return;
  }
  check(verify::read_merkle_proof(json::parse(verify::write_merkle_proof(proof))) == proof);
}

void canonical_subject_round_trip(std::string_view text) {
  try {
    const auto digest = verify::parse_canonical_subject(text);
    check(text == std::string(verify::kCanonicalSubjectTag) + fenra::base::hex_encode(digest));
  } catch (const verify::CanonicalSubjectError&) {
  }
  std::string subject;
  try {
    subject = verify::encode_subject_triple(text);
  } catch (const verify::CanonicalSubjectError& e) {
    check(e.kind() == verify::CanonicalSubjectError::Kind::MalformedTriple);
    return;
  }
  check(subject.size() == 81 && subject.starts_with(verify::kCanonicalSubjectTag));
  check(fenra::base::hex_encode(verify::parse_canonical_subject(subject)) == subject.substr(17));
  const std::size_t first = text.find(':');
  const std::size_t second = text.find(':', first + 1);
  check(verify::encode_subject(text.substr(0, first), text.substr(first + 1, second - first - 1),
                               text.substr(second + 1)) == subject);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fedcode_round_trip(text);
  merkle_proof_round_trip(text);
  canonical_subject_round_trip(text);
  return 0;
}
