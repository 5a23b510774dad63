#include "host/host_contract.h"

#include <cstdint>
#include <cstring>

#include "instance/model_instance.h"

namespace ugv {

namespace {

// Sign-bit flip: 50.0 becomes -50.0, 0.0 becomes -0.0, NaN keeps its payload.
double FlipSign(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    bits ^= uint64_t{1} << 63;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace

void SetInitialPose(ModelInstance& m, const double position[3], const double angles[3]) {
    for (int i = 0; i < 3; ++i) {
        m.Parameters.RigidBody.InitialPosition[i] = position[i];
    }
    m.Parameters.Attitude.InitialEulerAngles[2] = angles[2];
}

void SetGeodeticOrigin(ModelInstance& m, const double origin[3]) {
    GeodeticOrigin& o = m.Parameters.Origin;
    o.GpsOriginLatitude = origin[0];
    o.GpsOriginLongitude = origin[1];
    o.GpsOriginAltitudeNegated = FlipSign(origin[2]);
}

void DefaultInitialPose(double position[3], double& yaw) {
    static const ModelParameters defaults{};
    for (int i = 0; i < 3; ++i) {
        position[i] = defaults.RigidBody.InitialPosition[i];
    }
    yaw = defaults.Attitude.InitialEulerAngles[2];
}

void DefaultGeodeticOrigin(double origin[3]) {
    static const ModelParameters defaults{};
    origin[0] = defaults.Origin.GpsOriginLatitude;
    origin[1] = defaults.Origin.GpsOriginLongitude;
    origin[2] = FlipSign(defaults.Origin.GpsOriginAltitudeNegated);
}

void CopyInitialInputs(const ModelInstance& m, double destination[16]) {
    for (int i = 0; i < UGV_INITIAL_INPUT_COUNT; ++i) {
        destination[i] = m.Parameters.Actuators.InitialInputs[i];
    }
}

void WriteCommands(ModelInstance& m, const double commands[16]) {
    for (int i = 0; i < UGV_PWM_INPUT_COUNT; ++i) {
        m.Inputs.PwmInputs[i] = commands[i];
    }
}

void WriteTerrainHeight(ModelInstance& m, double height) { m.Inputs.TerrainHeight = height; }

void WriteCopterData(ModelInstance& m, const double data[32]) {
    for (int i = 0; i < UGV_COPTER_DATA_COUNT; ++i) {
        m.Inputs.CopterData[i] = data[i];
    }
}

void CopySensorRecord(const ModelInstance& m, void* destination) {
    std::memcpy(destination, &m.Records.Sensor, sizeof(SensorRecord));
}

void CopyGpsRecord(const ModelInstance& m, void* destination) {
    std::memcpy(destination, &m.Records.Gps, sizeof(GpsRecord));
}

void CopyDisplayRecord(const ModelInstance& m, void* destination) {
    std::memcpy(destination, &m.Records.Display, sizeof(DisplayRecord));
}

}  // namespace ugv
