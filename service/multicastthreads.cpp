#include "service/multicastthreads.h"

#include <string>

#include "common/kestlogging.h"
#include "common/servicestatus.h"
#include "liveaudio/multicastreceivekest.h"
#include "service/globalvars.h"

namespace {

// Terminate, wait, clear the entry's reference, release: in this order.
void StopReceiver(TMulticastRec& rec) {
  rec.mthread->Terminate();
  rec.mthread->WaitFor();
  std::unique_ptr<TThread> receiver = std::move(rec.mthread);
  receiver.reset();
}

// Called with multicastlock held.
int RunningReceivers() {
  int n = 0;
  for (const auto& rec : multicastlist) n += rec.mthread ? 1 : 0;
  return n;
}

}  // namespace

void ManageMulticastList() {
  std::lock_guard<std::mutex> g(multicastlock);
  for (auto& rec : multicastlist) {
    if (!rec.updated) continue;
    if (rec.active && !rec.mthread) {
      rec.mthread = TMulticastReceiveKest::CreateIt(rec.address, rec.port);
    } else if (!rec.active && rec.mthread) {
      StopReceiver(rec);
    }
  }
  ServiceStatus().MulticastChannels(RunningReceivers());
}

void StopMulticastList(bool logged) {
  std::lock_guard<std::mutex> g(multicastlock);
  if (logged && multicastlist.empty()) return;
  if (logged) LogLine("Stopping multicast threads");
  for (size_t i = 0; i < multicastlist.size(); ++i) {
    auto& rec = multicastlist[i];
    if (!rec.mthread) continue;
    if (logged) LogLine("Stopping multicast thread[" + std::to_string(i) + "]");
    StopReceiver(rec);
  }
  multicastlist.clear();
  ServiceStatus().MulticastChannels(0);
  if (logged) LogLine("Multicast threads stopped");
}
