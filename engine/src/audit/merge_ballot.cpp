/*
 * Decides the merge order of two ballots given as JSON text by decoding both and handing them to
 * merge_order, whose result is returned unchanged.
 */
#include "fenra/engine/audit/merge_ballot.hpp"

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/wire_ballot.hpp"
#include "fenra/engine/engine.hpp"

namespace fenra::engine::audit {

namespace {

records::WireBallot read_ballot(std::string_view argument, std::string_view text) {
  try {
    return codecs::read_wire_ballot_text(text);
  } catch (const base::json::ParseError& error) {
    // The argument name goes into the message so that a caller can tell which ballot failed;
    // a_json is decoded first.
    throw EngineError(EngineError::Kind::kInvalidArgument,
                      std::string(argument) + " decode: " + error.what());
  }
}

}  // namespace

int verify_coord_compare_for_merge(std::string_view a_json, std::string_view b_json) {
  const records::WireBallot a = read_ballot("a_json", a_json);
  const records::WireBallot b = read_ballot("b_json", b_json);
  return records::merge_order(a, b);
}

}  // namespace fenra::engine::audit
