// The psi functions of the variance model, shared by its score vectors and information
// matrices, and what the two families share besides: their arguments and the chunking
// of observations.
#ifndef KANDREL_VARMODEL_PSI_H
#define KANDREL_VARMODEL_PSI_H

#include "common/arguments.h"

#include <cmath>

namespace kandrel {
namespace varmodel {

// Each policy gives psi(z) and, with its derivative, psi(z) and psi'(z) of one
// standardized residual z. The constants are fixed: 2.5 for Huber, 6 for the biweight.

// Huber's psi clipped at +-2.5: above, then below, both strict; a NaN z fails both tests
// and keeps psi = z, psi' = 1.
struct Huber {
  static double psi(double z) { return z > 2.5 ? 2.5 : (z < -2.5 ? -2.5 : z); }
  static void psi_dpsi(double z, double &psi, double &dpsi) {
    if (z > 2.5) {
      psi = 2.5;
      dpsi = 0.0;
    } else if (z < -2.5) {
      psi = -2.5;
      dpsi = 0.0;
    } else {
      psi = z;
      dpsi = 1.0;
    }
  }
};

// Tukey's biweight with constant 6: zero beyond |z| > 6; inside (NaN included),
// psi = (1 - u*u)^2 * z and psi' = (u*u)*(-6) + 1 + 5*u^4, u = z/6 and u^4 from pow.
struct Tukey {
  static double psi(double z) {
    if (std::fabs(z) > 6.0) return 0.0;
    const double u = z / 6.0;
    const double f = 1.0 - u * u;
    return (f * f) * z;
  }
  static void psi_dpsi(double z, double &psi, double &dpsi) {
    if (std::fabs(z) > 6.0) {
      psi = 0.0;
      dpsi = 0.0;
    } else {
      const double u = z / 6.0;
      const double f = 1.0 - u * u;
      psi = (f * f) * z;
      dpsi = ((u * u) * (-6.0) + 1.0) + std::pow(u, 4.0) * 5.0;
    }
  }
};

// Any other method code: psi and psi' keep their initial 0 for every observation.
struct Zero {
  static double psi(double) { return 0.0; }
  static void psi_dpsi(double, double &psi, double &dpsi) {
    psi = 0.0;
    dpsi = 0.0;
  }
};

// Resolves the method code once: run(Huber{}), run(Tukey{}) or run(Zero{}).
template <class Run>
inline void with_psi(int method, Run &&run) {
  if (method == 1)
    run(Huber{});
  else if (method == 2)
    run(Tukey{});
  else
    run(Zero{});
}

// ---- arguments ------------------------------------------------------------------------

// x (n x p, exactly n rows), w (at least n), r (n) of score, scoreR, Hessian, HessianR.
struct Design {
  const double *x;
  const double *w;
  const double *r;
  int n;
  int p;
  const double *col(int j) const { return x + static_cast<R_xlen_t>(n) * j; }
};

inline Design design_args(const char *entry, SEXP x, SEXP w, SEXP r) {
  const Matrix xm = matrix_arg(x, entry, "x");
  const Doubles wv = doubles_arg(w, entry, "w");
  const Doubles rv = doubles_arg(r, entry, "r");
  const int n = count_of(rv);
  if (xm.rows != n)
    fail(entry, "'x' has %d row%s, needs exactly %d (the length of 'r')", xm.rows,
         plural(xm.rows), n);
  need_length(wv.length, n, entry, "w", "the length of 'r'");
  return Design{xm.data, wv.data, rv.data, n, xm.cols};
}

// Observations are taken in chunks of this many: the per-observation factors of a chunk
// are formed once into small stack buffers and reused for every column or element, while
// each accumulator still receives its terms in ascending observation order.
constexpr int kChunk = 256;

}  // namespace varmodel
}  // namespace kandrel

#endif
