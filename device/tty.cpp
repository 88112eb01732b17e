#include "device/tty.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tiderun::device {

namespace {
std::atomic<bool> g_winch{false};
std::atomic<int> g_stop{0};

void OnWinch(int) { g_winch.store(true); }
void OnStop(int sig) { g_stop.store(sig); }
}  // namespace

RawMode::RawMode(int fd) : fd_(fd) {
  if (!::isatty(fd) || ::tcgetattr(fd, &saved_) != 0) return;
  termios raw = saved_;
  ::cfmakeraw(&raw);
  if (::tcsetattr(fd, TCSAFLUSH, &raw) == 0) active_ = true;
}

RawMode::~RawMode() {
  if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
}

std::optional<std::pair<int, int>> WindowSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return std::pair<int, int>{ws.ws_col, ws.ws_row};
}

void InstallSignalFlags() {
  struct sigaction sa{};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = OnWinch;
  ::sigaction(SIGWINCH, &sa, nullptr);
  sa.sa_handler = OnStop;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

bool TakeWindowChanged() { return g_winch.exchange(false); }
int StopSignal() { return g_stop.load(); }

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Soft reset (modes, margins, attributes), leave the remote's alternate
// screen, clear, home.
void TerminalDisplay::Reset(int, int) { WriteAll(fd_, "\x1b[!p\x1b[?1049l\x1b[?1049h\x1b[H\x1b[2J"); }

void TerminalDisplay::Write(std::string_view bytes) { WriteAll(fd_, bytes); }

void TerminalDisplay::Enter() { WriteAll(fd_, "\x1b[?1049h\x1b[H\x1b[2J"); }

void TerminalDisplay::Leave() { WriteAll(fd_, "\x1b[!p\x1b[?25h\x1b[?1049l"); }

}  // namespace tiderun::device
