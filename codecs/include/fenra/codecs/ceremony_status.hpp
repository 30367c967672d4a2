#pragma once

// The ceremony status words, matched exactly; read from the word or from a one-member object
// {"word": null}.

#include "fenra/codecs/codec.hpp"
#include "fenra/records/ceremony_status.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto enum_words<records::CeremonyStatus> =
    word_table<records::CeremonyStatus>("CeremonyStatus", EnumForm::external,
                                        {{records::CeremonyStatus::pending, "pending"},
                                         {records::CeremonyStatus::in_progress, "in_progress"},
                                         {records::CeremonyStatus::completed, "completed"},
                                         {records::CeremonyStatus::failed, "failed"},
                                         {records::CeremonyStatus::revoked, "revoked"}});

}  // namespace fenra::codecs
