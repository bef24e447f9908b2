#pragma once
// Process signals (SIGINT, SIGTERM, SIGHUP) delivered to subscribers on one
// thread of their own, so that no handler runs in signal context.

#include <functional>

namespace nw::platform {

// Blocks the signals in the calling thread (and so in every thread it
// starts later) and starts the delivery thread. Call it first in main.
void InstallSignalDelivery();

// Adds a subscriber; it runs on the delivery thread for every signal that
// arrives. Returns an id for RemoveSignalHandler.
int AddSignalHandler(std::function<void(int signo)> f);
void RemoveSignalHandler(int id);

}  // namespace nw::platform
