// Argument checks of the entry points and the one voice of their messages:
// "<entry>: '<argument>' <what is wrong, with the offending value>".
#include "common/arguments.h"
#include "common/tiles.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace kandrel {

namespace {

// Text of an R integer, NA shown as R shows it.
struct IntText {
  char buf[16];
  explicit IntText(int v) {
    if (v == NA_INTEGER)
      std::snprintf(buf, sizeof buf, "NA");
    else
      std::snprintf(buf, sizeof buf, "%d", v);
  }
};

const char *type_name(SEXP x) {
  if (Rf_isFactor(x)) return "a factor";
  switch (TYPEOF(x)) {
    case NILSXP: return "NULL";
    case LGLSXP: return "logical";
    case INTSXP: return "integer";
    case REALSXP: return "double";
    case CPLXSXP: return "complex";
    case STRSXP: return "character";
    case VECSXP: return "a list";
    default: return Rf_type2char(TYPEOF(x));
  }
}

// Vectors (not matrices) hold at most INT_MAX elements; a longer one is refused before
// its data is touched, which for an ALTREP vector would materialise it.
void refuse_long(SEXP x, const char *entry, const char *arg) {
  if (XLENGTH(x) > INT_MAX)
    fail(entry, "'%s' has %lld elements, more than the %d supported", arg,
         static_cast<long long>(XLENGTH(x)), INT_MAX);
}

}  // namespace

void fail(const char *entry, const char *fmt, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  Rf_error("%s: %s", entry, msg);
}

void bad_code(const Codes &c, R_xlen_t i) {
  const IntText code(c.code[i]);
  if (c.range_of)
    fail(c.entry, "'%s' has code %s at position %lld, outside 1..%d (%s)", c.arg, code.buf,
         static_cast<long long>(i) + 1, c.n_groups, c.range_of);
  fail(c.entry, "'%s' has code %s at position %lld, outside 1..%d", c.arg, code.buf,
       static_cast<long long>(i) + 1, c.n_groups);
}

void bad_count(const char *entry, int k) {
  fail(entry, "'counts' is NA at position %d, must be a count", k + 1);
}

Doubles doubles_arg(SEXP x, const char *entry, const char *arg) {
  if (TYPEOF(x) != REALSXP)
    fail(entry, "'%s' must be a double vector, not %s", arg, type_name(x));
  refuse_long(x, entry, arg);
  return Doubles{REAL(x), XLENGTH(x)};
}

Ints ints_arg(SEXP x, const char *entry, const char *arg) {
  if (TYPEOF(x) != INTSXP)
    fail(entry, "'%s' must be an integer vector, not %s", arg, type_name(x));
  refuse_long(x, entry, arg);
  return Ints{INTEGER(x), XLENGTH(x)};
}

Matrix matrix_arg(SEXP x, const char *entry, const char *arg) {
  if (TYPEOF(x) != REALSXP)
    fail(entry, "'%s' must be a double matrix, not %s", arg, type_name(x));
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (dim == R_NilValue) {
    // A plain vector is a one-column matrix, as R's nrows/ncols see it.
    if (XLENGTH(x) > INT_MAX)
      fail(entry, "'%s' has %lld elements, more than %d rows", arg,
           static_cast<long long>(XLENGTH(x)), INT_MAX);
    return Matrix{REAL(x), static_cast<int>(XLENGTH(x)), 1};
  }
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2)
    fail(entry, "'%s' must be a matrix (2 dimensions), not an array of %lld dimension%s",
         arg, static_cast<long long>(XLENGTH(dim)), plural(XLENGTH(dim)));
  return Matrix{REAL(x), INTEGER(dim)[0], INTEGER(dim)[1]};
}

double double_scalar(SEXP x, const char *entry, const char *arg) {
  const Doubles d = doubles_arg(x, entry, arg);
  if (d.length < 1) fail(entry, "'%s' is empty, needs one value", arg);
  return d.data[0];
}

int int_scalar(SEXP x, const char *entry, const char *arg) {
  // A factor's element is its code, not its label: factor(5) would be read as 1.
  if (Rf_isFactor(x)) fail(entry, "'%s' must be an integer vector, not a factor", arg);
  const Ints v = ints_arg(x, entry, arg);
  if (v.length < 1) fail(entry, "'%s' is empty, needs one value", arg);
  return v.data[0];
}

int size_value(int value, const char *entry, const char *arg, int least) {
  if (value == NA_INTEGER || value < least) {
    const IntText t(value);
    fail(entry, "'%s' is %s, must be at least %d", arg, t.buf, least);
  }
  return value;
}

int size_scalar(SEXP x, const char *entry, const char *arg, int least) {
  return size_value(int_scalar(x, entry, arg), entry, arg, least);
}

int count_value(int value, const char *entry, const char *arg) {
  if (value == NA_INTEGER) fail(entry, "'%s' is NA, must be a count", arg);
  return value;
}

int count_scalar(SEXP x, const char *entry, const char *arg) {
  return count_value(int_scalar(x, entry, arg), entry, arg);
}

void need_length(R_xlen_t have, R_xlen_t need, const char *entry, const char *arg,
                 const char *why) {
  if (have < need)
    fail(entry, "'%s' has %lld element%s, needs at least %lld (%s)", arg,
         static_cast<long long>(have), plural(have), static_cast<long long>(need), why);
}

Grouped grouped_args(SEXP x, SEXP group, const char *entry, const char *x_name) {
  const Doubles xv = doubles_arg(x, entry, x_name);
  const int n = count_of(xv);
  const Ints g = ints_arg(group, entry, "group");
  if (g.length < n)
    fail(entry, "'group' has %lld element%s, needs at least %d (the length of '%s')",
         static_cast<long long>(g.length), plural(g.length), n, x_name);
  return Grouped{xv.data, n, g.data, entry};
}

SEXP protected_tile(R_xlen_t K, int W) {
  // Eight doubles more than the rows need, so that the start can be moved up to a
  // multiple of 64 bytes.
  return Rf_protect(Rf_allocVector(REALSXP, K * W + 8));
}

double *tile_data(SEXP tile) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(REAL(tile));
  return reinterpret_cast<double *>((at + 63) & ~static_cast<uintptr_t>(63));
}

}  // namespace kandrel
