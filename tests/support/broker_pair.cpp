#include "support/broker_pair.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/crypto/crypto.hpp"
#include "core/text/encoding.hpp"

namespace ombrel::test {

namespace {

using Json = nlohmann::json;

// A broker file: owned by this user, 0600, whatever the umask.
void write_private_file(const std::string& path, const Json& content) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content.dump();
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  if (::chmod(path.c_str(), 0600) != 0) throw std::runtime_error("cannot make " + path + " private");
}

}  // namespace

BrokerPair::BrokerPair(BrokerPairOptions options)
    : options_(std::move(options)), transport_key_(core::random_bytes(32)) {
  if (usable()) {
    // The socket's directory: ours, of our group, private.
    const std::string dir = tree_.dir("run", 0700);
    if (::chown(dir.c_str(), ::geteuid(), ::getegid()) != 0) throw std::runtime_error("cannot own " + dir);
    socket_path_ = dir + "/owner.sock";
    owner_config_ = tree_.path("owner-broker.json");
    account_config_ = tree_.path("account-broker.json");
    write_files();
  }
  auto owner_env = options_.owner_env;
  owner_env.emplace("TVO_OWNER_BROKER_CONFIG", owner_config_);
  auto account_env = options_.account_env;
  account_env.emplace("TVO_ACCOUNT_BROKER_CONFIG", account_config_);
  owner_ = std::make_unique<ServerLauncher>(std::move(owner_env));
  account_ = std::make_unique<ServerLauncher>(std::move(account_env));
}

BrokerPair::~BrokerPair() {
  // Both instances end before the folder holding their socket and files goes.
  account_.reset();
  owner_.reset();
}

std::string BrokerPair::transport_key_base64() const { return core::base64_encode(transport_key_); }

void BrokerPair::write_files() {
  Json owner_file = {{"version", 2},
                     {"socket_path", socket_path_},
                     {"allowed_peer_uid", ::geteuid()},
                     {"socket_group_gid", ::getegid()},
                     {"transport_key_base64", transport_key_base64()},
                     {"owner_principal", options_.principal},
                     {"identities",
                      {{options_.identity,
                        {{"principal", options_.principal}, {"capabilities", options_.owner_capabilities}}}}}};
  if (options_.global_concurrency) owner_file["global_concurrency"] = *options_.global_concurrency;
  if (options_.per_peer_concurrency) owner_file["per_peer_concurrency"] = *options_.per_peer_concurrency;
  write_private_file(owner_config_, owner_file);

  Json account_file = {{"version", 2},
                       {"socket_path", socket_path_},
                       {"owner_uid", ::geteuid()},
                       {"transport_key_base64", transport_key_base64()},
                       {"identities",
                        {{options_.identity,
                          {{"principal", options_.principal},
                           {"capabilities", options_.account_capabilities},
                           {"label", options_.label}}}}}};
  if (options_.max_concurrency) account_file["max_concurrency"] = *options_.max_concurrency;
  write_private_file(account_config_, account_file);
}

bool BrokerPair::start_owner(std::chrono::milliseconds deadline) {
  // The socket is bound before the HTTP port listens, so a started owner
  // already has it.
  return usable() && owner_->start(deadline) && socket_bound();
}

std::optional<ExitStatus> BrokerPair::stop_owner(std::chrono::milliseconds deadline) {
  return owner_->stop(deadline);
}

bool BrokerPair::start_account(std::chrono::milliseconds deadline) { return usable() && account_->start(deadline); }

std::optional<ExitStatus> BrokerPair::stop_account(std::chrono::milliseconds deadline) {
  return account_->stop(deadline);
}

bool BrokerPair::socket_bound() const {
  struct stat st{};
  return !socket_path_.empty() && ::lstat(socket_path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

SignedInOperator BrokerPair::sign_in(ServerLauncher& server, HttpClient& http) const {
  return sign_in_operator(http, server.port(), "operator", server.operator_password());
}

}  // namespace ombrel::test
