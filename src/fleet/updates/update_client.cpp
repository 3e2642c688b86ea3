#include "fleet/updates/update_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <utility>

#include "core/runtime/blocking.hpp"
#include "core/files/fs.hpp"
#include "core/async/semaphore.hpp"
#include "core/text/text.hpp"
#include "fleet/updates/update_status.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::fleet {

namespace asio = boost::asio;
using Kind = UpdateFetchOutcome::Kind;

namespace {

constexpr std::size_t kReadTokenLimit = 512;

// What a status says when it is not 2xx; none for 2xx.
std::optional<Kind> refusal_of(long status) {
  if (status == 401 || status == 403) return Kind::unauthorized;
  if (status == 404 || status == 405 || status == 501) return Kind::unsupported;
  if (status < 200 || status > 299) return Kind::unreachable;
  return std::nullopt;
}

UpdateFetchOutcome outcome_of(std::expected<http::ClientResponse, http::FetchFailure> reply) {
  if (!reply) {
    const http::FetchFailure& f = reply.error();
    // The head had come: its status decides before the failed body does.
    if (f.phase == http::FetchPhase::body) {
      if (auto refused = refusal_of(f.status)) return UpdateFetchOutcome::of(*refused);
      if (f.oversized) return UpdateFetchOutcome::of(Kind::oversized);
    }
    return UpdateFetchOutcome::of(Kind::unreachable);
  }
  if (auto refused = refusal_of(reply->status)) return UpdateFetchOutcome::of(*refused);
  if (reply->body_too_large || reply->body.size() > kUpdateEvidenceLimit) {
    return UpdateFetchOutcome::of(Kind::oversized);
  }
  return UpdateFetchOutcome::of_body(std::move(reply->body));
}

UpdateFetchOutcome read_receipt_file(const std::string& path, core::FileSystem& files) {
  auto fd = core::open_regular_file(path, O_RDONLY);
  if (!fd) {
    if (fd.error().errno_value == ENOENT) return UpdateFetchOutcome::of(Kind::absent);
    if (fd.error().errno_value == 0 && fd.error().message == core::kNotRegularFile) {
      return UpdateFetchOutcome::of(Kind::not_regular_file);
    }
    return UpdateFetchOutcome::of(Kind::unreachable);
  }
  struct stat st{};
  if (files.fstat(fd->get(), &st) != 0) return UpdateFetchOutcome::of(Kind::unreachable);
  if (st.st_size > static_cast<off_t>(kUpdateEvidenceLimit)) return UpdateFetchOutcome::of(Kind::oversized);
  auto read = core::read_capped(fd->get(), kUpdateEvidenceLimit, static_cast<std::size_t>(st.st_size));
  if (!read) return UpdateFetchOutcome::of(Kind::unreachable);
  // The file grew after its size was taken.
  if (read->too_long) return UpdateFetchOutcome::of(Kind::oversized);
  return UpdateFetchOutcome::of_body(std::move(read->bytes));
}

asio::awaitable<UpdateFetchOutcome> settled(UpdateFetchOutcome outcome) { co_return outcome; }

}  // namespace

UpdateReadClient make_update_read_client(core::BlockingPool& pool, core::FileSystem& files) {
  UpdateReadClient client;
  // Fixed bounds: a slow gateway costs a request at most five seconds, and
  // test runs do not scale them.
  client.options.connect_timeout = std::chrono::seconds(5);
  client.options.total_timeout = std::chrono::seconds(5);
  client.options.max_body = kUpdateEvidenceLimit;
  client.options.report_oversized_body = true;
  client.options.follow_redirects = false;
  client.in_flight = std::make_shared<core::Semaphore>(kUpdateFetchesInFlight);
  client.pool = &pool;
  client.files = &files;
  return client;
}

std::optional<std::string> load_update_read_token(std::optional<std::string> value) {
  if (!value || value->empty() || value->size() > kReadTokenLimit || !core::is_valid_utf8(*value)) {
    return std::nullopt;
  }
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0x7F || (byte < 0x20 && byte != '\t')) return std::nullopt;
  }
  return value;
}

asio::awaitable<UpdateFetchOutcome> request_gateway_update_api(const UpdateReadClient& client,
                                                               std::string_view base_url, std::string_view path,
                                                               std::optional<std::string> token) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  http::ClientRequest request;
  request.method = "GET";
  request.url.reserve(base_url.size() + path.size());
  request.url.append(base_url).append(path);
  if (token) request.headers.emplace_back(std::string(kUpdateTokenHeader), std::move(*token));
  core::SemaphorePermit permit = co_await client.in_flight->acquire();
  co_return outcome_of(co_await http::fetch_detailed(std::move(request), client.options));
}

asio::awaitable<UpdateFetchOutcome> read_latest_update_receipt(const UpdateReadClient& client,
                                                               std::optional<std::filesystem::path> agent_home) {
  if (!agent_home) co_return UpdateFetchOutcome::of(Kind::unsupported);
  std::string path = tovrin::Layout::latest_update_receipt(agent_home->string());
  core::SemaphorePermit permit = co_await client.in_flight->acquire();
  co_return co_await core::blocking(
      *client.pool, [path = std::move(path), files = client.files] { return read_receipt_file(path, *files); });
}

asio::awaitable<std::vector<records::UpdateObservabilityRow>> fetch_update_observability(
    UpdateTarget target, std::optional<std::string> token, const UpdateReadClient& client,
    core::DateTime observed_at) {
  const bool local = target.kind == records::GatewayKind::local;
  const auto remote = [&](std::string_view path, std::optional<std::string> with) {
    if (!target.reachable) return settled(UpdateFetchOutcome::of(Kind::unreachable));
    if (!target.base_url) return settled(UpdateFetchOutcome::of(Kind::unsupported));
    return request_gateway_update_api(client, *target.base_url, path, std::move(with));
  };
  auto executor = co_await asio::this_coro::executor;
  auto [order, check_error, check, plan_error, plan, receipt_error, receipt] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, remote(kUpdateCheckPath, token), asio::deferred),
          asio::co_spawn(executor, remote(kUpdatePlanPath, token), asio::deferred),
          asio::co_spawn(executor,
                         local ? read_latest_update_receipt(client, target.agent_home)
                               : remote(kUpdateReceiptPath, std::nullopt),
                         asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // A fetch never throws; should one fail anyway its evidence is unreachable.
  const auto settle = [](const std::exception_ptr& error, UpdateFetchOutcome& outcome) {
    if (error) outcome = UpdateFetchOutcome::of(Kind::unreachable);
  };
  settle(check_error, check);
  settle(plan_error, plan);
  settle(receipt_error, receipt);
  co_return build_update_status(target, check, plan, receipt, observed_at);
}

}  // namespace ombrel::fleet
