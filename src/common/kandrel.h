// The one internal header of the library: arithmetic guarantees, R's API, and the
// helpers that every kernel shares (argument checks, group indexing, result set-up).
// Include it first in every source file, before any other header.
#ifndef KANDREL_KANDREL_H
#define KANDREL_KANDREL_H

// Every sum is formed one rounded operation at a time. Forbid the compiler from fusing a
// multiply and an add into one FMA, whatever -march or -O a user's Makevars sets.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif
#if defined(__FAST_MATH__)
#error "Kandrel's kernels rely on IEEE arithmetic in a fixed order: build without -ffast-math"
#endif

#define R_NO_REMAP
#include <Rinternals.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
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

// ---- errors -------------------------------------------------------------------------
// All messages read "<entry>: <what is wrong>". Each raises an R error and does not
// return; callers make sure no object with a destructor is alive at that point.

[[noreturn]] void fail(const char *entry, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// The plural ending of a noun counted n times: "" for 1, "s" otherwise.
inline const char *plural(long long n) { return n == 1 ? "" : "s"; }

// ---- interrupts ---------------------------------------------------------------------
// A long call stops when the user interrupts it. The loops count the work they do, in
// units of about one element operation, and every kPollWork units let R act on a pending
// interrupt (R_CheckUserInterrupt, which then does not return but jumps out of the call
// like an error). So no object with a destructor may be alive in a frame that counts
// work: the loops' bodies, states and policies are all trivially destructible, which
// in_chunks and each_run assert. An interrupted .C call leaves its outputs half written;
// R discards them with the call.
constexpr R_xlen_t kPollWork = R_xlen_t(1) << 18;

// The units left before the next poll. One count for all calls: where one call stops
// counting the next goes on, which moves the polls, never a result.
extern R_xlen_t work_left;
void poll_interrupt() __attribute__((cold, noinline));

inline void work_done(R_xlen_t units) {
  work_left -= units;
  if (work_left < 0) poll_interrupt();
}

// f(i0, i1) for consecutive ranges [i0, i1) that cover 0..n-1 in ascending order, each
// worth about kPollWork units at per_item units an item (a multiple of 4 items when it
// holds more than 4), the work counted after each. A loop over the items of a range is the
// loop over all of them, cut into pieces: every sum still takes its terms in order.
template <class F>
inline void in_chunks(R_xlen_t n, R_xlen_t per_item, F f) {
  static_assert(std::is_trivially_destructible<F>::value,
                "a loop that polls for interrupts holds nothing with a destructor");
  R_xlen_t step = kPollWork / (per_item > 1 ? per_item : 1);
  if (step > 4) step &= ~R_xlen_t(3);
  if (step < 1) step = 1;
  for (R_xlen_t i0 = 0; i0 < n;) {
    const R_xlen_t i1 = n - i0 < step ? n : i0 + step;
    f(i0, i1);
    work_done((i1 - i0) * per_item);
    i0 = i1;
  }
}

// ---- arguments of the .Call entry points -------------------------------------------

struct Doubles {
  const double *data;
  R_xlen_t length;
};
struct Ints {
  const int *data;
  R_xlen_t length;
};
struct Matrix {
  const double *data;
  int rows;
  int cols;
};

Doubles doubles_arg(SEXP x, const char *entry, const char *arg);
Ints ints_arg(SEXP x, const char *entry, const char *arg);
Matrix matrix_arg(SEXP x, const char *entry, const char *arg);

// The length of a vector whose length defines n (vectors longer than INT_MAX are
// refused by doubles_arg and ints_arg).
int count_of(const Doubles &x, const char *entry, const char *arg);

// First element of a length-1 (or longer) argument.
double double_scalar(SEXP x, const char *entry, const char *arg);
int int_scalar(SEXP x, const char *entry, const char *arg);
// An integer size or count: not NA and at least `least`.
int size_scalar(SEXP x, const char *entry, const char *arg, int least);
// A count that enters arithmetic: any value but NA.
int count_scalar(SEXP x, const char *entry, const char *arg);
// A size passed to a .C entry point as an int array.
int size_value(int value, const char *entry, const char *arg, int least);
// A count passed to a .C entry point that enters arithmetic: any value but NA.
int count_value(int value, const char *entry, const char *arg);

// `have` elements where `need` are required; `why` says where `need` comes from.
void need_length(R_xlen_t have, R_xlen_t need, const char *entry, const char *arg,
                 const char *why);

// ---- group codes --------------------------------------------------------------------

// A group code vector together with the range it must lie in, 1..n_groups. The code of
// each observation is checked in the pass that reads it: a separate validation pass
// would cost as much as the kernel's own pass.
struct Codes {
  const int *code;
  int n_groups;
  const char *entry;
  const char *arg;
  // Where n_groups comes from when no argument holds it, e.g. "the length of 'means'".
  const char *range_of = nullptr;
};

[[noreturn]] void bad_code(const Codes &c, R_xlen_t i) __attribute__((cold, noinline));

// Index (code - 1) of observation i, or an R error when the code is outside 1..n_groups
// (NA included). The unsigned difference wraps every bad code, NA too, above the range.
inline int group_index(const Codes &c, R_xlen_t i) {
  const unsigned g = static_cast<unsigned>(c.code[i]) - 1u;
  if (g >= static_cast<unsigned>(c.n_groups)) bad_code(c, i);
  return static_cast<int>(g);
}

// The caller's count of group k as a divisor; an NA count is refused (any other value,
// zero and negative ones included, is used as given).
[[noreturn]] void bad_count(const char *entry, int k) __attribute__((cold, noinline));
inline double count_divisor(const int *counts, int k, const char *entry) {
  if (counts[k] == NA_INTEGER) bad_count(entry, k);
  return static_cast<double>(counts[k]);
}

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
inline bool aligned16(const double *p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; }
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
  R_xlen_t i = 0;
  const bool stream = stream_result(n);
  if (stream)
    for (; i < n && (reinterpret_cast<uintptr_t>(out + i) & 31) != 0; ++i) out[i] = f.one(i);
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

// ---- shared loops -------------------------------------------------------------------

// f(i, g) for every observation i in ascending order, g its group index.
template <class F>
inline void each_obs(const Codes &c, R_xlen_t n, F f) {
  for (R_xlen_t i = 0; i < n; ++i) f(i, group_index(c, i));
}

// A hint that the line holding *p will be read soon. It never faults, whatever p.
inline void prefetch(const void *p) {
#if defined(__GNUC__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// Group accumulation, run by run. A body says how one group's running state is kept, in
// a small state object st that the loop owns (so that it can live in registers):
//   st = start()      the state before the first observation,
//   enter(st, g)      loads group g's accumulators into st,
//   add(st, i)        adds observation i's terms to them (i belongs to the group entered),
//   leave(st, g)      stores them back,
//   finish(st)        keeps whatever st holds besides (totals over all groups),
//   ahead(i)          asks for the values that add(st, i) will read (prefetch).
// each_run visits the observations in ascending order and calls enter/add/leave so that
// every add sees the state its group reached after the observations before it: each
// accumulator still receives its terms in ascending observation order.
//
// How the state travels between adds is what costs. With codes in random order the adds
// go to different accumulators and overlap, so a scatter loop (enter, add, leave for each
// observation) runs at the rate of the memory operations. With sorted codes that loop
// makes every add wait for the store of the one before it; a run loop that keeps the
// state in registers while the code repeats avoids the wait, but mispredicts its branch
// at every change of code, which with random codes is nearly every observation. So the
// observations go in blocks, and each block takes the loop that suits the codes just
// before it (read by the block before, so already at hand). The code of every
// observation is checked in both loops.
//
// The scatter loop takes eight observations at a time and asks for the codes and values
// kAhead observations ahead, once per eight (a line of doubles): the processor's own
// prefetching alone keeps fewer reads in flight than the adds could take.
constexpr R_xlen_t kRunBlock = 512;
constexpr int kRunSample = 16;
constexpr R_xlen_t kAhead = 256;

// Whether the codes of observations i0..i0+kRunSample-1 come in runs of about 15 or more:
// at most one of them differs from the code before it. Shorter runs go faster through
// the scatter loop, whose adds to one group wait on each other but overlap with the next
// runs', than through the run loop, which mispredicts a branch at the end of every run.
inline bool long_runs(const int *code, R_xlen_t i0) {
  int changes = 0;
  for (int m = 1; m < kRunSample; ++m) changes += code[i0 + m] != code[i0 + m - 1];
  return changes <= 1;
}

// Each block's work is counted as per_obs units an observation.
template <class Body>
inline void each_run(const Codes &c, R_xlen_t n, const Body body, R_xlen_t per_obs = 1) {
  static_assert(std::is_trivially_destructible<Body>::value,
                "a loop that polls for interrupts holds nothing with a destructor");
  auto st = body.start();
  for (R_xlen_t b0 = 0; b0 < n; b0 += kRunBlock) {
    const R_xlen_t b1 = n - b0 < kRunBlock ? n : b0 + kRunBlock;
    const bool runs = b0 > 0 ? long_runs(c.code, b0 - kRunSample)
                             : n >= kRunSample && long_runs(c.code, 0);
    if (runs) {
      // A code equal to the running one is valid: only a change of code is checked. Four
      // codes at a time are compared with it, so that within a run one branch serves four
      // observations.
      int cc = c.code[b0], cur = group_index(c, b0);
      body.enter(st, cur);
      body.add(st, b0);
      R_xlen_t i = b0 + 1;
      while (i < b1) {
        const int *q = c.code + i;
        if (i + 4 <= b1 && ((q[0] ^ cc) | (q[1] ^ cc) | (q[2] ^ cc) | (q[3] ^ cc)) == 0) {
          body.add(st, i);
          body.add(st, i + 1);
          body.add(st, i + 2);
          body.add(st, i + 3);
          i += 4;
          continue;
        }
        for (const R_xlen_t stop = b1 - i < 4 ? b1 : i + 4; i < stop; ++i) {
          if (c.code[i] != cc) {
            const int g = group_index(c, i);
            body.leave(st, cur);
            body.enter(st, g);
            cur = g;
            cc = c.code[i];
          }
          body.add(st, i);
        }
      }
      body.leave(st, cur);
    } else {
      auto scatter = [&](R_xlen_t i) {
        const int g = group_index(c, i);
        body.enter(st, g);
        body.add(st, i);
        body.leave(st, g);
      };
      R_xlen_t i = b0;
      for (; i + 8 <= b1; i += 8) {
        if (i + kAhead < n) {
          if ((i & 15) == 0) prefetch(c.code + i + kAhead);
          body.ahead(i + kAhead);
        }
#pragma GCC unroll 8
        for (int u = 0; u < 8; ++u) scatter(i + u);
      }
      for (; i < b1; ++i) scatter(i);
    }
    work_done((b1 - b0) * per_obs);
  }
  body.finish(st);
}

// acc[g] += term(i, g) for every observation i in ascending order: the one group-sum
// loop, each group's terms arriving in ascending observation order. term(i, g) reads
// values[i] (and nothing else per observation).
template <class Term>
inline void group_sum(const Codes &c, R_xlen_t n, double *acc, const double *values,
                      Term term) {
  struct State {
    int g;
    double a;
  };
  struct Body {
    double *acc;
    const double *values;
    Term &term;
    static State start() { return State{0, 0.0}; }
    void enter(State &st, int k) const {
      st.g = k;
      st.a = acc[k];
    }
    void add(State &st, R_xlen_t i) const { st.a += term(i, st.g); }
    void leave(const State &st, int k) const { acc[k] = st.a; }
    static void finish(const State &) {}
    void ahead(R_xlen_t i) const { prefetch(values + i); }
  };
  each_run(c, n, Body{acc, values, term});
}

// ---- per-group values of several columns -------------------------------------------

// Where a pass over the observations finds group g's value of column k: at
// L.row(g)[k * L.cs()]. A tile keeps row g's values of columns 0..B-1 side by side (then,
// where the pass needs one, the group's weight), so that with codes in random order an
// observation touches one cache line, not one per column; rows of 2, 4 or 8 doubles start
// on a multiple of their size, so that none straddles a line. Columns keep each column's
// K values together, as a K x p result stores them.
template <int W>
struct TileLayout {
  double *p;
  double *row(int g) const { return p + static_cast<R_xlen_t>(g) * W; }
  static constexpr R_xlen_t cs() { return 1; }
};
struct ColumnLayout {
  double *p;
  R_xlen_t stride;
  double *row(int g) const { return p + g; }
  R_xlen_t cs() const { return stride; }
};

// Row width of a tile of B columns, with a weight slot when Weighted: a power of two.
template <int B, bool Weighted>
constexpr int tile_width() {
  constexpr int need = B + (Weighted ? 1 : 0);
  return need <= 1 ? 1 : need <= 2 ? 2 : need <= 4 ? 4 : 8;
}

// The .C entry points allocate nothing: their tile lives on the stack, 64 KB at most, and
// a larger K takes the columns of the result instead.
constexpr R_xlen_t kStackTile = 8192;
struct StackTile {
  double space[kStackTile + 8];
  // The tile for K rows of W doubles, or nullptr when it does not fit.
  double *get(R_xlen_t K, int W) {
    if (K * W > kStackTile) return nullptr;
    const uintptr_t at = reinterpret_cast<uintptr_t>(space);
    return reinterpret_cast<double *>((at + 63) & ~static_cast<uintptr_t>(63));
  }
};

// The .Call entry points' tile: work space of K rows of W doubles in an R double vector
// (its size formed in 64 bits), returned protected, like a result, for the caller to
// unprotect; tile_data gives the aligned start of the rows.
SEXP protected_tile(R_xlen_t K, int W);
double *tile_data(SEXP tile);

// tile[g*W + k] = src[g + src_stride*k] for g < K, k < B, and the other way round.
template <int B, int W>
inline void tile_in(const double *src, R_xlen_t src_stride, int K, double *tile) {
  in_chunks(K, B, [&](R_xlen_t g0, R_xlen_t g1) {
    for (R_xlen_t g = g0; g < g1; ++g)
#pragma GCC unroll 8
      for (int k = 0; k < B; ++k) tile[g * W + k] = src[g + src_stride * k];
  });
}
template <int B, int W>
inline void tile_out(const double *tile, int K, double *dst, R_xlen_t dst_stride) {
  for (int k = 0; k < B; ++k)
    in_chunks(K, 1, [&](R_xlen_t g0, R_xlen_t g1) {
      for (R_xlen_t g = g0; g < g1; ++g) dst[g + dst_stride * k] = tile[g * W + k];
    });
}

// Group sums of B columns in one pass over the codes, the accumulators where the layout L
// puts them (col.ahead(i) asks for the values that observation i's terms read): for
// every observation i in ascending order, with g its group and w = col.weight(g) (when
// Cols::weighted()),
//   t = col.term(w, i, c),  acc(g, c) = col.add(acc(g, c), t),  and, when col.totals(),
//   tot[c] = tot[c] + t,
// for c = 0..B-1. Each accumulator, the column totals too, receives its terms in ascending
// observation order, as column by column would give.
template <int B, class Layout, class Cols>
inline void group_sum_cols(const Codes &c, R_xlen_t n, const Cols &col, Layout L,
                           double *tot) {
  struct State {
    double a[B];
    double t[B];
    double w;
  };
  // The body and the column policy are copied into the loop (a few pointers), so that
  // they can stay in registers while the accumulators are stored to.
  struct Body {
    Cols col;
    Layout L;
    double *tot;
    State start() const {
      State st;
#pragma GCC unroll 8
      for (int k = 0; k < B; ++k) {
        st.a[k] = 0.0;
        st.t[k] = Cols::totals() ? tot[k] : 0.0;
      }
      st.w = 0.0;
      return st;
    }
    void enter(State &st, int g) const {
      const double *row = L.row(g);
      if constexpr (Cols::weighted()) st.w = col.weight(g);
#pragma GCC unroll 8
      for (int k = 0; k < B; ++k) st.a[k] = row[k * L.cs()];
    }
    void add(State &st, R_xlen_t i) const {
#pragma GCC unroll 8
      for (int k = 0; k < B; ++k) {
        const double term = col.term(st.w, i, k);
        st.a[k] = col.add(st.a[k], term);
        if constexpr (Cols::totals()) st.t[k] = st.t[k] + term;
      }
    }
    void leave(const State &st, int g) const {
      double *row = L.row(g);
#pragma GCC unroll 8
      for (int k = 0; k < B; ++k) row[k * L.cs()] = st.a[k];
    }
    void finish(const State &st) const {
      if constexpr (Cols::totals())
        for (int k = 0; k < B; ++k) tot[k] = st.t[k];
    }
    void ahead(R_xlen_t i) const { col.ahead(i); }
  };
  each_run(c, n, Body{col, L, tot}, B);
}

// The plain column policy of group_sum_cols, for columns x[0..B-1]: each observation adds
// x_c[i] to its group's sum of column c (acc + t) and, with Totals, to the column's total.
template <int B, bool Totals>
struct PlainColumns {
  const double *x[B];
  static constexpr bool totals() { return Totals; }
  static constexpr bool weighted() { return false; }
  double term(double, R_xlen_t i, int k) const { return x[k][i]; }
  static double add(double acc, double t) { return acc + t; }
  void ahead(R_xlen_t i) const {
    for (int k = 0; k < B; ++k) prefetch(x[k] + i);
  }
};

// Columns 0..p-1 taken four at a time, the rest two and one at a time: run(B, j) handles
// columns j..j+B-1, B a std::integral_constant<int, ...>. Four columns' accumulators and
// pointers stay in registers; more spill.
template <class Run>
inline void column_blocks(int p, Run run) {
  int j = 0;
  for (; j + 4 <= p; j += 4) run(std::integral_constant<int, 4>(), j);
  if (p - j >= 2) {
    run(std::integral_constant<int, 2>(), j);
    j += 2;
  }
  if (p - j >= 1) run(std::integral_constant<int, 1>(), j);
}

// out_c[i] = f.op(f.obs(i), x_c[i], v(g, c)) for every observation i, g its group, and
// c = 0..B-1, with x_c = x + x_stride*c, out_c = out + x_stride*c and v(g, c) where the
// layout L puts it: B columns per pass over the codes, f.obs(i) formed once per
// observation. The codes are checked unless a pass before this one already did
// (Check = false). With `stream` (the whole result is large) the columns are written with
// streaming stores, two observations at a time.
template <int B, bool Check, class Layout, class F>
inline void combine_cols(const Codes &c, R_xlen_t n, const F &f, const double *x, Layout L,
                         double *out, R_xlen_t x_stride, bool stream) {
  const double *xc[B];
  double *oc[B];
  bool same_alignment = true;
#pragma GCC unroll 8
  for (int k = 0; k < B; ++k) {
    xc[k] = x + x_stride * k;
    oc[k] = out + x_stride * k;
    same_alignment = same_alignment && aligned16(oc[k]) == aligned16(out);
  }
  auto row_of = [&](R_xlen_t i) -> const double * {
    const int g = Check ? group_index(c, i) : c.code[i] - 1;
    return L.row(g);
  };
  auto one = [&](R_xlen_t i) {
    const double *row = row_of(i);
    const double o = f.obs(i);
#pragma GCC unroll 8
    for (int k = 0; k < B; ++k) oc[k][i] = f.op(o, xc[k][i], row[k * L.cs()]);
  };
  // The work is counted every kStep observations (B units each).
  constexpr R_xlen_t kStep = kPollWork / B;
  R_xlen_t i = 0;
  if (stream && same_alignment) {
    if (n > 0 && !aligned16(out)) one(i++);
    while (i + 2 <= n) {
      const R_xlen_t i0 = i, end = n - i < kStep ? n : i + kStep;
      for (; i + 2 <= end; i += 2) {
        const double *r0 = row_of(i);
        const double *r1 = row_of(i + 1);
        const double o0 = f.obs(i), o1 = f.obs(i + 1);
#pragma GCC unroll 8
        for (int k = 0; k < B; ++k)
          stream2(oc[k] + i, pair2(f.op(o0, xc[k][i], r0[k * L.cs()]),
                                   f.op(o1, xc[k][i + 1], r1[k * L.cs()])));
      }
      work_done((i - i0) * B);
    }
    stream_done();
  }
  while (i < n) {
    const R_xlen_t i0 = i, end = n - i < kStep ? n : i + kStep;
    for (; i < end; ++i) one(i);
    work_done((i - i0) * B);
  }
}

// ---- numbers ------------------------------------------------------------------------

// Zero-guarded reciprocal: 1/x, but exactly 0 for x = +0 or -0 (NaN stays NaN).
inline double recip0(double x) { return x != 0.0 ? 1.0 / x : 0.0; }

inline void set_zero(double *x, R_xlen_t n) {
  in_chunks(n, 1, [x](R_xlen_t i0, R_xlen_t i1) {
    for (R_xlen_t i = i0; i < i1; ++i) x[i] = 0.0;
  });
}

// A fresh double vector's data, zero-filled.
inline double *zeroed(SEXP x) {
  double *p = REAL(x);
  set_zero(p, XLENGTH(x));
  return p;
}

// A pass over the observations, run(L), on the per-group values of B columns zeroed
// first where the layout L puts them: in the tile of K rows of W doubles where there is
// one, copied afterwards into the K x B result columns at dst, else in those columns.
template <int B, int W, class Run>
inline void in_layout(double *tile, int K, double *dst, Run run) {
  if (tile) {
    set_zero(tile, static_cast<R_xlen_t>(K) * W);
    run(TileLayout<W>{tile});
    tile_out<B, W>(tile, K, dst, K);
  } else {
    set_zero(dst, static_cast<R_xlen_t>(K) * B);
    run(ColumnLayout{dst, K});
  }
}

// ---- kernels shared between entry points ------------------------------------------

// Sum-to-zero effects of a balanced layout with m observations per group, for p columns
// of x (column j at x + n*j), written into E (K x p, column j at E + K*j, every element
// written; K = c.n_groups). One column is Anovamean, p columns Anovabmean, which also
// passes `residuals` (n x p) to receive x minus its group's effect; others pass nullptr.
// `tile` holds K rows of 4 doubles, or is nullptr: the sums then go straight into E.
void balanced_effects(const Codes &c, R_xlen_t n, int p, const double *x, int m, double *E,
                      double *residuals, double *tile);

// S, the sum of the zero-guarded reciprocals of var[0..K-1] in ascending order.
double total_weight(const double *var, int K);

// Sum-to-zero effects with group weights recip0(var[g]) and their total S, for p columns
// as in balanced_effects. UAnovamean (one column) and UAnovabmean. `tile` holds K rows of
// tile_width<min(p, 4), true>() doubles, or is nullptr: the sums then go straight into E
// and each weight is formed at each use.
void weighted_effects(const Codes &c, R_xlen_t n, int p, const double *x,
                      const double *var, double S, double *E, double *tile);

// The factors of the product M = a·b of the effect-variance kernels: a is an r × q double
// matrix, b a double vector read as q × r (column-major), holding at least r·q elements.
// M[k, j] = sum over l of a[k + r·l]·b[l + q·j]; it is never stored.
struct Product {
  const double *a;
  const double *b;
  int r;
  int q;
};
// Both read and checked (types, and the length of b) for the named entry point.
Product product_args(SEXP a, SEXP b, const char *entry);

}  // namespace kandrel

#endif
