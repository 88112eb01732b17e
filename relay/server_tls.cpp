/*
 * Wraps a connected socket in TLS and runs an HTTP session on it; server.tls must be set
 * beforehand.
 */
#include "relay/server_session.h"

namespace tiderun::relay::server_detail {

void ServeTls(Server::Impl& server, tcp::socket socket, std::string ip, std::string peer) {
  std::make_shared<HttpSession<TlsStream>>(TlsStream(beast::tcp_stream(std::move(socket)), *server.tls), server,
                                           std::move(ip), std::move(peer))
      ->Run();
}

}  // namespace tiderun::relay::server_detail
