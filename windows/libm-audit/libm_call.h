/* One logged call of a C library mathematical function: the function, its
 * arguments and the results on the logging platform (sincos gives two). */
#ifndef UGV_LIBM_CALL_H
#define UGV_LIBM_CALL_H

enum {
    LIBM_SIN = 1,
    LIBM_COS,
    LIBM_ASIN,
    LIBM_EXP,
    LIBM_ATAN2,
    LIBM_POW,
    LIBM_FMOD,
    LIBM_SINCOS,
    LIBM_FUNCTION_END
};

typedef struct LibmCall {
    double Function;
    double X, Y;
    double Result0, Result1;
} LibmCall;

#endif
