// The arithmetic every translation unit of the library is compiled with, and R's API.
// Every header of common/ includes this one first, so whichever of them a source file
// includes first, the guards below come before any function the file defines.
#ifndef KANDREL_EXACT_H
#define KANDREL_EXACT_H

// Every sum is formed one rounded operation at a time. Forbid the compiler from fusing a
// multiply and an add into one FMA, whatever -march or -O a user's Makevars sets.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif
#if defined(__FAST_MATH__)
#error "Kandrel needs IEEE arithmetic in a fixed order: build without -ffast-math"
#endif

#define R_NO_REMAP
#include <Rinternals.h>

#endif
