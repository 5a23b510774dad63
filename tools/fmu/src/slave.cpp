/*
 * Runs the single global model as a co-simulation slave: it holds the instance's phase, start and
 * stop times, parameters and inputs in a session and advances the model in whole steps.
 * Instantiate claims the one slave, and Find turns a raw handle back into it. The normal order is
 * SetupExperiment if wanted, EnterInitialization, ExitInitialization, DoStep repeatedly, then
 * Terminate, with the phase checked by Allowed. Setters write to the session; parameters reach the
 * model in ApplyParametersAndReset, and inputs reach it in DoStep. A refusal through Fail logs a
 * message and also changes the phase. Snapshots pair the session with the model's bytes, so that
 * both go back together.
 */
#include "slave.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <new>
#include <type_traits>

#include "host/host_contract.h"
#include "instance/model_instance.h"
#include "step/step.h"
#include "ugv_plant_tools.h"

#ifndef UGV_FMU_MODEL_LAYOUT
#error "UGV_FMU_MODEL_LAYOUT (fingerprint of the model's headers) must be defined"
#endif

namespace ugv::fmu {

static_assert(std::is_trivially_copyable_v<ModelInstance>, "a state is a byte copy of the model instance");
// The session is copied as raw bytes too when a state is serialised, so it must not gain members
// such as strings or vectors.
static_assert(std::is_trivially_copyable_v<Session>);

// One snapshot. SavedSession must stay the first member, because DeserializeState reads the
// session from the start of the payload before it accepts the rest.
struct SavedState {
    Session SavedSession;
    ModelInstance Model;
};

namespace {

// The fixed step of the model in seconds; simulation time is a count of these steps added to the
// start time.
constexpr double kModelStep = UGV_STEP_SIZE_S;
// The importer's time must match the slave's to within a quarter step.
constexpr double kTimeTolerance = 0.25 * kModelStep;
// A communication step of more steps than this is refused before it starts.
constexpr double kMaxStepsPerCall = 1e12;

// Gives a phase its own bit, so that a set of permitted phases fits in one unsigned and Allowed
// can test it with a single AND.
constexpr unsigned Mask(Phase p) { return 1u << static_cast<unsigned>(p); }
constexpr unsigned kAnyPhase = Mask(Phase::Instantiated) | Mask(Phase::Initialization) | Mask(Phase::Stepping) |
                               Mask(Phase::Terminated) | Mask(Phase::Failed);
// Phases in which the setters may run at all. Settable narrows this further for parameters, which
// are locked while stepping.
constexpr unsigned kSettable = Mask(Phase::Instantiated) | Mask(Phase::Initialization) | Mask(Phase::Stepping);

const char* PhaseName(Phase p) {
    switch (p) {
        case Phase::Instantiated: return "instantiated (not initialised)";
        case Phase::Initialization: return "in initialisation mode";
        case Phase::Stepping: return "in step mode";
        case Phase::Terminated: return "terminated";
        case Phase::Failed: return "in the error state";
    }
    // Reached only if the value matches no enumerator. With no default case above, a compiler can
    // warn when a new phase is left out of the switch.
    return "in an unknown state";
}

// The one slave of this library. Instantiation claims it atomically, so that
// of two threads instantiating at once only one succeeds.
Slave the_slave;
// True from a successful claim until Free, or until a failed Instantiate gives the claim back.
std::atomic<bool> the_slave_claimed{false};
// Stays true after Free. It tells Find whether the slave has ever been given a logger through
// which a bad handle could be reported.
bool the_slave_instantiated_once = false;

// Serialised state: header, the saved session and model instance as bytes,
// FNV-1a checksum of everything before it.
constexpr char kStateMagic[8] = {'U', 'G', 'V', 'F', 'M', 'U', 'S', 'T'};
// Must be raised when the meaning or order of the serialised bytes changes in a way the
// fingerprint does not catch, so that old states are refused.
constexpr uint32_t kStateFormat = 1;

// Identifies a serialised state. DeserializeState compares these fields with those that MakeHeader
// gives for the running build before it accepts the payload.
struct StateHeader {
    char Magic[8];
    uint32_t Format;
    uint32_t FmiMajor;
    char Version[16];        // project version, NUL-padded
    uint64_t Fingerprint;    // of this build's state layout
    uint64_t PayloadSize;
};
// 8 + 4 + 4 + 16 + 8 + 8 = 48, so the struct has no padding and each of its bytes, which the
// checksum covers, has a defined value.
static_assert(sizeof(StateHeader) == 48);

// Hashes byte by byte, XOR first and then multiply. Passing an earlier result as hash continues
// that hash, as if the pieces had been one block; a size of zero returns hash unchanged.
uint64_t Fnv1a(const void* data, size_t size, uint64_t hash = 0xcbf29ce484222325ULL) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// Chains three things into one hash: the instantiation token for this FMI version, the layout
// string from the build, and the sizes of the two saved structs. A change in any of them should
// give a different value and so make older serialised states unreadable.
uint64_t LayoutFingerprint(int fmi_major) {
    const std::string token = InstantiationToken(fmi_major);
    uint64_t hash = Fnv1a(token.data(), token.size());
    const char* layout = UGV_FMU_MODEL_LAYOUT;
    hash = Fnv1a(layout, std::strlen(layout), hash);
    // Catches a size change, for example from other compiler settings, even when the layout string
    // is the same.
    const uint64_t sizes[2] = {sizeof(Session), sizeof(ModelInstance)};
    return Fnv1a(sizes, sizeof sizes, hash);
}

// Used both to write a header and to build the expected one for comparison, so the two sides
// cannot drift apart.
StateHeader MakeHeader(int fmi_major) {
    StateHeader h{};
    std::memcpy(h.Magic, kStateMagic, sizeof h.Magic);
    h.Format = kStateFormat;
    h.FmiMajor = static_cast<uint32_t>(fmi_major);
    // Copies at most 15 characters into the zeroed field, so the last byte stays NUL. The padding
    // also lets DeserializeState compare all 16 bytes; versions that differ only after the 15th
    // character look equal here.
    std::strncpy(h.Version, UGV_PLANT_VERSION, sizeof h.Version - 1);
    h.Fingerprint = LayoutFingerprint(fmi_major);
    h.PayloadSize = sizeof(SavedState);
    return h;
}

// Exact length of a serialised state: the 48-byte header, the payload, then an 8-byte checksum.
constexpr size_t kSerializedSize = sizeof(StateHeader) + sizeof(SavedState) + sizeof(uint64_t);

// Guards a phase read from raw bytes, which could hold any number; Mask would otherwise shift by
// an arbitrary amount. It relies on Instantiated being the first enumerator and Failed the last.
bool ValidPhase(Phase p) { return p >= Phase::Instantiated && p <= Phase::Failed; }

}  // namespace

// Claims the slave, checks name and token, then sets up the session and the model from default
// parameters. Returns null on any refusal, after telling the caller's logger if logging is on.
Slave* Slave::Instantiate(const FrontEnd& front_end, const char* function, const char* instance_name,
                          const char* token, bool logging_on, LogFunction log, void* log_context) {
    // Worked out from the arguments and not from the slave's own logger, because on a refusal the
    // slave may belong to another, live instance.
    const bool may_log = log != nullptr && (logging_on || front_end.LogsAlways);
    const char* shown_name = instance_name != nullptr ? instance_name : "";
    auto refuse = [&](const char* reason) -> Slave* {
        if (may_log) {
            const std::string message = std::string(function) + ": " + reason;
            log(log_context, shown_name, Status::Error, "logStatusError", message.c_str());
        }
        return nullptr;
    };
    bool expected = false;
    // Swaps false for true in one step. The caller that finds true already there is refused and
    // leaves the existing instance untouched.
    if (!the_slave_claimed.compare_exchange_strong(expected, true)) {
        return refuse(
            "this FMU can be instantiated only once per process (the model has one instance per loaded "
            "library) and an instance exists; free it first");
    }
    // Gives the claim back on every later exit, refusals and exceptions included, unless keep was
    // set. It is declared after the claim succeeded, so a caller that lost the race cannot release
    // the winner's claim.
    struct Release {
        bool keep = false;
        ~Release() {
            if (!keep) the_slave_claimed.store(false);
        }
    } release;
    // all_of is true for an empty range, so an empty name is refused along with one made of spaces
    // and tabs.
    if (instance_name == nullptr || std::all_of(instance_name, instance_name + std::strlen(instance_name),
                                                [](char c) { return c == ' ' || c == '\t'; })) {
        return refuse("the instance name is missing or blank");
    }
    // Building the token and storing the name can allocate, so running out of memory becomes a
    // refusal here instead of an exception that leaves the function.
    try {
        if (token == nullptr || InstantiationToken(front_end.FmiMajor) != token) {
            return refuse("the GUID / instantiation token does not match this FMU's modelDescription.xml");
        }
        Slave& s = the_slave;
        for (SavedState* state : s.saved_) delete state;
        s.saved_.clear();
        s.front_end_ = front_end;
        s.name_ = instance_name;
        s.log_ = log;
        s.log_context_ = log_context;
        s.log_errors_ = s.log_warnings_ = logging_on;
        s.session_ = Session{};
        s.session_.State = Phase::Instantiated;
        DefaultParameters(s.session_.Parameters);
        // Needs the default parameters filled in just above, since it reads them from the session.
        s.ApplyParametersAndReset();
        s.live_ = true;
        the_slave_instantiated_once = true;
        // Set last, when nothing more can fail, so that the claim outlives this call.
        release.keep = true;
        return &s;
    } catch (const std::bad_alloc&) {
        return refuse("out of memory");
    }
}

// Checks a raw handle by comparing addresses, without reading through it, so a foreign pointer is
// refused harmlessly. The freed case can still be logged because Free leaves the name and logger
// in place.
Slave* Slave::Find(void* handle, const char* function) {
    if (handle == nullptr || !the_slave_instantiated_once) return nullptr;  // no logger to tell
    if (handle != &the_slave) {
        the_slave.Log(Status::Error, "%s: the handle is not an instance of this FMU", function);
        return nullptr;
    }
    if (!the_slave.live_) {
        the_slave.Log(Status::Error, "%s: the instance was freed", function);
        return nullptr;
    }
    return &the_slave;
}

// Ends the instance and deletes the snapshots still held, so state pointers obtained from it are
// dead afterwards. An unknown handle or a second call does nothing.
void Slave::Free(void* handle) {
    if (handle != &the_slave || !the_slave.live_) return;
    for (SavedState* state : the_slave.saved_) delete state;
    the_slave.saved_.clear();
    the_slave.saved_.shrink_to_fit();
    the_slave.live_ = false;
    // Comes last: once the claim is released another thread may instantiate, and the clean-up
    // above must be finished by then.
    the_slave_claimed.store(false);
}

// Sends a message to the importer's logger if its category is enabled. Error and Fatal follow the
// error switch, other statuses the warning switch, and LogsAlways overrides both.
void Slave::VLog(Status status, const char* format, va_list arguments) {
    if (log_ == nullptr) return;
    const bool enabled = front_end_.LogsAlways || (status == Status::Error || status == Status::Fatal
                                                       ? log_errors_
                                                       : log_warnings_);
    if (!enabled) return;
    char message[512];
    // Cuts a longer message to 511 characters and a terminating NUL.
    std::vsnprintf(message, sizeof message, format, arguments);
    const char* category = status == Status::Error || status == Status::Fatal ? "logStatusError" : "logStatusWarning";
    log_(log_context_, name_.c_str(), status, category, message);
}

void Slave::Log(Status status, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    VLog(status, format, arguments);
    va_end(arguments);
}

// The common way out for a refused call: it formats the reason, logs it, and moves the slave to
// the phase the front end names in AfterError. So a mere bad argument can also change which calls
// are allowed next.
Status Slave::Fail(const char* function, const char* format, ...) {
    char reason[400];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(reason, sizeof reason, format, arguments);
    va_end(arguments);
    Log(Status::Error, "%s: %s", function, reason);
    // Follows the formatting, so messages that name the phase show the one in which the call was
    // refused.
    session_.State = front_end_.AfterError;
    return Status::Error;
}

Status Slave::Unsupported(const char* function, const char* what) {
    return Fail(function, "not supported: %s", what);
}

// Tests the current phase against a set of phases. On a mismatch it has already logged and changed
// the phase through Fail, so callers just return Status::Error.
bool Slave::Allowed(const char* function, unsigned phases) {
    if ((phases & Mask(session_.State)) != 0) return true;
    Fail(function, "not allowed while the instance is %s", PhaseName(session_.State));
    return false;
}

bool Slave::CheckArrays(const char* function, const void* vr, const void* values, size_t count) {
    // With nothing to transfer, null arrays are acceptable.
    if (count == 0) return true;
    if (vr == nullptr || values == nullptr) {
        Fail(function, "%s array is null but the count is %zu", vr == nullptr ? "the value reference" : "the value",
             count);
        return false;
    }
    return true;
}

// Carries the session's parameters into the model and restarts it. The settings are written before
// ResetModel because they take effect at the reset; setting StepCount to zero puts Time back at
// the start time.
void Slave::ApplyParametersAndReset() {
    const double* p = session_.Parameters;
    const double position[3] = {p[kInitialNorth], p[kInitialEast], p[kInitialDown]};
    const double angles[3] = {0.0, 0.0, p[kInitialYaw]};
    const double origin[3] = {p[kOriginLatitude], p[kOriginLongitude], p[kOriginAltitude]};
    SetInitialPose(TheModel, position, angles);
    SetGeodeticOrigin(TheModel, origin);
    double seeds[UGV_NOISE_CHANNEL_COUNT];
    // Expands the one seed parameter into a seed for each noise channel. Parameters are stored as
    // doubles, hence the cast back to an integer.
    DeriveNoiseSeeds(static_cast<uint64_t>(p[kNoiseSeed]), seeds);
    SetNoiseSeeds(TheModel, seeds);
    SetNoiseLevel(TheModel, p[kNoiseLevel]);
    ResetModel(TheModel);
    session_.StepCount = 0;
}

Status Slave::SetDebugLogging(const char* function, bool on, size_t count, const char* const categories[]) {
    if (!Allowed(function, kAnyPhase)) return Status::Error;
    // An empty category list switches both categories at once.
    if (count == 0) {
        log_errors_ = log_warnings_ = on;
        return Status::OK;
    }
    if (categories == nullptr) return Fail(function, "the category array is null but the count is %zu", count);
    for (size_t i = 0; i < count; ++i) {
        const char* c = categories[i];
        if (c != nullptr && std::strcmp(c, "logStatusError") == 0) {
            log_errors_ = on;
        } else if (c != nullptr && std::strcmp(c, "logStatusWarning") == 0) {
            log_warnings_ = on;
        } else {
            return Fail(function, "unknown log category \"%s\" (this FMU has logStatusError and logStatusWarning)",
                        c != nullptr ? c : "(null)");
        }
    }
    return Status::OK;
}

Status Slave::SetupExperiment(const char* function, bool stop_time_defined, double start_time, double stop_time) {
    if (!Allowed(function, Mask(Phase::Instantiated))) return Status::Error;
    if (!std::isfinite(start_time)) return Fail(function, "the start time is not finite");
    // Written as a negated >= so that a NaN stop time is refused too. A stop time equal to the
    // start is accepted, and positive infinity acts as no limit in DoStep.
    if (stop_time_defined && !(stop_time >= start_time)) {
        return Fail(function, "the stop time %.17g s is before the start time %.17g s", stop_time, start_time);
    }
    session_.StartTime = start_time;
    session_.StopTimeDefined = stop_time_defined ? 1 : 0;
    session_.StopTime = stop_time_defined ? stop_time : 0.0;
    return Status::OK;
}

Status Slave::EnterInitialization(const char* function) {
    if (!Allowed(function, Mask(Phase::Instantiated))) return Status::Error;
    // Applies parameters set so far, so that outputs read during initialisation mode already
    // reflect them. Those set during that mode wait for ExitInitialization.
    ApplyParametersAndReset();
    session_.State = Phase::Initialization;
    return Status::OK;
}

Status Slave::ExitInitialization(const char* function) {
    if (!Allowed(function, Mask(Phase::Initialization))) return Status::Error;
    // Parameters set in initialisation mode take effect here, as the host
    // contract's settings take effect at the reset.
    ApplyParametersAndReset();
    session_.State = Phase::Stepping;
    return Status::OK;
}

Status Slave::Terminate(const char* function) {
    if (!Allowed(function, Mask(Phase::Stepping))) return Status::Error;
    session_.State = Phase::Terminated;
    return Status::OK;
}

Status Slave::Reset(const char* function) {
    if (!Allowed(function, kAnyPhase)) return Status::Error;
    // Drops start and stop times, inputs and parameter values. The name, logger settings and saved
    // snapshots are members of the slave and not of the session, so they survive.
    session_ = Session{};
    session_.State = Phase::Instantiated;
    DefaultParameters(session_.Parameters);
    ApplyParametersAndReset();
    return Status::OK;
}

// Multiplies the step count and does not add up step by step, so rounding errors do not build up
// over a long run.
double Slave::Time() const {
    return session_.StartTime + static_cast<double>(session_.StepCount) * kModelStep;
}

// Advances the model by h seconds from t. All checks come before the first write to the model, so
// a refused call steps nothing, though Fail still changes the phase.
Status Slave::DoStep(const char* function, double t, double h, double* time_reached) {
    // Filled in before any check, so that a refused call also reports the time at which the slave
    // stands.
    if (time_reached != nullptr) *time_reached = Time();
    if (!Allowed(function, Mask(Phase::Stepping))) return Status::Error;
    // The negated form refuses NaN together with infinity, zero and negative sizes.
    if (!(std::isfinite(h) && h > 0.0)) {
        return Fail(function, "the communication step size %g s is not positive and finite; nothing stepped", h);
    }
    // With a 0.001 s model step, h = 0.01 gives 10 steps with a negligible remainder and passes. h
    // = 0.0104 also rounds to 10 but leaves 0.0004 s, far above the allowed 1e-9 * h, and is
    // refused.
    const double steps = std::nearbyint(h / kModelStep);
    if (steps < 1.0 || std::fabs(h - steps * kModelStep) > 1e-9 * h) {
        return Fail(function,
                    "the communication step size %.17g s is not a whole number of model steps of 0.001 s; "
                    "nothing stepped",
                    h);
    }
    // Also keeps the conversion to uint64_t below within range, since a huge h can pass the
    // whole-number test.
    if (steps > kMaxStepsPerCall) {
        return Fail(function, "the communication step size %.17g s is too long; nothing stepped", h);
    }
    const double now = Time();
    // Compares against the slave's own clock, which stays the reference: a small deviation in t is
    // tolerated but not taken over. The negated form refuses a NaN t.
    if (!(std::fabs(t - now) <= kTimeTolerance)) {
        return Fail(function, "the communication point %.17g s is not the FMU's time %.17g s; nothing stepped", t,
                    now);
    }
    const uint64_t count = static_cast<uint64_t>(steps);
    const double end = session_.StartTime + static_cast<double>(session_.StepCount + count) * kModelStep;
    // The tolerance absorbs rounding in end. With start 0, stop 1 and 0.001 s steps, 990 steps
    // done plus 10 more end at 1.000 and pass, while 11 more end at 1.001, above 1.00025, and are
    // refused.
    if (session_.StopTimeDefined != 0 && end > session_.StopTime + kTimeTolerance) {
        return Fail(function, "the step would end at %.17g s, after the stop time %.17g s; nothing stepped", end,
                    session_.StopTime);
    }
    // The host writes the inputs before every step; the step never changes
    // them, so writing them once for the whole communication step is the same.
    WriteCommands(TheModel, session_.Commands);
    WriteTerrainHeight(TheModel, session_.TerrainHeight);
    WriteCopterData(TheModel, session_.CopterData);
    for (uint64_t i = 0; i < count; ++i) {
        StepModel(TheModel);
    }
    session_.StepCount += count;
    if (time_reached != nullptr) *time_reached = Time();
    return Status::OK;
}

namespace {

// Takes all three output records at once, with no step in between, so the values returned by one
// getter call belong to the same model time.
Records CopyRecords() {
    Records r;
    CopySensorRecord(TheModel, &r.Sensor);
    CopyGpsRecord(TheModel, &r.Gps);
    CopyDisplayRecord(TheModel, &r.Display);
    return r;
}

const char* KindName(Causality kind) {
    switch (kind) {
        case Causality::Independent: return "the independent variable";
        case Causality::Input: return "an input";
        case Causality::Parameter: return "a parameter";
        case Causality::Output: return "an output";
    }
    return "a variable";
}

}  // namespace

// Reads Float64 variables, each from the place its Source names. Inputs and parameters come from
// the session, so a value just set reads back at once, even before the model has received it. On a
// refusal, entries before the bad one have already been written.
Status Slave::GetReal(const char* function, const uint32_t vr[], size_t count, double values[]) {
    if (!Allowed(function, kAnyPhase) || !CheckArrays(function, vr, values, count)) return Status::Error;
    const Records records = CopyRecords();
    for (size_t i = 0; i < count; ++i) {
        const Variable* v = FindVariable(vr[i]);
        if (v == nullptr) return Fail(function, "unknown value reference %u", vr[i]);
        if (v->Type != ValueType::Float64) {
            return Fail(function, "value reference %u (%s) is an integer variable of type %s", vr[i], v->Name.c_str(),
                        TypeName(v->Type));
        }
        switch (v->From) {
            case Source::Time: values[i] = Time(); break;
            case Source::Command: values[i] = session_.Commands[v->Slot]; break;
            case Source::TerrainHeight: values[i] = session_.TerrainHeight; break;
            case Source::CopterData: values[i] = session_.CopterData[v->Slot]; break;
            case Source::Parameter: values[i] = session_.Parameters[v->Slot]; break;
            case Source::Record: values[i] = v->RealField(records); break;
        }
    }
    return Status::OK;
}

// Reads integer variables. With any_integer_type set, each integer type is accepted and type is
// ignored; otherwise the variable's type must equal type exactly.
Status Slave::GetInteger(const char* function, const uint32_t vr[], size_t count, int64_t values[],
                         bool any_integer_type, ValueType type) {
    if (!Allowed(function, kAnyPhase) || !CheckArrays(function, vr, values, count)) return Status::Error;
    const Records records = CopyRecords();
    for (size_t i = 0; i < count; ++i) {
        const Variable* v = FindVariable(vr[i]);
        if (v == nullptr) return Fail(function, "unknown value reference %u", vr[i]);
        if (any_integer_type ? !IsInteger(v->Type) : v->Type != type) {
            return Fail(function, "value reference %u (%s) is of type %s", vr[i], v->Name.c_str(), TypeName(v->Type));
        }
        // Integer parameters are kept as doubles in the session and converted back here; other
        // integers come from the output records.
        values[i] = v->From == Source::Parameter ? static_cast<int64_t>(session_.Parameters[v->Slot])
                                                 : v->IntegerField(records);
    }
    return Status::OK;
}

// Inputs may be set in any phase the setters allow, parameters in those phases except stepping,
// and outputs and the independent variable in none. The caller must have checked kSettable first.
bool Slave::Settable(const char* function, const Variable& v, uint32_t vr) {
    const bool settable =
        v.Kind == Causality::Input || (v.Kind == Causality::Parameter && session_.State != Phase::Stepping);
    if (!settable) {
        Fail(function, "%s (value reference %u) is %s and cannot be set while the instance is %s", v.Name.c_str(), vr,
             KindName(v.Kind), PhaseName(session_.State));
    }
    return settable;
}

bool Slave::InBounds(const char* function, const Variable& v, uint32_t vr, double value) {
    // Both limits are inclusive. Unbounded variables accept any value here, so SetReal checks for
    // finite numbers separately.
    if (!v.Bounded || (value >= v.Min && value <= v.Max)) return true;
    Fail(function, "%s (value reference %u) cannot be set to %.17g: outside %.17g to %.17g; nothing set",
         v.Name.c_str(), vr, value, v.Min, v.Max);
    return false;
}

Status Slave::SetInteger(const char* function, const uint32_t vr[], size_t count, const int32_t values[],
                         bool any_integer_type) {
    if (!Allowed(function, kSettable) || !CheckArrays(function, vr, values, count)) return Status::Error;
    // Checked in full first, so that a refused call changes nothing.
    for (size_t i = 0; i < count; ++i) {
        const Variable* v = FindVariable(vr[i]);
        if (v == nullptr) return Fail(function, "unknown value reference %u", vr[i]);
        if (any_integer_type ? !IsInteger(v->Type) : v->Type != ValueType::Int32) {
            return Fail(function, "value reference %u (%s) is of type %s", vr[i], v->Name.c_str(), TypeName(v->Type));
        }
        if (!Settable(function, *v, vr[i]) || !InBounds(function, *v, vr[i], values[i])) return Status::Error;
    }
    for (size_t i = 0; i < count; ++i) {
        // Writes straight to the parameter array, which relies on every settable integer variable
        // being a parameter. An integer input would need a switch on its source, as in SetReal.
        session_.Parameters[FindVariable(vr[i])->Slot] = values[i];  // every integer parameter is exact in a double
    }
    return Status::OK;
}

Status Slave::SetReal(const char* function, const uint32_t vr[], size_t count, const double values[]) {
    if (!Allowed(function, kSettable) || !CheckArrays(function, vr, values, count)) return Status::Error;
    // Checked in full first, so that a refused call changes nothing.
    for (size_t i = 0; i < count; ++i) {
        const Variable* v = FindVariable(vr[i]);
        if (v == nullptr) return Fail(function, "unknown value reference %u", vr[i]);
        if (v->Type != ValueType::Float64) {
            return Fail(function, "value reference %u (%s) is of type %s", vr[i], v->Name.c_str(), TypeName(v->Type));
        }
        if (!Settable(function, *v, vr[i])) return Status::Error;
        // The model takes any double, but one NaN or infinity leaves its
        // state non-finite until the next reset: an illegal argument.
        if (!std::isfinite(values[i])) {
            return Fail(function, "%s (value reference %u) cannot be set to %g: not a finite number; nothing set",
                        v->Name.c_str(), vr[i], values[i]);
        }
        if (!InBounds(function, *v, vr[i], values[i])) return Status::Error;
    }
    // Cannot fail, as each reference was checked above. If a reference occurs twice, the later
    // value wins.
    for (size_t i = 0; i < count; ++i) {
        const Variable* v = FindVariable(vr[i]);
        switch (v->From) {
            case Source::Command: session_.Commands[v->Slot] = values[i]; break;
            case Source::TerrainHeight: session_.TerrainHeight = values[i]; break;
            case Source::CopterData: session_.CopterData[v->Slot] = values[i]; break;
            case Source::Parameter: session_.Parameters[v->Slot] = values[i]; break;
            // Nothing to store: time and record values belong to the slave and the model, and
            // Settable admits just inputs and parameters.
            case Source::Time:
            case Source::Record: break;
        }
    }
    return Status::OK;
}

// Answers a getter or setter for a type that has nothing to transfer. An empty request succeeds;
// otherwise the first reference is enough to choose the error message, because the call fails
// whatever the rest are.
Status Slave::NoVariablesOfType(const char* function, const uint32_t vr[], size_t count,
                                bool (*is_type)(ValueType), const char* type_name, bool setting) {
    if (!Allowed(function, setting ? kSettable : kAnyPhase)) return Status::Error;
    if (count == 0) return Status::OK;
    if (vr == nullptr) return Fail(function, "the value reference array is null but the count is %zu", count);
    const Variable* v = FindVariable(vr[0]);
    if (v == nullptr) return Fail(function, "unknown value reference %u", vr[0]);
    // In a setter, a variable that does have the requested type gets the message that it cannot be
    // set, since a type mismatch would be misleading.
    if (setting && is_type != nullptr && is_type(v->Type)) {
        return Fail(function, "%s (value reference %u) is %s and cannot be set", v->Name.c_str(), vr[0],
                    KindName(v->Kind));
    }
    return Fail(function, "value reference %u (%s) is of type %s, not %s", vr[0], v->Name.c_str(), TypeName(v->Type),
                type_name);
}

// Looks the pointer up by address without reading through it, so a freed or foreign pointer yields
// null. Null itself is not found either, because NewSavedState stores no null entries.
SavedState* Slave::FindSavedState(void* state) {
    const auto found = std::find(saved_.begin(), saved_.end(), static_cast<SavedState*>(state));
    return found == saved_.end() ? nullptr : *found;
}

// Creates a snapshot owned by saved_, which is what makes it a live state. Returns null when
// memory runs out.
SavedState* Slave::NewSavedState() {
    SavedState* state = new (std::nothrow) SavedState();
    if (state == nullptr) return nullptr;
    try {
        saved_.push_back(state);
    } catch (const std::bad_alloc&) {
        // The list could not grow, so nothing owns the new snapshot yet and it must be deleted
        // here.
        delete state;
        return nullptr;
    }
    return state;
}

// Saves the session and the model. A null *state asks for a new snapshot; otherwise the live
// snapshot it points to is overwritten in place and the pointer stays the same.
Status Slave::GetState(const char* function, void** state) {
    if (!Allowed(function, kAnyPhase)) return Status::Error;
    if (state == nullptr) return Fail(function, "the state pointer is null");
    SavedState* target = nullptr;
    if (*state != nullptr) {
        target = FindSavedState(*state);
        if (target == nullptr) return Fail(function, "the state to overwrite is not a live state of this instance");
    } else {
        target = NewSavedState();
        if (target == nullptr) return Fail(function, "out of memory");
    }
    // Includes the phase and step count, so a restore also brings back the time and which calls
    // are allowed.
    target->SavedSession = session_;
    std::memcpy(static_cast<void*>(&target->Model), &TheModel, sizeof(ModelInstance));
    *state = target;
    return Status::OK;
}

// Restores session and model together, since the step count and the model's contents must match.
// The snapshot stays live and can be restored again; name and log switches are not affected.
Status Slave::SetState(const char* function, void* state) {
    if (!Allowed(function, kAnyPhase)) return Status::Error;
    const SavedState* source = FindSavedState(state);
    if (source == nullptr) return Fail(function, "not a live state of this instance");
    session_ = source->SavedSession;
    std::memcpy(static_cast<void*>(&TheModel), &source->Model, sizeof(ModelInstance));
    return Status::OK;
}

Status Slave::FreeState(const char* function, void** state) {
    if (!Allowed(function, kAnyPhase)) return Status::Error;
    if (state == nullptr) return Fail(function, "the state pointer is null");
    // Freeing a null state is a successful no-op.
    if (*state == nullptr) return Status::OK;
    SavedState* target = FindSavedState(*state);
    if (target == nullptr) return Fail(function, "not a live state of this instance");
    // Leaves the list before it is deleted, so that saved_ does not keep a dangling pointer that
    // FindSavedState would accept.
    saved_.erase(std::find(saved_.begin(), saved_.end(), target));
    delete target;
    *state = nullptr;
    return Status::OK;
}

Status Slave::SerializedStateSize(const char* function, void* state, size_t* size) {
    if (!Allowed(function, kAnyPhase)) return Status::Error;
    if (size == nullptr) return Fail(function, "the size pointer is null");
    if (FindSavedState(state) == nullptr) return Fail(function, "not a live state of this instance");
    *size = kSerializedSize;
    return Status::OK;
}

// Writes header, payload and checksum one after the other in the machine's own byte order. A
// buffer larger than needed is accepted and its tail is left untouched.
Status Slave::SerializeState(const char* function, void* state, void* buffer, size_t size) {
    if (!Allowed(function, kAnyPhase)) return Status::Error;
    const SavedState* source = FindSavedState(state);
    if (source == nullptr) return Fail(function, "not a live state of this instance");
    if (buffer == nullptr) return Fail(function, "the buffer is null");
    if (size < kSerializedSize) {
        return Fail(function, "the buffer has %zu bytes, the state needs %zu", size, kSerializedSize);
    }
    unsigned char* out = static_cast<unsigned char*>(buffer);
    const StateHeader header = MakeHeader(front_end_.FmiMajor);
    std::memcpy(out, &header, sizeof header);
    std::memcpy(out + sizeof header, source, sizeof(SavedState));
    const uint64_t checksum = Fnv1a(out, sizeof header + sizeof(SavedState));
    // The checksum starts right after the payload and is copied with memcpy, because the caller's
    // buffer need not be aligned for a uint64_t.
    std::memcpy(out + sizeof header + sizeof(SavedState), &checksum, sizeof checksum);
    return Status::OK;
}

// Turns bytes back into a new live snapshot without touching the running model; SetState must
// follow to make it current. The checks go from general to specific, so that the message names the
// real cause, and a snapshot is created only after all have passed.
Status Slave::DeserializeState(const char* function, const void* buffer, size_t size, void** state) {
    if (!Allowed(function, kAnyPhase)) return Status::Error;
    if (state == nullptr) return Fail(function, "the state pointer is null");
    if (buffer == nullptr && size > 0) return Fail(function, "the buffer is null but the size is %zu", size);
    const unsigned char* in = static_cast<const unsigned char*>(buffer);
    const StateHeader expected = MakeHeader(front_end_.FmiMajor);
    StateHeader header{};
    // Also covers a null buffer of size zero, before anything is read from it.
    if (size < sizeof header) {
        return Fail(function, "refused: %zu bytes are too few for a serialised state (truncated?)", size);
    }
    std::memcpy(&header, in, sizeof header);
    if (std::memcmp(header.Magic, kStateMagic, sizeof header.Magic) != 0) {
        return Fail(function, "refused: not a serialised state of this FMU");
    }
    if (header.Format != kStateFormat || header.FmiMajor != expected.FmiMajor) {
        return Fail(function, "refused: a state of format %u for FMI %u; this FMU reads format %u for FMI %u",
                    header.Format, header.FmiMajor, kStateFormat, expected.FmiMajor);
    }
    // One byte longer than the field, so the text is NUL-terminated for the message even if the
    // incoming header has no NUL.
    char version[sizeof header.Version + 1] = {};
    std::memcpy(version, header.Version, sizeof header.Version);
    if (std::memcmp(header.Version, expected.Version, sizeof header.Version) != 0 ||
        header.Fingerprint != expected.Fingerprint || header.PayloadSize != expected.PayloadSize) {
        return Fail(function, "refused: the state comes from another version or build of the FMU (%s; this is %s)",
                    version, UGV_PLANT_VERSION);
    }
    // Comes after the build check, because the expected size holds only for a state from this same
    // build. Unlike in SerializeState, extra bytes are refused.
    if (size != kSerializedSize) {
        return Fail(function, "refused: %zu bytes, a state of this FMU has %zu (truncated?)", size, kSerializedSize);
    }
    uint64_t checksum;
    std::memcpy(&checksum, in + sizeof header + sizeof(SavedState), sizeof checksum);
    if (checksum != Fnv1a(in, sizeof header + sizeof(SavedState))) {
        return Fail(function, "refused: the state is damaged (checksum mismatch)");
    }
    // Copied into an aligned local first, so the phase can be checked before a snapshot is
    // allocated.
    Session restored;
    std::memcpy(&restored, in + sizeof header, sizeof restored);
    if (!ValidPhase(restored.State)) return Fail(function, "refused: the state is damaged (unknown phase)");

    SavedState* target = NewSavedState();
    if (target == nullptr) return Fail(function, "out of memory");
    std::memcpy(static_cast<void*>(target), in + sizeof header, sizeof(SavedState));
    *state = target;
    return Status::OK;
}

}  // namespace ugv::fmu
