// Feeds arbitrary bytes to every record reader. Each either refuses with a reader error or gives
// a record that round-trips: written as text and read back, written as a value and read back,
// the same bytes parsed into a tree first read to the same record, and the text written again
// is byte-identical. Any other exception, or a crash, is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/codecs/scrub_sig.hpp"

namespace json = fenra::base::json;
namespace codecs = fenra::codecs;
using fenra::records::KeyRecord;
using fenra::records::ScrubSig;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::optional<json::Value> parse(std::string_view bytes) {
  try {
    return json::parse_bytes(bytes);
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
}

void check_key_record(const KeyRecord& record) {
  std::string text = codecs::write_key_record(record);
  KeyRecord again = codecs::read_key_record_text(text);
  check(again == record);
  check(codecs::write_key_record(again) == text);
  check(codecs::read_key_record_bytes(text) == record);
  check(codecs::read_key_record(codecs::key_record_value(record)) == record);
}

void key_record_readers(std::string_view bytes, const std::optional<json::Value>& tree) {
  std::optional<KeyRecord> from_bytes;
  try {
    from_bytes = codecs::read_key_record_bytes(bytes);
  } catch (const json::ParseError&) {
  }
  if (from_bytes) {
    check_key_record(*from_bytes);
    // Bytes the record reader takes are a document the tree reader takes, and the tree holds
    // the same record (only a repeated key can tell them apart, and that the bytes refuse).
    check(tree.has_value());
    check(codecs::read_key_record(*tree) == *from_bytes);
  }
  if (tree) {
    try {
      check_key_record(codecs::read_key_record(*tree));
    } catch (const codecs::ValueReadError&) {
      check(!from_bytes);
    }
  }
}

KeyRecord holder(std::vector<ScrubSig> scrubs) {
  KeyRecord record;
  record.registration_envelope = json::Value(nullptr);
  record.additional_scrubs = std::move(scrubs);
  return record;
}

void scrub_readers(std::string_view bytes, const std::optional<json::Value>& tree) {
  std::optional<std::vector<ScrubSig>> from_bytes;
  try {
    json::Reader reader(bytes, json::ReaderOptions{.check_utf8 = true});
    std::vector<ScrubSig> list = codecs::read_additional_scrubs(reader);
    reader.finish();
    from_bytes = std::move(list);
  } catch (const json::ParseError&) {
  }
  if (from_bytes) {
    check_key_record(holder(*from_bytes));
    check(tree.has_value());
    check(codecs::read_additional_scrubs(*tree) == *from_bytes);
  }
  if (!tree) return;
  try {
    check_key_record(holder(codecs::read_additional_scrubs(*tree)));
  } catch (const codecs::ValueReadError&) {
    check(!from_bytes);
  }
  try {
    std::vector<ScrubSig> three = codecs::read_additional_scrubs_three_member(*tree);
    for (const ScrubSig& s : three) check(!s.cosigned_at);
    json::Object object;
    codecs::put_additional_scrubs_three_member(object, three);
    const json::Value* member = object.find("additional_scrubs");
    check((member == nullptr) == three.empty());
    if (member) check(codecs::read_additional_scrubs_three_member(*member) == three);
  } catch (const codecs::ValueReadError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<json::Value> tree = parse(bytes);
  key_record_readers(bytes, tree);
  scrub_readers(bytes, tree);
  return 0;
}
