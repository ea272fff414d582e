// A stand-in audio block for the filter's tests: counts and sample accessor under test control.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "platform/foundation/Object.h"

namespace kestrel::radio::test {

class FakeBlock final : public foundation::Object {
 public:
  FakeBlock(std::int64_t channels, std::int64_t frames)
      : channelsValue(channels),
        framesValue(frames),
        data(static_cast<std::size_t>(channels),
             std::vector<float>(static_cast<std::size_t>(frames))) {}

  foundation::Value channelsValue;
  foundation::Value framesValue;
  std::vector<std::vector<float>> data;
  std::set<std::int64_t> nullChannels;      // channels whose accessor answers null
  std::set<std::int64_t> aliasToFirst;      // channels whose accessor answers channel 0's samples
  std::set<std::int64_t> throwingChannels;  // channels whose accessor throws runtime_error
  bool withAccessor = true;

  const foundation::Class& objectClass() const override;
  foundation::Value valueForKey(std::string_view key) const override;
  float* samples(std::int64_t channel);
};

}  // namespace kestrel::radio::test
