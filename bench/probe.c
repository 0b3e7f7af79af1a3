/* Reference rates for bench/run.R, built at benchmark time with R's own flags (R CMD
 * SHLIB) into a temporary directory; never part of Kandrel's library.
 *   probe_stream   a vectorised streaming read of a kernel's inputs (_fresh: then a fresh
 *                  zero-filled result of the kernel's length, _into: the kernel's output
 *                  zero-filled in place)
 *   probe_chain    one dependent chain of double additions over a vector
 *   probe_madd     the throughput of separate multiplies and adds on two-lane vectors,
 *                  operands in registers and L1: the ceiling of an information matrix
 *   probe_madd4    the same on four-lane (AVX) vectors, the ceiling where Kandrel's
 *                  information matrices take four lanes
 *   probe_four_lanes  whether Kandrel's kernels take four lanes here (the processor and
 *                  system run AVX, and KANDREL_LANES is not 2), as the library decides
 *   probe_alloc    a fresh double vector, zero-filled: the floor of a .Call result
 *   probe_noopN    .C entry points with N arguments that do nothing: the floor of .C
 *   probe_direct   calls a .C kernel on the data of the given vectors in place, without
 *                  R's copies of the arguments: the kernel's own time
 *   probe_keep_memory  tells glibc's malloc to keep memory that R frees (no mmap for large
 *                  blocks, no trimming), so that every measurement of the benchmark
 *                  process meets reused pages rather than, at random, fresh ones */
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <string.h>
#include <stdlib.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#define PROBE_FOUR_LANES 1
#endif

typedef double v2d __attribute__((vector_size(16)));
typedef unsigned v4u __attribute__((vector_size(16)));

static v2d load2(const double *p) {
  v2d v;
  memcpy(&v, p, sizeof v);
  return v;
}
static v4u load4u(const int *p) {
  v4u v;
  memcpy(&v, p, sizeof v);
  return v;
}

static double read_doubles(const double *x, R_xlen_t n) {
  v2d a0 = {0, 0}, a1 = a0, a2 = a0, a3 = a0;
  R_xlen_t i = 0;
  for (; i + 8 <= n; i += 8) {
    a0 += load2(x + i);
    a1 += load2(x + i + 2);
    a2 += load2(x + i + 4);
    a3 += load2(x + i + 6);
  }
  double s = 0;
  for (; i < n; ++i) s += x[i];
  a0 += a1 + a2 + a3;
  return s + a0[0] + a0[1];
}

static double read_ints(const int *x, R_xlen_t n) {
  v4u a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
  R_xlen_t i = 0;
  for (; i + 16 <= n; i += 16) {
    a0 += load4u(x + i);
    a1 += load4u(x + i + 4);
    a2 += load4u(x + i + 8);
    a3 += load4u(x + i + 12);
  }
  unsigned s = 0;
  for (; i < n; ++i) s += (unsigned)x[i];
  a0 += a1 + a2 + a3;
  return (double)(s + a0[0] + a0[1] + a0[2] + a0[3]);
}

static double read_all(SEXP inputs) {
  double s = 0;
  for (R_xlen_t k = 0; k < XLENGTH(inputs); ++k) {
    SEXP v = VECTOR_ELT(inputs, k);
    if (TYPEOF(v) == REALSXP)
      s += read_doubles(REAL(v), XLENGTH(v));
    else if (TYPEOF(v) == INTSXP)
      s += read_ints(INTEGER(v), XLENGTH(v));
    else
      Rf_error("probe: inputs must be double or integer vectors");
  }
  return s;
}

/* inputs: a list of double and integer vectors, each read once. */
SEXP probe_stream(SEXP inputs) { return Rf_ScalarReal(read_all(inputs)); }

/* The same, then a fresh double vector of length n, zero-filled (memset, the fastest
 * way to write it) and returned. */
SEXP probe_stream_fresh(SEXP inputs, SEXP n) {
  const double s = read_all(inputs);
  SEXP r = Rf_protect(Rf_allocVector(REALSXP, (R_xlen_t)Rf_asReal(n)));
  memset(REAL(r), 0, sizeof(double) * XLENGTH(r));
  if (XLENGTH(r) > 0) REAL(r)[0] = s;
  Rf_unprotect(1);
  return r;
}

/* The same, then the double vector out zero-filled in place. */
SEXP probe_stream_into(SEXP inputs, SEXP out) {
  if (TYPEOF(out) != REALSXP) Rf_error("probe: out must be a double vector");
  const double s = read_all(inputs);
  memset(REAL(out), 0, sizeof(double) * XLENGTH(out));
  if (XLENGTH(out) > 0) REAL(out)[0] = s;
  return R_NilValue;
}

SEXP probe_chain(SEXP x) {
  const double *p = REAL(x);
  const R_xlen_t n = XLENGTH(x);
  double s = 0;
  for (R_xlen_t i = 0; i < n; ++i) s += p[i];
  return Rf_ScalarReal(s);
}

/* n_terms multiplies and as many adds, two lanes at a time: acc_j = acc_j + m_j * b with
 * twelve independent accumulators and b read from a small buffer, as the inner loop of a
 * block of information-matrix accumulators does. */
SEXP probe_madd(SEXP n_terms) {
  static double buf[64];
  for (int i = 0; i < 64; ++i) buf[i] = 1.0 + i * 1e-9;
  const v2d m0 = {1e-9, 2e-9}, m1 = {3e-9, 4e-9}, m2 = {5e-9, 6e-9}, m3 = {7e-9, 8e-9},
            m4 = {9e-9, 1e-8}, m5 = {1.1e-8, 1.2e-8};
  v2d a0 = {0, 0}, a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0, a8 = a0,
      a9 = a0, a10 = a0, a11 = a0;
  const R_xlen_t iters = (R_xlen_t)(Rf_asReal(n_terms) / 24);
  for (R_xlen_t it = 0; it < iters; ++it) {
    const double bv = buf[it & 63], cv = buf[(it + 7) & 63];
    const v2d b = {bv, bv}, c = {cv, cv};
    a0 = a0 + m0 * b;
    a1 = a1 + m1 * b;
    a2 = a2 + m2 * b;
    a3 = a3 + m3 * b;
    a4 = a4 + m4 * b;
    a5 = a5 + m5 * b;
    a6 = a6 + m0 * c;
    a7 = a7 + m1 * c;
    a8 = a8 + m2 * c;
    a9 = a9 + m3 * c;
    a10 = a10 + m4 * c;
    a11 = a11 + m5 * c;
  }
  const v2d s = ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7)) + ((a8 + a9) + (a10 + a11));
  return Rf_ScalarReal(s[0] + s[1]);
}

static int four_lanes(void) {
  const char *lanes = getenv("KANDREL_LANES");
  if (lanes && strcmp(lanes, "2") == 0) return 0;
#if PROBE_FOUR_LANES
  unsigned a, b, c, d, lo, hi;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
  if (!(c & bit_AVX) || !(c & bit_OSXSAVE)) return 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  (void)hi;
  return (lo & 6u) == 6u;
#else
  return 0;
#endif
}

SEXP probe_four_lanes(void) { return Rf_ScalarLogical(four_lanes()); }

#if PROBE_FOUR_LANES
__attribute__((target("avx"))) static double madd4(R_xlen_t iters, const double *buf) {
  __m256d m[6], a[12];
  for (int k = 0; k < 6; ++k) m[k] = _mm256_set1_pd((k + 1) * 1e-9);
  for (int k = 0; k < 12; ++k) a[k] = _mm256_setzero_pd();
  for (R_xlen_t it = 0; it < iters; ++it) {
    const __m256d b = _mm256_broadcast_sd(buf + (it & 63)), c = _mm256_broadcast_sd(buf + ((it + 7) & 63));
    for (int k = 0; k < 6; ++k) {
      a[k] = _mm256_add_pd(a[k], _mm256_mul_pd(m[k], b));
      a[k + 6] = _mm256_add_pd(a[k + 6], _mm256_mul_pd(m[k], c));
    }
  }
  __m256d s = a[0];
  for (int k = 1; k < 12; ++k) s = _mm256_add_pd(s, a[k]);
  double t[4];
  _mm256_storeu_pd(t, s);
  return t[0] + t[1] + t[2] + t[3];
}
#endif

SEXP probe_madd4(SEXP n_terms) {
#if PROBE_FOUR_LANES
  static double buf[64];
  for (int i = 0; i < 64; ++i) buf[i] = 1.0 + i * 1e-9;
  if (!four_lanes()) Rf_error("probe: four lanes are not available here");
  return Rf_ScalarReal(madd4((R_xlen_t)(Rf_asReal(n_terms) / 48), buf));
#else
  (void)n_terms;
  Rf_error("probe: four lanes are not available here");
  return R_NilValue;
#endif
}

SEXP probe_alloc(SEXP n) {
  SEXP r = Rf_protect(Rf_allocVector(REALSXP, (R_xlen_t)Rf_asReal(n)));
  memset(REAL(r), 0, sizeof(double) * XLENGTH(r));
  Rf_unprotect(1);
  return r;
}

void probe_noop5(void *a, void *b, void *c, void *d, void *e) {}
void probe_noop6(void *a, void *b, void *c, void *d, void *e, void *f) {}
void probe_noop7(void *a, void *b, void *c, void *d, void *e, void *f, void *g) {}
void probe_noop8(void *a, void *b, void *c, void *d, void *e, void *f, void *g, void *h) {}
void probe_noop9(void *a, void *b, void *c, void *d, void *e, void *f, void *g, void *h,
                 void *i) {}

typedef void (*c5)(void *, void *, void *, void *, void *);
typedef void (*c6)(void *, void *, void *, void *, void *, void *);
typedef void (*c7)(void *, void *, void *, void *, void *, void *, void *);
typedef void (*c8)(void *, void *, void *, void *, void *, void *, void *, void *);
typedef void (*c9)(void *, void *, void *, void *, void *, void *, void *, void *, void *);

/* fn: the address of a native symbol (getNativeSymbolInfo(...)$address); args: a list of
 * double and integer vectors, written in place where the kernel writes. */
SEXP probe_direct(SEXP fn, SEXP args) {
  DL_FUNC f = R_ExternalPtrAddrFn(fn);
  void *p[9];
  const int n = (int)XLENGTH(args);
  if (n < 5 || n > 9) Rf_error("probe_direct: 5 to 9 arguments");
  for (int k = 0; k < n; ++k) {
    SEXP v = VECTOR_ELT(args, k);
    p[k] = TYPEOF(v) == REALSXP ? (void *)REAL(v) : (void *)INTEGER(v);
  }
  switch (n) {
    case 5: ((c5)f)(p[0], p[1], p[2], p[3], p[4]); break;
    case 6: ((c6)f)(p[0], p[1], p[2], p[3], p[4], p[5]); break;
    case 7: ((c7)f)(p[0], p[1], p[2], p[3], p[4], p[5], p[6]); break;
    case 8: ((c8)f)(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]); break;
    default: ((c9)f)(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]); break;
  }
  return R_NilValue;
}

SEXP probe_keep_memory(void) {
#if defined(__GLIBC__)
  const int ok = mallopt(M_MMAP_MAX, 0) && mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return Rf_ScalarLogical(ok);
#else
  return Rf_ScalarLogical(0);
#endif
}
