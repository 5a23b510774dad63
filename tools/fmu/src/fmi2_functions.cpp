// The FMI 2.0 co-simulation functions over the slave.
#include <cstring>
#include <type_traits>

#include "slave.h"

#if defined(_WIN32)
// Must come before fmi2_api.h, which declares the functions for export when this macro exists.
#define UGV_FMI_EXPORT __declspec(dllexport)
#else
// Keeps the functions visible to the importer even when the library is built with hidden
// visibility by default.
#define UGV_FMI_EXPORT __attribute__((visibility("default")))
#endif
#include "fmi2_api.h"

using ugv::fmu::Slave;
using ugv::fmu::Status;
using ugv::fmu::ValueType;

namespace {

const ugv::fmu::FrontEnd kFmi2{2, true, ugv::fmu::Phase::Failed};

// The importer's callbacks, copied at instantiation (the struct passed in is
// valid only during the call).
fmi2CallbackFunctions the_callbacks;

// The slave's log function for FMI 2.0. The context must point to a callbacks struct and is not
// checked for null: during instantiation it is the local copy in fmi2Instantiate, afterwards
// the_callbacks. Without a logger the message is dropped.
void LogThroughCallbacks(void* context, const char* instance_name, Status status, const char* category,
                         const char* message) {
    const fmi2CallbackFunctions* callbacks = static_cast<const fmi2CallbackFunctions*>(context);
    if (callbacks->logger != nullptr) {
        // The message is text, not a format.
        callbacks->logger(callbacks->componentEnvironment, instance_name, static_cast<fmi2Status>(status), category,
                          "%s", message);
    }
}

// A plain cast, which holds as long as Status numbers its values as fmi2Status does.
fmi2Status ToFmi2(Status status) { return static_cast<fmi2Status>(status); }

// Turns the handle into a slave, or leaves the calling function with fmi2Error. It declares a
// variable for the code after it, so it cannot be wrapped in a block, and it fits functions that
// return fmi2Status. __func__ expands in the caller and so passes the name of the FMI function.
#define UGV_FIND(c) \
    Slave* const slave = Slave::Find(c, __func__); \
    if (slave == nullptr) return fmi2Error

}  // namespace

extern "C" {

// Names the set of basic types in fmi2_api.h. An importer compares it with its own before it
// passes values, so the typedefs and this string belong together.
const char* fmi2GetTypesPlatform(void) { return "default"; }

const char* fmi2GetVersion(void) { return "2.0"; }

fmi2Status fmi2SetDebugLogging(fmi2Component c, fmi2Boolean loggingOn, size_t nCategories,
                               const fmi2String categories[]) {
    UGV_FIND(c);
    return ToFmi2(slave->SetDebugLogging(__func__, loggingOn != fmi2False, nCategories, categories));
}

// The callbacks are used in two stages: a local copy serves messages while the slave is being
// created, and the static copy takes over once creation has succeeded.
fmi2Component fmi2Instantiate(fmi2String instanceName, fmi2Type fmuType, fmi2String fmuGUID,
                              fmi2String fmuResourceLocation, const fmi2CallbackFunctions* functions,
                              fmi2Boolean visible, fmi2Boolean loggingOn) {
    (void)fmuResourceLocation;  // the FMU has no resources
    (void)visible;
    // Zeroed first, so a missing struct leaves a null logger and messages are dropped.
    fmi2CallbackFunctions callbacks{};
    if (functions != nullptr) callbacks = *functions;
    // Tested before a slave exists, so the refusal is logged directly through the local callbacks.
    // A null instance name is replaced, as the logger gets it as a string.
    if (fmuType != fmi2CoSimulation) {
        LogThroughCallbacks(&callbacks, instanceName != nullptr ? instanceName : "", ugv::fmu::Status::Error,
                            "logStatusError", "fmi2Instantiate: this FMU supports co-simulation only");
        return nullptr;
    }
    // An exception must not cross the C interface into the importer, so any of them ends as a null
    // handle, the failure result of this function.
    try {
        Slave* slave = Slave::Instantiate(kFmi2, __func__, instanceName, fmuGUID, loggingOn != fmi2False,
                                          LogThroughCallbacks, &callbacks);
        if (slave != nullptr) {
            // The static copy is replaced on success alone, so a refused second instantiation does
            // not disturb the callbacks of an instance already running. The log context must be
            // switched before the return, since the local copy ends there.
            the_callbacks = callbacks;
            slave->SetLogContext(&the_callbacks);
        }
        return slave;
    } catch (...) {
        return nullptr;
    }
}

// Returns void in FMI 2.0, so UGV_FIND does not fit and the handle goes to the slave's code as it
// is.
void fmi2FreeInstance(fmi2Component c) { Slave::Free(c); }

fmi2Status fmi2SetupExperiment(fmi2Component c, fmi2Boolean toleranceDefined, fmi2Real tolerance,
                               fmi2Real startTime, fmi2Boolean stopTimeDefined, fmi2Real stopTime) {
    (void)toleranceDefined;  // fixed-step model: no tolerance to apply
    (void)tolerance;
    UGV_FIND(c);
    // The order differs from the FMI call: the flag for the stop time comes first, then start and
    // stop.
    return ToFmi2(slave->SetupExperiment(__func__, stopTimeDefined != fmi2False, startTime, stopTime));
}

fmi2Status fmi2EnterInitializationMode(fmi2Component c) {
    UGV_FIND(c);
    return ToFmi2(slave->EnterInitialization(__func__));
}

fmi2Status fmi2ExitInitializationMode(fmi2Component c) {
    UGV_FIND(c);
    return ToFmi2(slave->ExitInitialization(__func__));
}

fmi2Status fmi2Terminate(fmi2Component c) {
    UGV_FIND(c);
    return ToFmi2(slave->Terminate(__func__));
}

fmi2Status fmi2Reset(fmi2Component c) {
    UGV_FIND(c);
    return ToFmi2(slave->Reset(__func__));
}

fmi2Status fmi2GetReal(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Real value[]) {
    UGV_FIND(c);
    return ToFmi2(slave->GetReal(__func__, vr, nvr, value));
}

// Reads the values singly through a 64-bit integer, because the slave's values can be wider than
// an fmi2Integer. Elements before a failing one have already been written; with nvr of 0 the
// result is fmi2OK.
fmi2Status fmi2GetInteger(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Integer value[]) {
    UGV_FIND(c);
    // The loop would dereference these pointers, so the call is handed on with no buffer and the
    // slave determines the status.
    if (nvr > 0 && (vr == nullptr || value == nullptr)) {
        return ToFmi2(slave->GetInteger(__func__, vr, nvr, nullptr, true, ValueType::Int32));
    }
    for (size_t i = 0; i < nvr; ++i) {
        int64_t wide;
        // The narrowing below keeps the low 32 bits, so a timestamp of 3000000000 reads as
        // 3000000000 - 2^32 = -1294967296. An importer gets it back by converting to an unsigned
        // 32-bit integer.
        const Status status = slave->GetInteger(__func__, &vr[i], 1, &wide, true, ValueType::Int32);
        if (status != Status::OK) return ToFmi2(status);
        // Integer is 32-bit signed: the 32-bit timestamps read modulo 2^32.
        value[i] = static_cast<fmi2Integer>(static_cast<int32_t>(static_cast<uint32_t>(wide)));
    }
    return fmi2OK;
}

fmi2Status fmi2GetBoolean(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2Boolean value[]) {
    (void)value;
    UGV_FIND(c);
    // The model has no Boolean variables, so value is not written. The last argument is false in
    // the getters and true in the setters.
    return ToFmi2(slave->NoVariablesOfType(__func__, vr, nvr, nullptr, "Boolean", false));
}

fmi2Status fmi2GetString(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, fmi2String value[]) {
    (void)value;
    UGV_FIND(c);
    return ToFmi2(slave->NoVariablesOfType(__func__, vr, nvr, nullptr, "String", false));
}

fmi2Status fmi2SetReal(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Real value[]) {
    UGV_FIND(c);
    return ToFmi2(slave->SetReal(__func__, vr, nvr, value));
}

fmi2Status fmi2SetInteger(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Integer value[]) {
    UGV_FIND(c);
    // The array is passed on as it is, with no conversion for each element as in fmi2GetInteger,
    // so the build must stop where fmi2Integer is not int32_t.
    static_assert(std::is_same_v<fmi2Integer, int32_t>);
    return ToFmi2(slave->SetInteger(__func__, vr, nvr, value, true));
}

fmi2Status fmi2SetBoolean(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2Boolean value[]) {
    (void)value;
    UGV_FIND(c);
    return ToFmi2(slave->NoVariablesOfType(__func__, vr, nvr, nullptr, "Boolean", true));
}

fmi2Status fmi2SetString(fmi2Component c, const fmi2ValueReference vr[], size_t nvr, const fmi2String value[]) {
    (void)value;
    UGV_FIND(c);
    return ToFmi2(slave->NoVariablesOfType(__func__, vr, nvr, nullptr, "String", true));
}

fmi2Status fmi2GetFMUstate(fmi2Component c, fmi2FMUstate* FMUstate) {
    UGV_FIND(c);
    return ToFmi2(slave->GetState(__func__, FMUstate));
}

fmi2Status fmi2SetFMUstate(fmi2Component c, fmi2FMUstate FMUstate) {
    UGV_FIND(c);
    return ToFmi2(slave->SetState(__func__, FMUstate));
}

fmi2Status fmi2FreeFMUstate(fmi2Component c, fmi2FMUstate* FMUstate) {
    UGV_FIND(c);
    return ToFmi2(slave->FreeState(__func__, FMUstate));
}

// An importer calls this before fmi2SerializeFMUstate, to learn how large a buffer it must
// provide; that call then takes the size of the buffer for the slave.
fmi2Status fmi2SerializedFMUstateSize(fmi2Component c, fmi2FMUstate FMUstate, size_t* size) {
    UGV_FIND(c);
    return ToFmi2(slave->SerializedStateSize(__func__, FMUstate, size));
}

fmi2Status fmi2SerializeFMUstate(fmi2Component c, fmi2FMUstate FMUstate, fmi2Byte serializedState[], size_t size) {
    UGV_FIND(c);
    return ToFmi2(slave->SerializeState(__func__, FMUstate, serializedState, size));
}

fmi2Status fmi2DeSerializeFMUstate(fmi2Component c, const fmi2Byte serializedState[], size_t size,
                                   fmi2FMUstate* FMUstate) {
    UGV_FIND(c);
    return ToFmi2(slave->DeserializeState(__func__, serializedState, size, FMUstate));
}

fmi2Status fmi2GetDirectionalDerivative(fmi2Component c, const fmi2ValueReference vUnknown_ref[], size_t nUnknown,
                                        const fmi2ValueReference vKnown_ref[], size_t nKnown,
                                        const fmi2Real dvKnown[], fmi2Real dvUnknown[]) {
    (void)vUnknown_ref, (void)nUnknown, (void)vKnown_ref, (void)nKnown, (void)dvKnown, (void)dvUnknown;
    UGV_FIND(c);
    // The handle is checked first, so a bad one gives fmi2Error here as elsewhere. The FMU's
    // description does not announce this ability, and an importer that follows it does not call.
    return ToFmi2(slave->Unsupported(__func__, "directional derivatives"));
}

fmi2Status fmi2SetRealInputDerivatives(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                       const fmi2Integer order[], const fmi2Real value[]) {
    (void)vr, (void)nvr, (void)order, (void)value;
    UGV_FIND(c);
    // The text gives the reason: an input keeps its value during a step, so a slope would have no
    // effect.
    return ToFmi2(slave->Unsupported(__func__, "input derivatives (the inputs are held over the step)"));
}

fmi2Status fmi2GetRealOutputDerivatives(fmi2Component c, const fmi2ValueReference vr[], size_t nvr,
                                        const fmi2Integer order[], fmi2Real value[]) {
    (void)vr, (void)nvr, (void)order, (void)value;
    UGV_FIND(c);
    return ToFmi2(slave->Unsupported(__func__, "output derivatives"));
}

fmi2Status fmi2DoStep(fmi2Component c, fmi2Real currentCommunicationPoint, fmi2Real communicationStepSize,
                      fmi2Boolean noSetFMUStatePriorToCurrentPoint) {
    (void)noSetFMUStatePriorToCurrentPoint;
    UGV_FIND(c);
    // The flag, a promise not to go back before this point, is not passed on, so the slave cannot
    // rely on it.
    return ToFmi2(slave->DoStep(__func__, currentCommunicationPoint, communicationStepSize, nullptr));
}

fmi2Status fmi2CancelStep(fmi2Component c) {
    UGV_FIND(c);
    // A step is done when fmi2DoStep returns, so there is none to cancel.
    return ToFmi2(slave->Unsupported(__func__, "asynchronous steps"));
}

fmi2Status fmi2GetStatus(fmi2Component c, const fmi2StatusKind s, fmi2Status* value) {
    (void)s, (void)value;
    UGV_FIND(c);
    slave->Log(Status::Warning, "fmi2GetStatus: no status available (steps are never asynchronous)");
    // Discard says that the information is not available, where fmi2Error would report a failed
    // call. The value is left unwritten, as in the other status queries that end this way.
    return fmi2Discard;
}

fmi2Status fmi2GetRealStatus(fmi2Component c, const fmi2StatusKind s, fmi2Real* value) {
    UGV_FIND(c);
    // A null value pointer takes the same path as an unknown kind: a warning and fmi2Discard, with
    // nothing written.
    if (s == fmi2LastSuccessfulTime && value != nullptr) {
        *value = slave->Time();
        return fmi2OK;
    }
    slave->Log(Status::Warning, "fmi2GetRealStatus: only fmi2LastSuccessfulTime is available");
    return fmi2Discard;
}

fmi2Status fmi2GetIntegerStatus(fmi2Component c, const fmi2StatusKind s, fmi2Integer* value) {
    (void)s, (void)value;
    UGV_FIND(c);
    slave->Log(Status::Warning, "fmi2GetIntegerStatus: no integer status available");
    return fmi2Discard;
}

fmi2Status fmi2GetBooleanStatus(fmi2Component c, const fmi2StatusKind s, fmi2Boolean* value) {
    UGV_FIND(c);
    // Answers this one question, so an importer that polls for an early end gets a definite no
    // instead of a discard.
    if (s == fmi2Terminated && value != nullptr) {
        *value = fmi2False;  // the model never asks to end the simulation
        return fmi2OK;
    }
    slave->Log(Status::Warning, "fmi2GetBooleanStatus: only fmi2Terminated is available");
    return fmi2Discard;
}

fmi2Status fmi2GetStringStatus(fmi2Component c, const fmi2StatusKind s, fmi2String* value) {
    (void)s, (void)value;
    UGV_FIND(c);
    slave->Log(Status::Warning, "fmi2GetStringStatus: no string status available");
    return fmi2Discard;
}

}  // extern "C"
