#pragma once

// The ceremony status words, matched exactly; read from the word or from a one-member object
// {"word": null}.

#include "fenra/codecs/codec.hpp"
#include "fenra/records/ceremony_status.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto enum_words<records::CeremonyStatus> =
    word_table<records::CeremonyStatus>("CeremonyStatus", EnumForm::external,
                                        {{records::CeremonyStatus::Pending, "pending"},
                                         {records::CeremonyStatus::InProgress, "in_progress"},
                                         {records::CeremonyStatus::Completed, "completed"},
                                         {records::CeremonyStatus::Failed, "failed"},
                                         {records::CeremonyStatus::Revoked, "revoked"}});

}  // namespace fenra::codecs
