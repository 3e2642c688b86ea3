#include "brokers/private_tree.hpp"
#include "core/text/encoding.hpp"
#include "support/child_process.hpp"
#include "support/server_launcher.hpp"
#include "support/test_paths.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using ombrel::test::PrivateTree;
using ombrel::test::ServerLauncher;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string kKeyBase64 = ombrel::core::base64_encode(std::string(32, 'k'));

// The owner broker file for a socket in `socket_dir`, admitting this user.
std::string write_owner_file(const PrivateTree& tree, const std::string& socket_dir,
                             const std::string& capabilities = "") {
  const std::string path = tree.path("owner.json");
  std::ofstream(path) << "{\"version\":2,\"socket_path\":\"" << socket_dir << "/b.sock\",\"allowed_peer_uid\":"
                      << ::geteuid() << ",\"socket_group_gid\":" << ::getegid() << ",\"transport_key_base64\":\""
                      << kKeyBase64
                      << "\",\"owner_principal\":\"o\",\"identities\":{\"google:1\":{\"principal\":\"o\","
                         "\"capabilities\":["
                      << capabilities << "]}}}";
  ::chmod(path.c_str(), 0600);
  return path;
}

TEST(OwnerBrokerListener, TheServerOwnsItsSocketUntilAGracefulStop) {
  PrivateTree tree;
  REQUIRE_PRIVATE_TREE(tree);
  const std::string dir = tree.dir("s", 0750);
  ::chown(dir.c_str(), ::geteuid(), ::getegid());
  const std::string sock = dir + "/b.sock";
  const std::string lock = dir + "/.tvo-account-broker.lock";
  const std::string config = write_owner_file(tree, dir);

  ServerLauncher first({{"TVO_OWNER_BROKER_CONFIG", config}});
  ASSERT_TRUE(first.start()) << first.child().err();
  struct stat st{};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(slurp(lock), std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                             std::to_string(st.st_ctim.tv_sec) + ":" + std::to_string(st.st_ctim.tv_nsec) + "\n");

  // The allowed peer is admitted and challenged.
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, sock.data(), sock.size());
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  pollfd p{client, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(ombrel::test::kWaitDeadline).count())), 1);
  char byte;
  EXPECT_EQ(::read(client, &byte, 1), 1);
  ::close(client);

  // A second instance on the same directory is refused while the first runs.
  ServerLauncher second({{"TVO_OWNER_BROKER_CONFIG", config}});
  EXPECT_FALSE(second.start());
  const auto refused = second.child().wait(ombrel::test::kWaitDeadline);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code, 1);
  EXPECT_NE(second.child().err().find(
                "Ombrel account broker configuration is unsafe: socket path is already owned by another broker\n"),
            std::string::npos)
      << second.child().err();
  struct stat still{};
  EXPECT_EQ(::lstat(sock.c_str(), &still), 0) << "the refused instance left the socket alone";
  EXPECT_EQ(still.st_ino, st.st_ino);
  EXPECT_EQ(slurp(lock).empty(), false);

  const auto stopped = first.stop();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->code, 0) << first.child().err();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sock)));
  EXPECT_EQ(slurp(lock), "");
}

// What the fake account client saw of one relayed request.
nlohmann::json relay(const std::string& sock, const nlohmann::json& script) {
  ombrel::test::ChildProcess client(
      "/usr/bin/python3",
      {ombrel::test::source_dir() + "/tests/fakes/broker/fake_client.py", sock, kKeyBase64, script.dump()},
      {{"PYTHONDONTWRITEBYTECODE", "1"}, {"LC_ALL", "C.UTF-8"}});
  const auto status = client.wait(ombrel::test::kWaitDeadline);
  EXPECT_TRUE(status && status->code == 0) << client.err();
  return nlohmann::json::parse(client.out(), nullptr, false);
}

TEST(OwnerBrokerRelay, TheServerAnswersRelayedRequestsThroughItsRouteSet) {
  PrivateTree tree;
  REQUIRE_PRIVATE_TREE(tree);
  const std::string dir = tree.dir("s", 0750);
  ::chown(dir.c_str(), ::geteuid(), ::getegid());
  const std::string sock = dir + "/b.sock";
  const std::string config = write_owner_file(
      tree, dir, R"("account.sessions.read","account.sessions.control","account.approvals.read")");
  ServerLauncher server({{"TVO_OWNER_BROKER_CONFIG", config}});
  ASSERT_TRUE(server.start()) << server.child().err();

  const nlohmann::json request = {{"identity", "google:1"}, {"principal", "o"}};
  auto script = [&](std::string capability, std::string method, std::string path, std::string body = "") {
    nlohmann::json s = request;
    s["capability"] = capability;
    s["method"] = method;
    s["path"] = path;
    s["body"] = body;
    return s;
  };

  const auto created = relay(sock, script("account.sessions.control", "POST", "/api/sessions", R"({"name":"Relayed"})"));
  ASSERT_FALSE(created.contains("error")) << created.dump();
  ASSERT_EQ(created["frames"].size(), 3U) << created.dump();
  EXPECT_EQ(created["frames"][0]["status"], 200);
  EXPECT_EQ(created["frames"][0]["content_type"], "application/json");
  const auto session = nlohmann::json::parse(created["frames"][1]["payload"].get<std::string>());
  EXPECT_EQ(session["name"], "Relayed");

  const auto listed = relay(sock, script("account.sessions.read", "GET", "/api/sessions?limit=5"));
  ASSERT_FALSE(listed.contains("error")) << listed.dump();
  ASSERT_EQ(listed["frames"].size(), 3U) << listed.dump();
  const auto sessions = nlohmann::json::parse(listed["frames"][1]["payload"].get<std::string>());
  ASSERT_TRUE(sessions.is_array());
  bool found = false;
  for (const auto& s : sessions) found = found || s["id"] == session["id"];
  EXPECT_TRUE(found) << sessions.dump();

  auto events = script("account.approvals.read", "GET", "/api/tovrin/approvals/events");
  events["max_frames"] = 2;
  const auto streamed = relay(sock, events);
  ASSERT_FALSE(streamed.contains("error")) << streamed.dump();
  ASSERT_EQ(streamed["frames"].size(), 2U) << streamed.dump();
  EXPECT_EQ(streamed["frames"][0]["status"], 200);
  EXPECT_EQ(streamed["frames"][0]["content_type"], "text/event-stream");
  EXPECT_EQ(streamed["frames"][1]["type"], "data");
  EXPECT_NE(streamed["frames"][1]["payload"].get<std::string>().find("event: approvals"), std::string::npos)
      << streamed.dump();

  // A capability the identity lacks: closed without a frame, and the reason
  // stays with the owner.
  const auto refused = relay(sock, script("account.kanban.read", "GET", "/api/tasks"));
  EXPECT_EQ(refused["error"], "unexpected end of file");
  EXPECT_TRUE(refused["frames"].empty());
  EXPECT_TRUE(server.child().wait_for_stderr("[account-broker] relay ended: access denied", ombrel::test::kWaitDeadline))
      << server.child().err();

  const auto stopped = server.stop();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->code, 0) << server.child().err();
}

}  // namespace
