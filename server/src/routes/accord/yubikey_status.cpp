/*
 * Reports whether the plugged-in YubiKey is ready for accord signing, as JSON that also carries a
 * hint on what to put right. yubikey_status runs `ykman piv info` and hands its text to
 * yubikey_status_of, which picks out single fields, scans the slot 9C section with slot_9c and,
 * for an Ed25519 key with a certificate, calls the PKCS#11 probe. When the tool can't start or
 * exits with an error, not_detected supplies a shorter answer instead.
 */
#include "routes/accord/yubikey_status.hpp"

#include <functional>
#include <optional>
#include <string>

#include "routes/accord/yubikey_tools.hpp"
#include "node/sign_in/text.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::server::routes::accord {

namespace {

namespace json = base::json;

// Changes only a to z and leaves other bytes alone, so the comparisons below do not depend on the
// process locale.
std::string upper_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

std::string_view skip_leading_space(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return line.substr(i);
}

// `key_type` doubles as the sign that a key exists: it stays empty until a key type line is seen.
// `cert` is inferred from certificate lines in the section.
struct SlotSection {
  std::optional<std::string> key_type;
  bool cert = false;
};

// The slot 9C section: its opening line, then every following line that is indented, empty or
// blank; any other line closes it, and a later opening line opens it again.
SlotSection slot_9c(std::string_view text) {
  SlotSection slot;
  bool open = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line may lack a newline. For "ab\ncd" the lines start at 0 and 3, and `start` then
    // becomes 6, past the end, which stops the loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Drops the carriage return of CRLF output, which would otherwise keep an empty line from
    // being seen as empty.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view body = skip_leading_space(line);
    if (body.starts_with("Slot 9C") || body.starts_with("Slot 9c")) {
      open = true;
      continue;
    }
    if (!open) continue;
    const bool inside = line.empty() || line.front() == ' ' || line.front() == '\t' ||
                        routes::auth::text::trim(line).empty();
    // Closing keeps what was gathered so far. An unindented "Slot 9D" line ends the section here,
    // so the certificate lines under it are not credited to 9C.
    if (!inside) {
      open = false;
      continue;
    }
    constexpr std::string_view kKeyType = "Private key type:";
    if (const std::size_t at = body.find(kKeyType); at != std::string_view::npos) {
      slot.key_type = std::string(routes::auth::text::trim(body.substr(at + kKeyType.size())));
    }
    // One of these labels at the start of a line is enough to show that a certificate is present;
    // their values are not read.
    for (std::string_view label : {"Subject", "Issuer", "Not before", "Not after", "Fingerprint"}) {
      if (body.starts_with(label)) slot.cert = true;
    }
  }
  return slot;
}

json::Value not_detected(std::string hint) {
  json::Object out;
  out.push_back("detected", json::Value(false));
  out.push_back("hint", json::Value(std::move(hint)));
  out.push_back("ready", json::Value(false));
  return json::Value(std::move(out));
}

}  // namespace

json::Value yubikey_status_of(std::string_view info,
                              const std::function<std::optional<bool>()>& probe) {
  const std::optional<std::string> fips = ykman_field(info, "FIPS approved:");
  // The comparison ignores case, so "True" and "TRUE" both count; a missing field or any other
  // word means not approved.
  const bool fips_approved = fips && fips->size() == 4 && upper_ascii(*fips) == "TRUE";
  const SlotSection slot = slot_9c(info);
  // Has three states: true and false are the probe's verdict, while none means the probe was not
  // run or gave no verdict.
  std::optional<bool> pkcs11_ok;
  if (slot.key_type && slot.cert &&
      upper_ascii(*slot.key_type).find("ED25519") != std::string::npos) {
    pkcs11_ok = probe();
  }
  const bool has_key = slot.key_type.has_value();
  // Only a definite false from the probe blocks readiness. An RSA key with a certificate on a
  // FIPS-approved device is never probed, so it is ready and `pkcs11_ed25519_ok` is null.
  const bool ready =
      slot.cert && has_key && fips_approved && pkcs11_ok != std::optional<bool>(false);
  std::optional<std::string> hint;
  // Tested first because a false verdict implies that key and certificate are both present; the
  // later branches would otherwise report on FIPS or give no hint at all.
  if (pkcs11_ok == std::optional<bool>(false)) {
    hint =
        "slot 9C is perfect (Ed25519 key + cert + FIPS), but this HOST's PKCS#11 module "
        "(ykcs11/yubico-piv-tool) is too old to expose an Ed25519 key \u2014 UPGRADE to "
        "yubico-piv-tool \u2265 2.5.0 (Ubuntu 24.04 ships 2.2.0: `add-apt-repository "
        "ppa:yubico/stable && apt update && apt install ykcs11`). The YubiKey is fine.";
  } else if (!has_key) {
    hint = "slot 9C has no key \u2014 provision an Ed25519 key in slot 9C";
  } else if (slot.cert) {
    // With key, certificate and FIPS approval all in place the hint stays unset and is written as
    // null.
    if (!fips_approved) hint = "YubiKey is not FIPS-approved";
  } else {
    hint =
        "slot 9C has a key but NO certificate \u2014 ykcs11 can't see it; generate a "
        "self-signed cert in 9C";
  }
  // Members in byte order of their names.
  json::Object out;
  out.push_back("detected", json::Value(true));
  out.push_back("fips_approved", json::Value(fips_approved));
  out.push_back("hint", text_or_null(hint));
  out.push_back("pin_tries_remaining", text_or_null(ykman_field(info, "PIN tries remaining:")));
  out.push_back("piv_version", text_or_null(ykman_field(info, "PIV version:")));
  out.push_back("pkcs11_ed25519_ok", pkcs11_ok ? json::Value(*pkcs11_ok) : json::Value());
  out.push_back("puk_tries_remaining", text_or_null(ykman_field(info, "PUK tries remaining:")));
  out.push_back("ready", json::Value(ready));
  out.push_back("slot_9c_cert", json::Value(slot.cert));
  out.push_back("slot_9c_key", json::Value(has_key));
  out.push_back("slot_9c_key_type", text_or_null(slot.key_type));
  return json::Value(std::move(out));
}

http::Response yubikey_status(const http::Request&) {
  const Child info = run_child("ykman", {"piv", "info"});
  json::Value answer;
  // A start failure is told apart from a failed run because the texts come from different places:
  // `start_error` when no process ran, the tool's error output when it exited with a nonzero code.
  if (!info.started) {
    answer =
        not_detected("could not run `ykman` (is yubikey-manager installed?): " + info.start_error);
  } else if (info.exit_code != 0) {
    answer = not_detected("no YubiKey PIV detected: " + std::string(routes::auth::text::trim(info.err)));
  } else {
    answer = yubikey_status_of(info.out, [] { return pkcs11_ed25519_probe(); });
  }
  // The status is 200 in all three cases, so callers must read `detected` and `ready` rather than
  // the HTTP status.
  return http::Response::json(200, json::write_compact(answer));
}

}  // namespace fenra::server::routes::accord
