#include "node/sign_in/claim_pin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <iostream>
#include <system_error>

#include "node/sign_in/store.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/server/error.hpp"

namespace fenra::server::routes::setup {

namespace {

constexpr std::string_view kTarget = "fenra_server::auth::bootstrap";
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

std::mutex& slot_lock() {
  static std::mutex lock;
  return lock;
}
std::optional<std::string>& slot() {
  static std::optional<std::string> pin;
  return pin;
}

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

}  // namespace

std::string mint_claim_pin() {
  std::array<std::uint8_t, 8> bytes{};
  try {
    crypto::fill_random(bytes);
  } catch (const std::exception& e) {
    throw NodeError::context("CSPRNG for the one-time claim PIN", e);
  }
  std::string pin;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4) pin.push_back('-');
    pin.push_back(kAlphabet[bytes[i] & 0x1F]);
  }
  return pin;
}

std::string claim_pin_banner(const std::string& node_code, const std::string& pin) {
  const std::string blank = "\u2551" + std::string(70, ' ') + "\u2551\n";
  std::string out = "\n";
  out += "\u2554" + repeat("\u2550", 70) + "\u2557\n";
  out +=
      "\u2551  OWNERSHIP UNCLAIMED \u2014 this node has no ROOT owner yet.               \u2551\n";
  out += blank;
  out += "\u2551  To claim ownership (POST /v1/setup/root), present BOTH:             \u2551\n";
  out += blank;
  out += "\u2551    NodeCode : " + node_code + "\n";
  out += "\u2551    CLAIM PIN: " + pin + "   (one-time; console-only \u2014 NEVER over HTTP)\n";
  out += blank;
  out += "\u2551  The NodeCode is a PUBLIC handle (GET /v1/federation/node-code).     \u2551\n";
  out += "\u2551  The PIN is the operator-presence secret: it is printed ONLY here    \u2551\n";
  out += "\u2551  and is consumed on the first successful claim.                      \u2551\n";
  out += "\u255a" + repeat("\u2550", 70) + "\u255d\n";
  return out;
}

void publish_claim_pin(const std::string& node_code, const std::string& pin,
                       const std::optional<std::filesystem::path>& file) {
  {
    std::lock_guard lock(slot_lock());
    slot() = pin;
  }
  std::cerr << claim_pin_banner(node_code, pin) << std::flush;
  if (!file) return;
  // Created owner-only: the mode is set at creation (and again for a file left from before),
  // before a byte of the PIN is written.
  const int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::error_code error;
  if (fd < 0) {
    error = std::error_code(errno, std::generic_category());
  } else {
    if (::fchmod(fd, 0600) != 0) error = std::error_code(errno, std::generic_category());
    const std::string text = pin + "\n";
    if (!error && ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      error = std::error_code(errno, std::generic_category());
    }
    if (::close(fd) != 0 && !error) error = std::error_code(errno, std::generic_category());
  }
  if (error) {
    base::log::warn(kTarget,
                    "could not write claim PIN file (PIN remains available on the console)",
                    {{"pin_file", file->string()}, {"error", error.message()}});
    return;
  }
  base::log::info(kTarget, "one-time claim PIN ALSO written to file (0600; remove after claim)",
                  {{"pin_file", file->string()}});
}

std::optional<std::string> first_run_claim_pin() {
  std::lock_guard lock(slot_lock());
  return slot();
}

std::optional<std::string> ClaimPinHolder::current() const {
  std::lock_guard lock(lock_);
  return pin_;
}

void ClaimPinHolder::arm(std::string pin) {
  std::lock_guard lock(lock_);
  pin_ = std::move(pin);
}

void ClaimPinHolder::consume() {
  std::lock_guard lock(lock_);
  pin_.reset();
}

bool is_first_run(const node::sign_in::WaCertStore& store) {
  try {
    for (const node::sign_in::WaCert& cert : store.list_by_role(node::sign_in::WaRole::root, 64)) {
      if (cert.active) return false;
    }
    return true;
  } catch (const std::exception& e) {
    base::log::warn(
        kTarget, "is_first_run: ROOT probe failed \u2014 treating as NOT first-run (fail-closed)",
        {{"error", e.what()}});
    return false;
  }
}

}  // namespace fenra::server::routes::setup
