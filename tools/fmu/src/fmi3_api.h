// The FMI 3.0 interface as a co-simulation FMU exports it: platform types,
// enumerations, callbacks and all 75 functions (those of model exchange,
// scheduled execution, clocks and events included: every FMU exports them).
// The FMU library defines them; the test importer resolves them by these names.
#ifndef UGV_FMI3_API_H
#define UGV_FMI3_API_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Holds the function list of the interface once, as a macro table, and expands it into
// declarations. The first expansion makes a function type per entry; the second, made only when
// UGV_FMI_EXPORT is defined before inclusion, declares the functions themselves from those types.
// Code that loads the library at run time can therefore include this header alone and get just the
// types. The handles are untyped pointers and the values have fixed widths, so both sides of the
// library boundary agree on the layout. The extern "C" block keeps the function names unmangled.
typedef void* fmi3Instance;
// Belongs to the importer: it is given at instantiation and comes back as the first argument of
// the log, intermediate update and clock update callbacks. The FMU passes it on without looking
// inside.
typedef void* fmi3InstanceEnvironment;
// An opaque handle to a saved state. Functions that hand one out or free it take a pointer to the
// handle; those that restore, measure or serialize it take the handle by value.
typedef void* fmi3FMUState;
// The key of a variable. Arrays of keys go to the slave without conversion, so this must stay the
// same 32-bit type that the slave's methods accept.
typedef uint32_t fmi3ValueReference;
// Single precision is a type of its own: fmi3GetFloat32 does not convert from Float64 variables.
typedef float fmi3Float32;
// Also the type of every time, step size, tolerance and derivative in the function list, whatever
// the types of the variables are.
typedef double fmi3Float64;
typedef int8_t fmi3Int8;
typedef uint8_t fmi3UInt8;
typedef int16_t fmi3Int16;
typedef uint16_t fmi3UInt16;
// Besides Int32 variables, this type carries the derivative orders passed to
// fmi3GetOutputDerivatives.
typedef int32_t fmi3Int32;
typedef uint32_t fmi3UInt32;
typedef int64_t fmi3Int64;
// The fraction forms of the clock functions use this for both counter and resolution, which keeps
// an interval exact where a decimal would round. For example, one third of a second is counter 1
// with resolution 3.
typedef uint64_t fmi3UInt64;
// A real bool, while fmi2Boolean is an int. Arrays of the two have different element sizes and
// cannot be cast to one another.
typedef bool fmi3Boolean;
typedef char fmi3Char;
// The pointer is part of the type, so "const fmi3String values[]" means an array whose pointers
// are constant as well as the characters they point to.
typedef const fmi3Char* fmi3String;
typedef uint8_t fmi3Byte;
// Carries no length, and the bytes may contain zeros. That is why the two Binary functions in the
// list have an additional valueSizes array.
typedef const fmi3Byte* fmi3Binary;
// Says whether a clock is active. It is the same C type as fmi3Boolean, so the compiler does not
// tell the two apart.
typedef bool fmi3Clock;

// Plain macros over bool, so they work in C through stdbool.h as well as in C++.
#define fmi3True true
#define fmi3False false

// Numbered 0 to 4 from best to worst. The number is what crosses the library boundary, and the FMU
// casts its own status to this type by number, so neither the order nor the members may change on
// one side only.
typedef enum { fmi3OK, fmi3Warning, fmi3Discard, fmi3Error, fmi3Fatal } fmi3Status;
// The numbers run from 0 for fmi3Independent to 5 for fmi3Dependent and are part of the binary
// interface, so the order must be kept.
typedef enum {
    fmi3Independent,
    fmi3Constant,
    fmi3Fixed,
    fmi3Tunable,
    fmi3Discrete,
    fmi3Dependent
} fmi3DependencyKind;
// Numbered 0 to 2 and returned once per clock, beside its interval, by the two fmi3GetInterval
// functions.
typedef enum { fmi3IntervalNotYetKnown, fmi3IntervalUnchanged, fmi3IntervalChanged } fmi3IntervalQualifier;

// Takes a finished string, unlike the FMI 2 logger with its printf format and variable arguments,
// so text must be formatted before the call. It has no instance name either: the importer tells
// instances apart by the environment pointer.
typedef void (*fmi3LogMessageCallback)(fmi3InstanceEnvironment instanceEnvironment, fmi3Status status,
                                       fmi3String category, fmi3String message);
// The plain arguments inform the importer, while the two trailing pointers let it answer: it can
// ask for an early return and name the time. Only fmi3InstantiateCoSimulation takes this callback.
typedef void (*fmi3IntermediateUpdateCallback)(
    fmi3InstanceEnvironment instanceEnvironment, fmi3Float64 intermediateUpdateTime,
    fmi3Boolean intermediateVariableSetRequested, fmi3Boolean intermediateVariableGetAllowed,
    fmi3Boolean intermediateStepFinished, fmi3Boolean canReturnEarly, fmi3Boolean* earlyReturnRequested,
    fmi3Float64* earlyReturnTime);
// Only scheduled execution takes this callback and the two preemption callbacks below. It names no
// clock, just the environment.
typedef void (*fmi3ClockUpdateCallback)(fmi3InstanceEnvironment instanceEnvironment);
// Has no arguments, not even the environment, so the importer cannot tell from the call which
// instance made it. The unlock callback is its counterpart.
typedef void (*fmi3LockPreemptionCallback)(void);
typedef void (*fmi3UnlockPreemptionCallback)(void);

// Gives a whole parameter list, parentheses included, so it can be used as the single third
// argument of a table entry. The parentheses keep the commas inside from splitting that argument.
// The counts of references and values are separate because in FMI 3 an array variable supplies
// several values under one reference.
#define UGV_FMI3_GETTER(T) \
    (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences, T values[], \
     size_t nValues)
// The same list as the getter's but with constant values. T must be a typedef name such as
// fmi3String: const then applies to the pointer, whereas the text "const char*" would leave the
// pointer itself changeable.
#define UGV_FMI3_SETTER(T) \
    (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences, \
     const T values[], size_t nValues)
// Only the leading parameters, without parentheses, for functions whose lists go on differently.
// The user adds the parentheses, as in (UGV_FMI3_VR_ARGS, fmi3Clock values[]) for fmi3GetClock,
// which has no value count.
#define UGV_FMI3_VR_ARGS fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences

// Calls X once per function with the result type, the name and the parenthesised parameters. Both
// the function types and the exported declarations come from this table, so a signature is changed
// here and nowhere else in the header. Entries have no separator, so X must supply its own
// semicolon. In the library, a definition whose parameters differ from its entry conflicts with
// the declaration and does not compile, because two functions with C linkage cannot share a name.
// An entry only declares: each function still needs its own definition.
#define UGV_FMI3_FUNCTIONS(X)                                                                                  \
    X(const char*, fmi3GetVersion, (void))                                                                     \
    X(fmi3Status, fmi3SetDebugLogging,                                                                         \
      (fmi3Instance instance, fmi3Boolean loggingOn, size_t nCategories, const fmi3String categories[]))        \
    X(fmi3Instance, fmi3InstantiateModelExchange,                                                              \
      (fmi3String instanceName, fmi3String instantiationToken, fmi3String resourcePath, fmi3Boolean visible,   \
       fmi3Boolean loggingOn, fmi3InstanceEnvironment instanceEnvironment, fmi3LogMessageCallback logMessage)) \
    X(fmi3Instance, fmi3InstantiateCoSimulation,                                                               \
      (fmi3String instanceName, fmi3String instantiationToken, fmi3String resourcePath, fmi3Boolean visible,   \
       fmi3Boolean loggingOn, fmi3Boolean eventModeUsed, fmi3Boolean earlyReturnAllowed,                       \
       const fmi3ValueReference requiredIntermediateVariables[], size_t nRequiredIntermediateVariables,        \
       fmi3InstanceEnvironment instanceEnvironment, fmi3LogMessageCallback logMessage,                         \
       fmi3IntermediateUpdateCallback intermediateUpdate))                                                     \
    X(fmi3Instance, fmi3InstantiateScheduledExecution,                                                         \
      (fmi3String instanceName, fmi3String instantiationToken, fmi3String resourcePath, fmi3Boolean visible,   \
       fmi3Boolean loggingOn, fmi3InstanceEnvironment instanceEnvironment, fmi3LogMessageCallback logMessage,  \
       fmi3ClockUpdateCallback clockUpdate, fmi3LockPreemptionCallback lockPreemption,                         \
       fmi3UnlockPreemptionCallback unlockPreemption))                                                         \
    X(void, fmi3FreeInstance, (fmi3Instance instance))                                                         \
    X(fmi3Status, fmi3EnterInitializationMode,                                                                 \
      (fmi3Instance instance, fmi3Boolean toleranceDefined, fmi3Float64 tolerance, fmi3Float64 startTime,      \
       fmi3Boolean stopTimeDefined, fmi3Float64 stopTime))                                                     \
    X(fmi3Status, fmi3ExitInitializationMode, (fmi3Instance instance))                                         \
    X(fmi3Status, fmi3EnterEventMode, (fmi3Instance instance))                                                 \
    X(fmi3Status, fmi3Terminate, (fmi3Instance instance))                                                      \
    X(fmi3Status, fmi3Reset, (fmi3Instance instance))                                                          \
    X(fmi3Status, fmi3GetFloat32, UGV_FMI3_GETTER(fmi3Float32))                                                \
    X(fmi3Status, fmi3GetFloat64, UGV_FMI3_GETTER(fmi3Float64))                                                \
    X(fmi3Status, fmi3GetInt8, UGV_FMI3_GETTER(fmi3Int8))                                                      \
    X(fmi3Status, fmi3GetUInt8, UGV_FMI3_GETTER(fmi3UInt8))                                                    \
    X(fmi3Status, fmi3GetInt16, UGV_FMI3_GETTER(fmi3Int16))                                                    \
    X(fmi3Status, fmi3GetUInt16, UGV_FMI3_GETTER(fmi3UInt16))                                                  \
    X(fmi3Status, fmi3GetInt32, UGV_FMI3_GETTER(fmi3Int32))                                                    \
    X(fmi3Status, fmi3GetUInt32, UGV_FMI3_GETTER(fmi3UInt32))                                                  \
    X(fmi3Status, fmi3GetInt64, UGV_FMI3_GETTER(fmi3Int64))                                                    \
    X(fmi3Status, fmi3GetUInt64, UGV_FMI3_GETTER(fmi3UInt64))                                                  \
    X(fmi3Status, fmi3GetBoolean, UGV_FMI3_GETTER(fmi3Boolean))                                                \
    X(fmi3Status, fmi3GetString, UGV_FMI3_GETTER(fmi3String))                                                  \
    X(fmi3Status, fmi3GetBinary,                                                                               \
      (UGV_FMI3_VR_ARGS, size_t valueSizes[], fmi3Binary values[], size_t nValues))                            \
    X(fmi3Status, fmi3GetClock, (UGV_FMI3_VR_ARGS, fmi3Clock values[]))                                        \
    X(fmi3Status, fmi3SetFloat32, UGV_FMI3_SETTER(fmi3Float32))                                                \
    X(fmi3Status, fmi3SetFloat64, UGV_FMI3_SETTER(fmi3Float64))                                                \
    X(fmi3Status, fmi3SetInt8, UGV_FMI3_SETTER(fmi3Int8))                                                      \
    X(fmi3Status, fmi3SetUInt8, UGV_FMI3_SETTER(fmi3UInt8))                                                    \
    X(fmi3Status, fmi3SetInt16, UGV_FMI3_SETTER(fmi3Int16))                                                    \
    X(fmi3Status, fmi3SetUInt16, UGV_FMI3_SETTER(fmi3UInt16))                                                  \
    X(fmi3Status, fmi3SetInt32, UGV_FMI3_SETTER(fmi3Int32))                                                    \
    X(fmi3Status, fmi3SetUInt32, UGV_FMI3_SETTER(fmi3UInt32))                                                  \
    X(fmi3Status, fmi3SetInt64, UGV_FMI3_SETTER(fmi3Int64))                                                    \
    X(fmi3Status, fmi3SetUInt64, UGV_FMI3_SETTER(fmi3UInt64))                                                  \
    X(fmi3Status, fmi3SetBoolean, UGV_FMI3_SETTER(fmi3Boolean))                                                \
    X(fmi3Status, fmi3SetString, UGV_FMI3_SETTER(fmi3String))                                                  \
    X(fmi3Status, fmi3SetBinary,                                                                               \
      (UGV_FMI3_VR_ARGS, const size_t valueSizes[], const fmi3Binary values[], size_t nValues))                \
    X(fmi3Status, fmi3SetClock, (UGV_FMI3_VR_ARGS, const fmi3Clock values[]))                                  \
    X(fmi3Status, fmi3GetNumberOfVariableDependencies,                                                         \
      (fmi3Instance instance, fmi3ValueReference valueReference, size_t * nDependencies))                       \
    X(fmi3Status, fmi3GetVariableDependencies,                                                                 \
      (fmi3Instance instance, fmi3ValueReference dependent, size_t elementIndicesOfDependent[],                \
       fmi3ValueReference independents[], size_t elementIndicesOfIndependents[],                               \
       fmi3DependencyKind dependencyKinds[], size_t nDependencies))                                            \
    X(fmi3Status, fmi3GetFMUState, (fmi3Instance instance, fmi3FMUState * FMUState))                           \
    X(fmi3Status, fmi3SetFMUState, (fmi3Instance instance, fmi3FMUState FMUState))                             \
    X(fmi3Status, fmi3FreeFMUState, (fmi3Instance instance, fmi3FMUState * FMUState))                          \
    X(fmi3Status, fmi3SerializedFMUStateSize, (fmi3Instance instance, fmi3FMUState FMUState, size_t * size))   \
    X(fmi3Status, fmi3SerializeFMUState,                                                                       \
      (fmi3Instance instance, fmi3FMUState FMUState, fmi3Byte serializedState[], size_t size))                 \
    X(fmi3Status, fmi3DeserializeFMUState,                                                                     \
      (fmi3Instance instance, const fmi3Byte serializedState[], size_t size, fmi3FMUState* FMUState))          \
    X(fmi3Status, fmi3GetDirectionalDerivative,                                                                \
      (fmi3Instance instance, const fmi3ValueReference unknowns[], size_t nUnknowns,                           \
       const fmi3ValueReference knowns[], size_t nKnowns, const fmi3Float64 seed[], size_t nSeed,              \
       fmi3Float64 sensitivity[], size_t nSensitivity))                                                        \
    X(fmi3Status, fmi3GetAdjointDerivative,                                                                    \
      (fmi3Instance instance, const fmi3ValueReference unknowns[], size_t nUnknowns,                           \
       const fmi3ValueReference knowns[], size_t nKnowns, const fmi3Float64 seed[], size_t nSeed,              \
       fmi3Float64 sensitivity[], size_t nSensitivity))                                                        \
    X(fmi3Status, fmi3EnterConfigurationMode, (fmi3Instance instance))                                         \
    X(fmi3Status, fmi3ExitConfigurationMode, (fmi3Instance instance))                                          \
    X(fmi3Status, fmi3GetIntervalDecimal,                                                                      \
      (UGV_FMI3_VR_ARGS, fmi3Float64 intervals[], fmi3IntervalQualifier qualifiers[]))                         \
    X(fmi3Status, fmi3GetIntervalFraction,                                                                     \
      (UGV_FMI3_VR_ARGS, fmi3UInt64 counters[], fmi3UInt64 resolutions[], fmi3IntervalQualifier qualifiers[])) \
    X(fmi3Status, fmi3GetShiftDecimal, (UGV_FMI3_VR_ARGS, fmi3Float64 shifts[]))                               \
    X(fmi3Status, fmi3GetShiftFraction, (UGV_FMI3_VR_ARGS, fmi3UInt64 counters[], fmi3UInt64 resolutions[]))   \
    X(fmi3Status, fmi3SetIntervalDecimal, (UGV_FMI3_VR_ARGS, const fmi3Float64 intervals[]))                   \
    X(fmi3Status, fmi3SetIntervalFraction,                                                                     \
      (UGV_FMI3_VR_ARGS, const fmi3UInt64 counters[], const fmi3UInt64 resolutions[]))                         \
    X(fmi3Status, fmi3SetShiftDecimal, (UGV_FMI3_VR_ARGS, const fmi3Float64 shifts[]))                         \
    X(fmi3Status, fmi3SetShiftFraction,                                                                        \
      (UGV_FMI3_VR_ARGS, const fmi3UInt64 counters[], const fmi3UInt64 resolutions[]))                         \
    X(fmi3Status, fmi3EvaluateDiscreteStates, (fmi3Instance instance))                                         \
    X(fmi3Status, fmi3UpdateDiscreteStates,                                                                    \
      (fmi3Instance instance, fmi3Boolean * discreteStatesNeedUpdate, fmi3Boolean * terminateSimulation,       \
       fmi3Boolean * nominalsOfContinuousStatesChanged, fmi3Boolean * valuesOfContinuousStatesChanged,         \
       fmi3Boolean * nextEventTimeDefined, fmi3Float64 * nextEventTime))                                       \
    X(fmi3Status, fmi3EnterContinuousTimeMode, (fmi3Instance instance))                                        \
    X(fmi3Status, fmi3CompletedIntegratorStep,                                                                 \
      (fmi3Instance instance, fmi3Boolean noSetFMUStatePriorToCurrentPoint, fmi3Boolean * enterEventMode,      \
       fmi3Boolean * terminateSimulation))                                                                     \
    X(fmi3Status, fmi3SetTime, (fmi3Instance instance, fmi3Float64 time))                                      \
    X(fmi3Status, fmi3SetContinuousStates,                                                                     \
      (fmi3Instance instance, const fmi3Float64 continuousStates[], size_t nContinuousStates))                 \
    X(fmi3Status, fmi3GetContinuousStateDerivatives,                                                           \
      (fmi3Instance instance, fmi3Float64 derivatives[], size_t nContinuousStates))                            \
    X(fmi3Status, fmi3GetEventIndicators,                                                                      \
      (fmi3Instance instance, fmi3Float64 eventIndicators[], size_t nEventIndicators))                         \
    X(fmi3Status, fmi3GetContinuousStates,                                                                     \
      (fmi3Instance instance, fmi3Float64 continuousStates[], size_t nContinuousStates))                       \
    X(fmi3Status, fmi3GetNominalsOfContinuousStates,                                                           \
      (fmi3Instance instance, fmi3Float64 nominals[], size_t nContinuousStates))                               \
    X(fmi3Status, fmi3GetNumberOfEventIndicators, (fmi3Instance instance, size_t * nEventIndicators))          \
    X(fmi3Status, fmi3GetNumberOfContinuousStates, (fmi3Instance instance, size_t * nContinuousStates))        \
    X(fmi3Status, fmi3EnterStepMode, (fmi3Instance instance))                                                  \
    X(fmi3Status, fmi3GetOutputDerivatives,                                                                    \
      (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,             \
       const fmi3Int32 orders[], fmi3Float64 values[], size_t nValues))                                        \
    X(fmi3Status, fmi3DoStep,                                                                                  \
      (fmi3Instance instance, fmi3Float64 currentCommunicationPoint, fmi3Float64 communicationStepSize,        \
       fmi3Boolean noSetFMUStatePriorToCurrentPoint, fmi3Boolean * eventHandlingNeeded,                        \
       fmi3Boolean * terminateSimulation, fmi3Boolean * earlyReturn, fmi3Float64 * lastSuccessfulTime))        \
    X(fmi3Status, fmi3ActivateModelPartition,                                                                  \
      (fmi3Instance instance, fmi3ValueReference clockReference, fmi3Float64 activationTime))

// Names a function type, not a pointer type. For fmi3Reset it gives "typedef fmi3Status
// fmi3ResetTYPE(fmi3Instance instance);", so a pointer to a loaded symbol is declared as
// fmi3ResetTYPE*.
#define UGV_FMI3_DECLARE_TYPE(result, name, parameters) typedef result name##TYPE parameters;
// Must come before the exported declarations, which are written with these types, as in
// "fmi3ResetTYPE fmi3Reset;". It is not conditional, so the types exist for every includer.
UGV_FMI3_FUNCTIONS(UGV_FMI3_DECLARE_TYPE)
#undef UGV_FMI3_DECLARE_TYPE

#ifdef UGV_FMI_EXPORT
#define UGV_FMI3_DECLARE_FUNCTION(result, name, parameters) UGV_FMI_EXPORT name##TYPE name;
UGV_FMI3_FUNCTIONS(UGV_FMI3_DECLARE_FUNCTION)
#undef UGV_FMI3_DECLARE_FUNCTION
#endif

#ifdef __cplusplus
}
#endif

#endif
