#pragma once

// The JSON form of an accord decision: six members, all required on read and always written,
// in table order; the object form in any member order, or the positional array of six.

#include <string>
#include <string_view>

#include "fenra/codecs/accord_evidence.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/records/accord_store.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::AccordDecision> = table<records::AccordDecision>(
    "AccordDecision", required("proposal", &records::AccordDecision::proposal),
    required("live_set", &records::AccordDecision::live_set),
    required("yes", &records::AccordDecision::yes), required("no", &records::AccordDecision::no),
    required("abstain", &records::AccordDecision::abstain),
    required("authorized", &records::AccordDecision::authorized));

// Throws json::ParseError.
records::AccordDecision read_accord_decision_text(std::string_view text);
void write_accord_decision(const records::AccordDecision& decision, std::string& out);

}  // namespace fenra::codecs
