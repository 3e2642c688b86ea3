#include "brokers/private_tree.hpp"
#include "core/encoding.hpp"
#include "support/server_launcher.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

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

// The owner broker file for a socket in `socket_dir`, admitting this user.
std::string write_owner_file(const PrivateTree& tree, const std::string& socket_dir) {
  const std::string path = tree.path("owner.json");
  std::ofstream(path) << "{\"version\":2,\"socket_path\":\"" << socket_dir << "/b.sock\",\"allowed_peer_uid\":"
                      << ::geteuid() << ",\"socket_group_gid\":" << ::getegid() << ",\"transport_key_base64\":\""
                      << ombrel::core::base64_encode(std::string(32, 'k'))
                      << "\",\"owner_principal\":\"o\",\"identities\":{\"google:1\":{\"principal\":\"o\","
                         "\"capabilities\":[]}}}";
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

  // The allowed peer is admitted; nothing serves relayed requests yet, so
  // the connection is closed without a byte.
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, sock.data(), sock.size());
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  pollfd p{client, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(ombrel::test::kWaitDeadline.count())), 1);
  char byte;
  EXPECT_EQ(::read(client, &byte, 1), 0);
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

}  // namespace
