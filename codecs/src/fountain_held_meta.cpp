/*
 * Reads a FountainHeldMeta from a reader or from text and writes it back as text, with one field
 * table for both directions.
 */
#include "fenra/codecs/fountain_held_meta.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

using records::FountainHeldMeta;

FountainHeldMeta read_fountain_held_meta(base::json::Reader& reader) {
  return detail::read_record(reader, fields<FountainHeldMeta>);
}

FountainHeldMeta read_fountain_held_meta_text(std::string_view text) {
  return detail::read_document(text, fields<FountainHeldMeta>, false);
}

// Appends to `out`; the overload below starts from an empty string.
void write_fountain_held_meta(const FountainHeldMeta& meta, std::string& out) {
  detail::write_record(fields<FountainHeldMeta>, meta, out);
}

std::string write_fountain_held_meta(const FountainHeldMeta& meta) {
  std::string out;
  write_fountain_held_meta(meta, out);
  return out;
}

}  // namespace fenra::codecs
