/*
 * Runs the tiderun-remote commands: RunCli checks the whole command line first, then loads the
 * saved pairing, opens one DeviceClient and hands it to the function for the command. Pair is the
 * exception, since it creates the configuration the others load. View serves both watch and attach
 * in a single loop that takes turns between signals, lease renewal, relay messages and the
 * keyboard, with ApprovalPrompt borrowing the bottom rows when a request arrives. Approvals
 * answers the same requests line by line on standard input. Functions return the process exit
 * code: 0 for success, 1 for failure, 2 for wrong usage and 3 when control was revoked.
 */
#include "device/cli.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "device/approve.h"
#include "device/client.h"
#include "device/config.h"
#include "device/tty.h"
#include "device/watch.h"
#include "base/strings.h"

namespace tiderun::device {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kUsage[] = R"(usage: tiderun-remote [--config DIR] COMMAND [ARGS]

Reach the terminal sessions of a paired computer through its relay.

commands:
  pair [--name NAME] [--ca-file FILE] [PAYLOAD]
                       pair with the computer whose pairing JSON is PAYLOAD
                       (as the pairing page copies it; read from standard
                       input when absent or "-"), then wait for its approval
  list                 list the sessions
  watch [--native] SESSION
                       show a session live (Ctrl-] or Ctrl-C ends); --native
                       shows full-screen programs as a terminal attached to
                       the computer's session sees them (the plain stream
                       otherwise)
  attach [--takeover] [--native] SESSION
                       show a session and type into it under a control lease;
                       --takeover takes control from another device;
                       agents' requests to run a tool are shown over the
                       bottom rows: a, d, A or l answers (allow, deny, allow
                       always, decide on the computer), u or Esc leaves it
                       undecided; Ctrl-] detaches
  create               start a new session
  rename SESSION NAME  rename a session
  stop SESSION --yes   stop a session (its programs end)
  approvals [--decision D] [SESSION]
                       wait for agents' requests to run a tool in the sessions
                       this device controls and answer them: allow, deny,
                       allow-always or local (decide on the computer); with
                       SESSION, take its control lease first (a device has one
                       connection: this ends its other tiderun-remote);
                       --decision answers the next request with D, then exits

SESSION is a session id or a display name.

options:
  --config DIR         where the pairing is kept (default: $TIDERUN_REMOTE_CONFIG,
                       else $XDG_CONFIG_HOME/tiderun-remote,
                       else ~/.config/tiderun-remote)
  -h, --help           show this help
)";

constexpr char kDetachKey = 0x1d;  // Ctrl-]
// Ctrl-C as a byte, which is how it arrives in raw mode. It ends a watch, but attach passes it to
// the session.
constexpr char kInterruptKey = 0x03;

// Filled by ParseArgs without regard to which command an option belongs to; RunCli checks the
// combinations it needs.
struct Args {
  std::string config_dir;
  std::string command;
  std::vector<std::string> positional;
  std::string name;
  std::string ca_file;
  std::string decision;
  bool takeover = false;
  bool native = false;
  bool yes = false;
  bool help = false;
};

int Usage(const std::string& problem) {
  std::cerr << "tiderun-remote: " << problem << "\n"
            << "Run \"tiderun-remote --help\" for usage.\n";
  return 2;
}

// The message for an error: the host's or relay's own text with its code.
std::string Describe(const Error& error) {
  if (const Refusal* r = RefusalOf(error); r != nullptr && !r->code.empty()) {
    return r->message + " (" + r->code + ")";
  }
  return error.text();
}

int Failed(const Error& error) {
  std::cerr << "tiderun-remote: " << Describe(error) << "\n";
  return 1;
}

// Returns the text of the first problem, or nothing when the arguments could be read.
std::optional<std::string> ParseArgs(int argc, char** argv, Args& args) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Accepts both "--name=Desk" and "--name Desk"; the second form moves i past the value.
    // Splitting at the first '=' keeps later ones, so "--name=a=b" gives "a=b".
    auto value = [&](std::string& out) -> bool {
      if (auto eq = a.find('='); eq != std::string::npos) {
        out = a.substr(eq + 1);
        return true;
      }
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    // The '=' is part of the prefix test, so "--names" does not pass for "--name".
    auto is = [&](const char* flag) { return a == flag || a.rfind(std::string(flag) + "=", 0) == 0; };
    if (a == "-h" || a == "--help") {
      args.help = true;
    } else if (is("--config")) {
      if (!value(args.config_dir)) return "--config needs a directory";
    } else if (is("--name")) {
      if (!value(args.name)) return "--name needs a name";
    } else if (is("--ca-file")) {
      if (!value(args.ca_file)) return "--ca-file needs a file";
    } else if (is("--decision")) {
      if (!value(args.decision)) return "--decision needs allow, deny, allow-always or local";
    } else if (a == "--takeover") {
      args.takeover = true;
    } else if (a == "--native") {
      args.native = true;
    } else if (a == "--yes" || a == "-y") {
      args.yes = true;
    } else if (a == "--") {
      // Everything after "--" is positional, which allows a session name that begins with a dash.
      for (++i; i < argc; ++i) args.positional.push_back(argv[i]);
    } else if (a.size() > 1 && a[0] == '-' ) {
      // A lone "-" has size 1 and falls through as an ordinary argument; pair reads it as standard
      // input.
      return "unknown option " + a;
    } else if (args.command.empty()) {
      args.command = a;
    } else {
      args.positional.push_back(a);
    }
  }
  return std::nullopt;
}

std::string JoinList(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

std::string HostName() {
  char buf[256] = {};
  // The last byte of the zeroed buffer is never offered to gethostname, so the name is terminated
  // even when it is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "tiderun-remote";
  return std::string(buf).substr(0, 64);
}

// Uses the wall clock because expiry times from the host are compared with it as milliseconds
// since the epoch.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int Pair(const Args& args, const std::string& dir) {
  if (args.positional.size() > 1) return Usage("pair takes one payload");
  std::string text;
  if (args.positional.empty() || args.positional[0] == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    text = args.positional[0];
  }
  // Trimmed because piped input usually ends in a newline.
  auto payload = device::ParsePairingPayload(TrimSpace(text));
  if (!payload) return Failed(payload.error());
  // Each pairing gets a new key pair. It must exist before the claim, which carries the public
  // key, and it is written to disk only after approval.
  auto keys = GenerateKeyPair();
  if (!keys) return Failed(keys.error());
  auto fingerprint = PublicKeyHash(keys->public_key);
  if (!fingerprint) return Failed(fingerprint.error());
  std::string device_name = args.name.empty() ? HostName() : args.name;
  device::ClientOptions options{.ca_file = args.ca_file};
  auto claim = device::ClaimOffer(*payload,
                                 device::ClaimParams{.device_name = device_name,
                                                    .public_key = keys->public_key,
                                                    .e2ee = payload->e2ee_key.empty() ? "" : "v1"},
                                 options);
  if (!claim) return Failed(claim.error());
  std::cout << "Claimed the offer as \"" << device_name << "\". Key fingerprint: " << *fingerprint << "\n"
            << "Approve this device on "
            << (payload->host_name.empty() ? std::string("the computer") : payload->host_name)
            << " (check the fingerprint); waiting..." << std::endl;
  // Waits for what is left of the offer plus five seconds, capped below at 15 minutes. An offer
  // with 120 s left gives 125 s, and one already expired still gives 5 s.
  auto wait = std::chrono::milliseconds(std::max<int64_t>(payload->expires_at_ms - NowMs(), 0) + 5000);
  auto creds = device::WaitForApproval(*payload, *claim, std::min<std::chrono::milliseconds>(wait, 15min), options,
                                      1s);
  if (!creds) return Failed(creds.error());
  // The end-to-end key comes from the pairing payload, while the device id, token and permissions
  // come from the approval.
  Config config{.relay = payload->relay,
                .ca_file = args.ca_file,
                .host_id = creds->host_id,
                .host_name = payload->host_name,
                .device_id = creds->device_id,
                .device_name = device_name,
                .device_token = creds->device_token,
                .permissions = creds->permissions,
                .e2ee_key = payload->e2ee_key,
                .private_key = keys->private_key,
                .public_key = keys->public_key,
                .paired_at_ms = NowMs()};
  if (auto s = SaveConfig(dir, config); !s) return Failed(s.error());
  std::cout << "Paired as device " << creds->device_id << " with permissions " << JoinList(creds->permissions)
            << (config.e2ee_key.empty() ? " (no end-to-end encryption)" : "") << ".\n";
  return 0;
}

// Missing and null members both become an empty string, and other types become their JSON text, so
// callers can print any field without checking it.
std::string Str(const Json& object, const char* key) {
  const Json* v = FindMember(object, key);
  if (v == nullptr || v->is_null()) return "";
  return v->is_string() ? v->get<std::string>() : DumpJson(*v);
}

int List(DeviceClient& client) {
  auto sessions = client.ListSessions();
  if (!sessions) return Failed(sessions.error());
  if (sessions->empty()) {
    std::cout << "No sessions.\n";
    return 0;
  }
  std::printf("%-36s  %-24s  %-8s  %-8s  %s\n", "ID", "NAME", "STATE", "ACTIVITY", "AGENT");
  for (const auto& s : *sessions) {
    std::string agent = Str(s, "agent");
    // The state follows the agent with a space between them, or stands alone when no agent is
    // named.
    if (!Str(s, "agentState").empty()) agent += (agent.empty() ? "" : " ") + Str(s, "agentState");
    std::printf("%-36s  %-24s  %-8s  %-8s  %s\n", Str(s, "sessionId").c_str(), Str(s, "displayName").c_str(),
                Str(s, "lifecycleState").c_str(), Str(s, "activityState").c_str(), agent.c_str());
  }
  return 0;
}

int PrintSession(const Result<Json>& result, const char* what) {
  if (!result) return Failed(result.error());
  const Json* session = FindMember(*result, "session");
  // A reply without a session still prints, with empty id and name.
  Json s = session != nullptr ? *session : Json::object();
  std::cout << what << " " << Str(s, "sessionId") << " \"" << Str(s, "displayName") << "\"";
  if (!Str(*result, "warning").empty()) std::cout << " (" << Str(*result, "warning") << ")";
  std::cout << "\n";
  return 0;
}

// When to renew a lease: halfway to its expiry, measured on this computer's
// steady clock so a skewed wall clock neither lets the lease lapse nor renews
// it in a loop; at least every 20 seconds (leases last a minute).
Clock::time_point RenewTime(const Grant& grant) {
  // With 60 s left, half is 30 s and the clamp gives 20 s; with 10 s left it gives 5 s; an expired
  // lease gives 2 s, which prevents a busy loop.
  auto left = std::chrono::milliseconds(grant.expires_at_ms - NowMs()) / 2;
  return Clock::now() + std::clamp<std::chrono::milliseconds>(left, 2s, 20s);
}

std::string TimeLeft(int64_t expires_at_ms) {
  // 125000 ms left prints "2m5s", 59000 ms prints "59s", and a time in the past prints "0s".
  int64_t left = std::max<int64_t>(expires_at_ms - NowMs(), 0) / 1000;
  return left >= 60 ? std::to_string(left / 60) + "m" + std::to_string(left % 60) + "s" : std::to_string(left) + "s";
}

// Agents' requests to run a tool, answered inside attach: a block over the
// bottom two rows of the screen while the watch is held (its output is
// dropped meanwhile), one key per answer, signed and sent as "approvals"
// does; then the screen is redrawn. Requests that arrive meanwhile wait
// their turn; expired ones are dropped.
class ApprovalPrompt {
 public:
  // Keeps references, so all four must outlive the prompt. Through size_ it sees the new window
  // size after View updates its own variable.
  ApprovalPrompt(DeviceClient& client, const Config& config, TerminalDisplay& display,
                 const std::pair<int, int>& size)
      : client_(client), config_(config), display_(display), size_(size) {}

  bool active() const { return !queue_.empty(); }

  void Add(ApprovalRequest request) {
    queue_.push_back(std::move(request));
    // Only the first request takes over the screen. A later one joins the queue and shows up in
    // the "more" count at the next redraw.
    if (queue_.size() == 1) {
      display_.Hold(true);
      Draw();
    }
  }

  // Keeps the time left current. True when the prompt has ended (the last
  // request expired) and the screen needs a redraw.
  bool Tick() {
    if (queue_.empty() || Clock::now() < next_draw_) return false;
    // While an error is shown, expiry does not end the prompt; the message stays until a key is
    // pressed.
    if (error_.empty() && queue_.front().expires_at_ms <= NowMs()) return Next();
    Draw();
    return false;
  }

  // One read of keys. True when the prompt has ended.
  bool Keys(std::string_view keys) {
    if (queue_.empty()) return false;
    // The key that dismisses an error is not read as an answer, and the request it belonged to is
    // dropped.
    if (!error_.empty()) {
      error_.clear();
      return Next();
    }
    // A lone Escape leaves the request undecided, as 'u' does; other escape
    // sequences (arrows, function keys) are no answer, but a key typed right
    // after one, and so read with it, still is.
    std::string decision;
    // Keys that hold no answer leave the request on screen.
    switch (PromptKey(keys)) {
      case 'a': decision = "allow"; break;
      case 'd': decision = "deny"; break;
      case 'A': decision = "allow-always"; break;
      case 'l': decision = "local"; break;
      case 'u':
      case '\x1b': return Next();
      default: return false;
    }
    // The request stays at the front after a failure, so the error is drawn in its place until the
    // next key.
    if (auto s = RespondToApproval(client_, config_, queue_.front(), decision); !s) {
      error_ = Describe(s.error());
      Draw();
      return false;
    }
    return Next();
  }

 private:
  bool Next() {
    // Must be called with a request in the queue. It drops the front one and any expired ones
    // behind it, and releases the display only when none remains, so the screen stays held from
    // one request to the next.
    queue_.pop_front();
    while (!queue_.empty() && queue_.front().expires_at_ms <= NowMs()) queue_.pop_front();
    if (queue_.empty()) {
      display_.Hold(false);
      return true;
    }
    Draw();
    return false;
  }

  // The text as one line of `columns` cells: control characters (C0, DEL
  // and the C1 range U+0080..U+009F) blanked, since the agent's text must not
  // steer the terminal; cut and padded.
  static std::string Fit(const std::string& text, int columns) {
    std::string out;
    int cells = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      auto c = static_cast<unsigned char>(text[i]);
      // UTF-8 continuation bytes do not count as cells, so a two-byte letter takes one.
      bool continuation = (c & 0xc0) == 0x80;
      // Cutting only where a new character starts keeps a multi-byte character whole.
      if (!continuation && cells == columns) break;
      if (!continuation) ++cells;
      // C1 controls are encoded as 0xC2 followed by 0x80 to 0x9F; the pair becomes one blank and
      // both bytes are consumed.
      if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
        out.push_back(' ');
        ++i;
      } else {
        out.push_back(c < 0x20 || c == 0x7f ? ' ' : text[i]);
      }
    }
    // Padding overwrites what the row held before: "ls" in 5 columns gets three spaces.
    out.append(static_cast<size_t>(std::max(columns - cells, 0)), ' ');
    return out;
  }

  // Reads the front of the queue, so the queue must not be empty.
  void Draw() {
    const ApprovalRequest& r = queue_.front();
    std::string first, second;
    if (!error_.empty()) {
      first = " could not send the answer: " + error_;
      second = " any key goes on";
    } else {
      first = " " + (r.agent.empty() ? std::string("An agent") : r.agent) + " asks to run " + r.tool_name +
              (r.summary.empty() ? "" : ": " + r.summary);
      second = " " + TimeLeft(r.expires_at_ms) +
               " left  [a]llow  [d]eny  [A]llow always  [l]ocal (on the computer)  [u]ndecided";
      if (queue_.size() > 1) second += "  (" + std::to_string(queue_.size() - 1) + " more)";
    }
    auto [columns, rows] = size_;
    // ESC 7 saves the cursor and its attributes and ESC 8 at the end restores them, so the
    // session's own cursor is not moved by the prompt.
    std::string out = "\0337";
    // On a 24-row screen the two lines go to rows 23 and 24, in reverse video. The lower bound of
    // 1 keeps the row number valid on a one-row window.
    out += "\033[" + std::to_string(std::max(rows - 1, 1)) + ";1H\033[0;7m" + Fit(first, columns);
    out += "\033[" + std::to_string(rows) + ";1H" + Fit(second, columns) + "\033[0m\0338";
    WriteAll(STDOUT_FILENO, out);
    // Every draw restarts the one-second interval, so Tick redraws about once a second and not on
    // each pass of the loop.
    next_draw_ = Clock::now() + 1s;
  }

  DeviceClient& client_;
  const Config& config_;
  TerminalDisplay& display_;
  const std::pair<int, int>& size_;
  // The front request is the one on screen; the rest wait in order of arrival.
  std::deque<ApprovalRequest> queue_;
  std::string error_;  // the answer could not be sent
  Clock::time_point next_draw_;
};

// watch and attach: one loop over the relay messages, the keyboard and the
// signals.
int View(DeviceClient& client, const Config& config, const std::string& name, bool attach, bool takeover,
         bool native) {
  // Checked locally, before the relay is asked for anything.
  if (attach && !config.HasPermission("controller")) {
    std::cerr << "tiderun-remote: this device may only watch (it was paired without controller permission)\n";
    return 1;
  }
  auto session = client.FindSession(name);
  if (!session) return Failed(session.error());
  std::string session_id = Str(*session, "sessionId");
  InstallSignalFlags();
  // Falls back to 80 by 24 when the size cannot be read.
  auto size = WindowSize(STDOUT_FILENO).value_or(std::pair<int, int>{80, 24});

  Grant grant;
  if (attach) {
    // The lease is taken before the display is entered, so a refusal is printed on the normal
    // screen.
    auto g = client.Acquire(session_id, takeover);
    if (!g) {
      const Refusal* r = RefusalOf(g.error());
      if (r != nullptr && r->code == "lease_conflict") {
        std::cerr << "tiderun-remote: " << Describe(g.error()) << "; use --takeover to take control\n";
        return 1;
      }
      return Failed(g.error());
    }
    grant = *g;
  }
  // For a watch the grant is still empty and this time has no effect, because the renewal below
  // also requires attach.
  auto renew_at = RenewTime(grant);
  TerminalDisplay display(STDOUT_FILENO);
  Watcher watcher(client, session_id, display);
  watcher.UseNative(native);
  ApprovalPrompt prompt(client, config, display, size);
  // Why the plain transport serves a --native watch, said once: at once when
  // standard error is not the screen, else after the screen is left.
  bool fallback_said = false;
  const bool defer_fallback = ::isatty(STDERR_FILENO) != 0;
  auto say_fallback = [&](bool at_end) {
    if (fallback_said || watcher.fallback().empty() || (defer_fallback && !at_end)) return;
    fallback_said = true;
    std::cerr << "tiderun-remote: " << watcher.fallback() << "; showing the plain stream\n" << std::flush;
  };
  std::string ending;
  int status = 0;
  {
    // The enclosing block ends RawMode's lifetime before the closing messages are printed.
    RawMode raw(STDIN_FILENO);
    display.Enter();
    auto fail = [&](const Error& e) {
      ending = Describe(e);
      status = 1;
    };
    // A failed start sets the status, so the loop is skipped but the display is still left and the
    // lease released.
    if (auto s = watcher.Start(size.first, size.second); !s) fail(s.error());
    say_fallback(false);
    // Passed to each watcher.Step. The keyboard is polled after that call returns, so attach uses
    // the shorter step to keep typing responsive.
    auto step = attach ? 5ms : 50ms;
    while (status == 0 && ending.empty()) {
      if (StopSignal() != 0) break;
      if (TakeWindowChanged()) {
        if (auto now = WindowSize(STDOUT_FILENO); now && *now != size) {
          // Stored before the request is sent; an open prompt draws with the new size from here
          // on.
          size = *now;
          // A controller sizes the window under its lease; a viewer asks for
          // a new subscription of the new size.
          Status s = attach ? client.Resize(session_id, grant.lease_id, size.first, size.second)
                            : watcher.Resize(size.first, size.second);
          // Under attach the resize goes through the client, so the watcher has to be told the
          // size separately once it succeeded.
          if (s && attach) watcher.SetSize(size.first, size.second);
          if (!s) {
            fail(s.error());
            break;
          }
        }
      }
      // A failed renewal ends the view, since input and resizes both depend on the lease.
      if (attach && Clock::now() >= renew_at) {
        auto renewed = client.Renew(session_id, grant.lease_id);
        if (!renewed) {
          fail(renewed.error());
          break;
        }
        grant = *renewed;
        renew_at = RenewTime(grant);
      }
      auto message = watcher.Step(step);
      // Repeated after every step because the reason for a fallback may appear after the start.
      say_fallback(false);
      if (!message) {
        fail(message.error());
        break;
      }
      // The session's program left its alternate screen: a new snapshot brings
      // back the normal screen, which the local terminal does not hold.
      if (display.TakeLeftAlternate()) {
        if (auto s = watcher.Redraw(); !s) {
          fail(s.error());
          break;
        }
      }
      if (!message->is_null()) {
        std::string type = Str(*message, "type");
        // Status 3 marks a lost lease and also keeps the cleanup below from releasing a lease this
        // device no longer holds.
        if (type == "control.revoked" && Str(*message, "sessionId") == session_id && attach) {
          const Json* payload = FindMember(*message, "payload");
          std::string reason = payload ? Str(*payload, "reason") : "";
          ending = reason == "takeover" ? "control was taken over by another device"
                                        : "control was revoked on the computer";
          status = 3;
        } else if (type == "relay.error") {
          const Json* e = FindMember(*message, "error");
          ending = (e ? Str(*e, "message") + " (" + Str(*e, "code") + ")" : std::string("request refused"));
          status = 1;
        } else if (type == "relay.host.status" && FindMember(*message, "online") &&
                   *FindMember(*message, "online") == false) {
          ending = "the computer went offline";
          status = 1;
        } else if (type == "approval.request" && attach) {
          // Requests go to the device holding the control lease: this one.
          const Json* payload = FindMember(*message, "payload");
          auto request = payload != nullptr ? ParseApprovalRequest(*payload)
                                            : Result<ApprovalRequest>(Fail("approval request without payload"));
          // A request that cannot be parsed is ignored and the view goes on.
          if (request) prompt.Add(std::move(*request));
        } else if ((type == "session.updated") && Str(*message, "sessionId") == session_id) {
          const Json* payload = FindMember(*message, "payload");
          // Ends the loop through the ending text alone, so the exit code stays 0.
          if (payload && Str(*payload, "lifecycleState") == "ended") ending = "the session has ended";
        }
      }
      // Output was dropped while the prompt held the display, so the screen has to be fetched
      // again.
      if (prompt.Tick()) {
        if (auto s = watcher.Redraw(); !s) {
          fail(s.error());
          break;
        }
      }
      pollfd in{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
      // POLLHUP is included so that closed input also reaches the read, which then reports the
      // end.
      if (::poll(&in, 1, 0) > 0 && (in.revents & (POLLIN | POLLHUP))) {
        char buf[4096];
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
          // A watch goes on without a keyboard, while attach has nothing left to do once its input
          // has ended.
          if (!attach) continue;
          break;  // end of input
        }
        std::string_view keys(buf, static_cast<size_t>(n));
        size_t detach = keys.find(kDetachKey);
        // Ctrl-] takes precedence over an open prompt: a read containing it skips the prompt and
        // detaches below.
        if (prompt.active() && detach == std::string_view::npos) {
          // Keys answer the prompt; none reaches the session.
          if (prompt.Keys(keys)) {
            if (auto s = watcher.Redraw(); !s) {
              fail(s.error());
              break;
            }
          }
          continue;
        }
        // Outside raw mode Ctrl-C arrives as a signal instead, and StopSignal ends the loop.
        if (!attach && raw.active() && detach == std::string_view::npos) detach = keys.find(kInterruptKey);
        // Keys typed before Ctrl-] while a prompt is open were meant for the prompt, so they are
        // not sent to the session.
        if (attach && !prompt.active()) {
          // Without a detach key the position is npos and the whole read is sent. For "ls"
          // followed by Ctrl-], "ls" is sent and then the view ends.
          std::string_view send = keys.substr(0, detach);
          if (!send.empty()) {
            if (auto posted = client.PostInput(session_id, grant.lease_id, send); !posted) {
              fail(posted.error());
              break;
            }
          }
        }
        if (detach != std::string_view::npos) break;
      }
    }
    display.Leave();
  }
  say_fallback(true);
  // Runs after the screen is restored, and its result is ignored because the view is ending
  // anyway.
  if (attach && status != 3) (void)client.Release(session_id, grant.lease_id);
  (void)watcher.Stop();
  if (!ending.empty()) std::cerr << "tiderun-remote: " << ending << "\n";
  return status;
}

// Asks the person; empty at the end of input.
std::string AskDecision() {
  // Repeats until one of the four letters is entered. Case matters: "a" allows once, "A" allows
  // always.
  while (true) {
    std::cout << "Allow? [a]llow, [d]eny, [A]llow always, [l]ocal: " << std::flush;
    std::string line;
    if (!std::getline(std::cin, line)) return "";
    std::string_view answer = TrimSpace(line);
    if (answer == "a") return "allow";
    if (answer == "d") return "deny";
    if (answer == "A") return "allow-always";
    if (answer == "l") return "local";
  }
}

// approvals: shows each request for this device and sends the signed answer.
int Approvals(DeviceClient& client, const Config& config, const std::string& decision,
              const std::string& name) {
  if (!config.HasPermission("controller")) {
    std::cerr << "tiderun-remote: this device may only watch (it was paired without controller permission)\n";
    return 1;
  }
  InstallSignalFlags();
  // Requests go to the device holding the session's control lease.
  std::string session_id;
  Grant grant;
  if (!name.empty()) {
    auto session = client.FindSession(name);
    if (!session) return Failed(session.error());
    session_id = Str(*session, "sessionId");
    // Passes false for takeover, so another device's control is not taken; the refusal is reported
    // instead.
    auto g = client.Acquire(session_id, false);
    if (!g) return Failed(g.error());
    grant = *g;
  }
  auto renew_at = RenewTime(grant);
  // Gives the lease back on every return path below. It holds references, so it releases the most
  // recently renewed grant, and an empty session id means there is none to release.
  struct Releaser {
    DeviceClient& client;
    const std::string& session_id;
    Grant& grant;
    ~Releaser() {
      if (!session_id.empty()) (void)client.Release(session_id, grant.lease_id);
    }
  } releaser{client, session_id, grant};
  // Asked after the lease is taken, and before listening, so that a request already waiting is
  // shown first.
  auto pending = PendingApproval(client);
  if (!pending) return Failed(pending.error());
  std::optional<ApprovalRequest> request = std::move(*pending);
  if (!request) std::cout << "Waiting for approval requests (Ctrl-C ends)..." << std::endl;
  while (StopSignal() == 0) {
    if (!session_id.empty() && Clock::now() >= renew_at) {
      auto renewed = client.Renew(session_id, grant.lease_id);
      if (!renewed) return Failed(renewed.error());
      grant = *renewed;
      renew_at = RenewTime(grant);
    }
    if (!request) {
      // Short waits bring the loop back to the stop signal and the lease renewal at least every
      // half second while no request arrives.
      auto next = NextApproval(client, 500ms);
      if (!next) {
        // A timeout is the normal idle case and not an error.
        if (next.error().text() == kTimedOut) continue;
        return Failed(next.error());
      }
      request = std::move(*next);
    }
    std::cout << "\n" << (request->agent.empty() ? std::string("An agent") : request->agent) << " asks to run "
              << request->tool_name << (request->summary.empty() ? "" : ": " + request->summary) << "\n"
              << "  session " << request->session_id << ", " << TimeLeft(request->expires_at_ms) << " left\n";
    std::string answer = decision.empty() ? AskDecision() : decision;
    // An empty answer means standard input ended; the request is left unanswered and the command
    // succeeds.
    if (answer.empty()) return 0;
    if (auto s = RespondToApproval(client, config, *request, answer); !s) {
      std::cerr << "tiderun-remote: " << Describe(s.error()) << "\n";
      // With --decision a failed answer ends the command. In interactive use the error is printed
      // and the next request is awaited.
      if (!decision.empty()) return 1;
    } else {
      std::cout << "Answered " << answer << ".\n" << std::flush;
      if (!decision.empty()) return 0;
    }
    // Cleared after success and failure alike, so the same request is not asked about again.
    request.reset();
  }
  return 0;
}

}  // namespace

// Wrong usage is reported before the configuration is loaded or a connection opened, so a typing
// mistake causes no network traffic.
int RunCli(int argc, char** argv) {
  Args args;
  if (auto problem = ParseArgs(argc, argv, args)) return Usage(*problem);
  if (args.help || args.command == "help") {
    std::cout << kUsage;
    return 0;
  }
  if (args.command.empty()) return Usage("a command is required");
  auto dir = ConfigDir(args.config_dir);
  if (!dir) return Failed(dir.error());
  // Handled before LoadConfig, because a device that has not been paired yet has no configuration
  // to load.
  if (args.command == "pair") return Pair(args, *dir);

  // Returns an exit code when the number of arguments is wrong, and nothing when the command may
  // go on.
  auto need = [&](size_t count, const char* usage) -> std::optional<int> {
    if (args.positional.size() != count) return Usage(std::string("usage: tiderun-remote ") + usage);
    return std::nullopt;
  };
  static const char* const kKnown[] = {"list", "watch", "attach", "create", "rename", "stop", "approvals"};
  if (std::find(std::begin(kKnown), std::end(kKnown), args.command) == std::end(kKnown)) {
    return Usage("unknown command " + args.command);
  }
  if (args.command == "list" || args.command == "create") {
    if (auto u = need(0, args.command.c_str())) return *u;
  } else if (args.command == "approvals") {
    if (args.positional.size() > 1) return Usage("usage: tiderun-remote approvals [--decision D] [SESSION]");
    // Checked here so that a misspelled decision fails at once and not when the first request
    // arrives.
    if (!args.decision.empty() && !IsApprovalDecision(args.decision)) {
      return Usage("--decision must be allow, deny, allow-always or local");
    }
  } else if (args.command == "watch") {
    if (auto u = need(1, "watch [--native] SESSION")) return *u;
  } else if (args.command == "attach") {
    if (auto u = need(1, "attach [--takeover] [--native] SESSION")) return *u;
  } else if (args.command == "rename") {
    if (auto u = need(2, "rename SESSION NAME")) return *u;
  } else if (args.command == "stop") {
    if (auto u = need(1, "stop SESSION --yes")) return *u;
    // Refused with the usage code before connecting, so no session is touched without the flag.
    if (!args.yes) {
      std::cerr << "tiderun-remote: stopping a session ends its programs; add --yes to confirm\n";
      return 2;
    }
  }

  auto config = LoadConfig(*dir);
  if (!config) return Failed(config.error());
  auto client = DeviceClient::Open(*config);
  if (!client) return Failed(client.error());
  DeviceClient& c = **client;

  if (args.command == "list") return List(c);
  if (args.command == "approvals") return Approvals(c, *config, args.decision, args.positional.empty() ? "" : args.positional[0]);
  if (args.command == "create") return PrintSession(c.CreateSession(), "Created");
  if (args.command == "watch") return View(c, *config, args.positional[0], false, false, args.native);
  if (args.command == "attach") return View(c, *config, args.positional[0], true, args.takeover, args.native);
  // Only rename and stop get this far; both need the session id behind the given name.
  auto session = c.FindSession(args.positional[0]);
  if (!session) return Failed(session.error());
  std::string id = Str(*session, "sessionId");
  if (args.command == "rename") {
    const Json* v = FindMember(*session, "version");
    // A version that is missing or not an unsigned number is passed on as 0.
    uint64_t version = v != nullptr && v->is_number_unsigned() ? v->get<uint64_t>() : 0;
    return PrintSession(c.RenameSession(id, args.positional[1], version), "Renamed");
  }
  return PrintSession(c.StopSession(id), "Stopped");
}

}  // namespace tiderun::device
