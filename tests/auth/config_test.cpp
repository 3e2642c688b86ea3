#include "auth/config/config.hpp"
#include "auth/credentials.hpp"
#include "auth/state.hpp"

#include "auth_env.hpp"
#include "support/async.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <sys/stat.h>

namespace ombrel::auth {
namespace {

namespace fs = std::filesystem;
using test::AuthEnv;

constexpr std::uint16_t kPort = 18080;
const std::string kSecret = "0123456789abcdef0123456789abcdef";

// A complete OpenID Connect setting; each row adds or spoils one thing.
const std::map<std::string, std::string> kOidc = {
    {"OMBREL_PUBLIC_URL", "https://ombrel.example.com"},
    {"OMBREL_ALLOWED_EMAILS", "op@example.com"},
    {"OMBREL_SESSION_SECRET", kSecret},
    {"OMBREL_OIDC_CLIENT_ID", "client"},
    {"OMBREL_OIDC_CLIENT_SECRET", "client-secret"},
};

std::map<std::string, std::string> with(std::map<std::string, std::string> base,
                                        const std::map<std::string, std::string>& extra) {
  for (const auto& [k, v] : extra) base[k] = v;
  return base;
}

std::map<std::string, std::string> without(std::map<std::string, std::string> base, const std::string& name) {
  base.erase(name);
  return base;
}

// "mode <name>" for a configuration, else the refusal text.
std::string outcome(const std::map<std::string, std::string>& vars) {
  AuthEnv env;
  for (const auto& [k, v] : vars) env.env.set(k, v);
  auto config = build_auth_config(kPort, env.places());
  if (!config) return config.error().text();
  return "mode " + std::string(auth_mode_text(config->mode));
}

unsigned permission_bits(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(AuthConfig, ModeResolutionTable) {
  const std::map<std::string, std::string> self_hosted = {
      {"OMBREL_OIDC_PROVIDER", "SELF-HOSTED"},      {"OMBREL_PUBLIC_URL", "https://ombrel.example.com"},
      {"OMBREL_OIDC_ISSUER", "https://idp.example.com"}, {"OMBREL_OIDC_CLIENT_ID", "client"},
      {"OMBREL_ALLOWED_EMAILS", "op@example.com"},  {"OMBREL_SESSION_SECRET", kSecret},
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing at all", {}, "OMBREL_PUBLIC_URL is required"},
      {"password alone", {{"AUTH_PASSWORD", "pw"}}, "mode password"},
      {"legacy password alone", {{"OMBREL_AUTH_PASSWORD", "pw"}}, "mode password"},
      {"password and client id", with(kOidc, {{"AUTH_PASSWORD", "pw"}}), "mode hybrid"},
      {"Google with a password", with(kOidc, {{"OMBREL_OIDC_PROVIDER", "Google"}, {"AUTH_PASSWORD", "pw"}}),
       "mode hybrid"},
      {"google without password", with(kOidc, {{"OMBREL_OIDC_PROVIDER", "google"}}), "mode google"},
      {"no mode, no password", kOidc, "mode google"},
      {"hybrid", with(kOidc, {{"OMBREL_OIDC_PROVIDER", "hybrid"}}), "mode hybrid"},
      {"SELF-HOSTED", self_hosted, "mode self-hosted-oidc"},
      {"SELF_HOSTED", with(self_hosted, {{"OMBREL_OIDC_PROVIDER", "SELF_HOSTED"}}), "mode self-hosted-oidc"},
      {"selfhosted", with(self_hosted, {{"OMBREL_OIDC_PROVIDER", "selfhosted"}}), "mode self-hosted-oidc"},
      {"self hosted with a space", with(self_hosted, {{"OMBREL_OIDC_PROVIDER", "self hosted"}}),
       "OMBREL_OIDC_PROVIDER must be `password`, `google`, `self-hosted`, or `hybrid`"},
      {"unknown word from OMBREL_AUTH_MODE", {{"OMBREL_AUTH_MODE", "ldap"}, {"AUTH_PASSWORD", "pw"}},
       "OMBREL_OIDC_PROVIDER must be `password`, `google`, `self-hosted`, or `hybrid`"},
      {"provider wins over auth mode", {{"OMBREL_OIDC_PROVIDER", "password"}, {"OMBREL_AUTH_MODE", "ldap"}},
       "mode password"},
      {"password mode without any password", {{"OMBREL_AUTH_MODE", "password"}}, "mode password"},
      {"basic user and empty password", {{"AUTH_BASIC_CREDENTIALS", "admin:"}}, "OMBREL_PUBLIC_URL is required"},
      {"basic credentials hide AUTH_PASSWORD", {{"AUTH_BASIC_CREDENTIALS", "admin:"}, {"AUTH_PASSWORD", "pw"}},
       "OMBREL_PUBLIC_URL is required"},
      {"basic password alone", {{"AUTH_BASIC_CREDENTIALS", "pw"}}, "mode password"},
      {"ttl 299", {{"AUTH_PASSWORD", "pw"}, {"OMBREL_AUTH_SESSION_TTL_SECONDS", "299"}},
       "OMBREL_AUTH_SESSION_TTL_SECONDS must be between 300 and 2592000"},
      {"ttl 2592001", {{"AUTH_PASSWORD", "pw"}, {"OMBREL_AUTH_SESSION_TTL_SECONDS", "2592001"}},
       "OMBREL_AUTH_SESSION_TTL_SECONDS must be between 300 and 2592000"},
      {"ttl negative", {{"AUTH_PASSWORD", "pw"}, {"OMBREL_AUTH_SESSION_TTL_SECONDS", "-600"}},
       "OMBREL_AUTH_SESSION_TTL_SECONDS must be between 300 and 2592000"},
      {"ttl with a unit", {{"AUTH_PASSWORD", "pw"}, {"OMBREL_AUTH_SESSION_TTL_SECONDS", "600s"}},
       "OMBREL_AUTH_SESSION_TTL_SECONDS must be an integer"},
      {"ttl beyond 64 bits", {{"AUTH_PASSWORD", "pw"}, {"OMBREL_AUTH_SESSION_TTL_SECONDS", "99999999999999999999"}},
       "OMBREL_AUTH_SESSION_TTL_SECONDS must be an integer"},
      {"ttl sign alone", {{"AUTH_PASSWORD", "pw"}, {"OMBREL_AUTH_SESSION_TTL_SECONDS", "+"}},
       "OMBREL_AUTH_SESSION_TTL_SECONDS must be an integer"},
      {"ttl 300", {{"AUTH_PASSWORD", "pw"}, {"OMBREL_AUTH_SESSION_TTL_SECONDS", "300"}}, "mode password"},
      {"ttl +600 with blanks", {{"AUTH_PASSWORD", "pw"}, {"OMBREL_AUTH_SESSION_TTL_SECONDS", " +600 "}},
       "mode password"},
      {"ttl 2592000", {{"AUTH_PASSWORD", "pw"}, {"OMBREL_AUTH_SESSION_TTL_SECONDS", "2592000"}}, "mode password"},
      {"password mode, public http elsewhere", {{"AUTH_PASSWORD", "pw"}, {"OMBREL_PUBLIC_URL", "http://10.0.0.5"}},
       "OMBREL_PUBLIC_URL must be https, except loopback http for local development"},
      {"public URL with credentials", {{"AUTH_PASSWORD", "pw"}, {"OMBREL_PUBLIC_URL", "https://u:p@x.example"}},
       "OMBREL_PUBLIC_URL must not contain URL credentials"},
      {"base URL as the fallback", {{"AUTH_PASSWORD", "pw"}, {"OMBREL_BASE_URL", "ftp://x.example"}},
       "OMBREL_PUBLIC_URL must be https, except loopback http for local development"},
      {"trusted origins with ftp", {{"AUTH_PASSWORD", "pw"}, {"OMBREL_TRUSTED_ORIGINS", "ftp://files.example"}},
       "OMBREL_TRUSTED_ORIGINS must be https, except loopback http for local development"},
      {"public bind without consent", {{"AUTH_PASSWORD", "pw"}, {"OMBREL_BIND_HOST", "0.0.0.0"}},
       "OMBREL_BIND_HOST=0.0.0.0 is not a loopback address; set OMBREL_ALLOW_PUBLIC_BIND=1 to confirm the service "
       "must be reachable from the network, or leave OMBREL_BIND_HOST unset to keep the loopback default"},
      {"google without client id", without(with(kOidc, {{"OMBREL_OIDC_PROVIDER", "google"}}), "OMBREL_OIDC_CLIENT_ID"),
       "OMBREL_OIDC_CLIENT_ID (or legacy OMBREL_GOOGLE_OIDC_CLIENT_ID) is required"},
      {"hybrid without client secret", without(with(kOidc, {{"AUTH_PASSWORD", "pw"}}), "OMBREL_OIDC_CLIENT_SECRET"),
       "OMBREL_OIDC_CLIENT_SECRET (or legacy OMBREL_GOOGLE_OIDC_CLIENT_SECRET) is required for Google"},
      {"legacy google names",
       {{"OMBREL_PUBLIC_URL", "https://ombrel.example.com"}, {"OMBREL_ALLOWED_EMAILS", "op@example.com"},
        {"OMBREL_SESSION_SECRET", kSecret}, {"OMBREL_GOOGLE_OIDC_CLIENT_ID", "c"},
        {"OMBREL_GOOGLE_OIDC_CLIENT_SECRET", "s"}},
       "mode google"},
      {"http issuer elsewhere", with(kOidc, {{"OMBREL_OIDC_ISSUER", "http://idp.example.com"}}),
       "configured OIDC issuer must be https, except loopback http for local development"},
      {"issuer not a URL", with(kOidc, {{"OMBREL_OIDC_ISSUER", "idp"}}), "configured OIDC issuer must be a valid URL"},
      {"no allowed emails", without(kOidc, "OMBREL_ALLOWED_EMAILS"), "OMBREL_ALLOWED_EMAILS is required"},
      {"only unusable emails", with(kOidc, {{"OMBREL_ALLOWED_EMAILS", "nobody, ,a b@c"}}),
       "OMBREL_ALLOWED_EMAILS must include at least one email"},
      {"no session secret", without(kOidc, "OMBREL_SESSION_SECRET"), "OMBREL_SESSION_SECRET is required"},
      {"short session secret", with(kOidc, {{"OMBREL_SESSION_SECRET", kSecret.substr(1)}}),
       "OMBREL_SESSION_SECRET must be at least 32 bytes"},
      {"self-hosted with legacy scopes", with(self_hosted, {{"OMBREL_GOOGLE_OIDC_SCOPES", "openid"}}),
       "self-hosted OIDC public client must not configure a client secret or legacy Google provider variables"},
      {"self-hosted with a client secret", with(self_hosted, {{"OMBREL_OIDC_CLIENT_SECRET", "s"}}),
       "self-hosted OIDC public client must not configure a client secret or legacy Google provider variables"},
      {"self-hosted without issuer", without(self_hosted, "OMBREL_OIDC_ISSUER"), "OMBREL_OIDC_ISSUER is required"},
      {"self-hosted without client id", without(self_hosted, "OMBREL_OIDC_CLIENT_ID"),
       "OMBREL_OIDC_CLIENT_ID is required"},
      {"dev bypass", {{"OMBREL_AUTH_DEV_BYPASS", "1"}}, "mode dev-bypass"},
      {"dev bypass in words", {{"OMBREL_AUTH_DEV_BYPASS", " Yes "}}, "mode dev-bypass"},
      {"dev bypass off", {{"OMBREL_AUTH_DEV_BYPASS", "off"}, {"AUTH_PASSWORD", "pw"}}, "mode password"},
      // A switch that weakens security is never guessed: empty is off, an
      // unknown word refuses the start.
      {"dev bypass empty", {{"OMBREL_AUTH_DEV_BYPASS", ""}, {"AUTH_PASSWORD", "pw"}}, "mode password"},
      {"dev bypass typo", {{"OMBREL_AUTH_DEV_BYPASS", "ture"}},
       "OMBREL_AUTH_DEV_BYPASS must be 1, true, yes or on to turn it on, or 0, false, no, off or unset to leave it "
       "off"},
      {"dev bypass on https localhost", {{"OMBREL_AUTH_DEV_BYPASS", "1"}, {"OMBREL_PUBLIC_URL", "https://localhost"}},
       "mode dev-bypass"},
      {"dev bypass on a private address", {{"OMBREL_AUTH_DEV_BYPASS", "1"}, {"OMBREL_PUBLIC_URL", "http://10.1.2.3"}},
       "OMBREL_AUTH_DEV_BYPASS=1 is allowed only with a loopback public URL"},
      {"dev bypass with an ftp URL", {{"OMBREL_AUTH_DEV_BYPASS", "1"}, {"OMBREL_PUBLIC_URL", "ftp://localhost"}},
       "OMBREL_PUBLIC_URL must have a valid origin"},
      {"dev bypass on a public bind", {{"OMBREL_AUTH_DEV_BYPASS", "1"}, {"OMBREL_BIND_HOST", "0.0.0.0"},
                                       {"OMBREL_ALLOW_PUBLIC_BIND", "1"}},
       "OMBREL_AUTH_DEV_BYPASS=1 accepts every caller without a session, so it may only listen on a loopback "
       "address; refusing OMBREL_BIND_HOST=0.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.env), c.expected);
  }
}

TEST(AuthConfig, PasswordModeDefaults) {
  AuthEnv env;
  env.env.set("AUTH_PASSWORD", "pw");
  auto config = build_auth_config(kPort, env.places());
  ASSERT_TRUE(config) << config.error().text();
  // The port actually served, so the browser's origin is a trusted one.
  EXPECT_EQ(config->public_url, "http://localhost:18080");
  EXPECT_TRUE(config->trusted_origins.contains("http://localhost:18080"));
  EXPECT_EQ(config->allowed_emails, (std::set<std::string, std::less<>>{"operator"}));
  EXPECT_EQ(config->bind_host, "127.0.0.1");
  EXPECT_EQ(config->operator_password, "pw");
  EXPECT_EQ(config->session_ttl_seconds, 43200);
  EXPECT_EQ(config->oidc_scopes, "openid email profile");
  EXPECT_FALSE(config->oidc_client_secret);
  const fs::path secret_file = fs::path(env.data_dir()) / "session.secret";
  EXPECT_EQ(config->session_secret.size(), 32u);
  EXPECT_EQ(permission_bits(secret_file), 0600u);
  EXPECT_EQ(permission_bits(env.data_dir()), 0700u);
  EXPECT_EQ(config->auth_log_path, env.log_path());

  // A second start reuses the secret.
  auto again = build_auth_config(kPort, env.places());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->session_secret, config->session_secret);
}

TEST(AuthConfig, OperatorCredentialsFromBasicCredentials) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string user;
    std::string password;
  };
  const Case cases[] = {
      {{{"AUTH_BASIC_CREDENTIALS", "admin:pa:ss"}}, "admin", "pa:ss"},
      {{{"AUTH_BASIC_CREDENTIALS", ":secret"}}, "operator", "secret"},
      {{{"AUTH_BASIC_CREDENTIALS", " :secret"}, {"AUTH_OPERATOR_USERNAME", "boss"}}, "boss", "secret"},
      {{{"AUTH_BASIC_CREDENTIALS", "admin:x"}, {"AUTH_OPERATOR_USERNAME", "boss"}}, "admin", "x"},
      {{{"AUTH_BASIC_CREDENTIALS", "just-a-password"}, {"AUTH_PASSWORD", "ignored"}}, "operator", "just-a-password"},
  };
  for (const Case& c : cases) {
    AuthEnv env;
    for (const auto& [k, v] : c.env) env.env.set(k, v);
    auto config = build_auth_config(kPort, env.places());
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_EQ(config->operator_username, c.user);
    EXPECT_EQ(config->operator_password, c.password);
    EXPECT_EQ(config->allowed_emails.count(c.user), 1u) << "the user name as written";
  }
}

TEST(AuthConfig, OidcAndBypassSettings) {
  {
    AuthEnv env;
    for (const auto& [k, v] : with(kOidc, {{"OMBREL_ALLOWED_EMAILS", "nope, Mixed@Example.COM ,"},
                                           {"OMBREL_AUTH_SESSION_TTL_SECONDS", "600"},
                                           {"OMBREL_TRUSTED_ORIGINS", ", https://App.Example.com:443/x ,,"}})) {
      env.env.set(k, v);
    }
    auto config = build_auth_config(kPort, env.places());
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_EQ(config->mode, AuthMode::Google);
    EXPECT_EQ(config->oidc_issuer, kGoogleIssuer);
    EXPECT_EQ(config->allowed_emails, (std::set<std::string, std::less<>>{"mixed@example.com"}));
    EXPECT_EQ(config->session_ttl_seconds, 600);
    EXPECT_FALSE(config->operator_password) << "Google mode has no operator password";
    EXPECT_TRUE(config->trusted_origins.contains("https://app.example.com"));
    EXPECT_TRUE(config->trusted_origins.contains("https://ombrel.example.com"));
    EXPECT_FALSE(fs::exists(fs::path(env.data_dir()) / "session.secret")) << "no secret file in the OIDC modes";
  }
  {
    AuthEnv env;
    env.env.set("OMBREL_AUTH_DEV_BYPASS", "1");
    env.env.set("OMBREL_AUTH_SESSION_TTL_SECONDS", "600");
    env.env.set("OMBREL_SESSION_SECRET", kSecret);
    env.env.set("AUTH_PASSWORD", "pw");
    env.env.set("OMBREL_AUTH_MODE", "nonsense");
    env.env.set("OMBREL_ALLOWED_EMAILS", "a@b.c");
    auto config = build_auth_config(kPort, env.places());
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_EQ(config->public_url, "http://localhost:1421");
    EXPECT_EQ(config->session_ttl_seconds, 43200);
    EXPECT_TRUE(config->session_secret.empty());
    EXPECT_FALSE(config->operator_password);
    EXPECT_TRUE(config->allowed_emails.empty());
  }
  {
    // Sixteen two-byte characters are 32 bytes.
    AuthEnv env;
    std::string secret;
    for (int i = 0; i < 16; ++i) secret += "\xC3\xA9";
    for (const auto& [k, v] : with(kOidc, {{"OMBREL_SESSION_SECRET", secret}})) env.env.set(k, v);
    EXPECT_TRUE(build_auth_config(kPort, env.places()));
  }
}

TEST(AuthConfig, NormalizeEmail) {
  EXPECT_EQ(normalize_email("  Op@Example.COM\t"), "op@example.com");
  EXPECT_EQ(normalize_email("\xC3\x89t\xC3\xA9@x.example"), "\xC3\x89t\xC3\xA9@x.example") << "only ASCII folds";
  EXPECT_FALSE(normalize_email("no-at-sign"));
  EXPECT_FALSE(normalize_email("a b@example.com"));
  EXPECT_FALSE(normalize_email("a\xE2\x80\x83" "b@example.com")) << "an inner Unicode space";
  EXPECT_FALSE(normalize_email("   "));
}

TEST(AuthConfig, AuditLogPathFollowsTheAgentHome) {
  AuthEnv env;
  env.env.unset("OMBREL_AUTH_AUDIT_LOG");
  EXPECT_EQ(auth_audit_log_path(env.places()), fs::path(env.dir.path() / "home" / ".tovrin" / "logs" / "ombrel-auth.log"));
  env.env.set("TOVRIN_HOME", "/srv/agent");
  EXPECT_EQ(auth_audit_log_path(env.places()), fs::path("/srv/agent/logs/ombrel-auth.log"));
  env.env.set("OMBREL_AUTH_AUDIT_LOG", "  /var/log/x.log ");
  EXPECT_EQ(auth_audit_log_path(env.places()), fs::path("/var/log/x.log"));
}

// ---- private credential files -------------------------------------------

TEST(CredentialFiles, OperatorPasswordIsGeneratedOnceAndReadBack) {
  AuthEnv env;
  env.env.unset("OMBREL_DATA_DIR");
  auto first = load_operator_password(env.places(), "alice");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->size(), 24u);
  EXPECT_EQ(first->find_first_of("+/="), std::string::npos);
  const fs::path file = env.dir.path() / "home" / ".tovrin" / "ombrel" / "operator-credentials.txt";
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "# Ombrel Operator Credentials\nusername=alice\npassword=" + *first + "\n");
  EXPECT_EQ(permission_bits(file), 0600u);
  EXPECT_EQ(permission_bits(file.parent_path()), 0700u);
  // A different user name keeps the password; the file is not rewritten.
  EXPECT_EQ(load_operator_password(env.places(), "bob"), *first);
  std::ifstream again(file);
  std::string unchanged((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
  EXPECT_EQ(unchanged, text);
}

TEST(CredentialFiles, PasswordLineRules) {
  struct Case {
    std::string text;
    std::optional<std::string> password;
  };
  const Case cases[] = {
      {"# Ombrel Operator Credentials\nusername=x\npassword=  s3cret \r\n", "s3cret"},
      {"password=   \nadmin: fallback \n", "fallback"},
      {"# note: not this\npassword=real\n", "real"},
      {"username=only\n", std::nullopt},
      {"\n\n   \n", std::nullopt},
      {"name:\npassword=\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(password_from_credentials_text(c.text), c.password);
  }
}

TEST(CredentialFiles, UnusableFilesAreReplaced) {
  AuthEnv env;
  env.dir.write("data/operator-credentials.txt", "username=only\n");
  auto password = load_operator_password(env.places(), "operator");
  ASSERT_TRUE(password);
  EXPECT_EQ(password->size(), 24u);

  env.dir.write("data/session.secret", std::string(31, 'x'));
  auto secret = load_session_secret(env.places());
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 32u);
  EXPECT_NE(*secret, std::string(31, 'x'));

  const std::string long_secret(64, 'k');
  env.dir.write("data/session.secret", long_secret);
  EXPECT_EQ(load_session_secret(env.places()), long_secret) << "a longer file is used whole";
}

TEST(CredentialFiles, ReadableByOthersIsTightenedAndStillUsed) {
  AuthEnv env;
  const fs::path file = env.dir.write("data/operator-credentials.txt", "password=kept\n");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_EQ(load_operator_password(env.places(), "operator"), "kept");
  EXPECT_EQ(permission_bits(file), 0600u);
}

TEST(CredentialFiles, ExistingFilesThatCannotBeReadRefuseTheStartAndStayAsTheyWere) {
  // Each one may be the operator's own: generating a new file over it would
  // destroy it.
  struct Case {
    std::string name;
    std::function<void(AuthEnv&, const fs::path&)> plant;
    std::string reason;
  };
  const Case cases[] = {
      {"over the size cap",
       [](AuthEnv&, const fs::path& file) { std::ofstream(file) << "password=big\n" << std::string(70 * 1024, '#'); },
       "larger than 65536 bytes"},
      {"a symbolic link",
       [](AuthEnv& env, const fs::path& file) {
         fs::create_symlink(env.dir.write("elsewhere/target.txt", std::string(40, 's')), file);
       },
       "it is a symbolic link"},
      {"a folder", [](AuthEnv&, const fs::path& file) { fs::create_directory(file); }, "not a regular file"},
  };
  for (const Case& c : cases) {
    for (const std::string_view name : {"operator-credentials.txt", "session.secret"}) {
      SCOPED_TRACE(c.name + " " + std::string(name));
      AuthEnv env;
      env.dir.mkdir("data");
      const fs::path file = fs::path(env.data_dir()) / name;
      c.plant(env, file);
      const auto before = fs::symlink_status(file).type();
      const std::uintmax_t size_before = fs::is_regular_file(fs::symlink_status(file)) ? fs::file_size(file) : 0;
      auto got = name == "session.secret" ? load_session_secret(env.places())
                                          : load_operator_password(env.places(), "operator");
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, "cannot use the existing " + file.string() + " (" + c.reason +
                                         "); refusing to generate a new one over it");
      EXPECT_EQ(fs::symlink_status(file).type(), before);
      if (size_before > 0) EXPECT_EQ(fs::file_size(file), size_before);
    }
  }
  // The refusal reaches start-up as a configuration error naming the file.
  AuthEnv env;
  env.dir.write("data/session.secret", std::string(70 * 1024, 'x'));
  env.env.set("AUTH_PASSWORD", "pw");
  auto refused = build_auth_config(kPort, env.places());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find(env.data_dir() + "/session.secret"), std::string::npos)
      << refused.error().text();
}

TEST(CredentialFiles, SecretFromTheEnvironment) {
  AuthEnv env;
  env.dir.write("data/session.secret", std::string(40, 'f'));
  env.env.set("OMBREL_SESSION_SECRET", std::string(31, 'e'));
  auto refused = load_session_secret(env.places());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "OMBREL_SESSION_SECRET must be at least 32 bytes");
  env.env.set("OMBREL_SESSION_SECRET", "  " + std::string(32, 'e') + "  ");
  EXPECT_EQ(load_session_secret(env.places()), std::string(32, 'e'));
}

TEST(CredentialFiles, WiderFolderIsNarrowedOnWrite) {
  AuthEnv env;
  const fs::path data = env.dir.mkdir("data");
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  env.dir.write("data/session.secret", std::string(32, 'a'));
  ASSERT_TRUE(load_session_secret(env.places()));
  EXPECT_EQ(permission_bits(data), 0755u) << "reading alone leaves the folder";
  fs::remove(data / "session.secret");
  ASSERT_TRUE(load_session_secret(env.places()));
  EXPECT_EQ(permission_bits(data), 0700u);
}

TEST(CredentialFiles, UnwritableFolderRefusesTheStart) {
  AuthEnv env;
  env.dir.write("data", "a file where the folder should be");
  env.env.set("AUTH_PASSWORD", "pw");
  auto with_password = build_auth_config(kPort, env.places());
  ASSERT_FALSE(with_password);
  EXPECT_TRUE(with_password.error().text().starts_with("failed to create " + env.data_dir() + ": "))
      << with_password.error().text();
}

}  // namespace
}  // namespace ombrel::auth
