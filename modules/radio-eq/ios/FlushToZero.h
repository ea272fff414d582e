// Flush-to-zero for one filter pass. While a FlushToZero lives, floating-point results too
// small to be normal are written as zero and such inputs are read as zero: x86 sets MXCSR's
// FTZ and DAZ bits, arm64 sets FPCR.FZ (which does both); elsewhere it does nothing. Going, it
// puts back the control mode it found, on every exit path; status flags raised meanwhile stay
// raised, as they would without it. When the mode already flushes, it writes nothing.
//
// Why: a recursive filter fed digital silence decays through subnormal values, can settle on a
// few of them for good, and some CPUs take a slow path for every operation on them.
//
// Threads: the mode is per thread; make and drop an instance on one thread, and keep it to a
// scope (it cannot be copied or moved).
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace kestrel::radio {

class FlushToZero {
 public:
#if defined(__SSE2__)
  FlushToZero() : saved(_mm_getcsr()) {
    if ((saved & kFlush) != kFlush) _mm_setcsr(saved | kFlush);
  }
  ~FlushToZero() {
    if ((saved & kFlush) != kFlush) _mm_setcsr((_mm_getcsr() & kFlags) | (saved & ~kFlags));
  }
#elif defined(__aarch64__)
  FlushToZero() : saved(read()) {
    if ((saved & kFlush) != kFlush) write(saved | kFlush);
  }
  ~FlushToZero() {
    if ((saved & kFlush) != kFlush) write(saved);  // FPCR holds no status flags
  }
#else
  FlushToZero() = default;
#endif
  FlushToZero(const FlushToZero&) = delete;
  FlushToZero& operator=(const FlushToZero&) = delete;

 private:
#if defined(__SSE2__)
  static constexpr unsigned kFlush = 0x8040;  // FTZ (bit 15), DAZ (bit 6)
  static constexpr unsigned kFlags = 0x003f;  // the exception status flags
  const unsigned saved;
#elif defined(__aarch64__)
  static constexpr std::uint64_t kFlush = std::uint64_t{1} << 24;  // FZ
  static std::uint64_t read() {
    std::uint64_t fpcr;
    asm volatile("mrs %0, fpcr" : "=r"(fpcr));
    return fpcr;
  }
  // The memory clobber keeps the pass's loads and stores on their side of the switch.
  static void write(std::uint64_t fpcr) { asm volatile("msr fpcr, %0" : : "r"(fpcr) : "memory"); }
  const std::uint64_t saved;
#endif
};

}  // namespace kestrel::radio
