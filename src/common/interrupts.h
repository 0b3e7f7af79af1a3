// Work counting and the look at R's interrupt flag that it paces, and the chunked loops
// (fills among them) built on it.
#ifndef KANDREL_INTERRUPTS_H
#define KANDREL_INTERRUPTS_H

#include "common/exact.h"

#include <type_traits>

namespace kandrel {

// A long call stops when the user interrupts it. The loops count the work they do, in
// units of about one element operation, and every kPollWork units let R act on a pending
// interrupt (R_CheckUserInterrupt, which then does not return but jumps out of the call
// like an error). So no object with a destructor may be alive in a frame that counts
// work: the loops' bodies, states and policies are all trivially destructible, which
// the loops that count assert. An interrupted .C call leaves its outputs half written;
// R discards them with the call.
constexpr R_xlen_t kPollWork = R_xlen_t(1) << 18;

// Whether objects of all the types T can be left behind by a jump: the loops that count
// work static_assert it of their bodies, states and policies.
template <class... T>
constexpr bool no_destructors() {
  return (std::is_trivially_destructible<T>::value && ...);
}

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
  static_assert(no_destructors<F>());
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

}  // namespace kandrel

#endif
