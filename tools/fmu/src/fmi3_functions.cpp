// The FMI 3.0 co-simulation functions over the slave. Model exchange,
// scheduled execution, event mode, clocks and derivatives are not provided:
// those functions exist, as every FMU must export them, and refuse.
#include <string>

#include "slave.h"

#if defined(_WIN32)
// Maps the C interface onto the slave class. A typical function turns the handle into a slave,
// checks the counts or adapts the values, calls one slave method with its own name for the log,
// and casts the status back. Instantiation is the exception: it has no slave yet, so it reports
// some refusals itself and then connects the slave to the importer's log callback through the one
// shared logger. Simulation state is kept in the slave, not here. Functions for features this FMU
// lacks are made by macros and still check the handle before they refuse.
#define UGV_FMI_EXPORT __declspec(dllexport)
#else
// Keeps the symbols visible even when the library is built with hidden visibility. The macro has
// to be defined before fmi3_api.h is included: the header then declares the functions as exported,
// and the definitions below inherit that without repeating it.
#define UGV_FMI_EXPORT __attribute__((visibility("default")))
#endif
#include "fmi3_api.h"

using ugv::fmu::Slave;
using ugv::fmu::Status;
using ugv::fmu::ValueType;

namespace {

// Tells the slave code which interface it is serving; every slave made here gets the same one. It
// has static storage, so a reference to it stays valid after instantiation returns.
const ugv::fmu::FrontEnd kFmi3{3, false, ugv::fmu::Phase::Terminated};

// Bundles the callback with its environment, because the slave's log function has room for only
// one context pointer.
struct Logger {
    // May be null when the importer wants no messages; LogThroughCallback tests it on each call.
    fmi3LogMessageCallback log;
    // Handed back to the importer with each message and never dereferenced here.
    fmi3InstanceEnvironment environment;
};
// Holds the callback of the latest successful instantiation and has to outlast that call, since
// the slave keeps logging through it. A refused or failed instantiation leaves it as it was.
Logger the_logger;

// Adapts the slave's log function to the FMI 3 callback. The slave calls it with the context it
// was given, which is the local logger during instantiation and the_logger afterwards.
void LogThroughCallback(void* context, const char* instance_name, Status status, const char* category,
                        const char* message) {
    (void)instance_name;  // FMI 3 messages carry no instance name
    // The cast is unchecked, so whatever is registered together with this function must be the
    // address of a Logger.
    const Logger* logger = static_cast<const Logger*>(context);
    // Without a callback the message is dropped. Whether logging is switched on is not tested
    // here; that is up to the caller.
    if (logger->log != nullptr) logger->log(logger->environment, static_cast<fmi3Status>(status), category, message);
}

// Converts by number, not by name, so Status and fmi3Status must number their members alike. A
// member added or moved in one of them would silently change what the importer sees.
fmi3Status ToFmi3(Status status) { return static_cast<fmi3Status>(status); }

// A macro because it has to return from the calling function and because __func__ must be that
// function's name. It leaves a variable called slave behind for the lines that follow. It expands
// to two statements, so it cannot stand under an if without braces, and it fits only functions
// that return fmi3Status.
#define UGV_FIND(instance) \
    Slave* const slave = Slave::Find(instance, __func__); \
    if (slave == nullptr) return fmi3Error

// Every variable is a scalar: one value per value reference.
bool CountsAgree(Slave* slave, const char* function, size_t references, size_t values) {
    // Two references with two values pass, and so do none with none. This has to run before the
    // slave is called, since its methods receive a single count for both arrays.
    if (references == values) return true;
    // The message gives the values first: three values for two references reads "3 values for 2
    // value references". The callers return fmi3Error themselves, so the result of Fail is not
    // needed.
    slave->Fail(function, "%zu values for %zu value references (every variable is a scalar)", values, references);
    return false;
}

// Reads integers of any width through the slave's 64-bit getter. Type is the variable type asked
// for and T the C type of the importer's array. The function name is a parameter because __func__
// in here would name this helper instead of the exported function.
template <ValueType Type, typename T>
fmi3Status GetIntegers(fmi3Instance instance, const char* function, const fmi3ValueReference vr[], size_t n,
                       T values[], size_t n_values) {
    // Written out instead of using UGV_FIND so that the log shows the exported function's name.
    Slave* const slave = Slave::Find(instance, function);
    if (slave == nullptr) return fmi3Error;
    // The loop indexes both arrays with the same counter up to n, so unequal counts have to be
    // refused first.
    if (!CountsAgree(slave, function, n, n_values)) return fmi3Error;
    // The loop would dereference a null array, so this case goes to the slave as one call with a
    // null destination, and its status becomes the result. With n at 0 null arrays are fine, as
    // nothing is read or written.
    if (n > 0 && (vr == nullptr || values == nullptr)) {
        return ToFmi3(slave->GetInteger(function, vr, n, nullptr, false, Type));
    }
    // One variable per call, because the slave writes 64-bit integers and the importer's array has
    // narrower elements. Passing the array directly would write past each element.
    for (size_t i = 0; i < n; ++i) {
        // Left unset on purpose of the loop: it is read only after GetInteger has returned OK.
        int64_t wide;
        // Passes the address of one reference and a count of 1, so wide is the whole destination.
        // Type goes along so that the slave knows which variable type the importer asked for.
        const Status status = slave->GetInteger(function, &vr[i], 1, &wide, false, Type);
        // Stops at the first status other than OK, a warning included. If the second of three
        // references fails, values[0] is already written while values[1] and values[2] are
        // untouched.
        if (status != Status::OK) return ToFmi3(status);
        // Narrows without a range check, so the value must already fit T. As a UInt8, for
        // instance, 200 is kept, but 300 would become 44.
        values[i] = static_cast<T>(wide);
    }
    // Also the result for an empty request, for which the slave is found but not asked for a
    // value.
    return fmi3OK;
}

// Turns a type known at compile time into a plain function, since the slave takes its type test as
// a function pointer. Is<ValueType::Int16>, for example, is true for Int16 only.
template <ValueType Type>
bool Is(ValueType t) {
    return t == Type;
}

// Types with no variable at all, or (setting) none that can be set.
fmi3Status NoVariables(fmi3Instance instance, const char* function, const fmi3ValueReference vr[], size_t n,
                       size_t n_values, bool (*is_type)(ValueType), const char* type_name, bool setting) {
    UGV_FIND(instance);
    // Functions without a value count pass the number of references twice, which makes this check
    // hold.
    if (!CountsAgree(slave, function, n, n_values)) return fmi3Error;
    // is_type picks out the variables of the requested type and is null where no variable has that
    // type. type_name is the word for the message, and setting tells a write from a read. The
    // status is the slave's decision, also for an empty request.
    return ToFmi3(slave->NoVariablesOfType(function, vr, n, is_type, type_name, setting));
}

}  // namespace

extern "C" {

// Needs no instance, so an importer can call it before instantiating. The string is a literal: it
// stays valid while the library is loaded and must not be freed.
const char* fmi3GetVersion(void) { return "3.0"; }

// The categories are passed on as given, with their count; the slave interprets them and decides
// the status.
fmi3Status fmi3SetDebugLogging(fmi3Instance instance, fmi3Boolean loggingOn, size_t nCategories,
                               const fmi3String categories[]) {
    UGV_FIND(instance);
    return ToFmi3(slave->SetDebugLogging(__func__, loggingOn, nCategories, categories));
}

// Refuses without making a slave, so there is no handle to free afterwards.
fmi3Instance fmi3InstantiateModelExchange(fmi3String instanceName, fmi3String instantiationToken,
                                          fmi3String resourcePath, fmi3Boolean visible, fmi3Boolean loggingOn,
                                          fmi3InstanceEnvironment instanceEnvironment,
                                          fmi3LogMessageCallback logMessage) {
    (void)instanceName, (void)instantiationToken, (void)resourcePath, (void)visible;
    // With no slave to log through, the importer's callback is called directly. Both conditions
    // matter: if logging is off or the callback is null, the null result is the only sign of the
    // refusal.
    if (loggingOn && logMessage != nullptr) {
        logMessage(instanceEnvironment, fmi3Error, "logStatusError",
                   "fmi3InstantiateModelExchange: this FMU supports co-simulation only");
    }
    return nullptr;
}

// Works in three stages: refuse options the FMU cannot serve, create the slave with a temporary
// logger, then move the slave to the lasting one. Each failure gives a null handle.
fmi3Instance fmi3InstantiateCoSimulation(fmi3String instanceName, fmi3String instantiationToken,
                                         fmi3String resourcePath, fmi3Boolean visible, fmi3Boolean loggingOn,
                                         fmi3Boolean eventModeUsed, fmi3Boolean earlyReturnAllowed,
                                         const fmi3ValueReference requiredIntermediateVariables[],
                                         size_t nRequiredIntermediateVariables,
                                         fmi3InstanceEnvironment instanceEnvironment,
                                         fmi3LogMessageCallback logMessage,
                                         fmi3IntermediateUpdateCallback intermediateUpdate) {
    (void)resourcePath, (void)visible, (void)earlyReturnAllowed, (void)requiredIntermediateVariables;
    (void)intermediateUpdate;  // no intermediate updates: steps never return early
    // Lives only until this function returns. It lets messages during creation reach the importer
    // before it is known whether the_logger should be replaced.
    Logger logger{logMessage, instanceEnvironment};
    // Null means that nothing has been objected to so far.
    const char* refusal = nullptr;
    // An importer that asks for event mode would later call functions that refuse, so it is turned
    // away at once.
    if (eventModeUsed) refusal = "fmi3InstantiateCoSimulation: this FMU has no event mode (hasEventMode is false)";
    // Tested second and overwrites the first reason. When event mode is requested and variables
    // are listed too, only this message is logged.
    if (nRequiredIntermediateVariables > 0) {
        refusal = "fmi3InstantiateCoSimulation: no variable can be accessed in intermediate update mode";
    }
    // Returns before Slave::Instantiate, so a refusal on these grounds creates nothing.
    if (refusal != nullptr) {
        // The logging switch is tested here because no slave exists to do it. A null callback is
        // handled inside LogThroughCallback.
        if (loggingOn) LogThroughCallback(&logger, "", Status::Error, "logStatusError", refusal);
        return nullptr;
    }
    // The importer calls through a C interface, which a C++ exception must not cross. Anything
    // thrown while creating the slave, such as a failed allocation, becomes a null handle.
    try {
        // The logger's address is passed as the context that LogThroughCallback will receive. It
        // is valid for the length of this call only, hence the switch below.
        Slave* slave = Slave::Instantiate(kFmi3, __func__, instanceName, instantiationToken, loggingOn,
                                          LogThroughCallback, &logger);
        // A null slave means that creation failed; the null is then returned as the handle and the
        // shared logger stays unchanged.
        if (slave != nullptr) {
            // Filled before the slave is pointed at it, so no message can go out through an old
            // callback.
            the_logger = logger;
            // Without this the slave would keep the address of the local logger, which is gone
            // once the function returns, and its next message would read dead memory.
            slave->SetLogContext(&the_logger);
        }
        // The slave's address serves as the opaque handle. Later calls give it to Slave::Find
        // instead of casting it themselves.
        return slave;
    } catch (...) {
        // No message is sent for an exception: the null handle is all the importer gets.
        return nullptr;
    }
}

// Refuses in the same way as model exchange. The three additional callbacks are neither stored nor
// called.
fmi3Instance fmi3InstantiateScheduledExecution(fmi3String instanceName, fmi3String instantiationToken,
                                               fmi3String resourcePath, fmi3Boolean visible, fmi3Boolean loggingOn,
                                               fmi3InstanceEnvironment instanceEnvironment,
                                               fmi3LogMessageCallback logMessage, fmi3ClockUpdateCallback clockUpdate,
                                               fmi3LockPreemptionCallback lockPreemption,
                                               fmi3UnlockPreemptionCallback unlockPreemption) {
    (void)instanceName, (void)instantiationToken, (void)resourcePath, (void)visible;
    (void)clockUpdate, (void)lockPreemption, (void)unlockPreemption;
    // Uses the importer's callback directly, since there is no slave or Logger in this path.
    if (loggingOn && logMessage != nullptr) {
        logMessage(instanceEnvironment, fmi3Error, "logStatusError",
                   "fmi3InstantiateScheduledExecution: this FMU supports co-simulation only");
    }
    return nullptr;
}

// Gives the raw handle to the slave class without UGV_FIND, whose return of a status would not
// compile in a void function. The shared logger is left in place.
void fmi3FreeInstance(fmi3Instance instance) { Slave::Free(instance); }

// FMI 3 gives the time range together with the mode change, while the slave has a separate step
// for each, as FMI 2 does. The two steps are joined here.
fmi3Status fmi3EnterInitializationMode(fmi3Instance instance, fmi3Boolean toleranceDefined, fmi3Float64 tolerance,
                                       fmi3Float64 startTime, fmi3Boolean stopTimeDefined, fmi3Float64 stopTime) {
    (void)toleranceDefined, (void)tolerance;  // fixed-step model: no tolerance to apply
    UGV_FIND(instance);
    // The order differs from the FMI signature: the flag for the stop time comes first, then start
    // and stop. The stop time is passed even when undefined, so the flag has to be consulted
    // before it.
    const Status status = slave->SetupExperiment(__func__, stopTimeDefined, startTime, stopTime);
    // Anything but OK, a warning included, ends the call here, so initialization is never entered
    // with a rejected time range.
    if (status != Status::OK) return ToFmi3(status);
    // Runs second because the times have to be set up before the slave enters initialization.
    return ToFmi3(slave->EnterInitialization(__func__));
}

// Since event mode is refused at instantiation, the importer can go on to fmi3DoStep from here
// without another mode change.
fmi3Status fmi3ExitInitializationMode(fmi3Instance instance) {
    UGV_FIND(instance);
    return ToFmi3(slave->ExitInitialization(__func__));
}

// Ends the simulation but not the instance: the handle is still released separately with
// fmi3FreeInstance.
fmi3Status fmi3Terminate(fmi3Instance instance) {
    UGV_FIND(instance);
    return ToFmi3(slave->Terminate(__func__));
}

// Works on the existing slave, so the importer keeps its handle, and the log callback is not set
// again here.
fmi3Status fmi3Reset(fmi3Instance instance) {
    UGV_FIND(instance);
    return ToFmi3(slave->Reset(__func__));
}

// The slave's real values are already double, so the importer's array is filled directly, without
// the element-by-element copy that GetIntegers makes.
fmi3Status fmi3GetFloat64(fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                          fmi3Float64 values[], size_t nValues) {
    UGV_FIND(instance);
    // GetReal gets one count, which stands for both arrays. If they differed, with three
    // references and room for two values, it would write past the end.
    if (!CountsAgree(slave, __func__, nValueReferences, nValues)) return fmi3Error;
    return ToFmi3(slave->GetReal(__func__, valueReferences, nValueReferences, values));
}

fmi3Status fmi3SetFloat64(fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                          const fmi3Float64 values[], size_t nValues) {
    UGV_FIND(instance);
    // Here a mismatch would make the slave read past the end of the importer's values, so it is
    // refused before anything is set.
    if (!CountsAgree(slave, __func__, nValueReferences, nValues)) return fmi3Error;
    return ToFmi3(slave->SetReal(__func__, valueReferences, nValueReferences, values));
}

// Makes a getter and a setter for an integer type whose variables can be read but not set. For
// UInt8 the getter calls GetIntegers<ValueType::UInt8>, and the setter refuses through NoVariables
// with Is<ValueType::UInt8> and the word "UInt8". A type that gains a settable variable has to
// leave this macro and get a setter of its own, as Int32 has.
#define UGV_INTEGER_ACCESS(Name, CType, Type)                                                                     \
    fmi3Status fmi3Get##Name(fmi3Instance instance, const fmi3ValueReference valueReferences[],                   \
                             size_t nValueReferences, CType values[], size_t nValues) {                           \
        return GetIntegers<ValueType::Type>(instance, __func__, valueReferences, nValueReferences, values,        \
                                            nValues);                                                             \
    }                                                                                                             \
    fmi3Status fmi3Set##Name(fmi3Instance instance, const fmi3ValueReference valueReferences[],                   \
                             size_t nValueReferences, const CType values[], size_t nValues) {                     \
        (void)values;                                                                                             \
        return NoVariables(instance, __func__, valueReferences, nValueReferences, nValues, Is<ValueType::Type>,   \
                           #Name, true);                                                                          \
    }
// Written by hand because the macro would also define a refusing fmi3SetInt32, which would clash
// with the working one below.
fmi3Status fmi3GetInt32(fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                        fmi3Int32 values[], size_t nValues) {
    return GetIntegers<ValueType::Int32>(instance, __func__, valueReferences, nValueReferences, values, nValues);
}

// The integer parameters are Int32.
fmi3Status fmi3SetInt32(fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                        const fmi3Int32 values[], size_t nValues) {
    UGV_FIND(instance);
    // Keeps SetInteger, which gets a single count, within the importer's array.
    if (!CountsAgree(slave, __func__, nValueReferences, nValues)) return fmi3Error;
    // Hands over the 32-bit array as it is; only the getter goes through 64-bit values.
    return ToFmi3(slave->SetInteger(__func__, valueReferences, nValueReferences, values, false));
}

// These four types can be read. The types of the next macro have no variables at all, so there
// both directions refuse and the type test is null.
UGV_INTEGER_ACCESS(UInt32, fmi3UInt32, UInt32)
UGV_INTEGER_ACCESS(Int16, fmi3Int16, Int16)
UGV_INTEGER_ACCESS(UInt16, fmi3UInt16, UInt16)
UGV_INTEGER_ACCESS(UInt8, fmi3UInt8, UInt8)
#undef UGV_INTEGER_ACCESS

#define UGV_NO_VARIABLES(Name, CType)                                                                           \
    fmi3Status fmi3Get##Name(fmi3Instance instance, const fmi3ValueReference valueReferences[],                 \
                             size_t nValueReferences, CType values[], size_t nValues) {                         \
        (void)values;                                                                                           \
        return NoVariables(instance, __func__, valueReferences, nValueReferences, nValues, nullptr, #Name,      \
                           false);                                                                              \
    }                                                                                                           \
    fmi3Status fmi3Set##Name(fmi3Instance instance, const fmi3ValueReference valueReferences[],                 \
                             size_t nValueReferences, const CType values[], size_t nValues) {                   \
        (void)values;                                                                                           \
        return NoVariables(instance, __func__, valueReferences, nValueReferences, nValues, nullptr, #Name,      \
                           true);                                                                               \
    }
UGV_NO_VARIABLES(Float32, fmi3Float32)
UGV_NO_VARIABLES(Int8, fmi3Int8)
UGV_NO_VARIABLES(Int64, fmi3Int64)
UGV_NO_VARIABLES(UInt64, fmi3UInt64)
UGV_NO_VARIABLES(Boolean, fmi3Boolean)
UGV_NO_VARIABLES(String, fmi3String)
#undef UGV_NO_VARIABLES

fmi3Status fmi3GetBinary(fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                         size_t valueSizes[], fmi3Binary values[], size_t nValues) {
    (void)valueSizes, (void)values;
    // Written out because the additional valueSizes parameter does not fit the macro's signature.
    // Neither output array is touched.
    return NoVariables(instance, __func__, valueReferences, nValueReferences, nValues, nullptr, "Binary", false);
}

fmi3Status fmi3SetBinary(fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                         const size_t valueSizes[], const fmi3Binary values[], size_t nValues) {
    (void)valueSizes, (void)values;
    // The sizes and bytes are ignored; only the references and the two counts take part in the
    // refusal.
    return NoVariables(instance, __func__, valueReferences, nValueReferences, nValues, nullptr, "Binary", true);
}

fmi3Status fmi3GetClock(fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                        fmi3Clock values[]) {
    (void)values;
    // The Clock functions have no value count, so the number of references stands in for it and
    // the count check holds.
    return NoVariables(instance, __func__, valueReferences, nValueReferences, nValueReferences, nullptr, "Clock",
                       false);
}

fmi3Status fmi3SetClock(fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                        const fmi3Clock values[]) {
    (void)values;
    // Differs from the getter only in the last argument, which marks the refusal as one of
    // setting.
    return NoVariables(instance, __func__, valueReferences, nValueReferences, nValueReferences, nullptr, "Clock",
                       true);
}

// The importer's handle is passed by address so that the slave can store the state it saves there.
fmi3Status fmi3GetFMUState(fmi3Instance instance, fmi3FMUState* FMUState) {
    UGV_FIND(instance);
    return ToFmi3(slave->GetState(__func__, FMUState));
}

// Takes the handle by value, so the importer's variable is unchanged by the call.
fmi3Status fmi3SetFMUState(fmi3Instance instance, fmi3FMUState FMUState) {
    UGV_FIND(instance);
    return ToFmi3(slave->SetState(__func__, FMUState));
}

// Takes the address of the handle, not its value, so the slave can change the importer's variable
// as well as release the state.
fmi3Status fmi3FreeFMUState(fmi3Instance instance, fmi3FMUState* FMUState) {
    UGV_FIND(instance);
    return ToFmi3(slave->FreeState(__func__, FMUState));
}

// Called before fmi3SerializeFMUState: the importer allocates a buffer of this size and passes it
// there with the same size.
fmi3Status fmi3SerializedFMUStateSize(fmi3Instance instance, fmi3FMUState FMUState, size_t* size) {
    UGV_FIND(instance);
    return ToFmi3(slave->SerializedStateSize(__func__, FMUState, size));
}

// The importer owns the buffer. Its size goes along so that the slave can compare it with what the
// state needs.
fmi3Status fmi3SerializeFMUState(fmi3Instance instance, fmi3FMUState FMUState, fmi3Byte serializedState[],
                                 size_t size) {
    UGV_FIND(instance);
    return ToFmi3(slave->SerializeState(__func__, FMUState, serializedState, size));
}

// The reverse of serializing: it takes bytes and gives back a state handle, not a changed
// simulation. To continue from that state the importer passes the handle to fmi3SetFMUState, and
// it releases it with fmi3FreeFMUState.
fmi3Status fmi3DeserializeFMUState(fmi3Instance instance, const fmi3Byte serializedState[], size_t size,
                                   fmi3FMUState* FMUState) {
    UGV_FIND(instance);
    return ToFmi3(slave->DeserializeState(__func__, serializedState, size, FMUState));
}

// In FMI 3 this call leads from event mode to step mode. As event mode is not offered, there is
// nothing to leave, and the call is refused.
fmi3Status fmi3EnterStepMode(fmi3Instance instance) {
    UGV_FIND(instance);
    return ToFmi3(slave->Unsupported(__func__, "event mode (the FMU enters step mode from initialisation)"));
}

// Advances the slave by one communication step. The flags for events, termination and early return
// have fixed answers, so only the times go to the slave.
fmi3Status fmi3DoStep(fmi3Instance instance, fmi3Float64 currentCommunicationPoint, fmi3Float64 communicationStepSize,
                      fmi3Boolean noSetFMUStatePriorToCurrentPoint, fmi3Boolean* eventHandlingNeeded,
                      fmi3Boolean* terminateSimulation, fmi3Boolean* earlyReturn, fmi3Float64* lastSuccessfulTime) {
    (void)noSetFMUStatePriorToCurrentPoint;
    // The flags are written before the handle is looked up, so they have defined values even when
    // the call fails. Each pointer may be null and is tested on its own.
    if (eventHandlingNeeded != nullptr) *eventHandlingNeeded = false;
    // Stays false on failure too: the importer learns of a failed step from the status alone.
    if (terminateSimulation != nullptr) *terminateSimulation = false;
    // Matches instantiation, where the intermediate update callback is dropped, so the importer
    // has no way to request an early return.
    if (earlyReturn != nullptr) *earlyReturn = false;
    UGV_FIND(instance);
    // lastSuccessfulTime is left to the slave, which knows how far it got. If no slave was found,
    // it is not written.
    return ToFmi3(slave->DoStep(__func__, currentCommunicationPoint, communicationStepSize, lastSuccessfulTime));
}

// Not provided by this FMU: each logs the reason and returns fmi3Error.
#define UGV_UNSUPPORTED(name, what, parameters, ...) \
    fmi3Status name parameters {                    \
        __VA_ARGS__;                                 \
        UGV_FIND(instance);                          \
        return ToFmi3(slave->Unsupported(__func__, what)); \
    }

// Each use gives the name, the missing feature for the log, the parameters in parentheses and last
// the casts that mark unused parameters. Those casts form one comma expression; a function with
// only an instance passes (void)0, so that the variable part is not empty. In every case the
// handle is checked first, and output arguments are never written, so the importer must look at
// the status before reading them.
UGV_UNSUPPORTED(fmi3EnterEventMode, "event mode", (fmi3Instance instance), (void)0)
UGV_UNSUPPORTED(fmi3GetNumberOfVariableDependencies, "per-element dependencies",
                (fmi3Instance instance, fmi3ValueReference valueReference, size_t* nDependencies),
                (void)valueReference, (void)nDependencies)
UGV_UNSUPPORTED(fmi3GetVariableDependencies, "per-element dependencies",
                (fmi3Instance instance, fmi3ValueReference dependent, size_t elementIndicesOfDependent[],
                 fmi3ValueReference independents[], size_t elementIndicesOfIndependents[],
                 fmi3DependencyKind dependencyKinds[], size_t nDependencies),
                (void)dependent, (void)elementIndicesOfDependent, (void)independents,
                (void)elementIndicesOfIndependents, (void)dependencyKinds, (void)nDependencies)
UGV_UNSUPPORTED(fmi3GetDirectionalDerivative, "directional derivatives",
                (fmi3Instance instance, const fmi3ValueReference unknowns[], size_t nUnknowns,
                 const fmi3ValueReference knowns[], size_t nKnowns, const fmi3Float64 seed[], size_t nSeed,
                 fmi3Float64 sensitivity[], size_t nSensitivity),
                (void)unknowns, (void)nUnknowns, (void)knowns, (void)nKnowns, (void)seed, (void)nSeed,
                (void)sensitivity, (void)nSensitivity)
UGV_UNSUPPORTED(fmi3GetAdjointDerivative, "adjoint derivatives",
                (fmi3Instance instance, const fmi3ValueReference unknowns[], size_t nUnknowns,
                 const fmi3ValueReference knowns[], size_t nKnowns, const fmi3Float64 seed[], size_t nSeed,
                 fmi3Float64 sensitivity[], size_t nSensitivity),
                (void)unknowns, (void)nUnknowns, (void)knowns, (void)nKnowns, (void)seed, (void)nSeed,
                (void)sensitivity, (void)nSensitivity)
UGV_UNSUPPORTED(fmi3EnterConfigurationMode, "structural parameters", (fmi3Instance instance), (void)0)
UGV_UNSUPPORTED(fmi3ExitConfigurationMode, "structural parameters", (fmi3Instance instance), (void)0)
UGV_UNSUPPORTED(fmi3GetIntervalDecimal, "clocks",
                (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                 fmi3Float64 intervals[], fmi3IntervalQualifier qualifiers[]),
                (void)valueReferences, (void)nValueReferences, (void)intervals, (void)qualifiers)
UGV_UNSUPPORTED(fmi3GetIntervalFraction, "clocks",
                (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                 fmi3UInt64 counters[], fmi3UInt64 resolutions[], fmi3IntervalQualifier qualifiers[]),
                (void)valueReferences, (void)nValueReferences, (void)counters, (void)resolutions, (void)qualifiers)
UGV_UNSUPPORTED(fmi3GetShiftDecimal, "clocks",
                (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                 fmi3Float64 shifts[]),
                (void)valueReferences, (void)nValueReferences, (void)shifts)
UGV_UNSUPPORTED(fmi3GetShiftFraction, "clocks",
                (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                 fmi3UInt64 counters[], fmi3UInt64 resolutions[]),
                (void)valueReferences, (void)nValueReferences, (void)counters, (void)resolutions)
UGV_UNSUPPORTED(fmi3SetIntervalDecimal, "clocks",
                (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                 const fmi3Float64 intervals[]),
                (void)valueReferences, (void)nValueReferences, (void)intervals)
UGV_UNSUPPORTED(fmi3SetIntervalFraction, "clocks",
                (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                 const fmi3UInt64 counters[], const fmi3UInt64 resolutions[]),
                (void)valueReferences, (void)nValueReferences, (void)counters, (void)resolutions)
UGV_UNSUPPORTED(fmi3SetShiftDecimal, "clocks",
                (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                 const fmi3Float64 shifts[]),
                (void)valueReferences, (void)nValueReferences, (void)shifts)
UGV_UNSUPPORTED(fmi3SetShiftFraction, "clocks",
                (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                 const fmi3UInt64 counters[], const fmi3UInt64 resolutions[]),
                (void)valueReferences, (void)nValueReferences, (void)counters, (void)resolutions)
UGV_UNSUPPORTED(fmi3EvaluateDiscreteStates, "event mode", (fmi3Instance instance), (void)0)
UGV_UNSUPPORTED(fmi3UpdateDiscreteStates, "event mode",
                (fmi3Instance instance, fmi3Boolean* discreteStatesNeedUpdate, fmi3Boolean* terminateSimulation,
                 fmi3Boolean* nominalsOfContinuousStatesChanged, fmi3Boolean* valuesOfContinuousStatesChanged,
                 fmi3Boolean* nextEventTimeDefined, fmi3Float64* nextEventTime),
                (void)discreteStatesNeedUpdate, (void)terminateSimulation, (void)nominalsOfContinuousStatesChanged,
                (void)valuesOfContinuousStatesChanged, (void)nextEventTimeDefined, (void)nextEventTime)
UGV_UNSUPPORTED(fmi3EnterContinuousTimeMode, "model exchange", (fmi3Instance instance), (void)0)
UGV_UNSUPPORTED(fmi3CompletedIntegratorStep, "model exchange",
                (fmi3Instance instance, fmi3Boolean noSetFMUStatePriorToCurrentPoint, fmi3Boolean* enterEventMode,
                 fmi3Boolean* terminateSimulation),
                (void)noSetFMUStatePriorToCurrentPoint, (void)enterEventMode, (void)terminateSimulation)
UGV_UNSUPPORTED(fmi3SetTime, "model exchange", (fmi3Instance instance, fmi3Float64 time), (void)time)
UGV_UNSUPPORTED(fmi3SetContinuousStates, "model exchange",
                (fmi3Instance instance, const fmi3Float64 continuousStates[], size_t nContinuousStates),
                (void)continuousStates, (void)nContinuousStates)
UGV_UNSUPPORTED(fmi3GetContinuousStateDerivatives, "model exchange",
                (fmi3Instance instance, fmi3Float64 derivatives[], size_t nContinuousStates), (void)derivatives,
                (void)nContinuousStates)
UGV_UNSUPPORTED(fmi3GetEventIndicators, "model exchange",
                (fmi3Instance instance, fmi3Float64 eventIndicators[], size_t nEventIndicators),
                (void)eventIndicators, (void)nEventIndicators)
UGV_UNSUPPORTED(fmi3GetContinuousStates, "model exchange",
                (fmi3Instance instance, fmi3Float64 continuousStates[], size_t nContinuousStates),
                (void)continuousStates, (void)nContinuousStates)
UGV_UNSUPPORTED(fmi3GetNominalsOfContinuousStates, "model exchange",
                (fmi3Instance instance, fmi3Float64 nominals[], size_t nContinuousStates), (void)nominals,
                (void)nContinuousStates)
UGV_UNSUPPORTED(fmi3GetNumberOfEventIndicators, "model exchange",
                (fmi3Instance instance, size_t* nEventIndicators), (void)nEventIndicators)
UGV_UNSUPPORTED(fmi3GetNumberOfContinuousStates, "model exchange",
                (fmi3Instance instance, size_t* nContinuousStates), (void)nContinuousStates)
UGV_UNSUPPORTED(fmi3GetOutputDerivatives, "output derivatives",
                (fmi3Instance instance, const fmi3ValueReference valueReferences[], size_t nValueReferences,
                 const fmi3Int32 orders[], fmi3Float64 values[], size_t nValues),
                (void)valueReferences, (void)nValueReferences, (void)orders, (void)values, (void)nValues)
UGV_UNSUPPORTED(fmi3ActivateModelPartition, "scheduled execution",
                (fmi3Instance instance, fmi3ValueReference clockReference, fmi3Float64 activationTime),
                (void)clockReference, (void)activationTime)
#undef UGV_UNSUPPORTED

}  // extern "C"
