/*
 * Binds each fountain tier enumerator to its JSON word through a compile-time table, found by
 * specializing `enum_words` on the tier type.
 */
#pragma once

// The fountain tier words, matched exactly ("t2" is no tier).

#include "fenra/codecs/codec.hpp"
#include "fenra/records/fountain_tier.hpp"

namespace fenra::codecs {

// Include this header before anything uses `enum_words` for the tier type; a specialization
// declared after first use is ill-formed.
template <>
inline constexpr auto enum_words<records::FountainTier> =
    word_table<records::FountainTier>("FountainTier", EnumForm::external,
                                      {{records::FountainTier::Full, "Full"},
                                       {records::FountainTier::T2, "T2"},
                                       {records::FountainTier::T3, "T3"},
                                       {records::FountainTier::T4, "T4"},
                                       {records::FountainTier::T5, "T5"}});

}  // namespace fenra::codecs
