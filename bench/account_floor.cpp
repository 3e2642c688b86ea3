// A floor for the relayed GET /api/notes of bench/account_gate.sh: two small
// blocking programs (threads, blocking sockets, no runtime) that do the least
// a relayed request obliges, so the real pair's figure can be read against
// what any implementation would have to spend on this machine.
//
//   bench_account_floor owner SOCKET KEY_BASE64 NOTES [LEDGER_FILE]
//   bench_account_floor account PORT SOCKET KEY_BASE64 SESSION_SECRET
//   bench_account_floor cookie SESSION_SECRET     (prints a session cookie)
//
// What each relayed request costs here, and nothing more:
//  account (HTTP/1.1 keep-alive, one thread per client connection):
//   - parse the request line and headers, find the session cookie;
//   - the gate before the permit: the local-route test, the contract match
//     (brokers::match_contract_route), the signed session cookie
//     (auth::verify_session_cookie), the identity binding and its capability;
//   - one of 8 permits taken without waiting; none free: 429 JSON at once;
//   - a new Unix-socket connection, send and receive time-outs (standing in
//     for the exchange's deadlines), SO_PEERCRED against the owner's uid;
//   - the challenge: decoded (records::Challenge codec), version, 32-byte
//     nonce, clock window, MAC over its tuple;
//   - the signed request: fresh UUID, the tuple, its MAC, the compact body;
//   - the start, data and end frames: decoded and checked, MACs included
//     (brokers::ResponseFrameChecker), the payload Base64-decoded;
//   - the permit released after the end frame, then the body parsed and
//     sanitised once for display (redaction::sanitize_json_text_for_display),
//     answered 200 application/json with Cache-Control no-store.
//  owner (a pool of 8 accepting threads: the per-peer limit):
//   - accept, SO_PEERCRED against the allowed uid, a send and a receive
//     time-out (standing in for the 5-second handshake);
//   - the challenge: 32 random bytes, Base64, clock, tuple MAC, compact body;
//   - the request frame: decoded (records::WireRequest codec), version, UUID,
//     clock window, MAC over its tuple with the challenge sent;
//   - authorisation: identity, principal, the relayed route match
//     (brokers::match_relayed_route), capability; body budget and decoding;
//     the method;
//   - the handler: the notes listing (tasks::notes_listing_text) under a
//     shared lock of the note table;
//   - the framing's redaction (sanitize_json_text_for_display) and the start,
//     data and end frames (brokers::ResponseFrameEncoder), written at once.
// Left out, being none of what the relay obliges: the security ledger's
// record of each relayed request (ours, for safety; LEDGER_FILE adds a plain
// appended line per relay, flushed with fdatasync in batches by one writer
// thread, without our ledger's hash chain), the activity log, request
// metrics, the reply boundary's second pass, the owner's router dispatch and
// the relayed request's in-process HTTP form, an asynchronous runtime and its
// timers, the whole-response deadline beyond the per-read time-outs, and
// every route other than GET /api/notes (other local routes answer 404).
// Both sides hold one shared key set up once per thread for their MACs.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "auth/sessions/session.hpp"
#include "brokers/protocol.hpp"
#include "brokers/relayed_route.hpp"
#include "brokers/contract/route_match.hpp"
#include "core/text/base64_append.hpp"
#include "core/crypto/crypto.hpp"
#include "core/text/encoding.hpp"
#include "core/crypto/hmac_stream.hpp"
#include "core/time/time.hpp"
#include "json/codec.hpp"
#include "json/writer.hpp"
#include "records/activity.hpp"
#include "records/broker.hpp"
#include "redaction/json_redaction.hpp"
#include "tasks/notes.hpp"

namespace {

using namespace ombrel;

// The bench's broker files: one identity bound to the owner's principal.
constexpr std::string_view kIdentity = "password:password:operator";
constexpr std::string_view kPrincipal = "owner";
constexpr std::string_view kCapability = "account.interface.read";
constexpr int kPermits = 8;       // the account file's max_concurrency
constexpr int kOwnerThreads = 8;  // the owner file's per_peer_concurrency
constexpr std::size_t kResponseLimit = 8'388'608;
constexpr std::size_t kMaxResponseFrames = 1'024;

struct Binding {
  std::string principal;
  std::unordered_set<std::string> capabilities;
};
using Identities = std::unordered_map<std::string, Binding>;

Identities bench_identities() {
  return {{std::string(kIdentity), Binding{std::string(kPrincipal), {std::string(kCapability)}}}};
}

std::int64_t unix_now() { return auth::unix_seconds(std::chrono::system_clock::now()); }

bool fresh(std::int64_t timestamp) {
  const std::int64_t d = unix_now() - timestamp;
  return d >= -brokers::kClockWindowSeconds && d <= brokers::kClockWindowSeconds;
}

std::string mac_text(core::HmacSha256& mac, std::string_view tuple) {
  mac.update(tuple);
  return core::base64_encode(core::digest_bytes(mac.finish()));
}

bool mac_matches(core::HmacSha256& mac, std::string_view tuple, std::string_view given) {
  auto decoded = core::base64_decode(given);
  if (!decoded) return false;
  mac.update(tuple);
  return core::constant_time_equals(*decoded, core::digest_bytes(mac.finish()));
}

std::string challenge_tuple(std::string_view challenge, std::int64_t timestamp) {
  std::string t = "[";
  json::append_quoted(t, records::kBrokerChallengeLabel);
  t += ",2,";
  json::append_quoted(t, challenge);
  t += ',';
  t += std::to_string(timestamp);
  t += ']';
  return t;
}

std::string request_tuple(const records::WireRequest& r, std::string_view challenge) {
  std::string t = "[";
  json::append_quoted(t, records::kBrokerRequestLabel);
  t += ',';
  json::append_quoted(t, challenge);
  t += ",2,";
  json::append_quoted(t, r.request_id);
  t += ',';
  t += std::to_string(r.timestamp);
  for (std::string_view s :
       {std::string_view(r.identity), std::string_view(r.principal), std::string_view(r.capability),
        std::string_view(r.method), std::string_view(r.path), std::string_view(r.body_base64)}) {
    t += ',';
    json::append_quoted(t, s);
  }
  t += ']';
  return t;
}

void append_length(std::string& out, std::size_t n) {
  const char b[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
  out.append(b, 4);
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void set_timeouts(int fd, int send_seconds, int receive_seconds) {
  timeval s{send_seconds, 0};
  timeval r{receive_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
}

bool peer_uid_is(int fd, uid_t uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == uid;
}

// Frames off one connection: whatever arrives is kept, so frames written at
// once are read with one receive. A body stays valid until the next call.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd), buf_(16'384) {}

  std::optional<std::string_view> next(std::size_t max) {
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
    }
    if (!fill(4)) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(buf_.data());
    const std::size_t n = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
    if (n == 0 || n > max) return std::nullopt;
    if (!fill(4 + n)) return std::nullopt;
    pos_ = 4 + n;
    return std::string_view(buf_.data() + 4, n);
  }

 private:
  bool fill(std::size_t need) {
    if (buf_.size() < need) buf_.resize(need);
    while (len_ < need) {
      const ssize_t n = ::recv(fd_, buf_.data() + len_, buf_.size() - len_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      len_ += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_;
  std::vector<char> buf_;
  std::size_t len_ = 0;
  std::size_t pos_ = 0;
};

// --- owner -------------------------------------------------------------------

// One appended line per relay, flushed by one writer in batches.
class Ledger {
 public:
  explicit Ledger(const char* path) : fd_(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {
    if (fd_ < 0) std::perror("ledger"), std::exit(1);
    std::thread([this] { run(); }).detach();
  }
  void append(std::string line) {
    std::lock_guard lock(mutex_);
    pending_ += line;
    ready_.notify_one();
  }

 private:
  void run() {
    std::string batch;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !pending_.empty(); });
        batch.swap(pending_);
      }
      if (::write(fd_, batch.data(), batch.size()) < 0 || ::fdatasync(fd_) != 0) std::perror("ledger write");
      batch.clear();
    }
  }

  int fd_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::string pending_;
};

struct Owner {
  std::string key;
  uid_t allowed_uid = ::getuid();
  Identities identities = bench_identities();
  std::shared_mutex notes_lock;
  records::NoteMap notes;
  Ledger* ledger = nullptr;
};

// Per thread: the key set up once for every MAC and frame.
struct OwnerWorker {
  Owner& owner;
  core::HmacSha256 mac{owner.key};
  brokers::ResponseFrameEncoder frames{owner.key};
};

std::optional<std::string> send_challenge(int fd, OwnerWorker& w) {
  std::array<unsigned char, brokers::kNonceBytes> nonce{};
  if (!core::try_random_bytes(nonce)) return std::nullopt;
  std::string challenge = core::base64_encode({reinterpret_cast<const char*>(nonce.data()), nonce.size()});
  const std::int64_t now = unix_now();
  std::string body = "{\"version\":2,\"challenge\":\"" + challenge + "\",\"timestamp\":" + std::to_string(now) +
                     ",\"mac\":\"" + mac_text(w.mac, challenge_tuple(challenge, now)) + "\"}";
  std::string frame;
  append_length(frame, body.size());
  frame += body;
  if (!send_all(fd, frame)) return std::nullopt;
  return challenge;
}

// The request's protocol checks and authorisation; its contract row.
const brokers::AccountContractRoute* admit(const records::WireRequest& r, std::string_view challenge, OwnerWorker& w,
                                           std::string& body) {
  if (r.version != records::kBrokerProtocolVersion || !core::is_uuid_text(r.request_id) || !fresh(r.timestamp)) {
    return nullptr;
  }
  if (!mac_matches(w.mac, request_tuple(r, challenge), r.mac)) return nullptr;
  auto found = w.owner.identities.find(r.identity);
  if (found == w.owner.identities.end() || r.principal != kPrincipal || r.principal != found->second.principal) {
    return nullptr;
  }
  const auto* route = brokers::match_relayed_route(r.method, r.path);
  if (!route || r.capability != route->capability || !found->second.capabilities.contains(r.capability)) {
    return nullptr;
  }
  const std::size_t budget = brokers::request_body_budget(route->method, route->path);
  if (r.body_base64.size() > brokers::base64_text_allowance(budget)) return nullptr;
  if (!core::base64_decode_append(body, r.body_base64) || body.size() > budget) return nullptr;
  if (r.method != "GET" && r.method != "POST" && r.method != "PUT" && r.method != "PATCH" && r.method != "DELETE") {
    return nullptr;
  }
  return route;
}

std::string ledger_line(const records::WireRequest& r) {
  std::string line = "{\"time\":";
  json::append_quoted(line, core::format_rfc3339(core::DateTime::from_time_point(std::chrono::system_clock::now())));
  line += ",\"actor\":";
  json::append_quoted(line, "broker:" + r.principal);
  line += ",\"identity\":";
  json::append_quoted(line, r.identity);
  line += ",\"target\":";
  json::append_quoted(line, r.method + " " + r.path);
  line += ",\"result\":\"200\"}\n";
  return line;
}

// One connection, one relayed request; nothing is sent on a failure.
void serve_owner_connection(int fd, OwnerWorker& w) {
  if (!peer_uid_is(fd, w.owner.allowed_uid)) return;
  set_timeouts(fd, 5, 5);
  auto challenge = send_challenge(fd, w);
  if (!challenge) return;
  FrameReader reader(fd);
  auto frame = reader.next(brokers::kWireRequestMaxBytes);
  if (!frame) return;
  auto request = json::from_text<records::WireRequest>(*frame);
  if (!request) return;
  std::string request_body;
  if (!admit(*request, *challenge, w, request_body)) return;

  std::string listing;
  {
    std::shared_lock lock(w.owner.notes_lock);
    listing = tasks::notes_listing_text(w.owner.notes);
  }
  auto payload = redaction::sanitize_json_text_for_display(listing);
  if (!payload || payload->size() > kResponseLimit) return;
  std::string out;
  std::uint64_t sequence = 0;
  w.frames.append(out, {request->request_id, sequence++, records::kFrameStart, 200, "application/json", {}});
  for (std::size_t at = 0; at < payload->size(); at += brokers::kResponseChunkBytes) {
    std::string_view chunk = std::string_view(*payload).substr(at, brokers::kResponseChunkBytes);
    w.frames.append(out, {request->request_id, sequence++, records::kFrameData, std::nullopt, std::nullopt, chunk});
  }
  w.frames.append(out, {request->request_id, sequence, records::kFrameEnd, std::nullopt, std::nullopt, {}});
  if (!send_all(fd, out)) return;
  if (w.owner.ledger) w.owner.ledger->append(ledger_line(*request));
}

void fill_notes(records::NoteMap& notes, int count) {
  const auto now = std::chrono::system_clock::now();
  for (int i = 1; i <= count; ++i) {
    records::Note n;
    n.id = core::uuid_v4();
    n.title = "bench note " + std::to_string(i);
    n.content = "what the bench wrote into note " + std::to_string(i);
    n.created_at = n.updated_at = core::DateTime::from_time_point(now + std::chrono::milliseconds(i));
    notes.emplace(n.id, std::move(n));
  }
}

int listen_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(fd, 128) != 0) {
    return -1;
  }
  return fd;
}

int run_owner(const std::string& socket_path, const std::string& key, int notes, const char* ledger_path) {
  Owner owner;
  owner.key = key;
  fill_notes(owner.notes, notes);
  std::optional<Ledger> ledger;
  if (ledger_path) owner.ledger = &ledger.emplace(ledger_path);
  const int listener = listen_unix(socket_path);
  if (listener < 0) return std::perror("owner socket"), 1;
  std::vector<std::thread> threads;
  for (int i = 0; i < kOwnerThreads; ++i) {
    threads.emplace_back([&] {
      OwnerWorker w{owner};
      for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serve_owner_connection(fd, w);
        ::close(fd);
      }
    });
  }
  for (auto& t : threads) t.join();
  return 0;
}

// --- account -----------------------------------------------------------------

struct Account {
  std::string key;
  std::string session_secret;
  std::string socket_path;
  uid_t owner_uid = ::getuid();
  Identities identities = bench_identities();
  std::atomic<int> permits{kPermits};
};

struct AccountWorker {
  Account& account;
  core::HmacSha256 mac{account.key};
  brokers::ResponseFrameChecker frames{account.key};
};

struct Relayed {
  std::uint16_t status = 0;
  std::string body;
};

bool connect_owner(int fd, const Account& a) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (a.socket_path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, a.socket_path.c_str(), a.socket_path.size() + 1);
  set_timeouts(fd, 5, 30);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && peer_uid_is(fd, a.owner_uid);
}

std::optional<std::string> read_challenge(FrameReader& reader, AccountWorker& w) {
  auto frame = reader.next(brokers::kChallengeMaxBytes);
  if (!frame) return std::nullopt;
  auto c = json::from_text<records::Challenge>(*frame);
  if (!c || c->version != records::kBrokerProtocolVersion) return std::nullopt;
  auto nonce = core::base64_decode(c->challenge);
  if (!nonce || nonce->size() != brokers::kNonceBytes || !fresh(c->timestamp)) return std::nullopt;
  if (!mac_matches(w.mac, challenge_tuple(c->challenge, c->timestamp), c->mac)) return std::nullopt;
  return std::move(c->challenge);
}

bool send_request(int fd, const records::WireRequest& r) {
  std::string body = "{\"version\":2,\"request_id\":";
  json::append_quoted(body, r.request_id);
  body += ",\"timestamp\":" + std::to_string(r.timestamp);
  const std::pair<std::string_view, std::string_view> members[] = {{",\"identity\":", r.identity},
                                                                   {",\"principal\":", r.principal},
                                                                   {",\"capability\":", r.capability},
                                                                   {",\"method\":", r.method},
                                                                   {",\"path\":", r.path},
                                                                   {",\"body_base64\":", r.body_base64},
                                                                   {",\"mac\":", r.mac}};
  for (const auto& [name, value] : members) {
    body += name;
    json::append_quoted(body, value);
  }
  body += '}';
  std::string frame;
  append_length(frame, body.size());
  frame += body;
  return send_all(fd, frame);
}

// The start frame's head, then the body up to the end frame.
std::optional<Relayed> read_response(FrameReader& reader, AccountWorker& w, std::string_view request_id) {
  auto start_frame = reader.next(brokers::kStartFrameMaxBytes);
  if (!start_frame) return std::nullopt;
  auto start = w.frames.check_view(*start_frame, request_id, 0);
  if (!start || start->type != records::kFrameStart || !start->status || !start->content_type ||
      !start->payload_base64.empty() || *start->status < 100 || *start->status > 999) {
    return std::nullopt;
  }
  std::string type(*start->content_type);
  for (char& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (!type.starts_with("application/json")) return std::nullopt;
  Relayed out{*start->status, {}};
  for (std::uint64_t sequence = 1; sequence <= kMaxResponseFrames; ++sequence) {
    auto frame = reader.next(brokers::kResponseFrameMaxBytes);
    if (!frame) return std::nullopt;
    auto f = w.frames.check_view(*frame, request_id, sequence);
    if (!f || f->status || f->content_type) return std::nullopt;
    if (f->type == records::kFrameEnd) return f->payload_base64.empty() ? std::optional(std::move(out)) : std::nullopt;
    if (f->type != records::kFrameData || !core::base64_decode_append(out.body, f->payload_base64) ||
        out.body.size() > kResponseLimit) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// One relay over a new connection; the permit is given back after the end
// frame (or the failure), before the body is parsed.
std::optional<Relayed> relay(AccountWorker& w, std::string_view method, std::string_view target,
                             std::string_view capability) {
  std::optional<Relayed> result;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect_owner(fd, w.account)) {
    FrameReader reader(fd);
    if (auto challenge = read_challenge(reader, w)) {
      records::WireRequest r;
      r.version = records::kBrokerProtocolVersion;
      r.request_id = core::uuid_v4();
      r.timestamp = std::max<std::int64_t>(unix_now(), 0);
      r.identity = kIdentity;
      r.principal = kPrincipal;
      r.capability = capability;
      r.method = method;
      r.path = target;
      r.mac = mac_text(w.mac, request_tuple(r, *challenge));
      if (send_request(fd, r)) result = read_response(reader, w, r.request_id);
    }
  }
  if (fd >= 0) ::close(fd);
  w.account.permits.fetch_add(1, std::memory_order_release);
  return result;
}

std::string reply(int status, std::string_view reason, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out += reason;
  out += "\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

std::string error_reply(int status, std::string_view reason, std::string_view message) {
  std::string body = "{\"error\":";
  json::append_quoted(body, message);
  body += '}';
  return reply(status, reason, body);
}

// The local routes the gate passes on without a contract lookup (served
// elsewhere; here they answer 404).
bool is_local(std::string_view method, std::string_view path) {
  if (method == "GET") {
    return path == "/api/auth/me" || path == "/api/auth/exposure" || path == "/api/pairing/check-code" ||
           path == "/api/pairing/devices" || path.size() < 4 || !path.starts_with("/api");
  }
  return method == "POST" &&
         (path == "/auth/logout" || path.starts_with("/api/pairing/") || path.ends_with("/mobile-transport-auth"));
}

std::string answer(AccountWorker& w, std::string_view method, std::string_view target,
                   std::optional<std::string_view> cookie) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (is_local(method, path) || path == "/api/account-mode") return error_reply(404, "Not Found", "not found");
  const brokers::Route* route = brokers::match_contract_route(method, target);
  if (!route) return error_reply(404, "Not Found", "route is unavailable in account mode");
  auto session = cookie ? auth::verify_session_cookie(w.account.session_secret, *cookie, unix_now()) : std::nullopt;
  if (!session) return error_reply(401, "Unauthorized", "authentication required");
  auto found = w.account.identities.find(session->provider + ":" + session->sub);
  if (found == w.account.identities.end()) {
    return error_reply(403, "Forbidden", "identity is not configured for account mode");
  }
  if (!found->second.capabilities.contains(route->capability)) {
    return error_reply(403, "Forbidden", "account capability is not granted");
  }
  if (w.account.permits.fetch_sub(1, std::memory_order_acquire) <= 0) {
    w.account.permits.fetch_add(1, std::memory_order_release);
    return error_reply(429, "Too Many Requests", "account broker concurrency limit reached");
  }
  auto relayed = relay(w, method, target, route->capability);
  if (!relayed) return error_reply(502, "Bad Gateway", "account broker unavailable or returned an invalid response");
  auto body = redaction::sanitize_json_text_for_display(relayed->body);
  if (!body) return error_reply(502, "Bad Gateway", "account broker unavailable or returned an invalid response");
  if (relayed->status >= 400) return error_reply(relayed->status, "Error", "account request failed");
  return reply(relayed->status, "OK", *body);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string_view> session_cookie(std::string_view header) {
  while (!header.empty()) {
    const std::size_t end = header.find(';');
    std::string_view pair = header.substr(0, end);
    while (pair.starts_with(' ')) pair.remove_prefix(1);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == auth::kSessionCookie) return pair.substr(eq + 1);
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// One request head (without its blank line): the reply, or nothing to close
// the connection (a malformed head or a body, which this bench never sends).
std::optional<std::string> handle_head(AccountWorker& w, std::string_view head) {
  std::size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
  std::optional<std::string_view> cookie;
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view h = head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
    const std::size_t colon = h.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view value = h.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    if (iequals(h.substr(0, colon), "cookie") && !cookie) cookie = session_cookie(value);
    if ((iequals(h.substr(0, colon), "content-length") && value != "0") ||
        iequals(h.substr(0, colon), "transfer-encoding")) {
      return std::nullopt;
    }
  }
  return answer(w, line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1), cookie);
}

void serve_http_connection(int fd, Account& account) {
  AccountWorker w{account};
  std::string in;
  char chunk[16'384];
  for (;;) {
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > 65'536) return;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      in.append(chunk, static_cast<std::size_t>(n));
    }
    auto out = handle_head(w, std::string_view(in).substr(0, end));
    if (!out || !send_all(fd, *out)) return;
    in.erase(0, end + 4);
  }
}

int run_account(int port, Account& account) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 128) != 0) {
    return std::perror("account port"), 1;
  }
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([fd, &account] {
      serve_http_connection(fd, account);
      ::close(fd);
    }).detach();
  }
}

std::string decode_key(const char* text) {
  auto key = core::base64_decode(text);
  if (!key) std::fprintf(stderr, "bench_account_floor: the key is not Base64\n"), std::exit(2);
  return std::move(*key);
}

int print_cookie(const std::string& secret) {
  auth::SignedSession s;
  s.sub = "password:operator";
  s.provider = "password";
  s.iat = unix_now();
  s.exp = s.iat + 86'400;
  auto cookie = auth::sign_session_cookie(secret, s);
  if (!cookie) return 1;
  std::printf("%s=%s\n", std::string(auth::kSessionCookie).c_str(), cookie->c_str());
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_account_floor owner SOCKET KEY_BASE64 NOTES [LEDGER_FILE]\n"
               "       bench_account_floor account PORT SOCKET KEY_BASE64 SESSION_SECRET\n"
               "       bench_account_floor cookie SESSION_SECRET\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "owner" && (argc == 5 || argc == 6)) {
    return run_owner(argv[2], decode_key(argv[3]), std::atoi(argv[4]), argc == 6 ? argv[5] : nullptr);
  }
  if (mode == "account" && argc == 6) {
    Account account;
    account.socket_path = argv[3];
    account.key = decode_key(argv[4]);
    account.session_secret = argv[5];
    return run_account(std::atoi(argv[2]), account);
  }
  if (mode == "cookie" && argc == 3) return print_cookie(argv[2]);
  return usage();
}
