/*
 * Writes an epoch ledger as JSON text from compile-time tables. The small tables for claims,
 * intents and outbox entries are nested in the ledger's table, so they must be defined before it.
 * Two kinds local to this code extend the shared walk: one for byte strings and one for maps keyed
 * by epoch. The holding variant changes the ledger first and then writes it.
 */
#include "fenra/codecs/epoch_ledger.hpp"

#include <span>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/detail/tagged_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/tagged.hpp"

namespace fenra::codecs {

namespace {

namespace json = base::json;
using records::CommitClaim;
using records::EpochLedger;
using records::OutboxEntry;
namespace intent = records::commit_intent;

// Bytes as one padded standard base64 string (the MLS messages of an outbox entry).
struct Base64Text {};

// The empty tag selects this overload by type; without it a byte vector would take the walk's
// default form.
void write_kind(std::string& out, Base64Text, const std::vector<std::uint8_t>& bytes) {
  json::write_string(base::base64_encode(std::span<const std::uint8_t>(bytes)), out);
}

// A map from epoch to Elem as an object keyed by the epoch in decimal digits. std::map keeps
// the keys in ascending numeric order, which is the order written.
template <typename Elem>
struct EpochKeyed {
  // Says how a map entry's value is written; the key needs no kind of its own.
  Elem elem;
};

template <typename Elem>
constexpr EpochKeyed<Elem> epoch_keyed(Elem elem) {
  return {elem};
}

template <typename Elem, typename Map>
void write_kind(std::string& out, EpochKeyed<Elem> kind, const Map& map) {
  using detail::write_kind;
  // An empty map comes out as {}.
  out.push_back('{');
  bool first = true;
  for (const auto& [epoch, entry] : map) {
    if (!first) out.push_back(',');
    first = false;
    // JSON member names must be strings, so epoch 7 becomes "7". Epochs 7 and 12 are written in
    // that order, although sorting the names as text would put "12" first.
    json::write_string(std::to_string(epoch), out);
    out.push_back(':');
    // Unqualified on purpose: the using-declaration brings in the shared overloads, and
    // argument-dependent lookup adds the ones declared here for nested kinds.
    write_kind(out, kind.elem, entry);
  }
  out.push_back('}');
}

constexpr auto kClaim =
    table<CommitClaim>("CommitClaim", required("at_ms", &CommitClaim::at_ms),
                       required("committer_key_id", &CommitClaim::committer_key_id));

constexpr auto kAdd =
    table<intent::Add>("variant CommitIntent::Add", required("key_id", &intent::Add::key_id),
                       required("key_package", &intent::Add::key_package));
constexpr auto kRemove = table<intent::Remove>("variant CommitIntent::Remove",
                                               required("key_id", &intent::Remove::key_id));

// A variant with members borrows its table from above, while Rotate has none and needs only its
// name.
constexpr auto kIntent =
    tagged<records::CommitIntent>("CommitIntent", EnumForm::external, {}, unit("Rotate"),
                                  struct_variant("Add", kAdd), struct_variant("Remove", kRemove));

// Both message fields go through Base64Text, and the claim has the same form as in the ledger's
// own claims.
constexpr auto kOutboxEntry =
    table<OutboxEntry>("OutboxEntry", required("commit", &OutboxEntry::commit, Base64Text{}),
                       optional_null("welcome", &OutboxEntry::welcome, Base64Text{}),
                       required("claim", &OutboxEntry::claim, record(kClaim)),
                       required("welcome_recipients", &OutboxEntry::welcome_recipients));

// Three members are epoch maps that differ only in the kind of their entries; `creation` is a
// single claim outside any epoch.
constexpr auto kLedger = table<EpochLedger>(
    "EpochLedger", required("claims", &EpochLedger::claims, epoch_keyed(record(kClaim))),
    required("intents", &EpochLedger::intents, epoch_keyed(kIntent)),
    optional_null("creation", &EpochLedger::creation, record(kClaim)),
    required("outbox", &EpochLedger::outbox, epoch_keyed(record(kOutboxEntry))));

}  // namespace

std::string write_epoch_ledger(const EpochLedger& ledger) {
  std::string out;
  detail::write_record(kLedger, ledger, out);
  return out;
}

// Replaces an entry already held for this epoch. The caller's ledger keeps the new entry after the
// call, even if writing throws.
std::string write_epoch_ledger_holding(EpochLedger& ledger, std::uint64_t current_epoch,
                                       OutboxEntry held) {
  ledger.outbox.insert_or_assign(current_epoch, std::move(held));
  return write_epoch_ledger(ledger);
}

}  // namespace fenra::codecs
