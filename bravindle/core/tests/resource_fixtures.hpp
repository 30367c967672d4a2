#pragma once

// Both ends of an established link for the resource tests, and readers for what the sender
// puts on the wire.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bravindle/core/link.hpp"
#include "bravindle/core/packet.hpp"
#include "bravindle/core/resource.hpp"
#include "fenra/base/log.hpp"

namespace bravindle::test {

// Two Active links under one key; the sender is the initiator.
struct LinkPair {
  Link sender;
  Link receiver;

  explicit LinkPair(std::uint32_t mtu = kLinkDefaultMtu)
      : sender(Link::create(true, secure_random)), receiver(Link::create(false, secure_random)) {
    std::array<std::uint8_t, 64> key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x40 + i);
    LinkId id;
    for (std::size_t i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    for (Link* l : {&sender, &receiver}) {
      l->link_id = id;
      l->link_key.emplace(std::span<const std::uint8_t, 64>(key));
      l->state = LinkState::Active;
      l->mtu = mtu;
    }
  }
};

// The context and the opened payload of a sealed link packet (the raw payload for a part).
struct Frame {
  std::uint8_t flags = 0;
  std::uint8_t context = 0;
  std::vector<std::uint8_t> payload;
};
inline Frame open_frame(const Link& link, const std::vector<std::uint8_t>& raw) {
  Frame f;
  EXPECT_GE(raw.size(), HEADER_1_SIZE);
  if (raw.size() < HEADER_1_SIZE) return f;
  f.flags = raw[0];
  f.context = raw[18];
  const ByteView body = ByteView(raw).subspan(HEADER_1_SIZE);
  if (f.context == PacketContext(ContextKind::Resource).byte()) {
    f.payload.assign(body.begin(), body.end());
  } else {
    auto plain = link_decrypt(link, body);
    EXPECT_TRUE(plain.ok());
    if (plain.ok()) f.payload = std::move(plain.value());
  }
  return f;
}

inline std::vector<std::uint8_t> seal(const Link& link, const std::vector<std::uint8_t>& plain) {
  std::array<std::uint8_t, 16> iv{};
  std::vector<std::uint8_t> out(token_length(plain.size()));
  EXPECT_TRUE(token_encrypt(link.link_key->bytes(), iv, plain, out).ok());
  return out;
}

// The events of one name among those captured.
inline std::vector<fenra::base::log::Event> named(const fenra::base::log::Capture& capture,
                                                  const std::string& word) {
  std::vector<fenra::base::log::Event> out;
  for (const auto& e : capture.events()) {
    if (!e.fields.empty() && e.fields[0].name == "event" && e.fields[0].value == word) {
      out.push_back(e);
    }
  }
  return out;
}
inline std::string field(const fenra::base::log::Event& e, const std::string& name) {
  for (const auto& f : e.fields) {
    if (f.name == name) return f.value.value_or("");
  }
  return "<absent>";
}

// A level guard so the DEBUG diagnostics reach a capture.
struct DebugLevel {
  fenra::base::log::Level saved = fenra::base::log::level();
  DebugLevel() { fenra::base::log::set_level(fenra::base::log::Level::kDebug); }
  ~DebugLevel() { fenra::base::log::set_level(saved); }
};

}  // namespace bravindle::test
