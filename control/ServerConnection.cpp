/*
 * Both sends keep each frame whole through the shared write lock: Send leaves the locking to
 * WriteFrame, while SendIf holds the lock itself across its check and the locked write.
 */
#include "control/ServerConnection.h"

#include "control/ControlProtocol.h"
#include "platform/net/TcpClient.h"

void ServerConnection::Send(std::string_view payload) {
  WriteFrame(client_, writeLock_, payload);
}

bool ServerConnection::SendIf(const std::function<bool()>& stillWanted, std::string_view payload) {
  std::lock_guard<std::mutex> g(writeLock_);
  if (!stillWanted()) return false;
  WriteFrameLocked(client_, payload);
  return true;
}
