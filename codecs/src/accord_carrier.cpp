/*
 * Reads and writes the accord carrier and the federation announcement as JSON, and builds the byte
 * string that an announcement's accord signatures cover. The signing bytes reuse the JSON writers
 * for the announcement kind and the carrier, so a change to either JSON form also changes what is
 * signed.
 */
#include "fenra/codecs/accord_carrier.hpp"

#include "fenra/codecs/detail/kinded_walk.hpp"
#include "fenra/codecs/detail/signing_bytes.hpp"
#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::AccordCarrier;
using records::FederationAnnouncement;

namespace {
constexpr std::string_view kAccordTag = "fenra-edge-federation-announcement-accord-v1";
}  // namespace

std::optional<AccordCarrier> decode_accord_carrier(json::Reader& reader) {
  // A null is consumed here and gives no carrier; anything else must read as a full record.
  if (reader.take_null()) return std::nullopt;
  return detail::read_record(reader, fields<AccordCarrier>);
}

void write_accord_carrier(const AccordCarrier& carrier, std::string& out) {
  detail::write_record(fields<AccordCarrier>, carrier, out);
}

FederationAnnouncement read_federation_announcement_text(std::string_view text) {
  return detail::read_document(text, fields<FederationAnnouncement>, false);
}

std::string write_federation_announcement(const FederationAnnouncement& announcement) {
  std::string out;
  detail::write_record(fields<FederationAnnouncement>, announcement, out);
  return out;
}

void write_announcement_kind(const records::AnnouncementKind& kind, std::string& out) {
  write_kind(out, kAnnouncementKindForm, kind);
}

std::vector<std::uint8_t> announcement_accord_signing_bytes(const FederationAnnouncement& a) {
  std::string kind;
  write_announcement_kind(a.kind, kind);
  std::string carrier;
  if (a.accord_payload) write_accord_carrier(*a.accord_payload, carrier);
  const std::string_view priority = detail::word_of(a.priority);
  const std::string_view authority = detail::word_of(a.authority_class);

  // The fixed part is the tag, five 8-byte length prefixes, two presence bytes, the 8-byte expiry
  // and the 8-byte reference count. This only sizes the buffer, but it should follow the layout
  // below when that changes.
  std::size_t size = kAccordTag.size() + 5 * 8 + priority.size() + kind.size() + a.title.size() +
                     a.body.size() + authority.size() + 2 + 8 + 8;
  if (a.accord_payload) size += 8 + carrier.size();
  if (a.supersedes) size += 8 + a.supersedes->size();
  for (const auto& ref : a.evidence_refs) size += 8 + ref.size();

  std::vector<std::uint8_t> out;
  out.reserve(size);
  detail::put_raw(out, kAccordTag);
  detail::put_lp(out, priority);
  detail::put_lp(out, kind);
  detail::put_lp(out, a.title);
  detail::put_lp(out, a.body);
  detail::put_lp(out, authority);
  // The presence byte is written in both cases, so an absent payload (0x00) and a present one
  // (0x01, then length and text) never yield the same bytes.
  out.push_back(a.accord_payload ? 0x01 : 0x00);
  if (a.accord_payload) detail::put_lp(out, carrier);
  out.push_back(a.supersedes ? 0x01 : 0x00);
  if (a.supersedes) detail::put_lp(out, *a.supersedes);
  detail::put_millis(out, a.expires_at);
  // The count comes before the references, and each has its own length: "ab" and "c" take 8 + (8 +
  // 2) + (8 + 1) = 27 bytes.
  detail::put_be64(out, a.evidence_refs.size());
  for (const auto& ref : a.evidence_refs) detail::put_lp(out, ref);
  return out;
}

}  // namespace fenra::codecs
