#include "service/multicastthreads.h"

#include <algorithm>
#include <string>

#include "common/kestlogging.h"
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

}  // namespace

void ManageMulticastList() {
  std::lock_guard<std::mutex> g(multicastlock);
  long running = std::count_if(multicastlist.begin(), multicastlist.end(),
                               [](const TMulticastRec& r) { return r.mthread != nullptr; });
  for (auto& rec : multicastlist) {
    if (!rec.updated) continue;
    if (rec.active && !rec.mthread) {
      // A channel switched off in the same turn may still run further down
      // the list; this one starts on a later turn instead.
      if (running >= MaxMulticastChannels) continue;
      ++running;
      rec.mthread = TMulticastReceiveKest::CreateIt(rec.address, rec.port);
    } else if (!rec.active && rec.mthread) {
      StopReceiver(rec);
      --running;
    }
  }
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
  if (logged) LogLine("Multicast threads stopped");
}
