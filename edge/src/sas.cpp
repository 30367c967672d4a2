/*
 * Turns the public keys of two nodes into a short word phrase or decimal code that both sides
 * compute alike and people can compare. gather_sas_keys fetches the local key from the signer and
 * the peer's from the directory; sas_digest hashes the pair, and sas_words and sas_digits each
 * render bits from the front of that digest. The only shared state is the word list, split on
 * first use and read-only afterwards.
 */
#include "fenra/edge/sas.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include "fenra/crypto/hash.hpp"
#include "fenra/edge/directory_verifier.hpp"
#include "fenra/edge/edge.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::edge {

// The built-in word list (edge/data/sas_words_english.txt), embedded at build time.
extern const std::string_view kSasWordListText;

namespace {

// 2 to the power of 11, so every 11-bit value from 0 to 2047 is a valid index into the list.
constexpr std::size_t kWordCount = 2048;

// The list split at its newlines, once; the views point into the embedded text, which lives for
// the program. A list of any other length is a broken build, refused on first use.
const std::vector<std::string_view>& words() {
  // Initialised once even when threads race here. If the length check throws, the list stays
  // uninitialised and the next call tries again.
  static const std::vector<std::string_view> list = [] {
    std::vector<std::string_view> out;
    out.reserve(kWordCount);
    std::string_view rest = kSasWordListText;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      if (end == std::string_view::npos) {
        out.push_back(rest);
        break;
      }
      out.push_back(rest.substr(0, end));
      // Skips the newline too, so one at the very end of the text leaves rest empty and adds no
      // blank word. A blank line inside the text would count as a word.
      rest.remove_prefix(end + 1);
    }
    if (out.size() != kWordCount) {
      throw std::logic_error("built-in SAS word list holds " + std::to_string(out.size()) +
                             " words, not 2048");
    }
    return out;
  }();
  return list;
}

// Bits [offset, offset + 11) of the digest, bit 0 the most significant bit of byte 0. The
// highest offset used is 242, so the three bytes read stay inside the 32.
std::uint32_t eleven_bits(const SasDigest& digest, std::size_t offset) {
  // Three bytes form a 24-bit window, enough for 11 bits starting anywhere in the first byte.
  // Offset 11 gives byte 1, bit 3 and a shift of 10. At offset 242 the first byte is 30, so the
  // third would be index 32 and is skipped; the shift of 11 discards its place anyway.
  const std::size_t byte = offset / 8;
  std::uint32_t window = static_cast<std::uint32_t>(digest[byte]) << 16;
  if (byte + 1 < digest.size()) window |= static_cast<std::uint32_t>(digest[byte + 1]) << 8;
  if (byte + 2 < digest.size()) window |= digest[byte + 2];
  const std::size_t shift = 24 - 11 - offset % 8;
  return (window >> shift) & 0x7ff;
}

}  // namespace

SasError SasError::words_out_of_range(std::uint64_t count) {
  return SasError(Kind::WordsOutOfRange,
                  "peer_sas words must be in 1..=23, got " + std::to_string(count));
}

SasError SasError::digits_out_of_range(std::uint64_t digits) {
  return SasError(Kind::DigitsOutOfRange,
                  "peer_sas_digits digits must be in 1..=19, got " + std::to_string(digits));
}

SasError SasError::peer_not_found(std::string_view peer_key_id) {
  return SasError(Kind::PeerNotFound,
                  "peer key_id not found in federation directory: " + std::string(peer_key_id));
}

SasDigest sas_digest(const SasKey& local, const SasKey& peer) {
  std::array<std::uint8_t, 2 * kSasKeyBytes> joined{};
  std::copy(local.begin(), local.end(), joined.begin());
  std::copy(peer.begin(), peer.end(), joined.begin() + kSasKeyBytes);
  // Sorts all 64 bytes as one sequence, so swapping local and peer gives the same hash input. Both
  // nodes need that, as each passes its own key first.
  std::sort(joined.begin(), joined.end());
  crypto::Sha256 hash;
  hash.update(joined);
  hash.update(kSasLabel);
  return hash.finish();
}

std::vector<std::string> sas_words(const SasKey& local, const SasKey& peer, std::uint64_t count) {
  // The limit keeps the bits inside the digest: 23 words use 23 * 11 = 253 of its 256 bits.
  if (count < 1 || count > kSasMaxWords) throw SasError::words_out_of_range(count);
  const SasDigest digest = sas_digest(local, peer);
  const auto& list = words();
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.emplace_back(list[eleven_bits(digest, 11 * i)]);
  return out;
}

std::string sas_digits(const SasKey& local, const SasKey& peer, std::uint64_t digits) {
  if (digits < 1 || digits > kSasMaxDigits) throw SasError::digits_out_of_range(digits);
  const SasDigest digest = sas_digest(local, peer);
  std::uint64_t value = 0;
  // The first 8 digest bytes, read as a big-endian number whatever the machine's byte order.
  for (std::size_t i = 0; i < 8; ++i) value = value << 8 | digest[i];
  std::uint64_t modulus = 1;
  // 10 to the power of 19 still fits in 64 bits; one more digit would overflow.
  for (std::uint64_t i = 0; i < digits; ++i) modulus *= 10;
  std::string text = std::to_string(value % modulus);
  // Restores leading zeros: for 6 digits, a remainder of 4217 becomes "004217". The remainder is
  // below the modulus, so its text is never longer than digits and the subtraction cannot wrap.
  text.insert(0, digits - text.size(), '0');
  return text;
}

std::span<const std::string_view> sas_word_list() { return words(); }

std::string_view sas_word_list_text() { return kSasWordListText; }

SasKeyError SasKeyError::local_signer(std::string_view text) {
  return SasKeyError(Kind::LocalSigner, "local signer public_key: " + std::string(text));
}

SasKeyError SasKeyError::directory_lookup(std::string_view text) {
  return SasKeyError(Kind::DirectoryLookup, "directory lookup: " + std::string(text));
}

SasKeyError SasKeyError::peer_not_found(std::string_view peer_key_id) {
  return SasKeyError(Kind::PeerNotFound, "peer not found: " + std::string(peer_key_id),
                     std::string(peer_key_id));
}

SasKeyError SasKeyError::local_key_length(std::size_t n) {
  return SasKeyError(Kind::LocalKeyLength,
                     "local pubkey must be 32 bytes for SAS derivation, got " + std::to_string(n));
}

// Each source's exceptions are turned into their own error kind, so a caller can tell a signer
// failure from a directory failure. The local key is fetched and checked first; if it is unusable,
// the directory is not asked.
SasKeys gather_sas_keys(const std::function<std::vector<std::uint8_t>()>& local_public_key,
                        const DirectoryVerifier& directory, std::string_view peer_key_id) {
  std::vector<std::uint8_t> local;
  try {
    local = local_public_key();
  } catch (const std::exception& e) {
    throw SasKeyError::local_signer(e.what());
  }
  // Checked before the copy below, which writes local.size() bytes into a fixed array.
  if (local.size() != kSasKeyBytes) throw SasKeyError::local_key_length(local.size());
  std::optional<std::array<std::uint8_t, 32>> peer;
  try {
    peer = directory.lookup_public_key(peer_key_id);
  } catch (const std::exception& e) {
    throw SasKeyError::directory_lookup(e.what());
  }
  if (!peer) throw SasKeyError::peer_not_found(peer_key_id);
  SasKeys keys;
  std::copy(local.begin(), local.end(), keys.local.begin());
  keys.peer = *peer;
  return keys;
}

SasKeys gather_sas_keys(const Edge& edge, std::string_view peer_key_id) {
  const std::shared_ptr<const records::LocalSigner> signer = edge.signers().signer;
  const StoreDirectoryVerifier directory(edge.directory());
  return gather_sas_keys(
      [&signer]() -> std::vector<std::uint8_t> {
        // The builder refuses an edge without a signer, so this holds for every built edge.
        if (!signer) throw std::runtime_error("the edge has no local signer");
        const auto& key = signer->public_key();
        return {key.begin(), key.end()};
      },
      directory, peer_key_id);
}

}  // namespace fenra::edge
