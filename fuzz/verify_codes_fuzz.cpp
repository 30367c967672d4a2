// fuzz-links: fenra::verify_core
// Feeds arbitrary text through the verification core's decoders of outside input and checks what
// must hold for any input: a federation code that parses, once encoded again (when its content is
// encodable), parses to the same content; a Merkle inclusion proof that reads from a JSON
// document writes a text that reads back to the same proof. Every refusal is the decoder's own
// error type, never anything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/codec.hpp"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fedcode_round_trip(text);
  merkle_proof_round_trip(text);
  return 0;
}
