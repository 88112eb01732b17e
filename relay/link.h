// The seam between the WebSocket transport (server.cpp, Beast) and the
// relay's routing (hub.cpp): a `Link` is one accepted WebSocket connection, a
// `PeerHandler` is what the relay does with its messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tiderun::relay {

// WebSocket close codes the relay uses.
enum CloseCode : uint16_t {
  kCloseNormal = 1000,      // replaced by a newer connection
  kCloseGoingAway = 1001,   // the relay is stopping
  kClosePolicy = 1008,      // bad hello, wrong token, revoked device
  kCloseTryLater = 1013,    // outbound queue overflow
};

// One accepted WebSocket connection. Every method may be called from any
// thread and never blocks: the work is posted to the connection's strand.
class Link {
 public:
  virtual ~Link() = default;
  // Queues one text message. When the queue would exceed its bounds (count
  // or bytes) the connection is closed with "outbound queue overflow" instead.
  virtual void Send(std::shared_ptr<const std::string> text) = 0;
  // Sends a close frame with the reason after the message being written, drops
  // everything still queued, and tears the connection down if the peer does
  // not finish the closing handshake in time.
  virtual void Close(uint16_t code, std::string reason) = 0;
  // The peer has authenticated: stops the hello deadline and raises the
  // message size limit to `read_limit` bytes.
  virtual void MarkReady(size_t read_limit) = 0;
  // The peer's address ("127.0.0.1:53122").
  virtual const std::string& peer() const = 0;
};

// What the relay does with one connection. The transport calls these on the
// connection's strand, so calls for one connection never overlap.
class PeerHandler {
 public:
  virtual ~PeerHandler() = default;
  virtual void OnOpen(std::shared_ptr<Link> link) = 0;
  // One complete text message, in order of arrival.
  virtual void OnMessage(std::string&& text) = 0;
  // Called once when the connection starts closing (for any reason, `reason`
  // says which) or fails. No OnMessage follows.
  virtual void OnClosed(const std::string& reason) = 0;
};

}  // namespace tiderun::relay
