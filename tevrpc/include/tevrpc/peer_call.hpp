#pragma once
// CallCompletion: the completion handler of one call_async, with its type
// erased, so that the peer keeps it in the call's pending entry (no coroutine
// and no task of its own per call).
//
// The handler is called once with the call's outcome, on its associated
// executor: at once when the completing thread already runs that executor
// (the peer's message loop and its callers on one io_context), else by a post
// to it. A handler without an executor of its own gets the one the peer gives
// (its own executor); one that has none at all (a plain callback, before the
// peer runs) is called in the completing thread. The call does not keep the
// handler's executor busy: a caller that runs an io_context of its own keeps
// it running while its calls wait. Move-only; not thread-safe itself (the
// pending table that holds it is).

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

#include "tevrpc/error.hpp"

namespace tevrpc {

using TevRpcCallOutcome = TevRpcResult<std::string>;

class CallCompletion {
 public:
  CallCompletion() = default;

  template <class Handler>
  requires(!std::is_same_v<std::remove_cvref_t<Handler>, CallCompletion>) explicit CallCompletion(Handler&& handler) {
    using H = std::remove_cvref_t<Handler>;
    if constexpr (sizeof(H) <= kSpace && alignof(H) <= alignof(std::max_align_t) &&
                  std::is_nothrow_move_constructible_v<H>) {
      ::new (static_cast<void*>(space_)) H(std::forward<Handler>(handler));
      ops_ = &kInlineOps<H>;
    } else {
      ::new (static_cast<void*>(space_)) H*(new H(std::forward<Handler>(handler)));
      ops_ = &kHeapOps<H>;
    }
  }
  CallCompletion(CallCompletion&& other) noexcept : ops_(std::exchange(other.ops_, nullptr)) {
    if (ops_) ops_->move(other.space_, space_);
  }
  CallCompletion& operator=(CallCompletion&& other) noexcept {
    if (this != &other) {
      reset();
      ops_ = std::exchange(other.ops_, nullptr);
      if (ops_) ops_->move(other.space_, space_);
    }
    return *this;
  }
  CallCompletion(const CallCompletion&) = delete;
  CallCompletion& operator=(const CallCompletion&) = delete;
  ~CallCompletion() { reset(); }

  explicit operator bool() const { return ops_ != nullptr; }

  // Calls the handler with `outcome` on its executor (`fallback` for a
  // handler without one): inline when this thread runs it and `may_run_inline`,
  // else by a post. Leaves this empty. Any thread.
  void complete(TevRpcCallOutcome&& outcome, const boost::asio::any_io_executor& fallback, bool may_run_inline) {
    auto ops = std::exchange(ops_, nullptr);
    if (ops) ops->complete(space_, std::move(outcome), fallback, may_run_inline);
  }

 private:
  static constexpr std::size_t kSpace = 4 * sizeof(void*);

  struct Ops {
    void (*complete)(unsigned char*, TevRpcCallOutcome&&, const boost::asio::any_io_executor&, bool);
    void (*move)(unsigned char* from, unsigned char* to);
    void (*destroy)(unsigned char*);
  };

  // True when `ex` is an io_context executor that this thread runs.
  static bool runs_here(const boost::asio::any_io_executor& ex) {
    const auto* io = ex.target<boost::asio::io_context::executor_type>();
    return io != nullptr && io->running_in_this_thread();
  }

  template <class H, class Executor>
  static void run_on(const Executor& ex, H& handler, TevRpcCallOutcome& outcome, bool may_run_inline) {
    if constexpr (std::is_same_v<Executor, boost::asio::any_io_executor>) {
      // No executor at all (a plain callback before the peer runs): nowhere to post.
      if (!ex || (may_run_inline && runs_here(ex))) {
        std::move(handler)(std::move(outcome));
        return;
      }
    }
    boost::asio::post(ex, [h = std::move(handler), o = std::move(outcome)]() mutable { std::move(h)(std::move(o)); });
  }

  template <class H>
  static void run(H& handler, TevRpcCallOutcome& outcome, const boost::asio::any_io_executor& fallback,
                  bool may_run_inline) {
    if constexpr (std::is_same_v<boost::asio::associated_executor_t<H>, boost::asio::system_executor>) {
      run_on(fallback, handler, outcome, may_run_inline);  // none of its own
    } else {
      run_on(boost::asio::get_associated_executor(handler), handler, outcome, may_run_inline);
    }
  }

  template <class H>
  static H* inline_object(unsigned char* space) {
    return std::launder(reinterpret_cast<H*>(space));
  }
  template <class H>
  static H*& heap_object(unsigned char* space) {
    return *std::launder(reinterpret_cast<H**>(space));
  }

  template <class H>
  static constexpr Ops kInlineOps{
      [](unsigned char* s, TevRpcCallOutcome&& o, const boost::asio::any_io_executor& fb, bool may_inline) {
        // Moved out first: the handler may start another call that reuses this storage.
        H h(std::move(*inline_object<H>(s)));
        inline_object<H>(s)->~H();
        run(h, o, fb, may_inline);
      },
      [](unsigned char* from, unsigned char* to) {
        ::new (static_cast<void*>(to)) H(std::move(*inline_object<H>(from)));
        inline_object<H>(from)->~H();
      },
      [](unsigned char* s) { inline_object<H>(s)->~H(); }};

  template <class H>
  static constexpr Ops kHeapOps{
      [](unsigned char* s, TevRpcCallOutcome&& o, const boost::asio::any_io_executor& fb, bool may_inline) {
        std::unique_ptr<H> owned(heap_object<H>(s));
        run(*owned, o, fb, may_inline);
      },
      [](unsigned char* from, unsigned char* to) { ::new (static_cast<void*>(to)) H*(heap_object<H>(from)); },
      [](unsigned char* s) { delete heap_object<H>(s); }};

  void reset() {
    if (auto ops = std::exchange(ops_, nullptr)) ops->destroy(space_);
  }

  const Ops* ops_ = nullptr;
  alignas(std::max_align_t) unsigned char space_[kSpace];
};

}  // namespace tevrpc
