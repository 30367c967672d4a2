/*
 * Turns refused OAuth sign-ins into HTTP answers and supplies small helpers for callback URLs, log
 * masking and deployment detection. One refusal path picks JSON or an HTML page from the Accept
 * header, the other maps an error kind to a status and reason id and answers JSON. Nothing is kept
 * between calls: results come from the arguments, the process environment and the file system.
 */
#include "routes/auth/oauth_link.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "node/sign_in/refusal.hpp"
#include "node/sign_in/text.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"

namespace fenra::server::routes::auth {

namespace {

constexpr std::string_view kOAuthTarget = "fenra_server::auth::oauth";

// Bytes above 0x7E fail too, so a header holding any UTF-8 text beyond ASCII is rejected as a
// whole.
bool printable_ascii_or_tab(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool valid_utf8(std::string_view value) {
  for (std::string_view character : text::characters(value)) {
    const auto lead = static_cast<unsigned char>(character.front());
    // A one-byte character with its high bit set cannot be valid UTF-8, where such bytes occur
    // only inside longer sequences.
    if (character.size() == 1 && lead >= 0x80) return false;
  }
  return true;
}

// An unset variable and one with malformed text both give none, while a variable set to nothing
// gives an empty view. The view points into the environment's own storage, so use it before
// anything changes that variable.
std::optional<std::string_view> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !valid_utf8(value)) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

// Works in one pass over the input, so the ampersands it adds are not escaped again: a<b becomes
// a&lt;b. Both quote kinds are covered because refusal_page also puts the result inside a quoted
// attribute. Bytes of multi-byte characters pass through unchanged.
std::string escape_html(std::string_view in) {
  std::string out;
  for (char c : in) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string refusal_page(std::string_view title, std::string_view message,
                         std::string_view reason_id, const std::optional<std::string>& back_link) {
  std::string page = "<!doctype html><meta charset=utf-8><title>" + escape_html(title) +
                     "</title>";
  page += "<body style=\"font-family:system-ui;margin:4rem auto;max-width:32rem;text-align:center\">";
  page += "<h2>" + escape_html(title) + "</h2>";
  page += "<p>" + escape_html(message) + "</p>";
  page += "<p>" +
          escape_html("Sign in with your local username and password. To use this provider "
                      "instead, add your email address to your account first — the next sign-in "
                      "will link it.") +
          "</p>";
  if (back_link) {
    page += "<p><a href=\"" + escape_html(*back_link) + "\">Go back and try again</a></p>";
  }
  page += "<p style=\"color:#888;font-size:0.8rem\">" + escape_html(reason_id) + "</p>";
  return page;
}

http::Response refuse_signin(const http::Request& request, const SignInRefusal& refusal) {
  const auto accept = request.header("accept");
  // The match is a case-sensitive substring search that ignores quality values, so "text/html,
  // application/json;q=0.1" still gets JSON. A missing header, or one with other bytes, falls
  // through to the page.
  if (accept && printable_ascii_or_tab(*accept) &&
      accept->find("application/json") != std::string_view::npos) {
    return node::sign_in::auth_refused_response(refusal.status, refusal.reason_id, refusal.message);
  }
  base::log::info("fenra_server::auth::refusal",
                  "auth refused (browser page): " + refusal.message,
                  {{"reason_id", refusal.reason_id}});
  http::Response response;
  response.status = refusal.status;
  response.headers.emplace_back("content-type", "text/html; charset=utf-8");
  response.body =
      refusal_page(refusal.title, refusal.message, refusal.reason_id, refusal.back_link);
  return response;
}

http::Response oauth_signin_refused(const OAuthSignInError& error, std::string_view provider) {
  // 403 stands for NoLocalIdentity, the one kind that sets no status of its own.
  int status = 403;
  std::string reason_id;
  std::string message;
  switch (error.kind) {
    case OAuthSignInErrorKind::NoLocalIdentity:
      reason_id = "auth.oauth.no_local_identity";
      message = "Signed in with " + error.detail +
                ", but this node has no identity linked to that account. Claim this node with "
                "this account, or ask the node's owner to grant it access.";
      break;
    case OAuthSignInErrorKind::StoreUnavailable:
      status = 503;
      reason_id = "auth.oauth.store_unavailable";
      message = "The node could not read its identity store: " + error.detail;
      break;
    case OAuthSignInErrorKind::ProviderUnavailable:
      status = 501;
      reason_id = "auth.oauth.provider_unavailable";
      message = "This node cannot sign you in with " + error.detail + " — this build has no " +
                error.detail +
                " sign-in configured. Sign in with a username and password instead.";
      break;
  }
  base::log::info(kOAuthTarget, "oauth sign-in refused",
                  {{"reason_id", reason_id}, {"provider", provider}});
  base::json::Object body;
  body.push_back("error", message);
  body.push_back("provider", provider);
  body.push_back("reason_id", reason_id);
  return http::Response::json(status,
                              base::json::write_compact(base::json::Value(std::move(body))));
}

std::string callback_url_for(const std::optional<std::string>& callback_url,
                             std::string_view base, std::string_view provider) {
  if (callback_url) {
    // A configured URL wins and is only trimmed at its ends: a trailing slash stays and no path is
    // added.
    const std::string_view trimmed = text::trim(*callback_url);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // With base "host//" and provider "p" the result is "host/v1/auth/oauth/p/callback"; the slashes
  // had to go first or the path would start with several.
  return std::string(base) + "/v1/auth/oauth/" + std::string(provider) + "/callback";
}

std::string mask_subject(std::string_view subject) {
  const auto characters = text::characters(subject);
  std::string out = "…";
  // The size test comes before the subtraction because the unsigned value would wrap for short
  // text. Ten characters start at index 6, three start at 0. Counting characters instead of bytes
  // keeps a multi-byte character whole.
  const std::size_t from = characters.size() > 4 ? characters.size() - 4 : 0;
  for (std::size_t i = from; i < characters.size(); ++i) out.append(characters[i]);
  return out;
}

// A directory counts as a mount point when its device number differs from its parent's. A path
// that is missing, is no directory or has an unreadable parent gives false.
bool is_mount_point(const char* path) {
  struct stat self {};
  if (::stat(path, &self) != 0 || !S_ISDIR(self.st_mode)) return false;
  const std::string parent = std::filesystem::path(path).parent_path().string();
  struct stat above {};
  // A bare relative name has an empty parent path, which stat would reject, so the root is
  // compared instead.
  if (::stat(parent.empty() ? "/" : parent.c_str(), &above) != 0) return false;
  return self.st_dev != above.st_dev;
}

// Adds up independent hints and needs two, so a single one, such as a lone environment variable,
// does not decide. Both directories mounted give 2 and true; a container with both directories
// present but neither mounted gives 1 and false, unless a variable adds another.
bool is_managed_deployment() {
  int signals = 0;
  // The value is not trimmed, so "TRUE" counts but "true" followed by a space fails the length
  // test.
  if (const auto managed = env_text("FENRA_MANAGED"); managed && managed->size() == 4) {
    std::string lower(*managed);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "true") ++signals;
  }
  if (is_mount_point("/app/data")) ++signals;
  if (is_mount_point("/app/logs")) ++signals;
  if (const auto token = env_text("FENRA_SERVICE_TOKEN"); token && !token->empty()) ++signals;
  std::error_code ec;
  // The error_code overloads report a failed lookup as false instead of throwing.
  if (std::filesystem::exists("/.dockerenv", ec) && std::filesystem::exists("/app/data", ec) &&
      std::filesystem::exists("/app/logs", ec)) {
    ++signals;
  }
  return signals >= 2;
}

}  // namespace fenra::server::routes::auth
