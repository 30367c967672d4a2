#include "compose/halt_gate.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "fenra/server/error.hpp"

namespace fenra::server::compose {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHead = "HUMANITY_ACCORD HALT IN EFFECT \u2014 refusing to start.\n";

bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    if (c < 0x80) {
      n = 0;
    } else if ((c >> 5) == 0x6) {
      n = 1;
    } else if ((c >> 4) == 0xE) {
      n = 2;
    } else if ((c >> 3) == 0x1E) {
      n = 3;
    } else {
      return false;
    }
    if (i + n >= s.size() && n > 0) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    }
    i += n + 1;
  }
  return true;
}

std::string read_latch(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  return valid_utf8(text) ? text : "";
}

std::string text_a(const fs::path& latch, const std::string& latch_text, const fs::path& token) {
  std::string out(kHead);
  out += "\n";
  out +=
      "A 2-of-3 accord CONSTITUTIONAL halt has been honored by this node (VR 4.2.1: kill-switch "
      "authority, full halt). This is NOT a recoverable pause (VR 4.2.3): the node stays down "
      "until humanity re-activates the accord (accord:lifecycle:active). No operator, steward, or "
      "Wise Authority restart can override it.\n";
  out += "\n";
  out += "Halt latch: " + latch.string() + "\n";
  out += latch_text + "\n";
  out += "\n";
  out += "TWO conformant ways back, both authorized by the accord itself:\n";
  out += "\n";
  out +=
      "(a) OFFLINE release token (FENRAServer#347) \u2014 no network, no peer, no database. The "
      "`release_binding` in the latch above states exactly what the accord must sign; "
      "`fenra-server accord release-request --home <home>` prints the invocation and the bytes to "
      "cosign. Then either drop the signed token at\n";
  out += "    " + token.string() + "\n";
  out += "and restart, or run:\n";
  out += "    fenra-server accord release --home <home> --token <token.json>\n";
  out += "\n";
  out +=
      "(b) LIVE-roster reactivation \u2014 a verified M-of-N accord:lifecycle:active that includes "
      ">=1 of the ORIGINAL (genesis) holders, verified against the family read from persist (use "
      "this if the family has rotated past its founders):\n";
  out += "    fenra-server accord reactivate --home <home> --proof <proof.json>\n";
  out += "\n";
  out +=
      "Manually deleting the latch is a NON-conformant operator override the accord does not "
      "authorize and is not a supported recovery path; the kill-switch holders, not the operator, "
      "bring a node back.\n";
  return out;
}

std::string text_b(const fs::path& latch, const std::string& latch_text, const fs::path& token,
                   const std::string& error) {
  std::string out(kHead);
  out += "\n";
  out += "A release token was presented at " + token.string() + " and was REFUSED:\n";
  out += "\n";
  out += "  " + error + "\n";
  out += "\n";
  out +=
      "The latch is untouched. Re-read the latch's `release_binding` below and have >=M accord "
      "seats cosign a release for THAT binding; a token minted for another node, another halt, or "
      "an earlier latch of this halt is not a key to this one.\n";
  out += "\n";
  out += "Halt latch: " + latch.string() + "\n";
  out += latch_text + "\n";
  return out;
}

}  // namespace

void halt_gate(const fs::path& home) {
  const fs::path latch = home / kHaltLatchName;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(latch, ec);
  if (ec || !fs::exists(status)) return;
  const std::string latch_text = read_latch(latch);
  const fs::path token = home / kReleaseTokenName;
  std::error_code token_ec;
  if (!fs::exists(fs::symlink_status(token, token_ec)))
    throw NodeError(text_a(latch, latch_text, token));
  std::string error;
  std::ifstream in(token, std::ios::binary);
  std::ostringstream bytes;
  if (in) bytes << in.rdbuf();
  if (!in || fs::is_directory(token, token_ec)) {
    const std::error_code read_ec = fs::is_directory(token, token_ec)
                                        ? std::make_error_code(std::errc::is_a_directory)
                                        : std::error_code(errno, std::generic_category());
    error = "read the presented release token " + token.string() + ": " + read_ec.message();
  } else {
    error =
        "the HUMANITY_ACCORD genesis is NOT baked into this build \u2014 there is no offline "
        "authority to verify a release token against (fail-closed). Use `accord reactivate`.";
  }
  throw NodeError(text_b(latch, latch_text, token, error));
}

}  // namespace fenra::server::compose
