// Where a pass keeps the per-group values of several columns: a tile of rows (on the
// stack or in R's memory) or the columns of the result.
#ifndef KANDREL_TILES_H
#define KANDREL_TILES_H

#include "common/exact.h"
#include "common/interrupts.h"

#include <cstdint>
#include <type_traits>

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
  static constexpr bool tiled() { return true; }
};
struct ColumnLayout {
  double *p;
  R_xlen_t stride;
  double *row(int g) const { return p + g; }
  R_xlen_t cs() const { return stride; }
  static constexpr bool tiled() { return false; }
};

// Slot S of group g's row in a tile of rows of W doubles: a weight beside the values.
template <int W, int S>
struct TileSlot {
  const double *p;
  double operator()(int g) const { return p[static_cast<R_xlen_t>(g) * W + S]; }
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

// Columns 0..p-1 taken MaxB (4, 2 or 1) at a time, the rest two and one at a time:
// run(B, j) handles columns j..j+B-1, B a std::integral_constant<int, ...>. Four columns'
// accumulators and pointers stay in registers; more spill.
template <int MaxB, class Run>
inline void column_blocks(int p, Run run) {
  static_assert(MaxB == 1 || MaxB == 2 || MaxB == 4);
  int j = 0;
  if constexpr (MaxB >= 4)
    for (; j + 4 <= p; j += 4) run(std::integral_constant<int, 4>(), j);
  if constexpr (MaxB >= 2)
    for (; j + 2 <= p; j += 2) run(std::integral_constant<int, 2>(), j);
  for (; j < p; ++j) run(std::integral_constant<int, 1>(), j);
}

// The per-group values of the blocks of columns of a K x p result, where a pass over the
// observations keeps them: in a tile of K rows of kWidth doubles, or, without one, in the
// result's own columns. Blocks of up to MaxB columns, each with a weight slot after its
// values when Weighted: every block that each_block hands out has B <= MaxB columns, whose
// rows of tile_width<B, Weighted>() doubles fit in kWidth.
template <int MaxB, bool Weighted>
class GroupValues {
 public:
  static constexpr int kWidth = tile_width<MaxB, Weighted>();

  // The tile on the stack where K rows fit, else the result's columns.
  static GroupValues on_stack(StackTile &stack, int K) {
    return GroupValues(stack.get(K, kWidth), K);
  }
  // The tile in work space from protect_space(K), which the caller unprotects.
  static SEXP protect_space(R_xlen_t K) { return protected_tile(K, kWidth); }
  static GroupValues in_space(SEXP space, int K) {
    return GroupValues(tile_data(space), K);
  }
  // No tile: the values go straight into the result's columns.
  static GroupValues in_result(int K) { return GroupValues(nullptr, K); }

  bool tiled() const { return tile_ != nullptr; }

  // run(B, j0) for the blocks of columns 0..p-1, as column_blocks<MaxB>.
  template <class Run>
  void each_block(int p, Run run) const {
    column_blocks<MaxB>(p, run);
  }

  // A pass run(L) on the values of B columns zeroed first where the layout L puts them:
  // in the tile, copied afterwards into the K x B result columns at dst, else in those
  // columns. A row's weight slot is left as it is.
  template <int B, class Run>
  void zeroed(double *dst, Run run) const {
    static_assert(B <= MaxB, "a block wider than the tile's rows");
    constexpr int W = tile_width<B, Weighted>();
    if (tile_) {
      if constexpr (Weighted) {
        double *t = tile_;
        in_chunks(K_, B, [t](R_xlen_t g0, R_xlen_t g1) {
          for (R_xlen_t g = g0; g < g1; ++g)
            for (int k = 0; k < B; ++k) t[g * W + k] = 0.0;
        });
      } else {
        set_zero(tile_, static_cast<R_xlen_t>(K_) * W);
      }
      run(TileLayout<W>{tile_});
      tile_out<B, W>(tile_, K_, dst, K_);
    } else {
      set_zero(dst, static_cast<R_xlen_t>(K_) * B);
      run(ColumnLayout{dst, K_});
    }
  }

  // A pass run(L) that reads the values of B columns from the K x B columns at src:
  // copied into the tile first, else read where they are (the pass writes nothing
  // through L).
  template <int B, class Run>
  void read(const double *src, Run run) const {
    static_assert(B <= MaxB, "a block wider than the tile's rows");
    constexpr int W = tile_width<B, Weighted>();
    if (tile_) {
      tile_in<B, W>(src, K_, K_, tile_);
      run(TileLayout<W>{tile_});
    } else {
      run(ColumnLayout{const_cast<double *>(src), K_});
    }
  }

  // Each row's weight slot for blocks of B columns set to weight(g), unless the slots
  // already hold it (the last blocks were as wide). Only with a tile.
  template <int B, class Weight>
  void set_weights(Weight weight) {
    static_assert(Weighted && B <= MaxB);
    constexpr int W = tile_width<B, Weighted>();
    if (filled_ == W) return;
    double *t = tile_;
    in_chunks(K_, 1, [&](R_xlen_t g0, R_xlen_t g1) {
      for (R_xlen_t g = g0; g < g1; ++g) t[g * W + B] = weight(static_cast<int>(g));
    });
    filled_ = W;
  }

 private:
  GroupValues(double *tile, int K) : tile_(tile), K_(K) {}
  double *tile_;
  int K_;
  int filled_ = 0;
};

}  // namespace kandrel

#endif
