/*
 * Starts an HTTP session on an unencrypted socket; its pending operations hold the shared_ptr that
 * keeps it alive.
 */
#include "relay/server_session.h"

namespace tiderun::relay::server_detail {

void ServePlain(Server::Impl& server, tcp::socket socket, std::string ip, std::string peer) {
  std::make_shared<HttpSession<PlainStream>>(PlainStream(std::move(socket)), server, std::move(ip), std::move(peer))
      ->Run();
}

}  // namespace tiderun::relay::server_detail
