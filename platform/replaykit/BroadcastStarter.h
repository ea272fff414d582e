// What a broadcast picker's button asks for when tapped: that the broadcast service start an
// extension. The process has one current starter, the real broadcast service unless a test put
// a fake in its place.
//
// Threads: setBroadcastStarter/currentBroadcastStarter are safe from any thread; pickers ask on
// the main thread.
#pragma once

#include <memory>
#include <string>

namespace kestrel::replaykit {

class BroadcastStarter {
 public:
  virtual ~BroadcastStarter() = default;
  // Starts the extension whose bundle identifier is `extensionId`; answers whether it started.
  virtual bool startBroadcast(const std::string& extensionId) = 0;
};

// The starter pickers use now: the one set last, else BroadcastService::shared().
std::shared_ptr<BroadcastStarter> currentBroadcastStarter();
// Replaces the current starter (null: back to the real service); answers the one it replaced
// (null when that was the real service).
std::shared_ptr<BroadcastStarter> setBroadcastStarter(std::shared_ptr<BroadcastStarter> starter);

}  // namespace kestrel::replaykit
