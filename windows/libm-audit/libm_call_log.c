/*
 * LD_PRELOAD library for the Linux record player: logs every call of the
 * model library to the C library's transcendental functions, with its
 * arguments and glibc's results, to the file named by UGV_LIBM_LOG.
 *
 * libm_call_replay.exe evaluates the same calls with the Windows build's
 * functions and reports where the two disagree.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "libm_call.h"

static FILE* log_file;

/* The model library is opened with RTLD_LOCAL, so its libm is not in the
 * global scope RTLD_NEXT searches: look the functions up in libm itself. */
static void* Libm(void) {
    static void* handle;
    if (handle == NULL) handle = dlopen("libm.so.6", RTLD_NOW);
    return handle;
}

static void Log(int function, double x, double y, double r0, double r1) {
    if (log_file == NULL) {
        const char* path = getenv("UGV_LIBM_LOG");
        log_file = fopen(path != NULL ? path : "libm_calls.bin", "wb");
        if (log_file == NULL) abort();
    }
    LibmCall call = {(double)function, x, y, r0, r1};
    fwrite(&call, sizeof call, 1, log_file);
}

#define UNARY(name, id)                                                              \
    double name(double x) {                                                          \
        static double (*real)(double);                                               \
        if (real == NULL) *(void**)&real = dlsym(Libm(), #name);                     \
        double r = real(x);                                                          \
        Log(id, x, 0.0, r, 0.0);                                                     \
        return r;                                                                    \
    }
#define BINARY(name, id)                                                             \
    double name(double x, double y) {                                                \
        static double (*real)(double, double);                                       \
        if (real == NULL) *(void**)&real = dlsym(Libm(), #name);                     \
        double r = real(x, y);                                                       \
        Log(id, x, y, r, 0.0);                                                       \
        return r;                                                                    \
    }

UNARY(sin, LIBM_SIN)
UNARY(cos, LIBM_COS)
UNARY(asin, LIBM_ASIN)
UNARY(exp, LIBM_EXP)
BINARY(atan2, LIBM_ATAN2)
BINARY(pow, LIBM_POW)
BINARY(fmod, LIBM_FMOD)

void sincos(double x, double* s, double* c) {
    static void (*real)(double, double*, double*);
    if (real == NULL) *(void**)&real = dlsym(Libm(), "sincos");
    real(x, s, c);
    Log(LIBM_SINCOS, x, 0.0, *s, *c);
}
