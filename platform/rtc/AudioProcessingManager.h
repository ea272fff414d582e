// The media client's audio processing: the process-wide manager and its render (received-audio)
// path, whose pre-processors filter every 10 ms block in place.
//
// Processors are runtime objects that answer, by name:
//   "initializeWithSampleRate:channels:"  (two integers) before the path's first block;
//   "processAudioBuffer:"                 (the AudioBuffer, an object) for every block, in place;
//   "releaseProcessing"                   when the path stops.
// The media client never looks at a processor's answers.
//
// Found at run time the way a system module would find it: the class "RTCAudioProcessingManager"
// answers the class-level "sharedInstance"; the instance answers "addRenderPreProcessor:" and
// "removeRenderPreProcessor:" (one object argument, no result). The class is registered with
// registerClass() (the app calls it at launch); tests model an absent media client with
// unregisterClass(), or register a class of their own under kManagerClassName.
//
// Threads: one non-recursive std::mutex per path serialises adding, removing and the three
// processor calls. Adding while the path is initialised calls the processor's initialise at once,
// on the adding thread, inside that lock. Removing calls no release. Processors must not add or
// remove processors from inside their calls (the lock is not recursive).
// Ownership: the path holds its processors by std::shared_ptr from adding until removal; the same
// object may be listed more than once (it is then called once per listing).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/foundation/Object.h"

namespace kestrel::rtc {

inline constexpr std::string_view kManagerClassName = "RTCAudioProcessingManager";
inline constexpr std::string_view kSharedInstanceSelector = "sharedInstance";
inline constexpr std::string_view kAddRenderPreProcessorSelector = "addRenderPreProcessor:";
inline constexpr std::string_view kRemoveRenderPreProcessorSelector = "removeRenderPreProcessor:";
inline constexpr std::string_view kInitializeSelector = "initializeWithSampleRate:channels:";
inline constexpr std::string_view kProcessSelector = "processAudioBuffer:";
inline constexpr std::string_view kReleaseSelector = "releaseProcessing";

class ProcessingPath {
 public:
  ProcessingPath() = default;
  ProcessingPath(const ProcessingPath&) = delete;
  ProcessingPath& operator=(const ProcessingPath&) = delete;

  // Appends the processor; when the path is initialised, calls its initialise before returning.
  void addProcessor(std::shared_ptr<foundation::Object> processor);
  // Takes every listing of that object out; calls nothing on it.
  void removeProcessor(const foundation::Object* processor);
  std::size_t processorCount() const;
  bool contains(const foundation::Object* processor) const;

  // The audio side: initialise every processor (in order) with the stream's shape.
  void initialize(std::int64_t sampleRate, std::int64_t channels);
  // Runs one block through every processor, in order, in place.
  void process(const std::shared_ptr<foundation::Object>& block);
  // Release every processor; the path is no longer initialised.
  void release();
  bool isInitialized() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<foundation::Object>> processors_;
  bool initialized_ = false;
  std::int64_t sampleRate_ = 0;
  std::int64_t channels_ = 0;
};

class AudioProcessingManager final : public foundation::Object {
 public:
  // The one process-wide manager.
  static const std::shared_ptr<AudioProcessingManager>& shared();

  // Registers "RTCAudioProcessingManager" with its selectors (again after unregisterClass()).
  static void registerClass();
  // Removes the class, as in an app without the media client.
  static void unregisterClass();

  ProcessingPath& renderPath() { return render_; }

  const foundation::Class& objectClass() const override;

 private:
  AudioProcessingManager() = default;
  ProcessingPath render_;
};

}  // namespace kestrel::rtc
