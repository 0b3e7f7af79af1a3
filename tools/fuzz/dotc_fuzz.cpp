// libFuzzer driver for the seven .C entry points, built without R. The bytes of an input
// choose the entry point, its sizes, codes, counts and data. Every array is allocated on
// its own at exactly the length its sizes call for (what R code must guarantee, since
// the kernels see bare pointers); then the sizes may be damaged the ways R code can damage
// them without breaking that guarantee: NA, negative, or smaller than the arrays. Under
// AddressSanitizer and UndefinedBehaviorSanitizer any access outside an array, and any
// undefined behaviour, ends the run; a check that refuses the call returns here through
// the stubbed Rf_error.
#include "common/kandrel.h"
#include "common/entry_points.h"

#include <climits>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "r_stubs.h"

namespace {

// The input read front to back; past its end every read gives 0.
struct Input {
  const uint8_t *p;
  size_t left;
  uint8_t u8() {
    if (!left) return 0;
    --left;
    return *p++;
  }
};

const double kValues[] = {0.0, -0.0, 1.0, -1.0, 2.5, -3.75, 1e-300, 1e300, 5e-324,
                          1.0 / 0.0, -1.0 / 0.0, 0.0 / 0.0, 17.0, -0.5, 1e-8, 123456.789};

double draw_double(Input &b) {
  const uint8_t v = b.u8();
  if (v < 16) return kValues[v];
  return (static_cast<double>(v) - 136.0) * 0.37;
}

// A group code: mostly one of 1..K, now and then NA, 0, negative, K + 1 or INT_MAX.
int draw_code(Input &b, int K) {
  const uint8_t v = b.u8();
  if (v < 224 && K > 0) return 1 + v % K;
  const int bad[] = {NA_INTEGER, 0, -1, K + 1, INT_MAX, -INT_MAX, K + 2, 1};
  return bad[v % 8];
}

// A size as R code may pass it: the true value, or NA, negative, or smaller.
int damage_size(Input &b, int size, bool damage) {
  if (!damage) return size;
  const uint8_t v = b.u8();
  switch (v % 4) {
    case 0: return NA_INTEGER;
    case 1: return -1 - v / 4;
    case 2: return -INT_MAX;
    default: return v % (size + 1);
  }
}

// Arrays of exactly len elements, each its own allocation (so that an overrun of any of
// them is seen), all freed by release(). It has no destructor and lives outside the
// frames that a refused call jumps out of.
struct Arena {
  void *blocks[16];
  int used;
  template <class T>
  T *take(int len) {
    T *x = static_cast<T *>(std::malloc(sizeof(T) * static_cast<size_t>(len)));
    blocks[used++] = x;
    return x;
  }
  void release() {
    for (int i = 0; i < used; ++i) std::free(blocks[i]);
    used = 0;
  }
};
Arena arena;

double *doubles(Arena &a, Input &b, int len) {
  double *x = a.take<double>(len);
  for (int i = 0; i < len; ++i) x[i] = draw_double(b);
  return x;
}
// An output array, filled with junk that the kernel must not depend on.
double *output(Arena &a, int len) {
  double *x = a.take<double>(len);
  for (int i = 0; i < len; ++i) x[i] = i % 2 ? 0.0 / 0.0 : -7.25;
  return x;
}
int *codes(Arena &a, Input &b, int n, int K) {
  int *g = a.take<int>(n);
  for (int i = 0; i < n; ++i) g[i] = draw_code(b, K);
  return g;
}
int *counts(Arena &a, Input &b, int K) {
  int *c = a.take<int>(K);
  for (int k = 0; k < K; ++k) {
    const uint8_t v = b.u8();
    c[k] = v < 250 ? v % 6 : (v == 250 ? NA_INTEGER : -static_cast<int>(v % 3));
  }
  return c;
}

void run(Input &b) {
  const int entry = b.u8() % 7;
  int n = b.u8() % 48, K = b.u8() % 40, p = b.u8() % 5;
  const uint8_t damage = b.u8();
  Arena &a = arena;
  int n_obs = n, n_groups = K, n_cols = p;
  // The sizes are damaged after the arrays are sized, and read by the kernels as given.
  auto damage_sizes = [&]() {
    n_obs = damage_size(b, n, damage & 1);
    n_groups = damage_size(b, K, damage & 2);
    n_cols = damage_size(b, p, damage & 4);
  };
  switch (entry) {
    case 0:
    case 1: {
      double *y = doubles(a, b, n);
      int *g = codes(a, b, n, K), *c = counts(a, b, K);
      double *means = output(a, K), *res = output(a, n);
      damage_sizes();
      if (entry == 0)
        ymean(y, &n_groups, g, &n_obs, c, means);
      else
        ymean1(y, &n_groups, g, &n_obs, c, means, res);
      break;
    }
    case 2: {
      double *x = doubles(a, b, n * p);
      int *g = codes(a, b, n, K), *c = counts(a, b, K);
      double *means = output(a, K * p), *res = output(a, n * p);
      damage_sizes();
      bmean(x, &n_obs, &n_cols, g, c, &n_groups, means, res);
      break;
    }
    case 3: {
      double *x = doubles(a, b, n * p), *w = doubles(a, b, n);
      int *g = codes(a, b, n, K);
      double *ws = output(a, K), *means = output(a, K * p), *res = output(a, n * p);
      damage_sizes();
      Wbmean(x, &n_obs, &n_cols, g, w, &n_groups, ws, means, res);
      break;
    }
    case 4: {
      double *x = doubles(a, b, n * p);
      int *g = codes(a, b, n, K);
      const uint8_t v = b.u8();
      int m = v == 255 ? NA_INTEGER : v % 5 - 1;
      double *eff = output(a, K * p), *res = output(a, n * p);
      damage_sizes();
      Anovabmean(x, &n_obs, &n_cols, g, &n_groups, &m, eff, res);
      break;
    }
    case 5: {
      double *x = doubles(a, b, n * p), *var = doubles(a, b, K);
      int *g = codes(a, b, n, K);
      double *eff = output(a, K * p);
      damage_sizes();
      UAnovabmean(x, &n_obs, &n_cols, g, &n_groups, var, eff);
      break;
    }
    default: {
      double *r = doubles(a, b, n), *w = output(a, n);
      double s = draw_double(b), k = draw_double(b);
      damage_sizes();
      Huber(r, w, &n_obs, &s, &k);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input b{data, size};
  if (setjmp(stub_error_jump) == 0) run(b);
  arena.release();
  return 0;
}
