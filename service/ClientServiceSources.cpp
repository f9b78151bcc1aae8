// The service module's live-source control: the LiveSources setting taken
// into the policy every receiver checks, the control server's addresses the
// list may name, and the report of refused senders.
#include <string>
#include <vector>

#include "common/ClientSettings.h"
#include "common/LiveSources.h"
#include "common/ServiceLog.h"
#include "common/StatusLine.h"
#include "platform/net/TcpClient.h"
#include "service/ClientService.h"

namespace {
std::string AcceptedLine(const LiveSourceList& list) {
  return "Live audio accepted from " + list.Describe();
}

std::string Trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}
}  // namespace

void ClientService::ApplyLiveSources(bool startUp) {
  const std::string text = Settings.LiveSources;
  if (!startUp && liveSourcesText_ == text) return;
  liveSourcesText_ = text;
  const LiveSourcesParse parsed = ParseLiveSources(text);
  if (!parsed.list) {
    LogLine("LiveSources not taken: " + LogSafe(parsed.problem) + "; keeping live audio from " +
            liveSourceList_.Describe());
    if (startUp) LogLine(AcceptedLine(liveSourceList_));
    return;
  }
  liveSourceList_ = *parsed.list;
  liveSources_->SetList(liveSourceList_);
  LogLine(AcceptedLine(liveSourceList_));
}

void ClientService::UpdateServerAddresses() {
  std::vector<uint32_t> addresses;
  if (auto configured = ParseIPv4Address(Trimmed(Settings.ServerIP.get())))
    addresses.push_back(*configured);
  // A ServerIP given by name counts by the address it was last resolved to,
  // and by the address its connection reached.
  if (tcpClient_) {
    if (const uint32_t resolved = tcpClient_->ResolvedAddress()) addresses.push_back(resolved);
    const std::string peer = tcpClient_->PeerAddress();
    if (auto connected = ParseIPv4Address(peer.substr(0, peer.find(':'))))
      addresses.push_back(*connected);
  }
  liveSources_->SetServerAddresses(std::move(addresses));
}

bool ClientService::ServerAddressMayMove() const {
  // A ServerIP given by name is known by the address a connection reaches,
  // which no notice announces: `server` then follows it pass by pass.
  return liveSourceList_.server && !ParseIPv4Address(Trimmed(Settings.ServerIP.get()));
}

void ClientService::ReportRejectedSenders() {
  liveSources_->Rejected().Report();
  ServiceStatus().LiveRejected(liveSources_->Rejected().Total());
}
