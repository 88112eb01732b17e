/*
 * Drives a tmux session through tmux commands: typed bytes, named keys, scrolling and window size.
 * The functions that reach tmux check the session name before they build a target from it. Scroll
 * first asks ProbeInputModes what the pane's program expects, then picks wheel reports, page keys
 * or copy mode. Those answers sit in a process-wide cache under its own mutex, and a failed scroll
 * drops its entry. ResizeWindow and UseDesktopClientSize set the same window-size option, so the
 * later call decides.
 */
#include "host/tmux/input.h"

#include <charconv>
#include <chrono>
#include <map>
#include <unordered_map>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"

namespace tiderun::tmux {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a probe's answer is reused: within this second a program that switches its screen or
// mouse mode is still scrolled by the old answer.
constexpr auto kProbeTtl = 1s;
// Expired entries are swept only when a new answer is stored and the map holds more than this
// many, so unexpired entries can push it higher.
constexpr size_t kCacheSweepThreshold = 64;

// Lookup is exact and case-sensitive, and SendKey refuses a name outside this table rather than
// pass it to tmux.
const std::map<std::string_view, std::string_view> kKeys = {
    {"enter", "Enter"},
    {"tab", "Tab"},
    {"escape", "Escape"},
    {"backspace", "BSpace"},
    {"delete", "DC"},
    {"up", "Up"},
    {"down", "Down"},
    {"left", "Left"},
    {"right", "Right"},
    {"home", "Home"},
    {"end", "End"},
    {"page_up", "PageUp"},
    {"page_down", "PageDown"},
    {"c-c", "C-c"},
    {"c-d", "C-d"},
    {"c-l", "C-l"},
    {"c-z", "C-z"},
};

// The input modes of a pane: whether it shows the alternate screen and
// whether its program asked for mouse events.
struct InputModes {
  bool alternate = false;
  bool mouse = false;
};

struct CacheEntry {
  InputModes modes;
  Clock::time_point expires;
};

Mutex g_input_modes_mu;
std::unordered_map<std::string, CacheEntry> g_input_modes GUARDED_BY(g_input_modes_mu);

// The socket is part of the key, so sessions of the same name on two tmux servers keep separate
// entries.
std::string CacheKey(const Client& client, std::string_view name) {
  return client.Socket + "|" + std::string(name);
}

// The pane's input modes and whether they came from the cache. A failing or
// unreadable probe answers "neither" and is not stored, so the next scroll
// asks again.
std::pair<InputModes, bool> ProbeInputModes(const Client& client, const Context& ctx,
                                            std::string_view name) {
  const std::string key = CacheKey(client, name);
  {
    // The lock covers just the lookup and is released before the tmux call, so a slow probe does
    // not hold up other sessions' scrolls. Two callers that miss together both probe, and the
    // later store wins.
    MutexLock lock(g_input_modes_mu);
    auto it = g_input_modes.find(key);
    if (it != g_input_modes.end() && Clock::now() < it->second.expires) {
      return {it->second.modes, true};
    }
  }
  auto out = client.Run(ctx, {"display-message", "-p", "-t", CurrentWindowTarget(name),
                              "#{alternate_on} #{mouse_any_flag}"});
  if (!out) return {{}, false};
  std::vector<std::string_view> fields;
  std::string_view rest = TrimSpace(*out);
  while (!rest.empty()) {
    size_t end = rest.find_first_of(" \t\r\n\v\f");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest = TrimSpace(rest.substr(end));
  }
  // Exactly two words are required: "1 0" means the alternate screen without mouse events.
  if (fields.size() != 2) return {{}, false};
  InputModes modes{fields[0] == "1", fields[1] == "1"};
  MutexLock lock(g_input_modes_mu);
  auto now = Clock::now();
  if (g_input_modes.size() > kCacheSweepThreshold) {
    std::erase_if(g_input_modes, [&](const auto& item) { return item.second.expires <= now; });
  }
  g_input_modes[key] = CacheEntry{modes, now + kProbeTtl};
  return {modes, false};
}

void ForgetInputModes(const Client& client, std::string_view name) {
  MutexLock lock(g_input_modes_mu);
  g_input_modes.erase(CacheKey(client, name));
}

// Sends `bytes` as "send-keys -H" commands of at most `chunk` bytes each,
// counting the commands run into `calls`.
Status SendHexChunks(const Client& client, const Context& ctx, std::string_view name,
                     std::string_view bytes, size_t chunk, int& calls) {
  const std::string target = CurrentWindowTarget(name);
  while (!bytes.empty()) {
    // `chunk` must be above zero, or no byte would be taken and the loop would not end.
    std::string_view part = bytes.substr(0, chunk);
    bytes.remove_prefix(part.size());
    std::vector<std::string> args = {"send-keys", "-t", target, "-H"};
    args.reserve(args.size() + part.size());
    // With -H each byte is its own hex argument, so control bytes reach the pane without being
    // looked up as key names.
    for (char c : part) args.push_back(HexEncode(std::string_view(&c, 1)));
    ++calls;
    // Stops at the first failure. Earlier chunks have already been sent, so a retry of the whole
    // input would repeat them.
    if (auto sent = client.Run(ctx, std::move(args)); !sent) return Fail(sent.error());
  }
  return {};
}

int64_t Micros(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

}  // namespace

Json ToJson(const ScrollStats& stats) {
  Json j = Json::object();
  j["mode"] = stats.Mode;
  j["lines"] = stats.Lines;
  j["calls"] = stats.Calls;
  j["probeUs"] = stats.ProbeUS;
  j["sendUs"] = stats.SendUS;
  j["totalUs"] = stats.TotalUS;
  j["probeCached"] = stats.ProbeCached;
  return j;
}

Status SendBytes(const Client& client, const Context& ctx, std::string_view name,
                 std::string_view bytes) {
  if (auto checked = CheckSessionName(name); !checked) return checked;
  int calls = 0;
  return SendHexChunks(client, ctx, name, bytes, kMaxInputChunk, calls);
}

Status SendKey(const Client& client, const Context& ctx, std::string_view name,
               std::string_view key) {
  if (auto checked = CheckSessionName(name); !checked) return checked;
  auto it = kKeys.find(key);
  // Refused before LeaveCopyMode runs, so an unknown key leaves the pane as it was.
  if (it == kKeys.end()) return Fail("unsupported terminal key");
  // In copy mode tmux would take the key as a copy-mode command instead of handing it to the
  // program.
  LeaveCopyMode(client, ctx, name);
  if (auto sent =
          client.Run(ctx, {"send-keys", "-t", CurrentWindowTarget(name), std::string(it->second)});
      !sent) {
    return Fail(sent.error());
  }
  return {};
}

// The returned view points at a literal of the static key table, so it does not depend on the
// lifetime of `key`.
std::optional<std::string_view> KeyName(std::string_view key) {
  auto it = kKeys.find(key);
  if (it == kKeys.end()) return std::nullopt;
  return it->second;
}

void LeaveCopyMode(const Client& client, const Context& ctx, std::string_view name) {
  if (!ValidSessionName(name)) return;
  // Outside copy mode tmux answers "not in a mode"; that is the common case.
  (void)client.Run(ctx, {"send-keys", "-t", CurrentWindowTarget(name), "-X", "cancel"});
}

std::pair<ScrollStats, Status> Scroll(const Client& client, const Context& ctx,
                                      std::string_view name, std::string_view direction,
                                      int lines) {
  ScrollStats stats;
  if (auto checked = CheckSessionName(name); !checked) return {stats, checked};
  const bool up = direction == "up";
  if (!up && direction != "down") return {stats, Fail("invalid scroll direction")};
  // Counts out of range are clamped, not refused: 0 and -3 both become 1.
  stats.Lines = lines < 1 ? 1 : (lines > kMaxScrollLines ? kMaxScrollLines : lines);

  const auto start = Clock::now();
  auto [modes, cached] = ProbeInputModes(client, ctx, name);
  stats.ProbeUS = Micros(Clock::now() - start);
  stats.ProbeCached = cached;
  if (!cached) ++stats.Calls;

  const std::string target = CurrentWindowTarget(name);
  const std::string count = std::to_string(stats.Lines);
  Status sent;
  // Mouse is tested first: a full-screen program that asked for mouse events has both flags set
  // and gets wheel reports, not page keys.
  if (modes.mouse) {
    stats.Mode = "mouse";
    // One SGR wheel report per line at column 40, row 20 (any cell inside
    // the pane will do; programs scroll the view, not the cell).
    const std::string report = Sprintf("\x1b[<%d;40;20M", up ? 64 : 65);
    std::string reports;
    for (int i = 0; i < stats.Lines; ++i) reports += report;
    // Split only between reports: a program that sees half an escape
    // sequence at the end of a read may take it for a lone Escape key.
    const size_t chunk = kMaxInputChunk / report.size() * report.size();
    // A report is 12 bytes long, so `chunk` is the largest multiple of 12 within kMaxInputChunk; a
    // limit of 100 would give 96, eight whole reports.
    sent = SendHexChunks(client, ctx, name, reports, chunk, stats.Calls);
  } else if (modes.alternate) {
    stats.Mode = "keys";
    ++stats.Calls;
    if (auto r =
            client.Run(ctx, {"send-keys", "-t", target, "-N", count, up ? "PageUp" : "PageDown"});
        !r) {
      sent = Fail(r.error());
    }
  } else {
    stats.Mode = "copy-mode";
    // Already in copy mode is fine: the scroll below works either way.
    ++stats.Calls;
    (void)client.Run(ctx, {"copy-mode", "-t", target});
    ++stats.Calls;
    if (auto r = client.Run(
            ctx, {"send-keys", "-t", target, "-X", "-N", count, up ? "scroll-up" : "scroll-down"});
        !r) {
      sent = Fail(r.error());
    }
  }
  stats.TotalUS = Micros(Clock::now() - start);
  stats.SendUS = stats.TotalUS - stats.ProbeUS;
  // The cached modes may no longer fit the pane, so the next scroll probes afresh.
  if (!sent) ForgetInputModes(client, name);
  return {stats, sent};
}

Status ResizeWindow(const Client& client, const Context& ctx, std::string_view name, int columns,
                    int rows) {
  if (auto checked = CheckSessionName(name); !checked) return checked;
  if (columns < 20 || columns > 400 || rows < 5 || rows > 300) {
    return Fail("terminal size is outside supported bounds");
  }
  // Per window only: a global "manual" window-size crashes tmux 3.3a as soon
  // as a control-mode client is attached and a window is created.
  if (auto set =
          client.Run(ctx, {"set-option", "-t", CurrentWindowTarget(name), "window-size", "manual"});
      !set) {
    return Fail(set.error());
  }
  // Runs after the option is set, since under another window-size policy tmux could size the
  // window from its clients again. The option stays manual until UseDesktopClientSize changes it.
  if (auto resized = client.Run(ctx, {"resize-window", "-t", SessionTarget(name), "-x",
                                      std::to_string(columns), "-y", std::to_string(rows)});
      !resized) {
    return Fail(resized.error());
  }
  Logf("[termdiag] resize session=%.*s cols=%d rows=%d", static_cast<int>(name.size()), name.data(),
       columns, rows);
  return {};
}

// Asks tmux for its clients and keeps those of this session that are not in control mode, so
// streaming clients do not count. A failed command or no match gives a default DesktopSize.
DesktopSize DesktopWindowSize(const Client& client, const Context& ctx, std::string_view name) {
  if (!ValidSessionName(name)) return {};
  auto out = client.Run(ctx, {"list-clients", "-F",
                              "#{client_session}\t#{client_control_mode}\t#{client_width}\t#{"
                              "client_height}"});
  if (!out) return {};
  auto parse = [](std::string_view text, int64_t& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
  };
  int64_t best_w = 0, best_h = 0;
  bool found = false;
  for (const auto& line : SplitLines(TrimSpace(*out))) {
    std::vector<std::string_view> fields;
    std::string_view rest = line;
    for (;;) {
      size_t tab = rest.find('\t');
      fields.push_back(rest.substr(0, tab));
      if (tab == std::string_view::npos) break;
      rest.remove_prefix(tab + 1);
    }
    if (fields.size() != 4 || fields[0] != name || fields[1] != "0") continue;
    int64_t w = 0, h = 0;
    if (!parse(fields[2], w) || !parse(fields[3], h)) continue;
    // Both sides fit in 32 bits, so the areas compared below cannot overflow int64_t.
    if (w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX) continue;
    // Area decides: 200x50 (10000) beats 120x60 (7200). On a tie the client listed first stays.
    if (!found || w * h > best_w * best_h) {
      best_w = w, best_h = h, found = true;
    }
  }
  if (!found) return {};
  // Takes one row off the client's height, then raises both sides to the minimums ResizeWindow
  // accepts: 200x50 gives 200x49, and 10x4 gives 20x5.
  return DesktopSize{static_cast<int>(std::max<int64_t>(best_w, 20)),
                     static_cast<int>(std::max<int64_t>(best_h - 1, 5)), true};
}

// Ends the manual sizing set by ResizeWindow: under "largest" tmux sizes the window from its
// attached clients, so no resize command follows.
Status UseDesktopClientSize(const Client& client, const Context& ctx, std::string_view name) {
  if (auto checked = CheckSessionName(name); !checked) return checked;
  if (auto set = client.Run(
          ctx, {"set-option", "-t", CurrentWindowTarget(name), "window-size", "largest"});
      !set) {
    return Fail(set.error());
  }
  Logf("[termdiag] resize.desktop session=%.*s", static_cast<int>(name.size()), name.data());
  return {};
}

}  // namespace tiderun::tmux
