#pragma once

// The byte layouts of what the mesh transport exchanges with a peer over an established link,
// told apart by their first four bytes: fragments (FFRG) of a frame larger than one link
// message, replication frames (FRPL, encoded by the frame router), the own-announce frame
// (FANN), the build-attestation bundle frame (FBND) and, for anything else, a serialized
// envelope handed to dispatch unchanged.
//
// Threads: the encoders and `fragment_frame` are pure. One FrameReassembler serves every link
// of a transport; it is not internally locked, its owner serialises `push_fragment`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace fenra::edge::transport {

using FrameBytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kFragmentHeaderBytes = 16;
inline constexpr std::size_t kMaxPartialFrames = 256;
inline constexpr std::size_t kMaxFrameBytes = 8'388'608;
inline constexpr std::size_t kMaxBufferedBytes = 33'554'432;
inline constexpr std::size_t kMinFragmentableMdu = 32;
inline constexpr std::size_t kMaxFragmentBytes = 65'535;
inline constexpr std::size_t kMaxBundleBytes = 65'536;

enum class LinkFrameKind : std::uint8_t { Fragment, Replication, OwnAnnounce, BuildBundle, Envelope };

// The kind by the first four bytes; anything shorter or unmarked is an envelope.
LinkFrameKind classify_link_frame(std::span<const std::uint8_t> frame) noexcept;
// "FFRG", "FRPL", "FANN", "FBND" or "envelope".
std::string_view link_frame_kind_name(LinkFrameKind kind) noexcept;
// True for the frames that establish or carry who a peer is (FRPL, FANN, FBND).
bool is_identity_plane_frame(std::span<const std::uint8_t> frame) noexcept;

// The link messages that carry `frame` under a per-message budget `mdu`: the frame itself when
// it fits, else its fragments in index order; none when it cannot cross a link of this budget.
std::optional<std::vector<FrameBytes>> fragment_frame(std::span<const std::uint8_t> frame,
                                                      std::size_t mdu);

// Reassembles fragmented frames from every link, keyed by frame id alone. Memory is bounded by
// the partial-frame count, the bytes of one frame and the bytes of all; there is no timer, a
// frame that never completes stays until eviction pushes it out.
class FrameReassembler {
 public:
  // The whole frame when `payload` completes one or is no fragment; none when it was buffered
  // or dropped.
  std::optional<FrameBytes> push_fragment(std::span<const std::uint8_t> payload);

  std::size_t partial_frames() const noexcept { return partials_.size(); }
  std::size_t buffered_bytes() const noexcept { return total_bytes_; }

 private:
  struct PartialFrame {
    std::map<std::uint16_t, FrameBytes> chunks;
    std::size_t bytes = 0;
    std::uint16_t count = 0;
  };
  using FrameId = std::array<std::uint8_t, 8>;
  void discard(const FrameId& id);

  std::map<FrameId, PartialFrame> partials_;
  std::deque<FrameId> arrival_;  // front = oldest first fragment
  std::size_t total_bytes_ = 0;
};

struct OwnAnnounce {
  std::array<std::uint8_t, 32> x25519_public{};
  std::array<std::uint8_t, 32> ed25519_public{};
  std::array<std::uint8_t, 16> named_destination{};
  FrameBytes app_data;
};

// None when there is no app data (no frame is built without it) or it exceeds 300 bytes.
std::optional<FrameBytes> encode_fann_frame(const OwnAnnounce& announce);
// None unless the frame is 86 to 385 bytes long, marked FANN and of version 1.
std::optional<OwnAnnounce> decode_fann_frame(std::span<const std::uint8_t> frame);

FrameBytes encode_fbnd_frame(std::span<const std::uint8_t> bundle);
// Why a received bundle frame is refused, or its bundle.
struct BundleFrame {
  enum class Refusal : std::uint8_t { None, Malformed, Oversized };
  Refusal refusal = Refusal::None;
  std::span<const std::uint8_t> bundle;  // into the frame; None and Oversized only
};
BundleFrame decode_fbnd_frame(std::span<const std::uint8_t> frame);

}  // namespace fenra::edge::transport
