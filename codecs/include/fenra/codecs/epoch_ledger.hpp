#pragma once

// The JSON text a cohort group's epoch ledger is stored as, written compactly with the members
// `claims`, `intents`, `creation` and `outbox` in that order. Each map is an object keyed by the
// epoch in decimal digits, in ascending epoch order (so "9" comes before "10"). A claim is
// {"at_ms", "committer_key_id"}; an intent is the string "Rotate", {"Add": {"key_id",
// "key_package"}} with the package as byte values, or {"Remove": {"key_id"}}; an outbox entry is
// {"commit", "welcome", "claim", "welcome_recipients"} with the messages in padded standard
// base64 and `welcome` null when none. `creation` is null when none.
//
// Writing cannot fail: every member is text, an integer, bytes or a nested record of these.
// Pure apart from the held-commit write, which changes the ledger it is given; the caller's
// thread, no lock.

#include <cstdint>
#include <string>

#include "fenra/records/epoch_ledger.hpp"

namespace fenra::codecs {

std::string write_epoch_ledger(const records::EpochLedger& ledger);

// The snapshot write of a group: holds `held` as the outbox entry of `current_epoch`, replacing
// any entry already held for that epoch, then writes the whole ledger. The ledger keeps the
// entry afterwards.
std::string write_epoch_ledger_holding(records::EpochLedger& ledger, std::uint64_t current_epoch,
                                       records::OutboxEntry held);

}  // namespace fenra::codecs
