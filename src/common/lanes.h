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

// ---- lanes ----------------------------------------------------------------------------

// Two doubles (v2d) or four (v4d) operated on lane by lane, each lane rounded exactly as
// the scalar operation. For independent results formed side by side, never to split a
// sum.
#if defined(__GNUC__)
typedef double v2d __attribute__((vector_size(16)));
typedef long long v2i __attribute__((vector_size(16)));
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
#if KANDREL_FOUR_LANES
// Operated on with the plain operators and the helpers below, none of which carries a
// target attribute: code over v4d is compiled for AVX where it is inlined into a
// KANDREL_AVX function, and a v4d never passes between an AVX function and one without
// (values cross that boundary through memory or a reference, see write_fours).
typedef double v4d __attribute__((vector_size(32)));
typedef long long v4i __attribute__((vector_size(32)));
#endif

// An element rule is written once, as a template over its lane type V: double (one
// element), v2d (two) or v4d (four). Besides + - * / it uses the helpers below. Rules are
// always inlined (KANDREL_RULE), so that their four-lane form exists only inside its AVX
// caller.
#if defined(__GNUC__)
#define KANDREL_RULE __attribute__((always_inline)) inline
// g++ warns (-Wpsabi) that a four-lane value returned without AVX would be passed
// differently with it: no such call is left, every one is inlined into an AVX function.
#else
#define KANDREL_RULE inline
#endif

template <class V>
constexpr int lanes_of = static_cast<int>(sizeof(V) / sizeof(double));

// Lane by lane: |x| (the sign bit cleared, as fabs does), the correctly rounded square
// root, and a > b ? x : y (a NaN compares false).
inline double vabs(double x) { return std::fabs(x); }
inline double vsqrt(double x) { return std::sqrt(x); }
inline double vselect_gt(double a, double b, double x, double y) { return a > b ? x : y; }
#if defined(__GNUC__)
inline v2d vabs(v2d x) {
  const v2i sign = {LLONG_MIN, LLONG_MIN};
  return (v2d)((v2i)x & ~sign);
}
inline v2d vselect_gt(v2d a, v2d b, v2d x, v2d y) {
  const v2i m = a > b;
  return (v2d)(((v2i)x & m) | ((v2i)y & ~m));
}
#else
inline v2d vabs(v2d x) { return v2d{{std::fabs(x[0]), std::fabs(x[1])}}; }
inline v2d vselect_gt(v2d a, v2d b, v2d x, v2d y) {
  return v2d{{a[0] > b[0] ? x[0] : y[0], a[1] > b[1] ? x[1] : y[1]}};
}
#endif
#if defined(__SSE2__)
inline v2d vsqrt(v2d x) { return (v2d)_mm_sqrt_pd((__m128d)x); }
#else
inline v2d vsqrt(v2d x) {
  v2d r = x;
  r[0] = std::sqrt(x[0]);
  r[1] = std::sqrt(x[1]);
  return r;
}
#endif
#if KANDREL_FOUR_LANES
KANDREL_RULE v4d vabs(const v4d &x) {
  const v4i sign = {LLONG_MIN, LLONG_MIN, LLONG_MIN, LLONG_MIN};
  return (v4d)((v4i)x & ~sign);
}
KANDREL_RULE v4d vselect_gt(const v4d &a, const v4d &b, const v4d &x, const v4d &y) {
  const v4i m = a > b;
  return (v4d)(((v4i)x & m) | ((v4i)y & ~m));
}
// The correctly rounded roots. No square root of four lanes can be named outside an AVX
// function: g++ takes the instruction itself (this is only ever inlined into one), other
// compilers each half's roots, the halves formed and joined in registers.
KANDREL_RULE v4d vsqrt(const v4d &x) {
#if !defined(__clang__)
  v4d r;
  __asm__("vsqrtpd %1, %0" : "=x"(r) : "xm"(x));
  return r;
#else
  const v2d lo = vsqrt(v2d{x[0], x[1]}), hi = vsqrt(v2d{x[2], x[3]});
  return v4d{lo[0], lo[1], hi[0], hi[1]};
#endif
}
#endif

// Elements p[0..] as lanes, and back.
template <class V>
KANDREL_RULE V vload(const double *p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
KANDREL_RULE void vstore(double *p, const V &v) {
  std::memcpy(p, &v, sizeof v);
}
// Lane l = at(l), the lanes formed in registers.
template <class V, class At>
KANDREL_RULE V vgather(At at) {
  if constexpr (lanes_of<V> == 1)
    return at(0);
  else if constexpr (lanes_of<V> == 2)
    return V{at(0), at(1)};
  else
    return V{at(0), at(1), at(2), at(3)};
}
// x in every lane. Four lanes go through memory: where x was just read, they become one
// broadcast from memory, the only kind that AVX without AVX2 has.
template <class V>
KANDREL_RULE V vsplat(double x) {
  if constexpr (lanes_of<V> == 4) {
    const double t[4] = {x, x, x, x};
    return vload<V>(t);
  } else {
    return vgather<V>([x](int) { return x; });
  }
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
  vstore(p, v);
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

// An element source f gives the result's elements i..i+lanes_of<V>-1 as the lanes of a
// V: f.get(i, v), a KANDREL_RULE template over V. Each lane has the bits of the
// one-element form.

// out[i] from an element source, alone: the ends of the wider loops.
template <class F>
inline void write_one(double *out, R_xlen_t i, const F &f) {
  double v;
  f.get(i, v);
  out[i] = v;
}

// out[i] for i = 0..n-1 from an element source, two elements at a time. A large result is
// written with streaming stores, from an aligned start. The work is counted every
// kPollWork elements.
template <class F>
inline void write_pairs(double *out, R_xlen_t n, const F &f) {
  static_assert(no_destructors<F>());
  const auto one = [&](R_xlen_t i) { write_one(out, i, f); };
  R_xlen_t i = 0;
  const bool stream = stream_result(n);
  if (stream && !aligned16(out)) one(i++);
  while (i + 2 <= n) {
    const R_xlen_t i0 = i, end = n - i < kPollWork ? n : i + kPollWork;
    v2d v;
    if (stream)
      for (; i + 2 <= end; i += 2) {
        f.get(i, v);
        stream2(out + i, v);
      }
    else
      for (; i + 2 <= end; i += 2) {
        f.get(i, v);
        vstore(out + i, v);
      }
    work_done(i - i0);
  }
  if (stream) stream_done();
  for (; i < n; ++i) one(i);
}

#if KANDREL_FOUR_LANES
// out[i] for i = 0..n-1 from an element source, four elements at a time; a large result
// starts its streaming stores on a 32-byte boundary. Only where four_lanes().
template <class F>
KANDREL_AVX void write_fours(double *out, R_xlen_t n, const F &f) {
  static_assert(no_destructors<F>());
  const auto one = [&](R_xlen_t i) { write_one(out, i, f); };
  R_xlen_t i = 0;
  const bool stream = stream_result(n);
  if (stream)
    for (; i < n && (reinterpret_cast<uintptr_t>(out + i) & 31) != 0; ++i) one(i);
  while (i + 4 <= n) {
    const R_xlen_t i0 = i, end = n - i < kPollWork ? n : i + kPollWork;
    v4d v;
    if (stream)
      for (; i + 4 <= end; i += 4) {
        f.get(i, v);
        _mm256_stream_pd(out + i, (__m256d)v);
      }
    else
      for (; i + 4 <= end; i += 4) {
        f.get(i, v);
        _mm256_storeu_pd(out + i, (__m256d)v);
      }
    work_done(i - i0);
  }
  if (stream) _mm_sfence();
  for (; i < n; ++i) one(i);
}
#endif

// f.run<V>() (a KANDREL_RULE template) with V = v4d inside an AVX function where the
// processor has four lanes, else with V = v2d.
#if KANDREL_FOUR_LANES
template <class F>
KANDREL_AVX void run_four(const F &f) {
  f.template run<v4d>();
}
#endif
template <class F>
inline void run_widest(const F &f) {
#if KANDREL_FOUR_LANES
  if (four_lanes()) {
    run_four(f);
    return;
  }
#endif
  f.template run<v2d>();
}

// out[i] for i = 0..n-1 from an element source, four lanes where the processor has them,
// else two.
template <class F>
inline void write_elements(double *out, R_xlen_t n, const F &f) {
#if KANDREL_FOUR_LANES
  if (four_lanes()) {
    write_fours(out, n, f);
    return;
  }
#endif
  write_pairs(out, n, f);
}

}  // namespace kandrel

#endif
