// Which PKCS#11 modules token work may load: the setting's list (or the built-in module when it
// is unset), a request's choice among them by exact path, and the owner's session before the
// setting is even read.

#include <gtest/gtest.h>

#include <stdexcept>
#include <tuple>

#include "routes/accord/token_access.hpp"
#include "routes/accord/yubikey_tools.hpp"
#include "fenra/base/json/reader.hpp"

namespace fenra::server::routes::accord {
namespace {

namespace json = base::json;

// Unset and JSON null both mean the built-in module. Any other value is taken as the operator's
// decision: an array keeps its absolute path strings in the order given and drops the rest, while
// an empty array, a bare string or an object allows nothing. None of those falls back to the
// built-in module.
TEST(TokenModules, TheSettingsAbsolutePathsOrTheBuiltInModule) {
  const struct {
    std::optional<std::string> setting;  // JSON text; none: unset
    std::vector<std::string> allowed;
  } cases[] = {
      {std::nullopt, {ykcs11_module_path()}},
      {"null", {ykcs11_module_path()}},
      {R"(["/b.so","rel/a.so",3,"","/a.so",null])", {"/b.so", "/a.so"}},
      {"[]", {}},
      {R"("/a.so")", {}},
      {R"({"path":"/a.so"})", {}},
  };
  for (const auto& c : cases) {
    // Keeps two inputs apart that give the same result: no setting at all, and a setting whose
    // stored value is JSON null.
    const std::optional<json::Value> setting =
        c.setting ? std::optional(json::parse(*c.setting)) : std::nullopt;
    EXPECT_EQ(allowed_pkcs11_modules(setting), c.allowed) << c.setting.value_or("unset");
  }
}

// Without a request the first allowed path is taken, so the order of the list matters. Paths are
// compared as text and not normalized: `/usr/lib/../lib/b.so` is refused although `/usr/lib/b.so`
// is allowed. An empty string counts as a request and is refused. With an empty list the message
// depends on whether a module was asked for.
TEST(TokenModules, ARequestPicksAnAllowedModuleByItsExactPath) {
  const std::vector<std::string> allowed{"/usr/lib/a.so", "/usr/lib/b.so"};
  const struct {
    std::vector<std::string> allowed;
    std::optional<std::string> requested;
    std::string admitted;  // empty: refused with `error`
    std::string error;
  } cases[] = {
      {allowed, std::nullopt, "/usr/lib/a.so", {}},
      {allowed, "/usr/lib/b.so", "/usr/lib/b.so", {}},
      {allowed, "/usr/lib/../lib/b.so", {},
       R"(PKCS#11 module "/usr/lib/../lib/b.so" is not allowed on this node: the setting )"
       R"(accord.pkcs11_modules allows ["/usr/lib/a.so","/usr/lib/b.so"] )"
       "\u2014 nothing was loaded"},
      {allowed, "", {},
       R"(PKCS#11 module "" is not allowed on this node: the setting accord.pkcs11_modules )"
       R"(allows ["/usr/lib/a.so","/usr/lib/b.so"] )"
       "\u2014 nothing was loaded"},
      {{}, "/usr/lib/a.so", {},
       R"(PKCS#11 module "/usr/lib/a.so" is not allowed on this node: the setting )"
       "accord.pkcs11_modules allows [] \u2014 nothing was loaded"},
      {{}, std::nullopt, {},
       "no PKCS#11 module is allowed on this node: the setting accord.pkcs11_modules names none "
       "(a list of absolute paths of the modules the operator allows)"},
  };
  for (const auto& c : cases) {
    const auto got = admit_pkcs11_module(c.allowed, c.requested);
    // An empty `admitted` marks a row that expects a refusal. The ASSERT on the alternative comes
    // before `std::get`, which throws when the variant holds the other type.
    if (!c.admitted.empty()) {
      ASSERT_TRUE(std::holds_alternative<AdmittedModule>(got)) << c.requested.value_or("none");
      EXPECT_EQ(std::get<AdmittedModule>(got).path(), c.admitted);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<TokenRefusal>(got)) << c.requested.value_or("none");
    const TokenRefusal& refusal = std::get<TokenRefusal>(got);
    EXPECT_EQ(refusal.status, 403);
    EXPECT_EQ(refusal.reason, "pkcs11_module");
    EXPECT_EQ(refusal.message, c.error);
  }
}

TEST(TokenModules, TheOwnerGateComesBeforeTheSettingIsRead) {
  // Counts calls of the setting callback, which proves the order of the checks: it has to stay at
  // zero as long as the owner gate refuses.
  int reads = 0;
  TokenAccess access;
  access.modules_setting = [&]() -> std::optional<json::Value> {
    ++reads;
    return json::parse(R"(["/usr/lib/a.so"])");
  };
  // Turns an admitted request into status 200 with empty texts, so a request wrongly let through
  // fails the status comparison instead of throwing from `std::get`.
  const auto refusal_of = [&](std::optional<std::string_view> authorization,
                              std::optional<std::string> module = std::nullopt) {
    const auto got = admit_token_work(access, authorization, module);
    return std::holds_alternative<TokenRefusal>(got) ? std::get<TokenRefusal>(got)
                                                     : TokenRefusal{200, "", {}};
  };

  // No sign-in store: every request is refused before anything else.
  EXPECT_EQ(refusal_of("Bearer t").status, 503);
  // The gate runs with a null store. The header is judged first: a missing header, an empty token
  // or another scheme gives 401, and only a usable bearer token gets as far as the missing store
  // and its 503.
  access.owner_gate = [](std::optional<std::string_view> authorization) {
    return owner_session_refusal(nullptr, authorization, kTokenWorkNeedsOwner);
  };
  // The rows form a braced list, whose elements must all have one type, hence the
  // `std::optional<std::string_view>` spelled out in each.
  for (const auto& [authorization, status, message] :
       {std::tuple{std::optional<std::string_view>{}, 401, "missing bearer session token"},
        std::tuple{std::optional<std::string_view>{"Bearer "}, 401, "missing bearer session token"},
        std::tuple{std::optional<std::string_view>{"Basic abc"}, 401, "missing bearer session token"},
        std::tuple{std::optional<std::string_view>{"Bearer t"}, 503,
                   "store: this node has no sign-in store"}}) {
    const TokenRefusal refusal = refusal_of(authorization);
    EXPECT_EQ(refusal.status, status) << authorization.value_or("none");
    EXPECT_EQ(refusal.message, message);
    EXPECT_EQ(refusal.reason, "owner_session");
  }
  // Five requests have been refused by now, one without a gate and four by it, and none of them
  // touched the setting.
  EXPECT_EQ(reads, 0);

  // The owner: the setting is read for each request, and decides.
  access.owner_gate = [](std::optional<std::string_view>) { return std::optional<TokenRefusal>(); };
  // An empty optional from the gate means no objection. With no module requested, the single
  // allowed path is chosen.
  const auto admitted = admit_token_work(access, std::nullopt, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<AdmittedModule>(admitted));
  EXPECT_EQ(std::get<AdmittedModule>(admitted).path(), "/usr/lib/a.so");
  EXPECT_EQ(refusal_of(std::nullopt, "/tmp/x.so").status, 403);
  // One read for the admitted request and one for the refused path: the setting is not cached, so
  // a change by the operator applies to the next request.
  EXPECT_EQ(reads, 2);

  // A setting that cannot be read refuses; it never falls back to a module of its own.
  access.modules_setting = []() -> std::optional<json::Value> {
    throw std::runtime_error("directory down");
  };
  // The exception does not escape `admit_token_work`; its text ends up in the refusal message
  // behind a prefix naming the setting.
  const TokenRefusal down = refusal_of(std::nullopt);
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.message, "store: read accord.pkcs11_modules: directory down");
}

}  // namespace
}  // namespace fenra::server::routes::accord
