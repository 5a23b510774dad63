// The co-simulation slave behind both FMI versions: its life cycle, the
// inputs and parameters the importer sets, the communication step as whole
// 1 ms model steps, the records as outputs, and saved and serialised states.
// The FMI 2 and FMI 3 functions translate their arguments and call it.
//
// The model has one instance per loaded library, so there is at most one
// slave at a time; its handle is the address of that one object, which stays
// valid (and is recognised as freed) after FreeInstance.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "variables.h"

namespace ugv::fmu {

// The numbering of fmi2Status and fmi3Status (fmi2Pending is never returned).
enum class Status : int { OK = 0, Warning = 1, Discard = 2, Error = 3, Fatal = 4 };

enum class Phase : uint32_t { Instantiated = 1, Initialization, Stepping, Terminated, Failed };

#if defined(_WIN32)
#define UGV_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define UGV_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#endif

// How a front end passes messages on to the importer's logger.
using LogFunction = void (*)(void* context, const char* instance_name, Status status, const char* category,
                             const char* message);

struct FrontEnd {
    int FmiMajor;  // 2 or 3
    // FMI 2 passes errors to the logger whatever loggingOn says (it switches
    // debug messages only); FMI 3 calls the logger only while logging is on.
    bool LogsAlways;
    // State entered after an error: FMI 2's error state, FMI 3's Terminated.
    Phase AfterError;
};

// What a state holds: everything but the importer's callbacks and the
// logging switches.
struct Session {
    Phase State;
    uint32_t StopTimeDefined;
    double StartTime;
    double StopTime;
    uint64_t StepCount;  // model steps since the initialisation
    double Commands[UGV_PWM_INPUT_COUNT];
    double TerrainHeight;
    double CopterData[UGV_COPTER_DATA_COUNT];
    double Parameters[kParameterCount];
};

struct SavedState;

class Slave {
public:
    // Refused (nullptr, reason logged) while another instance lives, or when
    // the token is not this FMU's.
    static Slave* Instantiate(const FrontEnd& front_end, const char* function, const char* instance_name,
                              const char* token, bool logging_on, LogFunction log, void* log_context);
    // The live slave of `handle`, or nullptr (logged where a logger is known)
    // for a null, foreign or freed handle.
    static Slave* Find(void* handle, const char* function);
    // Frees the slave and its saved states; a null or freed handle is ignored.
    static void Free(void* handle);

    Status SetDebugLogging(const char* function, bool on, size_t count, const char* const categories[]);
    // FMI 2 gives the experiment first, FMI 3 with the initialisation.
    Status SetupExperiment(const char* function, bool stop_time_defined, double start_time, double stop_time);
    Status EnterInitialization(const char* function);
    Status ExitInitialization(const char* function);
    Status Terminate(const char* function);
    Status Reset(const char* function);
    // Steps round(h / 0.001) model steps; writes the time reached.
    Status DoStep(const char* function, double t, double h, double* time_reached);
    double Time() const;

    // Values of variables of type `accepted` (FMI 2 GetInteger: any integer
    // type). `count` and `values` are checked for null.
    Status GetReal(const char* function, const uint32_t vr[], size_t count, double values[]);
    Status GetInteger(const char* function, const uint32_t vr[], size_t count, int64_t values[],
                      bool any_integer_type, ValueType type);
    Status SetReal(const char* function, const uint32_t vr[], size_t count, const double values[]);
    // The integer parameters (32-bit): FMI 2 SetInteger (any integer type)
    // and FMI 3 SetInt32.
    Status SetInteger(const char* function, const uint32_t vr[], size_t count, const int32_t values[],
                      bool any_integer_type);
    // Getters and setters of a type with no variable to read or set: only
    // count 0 succeeds; anything else names what the value reference is.
    // is_type: whether a variable is of the called function's type (null:
    // no variable is).
    Status NoVariablesOfType(const char* function, const uint32_t vr[], size_t count, bool (*is_type)(ValueType),
                             const char* type_name, bool setting);

    Status GetState(const char* function, void** state);
    Status SetState(const char* function, void* state);
    Status FreeState(const char* function, void** state);
    Status SerializedStateSize(const char* function, void* state, size_t* size);
    Status SerializeState(const char* function, void* state, void* buffer, size_t size);
    Status DeserializeState(const char* function, const void* buffer, size_t size, void** state);

    // Logs the reason, moves to the error state and returns Error.
    Status Fail(const char* function, const char* format, ...) UGV_PRINTF_FORMAT(3, 4);
    // Not supported by this FMU: logged, Error.
    Status Unsupported(const char* function, const char* what);
    void Log(Status status, const char* format, ...) UGV_PRINTF_FORMAT(3, 4);

    // Where log messages go from now on (the front end's copy of the
    // importer's callbacks).
    void SetLogContext(void* context) { log_context_ = context; }

    Phase State() const { return session_.State; }
    const FrontEnd& Interface() const { return front_end_; }

private:
    bool Allowed(const char* function, unsigned phases);
    bool CheckArrays(const char* function, const void* vr, const void* values, size_t count);
    // Whether the variable can be set now; logs why not (and fails).
    bool Settable(const char* function, const Variable& v, uint32_t vr);
    bool InBounds(const char* function, const Variable& v, uint32_t vr, double value);
    void ApplyParametersAndReset();
    SavedState* FindSavedState(void* state);
    SavedState* NewSavedState();  // registered with this slave; nullptr when out of memory
    void VLog(Status status, const char* format, va_list arguments);

    FrontEnd front_end_{};
    bool live_ = false;
    bool log_errors_ = true;
    bool log_warnings_ = true;
    LogFunction log_ = nullptr;
    void* log_context_ = nullptr;
    std::string name_;
    Session session_{};
    std::vector<SavedState*> saved_;
};

}  // namespace ugv::fmu
