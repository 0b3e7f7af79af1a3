// Where the stubbed Rf_error of r_stubs.cpp jumps to, and the message it kept.
#ifndef KANDREL_FUZZ_R_STUBS_H
#define KANDREL_FUZZ_R_STUBS_H

#include <csetjmp>

extern std::jmp_buf stub_error_jump;
extern char stub_error_message[1024];

#endif
