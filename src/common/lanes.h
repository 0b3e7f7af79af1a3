// Two- and four-lane double vectors, each lane rounded as the scalar operation, and the
// element-wise writers of results built on them (streaming stores for large results).
#ifndef KANDREL_LANES_H
#define KANDREL_LANES_H

#include "common/exact.h"
#include "common/interrupts.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Four-lane (AVX) loops are compiled for x86-64 with function target attributes and
// taken at run time where four_lanes() says so; R's flags stay as they are.
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KANDREL_FOUR_LANES 1
#define KANDREL_AVX __attribute__((target("avx")))
#endif

namespace kandrel {

// ---- two-lane vectors ---------------------------------------------------------------

// Two doubles operated on lane by lane, each lane rounded exactly as the scalar operation
// (SSE2 on x86-64). For independent results formed side by side, never to split a sum.
#if defined(__GNUC__)
typedef double v2d __attribute__((vector_size(16)));
#else
struct v2d {
  double v[2];
  double &operator[](int k) { return v[k]; }
  double operator[](int k) const { return v[k]; }
};
inline v2d operator+(v2d a, v2d b) { return v2d{{a[0] + b[0], a[1] + b[1]}}; }
inline v2d operator-(v2d a, v2d b) { return v2d{{a[0] - b[0], a[1] - b[1]}}; }
inline v2d operator*(v2d a, v2d b) { return v2d{{a[0] * b[0], a[1] * b[1]}}; }
inline v2d operator/(v2d a, v2d b) { return v2d{{a[0] / b[0], a[1] / b[1]}}; }
#endif
#if defined(__GNUC__)
typedef long long v2i __attribute__((vector_size(16)));
// |x| per lane (the sign bit cleared, as fabs does).
inline v2d abs2(v2d x) {
  const v2i sign = {LLONG_MIN, LLONG_MIN};
  return (v2d)((v2i)x & ~sign);
}
// a > b ? x : y per lane; a NaN compares false.
inline v2d select_gt(v2d a, v2d b, v2d x, v2d y) {
  const v2i m = a > b;
  return (v2d)(((v2i)x & m) | ((v2i)y & ~m));
}
#if defined(__SSE2__)
// The correctly rounded square root of each lane.
inline v2d sqrt2(v2d x) { return (v2d)_mm_sqrt_pd((__m128d)x); }
#else
inline v2d sqrt2(v2d x) {
  v2d r;
  r[0] = std::sqrt(x[0]);
  r[1] = std::sqrt(x[1]);
  return r;
}
#endif
#else
inline v2d sqrt2(v2d x) { return v2d{{std::sqrt(x[0]), std::sqrt(x[1])}}; }
inline v2d abs2(v2d x) { return v2d{{std::fabs(x[0]), std::fabs(x[1])}}; }
inline v2d select_gt(v2d a, v2d b, v2d x, v2d y) {
  return v2d{{a[0] > b[0] ? x[0] : y[0], a[1] > b[1] ? x[1] : y[1]}};
}
#endif
inline v2d load2(const double *p) {
  v2d v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store2(double *p, v2d v) { std::memcpy(p, &v, sizeof v); }

inline v2d pair2(double a, double b) {
  v2d v;
  v[0] = a;
  v[1] = b;
  return v;
}
inline v2d splat2(double x) {
  v2d v;
  v[0] = x;
  v[1] = x;
  return v;
}

// ---- results written from start to end ---------------------------------------------

// A result of at least this many bytes bypasses the caches: it would not stay in them
// anyway, and a streaming store does not read each line from memory before writing it.
constexpr R_xlen_t kStreamBytes = R_xlen_t(4) << 20;

inline bool stream_result(R_xlen_t n_doubles) {
#if defined(__SSE2__)
  return n_doubles >= kStreamBytes / static_cast<R_xlen_t>(sizeof(double));
#else
  (void)n_doubles;
  return false;
#endif
}
inline bool aligned16(const double *p) {
  return (reinterpret_cast<uintptr_t>(p) & 15) == 0;
}
// p 16-byte aligned.
inline void stream2(double *p, v2d v) {
#if defined(__SSE2__)
  _mm_stream_pd(p, (__m128d)v);
#else
  store2(p, v);
#endif
}
inline void stream_done() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

// Whether this processor and its system run four-lane (AVX) double operations. Detected
// once; KANDREL_LANES=2 in the environment at the first call keeps the two-lane loops
// (the tests compare both). Element-wise kernels use four lanes where they can: each
// lane is still rounded as the scalar operation.
bool four_lanes();

// out[i] for i = 0..n-1 in ascending order: pair(i) gives elements i and i+1 as two
// lanes, one(i) element i alone, with the same bits. A large result is written with
// streaming stores, from an aligned start. The work is counted every kPollWork elements.
template <class Pair, class One>
inline void write_pairs(double *out, R_xlen_t n, Pair pair, One one) {
  static_assert(no_destructors<Pair, One>());
  R_xlen_t i = 0;
  const bool stream = stream_result(n);
  if (stream && !aligned16(out)) {
    out[0] = one(0);
    i = 1;
  }
  while (i + 2 <= n) {
    const R_xlen_t i0 = i, end = n - i < kPollWork ? n : i + kPollWork;
    if (stream)
      for (; i + 2 <= end; i += 2) stream2(out + i, pair(i));
    else
      for (; i + 2 <= end; i += 2) store2(out + i, pair(i));
    work_done(i - i0);
  }
  if (stream) stream_done();
  for (; i < n; ++i) out[i] = one(i);
}

#if KANDREL_FOUR_LANES
// The same four at a time: f.four(i) (a KANDREL_AVX member) gives elements i..i+3 as four
// lanes, f.one(i) element i alone, with the same bits; a large result starts its
// streaming stores on a 32-byte boundary. Only where four_lanes().
template <class F>
KANDREL_AVX void write_fours(double *out, R_xlen_t n, const F &f) {
  static_assert(no_destructors<F>());
  R_xlen_t i = 0;
  const bool stream = stream_result(n);
  if (stream)
    for (; i < n && (reinterpret_cast<uintptr_t>(out + i) & 31) != 0; ++i)
      out[i] = f.one(i);
  while (i + 4 <= n) {
    const R_xlen_t i0 = i, end = n - i < kPollWork ? n : i + kPollWork;
    if (stream)
      for (; i + 4 <= end; i += 4) _mm256_stream_pd(out + i, f.four(i));
    else
      for (; i + 4 <= end; i += 4) _mm256_storeu_pd(out + i, f.four(i));
    work_done(i - i0);
  }
  if (stream) _mm_sfence();
  for (; i < n; ++i) out[i] = f.one(i);
}
#endif

// out[i] for i = 0..n-1 from an element source f with one(i), two(i) (elements i and
// i+1 as two lanes) and, on x86-64, four(i): four lanes where the processor has them,
// else two.
template <class F>
inline void write_elements(double *out, R_xlen_t n, const F &f) {
#if KANDREL_FOUR_LANES
  if (four_lanes()) {
    write_fours(out, n, f);
    return;
  }
#endif
  write_pairs(
      out, n, [&](R_xlen_t i) { return f.two(i); }, [&](R_xlen_t i) { return f.one(i); });
}

}  // namespace kandrel

#endif
