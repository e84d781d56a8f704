#pragma once
// Waiting in tests for what another thread does.

#include <chrono>
#include <thread>

namespace tw {

// Polls until pred holds or a deadline far past any machine's slowness. A count of short
// sleeps runs out early on a loaded machine, where every sleep overshoots.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tw
