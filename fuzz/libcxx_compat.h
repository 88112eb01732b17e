// Force-included in the fuzz build only. libc++ before 18 has no
// std::jthread; the code the fuzz targets link uses it only as a thread that
// joins when destroyed, which this stand-in provides.
#pragma once

#include <version>

#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 180000
#include <thread>
#include <utility>

namespace std {

class jthread {
 public:
  jthread() noexcept = default;
  template <typename F, typename... Args>
  explicit jthread(F&& f, Args&&... args)
      : thread_(std::forward<F>(f), std::forward<Args>(args)...) {}
  jthread(jthread&&) noexcept = default;
  jthread& operator=(jthread&& other) noexcept {
    if (thread_.joinable()) thread_.join();
    thread_ = std::move(other.thread_);
    return *this;
  }
  ~jthread() {
    if (thread_.joinable()) thread_.join();
  }
  bool joinable() const noexcept { return thread_.joinable(); }
  void join() { thread_.join(); }
  void detach() { thread_.detach(); }

 private:
  thread thread_;
};

}  // namespace std
#endif
