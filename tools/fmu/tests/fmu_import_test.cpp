// The FMU archives as an importer meets them: unpacked, modelDescription.xml
// checked, the binary loaded and driven, every output compared with the
// records of the host library fed the same inputs; saved and serialised
// states; and calls an importer should not make, each refused with a reason.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <set>

#include "fmu_importer.h"
#include "ugv_plant_tools.h"

namespace ugv::fmu_test {
namespace {

namespace fs = std::filesystem;

// The numbers are those of fmi2Status and fmi3Status, which agree, so one set of constants serves
// both versions and the raw calls need just a cast to int.
constexpr int kOK = 0, kDiscard = 2, kError = 3;

// The host library, loaded as a host loads it.
UgvPlantEntryPoints ResolvedEntryPoints(void* handle) {
    // Value-initialised, so with a null handle each entry point stays a null pointer instead of an
    // indeterminate one; the driving test asserts on the handle before it calls through the table.
    UgvPlantEntryPoints plant{};
    if (handle != nullptr) UgvResolveEntryPoints(&plant, dlsym, handle, nullptr);
    return plant;
}
struct HostLibrary {
    // Members are initialised in declaration order: the handle first, then the table resolved from
    // it, then the shorthand pointers copied from the table. Moving a member above the one it
    // reads would make it read an uninitialised value. RTLD_NOW makes an unresolved symbol fail
    // here rather than in the middle of a run, and RTLD_LOCAL keeps the library's symbols from
    // resolving those of the FMU binary, which is loaded into the same process.
    void* handle = dlopen(UGV_PLANT_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    UgvPlantEntryPoints plant = ResolvedEntryPoints(handle);
    UgvDllInitPosAngStateFn init_pose = plant.InitPosAngState;
    UgvDllInitGpsPosFn init_gps = plant.InitGpsPos;
    UgvDllReInitModelFn reset = plant.ReInitModel;
    UgvDllInputPWMsFn commands = plant.InputPWMs;
    UgvDllInputTerrainFn terrain = plant.InputTerrain;
    UgvDllInCopterDataFn data = plant.InCopterData;
    UgvDllstepFn step = plant.Step;
    UgvDlloutputSensorsFn sensors = plant.OutputSensors;
    UgvDlloutputGPSFn gps = plant.OutputGps;
    UgvDlloutModel3DInfoFn display = plant.OutModel3DInfo;
    // The function pointers above point into the library, so none of them may be used after this
    // object is gone.
    ~HostLibrary() { dlclose(handle); }
};

// Left uninitialised by the tests that declare one: the library's output calls fill all three
// records, and nothing may be read from them before that.
struct HostRecords {
    SensorRecord s;
    GpsRecord g;
    DisplayRecord d;
};

// What each output must be, from the record layouts of the public header.
using RealOf = double (*)(const HostRecords&);
using IntegerOf = int64_t (*)(const HostRecords&);
// A lambda without captures converts to the plain function pointers declared above. The cast to
// double is exact for a float field, so the later comparison can be bit for bit, without a
// tolerance.
#define R(expression) [](const HostRecords& r) -> double { return static_cast<double>(expression); }
#define I(expression) [](const HostRecords& r) -> int64_t { return static_cast<int64_t>(expression); }
// Besides giving the expected value, membership in this map decides how an output is read: names
// found here go through the float getter. The XML counts channels from 1 and the record array from
// 0, hence channel_rpm[1] beside index 0. The GPS values are scaled by multiplication, 473977419 *
// 1e-7 for example; dividing by 1e7 instead could round differently in the last bit and fail the
// comparison.
const std::map<std::string, RealOf> kRealOutputs = {
    {"display.time", R(r.d.time_s)},
    {"display.position_north", R(r.d.position_north_m)},
    {"display.position_east", R(r.d.position_east_m)},
    {"display.position_down", R(r.d.position_down_m)},
    {"display.velocity_north", R(r.d.velocity_north)},
    {"display.velocity_east", R(r.d.velocity_east)},
    {"display.velocity_down", R(r.d.velocity_down)},
    {"display.roll", R(r.d.roll)},
    {"display.pitch", R(r.d.pitch)},
    {"display.yaw", R(r.d.yaw)},
    {"display.q0", R(r.d.quaternion[0])},
    {"display.q1", R(r.d.quaternion[1])},
    {"display.q2", R(r.d.quaternion[2])},
    {"display.q3", R(r.d.quaternion[3])},
    {"display.roll_rate", R(r.d.roll_rate)},
    {"display.pitch_rate", R(r.d.pitch_rate)},
    {"display.yaw_rate", R(r.d.yaw_rate)},
    {"display.body_accel_x", R(r.d.body_accel_x)},
    {"display.body_accel_y", R(r.d.body_accel_y)},
    {"display.body_accel_z", R(r.d.body_accel_z)},
    {"display.channel_rpm[1]", R(r.d.channel_rpm[0])},
    {"display.channel_rpm[2]", R(r.d.channel_rpm[1])},
    {"display.channel_rpm[3]", R(r.d.channel_rpm[2])},
    {"display.channel_rpm[4]", R(r.d.channel_rpm[3])},
    {"display.channel_rpm[5]", R(r.d.channel_rpm[4])},
    {"display.channel_rpm[6]", R(r.d.channel_rpm[5])},
    {"display.channel_rpm[7]", R(r.d.channel_rpm[6])},
    {"display.channel_rpm[8]", R(r.d.channel_rpm[7])},
    {"sensors.accel_x", R(r.s.accel_x)},
    {"sensors.accel_y", R(r.s.accel_y)},
    {"sensors.accel_z", R(r.s.accel_z)},
    {"sensors.gyro_x", R(r.s.gyro_x)},
    {"sensors.gyro_y", R(r.s.gyro_y)},
    {"sensors.gyro_z", R(r.s.gyro_z)},
    {"sensors.mag_x", R(r.s.mag_x)},
    {"sensors.mag_y", R(r.s.mag_y)},
    {"sensors.mag_z", R(r.s.mag_z)},
    {"sensors.abs_pressure", R(r.s.abs_pressure_hpa)},
    {"sensors.diff_pressure", R(r.s.diff_pressure_hpa)},
    {"sensors.pressure_altitude", R(r.s.pressure_altitude_m)},
    {"sensors.temperature", R(r.s.temperature_c)},
    {"gps.latitude", R(r.g.latitude_e7 * 1e-7)},
    {"gps.longitude", R(r.g.longitude_e7 * 1e-7)},
    {"gps.altitude", R(r.g.altitude_mm * 1e-3)},
};
// The outputs read through the integer getters. Latitude, longitude and altitude appear here as
// the raw record fields and in the map above as scaled floats, under different names, so both
// views of one field are checked.
const std::map<std::string, IntegerOf> kIntegerOutputs = {
    {"sensors.timestamp_us", I(r.s.timestamp_us)},
    {"gps.timestamp_us", I(r.g.timestamp_us)},
    {"gps.latitude_e7", I(r.g.latitude_e7)},
    {"gps.longitude_e7", I(r.g.longitude_e7)},
    {"gps.altitude_mm", I(r.g.altitude_mm)},
    {"gps.eph_cm", I(r.g.eph_cm)},
    {"gps.epv_cm", I(r.g.epv_cm)},
    {"gps.ground_speed_cm_s", I(r.g.ground_speed_cm_s)},
    {"gps.velocity_north_cm_s", I(r.g.velocity_north_cm_s)},
    {"gps.velocity_east_cm_s", I(r.g.velocity_east_cm_s)},
    {"gps.velocity_down_cm_s", I(r.g.velocity_down_cm_s)},
    {"gps.course_cdeg", I(r.g.course_cdeg)},
    {"gps.fix_type", I(r.g.fix_type)},
    {"gps.satellites_visible", I(r.g.satellites_visible)},
};
#undef R
#undef I

uint64_t Bits(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The inputs of the drive at time t: both pairs of channels with changing
// commands, later four separate drive commands, and rolling terrain.
struct Inputs {
    // Zero by default, so a channel or data element that DriveInputs does not assign, such as
    // commands[4], is still sent, as 0.
    double commands[UGV_PWM_INPUT_COUNT] = {};
    double terrain = 0.0;
    double data[UGV_COPTER_DATA_COUNT] = {};
};

// A pure function of t with no memory of earlier calls. The restore and reset tests depend on
// this: driving the same steps again must produce exactly the same inputs.
Inputs DriveInputs(double t) {
    Inputs in;
    in.data[0] = 1.0;
    // Switches from 0 to 1 at t = 12 s, so the run of 20000 steps covers both settings, 12 s of
    // one and 8 s of the other. The restore test ends at 10 s and stays on the first.
    in.data[2] = t < 12.0 ? 0.0 : 1.0;
    in.commands[0] = 0.5 + 0.3 * std::sin(0.7 * t);
    // A cosine within -0.4 to 0.4, with 0.8 taken off strictly between 6 s and 8 s. At t = 7 the
    // cosine is close to -1, which gives about -0.4 - 0.8 = -1.2.
    in.commands[1] = 0.4 * std::cos(0.45 * t) - (t > 6.0 && t < 8.0 ? 0.8 : 0.0);
    in.commands[2] = 0.6 * std::sin(0.3 * t);
    // A slow ramp, from -0.5 at t = 0 to -0.5 + 0.1 = -0.4 at t = 20.
    in.commands[3] = -0.5 + 0.1 * t / 20.0;
    in.commands[7] = 0.25;
    in.data[5] = t;
    // The two sines together stay within 0.2 of zero; at t = 0 the value is already -0.05, so the
    // first step does not start on zero terrain.
    in.terrain = -0.15 * std::sin(0.2 * t) - 0.05 * std::cos(0.9 * t);
    return in;
}

// Communication steps of 1, 1, 5, 2 and 10 model steps in turn.
int StepsOfCommunicationStep(int k) {
    // One round of the pattern is 1 + 1 + 5 + 2 + 10 = 19 model steps. Run lengths such as 20000
    // are no multiple of 19, so callers cut the last communication step short: after 1052 rounds
    // and the steps 1, 1, 5 and 2 the count is 19997, and the next step takes 3 instead of 10. k
    // must not be negative, as it indexes the array through a remainder.
    static const int pattern[] = {1, 1, 5, 2, 10};
    return pattern[k % 5];
}

// Non-default parameters: the initial pose and the geodetic origin.
const double kPosition[3] = {3.5, -1.25, -0.3};
// In radians, as the name of the parameter initial.yaw_rad says; the host library gets the same
// number as the third of its angles.
const double kYaw = 0.7;
// Latitude, longitude, altitude: the order in which the host library takes them and in which the
// tests pair them with the origin parameters.
const double kOrigin[3] = {47.3977419, 8.5455938, 488.0};

// The test parameter is the FMI major version, 2 or 3. For each test the fixture unpacks the
// archive of that version anew, reads its XML and loads its binary, so a test starts without an
// instance and without state from an earlier test's directory. The helpers address variables by
// the names in the XML, which lets one test body serve both versions.
class FmuArchive : public ::testing::TestWithParam<int> {
public:
    void SetUp() override {
        // The XML is read before the binary is loaded, because it supplies the model identifier
        // that the loading needs. A fatal failure in here makes the framework skip the test body
        // but still run TearDown.
        version_ = GetParam();
        contents_ = Unpack(version_ == 2 ? UGV_FMU_ARCHIVE_FMI2 : UGV_FMU_ARCHIVE_FMI3);
        md_ = ReadModelDescription(contents_.Directory / "modelDescription.xml");
        std::vector<std::string> missing;
        fmu_ = LoadFmu(version_, contents_.Directory, md_.ModelIdentifier, missing);
        ASSERT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
        ASSERT_NE(fmu_, nullptr);
        for (const VariableDescription& v : md_.Variables) {
            // From here on the tests look up references by name, so they use the numbers the XML
            // gives an importer and not those of the source table.
            vr_[v.Name] = v.ValueReference;
        }
    }
    void TearDown() override {
        // The importer object goes first, so that it is destroyed while the directory its binary
        // came from still exists. After a failed SetUp the pointer may be null, and resetting it
        // then does nothing.
        fmu_.reset();
        fs::remove_all(contents_.Directory);
    }

    // at() throws for a name the XML lacks. The test then fails on the exception instead of going
    // on with a reference that belongs to some other variable.
    uint32_t Vr(const std::string& name) const { return vr_.at(name); }

    // Instantiated, parameters set, initialised: ready for the first step.
    void Start(bool with_parameters = true) {
        // The token comes from the XML just read, as it would for an importer; the log text is
        // appended to the failure message so that the FMU's own reason is seen.
        ASSERT_TRUE(fmu_->Instantiate("plant", md_.Token)) << Messages();
        // The pose before the initialisation, the origin in initialisation
        // mode: both count.
        if (with_parameters) {
            // References and values are paired by position, so the two lists must keep the same
            // order. Without parameters the instance keeps the start values of the XML.
            ASSERT_EQ(fmu_->SetReals({Vr("initial.north"), Vr("initial.east"), Vr("initial.down"), Vr("initial.yaw_rad")},
                                     {kPosition[0], kPosition[1], kPosition[2], kYaw}),
                      kOK);
        }
        ASSERT_EQ(fmu_->EnterInitialization(0.0), kOK) << Messages();
        if (with_parameters) {
            ASSERT_EQ(fmu_->SetReals({Vr("origin.latitude"), Vr("origin.longitude"), Vr("origin.altitude")},
                                     {kOrigin[0], kOrigin[1], kOrigin[2]}),
                      kOK);
        }
        ASSERT_EQ(fmu_->ExitInitialization(), kOK) << Messages();
    }

    // The counterpart of Start() for the host library: the same yaw with roll and pitch 0, and the
    // same position and origin. Both are set before the reset, which then begins the run; the
    // tools library is prepared in the same order.
    void StartHost(HostLibrary& host) {
        const double angles[3] = {0.0, 0.0, kYaw};
        host.init_pose(kPosition, angles);
        host.init_gps(kOrigin);
        host.reset();
    }

    void SetInputs(const Inputs& in) {
        // All inputs go in one call, in two parallel lists. The XML numbers the elements from 1
        // and the arrays from 0, so commands[0] is sent as command[1].
        std::vector<uint32_t> vr;
        std::vector<double> values;
        for (int i = 0; i < UGV_PWM_INPUT_COUNT; ++i) {
            vr.push_back(Vr("command[" + std::to_string(i + 1) + "]"));
            values.push_back(in.commands[i]);
        }
        vr.push_back(Vr("terrain_height"));
        values.push_back(in.terrain);
        for (int i = 0; i < UGV_COPTER_DATA_COUNT; ++i) {
            vr.push_back(Vr("data[" + std::to_string(i + 1) + "]"));
            values.push_back(in.data[i]);
        }
        ASSERT_EQ(fmu_->SetReals(vr, values), kOK) << Messages();
    }

    // Every output, as bits (floats) or integers, in the order of the XML.
    std::vector<uint64_t> Outputs() {
        // Two passes over the XML: first the floats, fetched in a single call, then the integers,
        // fetched one at a time because FMI 3 has a getter for each integer type. Expected() and
        // OutputNames() use the same two passes; changing the order in one of the three would
        // compare or name the wrong outputs.
        std::vector<uint64_t> values;
        std::vector<uint32_t> reals;
        for (const VariableDescription& v : md_.Variables) {
            if (v.Causality == "output" && kRealOutputs.count(v.Name) != 0) reals.push_back(v.ValueReference);
        }
        std::vector<double> real_values;
        // EXPECT rather than ASSERT, because ASSERT can stand only in a function that returns
        // void. If the call fails, the list may come out short, which the size check in
        // MatchLibrary then reports.
        EXPECT_EQ(fmu_->GetReals(reals, real_values), kOK) << Messages();
        for (double x : real_values) values.push_back(Bits(x));
        for (const VariableDescription& v : md_.Variables) {
            if (v.Causality != "output" || kIntegerOutputs.count(v.Name) == 0) continue;
            int64_t x = 0;
            EXPECT_EQ(fmu_->GetInteger(v.ValueReference, v.Type, x), kOK) << v.Name << Messages();
            // A negative value wraps to its 64-bit two's complement, -1 to all bits set.
            // Expected() makes the same conversion, so signed fields compare correctly.
            values.push_back(static_cast<uint64_t>(x));
        }
        return values;
    }

    // The same, computed from the host library's records.
    std::vector<uint64_t> Expected(const HostRecords& r) const {
        // Floats first, then integers, each in the order of the XML and with the same filters as
        // Outputs(), so that both lists have equal length and element i means the same output in
        // both.
        std::vector<uint64_t> values;
        for (const VariableDescription& v : md_.Variables) {
            if (v.Causality == "output" && kRealOutputs.count(v.Name) != 0) {
                values.push_back(Bits(kRealOutputs.at(v.Name)(r)));
            }
        }
        for (const VariableDescription& v : md_.Variables) {
            if (v.Causality != "output" || kIntegerOutputs.count(v.Name) == 0) continue;
            int64_t x = kIntegerOutputs.at(v.Name)(r);
            // FMI 2 hands an unsigned 32-bit field over in a signed integer, so the expected value
            // takes the same path: 3000000000 becomes 3000000000 - 4294967296 = -1294967296.
            // Values up to 2147483647 are unchanged, and for FMI 3 the conversion is skipped.
            if (version_ == 2) x = static_cast<int32_t>(static_cast<uint32_t>(x));  // Integer is 32-bit signed
            values.push_back(static_cast<uint64_t>(x));
        }
        return values;
    }

    std::vector<std::string> OutputNames() const {
        // Names in the order of Outputs(), for the failure messages. The comparison of two bools
        // picks the outputs in the float map on the first pass and the rest on the second. An
        // output in neither map is therefore named here but absent from Outputs(), and the size
        // check in MatchLibrary catches the difference.
        std::vector<std::string> names;
        for (const char* pass : {"real", "integer"}) {
            for (const VariableDescription& v : md_.Variables) {
                if (v.Causality != "output") continue;
                if ((std::strcmp(pass, "real") == 0) == (kRealOutputs.count(v.Name) != 0)) names.push_back(v.Name);
            }
        }
        return names;
    }

    double Time() {
        std::vector<double> t;
        EXPECT_EQ(fmu_->GetReals({Vr("time")}, t), kOK);
        // With no value returned, -1 stands in: no test expects a negative time, so the caller's
        // comparison fails instead of the vector being read past its end.
        return t.empty() ? -1.0 : t[0];
    }

    // Communication steps from step `from` to step `to` (model steps), the
    // outputs after each.
    std::vector<std::vector<uint64_t>> Drive(int from, int to) {
        // k begins at 0 in each call, so the same range is always cut into the same communication
        // steps. Drive(5000, 10000) makes 263 rounds of the pattern, 4997 steps, and then 1, 1 and
        // a shortened 1, and so two such traces have equally many entries and can be compared
        // whole.
        std::vector<std::vector<uint64_t>> trace;
        int k = 0;
        for (int step = from; step < to; ++k) {
            const int n = std::min(StepsOfCommunicationStep(k), to - step);
            // Computed from the whole step count instead of adding up the step sizes. DoStep
            // refuses a communication point that is not the FMU's time, and a running sum would
            // collect rounding error over thousands of steps.
            const double t = step * 0.001;
            SetInputs(DriveInputs(t));
            EXPECT_EQ(fmu_->DoStep(t, n * 0.001), kOK) << Messages();
            step += n;
            trace.push_back(Outputs());
        }
        return trace;
    }

    // Returns void because it uses ASSERT. A failed ASSERT leaves this function but not the test
    // that called it, so callers look at HasFatalFailure() before they use the records.
    void MatchLibrary(const UgvPlantEntryPoints& plant, int steps, HostRecords& last);

    std::string Messages() const {
        std::string text;
        // Each entry begins with its own line break, so the text can be appended directly to the
        // output of any assertion and is empty when nothing was logged.
        for (const LogEntry& e : fmu_->Log) text += "\n  [" + std::to_string(e.Status) + "] " + e.Message;
        return text;
    }

    int version_ = 0;
    ArchiveContents contents_;
    ModelDescription md_;
    std::unique_ptr<Fmu> fmu_;
    std::map<std::string, uint32_t> vr_;
};

TEST_P(FmuArchive, ArchiveLayoutAndModelDescription) {
    // The two standards name the platform directories differently, so the expected paths depend on
    // the version.
    const std::string platform = version_ == 2 ? "linux64" : "x86_64-linux";
    const std::string windows = version_ == 2 ? "win64" : "x86_64-windows";
    const std::set<std::string> entries(contents_.Entries.begin(), contents_.Entries.end());
    EXPECT_EQ(entries.count("modelDescription.xml"), 1u);
    EXPECT_EQ(entries.count("binaries/" + platform + "/" + md_.ModelIdentifier + ".so"), 1u);
    // A build-time setting says whether the Windows binary belongs in the archive. If not, the
    // count must be 0, so a stray library fails the test as surely as an absent one does.
    EXPECT_EQ(entries.count("binaries/" + windows + "/" + md_.ModelIdentifier + ".dll"), UGV_FMU_EXPECT_WINDOWS ? 1u : 0u);
    EXPECT_EQ(entries.count("documentation/licenses/LICENSE.txt"), 1u);
    EXPECT_EQ(entries.count("documentation/licenses/NOTICE.txt"), 1u);

    EXPECT_TRUE(md_.Problems.empty()) << ::testing::PrintToString(md_.Problems);
    EXPECT_EQ(md_.FmiVersion, version_ == 2 ? "2.0" : "3.0");
    EXPECT_EQ(md_.ModelIdentifier, "ugv_plant");
    // Exact equality is right here: a decimal 0.001 in the XML parses to the same double as the
    // literal.
    EXPECT_EQ(md_.DefaultStepSize, 0.001);
    // FMI 2 writes the attribute with a small s, canGetAndSetFMUstate, and FMI 3 with a capital
    // one.
    const std::string state_flag = version_ == 2 ? "FMUstate" : "FMUState";
    for (const std::string& flag : std::vector<std::string>{"canBeInstantiatedOnlyOncePerProcess",
                                                            "canGetAndSet" + state_flag, "canSerialize" + state_flag}) {
        // Indexing the map with a flag the XML lacks yields an empty string, which differs from
        // "true", so an absent flag fails like a false one.
        EXPECT_EQ(md_.CoSimulationFlags[flag], "true") << flag;
    }

    std::set<uint32_t> references;
    std::set<std::string> outputs;
    const std::set<std::string> units(md_.UnitNames.begin(), md_.UnitNames.end());
    int independent = 0;
    for (const VariableDescription& v : md_.Variables) {
        // insert() reports false in second when the reference was already there, which is how a
        // duplicate shows.
        EXPECT_TRUE(references.insert(v.ValueReference).second) << "value reference used twice: " << v.ValueReference;
        if (!v.Unit.empty()) {
            EXPECT_EQ(units.count(v.Unit), 1u) << v.Name << ": unit " << v.Unit << " not defined";
        }
        if (v.Causality == "input" || v.Causality == "parameter") {
            EXPECT_TRUE(v.HasStart) << v.Name;
        }
        if (v.Causality == "output") {
            EXPECT_FALSE(v.HasStart) << v.Name;
            outputs.insert(v.Name);
            const bool integer = kIntegerOutputs.count(v.Name) != 0;
            // Two bools that must differ: the output has to be in exactly one of the two maps. In
            // neither, its value would never be compared; in both, it would be expected as float
            // and integer at once.
            EXPECT_NE(integer, kRealOutputs.count(v.Name) != 0) << v.Name << " has no expected value";
            // Real is the float element of FMI 2 and Float64 that of FMI 3; an output in the
            // integer map must have neither type.
            EXPECT_EQ(v.Type == "Real" || v.Type == "Float64", !integer) << v.Name << " is " << v.Type;
            EXPECT_EQ(v.Variability, integer ? "discrete" : "continuous") << v.Name;
        }
        // The bool counts as 0 or 1, so the sum is the number of independent variables, of which
        // there must be one, the time.
        independent += v.Causality == "independent";
    }
    EXPECT_EQ(independent, 1);
    // Every record field the importer expects is an output.
    for (const auto& [name, reader] : kRealOutputs) EXPECT_EQ(outputs.count(name), 1u) << name;
    // The reverse of the check in the loop: there each output needs an expected value, here each
    // expected value needs an output. A field dropped from the XML would otherwise go unnoticed,
    // as Outputs() and Expected() both walk the XML.
    for (const auto& [name, reader] : kIntegerOutputs) EXPECT_EQ(outputs.count(name), 1u) << name;
    // The model structure lists every output exactly once, and nothing else.
    for (const std::vector<uint32_t>* list : {&md_.Outputs, &md_.InitialUnknowns}) {
        // A multiset keeps repeats, so an output whose reference is listed twice appears twice and
        // the comparison fails; a set would hide it. The comparison is by name and ignores the
        // order of the list.
        std::multiset<std::string> listed;
        for (uint32_t vr : *list) {
            for (const VariableDescription& v : md_.Variables) {
                if (v.ValueReference == vr) listed.insert(v.Name);
            }
        }
        EXPECT_EQ(listed, std::multiset<std::string>(outputs.begin(), outputs.end()));
    }
    // The token the XML carries is the one the binary accepts.
    EXPECT_TRUE(fmu_->Instantiate("plant", md_.Token)) << Messages();
}

// Drives the started FMU and a host of a library (started likewise) with the
// same inputs for `steps` model steps: every output after every
// communication step equals the library's record field. The library's last
// records are left in `last`.
void FmuArchive::MatchLibrary(const UgvPlantEntryPoints& plant, int steps, HostRecords& last) {
    // Taken once, before the run, since the XML does not change while driving.
    const std::vector<std::string> names = OutputNames();
    int k = 0;
    for (int step = 0; step < steps; ++k) {
        // The communication step is cut so that the run ends at exactly `steps`, even where the
        // pattern would overshoot.
        const int n = std::min(StepsOfCommunicationStep(k), steps - step);
        const double t = step * 0.001;
        const Inputs in = DriveInputs(t);
        SetInputs(in);
        ASSERT_EQ(fmu_->DoStep(t, n * 0.001), kOK) << Messages();
        // The library takes its inputs for one model step at a time, while the FMU holds the
        // values once set for the whole communication step. Feeding the same inputs n times
        // reproduces this: for n = 5 the commands of time t apply to all five steps, not those of
        // t + 0.001 and later.
        for (int i = 0; i < n; ++i) {
            plant.InputPWMs(in.commands);
            plant.InputTerrain(in.terrain);
            plant.InCopterData(in.data);
            plant.Step();
        }
        step += n;
        // Read once after the last of the n steps, because the FMU's outputs too are looked at
        // just at the communication points.
        plant.OutputSensors(&last.s);
        plant.OutputGps(&last.g);
        plant.OutModel3DInfo(&last.d);
        const std::vector<uint64_t> got = Outputs();
        const std::vector<uint64_t> want = Expected(last);
        // Guards the indexing of names below, and catches outputs for which there is no expected
        // value.
        ASSERT_EQ(got.size(), names.size());
        for (size_t i = 0; i < got.size(); ++i) {
            // Stops at the first difference. Once the two models diverge, the later steps differ
            // as well, and thousands of messages would bury the step and the output where it
            // began.
            ASSERT_EQ(got[i], want[i]) << names[i] << " after step " << step;
        }
        // The time must equal the product of the whole step count and 0.001 exactly, so the FMU
        // has to derive it from a count of steps; a sum of the step sizes would drift away in the
        // last bits.
        ASSERT_EQ(Time(), step * 0.001 + 0.0);
    }
}

TEST_P(FmuArchive, TwentySecondsOfDrivingMatchTheHostLibrary) {
    HostLibrary host;
    ASSERT_NE(host.handle, nullptr) << dlerror();
    Start();
    StartHost(host);
    HostRecords r;
    MatchLibrary(host.plant, 20000, r);
    // A mismatch ends MatchLibrary early and leaves the records of an unfinished run, for which
    // the checks below mean nothing.
    if (HasFatalFailure()) return;
    // The drive went somewhere: moved, turned and changed the GPS fix.
    EXPECT_GT(std::hypot(r.d.position_north_m - kPosition[0], r.d.position_east_m - kPosition[1]), 5.0);
    const double model_time = r.d.time_s;  // packed fields bind to no reference
    const int32_t latitude = r.g.latitude_e7;
    // Exactly 20000 model steps of 1 ms, with no tolerance: the model's own clock must not have
    // drifted either.
    EXPECT_EQ(model_time, 20.0);
    EXPECT_NE(latitude, 0);
    EXPECT_EQ(fmu_->Terminate(), kOK);
}

// noise.seed and noise.level give the tools' library's records of the same
// run seed and level: another noise than the compiled-in one, the same truth.
TEST_P(FmuArchive, NoiseSeedAndLevelMatchTheToolsLibrary) {
    void* handle = dlopen(UGV_PLANT_TOOLS_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    UgvPlantToolsEntryPoints tools{};
    ASSERT_EQ(UgvResolveToolsEntryPoints(&tools, dlsym, handle, nullptr), 0);
    const double angles[3] = {0.0, 0.0, kYaw};
    // Pose, origin, seeds and level all come before ReInitModel, from which the run then starts.
    // The FMU gets the same values below, as parameters ahead of its initialisation.
    tools.Plant.InitPosAngState(kPosition, angles);
    tools.Plant.InitGpsPos(kOrigin);
    double seeds[UGV_NOISE_CHANNEL_COUNT];
    // One run seed is spread over an array with a seed for each noise channel. The FMU is given
    // just the number 2026 and must arrive at the same channel seeds for its records to match.
    tools.DeriveNoiseSeeds(2026, seeds);
    tools.SetNoiseSeeds(seeds);
    ASSERT_EQ(tools.SetNoiseLevel(0.9), 0);
    tools.Plant.ReInitModel();

    ASSERT_TRUE(fmu_->Instantiate("plant", md_.Token)) << Messages();
    // A value the parameter cannot have, so a getter that reported success without writing
    // anything could not pass for the expected 0.
    int64_t seed = -1;
    // The type name selects the getter: FMI 2 has a single Integer, while FMI 3 declares this
    // parameter as Int32.
    ASSERT_EQ(fmu_->GetInteger(Vr("noise.seed"), version_ == 2 ? "Integer" : "Int32", seed), kOK);
    EXPECT_EQ(seed, 0);  // the compiled-in seeds
    ASSERT_EQ(fmu_->SetInteger(Vr("noise.seed"), 2026), kOK) << Messages();
    // Unlike in Start(), the origin is set before the initialisation mode here, together with the
    // pose and the noise level; parameters are accepted in both phases.
    ASSERT_EQ(fmu_->SetReals({Vr("noise.level"), Vr("initial.north"), Vr("initial.east"), Vr("initial.down"),
                              Vr("initial.yaw_rad"), Vr("origin.latitude"), Vr("origin.longitude"),
                              Vr("origin.altitude")},
                             {0.9, kPosition[0], kPosition[1], kPosition[2], kYaw, kOrigin[0], kOrigin[1], kOrigin[2]}),
              kOK)
        << Messages();
    ASSERT_EQ(fmu_->GetInteger(Vr("noise.seed"), version_ == 2 ? "Integer" : "Int32", seed), kOK);
    EXPECT_EQ(seed, 2026);
    ASSERT_EQ(fmu_->EnterInitialization(0.0), kOK) << Messages();
    ASSERT_EQ(fmu_->ExitInitialization(), kOK) << Messages();
    HostRecords noisy;
    MatchLibrary(tools.Plant, 3000, noisy);
    // Closed ahead of the failure check, so that the library is released on either path. The
    // records in `noisy` are the test's own and stay valid; the entry points in `tools` are not
    // used again.
    dlclose(handle);
    if (HasFatalFailure()) return;

    // The same run with the compiled-in noise: other sensor values, the same truth.
    HostLibrary host;
    StartHost(host);
    HostRecords plain;
    for (int step = 0, k = 0; step < 3000; ++k) {  // the inputs of MatchLibrary's communication steps
        const Inputs in = DriveInputs(step * 0.001);
        // The bound is cut at 3000 like the communication steps of MatchLibrary. With another
        // split, the inputs would change at other times and the two runs could no longer have the
        // same truth.
        for (int i = 0; i < std::min(StepsOfCommunicationStep(k), 3000 - step); ++i) {
            host.commands(in.commands);
            host.terrain(in.terrain);
            host.data(in.data);
            host.step();
        }
        // Advances by the full pattern value even when the inner loop ran fewer steps. The last
        // round starts at 2992, runs 3000 - 2992 = 8 steps and leaves the count at 3002, which
        // ends the loop just as well.
        step += StepsOfCommunicationStep(k);
    }
    host.sensors(&plain.s);
    host.gps(&plain.g);
    host.display(&plain.d);
    // Different noise must show in the sensor and GPS records, while the display record has to be
    // identical byte for byte. The last comparison also shows that the noise does not reach the
    // motion: if it did, the positions would have parted within the 3000 steps.
    EXPECT_NE(std::memcmp(&plain.s, &noisy.s, sizeof plain.s), 0);
    EXPECT_NE(std::memcmp(&plain.g, &noisy.g, sizeof plain.g), 0);
    EXPECT_EQ(std::memcmp(&plain.d, &noisy.d, sizeof plain.d), 0);
}

// The noise parameters' ranges, and the integer outputs, which are not settable.
TEST_P(FmuArchive, NoiseParametersOutsideTheirRangesAreRefused) {
    // Each case gets the fixture as an argument, so its lambda needs no capture to reach the FMU
    // and the name lookup. The expected texts contain the value references 107, 108 and 404;
    // renumbering the variable table means changing them here too.
    const struct {
        const char* what;
        std::function<int(FmuArchive&)> call;
        const char* logged;
    } cases[] = {
        {"a negative seed", [](FmuArchive& f) { return f.fmu_->SetInteger(f.Vr("noise.seed"), -1); },
         "noise.seed (value reference 107) cannot be set to -1: outside 0 to 2147483647; nothing set"},
        {"a level above 10", [](FmuArchive& f) { return f.fmu_->SetReals({f.Vr("noise.level")}, {10.5}); },
         "noise.level (value reference 108) cannot be set to 10.5: outside 0 to 10; nothing set"},
        {"a negative level", [](FmuArchive& f) { return f.fmu_->SetReals({f.Vr("noise.level")}, {-0.1}); },
         "outside 0 to 10"},
        {"an integer output", [](FmuArchive& f) { return f.fmu_->SetInteger(f.Vr("gps.latitude_e7"), 1); },
         "gps.latitude_e7 (value reference 404) is an output and cannot be set"},
        {"a real through the integer setter",
         [](FmuArchive& f) { return f.fmu_->SetInteger(f.Vr("noise.level"), 1); }, "value reference 108 (noise.level) is of type Float64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new instance for each case, because a refused call leaves the instance in the error
        // state and the next case would then fail for that reason. Freeing it at the end of the
        // loop body is needed as well, since a process may hold one instance at a time.
        ASSERT_TRUE(fmu_->Instantiate("plant", md_.Token)) << Messages();
        fmu_->Log.clear();
        EXPECT_EQ(c.call(*this), kError);
        EXPECT_TRUE(fmu_->LogContains(c.logged)) << Messages();
        fmu_->Free();
    }
    // Parameters are fixed once stepping.
    Start();
    // The value 1 lies within the range, so the refusal can come only from the state of the
    // instance, and the logged text confirms that.
    EXPECT_EQ(fmu_->SetInteger(Vr("noise.seed"), 1), kError);
    EXPECT_TRUE(fmu_->LogContains("noise.seed (value reference 107) is a parameter and cannot be set")) << Messages();
}

TEST_P(FmuArchive, RestoredStatesContinueIdentically) {
    Start();
    Drive(0, 5000);
    void* saved = nullptr;
    // The state is taken at 5 s and serialised at once, before the run goes on, so the handle and
    // the bytes describe the same moment.
    ASSERT_EQ(fmu_->GetState(&saved), kOK) << Messages();
    std::vector<uint8_t> bytes;
    ASSERT_EQ(fmu_->Serialize(saved, bytes), kOK) << Messages();
    const std::vector<std::vector<uint64_t>> first = Drive(5000, 10000);

    // Restoring takes the time back too, to 5000 * 0.001 = 5.0. Without that, the first DoStep of
    // the repeated drive would be refused as starting from the wrong communication point.
    ASSERT_EQ(fmu_->SetState(saved), kOK) << Messages();
    EXPECT_EQ(Time(), 5.0);
    EXPECT_EQ(Drive(5000, 10000), first);

    void* restored = nullptr;
    // Builds a second state from the bytes alone. The FMU stands at 10 s by now, so the repeated
    // trace can match only if the bytes hold all that the continuation depends on.
    ASSERT_EQ(fmu_->Deserialize(bytes, &restored), kOK) << Messages();
    ASSERT_EQ(fmu_->SetState(restored), kOK) << Messages();
    EXPECT_EQ(Drive(5000, 10000), first);

    // Overwriting a saved state in place, and freeing both.
    ASSERT_EQ(fmu_->GetState(&saved), kOK);
    // Freeing also sets the caller's pointer to null, as the next check requires, so a stale
    // handle is not left behind.
    EXPECT_EQ(fmu_->FreeState(&saved), kOK);
    EXPECT_EQ(saved, nullptr);
    EXPECT_EQ(fmu_->FreeState(&restored), kOK);
}

TEST_P(FmuArchive, DamagedOrForeignSerialisedStatesAreRefused) {
    Start();
    Drive(0, 100);
    void* saved = nullptr;
    ASSERT_EQ(fmu_->GetState(&saved), kOK);
    std::vector<uint8_t> good;
    ASSERT_EQ(fmu_->Serialize(saved, good), kOK);
    // Kept to show at the end that none of the many refused attempts left a trace in the instance.
    const std::vector<uint64_t> before = Outputs();

    // Takes the bytes by value, so a caller's buffer is not touched. Status and log are read
    // before the good state is restored, so that the restore cannot affect them. It yields true
    // only when the call failed, left the pointer null and gave the expected reason.
    auto refused = [&](std::vector<uint8_t> bytes, const char* reason) {
        fmu_->Log.clear();
        void* state = nullptr;
        const int status = fmu_->Deserialize(bytes, &state);
        const bool logged = fmu_->LogContains(reason);
        // After the error, a restore of the good state brings the instance back.
        EXPECT_EQ(fmu_->SetState(saved), kOK);
        return status == kError && state == nullptr && logged;
    };
    // Every truncation, down to nothing (run under AddressSanitizer: no read
    // past the end of any of them).
    for (size_t size = 0; size < good.size(); ++size) {
        // The vector is allocated at exactly the cut size, so a read beyond it leaves the
        // allocation, which is what AddressSanitizer detects.
        const std::vector<uint8_t> truncated(good.begin(), good.begin() + static_cast<long>(size));
        ASSERT_TRUE(refused(truncated, "refused")) << size << " bytes" << Messages();
    }
    std::vector<uint8_t> longer = good;
    longer.push_back(0);
    EXPECT_TRUE(refused(longer, "truncated?")) << Messages();

    std::vector<uint8_t> damaged = good;
    // Flipping one bit is certain to change the byte, whatever its value, while the length stays
    // right. The damage has to be found from the content.
    damaged[good.size() / 2] ^= 0x10;
    EXPECT_TRUE(refused(damaged, "damaged")) << Messages();

    std::vector<uint8_t> other_version = good;
    other_version[16] = '9';  // the version text in the header
    EXPECT_TRUE(refused(other_version, "another version")) << Messages();

    std::vector<uint8_t> other_fmi = good;
    // Swaps 2 and 3, so the bytes claim to come from the other FMI version of the same model and
    // not from an unknown one.
    other_fmi[12] = static_cast<uint8_t>(version_ == 2 ? 3 : 2);  // the FMI version in the header
    EXPECT_TRUE(refused(other_fmi, "for FMI")) << Messages();

    // As long as a real state, so the length gives no hint and the refusal must rest on the
    // content.
    std::vector<uint8_t> foreign(good.size(), 0x5a);
    EXPECT_TRUE(refused(foreign, "not a serialised state")) << Messages();

    EXPECT_EQ(Outputs(), before);
}

TEST_P(FmuArchive, ResetStartsTheSameRunAgain) {
    Start();
    const std::vector<std::vector<uint64_t>> first = Drive(0, 2000);
    ASSERT_EQ(fmu_->Reset(), kOK) << Messages();
    std::vector<double> parameter;
    // After a reset the parameters are back at the start values of the XML, not at those of the
    // last run, which is why they are all set again below.
    ASSERT_EQ(fmu_->GetReals({Vr("initial.north"), Vr("origin.altitude")}, parameter), kOK);
    EXPECT_EQ(parameter, (std::vector<double>{md_.Find("initial.north")->Start, md_.Find("origin.altitude")->Start}));
    ASSERT_EQ(fmu_->SetReals({Vr("initial.north"), Vr("initial.east"), Vr("initial.down"), Vr("initial.yaw_rad"),
                              Vr("origin.latitude"), Vr("origin.longitude"), Vr("origin.altitude")},
                             {kPosition[0], kPosition[1], kPosition[2], kYaw, kOrigin[0], kOrigin[1], kOrigin[2]}),
              kOK);
    ASSERT_EQ(fmu_->EnterInitialization(0.0), kOK) << Messages();
    ASSERT_EQ(fmu_->ExitInitialization(), kOK) << Messages();
    // Equality with the first trace, sensor noise included, means that the noise sequences also
    // start over and nothing of the first run carries on.
    EXPECT_EQ(Drive(0, 2000), first);
}

// A NaN or an infinity set on an input or a parameter would leave the model's
// state non-finite until the next reset: the set call fails (an illegal
// argument), logs why, and sets none of its values; a reset recovers the
// instance, which then runs as a fresh one.
TEST_P(FmuArchive, NonFiniteValuesAreRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    Start();
    const std::vector<std::vector<uint64_t>> first = Drive(0, 200);
    const struct {
        const char* what;
        // Parameters can be set only before stepping, so for the parameter case the initialisation
        // is left out; otherwise the call would be refused for the wrong reason.
        bool before_initialisation;
        std::vector<std::string> names;
        std::vector<double> values;
        const char* logged;
    } cases[] = {
        {"a NaN command", false, {"command[1]", "command[2]"}, {0.5, nan}, "command[2] (value reference"},
        {"an infinite terrain height", false, {"terrain_height"}, {-inf}, "cannot be set to -inf"},
        {"a NaN data value", false, {"data[1]", "command[1]"}, {nan, 0.2}, "data[1] (value reference"},
        {"a NaN parameter", true, {"initial.north", "initial.yaw_rad"}, {1.0, nan}, "initial.yaw_rad"},
    };
    // After a reset: the same parameters, initialised.
    const auto initialise = [this] {
        // The reset has dropped the parameters, so they are set again in full; the final
        // comparison with the first trace needs the same pose and origin.
        ASSERT_EQ(fmu_->SetReals({Vr("initial.north"), Vr("initial.east"), Vr("initial.down"), Vr("initial.yaw_rad"),
                                  Vr("origin.latitude"), Vr("origin.longitude"), Vr("origin.altitude")},
                                 {kPosition[0], kPosition[1], kPosition[2], kYaw, kOrigin[0], kOrigin[1],
                                  kOrigin[2]}),
                  kOK);
        ASSERT_EQ(fmu_->EnterInitialization(0.0), kOK) << Messages();
        ASSERT_EQ(fmu_->ExitInitialization(), kOK) << Messages();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Also clears the error state in which the previous case left the instance.
        ASSERT_EQ(fmu_->Reset(), kOK) << Messages();
        if (!c.before_initialisation) initialise();
        std::vector<uint32_t> vr;
        for (const std::string& name : c.names) vr.push_back(Vr(name));
        std::vector<double> before, after;
        ASSERT_EQ(fmu_->GetReals(vr, before), kOK);
        fmu_->Log.clear();
        EXPECT_EQ(fmu_->SetReals(vr, c.values), kError);
        EXPECT_TRUE(fmu_->LogContains(c.logged)) << Messages();
        EXPECT_TRUE(fmu_->LogContains("not a finite number; nothing set")) << Messages();
        ASSERT_EQ(fmu_->GetReals(vr, after), kOK);
        EXPECT_EQ(after, before) << "a refused call set some of its values";
        // In the error state: nothing steps until the reset.
        EXPECT_EQ(fmu_->DoStep(0.0, 0.001), kError);
    }
    // The last case ended in the error state, so one more reset is needed before the instance can
    // run again.
    ASSERT_EQ(fmu_->Reset(), kOK) << Messages();
    initialise();
    EXPECT_EQ(Drive(0, 200), first);
}

// DoStep with h a whole number of 1 ms model steps (to 1e-9 relative) steps
// that many; any other h is an error and steps nothing.
TEST_P(FmuArchive, CommunicationStepSizes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double h;
        int status;
        double time_after;
    } cases[] = {
        {0.001, kOK, 0.001},
        {0.005, kOK, 0.005},
        {1.0, kOK, 1.0},
        {0.001 * (1 + 1e-12), kOK, 0.001},
        {0.003 * (1 - 5e-10), kOK, 0.003},
        {0.001 * (1 + 1e-7), kError, 0.0},
        {0.0015, kError, 0.0},
        {0.0004, kError, 0.0},
        {0.0, kError, 0.0},
        {-0.001, kError, 0.0},
        {nan, kError, 0.0},
        {inf, kError, 0.0},
        {1e300, kError, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("h = " + std::to_string(c.h));
        Start(false);
        fmu_->Log.clear();
        EXPECT_EQ(fmu_->DoStep(0.0, c.h), c.status) << Messages();
        EXPECT_EQ(Time(), c.time_after);
        // The FMU's time and the model's own clock are checked separately: a refused step must
        // move neither, and an accepted one must move both by the same amount.
        std::vector<double> model_time;
        ASSERT_EQ(fmu_->GetReals({Vr("display.time")}, model_time), kOK);
        EXPECT_EQ(model_time[0], c.time_after);
        // Both sides are bools, so this checks two things: an error is explained by this message,
        // and a successful step does not log it.
        EXPECT_EQ(c.status == kError, fmu_->LogContains("nothing stepped")) << Messages();
        fmu_->Free();
    }
}

// How far the loop takes an instance before it makes the call of a case. Nothing leaves the
// process without one; Freed frees it behind the importer's back, so that the old handle is still
// passed on.
enum class Before { Nothing, Instantiated, Initialising, Stepping, Freed };

TEST_P(FmuArchive, CallsOutOfOrderOrWithBadArgumentsAreRefused) {
    const uint32_t unknown = 9999;
    const uint32_t output = Vr("display.position_north");
    // A case is an arrangement, one call and the text it must log. std::function is needed because
    // some of the lambdas capture the two references above, which a plain function pointer could
    // not hold.
    const struct Case {
        const char* what;
        int only_version;  // 0: both
        Before before;
        std::function<int(FmuArchive&)> call;
        const char* logged;  // nullptr: no logger known
    } cases[] = {
        {"DoStep before the initialisation", 0, Before::Instantiated,
         [](FmuArchive& f) { return f.fmu_->DoStep(0.0, 0.001); }, "not allowed while the instance is instantiated"},
        {"ExitInitialization without EnterInitialization", 0, Before::Instantiated,
         [](FmuArchive& f) { return f.fmu_->ExitInitialization(); }, "not allowed"},
        {"Terminate before the initialisation", 0, Before::Instantiated,
         [](FmuArchive& f) { return f.fmu_->Terminate(); }, "not allowed"},
        {"EnterInitialization twice", 0, Before::Initialising,
         [](FmuArchive& f) { return f.fmu_->EnterInitialization(0.0); }, "not allowed"},
        {"DoStep in initialisation mode", 0, Before::Initialising,
         [](FmuArchive& f) { return f.fmu_->DoStep(0.0, 0.001); }, "not allowed"},
        {"DoStep from the wrong communication point", 0, Before::Stepping,
         [](FmuArchive& f) { return f.fmu_->DoStep(0.5, 0.001); }, "is not the FMU's time"},
        {"DoStep past the stop time", 0, Before::Nothing,
         [](FmuArchive& f) {
             // Makes its own instance, since the common set-up passes no stop time. The first step
             // of 0.002 ends exactly on the stop time; the next would end at 0.003. The earlier
             // results are not returned, so the case is judged by the last call.
             f.fmu_->Instantiate("plant", f.md_.Token);
             f.fmu_->EnterInitialization(0.0, true, 0.002);
             f.fmu_->ExitInitialization();
             f.fmu_->DoStep(0.0, 0.002);
             return f.fmu_->DoStep(0.002, 0.001);
         },
         "after the stop time"},
        {"Get of an unknown value reference", 0, Before::Stepping,
         [&](FmuArchive& f) {
             std::vector<double> v;
             // A known reference comes first, so the unknown one must be found although the call
             // begins well.
             return f.fmu_->GetReals({output, unknown}, v);
         },
         "unknown value reference 9999"},
        {"Set of an unknown value reference", 0, Before::Stepping,
         [&](FmuArchive& f) { return f.fmu_->SetReals({unknown}, {1.0}); }, "unknown value reference 9999"},
        {"Set of an output", 0, Before::Stepping,
         [&](FmuArchive& f) { return f.fmu_->SetReals({output}, {1.0}); }, "is an output"},
        {"Set of the time", 0, Before::Stepping,
         [](FmuArchive& f) { return f.fmu_->SetReals({f.Vr("time")}, {1.0}); }, "independent variable"},
        {"Set of a parameter after the initialisation", 0, Before::Stepping,
         [](FmuArchive& f) { return f.fmu_->SetReals({f.Vr("initial.north")}, {1.0}); }, "is a parameter"},
        {"Get of an integer output as a float", 0, Before::Stepping,
         [](FmuArchive& f) {
             std::vector<double> v;
             return f.fmu_->GetReals({f.Vr("gps.fix_type")}, v);
         },
         "integer variable"},
        {"Get of a float output as an integer", 0, Before::Stepping,
         [&](FmuArchive& f) {
             int64_t v;
             return f.fmu_->GetInteger(output, f.version_ == 2 ? "Integer" : "UInt8", v);
         },
         "is of type Float64"},
        {"FMI 2 GetReal with a null value reference array", 2, Before::Stepping,
         [](FmuArchive& f) {
             double v[2];
             // The importer's wrappers take vectors, which cannot express a null array with a
             // count of 2, so this case and the other null cases call the function table directly.
             return static_cast<int>(Fmi2Of(*f.fmu_).fmi2GetReal(f.fmu_->Handle(), nullptr, 2, v));
         },
         "null"},
        {"FMI 2 SetReal with a null value array", 2, Before::Stepping,
         [&](FmuArchive& f) {
             const fmi2ValueReference vr[1] = {1};
             return static_cast<int>(Fmi2Of(*f.fmu_).fmi2SetReal(f.fmu_->Handle(), vr, 1, nullptr));
         },
         "null"},
        {"FMI 2 GetInteger with a null value array", 2, Before::Stepping,
         [](FmuArchive& f) {
             const fmi2ValueReference vr[1] = {f.Vr("gps.fix_type")};
             return static_cast<int>(Fmi2Of(*f.fmu_).fmi2GetInteger(f.fmu_->Handle(), vr, 1, nullptr));
         },
         "null"},
        {"FMI 3 GetFloat64 with a null value array", 3, Before::Stepping,
         [&](FmuArchive& f) {
             const fmi3ValueReference vr[1] = {output};
             return static_cast<int>(Fmi3Of(*f.fmu_).fmi3GetFloat64(f.fmu_->Handle(), vr, 1, nullptr, 1));
         },
         "null"},
        {"FMI 3 GetUInt16 with a null value reference array", 3, Before::Stepping,
         [](FmuArchive& f) {
             fmi3UInt16 v[3];
             return static_cast<int>(Fmi3Of(*f.fmu_).fmi3GetUInt16(f.fmu_->Handle(), nullptr, 3, v, 3));
         },
         "null"},
        {"FMI 3 GetFloat64 with nValues unlike nValueReferences", 3, Before::Stepping,
         [&](FmuArchive& f) {
             const fmi3ValueReference vr[1] = {output};
             double v[2];
             // Each variable is a scalar, so one reference needs one value; the array holds two,
             // and the mismatch is in the count alone.
             return static_cast<int>(Fmi3Of(*f.fmu_).fmi3GetFloat64(f.fmu_->Handle(), vr, 1, v, 2));
         },
         "values for 1 value references"},
        {"FMI 3 event mode", 3, Before::Stepping,
         [](FmuArchive& f) { return static_cast<int>(Fmi3Of(*f.fmu_).fmi3EnterEventMode(f.fmu_->Handle())); },
         "not supported"},
        {"SetFMUState with a pointer that is no state", 0, Before::Stepping,
         [](FmuArchive& f) {
             // A readable address, but one that GetState never handed out.
             double not_a_state[4] = {};
             return f.fmu_->SetState(not_a_state);
         },
         "not a live state"},
        {"a call on a freed instance", 0, Before::Freed,
         [](FmuArchive& f) { return f.fmu_->DoStep(0.0, 0.001); }, "the instance was freed"},
        {"Get on a freed instance", 0, Before::Freed,
         [](FmuArchive& f) {
             std::vector<double> v;
             return f.fmu_->GetReals({f.Vr("time")}, v);
         },
         "the instance was freed"},
        {"Get before any instantiation (null instance)", 0, Before::Nothing,
         [](FmuArchive& f) {
             std::vector<double> v;
             // Without an instance there is no logger to call, so the error status is the whole
             // answer.
             return f.fmu_->GetReals({f.Vr("time")}, v);
         },
         nullptr},
    };
    for (const Case& c : cases) {
        if (c.only_version != 0 && c.only_version != version_) continue;
        SCOPED_TRACE(c.what);
        fmu_->Log.clear();
        if (c.before != Before::Nothing) {
            ASSERT_TRUE(fmu_->Instantiate("plant", md_.Token)) << Messages();
            // Each stage builds on the one before: Stepping passes through the initialisation as
            // well. It also makes one step, so the FMU's time is 0.001 when the case makes its
            // call.
            if (c.before == Before::Initialising || c.before == Before::Stepping) {
                ASSERT_EQ(fmu_->EnterInitialization(0.0), kOK);
            }
            if (c.before == Before::Stepping) {
                ASSERT_EQ(fmu_->ExitInitialization(), kOK);
                ASSERT_EQ(fmu_->DoStep(0.0, 0.001), kOK);
            }
            if (c.before == Before::Freed) {
                // Free through the raw function, so that the importer keeps the handle.
                void* handle = fmu_->Handle();
                if (version_ == 2) Fmi2Of(*fmu_).fmi2FreeInstance(handle);
                if (version_ == 3) Fmi3Of(*fmu_).fmi3FreeInstance(handle);
            }
        }
        // All cases must give the same status, so the logged text is what shows that a call was
        // refused for the intended reason and not for another.
        EXPECT_EQ(c.call(*this), kError);
        if (c.logged != nullptr) {
            EXPECT_TRUE(fmu_->LogContains(c.logged)) << "expected \"" << c.logged << "\"" << Messages();
        }
        if (c.before == Before::Freed) {
            // Already freed: a second free is ignored, and a new instance can be made.
            fmu_->Free();
            ASSERT_TRUE(fmu_->Instantiate("plant", md_.Token)) << Messages();
        }
        // Leaves the process without an instance, as the next case may have to make one.
        fmu_->Free();
    }
}

TEST_P(FmuArchive, OneInstancePerProcess) {
    ASSERT_TRUE(fmu_->Instantiate("first", md_.Token));
    // Kept for the comparison of addresses below; it is not passed to any call after the instance
    // is freed.
    void* first = fmu_->Handle();
    std::vector<std::string> missing;
    // A second importer object over the same loaded library.
    std::unique_ptr<Fmu> second = LoadFmu(version_, contents_.Directory, md_.ModelIdentifier, missing);
    ASSERT_TRUE(missing.empty());
    EXPECT_FALSE(second->Instantiate("second", md_.Token));
    EXPECT_TRUE(second->LogContains("only once per process")) << ::testing::PrintToString(second->Log.size());
    // Refused too: a token from another FMU, a blank name.
    fmu_->Free();
    EXPECT_FALSE(second->Instantiate("second", "{00000000-0000-0000-0000-000000000000}"));
    EXPECT_TRUE(second->LogContains("token does not match"));
    EXPECT_FALSE(second->Instantiate("  ", md_.Token));
    EXPECT_TRUE(second->LogContains("name is missing or blank"));
    // Free, then instantiate again: the same one instance.
    EXPECT_TRUE(second->Instantiate("second", md_.Token));
    // The same address again: the library hands out one instance and reuses it, also when a
    // different importer object asks.
    EXPECT_EQ(second->Handle(), first);

    // A second extracted copy is a library of its own, with its own model:
    // both instances live at once and step independently.
    const ArchiveContents copy = Unpack(version_ == 2 ? UGV_FMU_ARCHIVE_FMI2 : UGV_FMU_ARCHIVE_FMI3);
    std::unique_ptr<Fmu> other = LoadFmu(version_, copy.Directory, md_.ModelIdentifier, missing);
    ASSERT_TRUE(missing.empty());
    ASSERT_TRUE(other->Instantiate("other", md_.Token));
    for (Fmu* f : {second.get(), other.get()}) {
        ASSERT_EQ(f->EnterInitialization(0.0), kOK);
        ASSERT_EQ(f->ExitInitialization(), kOK);
    }
    // Ten model steps in one and three in the other. If the two libraries shared a model, the
    // clocks could not read 0.010 and 0.003 afterwards.
    ASSERT_EQ(second->DoStep(0.0, 0.010), kOK);
    ASSERT_EQ(other->DoStep(0.0, 0.003), kOK);
    std::vector<double> t_second, t_other;
    ASSERT_EQ(second->GetReals({Vr("display.time")}, t_second), kOK);
    ASSERT_EQ(other->GetReals({Vr("display.time")}, t_other), kOK);
    EXPECT_EQ(t_second[0], 0.010);
    EXPECT_EQ(t_other[0], 0.003);
    // Destroyed before its directory is removed, in the same order as in TearDown.
    other.reset();
    fs::remove_all(copy.Directory);
}

// FMI 3 calls the logger only while logging is on; FMI 2 passes errors on
// whatever loggingOn says.
TEST_P(FmuArchive, LoggingSwitch) {
    // The third argument turns logging off at instantiation; the calls elsewhere leave it at its
    // default.
    ASSERT_TRUE(fmu_->Instantiate("quiet", md_.Token, false));
    std::vector<double> v;
    EXPECT_EQ(fmu_->GetReals({9999}, v), kError);
    EXPECT_EQ(fmu_->Log.empty(), version_ == 3) << Messages();
    // The failed get has left the instance in the error state, so it is reset before logging is
    // switched on.
    ASSERT_EQ(fmu_->Reset(), kOK);
    ASSERT_EQ(fmu_->SetDebugLogging(true), kOK);
    // For FMI 2 the log already holds this message from the first attempt. Without clearing it,
    // the check below would pass even if nothing were logged now.
    fmu_->Log.clear();
    EXPECT_EQ(fmu_->GetReals({9999}, v), kError);
    EXPECT_TRUE(fmu_->LogContains("unknown value reference 9999")) << Messages();
}

// Runs each test twice, for FMI 2 and FMI 3; the generator gives the instances the suffixes FMI2
// and FMI3, so a failure names the version.
INSTANTIATE_TEST_SUITE_P(Fmi, FmuArchive, ::testing::Values(2, 3),
                         [](const ::testing::TestParamInfo<int>& param) { return "FMI" + std::to_string(param.param); });

}  // namespace
}  // namespace ugv::fmu_test
