// fuzz-links: fenra::engine fenra::lens_core fenra::federation fenra::server bravindle::core PostgreSQL::PostgreSQL
// fuzz-includes: server/src store/postgres/src
// Feeds arbitrary bytes to every record reader. Each either refuses with a reader error or gives
// a record that round-trips: written as text and read back, written as a value and read back,
// the same bytes parsed into a tree first read to the same record, and the text written again
// is byte-identical. Any other exception, or a crash, is a finding.
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <concepts>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bravindle/core/msgpack.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/utf8.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/accord_carrier.hpp"
#include "node/config_plane/mesh_config.hpp"
#include "fenra/codecs/accord_decision.hpp"
#include "fenra/codecs/aggregation_inputs.hpp"
#include "fenra/codecs/accord_evidence.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/attestation_filter.hpp"
#include "fenra/codecs/blob_wires.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/correlation.hpp"
#include "fenra/codecs/delegation_graph.hpp"
#include "fenra/codecs/complete_trace.hpp"
#include "fenra/codecs/deployment_profile.hpp"
#include "fenra/codecs/detail/kinded_walk.hpp"
#include "fenra/codecs/detail/record_forms_walk.hpp"
#include "fenra/codecs/directory_op.hpp"
#include "fenra/codecs/dismissal_request.hpp"
#include "fenra/codecs/directory_op_result.hpp"
#include "fenra/codecs/edge_envelope.hpp"
#include "fenra/codecs/epoch_request.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/codecs/envelope_signed.hpp"
#include "fenra/codecs/family.hpp"
#include "fenra/codecs/fountain_manifest.hpp"
#include "fenra/codecs/genesis_bundle.hpp"
#include "fenra/codecs/goal.hpp"
#include "fenra/codecs/group_probe.hpp"
#include "fenra/codecs/hybrid_signature.hpp"
#include "fenra/codecs/identity_occurrence.hpp"
#include "fenra/codecs/identity_occurrence_revocation.hpp"
#include "fenra/codecs/incident.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/codecs/learning_state.hpp"
#include "fenra/codecs/lineage_head_cosign.hpp"
#include "fenra/codecs/local_attestation.hpp"
#include "fenra/federation/blob/key_plane.hpp"
#include "fenra/federation/blob/manifest.hpp"
#include "fenra/codecs/location_proof.hpp"
#include "fenra/codecs/match_address.hpp"
#include "fenra/codecs/membership.hpp"
#include "fenra/codecs/mrg_signatures.hpp"
#include "fenra/codecs/organization.hpp"
#include "fenra/codecs/outbound_filter.hpp"
#include "fenra/codecs/outbound_queue_op.hpp"
#include "fenra/codecs/outcomes.hpp"
#include "fenra/codecs/peer.hpp"
#include "fenra/codecs/provenance.hpp"
#include "fenra/codecs/record_peek.hpp"
#include "fenra/codecs/revocation.hpp"
#include "fenra/codecs/roster.hpp"
#include "fenra/codecs/roster_change.hpp"
#include "fenra/codecs/scope.hpp"
#include "fenra/codecs/scores.hpp"
#include "fenra/codecs/scrub_sig.hpp"
#include "fenra/codecs/seat_add.hpp"
#include "fenra/codecs/served_record.hpp"
#include "fenra/codecs/shared_instance_lease.hpp"
#include "fenra/codecs/signed_family.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/codecs/supersede_proof.hpp"
#include "fenra/codecs/telemetry.hpp"
#include "fenra/codecs/trace_batch.hpp"
#include "fenra/codecs/trace_component.hpp"
#include "fenra/codecs/trace_event.hpp"
#include "fenra/codecs/trace_features.hpp"
#include "fenra/codecs/transport_destination.hpp"
#include "fenra/codecs/trust_grant.hpp"
#include "fenra/codecs/trust_root_verdict.hpp"
#include "fenra/codecs/trusted_grant.hpp"
#include "fenra/codecs/verdicts.hpp"
#include "fenra/codecs/wholeness_witness.hpp"
#include "fenra/codecs/wire_hash.hpp"
#include "fenra/codecs/withdrawal.hpp"
#include "fenra/codecs/witness.hpp"
#include "fenra/engine/audit/audit_entry.hpp"
#include "fenra/engine/audit/audit_list.hpp"
#include "fenra/engine/audit/trust_grant.hpp"
#include "fenra/engine/lens/wa_cert.hpp"
#include "fenra/engine/trace/python_canonical.hpp"
#include "fenra/engine/trace/trace_reads.hpp"
#include "fenra/engine/trace/trace_signature.hpp"
#include "fenra/federation/accord/seat_change.hpp"
#include "fenra/federation/admission/touch_claim_admission.hpp"
#include "fenra/federation/lineage/trust_root_bundle.hpp"
#include "fenra/store/common/trace/content_class_match.hpp"
#include "fenra/federation/rules/goals.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/goal.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "directory/rows.hpp"
#include <libpq-fe.h>
#include "fenra/records/consent_policy.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/tasks/task.hpp"
#include "fenra/store/common/tasks/thought.hpp"
#include "fenra/store/common/read_query/trace_filter_codec.hpp"
#include "fenra/verify/error.hpp"
#include "fenra/verify/locale_tree.hpp"
#include "fenra/verify/skill_import.hpp"
#include "fenra/lens/detection.hpp"
#include "fenra/lens/detection_store.hpp"
#include "fenra/lens/trace.hpp"

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/federation/admission/envelope_readers.hpp"
#include "fenra/federation/genesis/ceremony_state.hpp"
#include "fenra/federation/key_grants/key_grant_set.hpp"
#include "fenra/federation/vocabulary/tightening.hpp"
#include "fenra/records/federation_error.hpp"

namespace json = fenra::base::json;
namespace codecs = fenra::codecs;
namespace records = fenra::records;
using fenra::records::KeyRecord;
using fenra::records::ScrubSig;

namespace {

// The single assertion of the harness. It aborts instead of using assert, so a build with NDEBUG
// keeps the check. An abort is a signal, not an exception, so no catch block around a call to this
// can swallow a failed check, and libFuzzer reports it as a crash with the input that caused it.
void check(bool ok) {
  if (!ok) std::abort();
}

// Turns the one expected refusal, json::ParseError, into an empty optional. Another exception type
// is not caught here and leaves the fuzz entry point, which ends the run. The result is the shared
// tree that the tree readers are compared with, so a document this parser refuses gives those
// readers nothing to read.
std::optional<json::Value> parse(std::string_view bytes) {
  try {
    return json::parse_bytes(bytes);
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
}

// The text readers take text already known to be UTF-8; only such input reaches them.
bool is_utf8(std::string_view s) {
  // One pass, one code point per turn: the lead byte gives the number of continuation bytes n and
  // the first payload bits, the inner loop adds six bits for each continuation byte, and the range
  // test then rejects encodings with the right shape but no legal meaning. E2 82 AC gives n = 2
  // and cp going 0x2, 0x82, 0x20AC. Empty input skips the loop and is valid.
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      // A one-byte code point needs no continuation or range test, so the loop moves on with n
      // still 0. That is why the first entry of kLeast is not reached below.
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      n = 1, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3, cp = b & 0x07;
    } else {
      // Two sorts of byte land here: 0x80 to 0xBF, a continuation byte with no lead before it, and
      // 0xF8 to 0xFF, which cannot begin a UTF-8 sequence.
      return false;
    }
    // The last byte of the sequence sits at i + n, so that index must be inside the text before
    // the loop below reads it. With E2 82 alone, i is 0, n is 2 and the size is 2, so the cut-off
    // sequence is refused and nothing past the end is read.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      // Shifting first keeps the bytes in big-endian order: what has been gathered so far moves up
      // six places and the low six bits of the new byte fill the gap.
      cp = (cp << 6) | (c & 0x3F);
    }
    // The least code point that needs one, two or three continuation bytes, indexed by n. A
    // smaller value means an overlong form: C0 80 decodes to 0, which is under the 0x80 that n = 1
    // requires, so it is refused.
    static constexpr std::uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    // Besides overlong forms this refuses values above the Unicode limit and the surrogate range.
    // F4 90 80 80 gives 0x110000 and ED A0 80 gives 0xD800. Both have well-formed continuation
    // bytes, so the loop above lets them through and only this test stops them.
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// ---- key records and scrub signatures: the readers with a bytes form and a tree form ----

void check_key_record(const KeyRecord& record) {
  // Checks one record through the three ways it can be read back: from text, from bytes and from
  // its value form. The written text serves both as input to the two text-side readers and as the
  // reference for the second writing, so a writer whose output varies between calls for equal
  // records is caught too.
  std::string text = codecs::write_key_record(record);
  KeyRecord again = codecs::read_key_record_text(text);
  check(again == record);
  check(codecs::write_key_record(again) == text);
  check(codecs::read_key_record_bytes(text) == record);
  check(codecs::read_key_record(codecs::key_record_value(record)) == record);
}

void key_record_readers(std::string_view bytes, const std::optional<json::Value>& tree) {
  // The bytes reader and the tree reader see the same document by separate routes. The result of
  // the first is kept outside its try block because both later steps depend on it: a record from
  // the bytes obliges the tree reader to agree, while a refusal by the bytes leaves the tree
  // reader free to go either way.
  std::optional<KeyRecord> from_bytes;
  try {
    from_bytes = codecs::read_key_record_bytes(bytes);
  } catch (const json::ParseError&) {
  }
  if (from_bytes) {
    // This call stands outside the try block above, so a ParseError raised while reading back the
    // record's own text is not mistaken for a refusal of the input. It leaves the function and
    // ends the run.
    check_key_record(*from_bytes);
    // Bytes the record reader takes are a document the tree reader takes, and the tree holds
    // the same record (only a repeated key can tell them apart, and that the bytes refuse).
    check(tree.has_value());
    check(codecs::read_key_record(*tree) == *from_bytes);
  }
  if (tree) {
    try {
      // The tree is tried even when the bytes were refused. A document with a repeated key is the
      // case in point: the bytes reader refuses it, while the parsed tree may still hold a
      // readable record, and that record has to survive writing as well.
      check_key_record(codecs::read_key_record(*tree));
    } catch (const codecs::ValueReadError&) {
      // A refusal by the tree reader is acceptable only if the bytes reader refused too.
      check(!from_bytes);
    }
  }
}

// Wraps a scrub list in an otherwise default key record, so the list can go through the key
// record's full round trip without a harness of its own. The envelope is set to JSON null
// explicitly; the remaining members keep their defaults, so the scrubs are the only part that
// varies with the input.
KeyRecord holder(std::vector<ScrubSig> scrubs) {
  KeyRecord record;
  record.registration_envelope = json::Value(nullptr);
  record.additional_scrubs = std::move(scrubs);
  return record;
}

void scrub_readers(std::string_view bytes, const std::optional<json::Value>& tree) {
  std::optional<std::vector<ScrubSig>> from_bytes;
  try {
    // The input is arbitrary, so this reader is asked to check UTF-8 itself. The list is held in a
    // local and moved to from_bytes only after finish() has returned, so a document that finish()
    // refuses counts as refused even though its list was read.
    json::Reader reader(bytes, json::ReaderOptions{.check_utf8 = true});
    std::vector<ScrubSig> list = codecs::read_additional_scrubs(reader);
    reader.finish();
    from_bytes = std::move(list);
  } catch (const json::ParseError&) {
  }
  if (from_bytes) {
    // Copies the list instead of moving it, because from_bytes is compared with the tree's list
    // just below and consulted again when the tree reader refuses.
    check_key_record(holder(*from_bytes));
    check(tree.has_value());
    check(codecs::read_additional_scrubs(*tree) == *from_bytes);
  }
  // What follows reads the parsed value only. When the document did not parse, from_bytes must be
  // empty as well, since the check above has already aborted otherwise.
  if (!tree) return;
  try {
    check_key_record(holder(codecs::read_additional_scrubs(*tree)));
  } catch (const codecs::ValueReadError&) {
    check(!from_bytes);
  }
  try {
    // The three-member form is a separate reading of the same tree, with its own refusals. They
    // are not compared with from_bytes, because accepting the full form does not oblige this
    // narrower form to accept the document.
    std::vector<ScrubSig> three = codecs::read_additional_scrubs_three_member(*tree);
    // This form has no place for cosigned_at. A value there could not be written back, so a scrub
    // from this reader must come without it.
    for (const ScrubSig& s : three) check(!s.cosigned_at);
    json::Object object;
    codecs::put_additional_scrubs_three_member(object, three);
    const json::Value* member = object.find("additional_scrubs");
    // An empty list must be written as an absent member and a non-empty one must be present. The
    // read-back is therefore done only when the member was found; for an empty list its absence is
    // the whole check.
    check((member == nullptr) == three.empty());
    if (member) check(codecs::read_additional_scrubs_three_member(*member) == three);
  } catch (const codecs::ValueReadError&) {
  }
}

// ---- every other reader: one row each ----

// An overload set as one callable object, so that a row can name it as a type.
#define FENRA_FN(f) \
  [](auto&&... args) -> decltype(auto) { return f(std::forward<decltype(args)>(args)...); }

// Marks an optional slot of a row that is left out. run_row compares slot types with this one at
// compile time, so code for a missing reader or writer is not compiled for that row at all.
struct None {};

// Records clients write and this node only reads: their table's value form, and its compact
// text.
template <typename T>
json::Value table_value(const T& record) {
  // The codec table for T lists its members, and this turns a record into a JSON value by walking
  // that table. It serves records that have a reader but no named writer, and it also stands in
  // for equality in same() when a type has no operator==.
  return codecs::detail::record_value(codecs::fields<T>, record);
}
template <typename T>
std::string table_text(const T& record) {
  // Compact output gives the byte comparison in run_row one fixed layout, with no optional spacing
  // to differ over.
  return json::write_compact(table_value(record));
}

// The engine's operational records keep no equality of their own: two are the same when their
// table values are, every member taking part.
template <typename T>
bool same(const T& a, const T& b) {
  // The choice is made at compile time, so a type without operator== never has to compile the
  // first branch, and a type with one needs no codec table. An equality of the type's own takes
  // precedence over the table.
  if constexpr (std::equality_comparable<T>) {
    return a == b;
  } else {
    return table_value(a) == table_value(b);
  }
}
// A detection event has no table: the same when its engine text is (every member is in it).
bool same(const fenra::lens::DetectionEvent& a, const fenra::lens::DetectionEvent& b) {
  // The digest length is compared on its own in addition to the text. Being a non-template
  // overload, this one is preferred over the general template for detection events, which could
  // not use a table for them.
  return fenra::lens::detection_event_json(a) == fenra::lens::detection_event_json(b) &&
         a.body_sha256_length == b.body_sha256_length;
}
template <typename T>
bool same(const std::optional<T>& a, const std::optional<T>& b) {
  // Two empty optionals are equal and one empty against one full is not. The short circuit keeps
  // both dereferences behind the presence test. run_row relies on this overload to compare the
  // outcomes of its two readers, where an empty optional means that the reader refused.
  return a.has_value() == b.has_value() && (!a || same(*a, *b));
}

// `read` takes the input text and gives the record; `write` gives the text `reread` takes back
// (`read` itself unless named). `read_tree` and `to_tree`, where the record has them, are its
// parsed-value reader and value writer.
template <typename Read, typename Write, typename Reread, typename ReadTree, typename ToTree>
void run_row(std::string_view text, const json::Value* tree) {
  using Record = std::remove_cvref_t<std::invoke_result_t<Read, std::string_view>>;
  // These two flags gate the tree half of a row. A row may name a tree reader without a value
  // writer, as attestation_cursor does. Its tree record is then compared with the text record and
  // sent through the text round trip, but the value round trip is left out.
  constexpr bool kHasTree = !std::is_same_v<ReadTree, None>;
  constexpr bool kHasToTree = !std::is_same_v<ToTree, None>;
  // Picks the reader for the record's own written text. Most rows use the reader under test again;
  // a separate one is needed where the writer produces a larger document than the reader takes.
  // The explicit return type makes both branches yield the same Record type.
  const auto reread = [](std::string_view t) -> Record {
    if constexpr (std::is_same_v<Reread, None>) {
      return Read{}(t);
    } else {
      return Reread{}(t);
    }
  };
  // A record taken by any reader writes to a text that reads back to it, and writes again to the
  // same bytes; its value form reads back to it too.
  const auto round_trip = [&](const Record& record) {
    // The record is judged before the text: first that nothing was lost on the way through text,
    // then that writing the re-read record gives identical bytes. The second check catches output
    // that depends on something outside the equality of the record, such as spelling or member
    // order.
    const std::string written = Write{}(record);
    const Record again = reread(written);
    check(same(again, record));
    check(Write{}(again) == written);
    if constexpr (kHasTree && kHasToTree) check(same(ReadTree{}(ToTree{}(record)), record));
  };

  std::optional<Record> from_text;
  try {
    // Only this first read of raw input may be refused. emplace builds the record in place, so
    // Record does not have to be default constructible.
    from_text.emplace(Read{}(text));
  } catch (const json::ParseError&) {
  }
  // The round trip runs outside the try block on purpose. If the record's own text is refused on
  // the way back, the ParseError is not caught here and ends the run, instead of passing for an
  // ordinary refusal of the input.
  if (from_text) round_trip(*from_text);
  if constexpr (kHasTree) {
    // A text the record reader accepts must also be a document the general parser accepts. Only
    // rows with a tree reader make this demand; for the others the tree argument is ignored.
    if (from_text) check(tree != nullptr);
    if (tree == nullptr) return;
    std::optional<Record> from_tree;
    try {
      from_tree.emplace(ReadTree{}(*tree));
    } catch (const codecs::ValueReadError&) {
    }
    // The tree keeps a repeated key once, where the text reader refuses it; otherwise both
    // readers take the same documents to the same record.
    if (from_text) check(same(from_tree, from_text));
    if (from_tree) round_trip(*from_tree);
  }
}

// One entry of the reader table. The reader and writer types are gone at this point: they live on
// only inside the run_row instantiation that run points to, which lets records of unrelated types
// share one array and one loop.
struct Row {
  std::string_view name;
  // Takes any bytes (it checks UTF-8 itself), not only UTF-8 text.
  bool bytes;
  // The tree is null when the input did not parse as JSON. The row's function decides whether that
  // matters, so callers pass the pointer on without testing it.
  void (*run)(std::string_view text, const json::Value* tree);
};

// Takes the callables as values only so their types can be deduced; the values themselves are
// dropped. run_row creates each callable afresh with empty braces, which C++20 allows for lambdas
// without captures. A lambda with a capture therefore cannot be used in a row. The slots are
// positional, so None{} has to hold the reread place whenever a tree reader follows it.
template <typename Read, typename Write, typename Reread = None, typename ReadTree = None,
          typename ToTree = None>
constexpr Row row(std::string_view name, bool bytes, Read, Write, Reread = {}, ReadTree = {},
                  ToTree = {}) {
  // Taking the address instantiates run_row for exactly these types, so a mismatch between a row's
  // reader and writer shows up as a compile error.
  return {name, bytes, &run_row<Read, Write, Reread, ReadTree, ToTree>};
}

// Names for the bytes argument of a row, so a table entry says which input contract its reader
// has. Marking a reader kBytes when it expects valid UTF-8 would feed it input outside its
// precondition.
constexpr bool kText = false;
constexpr bool kBytes = true;

// A whole document read by a reader that stands on a json::Reader.
template <typename Fn>
auto whole(std::string_view text, bool check_utf8, Fn fn) {
  // Builds the reader, lets fn take one record from it and then calls finish(). The record is
  // returned only if finish() does not throw, so fn alone accepting a prefix of the text is not
  // enough. The text must outlive the call, since it is passed as a view.
  json::Reader reader(text, json::ReaderOptions{.check_utf8 = check_utf8});
  auto record = fn(reader);
  reader.finish();
  return record;
}

// Calls f with a json::Reader lvalue, so among overloads of the same name the streaming one is
// chosen by argument type. UTF-8 checking is switched on here, which is what allows the rows using
// this macro to be marked kBytes.
#define FENRA_WHOLE(f) \
  [](std::string_view t) { return whole(t, true, [](json::Reader& r) { return f(r); }); }

// Writers of the records that have a value form only (members by key, the compact text of it).
#define FENRA_VIA_VALUE(f) [](const auto& r) { return json::write_compact(f(r)); }

// Optional records: null is none.
#define FENRA_OR_NULL(f) \
  [](const auto& r) -> std::string { return r ? std::string(f(*r)) : std::string("null"); }
// The value-form partner of the macro above. Both branches are built as json::Value so the lambda
// has a single return type, and an empty optional becomes JSON null, matching the null that the
// text form writes.
#define FENRA_OR_NULL_TREE(f) \
  [](const auto& r) { return r ? json::Value(f(*r)) : json::Value(nullptr); }

// The epoch-key request is only read by this node: its kind's own text form.
std::string epoch_request_text(const records::EpochRequest& request) {
  // write_kind appends to its output argument, so the text starts empty and is returned once
  // filled. The form object passed in selects the layout for this kind of record.
  std::string out;
  codecs::write_kind(out, codecs::kEpochRequestForm, request);
  return out;
}

// Trace batch events travel inside an envelope; the rest of it is fixed.
std::string events_text(const std::vector<records::BatchEvent>& events) {
  // The reader under test takes a bare list of events, but the writer available writes a whole
  // envelope. The batch_events row therefore names its own reread step, which parses the envelope
  // text and takes the events member out again. The other envelope members stay at their defaults
  // and do not take part in the comparison.
  records::BatchEnvelope envelope;
  envelope.events = events;
  return codecs::write_batch_envelope(envelope);
}

template <typename T, void (*write)(const std::vector<T>&, std::string&)>
std::string list_text(const std::vector<T>& list) {
  // Adapts a list writer that appends to a string into one that returns a string, as run_row
  // expects. The writer is a template argument, not a parameter, so the adapter remains a
  // stateless function that a row can name. Rows put an extra pair of parentheses around it
  // because the comma between template arguments would otherwise split the macro's argument.
  std::string out;
  write(list, out);
  return out;
}

// The signed key record list has no writer of its own: the array of each record's text.
std::string signed_key_records_text(const std::vector<records::SignedKeyRecord>& list) {
  // The comma goes before each element except the first, so no trailing comma has to be removed:
  // an empty list gives [], one record gives [a] and two give [a,b]. Each record is appended by
  // its own writer straight into the same string.
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += ',';
    codecs::write_signed_key_record(list[i], out);
  }
  out += ']';
  return out;
}

std::string testimonial_witness_text(const records::TestimonialWitness& witness) {
  // The writer takes the output string as its second parameter, so this wrapper supplies an empty
  // one and returns it for the row.
  std::string out;
  codecs::write_testimonial_witness(witness, out);
  return out;
}

// Writers that append to a string.
template <typename T, void (*write)(const T&, std::string&)>
std::string appended_text(const T& record) {
  // The single-record counterpart of list_text: the writer is fixed at compile time and appends
  // into a fresh string. It suits writers whose only arguments are the record and the output.
  std::string out;
  write(record, out);
  return out;
}

namespace engine = fenra::engine;
namespace lens = fenra::lens;

// The detection event reader refuses with its own error; a refusal here is a reader error. A
// digest of another length than 32 is kept only for admission to refuse it by its length, so it
// is a refusal too.
lens::DetectionEvent detection_event_text(std::string_view text) {
  // Translates the lens error into json::ParseError because that is the only type run_row accepts
  // as a refusal. The position is given as 0, 0, since the original error supplies only its
  // message here. The same function also re-reads the written text, so a refusal at that stage
  // leaves run_row and ends the run.
  lens::DetectionEvent event;
  try {
    event = lens::read_detection_event(text);
  } catch (const lens::LensValueError& e) {
    throw json::ParseError(json::ParseError::Kind::Custom, e.what(), 0, 0);
  }
  // Accepting another length here would send a record that is meant to be turned away at admission
  // into the round trip, where it has to compare equal after writing. Throwing the ordinary reader
  // error keeps such inputs out of the comparison.
  if (event.body_sha256_length != 32) {
    throw json::ParseError(json::ParseError::Kind::Custom, "body_sha256 length", 0, 0);
  }
  return event;
}

// Classification matches. A number beyond the 32-bit float range reads as infinite, which the
// writer puts as null and no reader takes back: the form's own loss, so such a record counts as
// refused here.
namespace classes = fenra::store::trace;

// One non-finite number anywhere makes the whole set of lists unfit for the round trip, so the
// search stops at the first one. For example, 1e39 exceeds the largest 32-bit float, about 3.4e38,
// and becomes infinite. Empty lists pass.
bool finite_floats(const classes::Classifications& lists) {
  for (const auto& list : lists) {
    for (const classes::ContentClassMatch& m : list) {
      if (!std::isfinite(m.confidence)) return false;
      // The learning part is optional, and its two numbers are examined only when it is present. A
      // match without it is judged by its confidence alone.
      if (m.learning && (!std::isfinite(m.learning->effectiveness) ||
                         !std::isfinite(m.learning->false_positive_rate))) {
        return false;
      }
    }
  }
  return true;
}

// Reads first and filters afterwards, throwing the error type that run_row expects from a text
// reader. The value-side wrapper below applies the same filter. The two have to stay in step,
// because run_row aborts when the text reader takes a document that the tree reader refuses.
classes::Classifications classifications_text(std::string_view text) {
  classes::Classifications lists = classes::decode_classifications_text(text);
  if (!finite_floats(lists)) {
    throw json::ParseError(json::ParseError::Kind::Custom, "not finite", 0, 0);
  }
  return lists;
}

// The value-side twin of the wrapper above. It throws ValueReadError because that is the type
// run_row catches around a tree reader. Without the filter, an infinite confidence accepted here
// would be written as null and then fail to read back.
classes::Classifications classifications_value(const json::Value& value) {
  classes::Classifications lists = classes::decode_classifications_value(value);
  if (!finite_floats(lists)) {
    throw codecs::ValueReadError(codecs::ValueReadError::Kind::Custom, "not finite");
  }
  return lists;
}

// Builds the outer array one list at a time, in the container's own order and including empty
// lists. Skipping an empty list would shift the ones after it to other positions, and the value
// would no longer read back to the same lists.
json::Value classifications_tree(const classes::Classifications& lists) {
  json::Array out;
  for (const auto& list : lists) out.push_back(classes::match_list_to_json_value(list));
  return json::Value(std::move(out));
}

// One entry per reader: name, input contract, reader, writer, then optionally the reread step, the
// tree reader and the value writer. To cover a new record, add a row here; the entry point picks
// it up through its loop. Give the tree reader and the value writer where the codec has both,
// since the value round trip is compiled only with the pair.
const Row kRows[] = {
    // families and communities
    row("family", kText, FENRA_FN(codecs::read_family_text), FENRA_FN(codecs::write_family), None{},
        FENRA_FN(codecs::read_family), FENRA_FN(codecs::family_value)),
    row("family_member", kText, FENRA_FN(codecs::read_family_member_text),
        FENRA_FN(codecs::write_family_member), None{}, FENRA_FN(codecs::read_family_member),
        FENRA_FN(codecs::family_member_value)),
    row("family_members", kText, FENRA_FN(codecs::read_family_members_text),
        FENRA_FN(codecs::write_family_members), None{}, FENRA_FN(codecs::read_family_members),
        FENRA_FN(codecs::family_members_value)),
    row("community", kText, FENRA_FN(codecs::read_community_text),
        FENRA_FN(codecs::write_community), None{}, FENRA_FN(codecs::read_community),
        FENRA_FN(codecs::community_value)),
    row("community_member", kText, FENRA_FN(codecs::read_community_member_text),
        FENRA_FN(codecs::write_community_member), None{}, FENRA_FN(codecs::read_community_member),
        FENRA_FN(codecs::community_member_value)),
    row("community_members", kText, FENRA_FN(codecs::read_community_members_text),
        FENRA_FN(codecs::write_community_members), None{}, FENRA_FN(codecs::read_community_members),
        FENRA_FN(codecs::community_members_value)),
    row("signed_community", kText, FENRA_FN(codecs::read_signed_community_text),
        FENRA_FN(codecs::write_signed_community), None{}, FENRA_FN(codecs::read_signed_community),
        FENRA_FN(codecs::signed_community_value)),
    row("cosignatures", kText, FENRA_FN(codecs::read_cosignatures_text),
        FENRA_FN(codecs::write_cosignatures), None{}, FENRA_FN(codecs::read_cosignatures),
        FENRA_FN(codecs::cosignatures_value)),
    // the membership operations' arguments: a member to admit, its admission, a removal
    row("roster_member", kText, FENRA_FN(codecs::read_roster_member_text),
        FENRA_FN(table_text<records::RosterMember>)),
    row("admit_spec", kText, FENRA_FN(codecs::read_admit_spec_text),
        FENRA_FN(table_text<records::AdmitSpec>)),
    row("revoke_spec", kText, FENRA_FN(codecs::read_revoke_spec_text),
        FENRA_FN(table_text<records::RevokeSpec>)),
    row("threshold_signature", kText, FENRA_FN(codecs::read_threshold_signature_text),
        FENRA_FN(codecs::write_threshold_signature), None{},
        FENRA_FN(codecs::read_threshold_signature), FENRA_FN(codecs::threshold_signature_value)),
    row("supersede_proof", kText, FENRA_FN(codecs::read_supersede_proof_text),
        FENRA_FN(codecs::write_supersede_proof), None{}, FENRA_FN(codecs::read_supersede_proof),
        FENRA_FN(codecs::supersede_proof_value)),
    row("optional_supersede_proof", kText, FENRA_FN(codecs::read_optional_supersede_proof_text),
        FENRA_OR_NULL(codecs::write_supersede_proof), None{},
        FENRA_FN(codecs::read_optional_supersede_proof),
        FENRA_OR_NULL_TREE(codecs::supersede_proof_value)),
    row("identity_occurrence", kText, FENRA_FN(codecs::read_identity_occurrence_text),
        FENRA_FN(codecs::write_identity_occurrence), None{},
        FENRA_FN(codecs::read_identity_occurrence), FENRA_FN(codecs::identity_occurrence_value)),
    row("occurrence_transport_binding", kText,
        FENRA_FN(codecs::read_occurrence_transport_binding_text),
        FENRA_FN(table_text<records::OccurrenceTransportBinding>), None{},
        FENRA_FN(codecs::read_occurrence_transport_binding)),

    // traces
    row("complete_trace", kBytes, FENRA_FN(codecs::read_complete_trace_bytes),
        FENRA_FN(codecs::write_complete_trace), None{}, FENRA_FN(codecs::read_complete_trace),
        FENRA_FN(codecs::complete_trace_to_value)),
    row("batch_envelope", kText, FENRA_FN(codecs::read_batch_envelope_text),
        FENRA_FN(codecs::write_batch_envelope), None{}, FENRA_FN(codecs::read_batch_envelope),
        FENRA_FN(codecs::batch_envelope_value)),
    row("batch_events", kBytes, FENRA_WHOLE(codecs::read_batch_events), FENRA_FN(events_text),
        [](std::string_view t) { return codecs::read_batch_envelope_text(t).events; }),
    row("trace_component", kText, FENRA_FN(codecs::read_trace_component_text),
        FENRA_FN(codecs::write_trace_component), None{}, FENRA_FN(codecs::read_trace_component),
        FENRA_FN(codecs::trace_component_value)),
    row("deployment_profile", kText, FENRA_FN(codecs::read_deployment_profile_text),
        FENRA_OR_NULL(codecs::write_deployment_profile), None{},
        FENRA_FN(codecs::read_deployment_profile),
        FENRA_OR_NULL_TREE(codecs::deployment_profile_value)),
    row("correlation_metadata", kText, FENRA_FN(codecs::read_correlation_metadata_text),
        FENRA_OR_NULL(codecs::write_correlation_metadata), None{},
        FENRA_FN(codecs::read_correlation_metadata),
        FENRA_OR_NULL_TREE(codecs::correlation_metadata_value)),
    row(
        "trace_level", kText, FENRA_FN(codecs::read_trace_level_text),
        [](records::TraceLevel level) {
          // The level writer appends to its second argument, so the row wraps it in a lambda that
          // returns the finished text. The record here is a small enumerated value and is passed
          // by copy.
          std::string out;
          codecs::write_trace_level(level, out);
          return out;
        },
        None{}, FENRA_FN(codecs::read_trace_level), FENRA_FN(codecs::trace_level_value)),

    // directory results, peers, wire hashes, outcomes and verdicts
    row("directory_op_result", kBytes, FENRA_FN(codecs::read_directory_op_result),
        FENRA_FN(codecs::write_directory_op_result)),
    row("announced_peer", kText, FENRA_FN(codecs::read_announced_peer_text),
        FENRA_FN(codecs::write_announced_peer)),
    row("peer_metadata_row", kText, FENRA_FN(codecs::read_peer_metadata_row_text),
        FENRA_FN(codecs::write_peer_metadata_row)),
    row("known_wire_hash", kText, FENRA_FN(codecs::read_known_wire_hash_text),
        FENRA_FN(codecs::write_known_wire_hash)),
    row("known_hash_eviction", kText, FENRA_FN(codecs::read_known_hash_eviction_text),
        FENRA_FN(codecs::write_known_hash_eviction)),
    row("signed_replicated_record", kText, FENRA_FN(codecs::read_signed_replicated_record_text),
        FENRA_FN(codecs::write_signed_replicated_record)),
    row("attestation_outcome", kText, FENRA_FN(codecs::read_attestation_outcome_text),
        FENRA_FN(codecs::write_outcome)),
    row("transport_destination_apply_outcome", kText,
        FENRA_FN(codecs::read_transport_destination_apply_outcome_text),
        FENRA_FN(codecs::write_outcome)),
    row("replicated_community_outcome", kText,
        FENRA_FN(codecs::read_replicated_community_outcome_text), FENRA_FN(codecs::write_outcome)),
    row("replicated_attestation_outcome", kText,
        FENRA_FN(codecs::read_replicated_attestation_outcome_text),
        FENRA_FN(codecs::write_outcome)),
    row("replicated_key_outcome", kText, FENRA_FN(codecs::read_replicated_key_outcome_text),
        FENRA_FN(codecs::write_outcome)),
    row("lineage_cosign_outcome", kText, FENRA_FN(codecs::read_lineage_cosign_outcome_text),
        FENRA_FN(codecs::write_outcome)),
    row("accord_evidence_admission", kText, FENRA_FN(codecs::read_accord_evidence_admission_text),
        FENRA_FN(codecs::write_outcome)),
    row("hybrid_verify_result", kText, FENRA_FN(codecs::read_hybrid_verify_result_text),
        FENRA_FN(codecs::write_verdict)),
    row("transit_eligibility", kText, FENRA_FN(codecs::read_transit_eligibility_text),
        FENRA_FN(codecs::write_verdict)),
    row("reachability", kText, FENRA_FN(codecs::read_reachability_text),
        FENRA_FN(codecs::write_verdict)),

    // directory operations, queue operations and served feeds
    row("directory_op", kBytes, FENRA_FN(codecs::read_directory_op_bytes),
        FENRA_FN(codecs::write_directory_op)),
    row("outbound_queue_op", kBytes, FENRA_FN(codecs::read_outbound_queue_op),
        FENRA_FN(codecs::write_outbound_queue_op)),
    row("served_key_records", kBytes, FENRA_WHOLE(codecs::read_served_key_records),
        FENRA_FN((list_text<records::ServedKeyRecord, &codecs::write_served_key_records>))),
    row("served_revocations", kBytes, FENRA_WHOLE(codecs::read_served_revocations),
        FENRA_FN((list_text<records::ServedRevocation, &codecs::write_served_revocations>))),
    row("served_attestations", kBytes, FENRA_WHOLE(codecs::read_served_attestations),
        FENRA_FN((list_text<records::ServedAttestation, &codecs::write_served_attestations>))),
    row("served_communities", kBytes, FENRA_WHOLE(codecs::read_served_communities),
        FENRA_FN((list_text<records::ServedCommunity, &codecs::write_served_communities>))),

    // attestations, revocations, envelopes and local attestation input
    row("attestation", kBytes, FENRA_FN(codecs::read_attestation_bytes),
        FENRA_FN(codecs::write_attestation), None{}, FENRA_FN(codecs::read_attestation),
        FENRA_FN(codecs::attestation_value)),
    row("signed_attestation", kBytes, FENRA_FN(codecs::read_signed_attestation_bytes),
        FENRA_FN(codecs::write_signed_attestation)),
    row("attestation_list", kBytes, FENRA_FN(codecs::read_attestation_list_bytes),
        FENRA_FN(codecs::write_attestation_list)),
    row("revocation", kBytes, FENRA_FN(codecs::read_revocation_bytes),
        FENRA_FN(codecs::write_revocation)),
    row("signed_revocation", kBytes, FENRA_FN(codecs::read_signed_revocation_bytes),
        FENRA_FN(codecs::write_signed_revocation)),
    row("revocation_list", kBytes, FENRA_FN(codecs::read_revocation_list_bytes),
        FENRA_FN(codecs::write_revocation_list)),
    row("envelope_core", kText, FENRA_FN(codecs::read_envelope_core_text),
        FENRA_VIA_VALUE(codecs::envelope_core_value), None{}, FENRA_FN(codecs::read_envelope_core),
        FENRA_FN(codecs::envelope_core_value)),
    row("row_mirror", kText, FENRA_FN(codecs::read_row_mirror_text),
        FENRA_VIA_VALUE(codecs::row_mirror_value), None{}, FENRA_FN(codecs::read_row_mirror),
        FENRA_FN(codecs::row_mirror_value)),
    row("local_attestation_input", kText, FENRA_FN(codecs::read_local_attestation_input_text),
        FENRA_FN(table_text<records::LocalAttestationInput>)),
    row("attestation_cursor", kText, FENRA_FN(codecs::read_attestation_cursor_text),
        FENRA_FN(codecs::write_attestation_cursor), None{},
        FENRA_FN(codecs::read_attestation_cursor)),
    row("optional_attestation_cursor", kText,
        FENRA_FN(codecs::read_optional_attestation_cursor_text),
        FENRA_FN(codecs::write_optional_attestation_cursor), None{},
        FENRA_FN(codecs::read_optional_attestation_cursor)),
    // signed key records, identity occurrences, transport destinations and location proofs
    row("signed_key_record", kBytes, FENRA_FN(codecs::read_signed_key_record_bytes),
        FENRA_FN(codecs::write_signed_key_record), None{}, FENRA_FN(codecs::read_signed_key_record),
        FENRA_FN(codecs::signed_key_record_value)),
    row("signed_key_records", kText, FENRA_FN(codecs::read_signed_key_records_text),
        FENRA_FN(signed_key_records_text), None{}, FENRA_FN(codecs::read_signed_key_records)),
    row("transport_destination", kBytes, FENRA_FN(codecs::read_transport_destination_bytes),
        FENRA_FN(codecs::write_transport_destination), None{},
        FENRA_FN(codecs::read_transport_destination),
        FENRA_FN(codecs::transport_destination_value)),
    row("transport_binding_signature", kBytes,
        FENRA_FN(codecs::read_transport_binding_signature_bytes),
        FENRA_FN(codecs::write_transport_binding_signature), None{},
        FENRA_FN(codecs::read_transport_binding_signature),
        FENRA_FN(codecs::transport_binding_signature_value)),
    row("identity_occurrence_revocation", kBytes,
        FENRA_FN(codecs::read_identity_occurrence_revocation_bytes),
        FENRA_FN(codecs::write_identity_occurrence_revocation), None{},
        FENRA_FN(codecs::read_identity_occurrence_revocation),
        FENRA_FN(codecs::identity_occurrence_revocation_value)),
    row("signed_identity_occurrence", kBytes,
        FENRA_FN(codecs::read_signed_identity_occurrence_bytes),
        FENRA_FN(codecs::write_signed_identity_occurrence), None{},
        FENRA_FN(codecs::read_signed_identity_occurrence),
        FENRA_FN(codecs::signed_identity_occurrence_value)),
    row("signed_identity_occurrence_revocation", kBytes,
        FENRA_FN(codecs::read_signed_identity_occurrence_revocation_bytes),
        FENRA_FN(codecs::write_signed_identity_occurrence_revocation), None{},
        FENRA_FN(codecs::read_signed_identity_occurrence_revocation),
        FENRA_FN(codecs::signed_identity_occurrence_revocation_value)),
    row("signed_transport_destination", kBytes,
        FENRA_FN(codecs::read_signed_transport_destination_bytes),
        FENRA_FN(codecs::write_signed_transport_destination), None{},
        FENRA_FN(codecs::read_signed_transport_destination),
        FENRA_FN(codecs::signed_transport_destination_value)),
    row("location_proof", kBytes, FENRA_FN(codecs::read_location_proof_bytes),
        FENRA_FN(codecs::write_location_proof), None{}, FENRA_FN(codecs::read_location_proof),
        FENRA_FN(codecs::location_proof_value)),
    row("signed_location_proof", kBytes, FENRA_FN(codecs::read_signed_location_proof_bytes),
        FENRA_FN(codecs::write_signed_location_proof), None{},
        FENRA_FN(codecs::read_signed_location_proof),
        FENRA_FN(codecs::signed_location_proof_value)),

    // signed families, lineage cosigns and accords
    row("signed_family", kBytes, FENRA_FN(codecs::read_signed_family_bytes),
        FENRA_FN(codecs::write_signed_family), None{}, FENRA_FN(codecs::read_signed_family),
        FENRA_FN(codecs::signed_family_value)),
    row("lineage_head_cosign", kBytes, FENRA_FN(codecs::read_lineage_head_cosign_bytes),
        FENRA_FN(codecs::write_lineage_head_cosign), None{},
        FENRA_FN(codecs::read_lineage_head_cosign), FENRA_FN(codecs::lineage_head_cosign_value)),
    row("accord_proposal", kBytes, FENRA_FN(codecs::read_accord_proposal_bytes),
        FENRA_FN(codecs::write_accord_proposal), None{}, FENRA_FN(codecs::read_accord_proposal),
        FENRA_FN(codecs::accord_proposal_value)),
    row("accord_participation", kBytes, FENRA_FN(codecs::read_accord_participation_bytes),
        FENRA_FN(codecs::write_accord_participation), None{},
        FENRA_FN(codecs::read_accord_participation), FENRA_FN(codecs::accord_participation_value)),
    row("accord_quorum_evidence", kBytes, FENRA_FN(codecs::read_accord_quorum_evidence_bytes),
        FENRA_FN(codecs::write_accord_quorum_evidence), None{},
        FENRA_FN(codecs::read_accord_quorum_evidence),
        FENRA_FN(codecs::accord_quorum_evidence_value)),
    row("federation_announcement", kText, FENRA_FN(codecs::read_federation_announcement_text),
        FENRA_FN(codecs::write_federation_announcement)),

    // memberships, organizations and leases
    row("family_membership_widening", kBytes,
        FENRA_FN(codecs::read_family_membership_widening_bytes),
        FENRA_FN(codecs::write_family_membership_widening), None{},
        FENRA_FN(codecs::read_family_membership_widening),
        FENRA_FN(codecs::family_membership_widening_value)),
    row("signed_family_membership_widening", kBytes,
        FENRA_FN(codecs::read_signed_family_membership_widening_bytes),
        FENRA_FN(codecs::write_signed_family_membership_widening), None{},
        FENRA_FN(codecs::read_signed_family_membership_widening),
        FENRA_FN(codecs::signed_family_membership_widening_value)),
    row("community_membership_widening", kBytes,
        FENRA_FN(codecs::read_community_membership_widening_bytes),
        FENRA_FN(codecs::write_community_membership_widening), None{},
        FENRA_FN(codecs::read_community_membership_widening),
        FENRA_FN(codecs::community_membership_widening_value)),
    row("signed_community_membership_widening", kBytes,
        FENRA_FN(codecs::read_signed_community_membership_widening_bytes),
        FENRA_FN(codecs::write_signed_community_membership_widening), None{},
        FENRA_FN(codecs::read_signed_community_membership_widening),
        FENRA_FN(codecs::signed_community_membership_widening_value)),
    row("community_membership_listing", kBytes,
        FENRA_FN(codecs::read_community_membership_listing_bytes),
        FENRA_FN(codecs::write_community_membership_listing), None{},
        FENRA_FN(codecs::read_community_membership_listing),
        FENRA_FN(codecs::community_membership_listing_value)),
    row("signed_community_membership_listing", kBytes,
        FENRA_FN(codecs::read_signed_community_membership_listing_bytes),
        FENRA_FN(codecs::write_signed_community_membership_listing), None{},
        FENRA_FN(codecs::read_signed_community_membership_listing),
        FENRA_FN(codecs::signed_community_membership_listing_value)),
    row("family_membership_revocation", kBytes,
        FENRA_FN(codecs::read_family_membership_revocation_bytes),
        FENRA_FN(codecs::write_family_membership_revocation), None{},
        FENRA_FN(codecs::read_family_membership_revocation),
        FENRA_FN(codecs::family_membership_revocation_value)),
    row("signed_family_membership_revocation", kBytes,
        FENRA_FN(codecs::read_signed_family_membership_revocation_bytes),
        FENRA_FN(codecs::write_signed_family_membership_revocation), None{},
        FENRA_FN(codecs::read_signed_family_membership_revocation),
        FENRA_FN(codecs::signed_family_membership_revocation_value)),
    row("community_membership_revocation", kBytes,
        FENRA_FN(codecs::read_community_membership_revocation_bytes),
        FENRA_FN(codecs::write_community_membership_revocation), None{},
        FENRA_FN(codecs::read_community_membership_revocation),
        FENRA_FN(codecs::community_membership_revocation_value)),
    row("signed_community_membership_revocation", kBytes,
        FENRA_FN(codecs::read_signed_community_membership_revocation_bytes),
        FENRA_FN(codecs::write_signed_community_membership_revocation), None{},
        FENRA_FN(codecs::read_signed_community_membership_revocation),
        FENRA_FN(codecs::signed_community_membership_revocation_value)),
    row("organization", kBytes, FENRA_FN(codecs::read_organization_bytes),
        FENRA_FN(codecs::write_organization), None{}, FENRA_FN(codecs::read_organization),
        FENRA_FN(codecs::organization_value)),
    row("org_membership", kBytes, FENRA_FN(codecs::read_org_membership_bytes),
        FENRA_FN(codecs::write_org_membership), None{}, FENRA_FN(codecs::read_org_membership),
        FENRA_FN(codecs::org_membership_value)),
    row("shared_instance_lease", kBytes, FENRA_FN(codecs::read_shared_instance_lease_bytes),
        FENRA_FN(codecs::write_shared_instance_lease), None{},
        FENRA_FN(codecs::read_shared_instance_lease),
        FENRA_FN(codecs::shared_instance_lease_value)),

    // scores, verdicts, edge envelopes, features and witnesses
    row("scores_page", kBytes, FENRA_FN(codecs::read_scores_page_bytes),
        FENRA_FN(codecs::write_scores_page), None{}, FENRA_FN(codecs::read_scores_page),
        FENRA_FN(codecs::scores_page_value)),
    row("composed_verdict", kBytes, FENRA_FN(codecs::read_composed_verdict_bytes),
        FENRA_FN(codecs::write_composed_verdict), None{}, FENRA_FN(codecs::read_composed_verdict),
        FENRA_FN(codecs::composed_verdict_value)),
    row("edge_envelope", kBytes, FENRA_FN(codecs::read_edge_envelope_bytes),
        FENRA_FN(codecs::write_edge_envelope)),
    row("features", kText, FENRA_FN(codecs::read_features_text), FENRA_FN(codecs::write_features)),
    row("testimonial_witness", kText, FENRA_FN(codecs::read_testimonial_witness_text),
        FENRA_FN(testimonial_witness_text)),
    row("epoch_request", kText, FENRA_FN(codecs::read_epoch_request_text),
        FENRA_FN(epoch_request_text)),
    row("mrg_signatures", kText, FENRA_FN(codecs::read_mrg_signatures_text),
        FENRA_OR_NULL(table_text<records::MrgSignatures>), None{},
        FENRA_FN(codecs::read_mrg_signatures),
        FENRA_OR_NULL_TREE(table_value<records::MrgSignatures>)),

    // the rest of the served lists
    row("served_families", kBytes, FENRA_WHOLE(codecs::read_served_families),
        FENRA_FN((list_text<records::ServedFamily, &codecs::write_served_families>))),
    row("served_location_proofs", kBytes, FENRA_WHOLE(codecs::read_served_location_proofs),
        FENRA_FN((list_text<records::ServedLocationProof, &codecs::write_served_location_proofs>))),
    row("served_identity_occurrences", kBytes,
        FENRA_WHOLE(codecs::read_served_identity_occurrences),
        FENRA_FN((list_text<records::ServedIdentityOccurrence,
                            &codecs::write_served_identity_occurrences>))),
    row("served_transport_destinations", kBytes,
        FENRA_WHOLE(codecs::read_served_transport_destinations),
        FENRA_FN((list_text<records::ServedTransportDestination,
                            &codecs::write_served_transport_destinations>))),
    row("served_identity_occurrence_revocations", kBytes,
        FENRA_WHOLE(codecs::read_served_identity_occurrence_revocations),
        FENRA_FN((list_text<records::ServedIdentityOccurrenceRevocation,
                            &codecs::write_served_identity_occurrence_revocations>))),
    row("signed_identity_occurrences", kBytes,
        FENRA_WHOLE(codecs::read_signed_identity_occurrences),
        FENRA_FN((list_text<records::SignedIdentityOccurrence,
                            &codecs::write_signed_identity_occurrences>))),
    row("identity_occurrence_revocations", kBytes,
        FENRA_WHOLE(codecs::read_identity_occurrence_revocations),
        FENRA_FN((list_text<records::IdentityOccurrenceRevocation,
                            &codecs::write_identity_occurrence_revocations>))),
    row("served_family_membership_widenings", kBytes,
        FENRA_WHOLE(codecs::read_served_family_membership_widenings),
        FENRA_FN((list_text<records::ServedFamilyMembershipWidening,
                            &codecs::write_served_family_membership_widenings>))),
    row("served_family_membership_revocations", kBytes,
        FENRA_WHOLE(codecs::read_served_family_membership_revocations),
        FENRA_FN((list_text<records::ServedFamilyMembershipRevocation,
                            &codecs::write_served_family_membership_revocations>))),
    row("served_community_membership_widenings", kBytes,
        FENRA_WHOLE(codecs::read_served_community_membership_widenings),
        FENRA_FN((list_text<records::ServedCommunityMembershipWidening,
                            &codecs::write_served_community_membership_widenings>))),
    row("served_community_membership_listings", kBytes,
        FENRA_WHOLE(codecs::read_served_community_membership_listings),
        FENRA_FN((list_text<records::ServedCommunityMembershipListing,
                            &codecs::write_served_community_membership_listings>))),
    row("served_community_membership_revocations", kBytes,
        FENRA_WHOLE(codecs::read_served_community_membership_revocations),
        FENRA_FN((list_text<records::ServedCommunityMembershipRevocation,
                            &codecs::write_served_community_membership_revocations>))),
    row("served_organizations", kBytes, FENRA_WHOLE(codecs::read_served_organizations),
        FENRA_FN((list_text<records::ServedOrganization, &codecs::write_served_organizations>))),
    row("served_org_memberships", kBytes, FENRA_WHOLE(codecs::read_served_org_memberships),
        FENRA_FN((list_text<records::ServedOrgMembership, &codecs::write_served_org_memberships>))),
    // fountain content, aggregation and the agent's operational records
    row("fountain_manifest", kText, FENRA_FN(codecs::read_fountain_manifest),
        FENRA_FN(codecs::write_fountain_manifest)),
    row("fountain_symbols", kText, FENRA_FN(codecs::read_fountain_symbols),
        FENRA_FN(codecs::write_fountain_symbols)),
    row("aggregation_inputs", kText, FENRA_FN(codecs::read_aggregation_inputs_text),
        FENRA_FN(codecs::write_aggregation_inputs)),
    row("match_address", kText, FENRA_FN(codecs::read_match_address_text),
        [](const records::MatchAddress& a) { return codecs::write_match_address(a); }, None{},
        FENRA_FN(codecs::read_match_address_value), FENRA_FN(codecs::match_address_value)),
    row("learning_state", kText, FENRA_FN(codecs::read_learning_state_text),
        FENRA_OR_NULL(codecs::write_learning_state), None{},
        FENRA_FN(codecs::read_learning_state_value),
        FENRA_OR_NULL_TREE(codecs::learning_state_value)),
    row("classifications", kText, FENRA_FN(classifications_text),
        FENRA_FN(classes::encode_classifications_text), None{}, FENRA_FN(classifications_value),
        FENRA_FN(classifications_tree)),
    row("correlation", kText, FENRA_FN(codecs::read_correlation),
        FENRA_FN(codecs::write_correlation)),
    row("incident", kText, FENRA_FN(codecs::read_incident), FENRA_FN(codecs::write_incident)),

    // telemetry, goals, trust, genesis, signatures, witnesses, withdrawals and accord decisions
    row("metric_observation", kText, FENRA_FN(codecs::read_metric_observation_text),
        FENRA_FN(table_text<records::MetricObservation>)),
    row("metric_filter", kText, FENRA_FN(codecs::read_metric_filter_text),
        FENRA_FN(table_text<records::MetricFilter>)),
    row("metric_cursor", kText, FENRA_FN(codecs::read_metric_cursor_text),
        FENRA_FN(table_text<records::MetricCursor>)),
    row("consolidation_request", kText, FENRA_FN(codecs::read_consolidation_request_text),
        FENRA_FN(table_text<records::ConsolidationRequest>)),
    row("metric_summary", kText, FENRA_FN(codecs::read_metric_summary_text),
        FENRA_FN(codecs::write_metric_summary), None{},
        FENRA_FN(codecs::read_metric_summary_value),
        FENRA_FN(table_value<records::MetricSummary>)),
    row("attestation_filter", kText, FENRA_FN(codecs::read_attestation_filter_text),
        [](const records::AttestationFilter& f) { return codecs::write_attestation_filter(f); }),
    row("goals_filter", kText, FENRA_FN(codecs::read_goals_filter_text),
        FENRA_FN(table_text<records::GoalsFilter>)),
    row("goals_filter_wire", kText, FENRA_FN(codecs::read_goals_filter_wire_text),
        FENRA_FN(table_text<records::GoalsFilterWire>)),
    row("goal", kText, FENRA_FN(codecs::read_goal_text), FENRA_FN(codecs::write_goal)),
    row("deliberation_ref", kText, FENRA_FN(codecs::read_deliberation_ref_text),
        FENRA_FN(codecs::write_deliberation_ref)),
    row("trust_grant", kText, FENRA_FN(codecs::read_trust_grant_text),
        FENRA_FN((appended_text<records::TrustGrant, &codecs::write_trust_grant>))),
    row("signed_trust_grant", kText, FENRA_FN(codecs::read_signed_trust_grant_text),
        FENRA_FN((appended_text<records::SignedTrustGrant, &codecs::write_signed_trust_grant>))),
    row("signed_trust_revocation", kText, FENRA_FN(codecs::read_signed_trust_revocation_text),
        FENRA_FN(table_text<records::SignedTrustRevocation>)),
    row("trust_filter", kText, FENRA_FN(codecs::read_trust_filter_text),
        FENRA_FN(table_text<records::TrustFilter>)),
    row("trust_filter_wire", kText, FENRA_FN(codecs::read_trust_filter_wire_text),
        FENRA_FN(table_text<records::TrustFilterWire>)),
    row("trusted_grant", kText, FENRA_FN(codecs::read_trusted_grant_text),
        [](const std::optional<records::TrustedGrant>& g) { return codecs::write_trusted_grant(g); }),
    row("trust_root_verdict", kText, FENRA_FN(codecs::read_trust_root_verdict_text),
        [](const records::TrustRootVerdict& v) { return codecs::write_trust_root_verdict(v); }),
    row("genesis_bundle", kText, FENRA_FN(codecs::read_genesis_bundle_text),
        FENRA_FN(codecs::write_genesis_bundle)),
    row("hybrid_signature", kText, FENRA_FN(codecs::read_hybrid_signature_text),
        FENRA_FN(codecs::write_hybrid_signature)),
    row("witness_wire", kText, FENRA_FN(codecs::read_witness_wire_text),
        FENRA_FN(table_text<codecs::WitnessWire>)),
    row("witness_strings", kText, FENRA_FN(codecs::read_string_array_text),
        [](const std::vector<std::string>& list) {
          // A plain string list has no record writer, so the row builds a JSON array by hand and
          // writes it compactly. Order and duplicates are kept, because the list read back is
          // compared element by element. String escaping is left to the JSON writer.
          json::Array array;
          for (const std::string& item : list) array.push_back(json::Value(item));
          return json::write_compact(json::Value(std::move(array)));
        }),
    row("canonical_withdrawal", kText, FENRA_FN(codecs::read_canonical_withdrawal_text),
        FENRA_FN((appended_text<records::CanonicalWithdrawal,
                                &codecs::write_canonical_withdrawal>))),
    row("withdrawal_entry", kText, FENRA_FN(codecs::read_withdrawal_entry_text),
        FENRA_FN(table_text<records::WithdrawalEntry>)),
    row("delegation_graph", kText, FENRA_FN(codecs::read_delegation_graph_text),
        [](const records::DelegationGraph& g) { return codecs::write_delegation_graph(g); }),
    row("role_withdrawal", kText, FENRA_FN(codecs::read_role_withdrawal_text),
        FENRA_FN((appended_text<records::RoleWithdrawal, &codecs::write_role_withdrawal>))),
    row("accord_decision", kText, FENRA_FN(codecs::read_accord_decision_text),
        FENRA_FN((appended_text<records::AccordDecision, &codecs::write_accord_decision>)),
        None{}, FENRA_FN(codecs::read_accord_decision),
        FENRA_FN(table_value<records::AccordDecision>)),

    // the engine's audit, task, thought, authority certificate and detection records
    row("audit_entry", kText, FENRA_FN(engine::audit::read_audit_entry),
        FENRA_FN(engine::audit::write_audit_entry)),
    row("audit_filter", kText, FENRA_FN(engine::audit::read_audit_filter),
        FENRA_FN(table_text<fenra::store::AuditFilter>)),
    row("audit_cursor", kText, FENRA_FN(engine::audit::read_audit_cursor),
        FENRA_FN(table_text<fenra::store::AuditCursor>)),
    row("task", kText, FENRA_FN(fenra::store::tasks::read_task), FENRA_FN(fenra::store::tasks::write_task)),
    row("task_filter", kText, FENRA_FN(fenra::store::tasks::read_task_filter),
        FENRA_FN(table_text<fenra::store::tasks::TaskFilter>)),
    row("trace_filter", kText, FENRA_FN(engine::trace::read_trace_filter),
        FENRA_FN(table_text<fenra::store::read_query::TraceFilter>)),
    row("task_cursor", kText, FENRA_FN(fenra::store::tasks::read_task_cursor),
        FENRA_FN(table_text<fenra::store::tasks::ListCursor>)),
    row("thought", kText, FENRA_FN(fenra::store::tasks::read_thought),
        FENRA_FN(fenra::store::tasks::write_thought)),
    row("thought_filter", kText, FENRA_FN(fenra::store::tasks::read_thought_filter),
        FENRA_FN(table_text<fenra::store::tasks::ThoughtFilter>)),
    row("wa_cert", kText, FENRA_FN(engine::lens::read_wa_cert),
        FENRA_FN(engine::lens::write_wa_cert_json)),
    row("detection_event", kText, FENRA_FN(detection_event_text),
        FENRA_FN(lens::detection_event_json)),
    row("trust_root_bundle_response", kText,
        FENRA_FN(fenra::federation::lineage::read_trust_root_bundle_response),
        FENRA_FN(fenra::federation::lineage::write_trust_root_bundle_response)),
};

// ---- readers with no writer, and the readers over a parsed tree only ----

// Filters are only read: any bytes are refused with a reader error or give a filter.
void outbound_filter_reader(std::string_view bytes) {
  // There is nothing to compare a filter with, so the result is dropped and the check lies in the
  // exception type: a ParseError is a normal refusal, and anything else escapes.
  try {
    (void)codecs::read_outbound_filter_bytes(bytes);
  } catch (const json::ParseError&) {
  }
}

// The blob-upload payload readers and the dismissal body have no writer of their own: any bytes are refused with a
// reader error or read. An external reference also round-trips through its one written form.
void blob_wire_readers(std::string_view bytes, const json::Value* tree) {
  // Each reader gets a try block of its own, so a refusal by one does not keep the next from
  // seeing the same bytes.
  try {
    (void)codecs::read_put_blob_chunks_json(bytes);
  } catch (const json::ParseError&) {
  }
  try {
    (void)codecs::read_dismissal_request_text(bytes);
  } catch (const json::ParseError&) {
  }
  // The unary plus turns each captureless lambda into a plain function pointer. The three lambdas
  // have distinct types, and a braced list in a range-for needs a single element type, so the loop
  // would not compile without it.
  for (auto read_one : {+[](json::Reader& r) { (void)codecs::read_chunk_manifest_wire(r); },
                        +[](json::Reader& r) { (void)codecs::read_put_blob_attestation_wire(r); },
                        +[](json::Reader& r) { (void)codecs::read_chunk_body_wires(r); }}) {
    try {
      // A new reader is made for each turn, so each function starts at the first byte, whatever
      // position the previous one reached or wherever it threw.
      json::Reader reader(bytes, json::ReaderOptions{.check_utf8 = true});
      read_one(reader);
      reader.finish();
    } catch (const json::ParseError&) {
    }
  }
  // Kept outside the try block because both the tree comparison and the final round trip need to
  // know whether the text gave a reference.
  std::optional<records::ExternalRef> ref;
  try {
    ref = codecs::read_external_ref_text(bytes);
  } catch (const json::ParseError&) {
  }
  if (tree != nullptr) {
    try {
      const records::ExternalRef from_tree = codecs::read_external_ref(*tree);
      // The two results are compared only when both readers took the document. A reference from
      // the tree alone is possible where the text was refused, and then there is nothing to
      // compare it with.
      if (ref) check(from_tree == *ref);
    } catch (const codecs::ValueReadError&) {
    }
  }
  // From here on only a reference taken from the text is checked. The written form has to read
  // back, the value form has to read back, and writing the re-read reference has to repeat the
  // text byte for byte. None of these reads is guarded, so a refusal of the codec's own output
  // ends the run.
  if (!ref) return;
  const std::string written = codecs::write_external_ref(*ref);
  check(codecs::read_external_ref_text(written) == *ref);
  check(codecs::read_external_ref(codecs::external_ref_value(*ref)) == *ref);
  check(codecs::write_external_ref(codecs::read_external_ref_text(written)) == written);
}

// A batch of local attestation requests is refused with a reader error or read whole; a version-3
// chunk-DAG root is refused by the blob layer or reads to a root whose canonical text reads back
// to it and is written again byte for byte.
void batch_and_root_readers(std::string_view bytes) {
  // The whole batch is read in one call and its result dropped. There is no partial outcome to
  // inspect: the call returns or throws.
  try {
    (void)codecs::read_local_attestation_inputs_text(bytes);
  } catch (const json::ParseError&) {
  }
  namespace blob = fenra::federation::blob;
  // Presents text as the unsigned bytes the blob layer takes, without copying. The span points
  // into the caller's string, so that string must stay alive while the span is used; below,
  // written is a named local for that reason.
  const auto span_of = [](std::string_view text) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                         text.size());
  };
  std::optional<blob::ManifestRoot> root;
  try {
    root = blob::parse_manifest_root(span_of(bytes));
  } catch (const fenra::federation::BlobError&) {
    // Most inputs are not a manifest root, so a refusal ends the function. Only the blob layer's
    // own error counts as one; a JSON error escaping from beneath it would end the run.
    return;
  }
  // The input itself need not be canonical, so it is not compared with the written text. The first
  // canonical text is the reference: it must parse to an equal root, and writing that root must
  // give the same text again.
  const std::string written = blob::root_canonical_json(*root);
  check(blob::parse_manifest_root(span_of(written)) == *root);
  check(blob::root_canonical_json(blob::parse_manifest_root(span_of(written))) == written);
}

// The key plane a document assigns a blob: one answer for one document, a refusal naming a
// member, and a plane that is the content asked for with a plane agreeing with itself.
void key_plane_reader(const json::Value& document) {
  namespace blob = fenra::federation::blob;
  // Sixty-four hexadecimal digits, the length of a SHA-256 digest in hex, so the argument has the
  // shape of a real content hash. It is fixed, so the answer depends on the fuzzed document alone,
  // and static so the string is built once per process.
  static const std::string kContent(64, 'a');
  // The same question is asked twice to expose an answer that depends on anything but its
  // arguments, such as leftover state or uninitialised memory.
  const auto first = blob::key_plane_of_blob(document, kContent);
  const auto again = blob::key_plane_of_blob(document, kContent);
  // Comparing the variant index first makes the later std::get calls on the second answer valid:
  // once both hold the same alternative, neither get can throw for holding the wrong one.
  check(first.index() == again.index());
  if (const auto* plane = std::get_if<blob::KeyPlane>(&first)) {
    check(plane->content_sha256 == kContent);
    check(plane->agrees_with(std::get<blob::KeyPlane>(again)));
  }
  if (const auto* refusal = std::get_if<blob::KeyPlaneRefusal>(&first))
    check(*refusal == std::get<blob::KeyPlaneRefusal>(again));
}

// The locale tree's readers and checks, and the skill import manifest's verification, refuse
// with their own errors only: a leaf read always hashes, a proof read is checked without any
// other failure, and a manifest is refused (no signature verifies under these keys) or parsed.
void locale_and_skill_readers(std::string_view bytes) {
  namespace verify = fenra::verify;
  // Declared outside the first try block because the inclusion check further down reuses a leaf
  // that was read here.
  std::optional<verify::LocaleLeaf> leaf;
  try {
    leaf = verify::read_locale_leaf(bytes);
    (void)verify::locale_leaf_hash(*leaf);
  } catch (const json::ParseError&) {
  }
  try {
    // The leaf list is a different document shape from the single leaf above, so the same bytes
    // are offered again. Each leaf read must hash without an error, and the hashes keep the order
    // of the leaves, which the root depends on.
    const std::vector<verify::LocaleLeaf> leaves = verify::read_locale_leaves(bytes);
    std::vector<verify::LocaleHash> hashes;
    for (const verify::LocaleLeaf& one : leaves) hashes.push_back(verify::locale_leaf_hash(one));
    // A root is requested only when there is at least one leaf, so an empty list counts as read
    // and nothing more is asked of it.
    if (!hashes.empty()) {
      const verify::LocaleHash root = verify::locale_merkle_root(hashes);
      // A one-leaf tree is its own root.
      if (hashes.size() == 1) check(root == hashes.front());
    }
  } catch (const json::ParseError&) {
  }
  try {
    const verify::LocaleInclusionProof proof = verify::read_locale_inclusion_proof(bytes);
    static constexpr std::array<std::uint8_t, 32> kRoot{};
    verify::verify_locale_inclusion(leaf.value_or(verify::LocaleLeaf{}), proof, kRoot);
  } catch (const json::ParseError&) {
  } catch (const verify::VerifyCoreError&) {
  }
  static constexpr std::array<std::uint8_t, 32> kEd25519{};
  static constexpr std::array<std::uint8_t, 1952> kMlDsa{};
  try {
    (void)verify::verify_skill_import_manifest(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                      bytes.size()),
        kEd25519, kMlDsa);
    // Reached only if the verification call returns, which would mean a manifest was accepted.
    // check() aborts and does not throw, so the handler below cannot turn this failure into an
    // expected refusal.
    check(false);  // nothing verifies under all-zero keys
  } catch (const verify::VerifyCoreError&) {
  }
}

// A peek never fails: it answers or gives none, whatever the bytes. The group probe likewise,
// and what it names is a group of the kind's own word.
void peeks(std::string_view bytes) {
  (void)codecs::peek_key(bytes);
  (void)codecs::peek_signer(bytes);
  // Pairs each replicated record kind with the group word its rows must answer with. Membership
  // kinds map to the group they belong to, so family_membership_revocation must answer family and
  // not its own name. The last entry has an empty word and stands for a kind that belongs to no
  // group.
  static constexpr std::pair<std::string_view, std::string_view> kGroupKinds[] = {
      {"family", "family"},
      {"community", "community"},
      {"family_membership_revocation", "family"},
      {"community_membership_revocation", "community"},
      {"community_membership_widening", "community"},
      {"family_membership_widening", "family"},
      {"community_membership_listing", "community"},
      {"key", ""},
  };
  for (const auto& [kind, word] : kGroupKinds) {
    // No try block surrounds this call or the peeks above, so an exception on malformed bytes ends
    // the run. That is how the promise that a peek does not fail is enforced.
    const auto group = codecs::group_of_replicated_row(kind, bytes);
    // No answer is acceptable for any kind, since the bytes may not contain a group at all. An
    // answer, however, has to carry the word for its kind and a non-empty key id.
    if (group) check(group->group_word == word && !group->group_key_id.empty());
    if (word.empty()) check(!group);
  }
}

// The seat list of a roster change is read from a parsed value only; each seat read writes to a
// value that reads back to it.
void seat_adds_reader(const json::Value& tree) {
  // Declared before the try block so the round trip can run after it. A refusal while reading the
  // written seats back is then not caught.
  std::vector<records::SeatAdd> seats;
  try {
    seats = codecs::read_seat_adds(tree);
  } catch (const codecs::ValueReadError&) {
    return;
  }
  // The seats are rebuilt through their codec table in the order read, then compared as a vector,
  // so a lost, added or reordered seat shows up as well as a changed member.
  json::Array written;
  for (const records::SeatAdd& seat : seats) written.push_back(table_value(seat));
  check(codecs::read_seat_adds(json::Value(std::move(written))) == seats);
}

// The trust-grant payload of the audit chain: an object or the five-element array; what reads
// is written as the object and reads back to the same payload.
void trust_grant_payload_reader(const json::Value& tree) {
  // The catch takes the base error type, so each error derived from it counts as a refusal here.
  // The second decode sits outside the try block, where the same error would end the run: a
  // payload the writer produces must be readable.
  fenra::engine::audit::TrustGrantPayload payload;
  try {
    payload = fenra::engine::audit::decode_trust_grant_payload(tree);
  } catch (const fenra::base::Error&) {
    return;
  }
  // Only the object form is written, whichever of the two input forms was read. An array input is
  // thus checked for carrying the same meaning as the object, not for coming back as an array.
  check(fenra::engine::audit::decode_trust_grant_payload(
            fenra::engine::audit::trust_grant_payload_value(payload)) == payload);
}

// The seat changes of a roster decision: what reads, written back as its two lists, reads again
// to the same changes.
void roster_change_reader(const json::Value& tree) {
  // Reads the decision, takes it apart into its two lists and puts them back together by hand, as
  // there is no writer for the pair to call here.
  fenra::federation::accord::RosterChangeDecision decision;
  try {
    decision = fenra::federation::accord::decode_roster_change_decision(tree);
  } catch (const codecs::ValueReadError&) {
    return;
  }
  // Removed seats are written as plain key strings, while added seats are whole records written
  // through their table. The two loops differ because the decision holds them in different forms.
  json::Array removed;
  for (const std::string& key : decision.remove) removed.push_back(json::Value(key));
  json::Array added;
  for (const records::SeatAdd& seat : decision.add) added.push_back(table_value(seat));
  json::Object written;
  // Each array is moved into the object because it is not used again. Both members are written
  // even when their lists are empty, so an empty list has to read back as empty.
  written.push_back("remove", json::Value(std::move(removed)));
  written.push_back("add", json::Value(std::move(added)));
  check(fenra::federation::accord::decode_roster_change_decision(
            json::Value(std::move(written))) == decision);
}

void provenance_chain_reader(const json::Value& tree) {
  // Filled only when the tree decodes. The checks after the handler dereference it, which is sound
  // because the handler returns on refusal.
  std::optional<records::ProvenanceChain> chain;
  try {
    chain = codecs::decode_provenance_chain(tree);
  } catch (const codecs::ValueReadError&) {
    return;
  }
  json::Value written = codecs::encode_provenance_chain(*chain);
  // The text has to be taken before the next statement, which moves the value into the decoder.
  // Swapping the two lines would write a moved-from value and compare against the wrong text.
  const std::string text = json::write_compact(written);
  check(codecs::decode_provenance_chain(std::move(written)) == *chain);
  // Encodes the original chain a second time, so the comparison tests that encoding is repeatable.
  // The decoding direction was covered by the line before.
  check(json::write_compact(codecs::encode_provenance_chain(*chain)) == text);
}

// The tree reader refuses null; the text reader at a member position gives none for it.
void cohort_scope_reader(const json::Value& tree) {
  std::optional<records::CohortScope> scope;
  try {
    scope = codecs::read_cohort_scope(tree);
  } catch (const codecs::ValueReadError&) {
    return;
  }
  // Checks the value form first, then the text form below. The value goes back through the tree
  // reader, the same one that accepted the input.
  check(codecs::read_cohort_scope(codecs::cohort_scope_value(*scope)) == *scope);
  std::string text;
  codecs::write_cohort_scope(*scope, text);
  // The streaming reader returns an optional, where none stands for null. The comparison below is
  // between optionals, so it also establishes that a real scope is not written in a way that reads
  // back as none.
  const std::optional<records::CohortScope> again =
      whole(text, true, [](json::Reader& r) { return codecs::read_cohort_scope(r); });
  check(again == scope);
  std::string rewritten;
  // Dereferencing again is sound here because the check above passed against a scope that holds a
  // value.
  codecs::write_cohort_scope(*again, rewritten);
  check(rewritten == text);
}

// A grant's restriction readers: an operation read writes to an object, and to the array form,
// that read back to it; a list reads element by element, refused exactly when one element is;
// a direction is one of its two words or a refusal.
void restriction_readers(const json::Value& tree) {
  // These readers report a refusal as a string inside the returned variant and not as an
  // exception, so there is no try block: an exception from any of them ends the run.
  const auto one = records::read_restriction_op(tree);
  if (const auto* op = std::get_if<records::RestrictionOp>(&one)) {
    const json::Value object = records::restriction_op_value(*op);
    check(std::get<records::RestrictionOp>(records::read_restriction_op(object)) == *op);
    // Sends the object through text and the general parser before reading it again, so it also
    // covers a value whose in-memory form survives but whose written form would read differently.
    const json::Value reread = json::parse(json::write_compact(object));
    check(std::get<records::RestrictionOp>(records::read_restriction_op(reread)) == *op);
    // Builds the array form from the object's own first two members, values only, in the order
    // they were written. This depends on restriction_op_value giving at least two members in the
    // order the array reader expects. Changing that order breaks this check.
    const auto& members = object.as_object().members();
    const json::Value pair(json::Array{members[0].second, members[1].second});
    check(std::get<records::RestrictionOp>(records::read_restriction_op(pair)) == *op);
  } else {
    // The alternative to an operation is a reason. An empty reason would tell a caller nothing, so
    // it is treated as a failure.
    check(!std::get<std::string>(one).empty());
  }
  const auto list = records::read_restriction_ops(tree);
  if (const auto* ops = std::get_if<std::vector<records::RestrictionOp>>(&list)) {
    // A list can come only from an array, and one operation must come from each element.
    // as_array() here also relies on that: a list accepted from some other kind of value would
    // fail at this line. Each entry is then compared with what the single-operation reader gives
    // for the same element.
    check(ops->size() == tree.as_array().size());
    for (std::size_t i = 0; i < ops->size(); ++i) {
      check(std::get<records::RestrictionOp>(records::read_restriction_op(tree.as_array()[i])) ==
            (*ops)[i]);
    }
  } else if (tree.is_array()) {
    // The list reader must stop at the first bad element and report that element's own reason. For
    // one good element followed by two bad ones, the loop passes the first, compares the second
    // one's text with the list's refusal and breaks, so the third is not consulted.
    bool refused = false;
    for (const json::Value& item : tree.as_array()) {
      const auto element = records::read_restriction_op(item);
      if (const auto* text = std::get_if<std::string>(&element)) {
        check(*text == std::get<std::string>(list));
        refused = true;
        break;
      }
    }
    // If the loop ends without a bad element, the list was refused although each element reads by
    // itself, and that is a finding.
    check(refused);
  }
  const auto direction = records::read_consent_direction(tree);
  if (const auto* word = std::get_if<records::ConsentDirection>(&direction)) {
    // Writes the direction as its word and reads it again, so the word function and the reader
    // have to agree on the spelling. A refusal would leave a string in the variant, and std::get
    // would throw.
    const json::Value written(records::consent_direction_word(*word));
    check(std::get<records::ConsentDirection>(records::read_consent_direction(written)) == *word);
  }
}

// The signed-envelope member readers: each gives the member as it stands or refuses with an
// invalid-argument error, whatever the envelope. The names are those the corpus seeds carry.
void envelope_member_readers(const json::Value& tree) {
  namespace admission = fenra::federation::admission;
  using fenra::records::FederationError;
  // Shared by the handlers below: the error type alone is not enough, because FederationError
  // covers other kinds too, and a member with bad content must be reported as an invalid argument.
  const auto refused = [](const FederationError& e) {
    check(e.kind() == FederationError::Kind::InvalidArgument);
  };
  // Holds the member looked up independently of the readers, as the reference for what they should
  // give. It points into the tree and is replaced by each call to find, so it describes the most
  // recent name only.
  const json::Value* member = nullptr;
  const auto find = [&](std::string_view name) {
    // A tree that is not an object has no members, so the lookup gives null for it just as it does
    // for an absent name. The readers are still called with such a tree.
    member = tree.is_object() ? tree.find(name) : nullptr;
  };
  for (std::string_view name : {"retired_at", "binding_provenance", "revoked_at", "device_class"}) {
    find(name);
    try {
      const std::optional<std::string> text = admission::optional_envelope_string(tree, name);
      // If the optional reader returns normally, it holds a text exactly when the member exists
      // and is a string. An absent member gives none; a member of another type may not come back
      // as text.
      check(text.has_value() == (member != nullptr && member->is_string()));
      if (text) check(*text == member->as_string());
      if (text) {
        // The string may be anything, so a refusal is expected here and lands in the handler
        // below. When it is accepted, the envelope parser and the general RFC 3339 parser must
        // name the same instant.
        const fenra::base::Instant at = admission::parse_envelope_instant(name, *text);
        check(fenra::base::parse_rfc3339(*text) == at);
      }
    } catch (const FederationError& e) {
      refused(e);
    }
    try {
      const std::string text = admission::require_envelope_string(tree, name);
      // A normal return implies that the member was there and was a string, so member is
      // dereferenced without a test. If the reader accepted an absent member, this line would
      // fail, which is the wanted outcome.
      check(text == member->as_string());
    } catch (const FederationError& e) {
      refused(e);
      // The opposite direction of the check above: the required reader may refuse only when the
      // member is absent or is not a string. The content of the string is no reason to refuse at
      // this stage.
      check(member == nullptr || !member->is_string());
    }
    try {
      const fenra::base::Instant at = admission::require_envelope_instant(tree, name);
      check(fenra::base::parse_rfc3339(member->as_string()) == at);
    } catch (const FederationError& e) {
      // Here the cause of the refusal is not narrowed further, since a present string that is not
      // a valid time is refused as well as an absent or wrongly typed member.
      refused(e);
    }
  }
  find("subject_sha256_ed25519_raw");
  try {
    const auto digest = admission::moderation_subject_digest(tree);
    // Absence gives no digest and presence gives one, or else the call refuses. It follows that a
    // refusal, handled below, is legitimate only when the member exists.
    check(digest.has_value() == (member != nullptr));
    // Encoding the digest must reproduce the member exactly, so the reader may accept only the
    // spelling that hex_encode writes. Accepting a second spelling of the same digest would fail
    // here.
    if (digest) check(fenra::base::hex_encode(*digest) == member->as_string());
  } catch (const FederationError& e) {
    refused(e);
    check(member != nullptr);
  }
}

// A touch claim's signed freshness instant: any text is refused as invalid argument with the
// reader's prefix, or names an instant whose written form reads back to it.
void touch_claim_instant_reader(std::string_view text) {
  fenra::base::Instant instant;
  try {
    instant = fenra::federation::admission::parse_envelope_fresh_as_of(text);
  } catch (const records::FederationError& error) {
    // Both the kind and the wording are checked. The prefix is fixed text that names the member,
    // and what follows it is left free, because it depends on what was wrong with the input.
    check(error.kind() == records::FederationError::Kind::InvalidArgument);
    check(std::string_view(error.what())
              .starts_with("invalid argument: signed touch_claim envelope `fresh_as_of` not "
                           "RFC-3339: "));
    return;
  }
  // The offset may carry the instant past year 9999 or before year 0, which only the lenient
  // reader takes back.
  check(fenra::base::parse_rfc3339(fenra::base::format_rfc3339(instant)) == instant);
}

#undef FENRA_FN
#undef FENRA_WHOLE
#undef FENRA_VIA_VALUE
#undef FENRA_OR_NULL
#undef FENRA_OR_NULL_TREE

// A ceremony state that loads writes back to a text that loads equal.
void ceremony_state_reader(std::string_view bytes) {
  namespace genesis = fenra::federation::genesis;
  // Only a CeremonyError counts as a refusal of the input. The second load below is outside the
  // try block, so a state whose own text does not load ends the run.
  std::optional<genesis::CeremonyState> state;
  try {
    state = genesis::load_ceremony_state(bytes);
  } catch (const genesis::CeremonyError&) {
    return;
  }
  // Equality of the state is the only demand: the input text may be laid out differently from what
  // the writer produces, so the two texts are not compared.
  check(genesis::load_ceremony_state(genesis::ceremony_state_json(*state)) == *state);
}

}  // namespace

// A mesh configuration row as the fold reads it: any envelope either reads as an entry of a
// registered key within its bounds, whose dimension has the row form, or is ignored. An entry
// built back into an envelope reads as the same entry.
void mesh_config_entry_reader(const json::Value& tree) {
  namespace mc = fenra::server::node::config_plane;
  // Only the envelope is filled in; the other members of the row keep their defaults. The fuzzed
  // tree goes in as it is, whether or not it is an object.
  records::Attestation row;
  row.attestation_envelope = tree;
  const std::optional<mc::MeshConfigEntry> entry = mc::parse_mesh_config_row(row);
  if (!entry) return;
  // The cheap test for this kind of row and the full parser are separate functions. A row the
  // parser takes but the test denies would be treated differently depending on which one a caller
  // asks.
  check(mc::is_mesh_config_row(row));
  // The key is used as an index among the registered keys, so it has to be below their count
  // before its bounds can be looked up on the next line.
  check(entry->key < mc::kMeshConfigKeys);
  check(mc::mesh_config_value_in_bounds(entry->key, entry->value));
  check(entry->form == mc::MeshConfigForm::Durable || entry->form == mc::MeshConfigForm::Emergency);
  // An expiry moved past year 9999 or before year 0 by its offset has no RFC 3339 form to
  // write back.
  if (entry->valid_until) {
    // Tries the formatted expiry on the strict reader before an envelope is built from it. If it
    // has no strict form, the rebuilt envelope could not be expected to read back, so the function
    // stops here with the checks above already done.
    try {
      fenra::base::parse_rfc3339_strict(fenra::base::format_rfc3339_offset(*entry->valid_until));
    } catch (const std::exception&) {
      return;
    }
  }
  records::Attestation rebuilt;
  // The rebuilt envelope takes the key, value, root reference, form and expiry from the entry that
  // was read. The remaining arguments are fixed fillers, and the comparison at the end leaves them
  // out.
  rebuilt.attestation_envelope = mc::build_mesh_config_envelope(
      entry->key, entry->value, entry->root_ref, entry->form, "d", "g", entry->valid_until,
      std::nullopt);
  const std::optional<mc::MeshConfigEntry> again = mc::parse_mesh_config_row(rebuilt);
  // Presence is checked before the members are compared, because the comparison dereferences the
  // optional. A builder whose output the parser ignores is caught here.
  check(again.has_value());
  check(again->key == entry->key && again->value == entry->value &&
        again->root_ref == entry->root_ref && again->valid_until == entry->valid_until &&
        again->form == entry->form);
}

// The envelope canonical forms a host asks for: the canonical-form walk passes or refuses with
// its own error; RFC 8785 bytes, read back, canonicalize to the same bytes; and each trace of a
// batch that reads gives both signing shapes.
void canonical_form_readers(std::string_view bytes, const json::Value* tree) {
  if (tree != nullptr) {
    try {
      // The instant is a constant and not the current time, so a given input takes the same path
      // on each run and a saved finding can be replayed.
      json::validate_canonical_form(*tree, fenra::base::Instant{1'767'225'600, 0});
    } catch (const json::CanonicalFormError&) {
    }
    std::optional<std::string> canonical;
    try {
      canonical = json::jcs_canonical_bytes(*tree);
    } catch (const json::JcsError&) {
    }
    // The parse and the second canonicalization are outside the try block, so canonical bytes that
    // are not valid JSON, or that are refused the second time, end the run. Comparing with the
    // first output and not with the input is what tests that the form is stable.
    if (canonical) check(json::jcs_canonical_bytes(json::parse(*canonical)) == *canonical);
  }
  // The batch text reader below needs valid UTF-8, while this function is called for any input, so
  // it makes the test itself. The canonical checks above work on the tree and have already run.
  if (!is_utf8(bytes)) return;
  records::BatchEnvelope batch;
  try {
    batch = codecs::read_batch_envelope_text(bytes);
  } catch (const fenra::base::Error&) {
    return;
  }
  // Each trace is put into both shapes and serialized, and the output is discarded. What is tested
  // is that a trace which reads can be written in either shape without throwing; no round trip is
  // made here.
  for (const records::BatchEvent& event : batch.events) {
    (void)fenra::engine::trace::python_json_dumps_canonical(
        fenra::engine::trace::trace_shape_nine_field(event.trace));
    (void)fenra::engine::trace::python_json_dumps_canonical(
        fenra::engine::trace::trace_shape_two_field(event.trace));
  }
}

// The MessagePack text reader over the bytes, value after value while it reads: each text is
// UTF-8, the cursor moves forward, and the text written again reads back the same, whole.
void msgpack_text_reader(std::string_view bytes) {
  namespace bc = ::bravindle;
  const bc::MsgpackBytes input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  std::size_t at = 0;
  while (at < input.size()) {
    // Remembers where the value began so that progress can be proved. A reader that returned a
    // text without moving the cursor would otherwise repeat the loop forever on the same byte; the
    // check turns that into an abort.
    const std::size_t before = at;
    const std::optional<std::string> text = bc::msgpack_read_text(input, at);
    // The first value that is not a readable text ends the walk. There is no attempt to step over
    // it, so bytes after it are not looked at by this function.
    if (!text) return;
    check(at > before && at <= input.size());
    check(fenra::base::json::is_valid_utf8(*text));
    std::vector<std::uint8_t> written;
    bc::msgpack_write_str(written, *text);
    std::size_t again = 0;
    // The round trip is limited to 65535 bytes, the greatest length that MessagePack's two-byte
    // string header can state. A longer text still has its UTF-8 and the cursor movement checked
    // above. The second check inside requires the reader to consume all that was written, so a
    // header that claims too little is caught.
    if (text->size() <= 65535) {
      check(bc::msgpack_read_text(written, again) == text);
      check(again == written.size());
    }
  }
}

// The PostgreSQL directory's column readers over a result made in memory: the input as the
// text of one JSONB column, in the binary form the store asks for (a version byte, then the
// text). A witness set read writes back as a JSON array of its key ids that
// reads to the same set; a refusal is the backend error naming the column.
fenra::store::postgres::PgResult one_jsonb_cell(std::string_view column, std::string_view text) {
  // Builds a result without a server connection, which is why the first argument is null. libpq
  // wants the column descriptions set before a value is stored, so the order of the calls below
  // matters.
  PGresult* raw = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
  std::string name(column);
  // Describes one column: its name, no source table or column number, format 1 for binary, the
  // type id, and -1 for a length that varies and for no type modifier. The name is copied into a
  // std::string first because the struct wants a writable, null-terminated pointer.
  PGresAttDesc attribute{name.data(), 0, 0, 1, 3802 /* jsonb */, -1, -1};
  check(PQsetResultAttrs(raw, 1, &attribute) != 0);
  // Puts the version byte in front of the text. The size passed on counts that byte and does not
  // depend on a terminator, so a text with embedded zero bytes arrives whole.
  std::string value = "\x01" + std::string(text);
  check(PQsetvalue(raw, 0, 0, value.data(), static_cast<int>(value.size())) != 0);
  return fenra::store::postgres::PgResult(raw);
}

// Maps a refusal to an empty optional, after checking that the message mentions the column. The
// caller can then use one comparison for both outcomes.
std::optional<std::vector<std::string>> witness_set_of(std::string_view text) {
  try {
    return fenra::store::postgres::witness_set_column(one_jsonb_cell("witness_set", text), 0);
  } catch (const records::FederationError& e) {
    const std::string_view why = e.what();
    check(why.find("witness_set") != std::string_view::npos);
    return std::nullopt;
  }
}

void directory_column_readers(std::string_view text) {
  if (const auto set = witness_set_of(text)) {
    json::Array ids(set->begin(), set->end());
    // The right side holds a set, so if the rewritten array were refused, the left side would be
    // empty and the check would fail. The comparison covers the order of the ids as well.
    check(witness_set_of(json::write_compact(json::Value(std::move(ids)))) == set);
  }
  // A goal's deliberation column: a reference writes to a text that reads back to it.
  std::optional<records::DeliberationRef> ref;
  try {
    // Unlike the witness set, this reader takes the column text directly, so no result object is
    // needed. The last argument selects the wording of the messages for this store.
    ref = fenra::federation::rules::stored_deliberation_ref(
        std::string(text), "get_goal: ", fenra::federation::rules::kPostgresGoalRowTexts);
  } catch (const records::FederationError&) {
    return;
  }
  // A normal return without a reference is a valid outcome that leaves nothing to write back, so
  // it is kept apart from a refusal.
  if (!ref) return;
  // The column writer takes a whole goal, so a default one is made and given only the reference.
  // It must then produce a text, since a reference is present.
  records::Goal goal;
  goal.meta_goal_alignment.deliberation_ref = ref;
  const std::optional<std::string> written = fenra::federation::rules::deliberation_column(goal);
  check(written.has_value());
  check(fenra::federation::rules::stored_deliberation_ref(*written, "get_goal: ") == ref);
}

// A key grant's axis: what reads is written as its object and reads back to the same axis.
void key_grant_axis_reader(std::string_view text) {
  namespace kg = fenra::federation::key_grants;
  // Only the axis decoder's own error counts as a refusal. This function is called for any bytes,
  // valid UTF-8 or not, so the decoder has to turn malformed text into that error itself.
  kg::KeyGrantAxis axis;
  try {
    axis = kg::decode_key_grant_axis(text);
  } catch (const kg::KeyGrantAxisDecodeError&) {
    return;
  }
  check(kg::decode_key_grant_axis(json::write_compact(kg::key_grant_axis_json(axis))) == axis);
}

// A tightening target: what reads is written back with its family as the kind and value
// members in either order and as the pair array, and each reads again to the same target.
void vocabulary_tightening_reader(std::string_view text) {
  namespace v = fenra::federation::vocabulary;
  // Reads the target once and then rebuilds it by hand in each accepted layout of its family. All
  // the other members are written the same way each time, so a failed comparison points to the
  // family layout.
  v::VocabularyTightening target;
  try {
    target = v::read_vocabulary_tightening(text);
  } catch (const json::ParseError&) {
    return;
  }
  // Indexed by the numeric value of the family kind, so the words must stay in the order of that
  // enumeration, and a new kind needs a word here. Otherwise the lookup would give the wrong word
  // or run past the end.
  static constexpr const char* kWords[] = {"exact", "prefix", "any"};
  const json::Value kind(kWords[static_cast<int>(target.family.kind)]);
  // The Any kind has nothing to match against, so its value is written as null. The other two
  // kinds carry their string.
  const json::Value value = target.family.kind == v::TighteningFamily::Kind::Any
                                ? json::Value(nullptr)
                                : json::Value(target.family.value);
  json::Object kind_first;
  kind_first.push_back("kind", kind);
  kind_first.push_back("value", value);
  json::Object value_first;
  value_first.push_back("value", value);
  value_first.push_back("kind", kind);
  // The loop variable is a copy because the elements of a braced list are const and cannot be
  // moved from, while the body moves the family into the object it builds. The kind and value were
  // copied into the first two objects, so they are still intact for the array form.
  for (json::Value family : {json::Value(std::move(kind_first)), json::Value(std::move(value_first)),
                             json::Value(json::Array{kind, value})}) {
    json::Object written;
    written.push_back("tightening_id", target.tightening_id);
    written.push_back("citation", target.citation);
    written.push_back("family", std::move(family));
    written.push_back("field_path", target.field_path);
    written.push_back("non_conformant", target.non_conformant);
    written.push_back("conformant", target.conformant);
    // Reads inside the loop are unguarded: a layout the reader refuses ends the run just as a
    // differing target does.
    check(v::read_vocabulary_tightening(json::write_compact(json::Value(std::move(written)))) ==
          target);
  }
}

// The entry point libFuzzer calls for each input. The buffer belongs to the fuzzer and is viewed,
// not copied, so nothing may keep a view of it after the return. An exception that gets past the
// readers' own handlers leaves this function and ends the process, which is how unexpected errors
// are reported.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Parsed once and shared as a const tree, so the tree readers all judge the same value and none
  // can change what the next one sees. The checks pass no results to each other, so their order
  // does not matter.
  std::optional<json::Value> tree = parse(bytes);
  key_record_readers(bytes, tree);
  scrub_readers(bytes, tree);
  // Worked out once, because it decides for the table rows and for several calls below whether a
  // reader that expects valid text may see this input.
  const bool utf8 = is_utf8(bytes);
  for (const Row& r : kRows) {
    // A row runs if it accepts raw bytes or if the input is valid UTF-8. Without this guard, text
    // readers would be run outside their precondition and would report failures that mean nothing.
    if (r.bytes || utf8) r.run(bytes, tree ? &*tree : nullptr);
  }
  outbound_filter_reader(bytes);
  if (utf8) directory_column_readers(bytes);
  if (utf8) touch_claim_instant_reader(bytes);
  key_grant_axis_reader(bytes);
  if (utf8) vocabulary_tightening_reader(bytes);
  ceremony_state_reader(bytes);
  blob_wire_readers(bytes, tree ? &*tree : nullptr);
  batch_and_root_readers(bytes);
  locale_and_skill_readers(bytes);
  if (tree) key_plane_reader(*tree);
  msgpack_text_reader(bytes);
  peeks(bytes);
  canonical_form_readers(bytes, tree ? &*tree : nullptr);
  // These readers take only a parsed value, so input that is not JSON skips them. The earlier
  // calls that take a pointer handle its absence themselves.
  if (tree) {
    provenance_chain_reader(*tree);
    cohort_scope_reader(*tree);
    restriction_readers(*tree);
    seat_adds_reader(*tree);
    trust_grant_payload_reader(*tree);
    roster_change_reader(*tree);
    envelope_member_readers(*tree);
    mesh_config_entry_reader(*tree);
  }
  // Accepted and refused inputs both return 0. A failure does not show in the return value; it
  // ends the process before this line is reached.
  return 0;
}
