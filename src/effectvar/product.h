// The two factors of the effect-variance kernels' product.
#ifndef KANDREL_PRODUCT_H
#define KANDREL_PRODUCT_H

#include "common/arguments.h"

namespace kandrel {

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

// The arguments of betavar and TSbetavar: the product's factors, a with at most K - 1
// rows, and var, one value for each of the K = n_groups groups (K at least `least`).
struct GroupProduct {
  Product m;
  const double *var;
  int K;
};
GroupProduct group_product_args(SEXP a, SEXP b, SEXP var, SEXP n_groups, int least,
                                const char *entry);

}  // namespace kandrel

#endif
