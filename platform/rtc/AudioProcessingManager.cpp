/*
 * Keeps an ordered list of processor objects behind one mutex and drives them through runtime
 * selectors: initialize, then process for each block, then release. AudioProcessingManager
 * registers a runtime class whose methods add and remove render preprocessors on the manager they
 * are called on, and whose class method answers the shared manager.
 */
#include "platform/rtc/AudioProcessingManager.h"

#include <algorithm>
#include <array>
#include <atomic>

namespace kestrel::rtc {

using foundation::Object;
using foundation::Value;

// A processor added after initialize gets the stored rate and channel count at once, so it needs
// no separate call. Nulls are ignored, and duplicates are kept and each called separately.
void ProcessingPath::addProcessor(std::shared_ptr<Object> processor) {
  if (!processor) return;
  std::lock_guard lock(mutex_);
  processors_.push_back(processor);
  if (!initialized_) return;
  std::array<Value, 2> args{Value(sampleRate_), Value(channels_)};
  processor->perform(kInitializeSelector, args);
}

void ProcessingPath::removeProcessor(const Object* processor) {
  std::lock_guard lock(mutex_);
  // Removes every entry with that address, duplicates included; an unknown pointer changes
  // nothing.
  std::erase_if(processors_, [&](const auto& p) { return p.get() == processor; });
}

std::size_t ProcessingPath::processorCount() const {
  std::lock_guard lock(mutex_);
  return processors_.size();
}

bool ProcessingPath::contains(const Object* processor) const {
  std::lock_guard lock(mutex_);
  return std::any_of(processors_.begin(), processors_.end(),
                     [&](const auto& p) { return p.get() == processor; });
}

void ProcessingPath::initialize(std::int64_t sampleRate, std::int64_t channels) {
  std::lock_guard lock(mutex_);
  initialized_ = true;
  sampleRate_ = sampleRate;
  channels_ = channels;
  std::array<Value, 2> args{Value(sampleRate), Value(channels)};
  for (auto& p : processors_) p->perform(kInitializeSelector, args);
}

// Processors run in insertion order with the mutex held, so a processor that calls back into this
// path from perform would block on it.
void ProcessingPath::process(const std::shared_ptr<Object>& block) {
  std::lock_guard lock(mutex_);
  std::array<Value, 1> args{Value(block)};
  for (auto& p : processors_) p->perform(kProcessSelector, args);
}

void ProcessingPath::release() {
  std::lock_guard lock(mutex_);
  // The stored rate and channels stay, but addProcessor uses them again only after the next
  // initialize.
  for (auto& p : processors_) p->perform(kReleaseSelector);
  initialized_ = false;
}

bool ProcessingPath::isInitialized() const {
  std::lock_guard lock(mutex_);
  return initialized_;
}

namespace {
// The class currently registered for the manager; a retired class stays valid (the runtime keeps
// it), so instances made earlier still answer through it.
std::atomic<const foundation::Class*> managerClass{nullptr};
}  // namespace

const std::shared_ptr<AudioProcessingManager>& AudioProcessingManager::shared() {
  static const std::shared_ptr<AudioProcessingManager> instance(new AudioProcessingManager);
  return instance;
}

// Does nothing when the runtime's class under this name is the one stored last. Otherwise any
// class under the name is dropped and a new one is built, as after unregisterClass.
void AudioProcessingManager::registerClass() {
  if (const auto* existing = foundation::Runtime::classNamed(kManagerClassName);
      existing && existing == managerClass.load()) {
    return;
  }
  foundation::Runtime::unregisterClass(kManagerClassName);
  auto& cls = foundation::Runtime::registerClass(kManagerClassName);
  cls.addClassMethod(std::string(kSharedInstanceSelector), [](Object*, std::span<const Value>) {
    return Value(std::static_pointer_cast<Object>(shared()));
  });
  cls.addMethod(std::string(kAddRenderPreProcessorSelector),
                [](Object* self, std::span<const Value> args) {
                  auto* manager = dynamic_cast<AudioProcessingManager*>(self);
                  // Calls on another receiver, or with an argument count other than one, are
                  // ignored and answer an empty Value.
                  if (manager && args.size() == 1)
                    manager->renderPath().addProcessor(args[0].asObject());
                  return Value{};
                });
  cls.addMethod(std::string(kRemoveRenderPreProcessorSelector),
                [](Object* self, std::span<const Value> args) {
                  auto* manager = dynamic_cast<AudioProcessingManager*>(self);
                  if (manager && args.size() == 1)
                    manager->renderPath().removeProcessor(args[0].asObject().get());
                  return Value{};
                });
  // Stored only after every method is added, so objectClass never answers a class still being
  // filled in.
  managerClass.store(&cls);
}

// managerClass keeps pointing at the retired class, so existing instances keep answering through
// it and the next registerClass sees a mismatch and registers afresh.
void AudioProcessingManager::unregisterClass() {
  foundation::Runtime::unregisterClass(kManagerClassName);
}

const foundation::Class& AudioProcessingManager::objectClass() const {
  const foundation::Class* cls = managerClass.load();
  // Before any registration, instances answer as the root class.
  return cls ? *cls : foundation::Runtime::rootClass();
}

}  // namespace kestrel::rtc
