#include "voice/quick/quick_worker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "core/runtime/background.hpp"
#include "core/runtime/blocking.hpp"
#include "core/crypto/crypto.hpp"
#include "core/files/fs.hpp"
#include "core/service_context.hpp"
#include "core/text/text.hpp"
#include "embedded/scripts.hpp"
#include "json/codec.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace ombrel::voice {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kTag = "voice-quick";
constexpr std::size_t kReadChunk = 8 * 1024;

// The script on disk stays as it is when it already holds the embedded text
// byte for byte, so an unchanged service starts every worker from the same
// file; otherwise it is replaced through a temporary file beside it.
bool install_worker_script(const std::filesystem::path& dir, const std::filesystem::path& script) {
  if (!core::ensure_private_dir(dir)) return false;
  const std::string_view text = embedded::quick_worker_script();
  if (auto current = core::read_file(script, text.size() + 1); current && *current == text) return true;
  core::AtomicWriteOptions options;
  options.mode = 0600;
  options.temp_prefix = script.filename().string() + ".tmp-";
  // A failed write or rename removes its temporary file.
  return core::write_file_atomic(script, text, options).has_value();
}

std::chrono::steady_clock::duration scaled(std::chrono::steady_clock::duration d, double scale) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d * scale);
}

// What routing needs of a reply line: whether it is a JSON value at all,
// and its "ready" and text "id" members (a name given twice counts with its
// last value). The rest is checked but not decoded: the waiter reads it.
struct LineHead {
  bool ready = false;
  std::optional<std::string> id;
};

void read_head_member(json::Reader& r, const std::string& key, LineHead& head) {
  const int next = r.peek();
  if (key == "ready" && (next == 't' || next == 'f')) {
    head.ready = r.read_true_false();
  } else if (key == "id" && next == '"') {
    head.id.emplace();
    r.read_string(*head.id);
  } else {
    if (key == "ready") head.ready = false;
    if (key == "id") head.id.reset();
    r.skip_value();
  }
}

std::optional<LineHead> read_line_head(std::string_view line) {
  LineHead head;
  try {
    json::Reader r(line);
    if (r.peek() == '{') {
      r.enter_object();
      std::string key;
      for (bool first = true; r.next_member(first); first = false) {
        r.read_string(key);
        r.read_colon();
        read_head_member(r, key, head);
      }
      r.leave_object();
    } else {
      r.skip_value();
    }
    r.finish();
  } catch (const json::detail::Failure&) {
    return std::nullopt;
  }
  return head;
}

// One reply line: the announcement raises the signal; anything else with a
// text "id" goes to that id's waiter. False when the worker record is gone.
bool route_reply_line(std::string_view line, core::WatchSender<bool>& ready, const std::weak_ptr<QuickWorker>& weak) {
  const auto head = read_line_head(line);
  if (!head) return true;
  if (head->ready) {
    ready.set(true);
    return true;
  }
  auto worker = weak.lock();
  if (!worker) return false;
  if (!head->id) return true;
  worker->deliver(*head->id, std::string(line));
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// QuickWorker

struct QuickWorker::Stdin {
  Stdin(const asio::any_io_executor& executor, int fd) : stream(executor, fd) {}
  asio::posix::stream_descriptor stream;
};

QuickWorker::QuickWorker(core::process::Child child, int stdin_fd, const asio::any_io_executor& executor,
                         core::WatchReceiver<bool> ready, core::Clock::MonoTime started)
    : child_(std::move(child)),
      stdin_(std::make_unique<Stdin>(executor, stdin_fd)),
      ready_(std::move(ready)),
      last_used_(started) {}

QuickWorker::~QuickWorker() {
  // Closing its input lets a worker end by itself; the child's destructor
  // then kills its group in any case.
  boost::system::error_code ignored;
  stdin_->stream.close(ignored);
}

void QuickWorker::mark_dead() {
  if (alive_.exchange(false)) child_.kill();
}

core::Clock::MonoTime QuickWorker::last_used() const {
  std::lock_guard lock(used_mutex_);
  return last_used_;
}

void QuickWorker::touch(core::Clock::MonoTime now) {
  std::lock_guard lock(used_mutex_);
  last_used_ = now;
}

core::OneShotReceiver<QuickWorker::Reply> QuickWorker::add_pending(const std::string& id) {
  auto [sender, receiver] = core::make_oneshot<Reply>();
  std::optional<ReplySlot> replaced;  // closed after the lock is released
  {
    std::lock_guard lock(pending_mutex_);
    auto [it, inserted] = pending_.try_emplace(id, std::move(sender));
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(sender);
    }
  }
  return std::move(receiver);
}

bool QuickWorker::deliver(const std::string& id, Reply reply) {
  std::optional<ReplySlot> slot;
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    slot.emplace(std::move(it->second));
    pending_.erase(it);
  }
  return slot->send(std::move(reply));
}

void QuickWorker::remove_pending(const std::string& id) {
  std::optional<ReplySlot> slot;
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  slot.emplace(std::move(it->second));
  pending_.erase(it);
}

void QuickWorker::clear_pending() {
  std::map<std::string, ReplySlot> dropped;
  std::lock_guard lock(pending_mutex_);
  dropped.swap(pending_);
}

asio::awaitable<bool> QuickWorker::write_line(std::string line) {
  auto permit = co_await stdin_lock_.acquire();
  auto [ec, written] =
      co_await asio::async_write(stdin_->stream, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  if (ec || written != line.size() || written == 0) {
    mark_dead();
    co_return false;
  }
  co_return true;
}

// ---------------------------------------------------------------------------
// The reader

asio::awaitable<void> pump_quick_worker_output(core::UniqueFd stdout_pipe, core::WatchSender<bool> ready,
                                               std::weak_ptr<QuickWorker> weak, const core::DiagOutput& diag) {
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, stdout_pipe.release());
  std::array<char, kReadChunk> chunk;
  std::string pending;
  bool going = true;
  while (going) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    pending.append(chunk.data(), n);
    std::size_t start = 0;
    for (std::size_t nl; going && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line = std::string_view(pending).substr(start, nl - start);
      if (!core::is_valid_utf8(line)) {
        going = false;
        break;
      }
      going = route_reply_line(line, ready, weak);
    }
    pending.erase(0, start);
    if (pending.size() > kQuickReplyLineLimit) going = false;
  }
  if (auto worker = weak.lock()) {
    worker->mark_dead();
    worker->clear_pending();
  }
  diag.tagged(kTag, "worker stopped");
  ready.close();
}

// ---------------------------------------------------------------------------
// The registry

QuickWorkerTimings QuickWorkerTimings::scaled(double duration_scale) {
  QuickWorkerTimings t;
  t.idle_limit = voice::scaled(t.idle_limit, duration_scale);
  t.reap_period = voice::scaled(t.reap_period, duration_scale);
  return t;
}

QuickWorkers::QuickWorkers(std::shared_ptr<const tovrin::Layout> layout, asio::any_io_executor executor,
                           const core::ServiceContext& context, QuickWorkerTimings timings)
    : layout_(std::move(layout)),
      executor_(std::move(executor)),
      clock_(context.clock),
      pool_(context.blocking),
      diag_(context.diag),
      timings_(timings) {}

QuickWorkers::~QuickWorkers() { stop(); }

void QuickWorkers::stop() {
  stopped_->store(true);
  std::map<std::string, std::shared_ptr<QuickWorker>, std::less<>> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(workers_);
}

std::shared_ptr<QuickWorker> QuickWorkers::ensure_quick_worker(std::string_view profile) {
  std::shared_ptr<QuickWorker> replaced;  // a dead worker goes after the lock
  std::lock_guard lock(mutex_);
  if (stopped_->load()) return nullptr;
  start_reaper_locked();
  auto it = workers_.find(profile);
  if (it != workers_.end() && it->second->alive()) return it->second;
  auto worker = start_worker_locked(profile);
  if (!worker) return nullptr;
  if (it != workers_.end()) {
    replaced = std::exchange(it->second, worker);
  } else {
    workers_.emplace(std::string(profile), worker);
  }
  return worker;
}

std::shared_ptr<QuickWorker> QuickWorkers::start_worker_locked(std::string_view profile) {
  const tovrin::Layout& layout = *layout_;
  // The name becomes a folder and the child's TOVRIN_PROFILE.
  if (!layout.checked_profile_home(profile)) return nullptr;
  const std::filesystem::path dir = layout.quick_worker_dir();
  const std::filesystem::path script = layout.quick_worker_script();
  if (!install_worker_script(dir, script)) return nullptr;
  tovrin::InstallRuntime runtime = layout.install_runtime();
  if (!runtime.install) return nullptr;

  core::process::Command command(std::move(runtime.interpreter));
  command.arg(script.string());
  command.cwd = *runtime.install;
  auto [home, profile_name] = layout.profile_home(profile);
  command.env("TOVRIN_HOME", home).env("TOVRIN_ROOT", layout.root());
  if (profile_name) {
    command.env("TOVRIN_PROFILE", *profile_name);
  } else {
    command.env_remove("TOVRIN_PROFILE");
  }
  command.env_remove("OM_QUICK_FD");
  if (runtime.module_path) command.env("PYTHONPATH", std::move(*runtime.module_path));
  command.stdin_mode = core::process::StdinMode::kPipe;
  command.stdout_mode = core::process::OutputMode::kPipe;
  command.stderr_mode = core::process::OutputMode::kNull;
  command.own_process_group = true;

  auto child = core::process::spawn(command);
  if (!child || !child->stdin_pipe || !child->stdout_pipe) return nullptr;
  core::UniqueFd stdout_pipe = std::move(child->stdout_pipe);
  const int stdin_fd = child->stdin_pipe.release();
  auto [ready_sender, ready_receiver] = core::make_watch<bool>(false);
  auto worker = std::make_shared<QuickWorker>(std::move(*child), stdin_fd, executor_, std::move(ready_receiver),
                                              clock_.mono_now());
  auto pump = std::make_shared<std::pair<core::UniqueFd, core::WatchSender<bool>>>(std::move(stdout_pipe),
                                                                                    std::move(ready_sender));
  std::weak_ptr<QuickWorker> weak = worker;
  const core::DiagOutput* diag = &diag_;
  core::spawn_background(executor_, std::string(kTag), diag_, [pump, weak, diag]() -> asio::awaitable<void> {
    co_await pump_quick_worker_output(std::move(pump->first), std::move(pump->second), weak, *diag);
  });
  return worker;
}

void QuickWorkers::start_reaper_locked() {
  if (reaper_started_) return;
  reaper_started_ = true;
  std::weak_ptr<QuickWorkers> weak = weak_from_this();
  auto stopped = stopped_;
  core::Clock* clock = &clock_;
  const auto period = timings_.reap_period;
  core::spawn_background(executor_, std::string(kTag), diag_, [weak, stopped, clock, period]() -> asio::awaitable<void> {
    auto due = clock->mono_now();
    while (!stopped->load()) {
      due += period;
      co_await clock->sleep_until(due);
      if (stopped->load()) break;
      auto self = weak.lock();
      if (!self) break;
      self->reap_quick_workers_once();
    }
  });
}

void QuickWorkers::reap_quick_workers_once() {
  std::vector<std::shared_ptr<QuickWorker>> dropped;  // released after the lock
  const auto now = clock_.mono_now();
  std::lock_guard lock(mutex_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    const auto& worker = it->second;
    if (!worker->alive() || now - worker->last_used() >= timings_.idle_limit) {
      dropped.push_back(std::move(it->second));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_ptr<QuickWorker> QuickWorkers::live_worker(std::string_view profile) const {
  // A start in progress holds the lock for seconds: never wait for it here.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock) return nullptr;
  auto it = workers_.find(profile);
  if (it == workers_.end() || !it->second->alive()) return nullptr;
  return it->second;
}

std::shared_ptr<QuickWorker> QuickWorkers::ready_worker(std::string_view profile) const {
  std::lock_guard lock(mutex_);
  auto it = workers_.find(profile);
  if (it == workers_.end() || !it->second->alive() || !it->second->ready()) return nullptr;
  return it->second;
}

asio::awaitable<std::optional<Json>> QuickWorkers::ask_quick_worker(std::string profile, Json request,
                                                                    std::chrono::steady_clock::duration limit) {
  auto line = co_await ask_quick_worker_line(std::move(profile), std::move(request), limit);
  if (!line) co_return std::nullopt;
  auto value = json::parse(*line);
  if (!value) co_return std::nullopt;
  co_return std::move(*value);
}

asio::awaitable<std::optional<std::string>> QuickWorkers::ask_quick_worker_line(
    std::string profile, Json request, std::chrono::steady_clock::duration limit) {
  const auto deadline = clock_.mono_now() + limit;
  if (!request.is_object()) co_return std::nullopt;
  auto worker = live_worker(profile);
  if (!worker) {
    auto self = shared_from_this();
    worker = co_await core::blocking(pool_, [self, profile] { return self->ensure_quick_worker(profile); });
  }
  if (!worker) co_return std::nullopt;
  worker->touch(clock_.mono_now());

  if (!worker->ready()) {
    const auto ready_until = std::min(clock_.mono_now() + timings_.ready_wait, deadline);
    auto signal = worker->ready_signal();
    auto waited = co_await (signal.wait_until([](bool v) { return v; }) || clock_.sleep_until(ready_until));
    if (waited.index() != 0 || !std::get<0>(waited)) co_return std::nullopt;
  }

  const std::string id = core::uuid_v4();
  request["id"] = id;
  auto slot = worker->add_pending(id);
  std::string line = json::dump(request);
  line.push_back('\n');
  if (!co_await worker->write_line(std::move(line))) {
    worker->remove_pending(id);
    co_return std::nullopt;
  }
  auto got = co_await (slot.receive() || clock_.sleep_until(deadline));
  if (got.index() == 0 && std::get<0>(got)) co_return std::move(*std::get<0>(got));
  worker->remove_pending(id);
  co_return std::nullopt;
}

std::function<void(const std::string& profile)> quick_worker_warmer(std::shared_ptr<QuickWorkers> workers,
                                                                   core::BlockingPool& pool) {
  if (!workers) return {};
  return [weak = std::weak_ptr<QuickWorkers>(workers), pool = &pool](const std::string& profile) {
    try {
      pool->submit([weak, profile] {
        auto workers = weak.lock();
        if (!workers) return;
        // A worker that does not start is started again at its first use.
        try {
          workers->ensure_quick_worker(profile);
        } catch (const std::exception& e) {
          workers->diag().tagged("WARN", std::string("[voice-quick] warm-up failed: ") + e.what());
        }
      });
    } catch (const std::exception&) {
      // The pool is shutting down: so is the service.
    }
  };
}

}  // namespace ombrel::voice
