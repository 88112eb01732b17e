// The remote request handler: the only way in for phones.
//
// The relay supervisor hands it one device request at a time with the
// supervisor as publisher. It checks the envelope and the device's
// permissions ("viewer" reads, "controller" acts), decodes the parameters
// strictly (an unknown key is an error), opens sealed input, calls the
// session service through Operations, seals terminal snapshots for the
// device and answers with exactly one response: the request type plus
// ".result", or "relay.error" with a code and a message. No request can end
// the connection.
//
// Why a module of its own: the handler needs the session service's
// operations, the stream and tmux records and the remote envelopes, while
// the remote module (supervisor, leases, sealing) must not know the session
// service. The handler sits above both; the session service implements
// Operations, and start-up installs the handler in the supervisor.
//
// Threads: HandleRemote runs on the supervisor's thread; the handler keeps
// no state between requests except its scroll-frame tasks. Each
// "terminal.scroll.frames" request starts one task with a context of its own
// (not the request's or the connection's) limited to the requested duration
// plus 3 seconds. tasks_mu_ guards tasks_ and closed_. Close ends every task
// and waits for it; the daemon calls it at shutdown before closing the
// service.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/mutex.h"
#include "host/handler/operations.h"
#include "host/remote/supervisor.h"
#include "proto/envelope.h"

namespace tiderun::handler {

// Plain terminal input may be at most this long, after opening.
inline constexpr size_t kMaxInput = 32768;
// How long a scroll-frame task may outlive its requested duration.
inline constexpr std::chrono::milliseconds kScrollFramesGrace{3000};

class Handler final : public remote::Handler {
 public:
  // `host_id`: the supervisor's host id; requests for another host are
  // refused. `service`: never null; shared with the scroll-frame tasks.
  Handler(std::string host_id, std::shared_ptr<Operations> service);
  // Closes.
  ~Handler() override;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  proto::Response HandleRemote(const Context& ctx, const proto::Request& request,
                              const proto::Publisher& publisher) override;
  // Disconnects every device seen since the connection came up: their
  // subscriptions, leases and approval requests end, as the relay tells
  // them the host went away and they subscribe again when it is back.
  void ConnectionLost() override;

  // Ends the scroll-frame tasks and waits for them; later scroll-frame
  // requests fail. Idempotent.
  void Close();
  // Waits until no scroll-frame task runs. For tests.
  void WaitForTasks();

  // What one request's operation works with.
  struct Call;
  // Starts StreamScrollFrames on a task of its own. False once closed.
  bool StartScrollFramesForCall(const std::string& session_id, const std::string& device_id,
                                const std::string& lease_id, const std::string& direction,
                                int lines, int duration_ms, const proto::Publisher& publisher);

 private:
  // Joins the tasks that have ended.
  void ReapLocked() REQUIRES(tasks_mu_);

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Constant after construction.
  const std::string host_id_;
  const std::shared_ptr<Operations> service_;
  // The root of the scroll-frame tasks' contexts; cancelled by Close.
  const Context tasks_ctx_;

  Mutex devices_mu_;
  // Devices that sent requests on this connection.
  std::set<std::string> devices_ GUARDED_BY(devices_mu_);

  Mutex tasks_mu_;
  std::list<Task> tasks_ GUARDED_BY(tasks_mu_);
  bool closed_ GUARDED_BY(tasks_mu_) = false;
};

}  // namespace tiderun::handler
