// The passes over the observations in group-code order: the one group-sum engine
// (each_run) and the loops built on it, for one column and for blocks of columns, and
// the pass that combines each observation with its group's values.
#ifndef KANDREL_GROUP_LOOPS_H
#define KANDREL_GROUP_LOOPS_H

#include "common/arguments.h"
#include "common/exact.h"
#include "common/interrupts.h"
#include "common/lanes.h"

#include <type_traits>

namespace kandrel {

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
  static_assert(no_destructors<Body, decltype(body.start())>());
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

// The rule of combine_cols for a residual: x minus its group's value.
struct MinusGroupValue {
  static double obs(R_xlen_t) { return 0.0; }
  static double op(double, double x, double v) { return x - v; }
};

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
  static_assert(no_destructors<F, Layout>());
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
          stream2(oc[k] + i, v2d{f.op(o0, xc[k][i], r0[k * L.cs()]),
                                 f.op(o1, xc[k][i + 1], r1[k * L.cs()])});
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

}  // namespace kandrel

#endif
