/*
 * Sorts link frames by their first four bytes, cuts a frame too long for a link into fragments,
 * and joins fragments back into the frame. The 16-byte header fragment_frame writes is the one
 * FrameReassembler::push_fragment reads, so the two must change together. The reassembler files
 * partial frames under an id, and arrival_ and total_bytes_ follow them so that the oldest can be
 * evicted. The remaining functions write and read the announce and bundle frames, whose fifth byte
 * must be 1.
 */
#include "fenra/edge/transport/link_frames.hpp"

#include <algorithm>
#include <cstring>

#include "fenra/crypto/hash.hpp"

namespace fenra::edge::transport {
namespace {

constexpr std::array<std::uint8_t, 4> kFragmentMagic{'F', 'F', 'R', 'G'};
constexpr std::array<std::uint8_t, 4> kReplicationMagic{'F', 'R', 'P', 'L'};
constexpr std::array<std::uint8_t, 4> kAnnounceMagic{'F', 'A', 'N', 'N'};
constexpr std::array<std::uint8_t, 4> kBundleMagic{'F', 'B', 'N', 'D'};
constexpr std::size_t kFannFixedBytes = 85;
constexpr std::size_t kFannMaxAppData = 300;

// The length test comes first because the comparison reads four bytes of the frame.
bool starts_with(std::span<const std::uint8_t> bytes, const std::array<std::uint8_t, 4>& magic) {
  return bytes.size() >= 4 && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// High byte first: 0x01 0x02 reads as 258. The caller must have checked that at + 1 lies inside
// the span.
std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// Stops at 0, since an unsigned difference below zero would wrap to a huge count and evict every
// partial frame.
std::size_t saturating_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

}  // namespace

// A frame that is too short or starts with none of the four magics counts as an envelope, so there
// is no error result.
LinkFrameKind classify_link_frame(std::span<const std::uint8_t> frame) noexcept {
  if (starts_with(frame, kFragmentMagic)) return LinkFrameKind::Fragment;
  if (starts_with(frame, kReplicationMagic)) return LinkFrameKind::Replication;
  if (starts_with(frame, kAnnounceMagic)) return LinkFrameKind::OwnAnnounce;
  if (starts_with(frame, kBundleMagic)) return LinkFrameKind::BuildBundle;
  return LinkFrameKind::Envelope;
}

std::string_view link_frame_kind_name(LinkFrameKind kind) noexcept {
  switch (kind) {
    case LinkFrameKind::Fragment: return "FFRG";
    case LinkFrameKind::Replication: return "FRPL";
    case LinkFrameKind::OwnAnnounce: return "FANN";
    case LinkFrameKind::BuildBundle: return "FBND";
    case LinkFrameKind::Envelope: break;
  }
  return "envelope";
}

// A fragment answers false whatever frame it was cut from, so the question is only useful once the
// frame is joined.
bool is_identity_plane_frame(std::span<const std::uint8_t> frame) noexcept {
  const LinkFrameKind kind = classify_link_frame(frame);
  return kind == LinkFrameKind::Replication || kind == LinkFrameKind::OwnAnnounce ||
         kind == LinkFrameKind::BuildBundle;
}

// A frame that fits goes out as one piece without a header, and push_fragment hands such a piece
// straight back. The result is empty when the link is too small to cut for or the count would not
// fit its field.
std::optional<std::vector<FrameBytes>> fragment_frame(std::span<const std::uint8_t> frame,
                                                      std::size_t mdu) {
  const std::size_t cap = std::min(mdu, kMaxFragmentBytes);
  if (frame.size() <= cap) return std::vector<FrameBytes>{FrameBytes(frame.begin(), frame.end())};
  if (mdu < kMinFragmentableMdu) return std::nullopt;
  const std::size_t chunk = cap - kFragmentHeaderBytes;
  // Rounds up. With a cap of 416 and the 16 header bytes a chunk is 400, so a 1000-byte frame
  // gives (1000 + 399) / 400 = 3 pieces of 400, 400 and 200 bytes.
  const std::size_t count = (frame.size() + chunk - 1) / chunk;
  // Count and index each travel in two bytes, so 65,535 is the largest count the header can hold.
  if (count > 65'535) return std::nullopt;
  const auto digest = crypto::sha256(frame);
  std::vector<FrameBytes> out;
  out.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    const std::size_t begin = index * chunk;
    const std::size_t len = std::min(chunk, frame.size() - begin);
    FrameBytes piece;
    piece.reserve(kFragmentHeaderBytes + len);
    piece.insert(piece.end(), kFragmentMagic.begin(), kFragmentMagic.end());
    // The id is the first 8 bytes of the frame's hash, so a frame sent again fills the same
    // partial entry at the receiver.
    piece.insert(piece.end(), digest.begin(), digest.begin() + 8);
    piece.push_back(static_cast<std::uint8_t>(count >> 8));
    piece.push_back(static_cast<std::uint8_t>(count));
    piece.push_back(static_cast<std::uint8_t>(index >> 8));
    piece.push_back(static_cast<std::uint8_t>(index));
    piece.insert(piece.end(), frame.begin() + begin, frame.begin() + begin + len);
    out.push_back(std::move(piece));
  }
  return out;
}

// Removes the id from partials_, arrival_ and the byte total together; eviction relies on the
// three agreeing.
void FrameReassembler::discard(const FrameId& id) {
  const auto it = partials_.find(id);
  if (it == partials_.end()) return;
  total_bytes_ = saturating_sub(total_bytes_, it->second.bytes);
  partials_.erase(it);
  arrival_.erase(std::remove(arrival_.begin(), arrival_.end(), id), arrival_.end());
}

// An empty result means either that the frame still lacks pieces or that this fragment was
// dropped; the caller cannot tell which.
std::optional<FrameBytes> FrameReassembler::push_fragment(std::span<const std::uint8_t> payload) {
  if (payload.size() < kFragmentHeaderBytes || !starts_with(payload, kFragmentMagic))
    return FrameBytes(payload.begin(), payload.end());
  FrameId id{};
  std::memcpy(id.data(), payload.data() + 4, id.size());
  const std::uint16_t count = read_u16(payload, 12);
  const std::uint16_t index = read_u16(payload, 14);
  // This also refuses a count of 0, because no index is below it.
  if (index >= count) return std::nullopt;

  auto it = partials_.find(id);
  if (it != partials_.end() && it->second.count != count) {
    discard(id);  // a changed count poisons the frame: this fragment goes with it
    return std::nullopt;
  }
  if (it == partials_.end()) {
    arrival_.push_back(id);
    it = partials_.emplace(id, PartialFrame{{}, 0, count}).first;
  }
  PartialFrame& partial = it->second;
  const auto chunk = payload.subspan(kFragmentHeaderBytes);
  auto& slot = partial.chunks[index];
  // A repeated index replaces its chunk, so the old size is taken off first: 400 bytes received
  // twice still count as 400.
  const std::size_t replaced = slot.size();
  slot.assign(chunk.begin(), chunk.end());
  partial.bytes = partial.bytes - replaced + chunk.size();
  total_bytes_ = saturating_sub(total_bytes_, replaced) + chunk.size();

  if (partial.bytes > kMaxFrameBytes) {
    discard(id);
    return std::nullopt;
  }
  // Indexes are distinct and below count, so as many chunks as count means that none is missing.
  // Joining relies on chunks being walked in index order.
  if (partial.chunks.size() == partial.count) {
    FrameBytes whole;
    whole.reserve(partial.bytes);
    for (const auto& [i, bytes] : partial.chunks) whole.insert(whole.end(), bytes.begin(), bytes.end());
    discard(id);
    return whole;
  }
  while (!arrival_.empty() &&
         (total_bytes_ > kMaxBufferedBytes || partials_.size() > kMaxPartialFrames)) {
    // A copy, since discard erases from arrival_ while it still uses the id.
    const FrameId oldest = arrival_.front();
    discard(oldest);
  }
  return std::nullopt;
}

std::optional<FrameBytes> encode_fann_frame(const OwnAnnounce& announce) {
  if (announce.app_data.empty() || announce.app_data.size() > kFannMaxAppData) return std::nullopt;
  FrameBytes out(kAnnounceMagic.begin(), kAnnounceMagic.end());
  out.push_back(1);
  out.insert(out.end(), announce.x25519_public.begin(), announce.x25519_public.end());
  out.insert(out.end(), announce.ed25519_public.begin(), announce.ed25519_public.end());
  out.insert(out.end(), announce.named_destination.begin(), announce.named_destination.end());
  out.insert(out.end(), announce.app_data.begin(), announce.app_data.end());
  return out;
}

std::optional<OwnAnnounce> decode_fann_frame(std::span<const std::uint8_t> frame) {
  // The size bounds are 86 to 385 bytes, so app data of 1 to 300 bytes passes, the same range the
  // encoder accepts.
  if (frame.size() <= kFannFixedBytes || frame.size() > kFannFixedBytes + kFannMaxAppData ||
      !starts_with(frame, kAnnounceMagic) || frame[4] != 1)
    return std::nullopt;
  OwnAnnounce out;
  // The fields follow the magic and the fifth byte: 5 + 32 = 37, 37 + 32 = 69, and 69 + 16 = 85,
  // where the app data starts.
  std::memcpy(out.x25519_public.data(), frame.data() + 5, 32);
  std::memcpy(out.ed25519_public.data(), frame.data() + 37, 32);
  std::memcpy(out.named_destination.data(), frame.data() + 69, 16);
  out.app_data.assign(frame.begin() + kFannFixedBytes, frame.end());
  return out;
}

FrameBytes encode_fbnd_frame(std::span<const std::uint8_t> bundle) {
  FrameBytes out(kBundleMagic.begin(), kBundleMagic.end());
  out.push_back(1);
  out.insert(out.end(), bundle.begin(), bundle.end());
  return out;
}

// An empty bundle is Malformed. An oversized one is refused too, but its bytes come back with the
// refusal; bundle is a view into frame, not a copy.
BundleFrame decode_fbnd_frame(std::span<const std::uint8_t> frame) {
  if (frame.size() <= 5 || !starts_with(frame, kBundleMagic) || frame[4] != 1)
    return {BundleFrame::Refusal::Malformed, {}};
  const auto bundle = frame.subspan(5);
  if (bundle.size() > kMaxBundleBytes) return {BundleFrame::Refusal::Oversized, bundle};
  return {BundleFrame::Refusal::None, bundle};
}

}  // namespace fenra::edge::transport
