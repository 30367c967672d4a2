/*
 * Reads aggregation metadata and writes aggregation records, turning the binary `aggregation_meta`
 * payload into base64 text and back. The member tables describe private twin structs, not the
 * public records. Reading fills a twin, decodes its payload and moves the rest into the public
 * struct; writing builds a twin with the payload encoded and walks that. A new member therefore
 * has to be added to the twin, its table and the copying code.
 */
#include "fenra/codecs/aggregation_tier.hpp"

#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/codecs/aggregation_inputs.hpp"
#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace {

// The wire shapes: the payload travels as base64 text, so each form is read or written through
// a twin struct whose payload member is that text.
struct MetaWire {
  std::string aggregate_content_id;
  std::string source_corpus_kind;
  std::uint64_t aggregation_level = 0;
  std::uint64_t fan_in = 0;
  std::string member_commitment;
  std::string aggregation_meta;
  records::AggregationMetaVerifyInputsV1 verification;
};

struct RecordWire {
  std::string aggregate_content_id;
  std::string source_corpus_kind;
  std::uint64_t aggregation_level = 0;
  std::uint64_t fan_in = 0;
  std::string member_commitment;
  std::string aggregation_meta;
  std::int64_t aggregated_at_unix_ms = 0;
};

inline constexpr auto kMetaFields = table<MetaWire>(
    "AggregationMetaV1", required("aggregate_content_id", &MetaWire::aggregate_content_id),
    required("source_corpus_kind", &MetaWire::source_corpus_kind),
    required("aggregation_level", &MetaWire::aggregation_level),
    required("fan_in", &MetaWire::fan_in),
    required("member_commitment", &MetaWire::member_commitment),
    required("aggregation_meta", &MetaWire::aggregation_meta),
    required("verification", &MetaWire::verification));

inline constexpr auto kRecordFields = table<RecordWire>(
    "AggregationRecordV1", required("aggregate_content_id", &RecordWire::aggregate_content_id),
    required("source_corpus_kind", &RecordWire::source_corpus_kind),
    required("aggregation_level", &RecordWire::aggregation_level),
    required("fan_in", &RecordWire::fan_in),
    required("member_commitment", &RecordWire::member_commitment),
    required("aggregation_meta", &RecordWire::aggregation_meta),
    required("aggregated_at_unix_ms", &RecordWire::aggregated_at_unix_ms));

// The initializers go by position, so they must follow the member order of RecordWire. The
// compiler would not notice a swap of two neighbours of one type, such as `aggregation_level` and
// `fan_in`.
void write_one(const records::AggregationRecordV1& record, std::string& out) {
  const RecordWire wire{record.aggregate_content_id, record.source_corpus_kind,
                        record.aggregation_level,    record.fan_in,
                        record.member_commitment,    base::base64_encode(record.aggregation_meta),
                        record.aggregated_at_unix_ms};
  detail::write_record(kRecordFields, wire, out);
}

}  // namespace

records::AggregationMetaV1 read_aggregation_meta(std::string_view text) {
  base::json::Reader reader(text);
  MetaWire wire = detail::read_record(reader, kMetaFields);
  // The document is finished before the payload is decoded, so a fault in the JSON itself is
  // reported ahead of bad base64.
  reader.finish();
  records::AggregationMetaV1 meta;
  try {
    // Strict: padding required, unused low bits of the last symbol must be zero.
    meta.aggregation_meta = base::base64_decode(wire.aggregation_meta);
  } catch (const base::Error& error) {
    // Raised through the reader, so callers get bad base64 as the same kind of error as other read
    // failures.
    throw reader.error(std::string("invalid value: aggregation_meta is not canonical base64 (") +
                       error.what() + ")");
  }
  meta.aggregate_content_id = std::move(wire.aggregate_content_id);
  meta.source_corpus_kind = std::move(wire.source_corpus_kind);
  meta.aggregation_level = wire.aggregation_level;
  meta.fan_in = wire.fan_in;
  meta.member_commitment = std::move(wire.member_commitment);
  // `wire` is a local used up here, so its strings and inputs are moved; the two counts are plain
  // integers and are copied.
  meta.verification = std::move(wire.verification);
  return meta;
}

std::string write_aggregation_record(const records::AggregationRecordV1& record) {
  std::string out;
  // A starting capacity, not a limit; longer records make the string grow.
  out.reserve(128);
  write_one(record, out);
  return out;
}

std::string write_aggregation_records(const std::vector<records::AggregationRecordV1>& records) {
  std::string out;
  out.reserve(128);
  out += '[';
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The comma goes before each record but the first: no records give "[]", and two give "[a,b]"
    // with no trailing comma.
    if (i > 0) out += ',';
    write_one(records[i], out);
  }
  out += ']';
  return out;
}

}  // namespace fenra::codecs
