#include "device/tty.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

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
void TerminalDisplay::Reset(int, int) {
  if (held_) return;
  native_ = false;
  queries_.Clear();
  WriteAll(fd_, "\x1b[!p\x1b[?1049l\x1b[?1049h\x1b[H\x1b[2J");
}

// The view draws for a terminal of exactly its size: the local one is asked
// to take that size (terminals that do not resize ignore it; a larger one
// shows the view in its top left corner).
void TerminalDisplay::ResetNative(int columns, int rows) {
  if (held_) return;
  Reset(columns, rows);
  native_ = true;
  if (WindowSize(fd_) != std::pair<int, int>{columns, rows}) {
    WriteAll(fd_, "\x1b[8;" + std::to_string(rows) + ";" + std::to_string(columns) + "t");
  }
}

void TerminalDisplay::Write(std::string_view bytes) {
  if (held_) return;
  if (!native_) {
    WriteAll(fd_, bytes);
    return;
  }
  WriteAll(fd_, queries_.Filter(bytes));
}

namespace {
// Whether a complete CSI sequence (ESC [ params final) is a query.
bool IsQuery(std::string_view csi) {
  std::string_view body = csi.substr(2);
  char final = body.back();
  std::string_view params = body.substr(0, body.size() - 1);
  if (final == 'c') return params.empty() || params == "0" || params == ">" || params == ">0" || params == "=" ||
                           params == "=0";
  if (final == 'q') return params == ">" || params == ">0";
  if (final == 'n') return params == "5" || params == "6" || params == "?6";
  return false;
}
}  // namespace

std::string QueryFilter::Filter(std::string_view bytes) {
  std::string in = std::exchange(held_, std::string());
  in.append(bytes);
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    size_t esc = in.find('\x1b', i);
    if (esc == std::string::npos) {
      out.append(in, i, std::string::npos);
      break;
    }
    out.append(in, i, esc - i);
    if (esc + 1 >= in.size()) {
      held_ = in.substr(esc);
      break;
    }
    if (in[esc + 1] != '[') {
      out.append(in, esc, 2);
      i = esc + 2;
      continue;
    }
    // A control sequence: parameter and intermediate bytes, then a final
    // byte from 0x40 to 0x7e.
    size_t end = esc + 2;
    while (end < in.size() && !(static_cast<unsigned char>(in[end]) >= 0x40 &&
                                static_cast<unsigned char>(in[end]) <= 0x7e)) {
      ++end;
    }
    if (end >= in.size()) {
      if (in.size() - esc <= 64) {
        held_ = in.substr(esc);
      } else {
        out.append(in, esc, std::string::npos);  // too long to be a query
      }
      break;
    }
    std::string_view csi(in.data() + esc, end + 1 - esc);
    if (!IsQuery(csi)) out.append(csi);
    i = end + 1;
  }
  return out;
}

void TerminalDisplay::Enter() { WriteAll(fd_, "\x1b[?1049h\x1b[H\x1b[2J"); }

void TerminalDisplay::Leave() { WriteAll(fd_, "\x1b[!p\x1b[?25h\x1b[?1049l"); }

}  // namespace tiderun::device
