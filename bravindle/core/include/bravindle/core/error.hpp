#pragma once

// The stack's error values. Each type is a kind (its position is its value) with the few
// numbers or the one nested error some kinds carry. display() is the fixed text that logs and
// messages quote; debug() is the kind's name, the structure form for named fields
// ("PacingDelay { ready_at_ms: 15 }") or the name with the inner debug form in parentheses.
// Plain copyable values: a nested error is held inline and nothing owns memory.

#include <cstdint>
#include <string>

namespace bravindle {

struct PacketError {
  enum class Kind : std::uint8_t { TooShort, TooLong, InvalidFlags, PayloadTooLarge };
  Kind kind = Kind::TooShort;

  PacketError() = default;
  PacketError(Kind k) : kind(k) {}
  std::string display() const;
  std::string debug(bool alternate = false) const;
  bool operator==(const PacketError&) const = default;
};

struct DestinationError {
  enum class Kind : std::uint8_t {
    PlainCannotHaveIdentity,
    OutboundRequiresIdentity,
    NoIdentity,
    DozizozRequired,
    DecryptionFailed,
    EncryptionFailed,
    CannotEnableDozizozsOnOut,
    InvalidDozizozData,
    InvalidSignature,
    NotGroupType,
    NoGroupKey,
    InvalidGroupKeyLength,
    DotInAppName,
    DotInAspect,
  };
  Kind kind = Kind::NoIdentity;

  DestinationError() = default;
  DestinationError(Kind k) : kind(k) {}
  std::string display() const;
  std::string debug(bool alternate = false) const;
  bool operator==(const DestinationError&) const = default;
};

struct AnnounceError {
  enum class Kind : std::uint8_t {
    PayloadTooShort,
    NotAnnounce,
    InvalidPublicKey,
    InvalidSignature,
    HashMismatch,
    SigningFailed,
    NoIdentity,
    WrongDirection,
    OnlySingleCanAnnounce,
    PacketTooLarge,
    Pack,
    DestinationNotFound,
    ExplicitHashCannotAnnounce,
  };
  Kind kind = Kind::NotAnnounce;
  // PacketTooLarge: sizes in bytes.
  std::uint64_t packed = 0;
  std::uint64_t mtu = 0;
  std::uint64_t app_data = 0;
  std::uint64_t budget = 0;
  // Pack: why the built announce did not pack.
  PacketError packet{};

  AnnounceError() = default;
  AnnounceError(Kind k) : kind(k) {}
  static AnnounceError packet_too_large(std::uint64_t packed, std::uint64_t mtu,
                                        std::uint64_t app_data, std::uint64_t budget);
  static AnnounceError pack(PacketError error);
  std::string display() const;
  std::string debug(bool alternate = false) const;
  bool operator==(const AnnounceError&) const = default;
};

// The identity layer's error.
struct CoreCryptoError {
  enum class Kind : std::uint8_t {
    InvalidKeyLength,
    InvalidKeyMaterial,
    InvalidSignature,
    DecryptionFailed,
    NoPrivateKey,
    EncryptionFailed,
  };
  Kind kind = Kind::DecryptionFailed;

  CoreCryptoError() = default;
  CoreCryptoError(Kind k) : kind(k) {}
  std::string display() const;
  std::string debug(bool alternate = false) const;
  bool operator==(const CoreCryptoError&) const = default;
};

// The smallest link MTU a link accepts.
inline constexpr std::uint32_t kLinkMtuFloor = 84;

struct LinkError {
  enum class Kind : std::uint8_t {
    InvalidState,
    InvalidProof,
    KeyExchangeFailed,
    NoDestination,
    InvalidRequest,
    NoIdentity,
    InvalidRtt,
    NotFound,
    UnsupportedMode,
    MtuBelowFloor,
    Busy,
    PacingDelay,
    DestinationNotRegistered,
    TableFull,
  };
  Kind kind = Kind::InvalidState;
  std::uint32_t mtu = 0;          // MtuBelowFloor
  std::uint64_t ready_at_ms = 0;  // PacingDelay, core time
  std::uint64_t max = 0;          // TableFull, the configured link cap

  LinkError() = default;
  LinkError(Kind k) : kind(k) {}
  static LinkError mtu_below_floor(std::uint32_t mtu);
  static LinkError pacing_delay(std::uint64_t ready_at_ms);
  static LinkError table_full(std::uint64_t max);
  std::string display() const;
  std::string debug(bool alternate = false) const;
  bool operator==(const LinkError&) const = default;
};

struct SendError {
  enum class Kind : std::uint8_t {
    NoPath,
    TooLarge,
    NoLink,
    LinkFailed,
    Busy,
    PacingDelay,
    EncryptionFailed,
  };
  Kind kind = Kind::NoPath;
  std::uint64_t ready_at_ms = 0;  // PacingDelay

  SendError() = default;
  SendError(Kind k) : kind(k) {}
  static SendError pacing_delay(std::uint64_t ready_at_ms);
  std::string display() const;
  std::string debug(bool alternate = false) const;
  bool operator==(const SendError&) const = default;
};

struct RequestError {
  enum class Kind : std::uint8_t {
    LinkNotFound,
    LinkNotActive,
    PayloadTooLarge,
    RequestNotFound,
    EncryptionFailed,
    EncodingFailed,
  };
  Kind kind = Kind::LinkNotFound;

  RequestError() = default;
  RequestError(Kind k) : kind(k) {}
  std::string display() const;
  std::string debug(bool alternate = false) const;
  bool operator==(const RequestError&) const = default;
};

// The data source of an outgoing resource.
struct ResourceSourceError {
  enum class Kind : std::uint8_t { Unavailable, LengthChanged };
  Kind kind = Kind::Unavailable;

  ResourceSourceError() = default;
  ResourceSourceError(Kind k) : kind(k) {}
  std::string display() const;
  std::string debug(bool alternate = false) const;
  bool operator==(const ResourceSourceError&) const = default;
};

struct ResourceError {
  enum class Kind : std::uint8_t {
    InvalidAdvertisement,
    InvalidHashmap,
    HashMismatch,
    Timeout,
    Cancelled,
    RejectedByRemote,
    MaxRetriesExceeded,
    LinkNotActive,
    LinkClosed,
    CompressionUnsupported,
    CompressionFailed,
    DecompressionFailed,
    CryptoError,
    TransferInProgress,
    NoPendingResource,
    InvalidProof,
    InvalidRequest,
    ResourceTooLarge,
    LinkStateChanged,
    SourceFailed,
  };
  Kind kind = Kind::InvalidAdvertisement;
  ResourceSourceError source{};  // SourceFailed

  ResourceError() = default;
  ResourceError(Kind k) : kind(k) {}
  static ResourceError source_failed(ResourceSourceError error);
  std::string display() const;
  std::string debug(bool alternate = false) const;
  bool operator==(const ResourceError&) const = default;
};

// The routing engine's send and announce errors.
struct TransportSendError {
  enum class Kind : std::uint8_t { NoPath, PacingDelay, PacketError, AnnounceError };
  Kind kind = Kind::NoPath;
  std::uint64_t ready_at_ms = 0;  // PacingDelay
  bravindle::PacketError packet{};
  bravindle::AnnounceError announce{};

  TransportSendError() = default;
  TransportSendError(Kind k) : kind(k) {}
  static TransportSendError pacing_delay(std::uint64_t ready_at_ms);
  static TransportSendError packet_error(bravindle::PacketError error);
  static TransportSendError announce_error(bravindle::AnnounceError error);
  std::string display() const;
  std::string debug(bool alternate = false) const;
  bool operator==(const TransportSendError&) const = default;
};

}  // namespace bravindle
