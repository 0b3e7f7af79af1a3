// Where a pass keeps the per-group values of several columns: a tile of rows (on the
// stack or in R's memory) or the columns of the result.
#ifndef KANDREL_TILES_H
#define KANDREL_TILES_H

#include "common/exact.h"
#include "common/interrupts.h"

#include <cstdint>

namespace kandrel {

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

}  // namespace kandrel

#endif
