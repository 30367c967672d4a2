#include "fenra/codecs/peer.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::AnnouncedPeer;
using records::PeerMetadataRow;
using records::PeerTrust;

std::string_view peer_trust_word(PeerTrust trust) { return detail::word_of(trust); }

std::optional<PeerTrust> peer_trust_from_word(std::string_view word) {
  for (const auto& w : enum_words<PeerTrust>.words)
    if (w.word == word) return w.value;
  return std::nullopt;
}

AnnouncedPeer read_announced_peer(json::Reader& reader) {
  return detail::read_record(reader, fields<AnnouncedPeer>);
}

AnnouncedPeer read_announced_peer_text(std::string_view text) {
  return detail::read_document(text, fields<AnnouncedPeer>, false);
}

void write_announced_peer(const AnnouncedPeer& peer, std::string& out) {
  detail::write_record(fields<AnnouncedPeer>, peer, out);
}

std::string write_announced_peer(const AnnouncedPeer& peer) {
  std::string out;
  write_announced_peer(peer, out);
  return out;
}

PeerMetadataRow read_peer_metadata_row(json::Reader& reader) {
  return detail::read_record(reader, fields<PeerMetadataRow>);
}

PeerMetadataRow read_peer_metadata_row_text(std::string_view text) {
  return detail::read_document(text, fields<PeerMetadataRow>, false);
}

void write_peer_metadata_row(const PeerMetadataRow& row, std::string& out) {
  detail::write_record(fields<PeerMetadataRow>, row, out);
}

std::string write_peer_metadata_row(const PeerMetadataRow& row) {
  std::string out;
  write_peer_metadata_row(row, out);
  return out;
}

json::Value peer_metadata_row_value(const PeerMetadataRow& row) {
  return detail::record_value(fields<PeerMetadataRow>, row);
}

}  // namespace fenra::codecs
