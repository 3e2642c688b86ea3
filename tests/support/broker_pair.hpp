#pragma once

// Two real ombrel-server processes joined by one owner broker socket: an
// owner-mode instance that serves relayed requests, and an account-mode
// instance that relays to it. Each has its own HOME, data folder and loopback
// port (a ServerLauncher each) and its own operator with a generated password.
//
// The constructor writes both broker files, 0600, into a private folder whose
// ancestors the socket-directory walk accepts (see private_tree.hpp), with
// the socket in its own 0700 directory of the service's group:
//   - the owner file (TVO_OWNER_BROKER_CONFIG of the owner instance): this
//     user as the allowed peer, the options' identity mapped to `principal`
//     with `owner_capabilities`;
//   - the account file (TVO_ACCOUNT_BROKER_CONFIG of the account instance):
//     this user as the owner uid, the same socket and transport key, the
//     identity bound to `principal` with `account_capabilities`.
// The default identity is the account instance's own operator after a
// password sign-in (provider "password", subject "password:operator"), so a
// signed-in operator of the account instance is a bound caller.
//
// Use:
//   ombrel::test::BrokerPair pair;                 // or BrokerPair(options)
//   REQUIRE_BROKER_PAIR(pair);                     // skips where no private folder exists
//   ASSERT_TRUE(pair.start_owner()) << pair.owner().child().err();
//   ASSERT_TRUE(pair.start_account()) << pair.account().child().err();
//   ombrel::test::HttpClient http("127.0.0.1", pair.account().port());
//   const auto op = pair.sign_in(pair.account(), http);
//   auto reply = http.get("/api/sessions", op.guarded);
//   ...
//   pair.stop_owner();                             // the account side now finds no peer
//   ASSERT_TRUE(pair.start_owner());               // same HOME, data and socket again
//
// The account file can also be loaded in the test process
// (brokers::load_account_broker_settings(pair.account_config_path(), files)) to
// drive the account broker client directly against the owner instance.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/private_tree.hpp"
#include "support/server_launcher.hpp"

namespace ombrel::test {

struct BrokerPairOptions {
  // The identity key both files name, and the owner-side principal it acts as.
  std::string identity = "password:password:operator";
  std::string principal = "owner";
  // The label of the account file's binding.
  std::string label = "Paired operator";
  // What the owner grants the identity, and what the account binds it to.
  std::vector<std::string> owner_capabilities = {"account.sessions.read", "account.sessions.control",
                                                 "account.approvals.read", "account.approvals.control"};
  std::vector<std::string> account_capabilities = {"account.sessions.read", "account.sessions.control",
                                                   "account.approvals.read", "account.approvals.control"};
  // Written only when set; the services' defaults apply otherwise.
  std::optional<std::uint64_t> max_concurrency;       // account file
  std::optional<std::uint64_t> global_concurrency;    // owner file
  std::optional<std::uint64_t> per_peer_concurrency;  // owner file
  // Added to (and overriding) each instance's environment.
  std::map<std::string, std::string> owner_env;
  std::map<std::string, std::string> account_env;
};

class BrokerPair {
 public:
  explicit BrokerPair(BrokerPairOptions options = {});
  ~BrokerPair();
  BrokerPair(const BrokerPair&) = delete;
  BrokerPair& operator=(const BrokerPair&) = delete;

  // False where no folder without a group- or world-writable ancestor could
  // be made; nothing else works then (REQUIRE_BROKER_PAIR skips the test).
  bool usable() const { return tree_.usable(); }

  const BrokerPairOptions& options() const { return options_; }
  const std::string& socket_path() const { return socket_path_; }
  // The shared transport key: its raw bytes, and as the files carry it.
  const std::string& transport_key() const { return transport_key_; }
  std::string transport_key_base64() const;
  const std::string& owner_config_path() const { return owner_config_; }
  const std::string& account_config_path() const { return account_config_; }

  ServerLauncher& owner() { return *owner_; }
  ServerLauncher& account() { return *account_; }

  // Starts the owner instance and waits until it serves HTTP and its broker
  // socket is bound. Again after stop_owner(): the same HOME, data folder,
  // port and socket.
  bool start_owner(std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // SIGTERM, then the exit; a clean stop removes the socket.
  std::optional<ExitStatus> stop_owner(std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // Starts the account instance; it needs no running owner to start.
  bool start_account(std::chrono::milliseconds deadline = std::chrono::seconds(30));
  std::optional<ExitStatus> stop_account(std::chrono::milliseconds deadline = std::chrono::seconds(30));

  // Whether the broker's socket file is at socket_path() now.
  bool socket_bound() const;

  // Signs the instance's operator in with its generated password.
  SignedInOperator sign_in(ServerLauncher& server, HttpClient& http) const;

 private:
  void write_files();

  BrokerPairOptions options_;
  PrivateTree tree_;
  std::string socket_path_;
  std::string transport_key_;
  std::string owner_config_;
  std::string account_config_;
  std::unique_ptr<ServerLauncher> owner_;
  std::unique_ptr<ServerLauncher> account_;
};

}  // namespace ombrel::test

#define REQUIRE_BROKER_PAIR(pair) \
  if (!(pair).usable())           \
  GTEST_SKIP() << "no folder here without a group- or world-writable ancestor"
