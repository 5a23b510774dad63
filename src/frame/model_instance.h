// The one model instance: parameters, host inputs, output records, signals, work
// data, continuous states and the timing block, in this order. Each stage owns
// its blocks; they are declared beside the stage's computation.
#pragma once

#include "dynamics/actuators.h"
#include "dynamics/attitude.h"
#include "dynamics/ground_contact.h"
#include "dynamics/rigid_body.h"
#include "environment/atmosphere.h"
#include "environment/flat_earth.h"
#include "environment/gravity.h"
#include "environment/magnetic_field.h"
#include "frame/continuous_states.h"
#include "frame/timing.h"
#include "sensors/display_record.h"
#include "sensors/gps.h"
#include "sensors/inertial_sensors.h"
#include "sensors/noise.h"
#include "sensors/sensor_record.h"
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

// The instance, constructed at library load with the default parameters and
// every other byte zero.
extern ModelInstance TheModel;

// Brings everything but the parameters back to the initial state.
void ResetModel(ModelInstance& m);

}  // namespace ugv
