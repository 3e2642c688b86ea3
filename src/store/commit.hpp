#pragma once

// The store's one write path: a commit runs a mutation under the write lock
// and releases it; the copy for the file is taken under a read hold and the
// file work runs afterwards, off the lock, so readers never wait for a disk
// or a copy.
//
// A mutation is a plain callable `R(AppStore&)`, never a coroutine: nothing
// may be awaited while the lock is held. It returns
// - nothing, or a value for the caller: the store changed, it is written;
// - `Mutated<T>{value, changed}` (see unchanged()): written only when
//   `changed` is true, so a mutation that finds nothing to do writes nothing.
//
// Durability:
// - sync: resumes when the state the mutation left (or a later one) is on
//   disk, or with the failure of the write that should have carried it.
//   Sync commits share writes, one at a time: a commit that finds a write
//   under way waits for it, and the next write (from a copy taken under a
//   read hold, so readers are not kept out) carries every change made
//   meanwhile. A later state is thus never overtaken on disk by an earlier
//   one. Attachments written out as files get their names in the live store
//   before the commits the write carried resume, in a short hold of the
//   write lock.
// - deferred: a not-forced request to the persist worker (throttled, folded
//   with others), resumed at once; the write's outcome is the worker's.
// - with_next_write: no write is asked for; resumed at once. The change is
//   carried by the store's next write, whatever asks for it, and at the
//   latest by the last write at shut-down. For a copy whose own record lies
//   elsewhere (a file the change mirrors) or that may wait for the next
//   change; and for a change whose write must follow another record made
//   after it (the run's own event log): the caller records that, then asks
//   for the write with StoreService::make_durable(committed.change).
//
// Never commit while holding the store lock: the commit takes it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.hpp"
#include "store/handle.hpp"

namespace ombrel::store {

enum class Durability { sync, deferred, with_next_write };

// A mutation's value and whether it changed the store.
template <class T = std::monostate>
struct Mutated {
  T value{};
  bool changed = true;

  // So `unchanged(std::nullopt)` answers for a mutation of optional value.
  template <class U>
    requires std::is_constructible_v<U, T&&>
  operator Mutated<U>() && {
    return {U(std::move(value)), changed};
  }
};

template <class T>
Mutated(T, bool) -> Mutated<T>;

// For a mutation that found nothing to change: its value, and no write.
template <class T>
Mutated<std::decay_t<T>> unchanged(T&& value) {
  return {std::forward<T>(value), false};
}
inline Mutated<> unchanged() { return {std::monostate{}, false}; }

// What a commit hands back.
template <class T>
struct Committed {
  T value;
  // False when the mutation said nothing changed (then nothing was written).
  bool changed = true;
  // The write's outcome; success when nothing was written and for a
  // deferred commit.
  core::Result<void> saved;
  // The change's number, for StoreService::make_durable; 0 when nothing
  // changed, and from a Committer.
  std::uint64_t change = 0;
};

// The type-erased mutation: true when the store changed.
using Mutation = std::move_only_function<bool(AppStore&)>;

namespace detail {

template <class R>
struct MutationTraits {
  using Value = R;
};
template <>
struct MutationTraits<void> {
  using Value = std::monostate;
};
template <class T>
struct MutationTraits<Mutated<T>> {
  using Value = T;
};

template <class R>
inline constexpr bool kReportsChange = false;
template <class T>
inline constexpr bool kReportsChange<Mutated<T>> = true;

}  // namespace detail

template <class F>
using CommitValue = typename detail::MutationTraits<std::invoke_result_t<F&, AppStore&>>::Value;

// `mutation` as a callable for the erased form (a Mutation): its value goes
// to `value`, and whether it changed the store to `changed`. All three must
// outlive the callable.
template <class F>
auto erase_mutation(F& mutation, std::optional<CommitValue<F>>& value, bool& changed) {
  using R = std::invoke_result_t<F&, AppStore&>;
  return [&mutation, &value, &changed](AppStore& store) -> bool {
    if constexpr (std::is_void_v<R>) {
      mutation(store);
      value.emplace();
    } else if constexpr (detail::kReportsChange<R>) {
      auto out = mutation(store);
      value.emplace(std::move(out.value));
      changed = out.changed;
    } else {
      value.emplace(mutation(store));
    }
    return changed;
  };
}

// Adapts `mutation` to the erased form, runs it through `run` (a callable
// `(Mutation, Durability) -> awaitable<Result<void>>` that runs it exactly
// once under the write lock) and hands back its value with the outcome.
template <class Run, class F>
boost::asio::awaitable<Committed<CommitValue<F>>> commit_through(Run run, F mutation, Durability durability) {
  std::optional<CommitValue<F>> value;
  bool changed = true;
  core::Result<void> saved = co_await run(erase_mutation(mutation, value, changed), durability);
  co_return Committed<CommitValue<F>>{std::move(*value), changed, std::move(saved), 0};
}

// A commit behind a seam: what code that must not know the store service
// (the session routines, whose tests count and fail saves) is given. The
// function runs the mutation under the write lock of the store it stands
// for and makes a change durable as asked.
class Committer {
 public:
  using Fn = std::function<boost::asio::awaitable<core::Result<void>>(Mutation, Durability)>;

  Committer() = default;
  explicit Committer(Fn fn) : fn_(std::move(fn)) {}

  explicit operator bool() const { return static_cast<bool>(fn_); }

  // The mutation is taken generically so that this header compiles while
  // AppStore is only declared; it becomes a Mutation at the call.
  template <class F>
  boost::asio::awaitable<Committed<CommitValue<F>>> commit(F mutation, Durability durability) const {
    return commit_through(
        [fn = fn_](auto m, Durability d) { return fn(std::move(m), d); }, std::move(mutation), durability);
  }

 private:
  Fn fn_;
};

}  // namespace ombrel::store
