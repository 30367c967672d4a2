#include "fenra/codecs/mrg_signatures.hpp"

#include "fenra/codecs/detail/tagged_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/detail/whole_document.hpp"
#include "fenra/codecs/tagged.hpp"

namespace fenra::codecs {

namespace {

constexpr auto kSignatures = nullable(default_kind<records::MrgSignatures>());

}  // namespace

std::optional<records::MrgSignatures> read_mrg_signatures(base::json::Reader& reader) {
  return read_kind(reader, kSignatures);
}

std::optional<records::MrgSignatures> read_mrg_signatures_text(std::string_view text) {
  return detail::read_whole_document(text, kSignatures);
}

std::optional<records::MrgSignatures> read_mrg_signatures(const base::json::Value& value) {
  detail::ValueSource source(value);
  return read_kind(source, kSignatures);
}

}  // namespace fenra::codecs
