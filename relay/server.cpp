/*
 * Turns a set of options into a running relay listener and tears it down again. Start opens the
 * store, builds the hub and API on top of it, loads TLS files if given, binds the socket, and only
 * then launches the worker threads that all run one io_context. Each accepted socket goes to the
 * TLS or the plain serving function, after which the next accept is queued; a timer prunes the
 * store alongside. Stop ends both loops, closes the hub's connections and joins the threads, and
 * the destructor calls it too.
 */
#include "relay/server.h"

#include <chrono>
#include <csignal>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "relay/server_impl.h"

namespace tiderun::relay {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

namespace {

// Splits at the bracket for IPv6 and at the last colon otherwise: "[::1]:8443" gives host "::1"
// and port "8443", while "[::1]" fails because nothing follows the bracket. Host names are
// rejected, since make_address takes only numeric addresses.
Result<tcp::endpoint> ParseListen(const std::string& listen) {
  std::string host, port;
  if (!listen.empty() && listen.front() == '[') {
    auto close = listen.find(']');
    if (close == std::string::npos || close + 1 >= listen.size() || listen[close + 1] != ':') {
      return Fail("invalid listen address " + QuoteText(listen));
    }
    host = listen.substr(1, close - 1);
    port = listen.substr(close + 2);
  } else {
    auto colon = listen.rfind(':');
    if (colon == std::string::npos) return Fail("invalid listen address " + QuoteText(listen));
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
  }
  // ":8080" leaves the host empty and so listens on every IPv4 interface.
  if (host.empty()) host = "0.0.0.0";
  boost::system::error_code ec;
  auto address = net::ip::make_address(host, ec);
  if (ec) return Fail("invalid listen address " + QuoteText(listen));
  char* end = nullptr;
  unsigned long number = std::strtoul(port.c_str(), &end, 10);
  // The empty check is needed because strtoul on "" also leaves end at the terminator; "80x" is
  // caught by the leftover "x". Port 0 passes, and the system then picks one that port() reports.
  if (port.empty() || *end != '\0' || number > 65535) return Fail("invalid listen address " + QuoteText(listen));
  return tcp::endpoint(address, static_cast<unsigned short>(number));
}

}  // namespace

void Server::Impl::Accept() {
  // Each socket gets its own strand, so handlers run through its executor don't overlap even with
  // several threads in the io_context.
  acceptor.async_accept(net::make_strand(ioc), [this](boost::system::error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void Server::Impl::OnAccept(boost::system::error_code ec, tcp::socket socket) {
  if (stopped) return;
  if (ec) {
    // Closing the acceptor completes the pending accept with this error, which must end the loop
    // rather than queue another accept.
    if (ec == net::error::operation_aborted) return;
    Logf("relay: accept: %s", ec.message().c_str());
  } else {
    boost::system::error_code e;
    auto remote = socket.remote_endpoint(e);
    // The peer may already have gone, in which case the address lookup fails and the connection is
    // still served under "unknown".
    std::string ip = e ? "unknown" : remote.address().to_string();
    std::string peer = e ? "unknown" : ip + ":" + std::to_string(remote.port());
    socket.set_option(tcp::no_delay(true), e);
    if (tls) {
      server_detail::ServeTls(*this, std::move(socket), std::move(ip), std::move(peer));
    } else {
      server_detail::ServePlain(*this, std::move(socket), std::move(ip), std::move(peer));
    }
  }
  Accept();
}

void Server::Impl::Prune() {
  prune_timer->expires_after(std::chrono::minutes(10));
  prune_timer->async_wait([this](boost::system::error_code ec) {
    // Cancelling the timer arrives here as an error and ends the cycle. A failed prune is only
    // logged, and the next attempt comes ten minutes later.
    if (ec) return;
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    if (auto s = store->Prune(now); !s) Logf("relay: prune offers: %s", s.error().text().c_str());
    Prune();
  });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Server>> Server::Start(ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // Refers to the moved-to copy; the parameter has been moved from by now.
  const ServerOptions& o = impl->options;
  if (o.data_dir.empty()) return Fail("relay data directory is not set");
  if (auto s = SecureMkdirAll(o.data_dir); !s) return Fail(s.error());
  auto store = Store::Open(JoinPath(o.data_dir, "relay.db"));
  if (!store) return Fail(store.error());
  impl->store = std::move(*store);
  impl->hub = std::make_unique<Hub>(*impl->store, impl->metrics, o.hub);
  impl->api = std::make_unique<Api>(*impl->store, *impl->hub, impl->metrics, o.api);

  // True when exactly one of the two is set; both empty means plain connections.
  if (o.tls_cert.empty() != o.tls_key.empty()) return Fail("TLS needs both a certificate and a key file");
  if (!o.tls_cert.empty()) {
    impl->tls.emplace(ssl::context::tls_server);
    impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    boost::system::error_code ec;
    impl->tls->use_certificate_chain_file(o.tls_cert, ec);
    if (!ec) impl->tls->use_private_key_file(o.tls_key, ssl::context::pem, ec);
    if (ec) return Fail("load TLS certificate: " + ec.message());
  }

  auto endpoint = ParseListen(o.listen);
  if (!endpoint) return Fail(endpoint.error());
  boost::system::error_code ec;
  impl->acceptor.open(endpoint->protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(*endpoint, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Sprintf("listen on %s: %s", o.listen.c_str(), ec.message().c_str()));

  // The first accept and the timer are queued before any thread starts, because run() returns at
  // once when the context has no work.
  impl->Accept();
  impl->prune_timer.emplace(impl->acceptor.get_executor());
  impl->Prune();
  int threads = std::max(1, o.threads);
  for (int i = 0; i < threads; ++i) {
    impl->threads.emplace_back([ioc = &impl->ioc] { ioc->run(); });
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() { Stop(); }

uint16_t Server::port() const {
  boost::system::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void Server::Stop() {
  // Only the first call does the work; a later or concurrent one returns immediately, without
  // waiting for the shutdown to finish. Don't call this from a worker thread, as it joins them
  // all.
  if (impl_->stopped.exchange(true)) return;
  // The acceptor and timer are touched on their own executor, not from the calling thread. The raw
  // pointer stays valid because the threads are joined before Impl can be destroyed.
  net::post(impl_->acceptor.get_executor(), [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    impl->prune_timer->cancel();
  });
  impl_->hub->CloseAll();
  // Give the closing handshakes a moment, then end everything.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Polls until both connection counts reach zero, so an idle relay skips the wait.
  while (std::chrono::steady_clock::now() < deadline &&
         impl_->metrics.host_connections.load() + impl_->metrics.device_connections.load() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
}

void Server::WaitForSignal() {
  net::io_context signals_ioc;
  net::signal_set signals(signals_ioc, SIGINT, SIGTERM);
  // The handler is empty because the pending wait itself keeps run() blocked; once a signal
  // completes it, no work remains and run() returns.
  signals.async_wait([](boost::system::error_code, int) {});
  signals_ioc.run();
  Stop();
}

Metrics& Server::metrics() { return impl_->metrics; }
Store& Server::store() { return *impl_->store; }
Hub& Server::hub() { return *impl_->hub; }

}  // namespace tiderun::relay
