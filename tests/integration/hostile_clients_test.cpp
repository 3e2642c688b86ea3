// Hostile clients and crashes against the real server binary: each test
// replays one attack and checks that the service still answers /health
// promptly, with its descriptors and memory bounded. Deadlines are scaled
// down by OMBREL_TEST_DURATION_SCALE so the suite runs in seconds.

#include "audit/ledger/ledger_files.hpp"
#include "audit/ledger/record.hpp"
#include "audit/startup.hpp"
#include "support/http_client.hpp"
#include "support/raw_h2.hpp"
#include "support/server_launcher.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

using ombrel::test::HttpClient;
using ombrel::test::HttpResponse;
using ombrel::test::ServerLauncher;
using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// With this scale: idle 3.75 s, request head 1.5 s, body grace 1.5 s, body
// and write timeouts 3 s.
constexpr const char* kScale = "0.05";

std::map<std::string, std::string> scaled_env(std::map<std::string, std::string> extra = {}) {
  extra.emplace("OMBREL_TEST_DURATION_SCALE", kScale);
  return extra;
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

std::size_t resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

// /health answers promptly on a fresh connection (within seconds on a
// loaded machine under the sanitizers; the attacks held it for a minute or
// more).
void expect_health(std::uint16_t port) {
  const auto start = Clock::now();
  HttpClient c("127.0.0.1", port, 5s);
  HttpResponse r = c.get("/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(Clock::now() - start, 3s);
}

// A raw loopback socket, optionally from another loopback source address.
int connect_raw(std::uint16_t port, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (from != nullptr) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Whether the peer has closed (EOF or reset), reading and dropping whatever
// it sent; waits up to `wait`.
bool closed_by_peer(int fd, std::chrono::milliseconds wait, std::string* received = nullptr) {
  const auto until = Clock::now() + wait;
  char buf[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    if (received != nullptr) received->append(buf, static_cast<std::size_t>(n));
  }
}

std::string sign_in(HttpClient& c, ServerLauncher& server, const std::string& origin) {
  HttpResponse login = c.post("/auth/login/password", "username=operator&password=" + server.operator_password(),
                              {{"content-type", "application/x-www-form-urlencoded"}, {"origin", origin}});
  EXPECT_EQ(login.status, 303);
  return login.cookie("ombrel_session");
}

}  // namespace

TEST(HostileClients, ConnectionsClosedBeforeTheirFirstByteEndAtOnce) {
  ServerLauncher server(scaled_env());
  ASSERT_TRUE(server.start()) << server.child().err();
  expect_health(server.port());
  const std::size_t baseline = open_descriptors(server.child().pid());
  for (int wave = 0; wave < 5; ++wave) {
    for (int i = 0; i < 400; ++i) {
      int fd = connect_raw(server.port());
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    expect_health(server.port());
  }
  // Well before the idle timeout the descriptors are back.
  const auto until = Clock::now() + 2s;
  std::size_t now = open_descriptors(server.child().pid());
  while (now > baseline + 10 && Clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    now = open_descriptors(server.child().pid());
  }
  EXPECT_LE(now, baseline + 10) << "connections that ended before a byte still hold descriptors";
}

TEST(HostileClients, TrickledHeadsAndBodiesAreCut) {
  ServerLauncher server(scaled_env());
  ASSERT_TRUE(server.start()) << server.child().err();
  struct Trickler {
    int fd;
    std::string text;  // sent a byte at a time after the prefix
    std::size_t at = 0;
    Clock::duration closed_after{};
    bool closed = false;
  };
  std::vector<Trickler> clients;
  const std::string head = "GET /health HTTP/1.1\r\nhost: localhost\r\nx-padding: " + std::string(200, 'a') + "\r\n\r\n";
  for (int i = 0; i < 20; ++i) clients.push_back({connect_raw(server.port()), head});
  const std::string body_head =
      "POST /auth/login/password HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/x-www-form-urlencoded\r\n"
      "content-length: 50000\r\n\r\n";
  for (int i = 0; i < 20; ++i) {
    int fd = connect_raw(server.port());
    send_text(fd, body_head);
    clients.push_back({fd, std::string(50000, 'x')});
  }
  const auto start = Clock::now();
  while (Clock::now() - start < 4s) {
    bool all_closed = true;
    for (auto& c : clients) {
      if (c.closed) continue;
      if (closed_by_peer(c.fd, 0ms)) {
        c.closed = true;
        c.closed_after = Clock::now() - start;
        continue;
      }
      all_closed = false;
      send_text(c.fd, c.text.substr(c.at++, 1));
    }
    if (all_closed) break;
    std::this_thread::sleep_for(200ms);
  }
  expect_health(server.port());
  for (auto& c : clients) {
    EXPECT_TRUE(c.closed) << "a trickling client kept its connection";
    // The head (1.5 s) and the body (1.5 s and the minimum rate) have total
    // deadlines; the idle (3.75 s) and body (3 s) timeouts would be later.
    EXPECT_LT(c.closed_after, 2800ms);
    ::close(c.fd);
  }
}

TEST(HostileClients, BodiesWaitForAuthenticationAndARoute) {
  ServerLauncher server(scaled_env());
  ASSERT_TRUE(server.start()) << server.child().err();
  const pid_t pid = server.child().pid();
  const std::size_t rss_before = resident_kib(pid);
  // Each declares a body just under the limit and sends a little of it: the
  // answer comes from the head, and nothing is reserved for the body.
  const char* heads[] = {
      ("POST /api/redaction HTTP/1.1\r\nhost: localhost\r\ncontent-type: application/json\r\n"
       "content-length: 2000000\r\n\r\n{\"text\":\""),
      "POST /no/such/route HTTP/1.1\r\nhost: localhost\r\ncontent-length: 2000000\r\n\r\nxxxx",
      "PUT /api/auth/me HTTP/1.1\r\nhost: localhost\r\ncontent-length: 2000000\r\n\r\nxxxx",
  };
  std::vector<int> fds;
  for (int i = 0; i < 300; ++i) {
    int fd = connect_raw(server.port());
    ASSERT_GE(fd, 0);
    send_text(fd, heads[i % 3]);
    fds.push_back(fd);
  }
  for (std::size_t i = 0; i < fds.size(); ++i) {
    std::string received;
    closed_by_peer(fds[i], 3s, &received);
    // Refused from the head (a guarded path refuses before it says which
    // methods it takes); the unknown path goes to the web client's files,
    // which take GET and HEAD only.
    const int expected = i % 3 == 1 ? 405 : 401;
    EXPECT_TRUE(received.starts_with("HTTP/1.1 " + std::to_string(expected))) << received.substr(0, 40);
    EXPECT_NE(received.find("connection: close"), std::string::npos);
  }
  const std::size_t rss_during = resident_kib(pid);
  EXPECT_LT(rss_during, rss_before + 64 * 1024) << "bodies were reserved before authentication";
  expect_health(server.port());
  for (int fd : fds) ::close(fd);
}

TEST(HostileClients, Http2HalfBodiesPingsAndShutWindows) {
  ServerLauncher server(scaled_env());
  ASSERT_TRUE(server.start()) << server.child().err();
  const pid_t pid = server.child().pid();
  const std::size_t rss_before = resident_kib(pid);
  // Half bodies on many streams of several connections, kept company by PINGs.
  std::vector<std::unique_ptr<ombrel::test::RawH2>> clients;
  for (int c = 0; c < 5; ++c) {
    clients.push_back(std::make_unique<ombrel::test::RawH2>(server.port()));
    for (std::uint32_t stream = 1; stream <= 39; stream += 2) {
      clients.back()->request(stream, "POST", "/auth/login/password", 60000, 5000);
    }
  }
  const auto start = Clock::now();
  auto all_reset = [&] {
    for (auto& c : clients) {
      for (std::uint32_t stream = 1; stream <= 39; stream += 2) {
        if (!c->reset(stream)) return false;
      }
    }
    return true;
  };
  while (!all_reset() && Clock::now() - start < 5s) {
    for (auto& c : clients) {
      c->ping();
      c->read_for(20ms);
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(all_reset()) << "PINGs kept half-sent bodies alive";
  // The body grace is 1.5 s (and 5000 bytes earn 0.3 s more); the body
  // timeout (3 s) would be later.
  EXPECT_LT(Clock::now() - start, 2800ms);
  EXPECT_LT(resident_kib(pid), rss_before + 64 * 1024);
  for (auto& c : clients) EXPECT_GT(c->ping_acks(), 0u) << "the connection itself was dropped";

  // A client that opens no window: the reply's head goes out, its body
  // never, and the stream is reset after the (scaled) write timeout.
  ombrel::test::RawH2 shut(server.port(), std::string("\x00\x04\x00\x00\x00\x00", 6));
  shut.request(1, "GET", "/login", std::nullopt, 0, true);
  const auto asked = Clock::now();
  while (!shut.reset(1) && Clock::now() - asked < 6s) {
    shut.ping();
    shut.read_for(200ms);
  }
  EXPECT_TRUE(shut.reset(1)) << "a reply the client never takes held its stream";
  expect_health(server.port());
}

TEST(HostileClients, SignedOutCookieStaysSignedOutAcrossARestart) {
  ServerLauncher server(scaled_env());
  ASSERT_TRUE(server.start()) << server.child().err();
  const std::string origin = "http://localhost:" + std::to_string(server.port());
  HttpClient c("127.0.0.1", server.port());
  const std::string cookie = sign_in(c, server, origin);
  ASSERT_FALSE(cookie.empty());
  HttpResponse me = c.get("/api/auth/me", {{"cookie", cookie}});
  ASSERT_EQ(me.status, 200);
  const std::string csrf = json::parse(me.body)["csrf_token"];
  // The service's own paths and results pass the reply boundary as made.
  HttpResponse json_login =
      c.post("/auth/login/password",
             json({{"password", server.operator_password()}, {"next", "/settings/profile"}}).dump(),
             {{"content-type", "application/json"}, {"origin", origin}});
  EXPECT_EQ(json::parse(json_login.body)["next"], "/settings/profile") << json_login.body;
  HttpResponse redacted = c.post("/api/redaction",
                                 json({{"text", "see /home/op/notes.txt"}, {"path_policy", "none"}}).dump(),
                                 {{"content-type", "application/json"}, {"cookie", cookie}, {"origin", origin},
                                  {"x-ombrel-csrf", csrf}});
  ASSERT_EQ(redacted.status, 200) << redacted.body;
  EXPECT_EQ(json::parse(redacted.body)["value"], "see /home/op/notes.txt");
  EXPECT_EQ(json::parse(redacted.body)["paths_masked"], 0);
  // Another application's cookie with a byte that is not ASCII costs nothing.
  EXPECT_EQ(c.get("/api/auth/me", {{"cookie", "other=caf\xC3\xA9; " + cookie}}).status, 200);

  HttpResponse out = c.post("/auth/logout", "", {{"cookie", cookie}, {"origin", origin}, {"x-ombrel-csrf", csrf}});
  ASSERT_EQ(out.status, 307);
  EXPECT_EQ(c.get("/api/auth/me", {{"cookie", cookie}}).status, 401) << "a signed-out cookie still works";

  ASSERT_TRUE(server.stop().has_value());
  ASSERT_TRUE(server.start()) << server.child().err();
  HttpClient again("127.0.0.1", server.port());
  EXPECT_EQ(again.get("/api/auth/me", {{"cookie", cookie}}).status, 401) << "the revocation did not survive a restart";
  const std::string fresh = sign_in(again, server, origin);
  EXPECT_EQ(again.get("/api/auth/me", {{"cookie", fresh}}).status, 200);
}

TEST(HostileClients, FailuresElsewhereNeverLockTheOperatorOut) {
  ServerLauncher server(scaled_env());
  ASSERT_TRUE(server.start()) << server.child().err();
  const std::uint16_t port = server.port();
  auto attempt = [port](const char* from, const std::string& password) {
    int fd = connect_raw(port, from);
    if (fd < 0) return 0;
    const std::string body = "username=operator&password=" + password;
    send_text(fd, "POST /auth/login/password HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\n"
                  "content-type: application/x-www-form-urlencoded\r\ncontent-length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string received;
    closed_by_peer(fd, 5s, &received);
    ::close(fd);
    return received.size() > 12 ? std::stoi(received.substr(9, 3)) : 0;
  };
  // Sixty failures from twelve other addresses, five each: past the overall
  // brake of fifty.
  std::vector<std::thread> attackers;
  for (int a = 0; a < 12; ++a) {
    attackers.emplace_back([&, a] {
      const std::string from = "127.0.0." + std::to_string(10 + a);
      for (int i = 0; i < 5; ++i) attempt(from.c_str(), "wrong");
    });
  }
  for (auto& t : attackers) t.join();
  EXPECT_EQ(attempt("127.0.0.10", "wrong"), 429) << "a failing address is held back";
  EXPECT_EQ(attempt("127.0.0.1", server.operator_password()), 303) << "the operator was locked out";
  // A page elsewhere cannot post sign-ins in the operator's name.
  HttpClient c("127.0.0.1", port);
  EXPECT_EQ(c.post("/auth/login/password", "password=wrong",
                   {{"content-type", "application/x-www-form-urlencoded"}, {"origin", "https://evil.example"}})
                .status,
            403);
  expect_health(port);
}

TEST(HostileClients, APairedDeviceCannotApproveOrDeny) {
  ServerLauncher server(scaled_env());
  ASSERT_TRUE(server.start()) << server.child().err();
  const std::string origin = "http://localhost:" + std::to_string(server.port());
  const ombrel::test::HeaderList kJson{{"content-type", "application/json"}};
  HttpClient phone("127.0.0.1", server.port());
  HttpClient browser("127.0.0.1", server.port());
  auto initiate = [&](const std::string& name) {
    HttpResponse r = phone.post("/api/pairing/initiate",
                                json({{"client_name", name}, {"verifier", "phone-verifier-0123456789"}}).dump(), kJson);
    EXPECT_EQ(r.status, 200) << r.body;
    json started = json::parse(r.body);
    EXPECT_EQ(started["verification_uri"], "/pair?code=" + started["user_code"].get<std::string>())
        << "the reply boundary cut the service's own path";
    return started;
  };
  json first = initiate("Phone");
  const std::string cookie = sign_in(browser, server, origin);
  const std::string csrf = json::parse(browser.get("/api/auth/me", {{"cookie", cookie}}).body)["csrf_token"];
  const std::string approval = json({{"pairing_id", first["pairing_id"]}, {"user_code", first["user_code"]}}).dump();
  ASSERT_EQ(browser
                .post("/api/pairing/approve", approval,
                      {{"content-type", "application/json"}, {"cookie", cookie}, {"origin", origin},
                       {"x-ombrel-csrf", csrf}})
                .status,
            200);
  HttpResponse delivered = phone.post(
      "/api/pairing/poll", json({{"pairing_id", first["pairing_id"]}, {"verifier", "phone-verifier-0123456789"}}).dump(),
      kJson);
  const std::string token = json::parse(delivered.body)["token"];
  const ombrel::test::HeaderList bearer{{"authorization", "Bearer " + token}, {"content-type", "application/json"}};

  // The device starts another pairing and tries to approve it itself.
  json second = initiate("Accomplice");
  const std::string body = json({{"pairing_id", second["pairing_id"]}, {"user_code", second["user_code"]}}).dump();
  EXPECT_EQ(phone.post("/api/pairing/approve", body, bearer).status, 403);
  EXPECT_EQ(phone.post("/api/pairing/deny", body, bearer).status, 403);
  EXPECT_EQ(phone.post("/api/pairing/revoke", "{\"token\":5}", {{"content-type", "application/json"}, {"cookie", cookie},
                                                              {"origin", origin}, {"x-ombrel-csrf", csrf}})
                .status,
            422)
      << "the revocation body is read like every other";
  // Its own pairing it may still end.
  EXPECT_EQ(json::parse(phone.post("/api/pairing/revoke", "", bearer).body), json({{"revoked", true}}));
  expect_health(server.port());
}

TEST(HostileClients, FifosAndDevicesInPlaceOfFiles) {
  struct Case {
    const char* file;  // under the launcher's tree
    bool refuses;      // the start stops, naming the file
  };
  const Case cases[] = {
      {"data/store.json", true},
      {"home/.tovrin/logs/ombrel-security-audit.jsonl", true},
      {"home/.tovrin/logs/.ombrel-security-audit.jsonl.continuity.json", false},
      {"data/mobile-tokens.json", false},
      {"data/operator-credentials.txt", true},
      {"data/revoked-sessions.json", false},
      {"home/.tovrin/logs/ombrel-auth.log", false},
      {"home/logs/om-activity.log", false},
      {"dist/build-info.json", false},
  };
  for (const Case& c : cases) {
    for (bool fifo : {true, false}) {
      SCOPED_TRACE(std::string(c.file) + (fifo ? " as a FIFO" : " as a link to /dev/zero"));
      ServerLauncher server(scaled_env());
      const fs::path path = server.tree().path() / c.file;
      fs::create_directories(path.parent_path());
      if (fifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      } else {
        fs::create_symlink("/dev/zero", path);
      }
      // A start that hangs on the file fails by the generous deadline.
      const bool started = server.start(60s);
      if (c.refuses) {
        EXPECT_FALSE(started);
        auto status = server.child().wait(60s);
        ASSERT_TRUE(status.has_value()) << "the start hung";
        EXPECT_NE(server.child().err().find(path.string()), std::string::npos) << server.child().err();
        const std::string& err = server.child().err();
        EXPECT_TRUE(err.find("not a regular file") != std::string::npos ||
                    err.find("symbolic link") != std::string::npos)
            << err;
        continue;
      }
      ASSERT_TRUE(started) << server.child().err();
      // Sign-in touches the credentials, the session list and the logs.
      const std::string origin = "http://localhost:" + std::to_string(server.port());
      HttpClient client("127.0.0.1", server.port(), 3s);
      const std::string cookie = sign_in(client, server, origin);
      EXPECT_EQ(client.get("/api/auth/me", {{"cookie", cookie}}).status, 200);
      EXPECT_NE(client.get("/build-info.json").status, 200);
      expect_health(server.port());
      EXPECT_LT(resident_kib(server.child().pid()), 512u * 1024);
    }
  }
}

TEST(HostileClients, TornLedgerTailIsHealedAtStart) {
  ServerLauncher server(scaled_env());
  ASSERT_TRUE(server.start()) << server.child().err();
  const std::string origin = "http://localhost:" + std::to_string(server.port());
  const fs::path log = fs::path(server.home()) / ".tovrin/logs/ombrel-security-audit.jsonl";
  const fs::path manifest = ombrel::audit::continuity_manifest_path(log);
  auto audited_action = [&] {
    HttpClient c("127.0.0.1", server.port());
    const std::string cookie = sign_in(c, server, origin);
    const std::string csrf = json::parse(c.get("/api/auth/me", {{"cookie", cookie}}).body)["csrf_token"];
    EXPECT_EQ(c.post("/auth/logout", "", {{"cookie", cookie}, {"origin", origin}, {"x-ombrel-csrf", csrf}}).status,
              307);
  };
  audited_action();
  audited_action();
  ASSERT_TRUE(server.stop().has_value());
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  const std::string whole = slurp(log);
  const std::string manifest_before = slurp(manifest);
  ASSERT_FALSE(whole.empty());

  // One more audited action, killed half way through writing its line: the
  // line is cut mid-record and the manifest still describes the file before.
  ASSERT_TRUE(server.start()) << server.child().err();
  audited_action();
  ASSERT_TRUE(server.stop().has_value());
  const std::string grown = slurp(log);
  ASSERT_GT(grown.size(), whole.size() + 10);
  const std::string torn = grown.substr(whole.size(), (grown.size() - whole.size()) / 2);
  {
    std::ofstream(log, std::ios::binary | std::ios::trunc) << whole << torn;
    std::ofstream(manifest, std::ios::binary | std::ios::trunc) << manifest_before;
  }

  ASSERT_TRUE(server.start()) << "a torn tail stops every start: " << server.child().err();
  expect_health(server.port());
  ASSERT_TRUE(server.stop().has_value());
  auto records = ombrel::audit::read_retained_audit_records(log, ombrel::audit::kAuditMaxFiles,
                                                            ombrel::audit::kAuditBytesPerFile);
  ASSERT_TRUE(records) << records.error().text();
  EXPECT_TRUE(ombrel::audit::verify_audit_chain(*records));
  EXPECT_TRUE(slurp(log).starts_with(whole));
  const auto heal = std::find_if(records->begin(), records->end(), [](const ombrel::audit::AuditRecord& r) {
    return r.action == "audit.continuity_self_heal";
  });
  ASSERT_NE(heal, records->end());
  EXPECT_EQ(heal->after_digest, *ombrel::audit::audit_metadata_digest(
                                    json{{"reason", std::string(ombrel::audit::kTornTailReason)},
                                         {"bytes_cut", torn.size()},
                                         {"cut_sha256", ombrel::audit::sha256_hex(torn)}}));
  EXPECT_NE(server.child().err().find("cut back to its last whole line"), std::string::npos) << server.child().err();
}
