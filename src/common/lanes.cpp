// Detection of the four-lane (AVX) double operations, once per process.
#include "common/lanes.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

namespace kandrel {

namespace {

bool detect_four_lanes() {
  const char *lanes = std::getenv("KANDREL_LANES");
  if (lanes && std::strcmp(lanes, "2") == 0) return false;
#if defined(__x86_64__) && defined(__GNUC__)
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool avx = (c & bit_AVX) != 0, osxsave = (c & bit_OSXSAVE) != 0;
  if (!avx || !osxsave) return false;
  // The system must save the upper halves of the registers (XCR0 bits 1 and 2).
  unsigned lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  (void)hi;
  return (lo & 6u) == 6u;
#else
  return false;
#endif
}

// 0 not yet known, 1 no, 2 yes. Two threads may both detect; they store the same value.
std::atomic<int> known{0};

}  // namespace

bool four_lanes() {
  int k = known.load(std::memory_order_relaxed);
  if (k == 0) {
    k = detect_four_lanes() ? 2 : 1;
    known.store(k, std::memory_order_relaxed);
  }
  return k == 2;
}

}  // namespace kandrel
