/*
 * Creates named destinations, decrypts what is sent to them and manages their list of dozizozs. A
 * destination's hash comes from its dotted name and, if it has one, its identity. Group
 * destinations decrypt with a symmetric key, the others through their identity and the dozizoz
 * list. rotate_dozizozs puts new keys at the front of that list; serialize_dozizozs writes it out
 * signed, and load_dozizozs accepts it back only if the same identity's signature fits.
 */
#include "bravindle/core/destination.hpp"

#include <algorithm>

#include "bravindle/core/msgpack.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"

namespace bravindle {
namespace {

constexpr std::string_view kLogTarget = "bravindle_core::destination";
constexpr std::string_view kSignatureKey = "signature";
constexpr std::string_view kDozizozsKey = "dozizozs";

DestinationError err(DestinationError::Kind kind) { return DestinationError(kind); }

// Packs the private keys as a MessagePack array. Creation times are not written, and public keys
// are left out because they can be derived again.
std::vector<std::uint8_t> pack_dozizoz_list(const std::vector<Dozizoz>& dozizozs) {
  std::vector<std::uint8_t> out;
  // At most 5 bytes of array header, then 34 per key: two of header and 32 of key.
  out.reserve(5 + dozizozs.size() * 34);
  const std::size_t n = dozizozs.size();
  // The shortest header that fits the count is used: 3 keys give 0x93, 20 keys give 0xDC 0x00
  // 0x14.
  if (n <= 15) {
    out.push_back(static_cast<std::uint8_t>(0x90 + n));
  } else if (n <= 0xFFFF) {
    out.push_back(0xDC);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0xDD);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
  }
  for (const Dozizoz& d : dozizozs) {
    // A bin value with a one-byte length, here 32.
    out.push_back(0xC4);
    out.push_back(0x20);
    out.insert(out.end(), d.private_key.bytes().begin(), d.private_key.bytes().end());
  }
  return out;
}

// The count of an array header (fixarray, 0xDC, 0xDD).
std::optional<std::uint64_t> read_array_header(ByteView in, std::size_t& at) {
  // On success the position is left just behind the header, at the first element. On failure it
  // may already have moved.
  if (at >= in.size()) return std::nullopt;
  const std::uint8_t m = in[at++];
  if (m >= 0x90 && m <= 0x9F) return m & 0x0F;
  // Width 0 marks a byte that starts no array. For the others, the count follows in big-endian
  // order.
  const int width = m == 0xDC ? 2 : m == 0xDD ? 4 : 0;
  if (width == 0 || in.size() - at < static_cast<std::size_t>(width)) return std::nullopt;
  std::uint64_t n = 0;
  for (int i = 0; i < width; ++i) n = (n << 8) | in[at++];
  return n;
}

}  // namespace

// Feeds the hash piece by piece, with the same result as hashing the joined name: "app" with
// aspects "a" and "b" hashes as "app.a.b". Only the leading bytes of the digest are kept.
NameHash destination_name_digest(std::string_view app_name, std::span<const std::string> aspects) {
  fenra::crypto::Sha256 h;
  h.update(app_name);
  for (const std::string& aspect : aspects) {
    h.update(std::string_view("."));
    h.update(aspect);
  }
  const Hash32 digest = h.finish();
  NameHash out;
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

Result<Destination, DestinationError> Destination::create(std::optional<Identity> identity,
                                                          Direction direction, DestinationType type,
                                                          std::string_view app_name,
                                                          std::span<const std::string> aspects) {
  using K = DestinationError::Kind;
  // The dot separates the parts of the name, so it may not occur inside one: aspects "b" and "c"
  // would otherwise hash the same as a single aspect "b.c".
  if (app_name.find('.') != std::string_view::npos) return Err{err(K::DotInAppName)};
  for (const std::string& aspect : aspects) {
    if (aspect.find('.') != std::string::npos) return Err{err(K::DotInAspect)};
  }
  if (type == DestinationType::Plain && identity) return Err{err(K::PlainCannotHaveIdentity)};
  // An inbound destination may be created without an identity, but one that needs an identity to
  // decrypt then reports NoIdentity.
  if (direction == Direction::Out && type != DestinationType::Plain && !identity) {
    return Err{err(K::OutboundRequiresIdentity)};
  }
  Destination d;
  d.name_hash = destination_name_digest(app_name, aspects);
  d.name = std::string(app_name);
  for (const std::string& aspect : aspects) d.name += "." + aspect;
  // The hash is the first 16 bytes of this digest. Without an identity it depends on the name
  // alone, so equal names give equal hashes.
  const Hash32 digest =
      identity ? sha256_parts({d.name_hash, identity->hash()}) : sha256_parts({d.name_hash});
  std::copy_n(digest.begin(), 16, d.hash.bytes.begin());
  // Moved only now, because the digest above still reads the identity.
  d.identity = std::move(identity);
  d.direction = direction;
  d.destination_type = type;
  return d;
}

// An empty result means success. Setting a key again replaces the earlier one.
std::optional<DestinationError> set_group_key(Destination& destination, ByteView key) {
  if (destination.destination_type != DestinationType::Group) {
    return err(DestinationError::Kind::NotGroupType);
  }
  if (key.size() != 64) return err(DestinationError::Kind::InvalidGroupKeyLength);
  destination.group_key.emplace(std::span<const std::uint8_t, 64>(key.data(), 64));
  return std::nullopt;
}

// Only sets flags; the keys themselves come from rotate_dozizozs or load_dozizozs. With enforce
// set, destination_decrypt turns away messages opened by the identity's own key.
std::optional<DestinationError> enable_dozizozs(Destination& destination, bool enforce) {
  if (destination.direction == Direction::Out) {
    return err(DestinationError::Kind::CannotEnableDozizozsOnOut);
  }
  destination.dozizozs_enabled = true;
  destination.enforce_dozizozs = enforce;
  return std::nullopt;
}

Result<std::vector<std::uint8_t>, DestinationError> destination_decrypt(
    const Destination& destination, ByteView ciphertext) {
  using K = DestinationError::Kind;
  // Group messages are bare tokens with no ephemeral key in front, so they go directly to
  // token_decrypt.
  if (destination.destination_type == DestinationType::Group) {
    if (!destination.group_key) return Err{err(K::NoGroupKey)};
    if (ciphertext.size() < kTokenMinBytes) return Err{err(K::DecryptionFailed)};
    std::vector<std::uint8_t> out(ciphertext.size());
    const auto opened = token_decrypt(destination.group_key->bytes(), ciphertext, out);
    if (!opened) return Err{err(K::DecryptionFailed)};
    out.resize(opened.value());
    return out;
  }
  if (!destination.identity) return Err{err(K::NoIdentity)};
  auto opened = identity_decrypt(*destination.identity, ciphertext, destination.dozizozs);
  if (!opened) {
    switch (opened.error().kind) {
      case CoreCryptoError::Kind::NoPrivateKey:
        return Err{err(K::NoIdentity)};
      case CoreCryptoError::Kind::EncryptionFailed:
        return Err{err(K::EncryptionFailed)};
      default:
        return Err{err(K::DecryptionFailed)};
    }
  }
  // No id means that the identity's own key opened the message. It decrypted correctly, but under
  // enforcement the plaintext is wiped and withheld.
  if (destination.enforce_dozizozs && !opened->dozizoz) {
    fenra::crypto::secure_wipe(opened->plaintext.data(), opened->plaintext.size());
    fenra::base::log::debug(
        kLogTarget,
        "Packet rejected: dozizoz enforcement active, packet encrypted without dozizoz key");
    return Err{err(K::DozizozRequired)};
  }
  return std::move(opened->plaintext);
}

// Does nothing until the interval has passed since the last rotation; otherwise it adds one new
// key, however many intervals went by.
void rotate_dozizozs(Destination& destination, std::uint64_t now_ms, const RandomSource& random) {
  const std::uint64_t last = destination.last_dozizoz_rotation_ms;
  // If the clock went back, the unsigned difference would wrap to a huge value and force a
  // rotation. With last at 5000 and now at 4000, elapsed is 0 instead.
  const std::uint64_t elapsed = now_ms >= last ? now_ms - last : 0;
  if (elapsed < destination.dozizoz_interval_ms) return;
  fenra::crypto::SecretBytes<32> secret;
  random(secret.mutable_bytes());
  auto& list = destination.dozizozs;
  // Newest first, so that identity_decrypt tries the latest key before older ones.
  list.insert(list.begin(), Dozizoz::from_private(secret.bytes(), now_ms));
  destination.last_dozizoz_rotation_ms = now_ms;
  destination.dozizozs_dirty = true;
  // Dropped entries wipe their private keys as they go.
  if (list.size() > destination.max_dozizozs) {
    // The oldest keys are at the end, so these are the ones dropped; messages encrypted to them
    // can then no longer be opened with them.
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(destination.max_dozizozs), list.end());
  }
}

// The bare packed list, unsigned; load_dozizozs does not accept this form. An empty list gives no
// result.
std::optional<std::vector<std::uint8_t>> export_dozizoz_keys(const Destination& destination) {
  if (destination.dozizozs.empty()) return std::nullopt;
  return pack_dozizoz_list(destination.dozizozs);
}

// Produces a two-entry map of signature and packed list. It needs the private key to sign, and an
// empty list is still written.
std::optional<std::vector<std::uint8_t>> serialize_dozizozs(const Destination& destination) {
  if (!destination.identity || !destination.identity->has_private_key()) return std::nullopt;
  const std::vector<std::uint8_t> list = pack_dozizoz_list(destination.dozizozs);
  // The signature covers the packed list without its length header, which is exactly what
  // load_dozizozs verifies.
  const auto signature = destination.identity->sign(list);
  std::vector<std::uint8_t> out;
  // The 91 bytes are 1 for the map header, 10 and 66 for the signature's name and value, 9 for the
  // list's name and up to 5 for its length header.
  out.reserve(91 + list.size());
  out.push_back(0x82);
  msgpack_write_str(out, kSignatureKey);
  msgpack_write_bin(out, *signature);
  msgpack_write_str(out, kDozizozsKey);
  // The list always takes a 2- or 4-byte length, however short it is.
  if (list.size() <= 0xFFFF) {
    out.push_back(0xC5);
    out.push_back(static_cast<std::uint8_t>(list.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(list.size()));
  } else {
    out.push_back(0xC6);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(list.size() >> s));
  }
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

// Parses and verifies everything before it touches the destination, so on an error the earlier
// keys and flags stay in place. On success the loaded keys replace the list and are not merged
// into it.
Result<std::size_t, DestinationError> load_dozizozs(Destination& destination, ByteView file) {
  using K = DestinationError::Kind;
  if (!destination.identity) return Err{err(K::NoIdentity)};
  if (file.empty() || file[0] != 0x82) return Err{err(K::InvalidDozizozData)};
  std::optional<ByteView> signature, list;
  std::size_t at = 1;
  // The two entries may come in either order. Unknown and repeated names are refused, so after two
  // rounds both slots are filled.
  for (int i = 0; i < 2; ++i) {
    const auto key = msgpack_read_str(file, at);
    if (!key) return Err{err(K::InvalidDozizozData)};
    const std::string_view name(reinterpret_cast<const char*>(key->data()), key->size());
    const auto value = msgpack_read_bin(file, at);
    if (!value) return Err{err(K::InvalidDozizozData)};
    auto& slot = name == kSignatureKey ? signature : list;
    if ((name != kSignatureKey && name != kDozizozsKey) || slot) {
      return Err{err(K::InvalidDozizozData)};
    }
    slot = *value;
  }
  // The list is parsed only after its signature fits. Verification needs just the public half of
  // the identity.
  if (signature->size() != 64 || !destination.identity->verify(*list, *signature)) {
    return Err{err(K::InvalidSignature)};
  }
  std::size_t pos = 0;
  const auto count = read_array_header(*list, pos);
  if (!count) return Err{err(K::InvalidDozizozData)};
  std::vector<Dozizoz> loaded;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto key = msgpack_read_bin(*list, pos);
    if (!key || key->size() != 32) return Err{err(K::InvalidDozizozData)};
    // The file holds no creation times, hence 0.
    loaded.push_back(Dozizoz::from_private(std::span<const std::uint8_t, 32>(key->data(), 32), 0));
  }
  destination.dozizozs = std::move(loaded);
  destination.dozizozs_dirty = false;
  // An empty list leaves the flag as it was.
  if (!destination.dozizozs.empty()) destination.dozizozs_enabled = true;
  return destination.dozizozs.size();
}

}  // namespace bravindle
