/*
 * Lets tests control what a processor sees of a block: the channels and frames keys answer
 * whatever values the test stored, and withAccessor picks a class that either has a
 * samplesForChannel: implementation forwarding to samples() or has none.
 */
#include "tests/radio-eq/FakeBlock.h"

#include <functional>
#include <stdexcept>

namespace kestrel::radio::test {

using foundation::Class;
using foundation::Object;
using foundation::Runtime;

const Class& FakeBlock::objectClass() const {
  // Both classes are registered once per process, on the first call, and every FakeBlock shares
  // them.
  static const Class& with = []() -> const Class& {
    auto& c = Runtime::registerClass("TestAudioBlock");
    c.addImplementation<float*(Object&, std::int64_t)>(
        "samplesForChannel:",
        std::function<float*(Object&, std::int64_t)>([](Object& self, std::int64_t channel) {
          return static_cast<FakeBlock&>(self).samples(channel);
        }));
    return c;
  }();
  static const Class& without = Runtime::registerClass("TestAudioBlockWithoutSamples");
  return withAccessor ? with : without;
}

foundation::Value FakeBlock::valueForKey(std::string_view key) const {
  if (key == "channels") return channelsValue;
  if (key == "frames") return framesValue;
  return {};
}

float* FakeBlock::samples(std::int64_t channel) {
  // A throwing channel throws before any other setting is checked, and a null or out-of-range
  // channel answers null before aliasing is considered.
  if (throwingChannels.count(channel)) throw std::runtime_error("no samples for this channel");
  if (nullChannels.count(channel) || channel < 0 ||
      channel >= static_cast<std::int64_t>(data.size()))
    return nullptr;
  if (aliasToFirst.count(channel)) return data[0].data();
  return data[static_cast<std::size_t>(channel)].data();
}

}  // namespace kestrel::radio::test
