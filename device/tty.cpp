#include "device/tty.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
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
  screens_.Clear();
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
  WriteAll(fd_, native_ ? queries_.Filter(bytes) : screens_.Filter(bytes));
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

// Copies `bytes` (after what `held` kept of an earlier write), giving each
// complete control sequence (ESC [ parameters final) to `replace`, which
// returns what to write instead, or nothing to keep it. A sequence not yet
// complete at the end is kept in `held` for the next write, unless it is too
// long to be one the caller looks for.
template <typename Replace>
std::string FilterControlSequences(std::string& held, std::string_view bytes, Replace replace) {
  std::string in = std::exchange(held, std::string());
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
      held = in.substr(esc);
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
        held = in.substr(esc);
      } else {
        out.append(in, esc, std::string::npos);  // too long to be looked for
      }
      break;
    }
    std::string_view csi(in.data() + esc, end + 1 - esc);
    if (std::optional<std::string> instead = replace(csi)) {
      out.append(*instead);
    } else {
      out.append(csi);
    }
    i = end + 1;
  }
  return out;
}
}  // namespace

std::string QueryFilter::Filter(std::string_view bytes) {
  return FilterControlSequences(held_, bytes, [](std::string_view csi) -> std::optional<std::string> {
    if (IsQuery(csi)) return std::string();
    return std::nullopt;
  });
}

std::string ScreenSwitchFilter::Filter(std::string_view bytes) {
  return FilterControlSequences(held_, bytes, [this](std::string_view csi) -> std::optional<std::string> {
    // Private modes set or reset: ESC [ ? n ; n ... h or l.
    std::string_view body = csi.substr(2);
    char final = body.back();
    if ((final != 'h' && final != 'l') || body.size() < 2 || body.front() != '?') return std::nullopt;
    std::string_view params = body.substr(1, body.size() - 2);
    std::string kept;
    bool switched = false;
    while (true) {
      size_t semi = params.find(';');
      std::string_view mode = params.substr(0, semi);
      if (mode == "1049" || mode == "1047" || mode == "47") {
        switched = true;
      } else {
        if (!kept.empty()) kept += ';';
        kept.append(mode);
      }
      if (semi == std::string_view::npos) break;
      params.remove_prefix(semi + 1);
    }
    if (!switched) return std::nullopt;
    std::string instead;
    if (final == 'h') {
      instead = "\x1b[2J";
    } else {
      left_ = true;
    }
    if (!kept.empty()) instead += "\x1b[?" + kept + final;
    return instead;
  });
}

void TerminalDisplay::Enter() { WriteAll(fd_, "\x1b[?1049h\x1b[H\x1b[2J"); }

void TerminalDisplay::Leave() { WriteAll(fd_, "\x1b[!p\x1b[?25h\x1b[?1049l"); }

}  // namespace tiderun::device
