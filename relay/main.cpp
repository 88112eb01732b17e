// tiderun-relay: the self-hostable relay between hosts and their paired
// devices.
//
//   tiderun-relay serve [--listen HOST:PORT] [--data-dir DIR] [--tls-cert FILE --tls-key FILE]
//                       [--offer-ttl SECONDS] [--threads N] [--web-dir DIR]
//   tiderun-relay host add NAME [--url URL] [--data-dir DIR]
//   tiderun-relay host list [--data-dir DIR]
//   tiderun-relay host remove NAME [--data-dir DIR]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "relay/server.h"
#include "relay/store.h"
#include "relay/web_files.h"

using namespace tiderun;
using namespace tiderun::relay;

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  tiderun-relay serve [--listen HOST:PORT] [--data-dir DIR] [--tls-cert FILE --tls-key FILE]\n"
    "                      [--offer-ttl SECONDS] [--threads N] [--web-dir DIR]\n"
    "  tiderun-relay host add NAME [--url URL] [--data-dir DIR]\n"
    "  tiderun-relay host list [--data-dir DIR]\n"
    "  tiderun-relay host remove NAME [--data-dir DIR]\n";

// Returns the exit status 2 so that callers can write `return Usage(...)`; with an empty problem
// just the usage text is printed.
int Usage(const std::string& problem = "") {
  if (!problem.empty()) std::fprintf(stderr, "tiderun-relay: %s\n", problem.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

// A variable that is set but empty counts as unset and falls through to the next choice. With just
// HOME=/home/u the result is /home/u/.local/state/tiderun-relay; without HOME it is relative to
// the working directory.
std::string DefaultDataDir() {
  if (const char* dir = std::getenv("TIDERUN_RELAY_DATA_DIR"); dir && *dir) return dir;
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) return JoinPath(state, "tiderun-relay");
  const char* home = std::getenv("HOME");
  return JoinPath(home && *home ? home : ".", ".local/state/tiderun-relay");
}

// Wall-clock time, because the value is stored as a host's creation time and later printed as a
// UTC date by another process.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Positional arguments and --name value options.
struct Args {
  std::vector<std::string> positional;
  // Keyed by name without the dashes; when an option is repeated the last value wins.
  std::map<std::string, std::string> options;
};

// Options and positional arguments may be mixed in any order, so `host add mac --data-dir d` and
// `--data-dir d host add mac` parse alike. The first option without a value or not in `known` ends
// the parse with an error.
Result<Args> ParseArgs(int argc, char** argv, const std::vector<std::string>& known) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (StartsWith(a, "--")) {
      std::string name = a.substr(2), value;
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        return Fail("option --" + name + " needs a value");
      }
      bool ok = false;
      for (const auto& k : known) ok = ok || k == name;
      if (!ok) return Fail("unknown option --" + name);
      args.options[name] = value;
    } else {
      args.positional.push_back(a);
    }
  }
  return args;
}

// The fallback applies when the option was not given; an option given as `--name=` yields the
// empty string, which callers such as FindWebDir treat as absent.
std::string Option(const Args& args, const std::string& name, const std::string& fallback) {
  auto it = args.options.find(name);
  return it == args.options.end() ? fallback : it->second;
}

Result<std::unique_ptr<Store>> OpenStore(const std::string& dir) {
  if (auto s = SecureMkdirAll(dir); !s) return Fail(s.error());
  return Store::Open(JoinPath(dir, "relay.db"));
}

// Compares against ASCII ranges, so the answer does not depend on the locale and bytes of
// multi-byte characters are refused. The limit of 64 counts bytes.
bool ValidHostName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

// The web viewer's files: --web-dir, else TIDERUN_RELAY_WEB_DIR, else the
// bundle beside the program (the build tree) or in the installed share
// directory. Empty when there is none.
std::string FindWebDir(const Args& args) {
  // A directory named explicitly is returned without a look at it, so a mistake there shows up in
  // Serve's load step instead of being hidden by a fallback to the bundle.
  if (auto dir = Option(args, "web-dir", ""); !dir.empty()) return dir;
  if (const char* dir = std::getenv("TIDERUN_RELAY_WEB_DIR"); dir && *dir) return dir;
  char exe[4096];
  // readlink does not terminate the buffer; the string below is built from the returned length
  // instead.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  std::string bin(exe, static_cast<size_t>(n));
  // Drops the program's name: /usr/bin/tiderun-relay becomes /usr/bin, and the candidates are then
  // /usr/bin/web and /usr/bin/../share/tiderun-relay/web.
  bin = bin.substr(0, bin.rfind('/'));
  for (const std::string& dir : {JoinPath(bin, "web"), JoinPath(bin, "../share/tiderun-relay/web")}) {
    struct stat st {};
    if (::stat(JoinPath(dir, "index.html").c_str(), &st) == 0) return dir;
  }
  return "";
}

int Serve(const Args& args) {
  ServerOptions options;
  options.listen = Option(args, "listen", options.listen);
  options.data_dir = Option(args, "data-dir", DefaultDataDir());
  options.tls_cert = Option(args, "tls-cert", "");
  options.tls_key = Option(args, "tls-key", "");
  if (auto ttl = Option(args, "offer-ttl", ""); !ttl.empty()) {
    // Text that does not start with a number converts to 0 and is refused by the same check as
    // zero and negative values.
    int seconds = std::atoi(ttl.c_str());
    if (seconds <= 0) return Usage("--offer-ttl must be a positive number of seconds");
    options.api.offer_ttl = std::chrono::seconds(seconds);
  }
  if (auto threads = Option(args, "threads", ""); !threads.empty()) {
    options.threads = std::atoi(threads.c_str());
    if (options.threads <= 0 || options.threads > 64) return Usage("--threads must be between 1 and 64");
  }
  std::string web_dir = FindWebDir(args);
  if (web_dir.empty()) {
    // A missing bundle is not an error, whereas one that was found but fails to load stops the
    // start.
    Logf("relay: the web viewer is not installed; only the device protocol is served");
  } else {
    auto web = WebFiles::Load(web_dir);
    if (!web) {
      std::fprintf(stderr, "tiderun-relay: %s\n", web.error().text().c_str());
      return 1;
    }
    options.api.web = std::move(*web);
    Logf("relay: serving the web viewer from %s", web_dir.c_str());
  }
  auto server = Server::Start(options);
  if (!server) {
    std::fprintf(stderr, "tiderun-relay: %s\n", server.error().text().c_str());
    return 1;
  }
  Logf("relay: listening on %s (%s), data in %s", options.listen.c_str(),
       options.tls_cert.empty() ? "plain" : "TLS", options.data_dir.c_str());
  // The port line lets scripts and tests that asked for port 0 find the relay.
  std::printf("listening on port %u\n", (*server)->port());
  // Standard output is fully buffered when it is a pipe, so without the flush a script waiting for
  // the port would get nothing while the process sits in WaitForSignal.
  std::fflush(stdout);
  (*server)->WaitForSignal();
  Logf("relay: stopped");
  return 0;
}

// Works on the store directly and needs no running relay. The positional arguments still include
// the word "host", so p[1] is the verb and p[2] the NAME.
int HostCommand(const Args& args) {
  const auto& p = args.positional;
  std::string dir = Option(args, "data-dir", DefaultDataDir());
  if (p.size() < 2) return Usage();
  const std::string& verb = p[1];
  if (verb == "add") {
    if (p.size() != 3) return Usage("host add needs a NAME");
    if (!ValidHostName(p[2])) return Usage("host names are 1 to 64 letters, digits, '.', '-' or '_'");
    auto store = OpenStore(dir);
    if (!store) {
      std::fprintf(stderr, "tiderun-relay: %s\n", store.error().text().c_str());
      return 1;
    }
    auto token = (*store)->AddHost(p[2], NowMs());
    if (!token) {
      std::fprintf(stderr, "tiderun-relay: %s\n", token.error().text().c_str());
      return 1;
    }
    std::string url = Option(args, "url", "ws://127.0.0.1:8780/v1/host");
    // Goes to standard error so that redirecting standard output captures just the two settings
    // lines.
    std::fprintf(stderr,
                 "Added host %s. Its token is shown only this once; put these lines in the host's relay.env:\n",
                 p[2].c_str());
    std::printf("TIDERUN_RELAY_URL=%s\nTIDERUN_RELAY_HOST_TOKEN=%s\n", url.c_str(), token->c_str());
    return 0;
  }
  if (verb == "list") {
    if (p.size() != 2) return Usage();
    auto store = OpenStore(dir);
    if (!store) {
      std::fprintf(stderr, "tiderun-relay: %s\n", store.error().text().c_str());
      return 1;
    }
    auto hosts = (*store)->ListHosts();
    if (!hosts) {
      std::fprintf(stderr, "tiderun-relay: %s\n", hosts.error().text().c_str());
      return 1;
    }
    std::printf("%-24s %-38s %-20s %s\n", "NAME", "HOST ID", "ADDED (UTC)", "DEVICES");
    for (const auto& h : *hosts) {
      size_t active = 0;
      // The host id stays empty until the token is first used with one; such a host is listed with
      // "-" and no devices.
      if (!h.host_id.empty()) {
        auto devices = (*store)->Devices(h.host_id);
        if (devices) {
          // A revoked device keeps its record with a non-zero revocation time, so those are left
          // out of the count.
          for (const auto& d : *devices) active += d.revoked_at_ms == 0 ? 1 : 0;
        }
      }
      // Stored in milliseconds, while time_t here takes seconds: 5999 becomes 5.
      std::time_t t = static_cast<std::time_t>(h.created_at_ms / 1000);
      char when[32];
      std::tm tm{};
      gmtime_r(&t, &tm);
      std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
      std::printf("%-24s %-38s %-20s %zu\n", h.name.c_str(), h.host_id.empty() ? "-" : h.host_id.c_str(), when,
                  active);
    }
    return 0;
  }
  if (verb == "remove") {
    if (p.size() != 3) return Usage("host remove needs a NAME");
    auto store = OpenStore(dir);
    if (!store) {
      std::fprintf(stderr, "tiderun-relay: %s\n", store.error().text().c_str());
      return 1;
    }
    if (auto s = (*store)->RemoveHost(p[2]); !s) {
      std::fprintf(stderr, "tiderun-relay: %s\n", s.error().text().c_str());
      return 1;
    }
    std::fprintf(stderr, "Removed host %s with its devices; a running relay refuses its token from now on.\n",
                 p[2].c_str());
    return 0;
  }
  return Usage("unknown host command " + verb);
}

}  // namespace

// The umask is set before anything creates a file, so what the relay writes under the data
// directory gets no permissions for group or others.
int main(int argc, char** argv) {
  ::umask(077);
  auto args = ParseArgs(argc, argv, {"listen", "data-dir", "tls-cert", "tls-key", "offer-ttl", "threads", "url", "web-dir"});
  if (!args) return Usage(args.error().text());
  // Both the command lookup below and HostCommand rely on there being a first positional argument.
  if (args->positional.empty()) return Usage();
  const std::string& command = args->positional[0];
  if (command == "serve") {
    if (args->positional.size() != 1) return Usage();
    return Serve(*args);
  }
  if (command == "host") return HostCommand(*args);
  return Usage("unknown command " + command);
}
