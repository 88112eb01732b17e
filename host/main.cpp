// TiderunHost: start-up and shutdown, in a fixed order.
//
// The lock on host.lock is taken before anything touches the socket, so a
// second daemon on the same state root exits without disturbing the first.
// A failure while starting logs one line and exits with status 1 without
// running the shutdown steps; the system releases the lock with the process.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/api/server.h"
#include "host/config/flags.h"
#include "host/config/paths.h"
#include "base/context.h"
#include "base/files.h"
#include "base/log.h"
#include "host/handler/handler.h"
#include "host/model/records.h"
#include "host/remote/supervisor.h"
#include "host/remote/supervisor_http.h"
#include "host/session/service.h"
#include "host/store/store.h"
#include "host/terminal/desktop.h"
#include "host/tmux/runtime.h"

namespace tiderun {
namespace {

constexpr auto kDiscoveryDeadline = std::chrono::seconds(5);
constexpr auto kResetSizesDeadline = std::chrono::seconds(5);

void WriteOut(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

int Serve(const config::Paths& paths) {
  if (auto st = paths.Ensure(); !st) Fatalf("%s", st.error().text().c_str());
  auto lock = config::AcquireLock(paths.LockFile);
  if (!lock) Fatalf("%s", lock.error().text().c_str());

  auto opened = store::Store::Open(paths.StateFile);
  if (!opened) Fatalf("%s", opened.error().text().c_str());
  std::shared_ptr<store::Store> store = std::move(*opened);

  tmux::Runtime runtime;
  std::optional<Error> runtime_error;
  {
    auto found = tmux::Discover(Context::Background().WithTimeout(kDiscoveryDeadline));
    if (found) {
      runtime = *found;
    } else {
      runtime_error = found.error();
      Logf("tmux unavailable: %s", found.error().text().c_str());
    }
  }

  SignalStop signals;
  const Context& stop = signals.context();

  // The relay supervisor reads its configuration from the environment; it is
  // the service's publisher and the source of the status's relay members.
  auto relay = remote::Supervisor::New(store->MacDeviceID(), model::kProductVersion);
  auto service = std::make_shared<session::Service>(session::ServiceOptions{
      .version = model::kProductVersion,
      .paths = paths,
      .store = store,
      .tmux = runtime,
      .tmux_error = runtime_error,
      .desktop = terminal::PlatformDesktop(),
      .publisher = relay->AsPublisher(),
      .relay_status =
          [relay](model::HostStatus& h) {
            auto s = relay->Status();
            h.RelayConfigured = s.Configured;
            h.RelayConnected = s.Connected;
            h.RelayURL = s.URL;
            h.RelayPublicURL = s.PublicURL;
            h.RelayError = s.LastError;
          },
      .relay = std::make_shared<remote::SupervisorHttp>(relay),
  });
  service->ResetStaleWindowSizes(stop.WithTimeout(kResetSizesDeadline));
  service->RemoveStaleMirrors(stop.WithTimeout(kResetSizesDeadline));

  // Phones' requests reach the session service through the remote handler.
  // The relay loop ends with `stop` (which aborts its connection) and is
  // joined once the service has closed.
  auto remote_handler = std::make_shared<handler::Handler>(relay->host_id(), service);
  relay->SetHandler(remote_handler);
  std::jthread relay_loop([relay, stop] { relay->Run(stop); });

  api::Server server(service);
  auto listener = api::Listen(paths.Socket);
  if (!listener) Fatalf("%s", listener.error().text().c_str());
  Logf("Tiderun Host %s listening on %s", model::kProductVersion, paths.Socket.c_str());

  Status served = server.Serve(stop, *listener);
  if (!served) Fatalf("%s", served.error().text().c_str());

  listener->Close();
  unlink(paths.Socket.c_str());
  remote_handler->Close();  // ends and awaits the scroll-frame tasks
  service->Close();  // ends every terminal stream and its control-mode client
  relay_loop.join();
  signals.Stop();
  (void)lock->Close();
  return 0;
}

int Main(int argc, char** argv) {
  umask(077);
  // Writes to peers that went away must fail, not end the daemon.
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string program = argc > 0 ? BaseName(argv[0]) : "TiderunHost";
  auto parsed = config::ParseFlags(args);
  switch (parsed.outcome) {
    case config::ParsedFlags::Outcome::kHelp:
      std::fputs(config::Usage(program).c_str(), stderr);
      return 0;
    case config::ParsedFlags::Outcome::kError:
      std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), config::Usage(program).c_str());
      return 2;
    case config::ParsedFlags::Outcome::kRun:
      break;
  }

  auto paths = config::DefaultPaths();
  if (!paths) Fatalf("%s", paths.error().text().c_str());

  if (parsed.flags.print_paths) {
    WriteOut("root=" + paths->Root + "\nsocket=" + paths->Socket + "\ntmux_socket=" +
             paths->TmuxSocket + "\nmetadata=" + paths->StateFile + "\n");
    return 0;
  }
  if (parsed.flags.version) {
    WriteOut(std::string(model::kProductVersion) + "\n");
    return 0;
  }
  if (parsed.flags.runtime_info) {
    auto found = tmux::Discover(Context::Background().WithTimeout(kDiscoveryDeadline));
    if (!found) Fatalf("%s", found.error().text().c_str());
    WriteOut("path=" + found->Path + "\nversion=" + found->Version + "\nsource=" + found->Source +
             "\n");
    return 0;
  }
  return Serve(*paths);
}

}  // namespace
}  // namespace tiderun

int main(int argc, char** argv) {
  int code = tiderun::Main(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // Connection threads that are still busy are not waited for; leave without
  // running destructors under their feet.
  _exit(code);
}
