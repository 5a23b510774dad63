// The one model instance: parameters, host inputs, output records, signals, work
// data, continuous states and the timing block, in this order. The layout of
// every block is declared in this folder, below the stages that compute them
// (dynamics_blocks.h, sensor_blocks.h) and above the environment models whose
// parameters and caches it holds; the stages include it, it includes no stage.
#pragma once

#include <type_traits>

#include "environment/atmosphere.h"
#include "environment/flat_earth.h"
#include "environment/gravity.h"
#include "environment/magnetic_field.h"
#include "instance/continuous_states.h"
#include "instance/dynamics_blocks.h"
#include "instance/sensor_blocks.h"
#include "instance/timing.h"
#include "ugv_plant.h"

namespace ugv {

// Compiled-in defaults; the model never writes a parameter, only the host
// entry points do.
struct ModelParameters {
    TimingParameters Timing;
    AttitudeParameters Attitude;
    ActuatorParameters Actuators;
    RigidBodyParameters RigidBody;
    GeodeticOrigin Origin;
    FlatEarthParameters TrueFlatEarth;  // true-position conversion
    FlatEarthParameters GpsFlatEarth;   // GPS conversion
    MagneticModelParameters Magnetic;
    AtmosphereParameters AirDataAtmosphere;   // at the true altitude
    AtmosphereParameters BarometerAtmosphere; // at the pressure altitude
    NoiseParameters Noise;
    InertialSensorParameters Inertial;
    SensorRecordParameters SensorOutput;
    GpsParameters Gps;
    DisplayParameters Display;
};

// Written by the host before each step; never changed by the step.
struct ExternalInputs {
    double PwmInputs[16];
    double TerrainHeight;   // m, down coordinate of the ground under the vehicle
    double CopterData[32];
};

// The records are packed byte images; placed on 8-byte boundaries, every field
// of them is naturally aligned in memory.
struct OutputRecords {
    alignas(8) SensorRecord Sensor;
    alignas(8) GpsRecord Gps;
    alignas(8) DisplayRecord Display;
};

// Values computed in a pass and read later in it, or held from the major pass.
struct ModelSignals {
    uint32_t TimestampMicros;
    AttitudeSignals Attitude;
    ActuatorSignals Actuators;
    GroundContactSignals Contact;
    RigidBodySignals RigidBody;
    FlatEarthOriginTerms TrueOriginTerms;
    GeodeticPosition TruePosition;  // TrueLatitude, TrueLongitude, TrueAltitude
    double GravityNed[3];           // m/s^2, north and east always 0
    double MagneticFieldNed[3];     // nT
    double AirDensity;              // kg/m^3
    double StaticPressure;          // Pa
    InertialSensorSignals Inertial;
    SensorRecordSignals SensorOutput;
    GpsSignals Gps;
    DisplaySignals Display;
};

// Caches of the environment evaluations made by the step itself.
struct EnvironmentWork {
    FlatEarthOriginCache TrueOriginTerms;
    GravityCache Gravity;
    AtmosphereCache AirData;
};

struct ModelWorkData {
    AttitudeWork Attitude;
    ActuatorWork Actuators;
    RigidBodyWork RigidBody;
    MagneticModelState Magnetic;
    NoiseWork Noise;
    DisplayWork Display;
    EnvironmentWork Environment;
    SensorRecordWork SensorOutput;
    GpsWork Gps;
};

struct ModelInstance {
    ModelParameters Parameters;
    ExternalInputs Inputs;
    OutputRecords Records;
    ModelSignals Signals;
    ModelWorkData Work;
    ContinuousStates States;
    TimingBlock Timing;
};

// The reset assigns value-initialised blocks and the host copies records as
// bytes: every block must stay plain data.
static_assert(std::is_trivially_copyable_v<ModelInstance> && std::is_standard_layout_v<ModelInstance>,
              "the instance is plain data");
static_assert(alignof(OutputRecords) == 8 && offsetof(OutputRecords, Gps) % 8 == 0 &&
                  offsetof(OutputRecords, Display) % 8 == 0,
              "every record field is naturally aligned in memory");

// The instance, constructed at library load with the default parameters and
// every other byte zero.
extern ModelInstance TheModel;

}  // namespace ugv
