/*
 * Appends eight characters, each one of 36, drawn from a per-thread Mersenne Twister seeded once
 * from std::random_device.
 */
#include "platform/rtc/FreshName.h"

#include <random>

namespace kestrel::rtc {

std::string freshName(const std::string& prefix) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string name = prefix;
  for (int i = 0; i < 8; ++i) name += alphabet[random() % (sizeof alphabet - 1)];
  return name;
}

}  // namespace kestrel::rtc
