// The relay server's shared state and the two halves its connections are
// served by: plain and TLS connections are built in separate files, as each
// instantiates the whole HTTP and WebSocket stack for its stream type.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "relay/server.h"

namespace tiderun::relay {

// Everything the sessions share; it outlives the io_context's handlers.
struct Server::Impl {
  ServerOptions options;
  std::unique_ptr<Store> store;
  Metrics metrics;
  std::unique_ptr<Hub> hub;
  std::unique_ptr<Api> api;
  std::optional<boost::asio::ssl::context> tls;
  boost::asio::io_context ioc;
  // The listener and the prune timer live on one strand: their handlers and
  // Stop()'s closing of them never run at the same time on two threads.
  boost::asio::ip::tcp::acceptor acceptor{boost::asio::make_strand(ioc)};
  std::vector<std::thread> threads;
  std::optional<boost::asio::steady_timer> prune_timer;
  std::atomic<bool> stopped{false};

  void Accept();
  void OnAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);
  void Prune();
};

namespace server_detail {

// Serve one accepted connection: HTTP requests, one at a time, until it
// upgrades to a WebSocket. `ip` is the peer's address, `peer` with its port.
void ServePlain(Server::Impl& server, boost::asio::ip::tcp::socket socket, std::string ip, std::string peer);
void ServeTls(Server::Impl& server, boost::asio::ip::tcp::socket socket, std::string ip, std::string peer);

}  // namespace server_detail
}  // namespace tiderun::relay
