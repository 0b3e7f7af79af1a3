// Stand-ins for the few R API symbols that the kernel sources refer to, so that the .C
// entry points link and run without R. Rf_error and R_CheckUserInterrupt jump back to
// the driver (the kernels call them while no C++ object with a destructor is alive); the
// .Call-only accessors are unreachable from the .C entry points and abort if reached.
#define R_NO_REMAP
#include <Rinternals.h>

#include <climits>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "r_stubs.h"

std::jmp_buf stub_error_jump;
char stub_error_message[1024];

extern "C" {

int R_NaInt = INT_MIN;
SEXP R_NilValue = nullptr;
SEXP R_DimSymbol = nullptr;

void Rf_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(stub_error_message, sizeof stub_error_message, fmt, ap);
  va_end(ap);
  std::longjmp(stub_error_jump, 1);
}

// The kernels poll for an interrupt every so many units of work, counted across calls.
// Here every poll is an interrupt: it jumps back like Rf_error, so that the runs also
// stop kernels at their polls, which must leave nothing behind that a jump could break.
void R_CheckUserInterrupt(void) {
  std::snprintf(stub_error_message, sizeof stub_error_message, "interrupt");
  std::longjmp(stub_error_jump, 1);
}

[[noreturn]] static void unreachable(const char *what) {
  std::fprintf(stderr, "r_stubs: %s called from a .C entry point\n", what);
  std::abort();
}

double *REAL(SEXP) { unreachable("REAL"); }
int *INTEGER(SEXP) { unreachable("INTEGER"); }
int TYPEOF(SEXP) { unreachable("TYPEOF"); }
R_xlen_t XLENGTH(SEXP) { unreachable("XLENGTH"); }
Rboolean Rf_isFactor(SEXP) { unreachable("Rf_isFactor"); }
SEXP Rf_getAttrib(SEXP, SEXP) { unreachable("Rf_getAttrib"); }
const char *Rf_type2char(SEXPTYPE) { unreachable("Rf_type2char"); }
SEXP Rf_allocVector(SEXPTYPE, R_xlen_t) { unreachable("Rf_allocVector"); }
SEXP Rf_protect(SEXP) { unreachable("Rf_protect"); }
void Rf_unprotect(int) { unreachable("Rf_unprotect"); }

}  // extern "C"
