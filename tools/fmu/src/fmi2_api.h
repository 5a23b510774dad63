// The FMI 2.0 co-simulation interface: types, enumerations, callbacks and the
// 34 functions a co-simulation FMU exports (25 common, 9 co-simulation), with
// the platform types of the "default" platform. The FMU library defines them;
// the test importer resolves them by these names.
#ifndef UGV_FMI2_API_H
#define UGV_FMI2_API_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// An opaque handle for the importer. In this FMU it is the Slave pointer that fmi2Instantiate
// returns, and the other calls on an instance pass it back.
typedef void* fmi2Component;
// Belongs to the importer: the FMU hands it back unchanged as the first argument of the logger.
typedef void* fmi2ComponentEnvironment;
// A handle to a saved state of the model, obtained from fmi2GetFMUstate or
// fmi2DeSerializeFMUstate.
typedef void* fmi2FMUstate;
typedef unsigned int fmi2ValueReference;
typedef double fmi2Real;
typedef int fmi2Integer;
// A plain int, not the bool of C++, so the size is the same for C and C++ importers. The FMU
// compares it with fmi2False, so any nonzero value counts as true.
typedef int fmi2Boolean;
typedef char fmi2Char;
typedef const fmi2Char* fmi2String;
// The unit of a serialized state; sizes for it are counted in these bytes.
typedef char fmi2Byte;

#define fmi2True 1
#define fmi2False 0

// The order is part of the binary interface: the values run from fmi2OK = 0 to fmi2Pending = 5.
// The FMU also casts its own Status straight to this type, so the numbers of the two must agree.
typedef enum { fmi2OK, fmi2Warning, fmi2Discard, fmi2Error, fmi2Fatal, fmi2Pending } fmi2Status;
// fmi2ModelExchange is 0 and fmi2CoSimulation is 1. The FMU accepts the second and refuses to
// instantiate for anything else.
typedef enum { fmi2ModelExchange, fmi2CoSimulation } fmi2Type;
// Selects what the fmi2Get...Status functions are asked for. This FMU answers
// fmi2LastSuccessfulTime as a Real and fmi2Terminated as a Boolean, and discards other requests.
typedef enum {
    fmi2DoStepStatus,
    fmi2PendingStatus,
    fmi2LastSuccessfulTime,
    fmi2Terminated
} fmi2StatusKind;

// The message is a printf format for the arguments after it, so text that may contain a percent
// sign has to be passed as an argument of "%s".
typedef void (*fmi2CallbackLogger)(fmi2ComponentEnvironment componentEnvironment, fmi2String instanceName,
                                   fmi2Status status, fmi2String category, fmi2String message, ...);
// Takes a count and an element size, like calloc. The FMU's description declares that it does not
// use the memory functions.
typedef void* (*fmi2CallbackAllocateMemory)(size_t nobj, size_t size);
typedef void (*fmi2CallbackFreeMemory)(void* obj);
// Meant for steps that end after fmi2DoStep has returned; the FMU has no such steps.
typedef void (*fmi2StepFinished)(fmi2ComponentEnvironment componentEnvironment, fmi2Status status);

#if defined(_MSC_VER) || defined(__GNUC__)
#pragma pack(push, 8)
#endif
typedef struct {
    fmi2CallbackLogger logger;
    fmi2CallbackAllocateMemory allocateMemory;
    fmi2CallbackFreeMemory freeMemory;
    fmi2StepFinished stepFinished;
    fmi2ComponentEnvironment componentEnvironment;
} fmi2CallbackFunctions;
#if defined(_MSC_VER) || defined(__GNUC__)
#pragma pack(pop)
#endif

// The one list of the interface. Each entry gives the result type, the name and the parameter list
// to a macro X supplied by the user, so types, declarations or an importer's lookup table can be
// made from it without repeating a signature. The parameter list keeps its own parentheses: they
// make it a single macro argument despite its commas, and they become the parentheses of the
// declaration.
#define UGV_FMI2_FUNCTIONS(X)                                                                          \
    X(const char*, fmi2GetTypesPlatform, (void))                                                       \
    X(const char*, fmi2GetVersion, (void))                                                             \
    X(fmi2Status, fmi2SetDebugLogging,                                                                 \
      (fmi2Component c, fmi2Boolean loggingOn, size_t nCategories, const fmi2String categories[]))      \
    X(fmi2Component, fmi2Instantiate,                                                                  \
      (fmi2String instanceName, fmi2Type fmuType, fmi2String fmuGUID, fmi2String fmuResourceLocation,  \
       const fmi2CallbackFunctions* functions, fmi2Boolean visible, fmi2Boolean loggingOn))            \
    X(void, fmi2FreeInstance, (fmi2Component c))                                                       \
    X(fmi2Status, fmi2SetupExperiment,                                                                 \
      (fmi2Component c, fmi2Boolean toleranceDefined, fmi2Real tolerance, fmi2Real startTime,          \
       fmi2Boolean stopTimeDefined, fmi2Real stopTime))                                                \
    X(fmi2Status, fmi2EnterInitializationMode, (fmi2Component c))                                      \
    X(fmi2Status, fmi2ExitInitializationMode, (fmi2Component c))                                       \
    X(fmi2Status, fmi2Terminate, (fmi2Component c))                                                    \
    X(fmi2Status, fmi2Reset, (fmi2Component c))                                                        \
    X(fmi2Status, fmi2GetReal,                                                                         \
      (fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Real value[]))                  \
    X(fmi2Status, fmi2GetInteger,                                                                      \
      (fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Integer value[]))               \
    X(fmi2Status, fmi2GetBoolean,                                                                      \
      (fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Boolean value[]))               \
    X(fmi2Status, fmi2GetString,                                                                       \
      (fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2String value[]))                \
    X(fmi2Status, fmi2SetReal,                                                                         \
      (fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Real value[]))            \
    X(fmi2Status, fmi2SetInteger,                                                                      \
      (fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Integer value[]))         \
    X(fmi2Status, fmi2SetBoolean,                                                                      \
      (fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Boolean value[]))         \
    X(fmi2Status, fmi2SetString,                                                                       \
      (fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2String value[]))          \
    X(fmi2Status, fmi2GetFMUstate, (fmi2Component c, fmi2FMUstate * FMUstate))                         \
    X(fmi2Status, fmi2SetFMUstate, (fmi2Component c, fmi2FMUstate FMUstate))                           \
    X(fmi2Status, fmi2FreeFMUstate, (fmi2Component c, fmi2FMUstate * FMUstate))                        \
    X(fmi2Status, fmi2SerializedFMUstateSize, (fmi2Component c, fmi2FMUstate FMUstate, size_t * size)) \
    X(fmi2Status, fmi2SerializeFMUstate,                                                               \
      (fmi2Component c, fmi2FMUstate FMUstate, fmi2Byte serializedState[], size_t size))               \
    X(fmi2Status, fmi2DeSerializeFMUstate,                                                             \
      (fmi2Component c, const fmi2Byte serializedState[], size_t size, fmi2FMUstate* FMUstate))        \
    X(fmi2Status, fmi2GetDirectionalDerivative,                                                        \
      (fmi2Component c, const fmi2ValueReference vUnknown_ref[], size_t nUnknown,                      \
       const fmi2ValueReference vKnown_ref[], size_t nKnown, const fmi2Real dvKnown[],                 \
       fmi2Real dvUnknown[]))                                                                          \
    X(fmi2Status, fmi2SetRealInputDerivatives,                                                         \
      (fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Integer order[],          \
       const fmi2Real value[]))                                                                        \
    X(fmi2Status, fmi2GetRealOutputDerivatives,                                                        \
      (fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Integer order[],          \
       fmi2Real value[]))                                                                              \
    X(fmi2Status, fmi2DoStep,                                                                          \
      (fmi2Component c, fmi2Real currentCommunicationPoint, fmi2Real communicationStepSize,            \
       fmi2Boolean noSetFMUStatePriorToCurrentPoint))                                                  \
    X(fmi2Status, fmi2CancelStep, (fmi2Component c))                                                   \
    X(fmi2Status, fmi2GetStatus, (fmi2Component c, const fmi2StatusKind s, fmi2Status* value))         \
    X(fmi2Status, fmi2GetRealStatus, (fmi2Component c, const fmi2StatusKind s, fmi2Real* value))       \
    X(fmi2Status, fmi2GetIntegerStatus, (fmi2Component c, const fmi2StatusKind s, fmi2Integer* value)) \
    X(fmi2Status, fmi2GetBooleanStatus, (fmi2Component c, const fmi2StatusKind s, fmi2Boolean* value)) \
    X(fmi2Status, fmi2GetStringStatus, (fmi2Component c, const fmi2StatusKind s, fmi2String* value))

// One typedef per function, fmi2XxxTYPE, and (in the FMU) its declaration.
#define UGV_FMI2_DECLARE_TYPE(result, name, parameters) typedef result name##TYPE parameters;
// Yields function types, not pointers: the entry of fmi2FreeInstance becomes typedef void
// fmi2FreeInstanceTYPE(fmi2Component c). An importer adds a star to hold an address it has looked
// up, while the FMU can declare the function itself with the same type. As the names have C
// linkage, a definition whose signature differs from the list then fails to compile.
// UGV_FMI_EXPORT has to be defined before this header is included, or the declarations are left
// out.
UGV_FMI2_FUNCTIONS(UGV_FMI2_DECLARE_TYPE)
#undef UGV_FMI2_DECLARE_TYPE

#ifdef UGV_FMI_EXPORT
#define UGV_FMI2_DECLARE_FUNCTION(result, name, parameters) UGV_FMI_EXPORT name##TYPE name;
UGV_FMI2_FUNCTIONS(UGV_FMI2_DECLARE_FUNCTION)
#undef UGV_FMI2_DECLARE_FUNCTION
#endif

#ifdef __cplusplus
}
#endif

#endif
