#include "base/context.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace tiderun {

struct Context::State {
  std::shared_ptr<State> parent;  // constant after construction
  std::optional<Clock::time_point> deadline;  // constant; never later than the parent's

  Mutex mu;
  CondVar cv;
  bool cancelled GUARDED_BY(mu) = false;
  std::vector<std::weak_ptr<State>> children GUARDED_BY(mu);
  // Callbacks not yet run. Cancel takes them out one at a time, so a
  // registration destroyed before its turn is never run.
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  uint64_t next_id GUARDED_BY(mu) = 1;
  // The callback Cancel is running, and on which thread: a registration
  // destroyed meanwhile on another thread waits for it (on cv) to finish, so
  // nothing a callback touches is released under its feet.
  uint64_t running_id GUARDED_BY(mu) = 0;
  std::thread::id running_thread GUARDED_BY(mu);
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const { return WithDeadline(Clock::time_point::max()); }

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  child->deadline = state_->deadline;
  if (deadline != Clock::time_point::max() && (!child->deadline || deadline < *child->deadline)) {
    child->deadline = deadline;
  }
  bool parent_cancelled;
  {
    MutexLock lock(state_->mu);
    parent_cancelled = state_->cancelled;
    if (!parent_cancelled) {
      // Drop links to children that are gone so long-lived parents stay small.
      std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
      state_->children.push_back(child);
    }
  }
  Context ctx(child);
  if (parent_cancelled) ctx.Cancel();
  return ctx;
}

void Context::Cancel() const {
  std::vector<std::weak_ptr<State>> children;
  {
    MutexLock lock(state_->mu);
    if (state_->cancelled) return;
    state_->cancelled = true;
    children.swap(state_->children);
  }
  state_->cv.NotifyAll();
  for (auto& weak : children) {
    if (auto child = weak.lock()) Context(child).Cancel();
  }
  MutexLock lock(state_->mu);
  while (!state_->callbacks.empty()) {
    auto node = state_->callbacks.extract(state_->callbacks.begin());
    state_->running_id = node.key();
    state_->running_thread = std::this_thread::get_id();
    lock.Unlock();
    node.mapped()();
    lock.Lock();
    state_->running_id = 0;
    state_->cv.NotifyAll();
  }
}

bool Context::Done() const {
  if (state_->deadline && Clock::now() >= *state_->deadline) return true;
  MutexLock lock(state_->mu);
  return state_->cancelled;
}

Error Context::Err() const {
  {
    MutexLock lock(state_->mu);
    if (state_->cancelled) return Error("context canceled");
  }
  return Error("context deadline exceeded");
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

Context::Clock::duration Context::Remaining(Clock::duration fallback) const {
  if (!state_->deadline) return fallback;
  auto left = *state_->deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::SleepFor(Clock::duration duration) const {
  auto until = Clock::now() + duration;
  bool hits_deadline = state_->deadline && *state_->deadline <= until;
  if (hits_deadline) until = *state_->deadline;
  MutexLock lock(state_->mu);
  state_->cv.WaitUntil(lock, until, [&]() REQUIRES(state_->mu) { return state_->cancelled; });
  if (state_->cancelled) return false;
  return !(hits_deadline && Clock::now() >= until);
}

Context::Registration Context::OnCancel(std::function<void()> callback) const {
  Registration reg;
  {
    MutexLock lock(state_->mu);
    if (!state_->cancelled) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(callback));
      return reg;
    }
  }
  callback();
  return reg;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    this->~Registration();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() {
  if (auto state = state_.lock()) {
    MutexLock lock(state->mu);
    state->callbacks.erase(id_);
    // A callback unregistering itself must not wait for itself.
    state->cv.Wait(lock, [&]() REQUIRES(state->mu) {
      return state->running_id != id_ || state->running_thread == std::this_thread::get_id();
    });
  }
  state_.reset();
}

// The signal handler only writes to a pipe; a watcher thread cancels the
// context, so nothing unsafe runs inside the handler.
namespace {
int g_signal_pipe_write = -1;

void OnStopSignal(int signo) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signo);
  if (g_signal_pipe_write >= 0) (void)!write(g_signal_pipe_write, &byte, 1);
  errno = saved;
}
}  // namespace

struct SignalStop::Impl {
  int pipe_read = -1;
  int pipe_write = -1;
  int wake_read = -1;
  int wake_write = -1;
  std::thread watcher;
  bool stopped = false;
};

SignalStop::SignalStop() : context_(Context::Background().WithCancel()), impl_(new Impl) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    impl_->pipe_read = fds[0];
    impl_->pipe_write = fds[1];
  }
  if (pipe2(fds, O_CLOEXEC) == 0) {
    impl_->wake_read = fds[0];
    impl_->wake_write = fds[1];
  }
  g_signal_pipe_write = impl_->pipe_write;
  struct sigaction sa = {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  Context ctx = context_;
  int pipe_read = impl_->pipe_read;
  int wake_read = impl_->wake_read;
  impl_->watcher = std::thread([ctx, pipe_read, wake_read] {
    pollfd fds[2] = {{pipe_read, POLLIN, 0}, {wake_read, POLLIN, 0}};
    for (;;) {
      int n = poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents != 0)) return;
      if (fds[0].revents != 0) {
        unsigned char buf[16];
        (void)!read(pipe_read, buf, sizeof buf);
        ctx.Cancel();
      }
    }
  });
}

void SignalStop::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  struct sigaction sa = {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  g_signal_pipe_write = -1;
  if (impl_->wake_write >= 0) (void)!write(impl_->wake_write, "x", 1);
  if (impl_->watcher.joinable()) impl_->watcher.join();
  for (int fd : {impl_->pipe_read, impl_->pipe_write, impl_->wake_read, impl_->wake_write}) {
    if (fd >= 0) close(fd);
  }
}

SignalStop::~SignalStop() { Stop(); }

}  // namespace tiderun
