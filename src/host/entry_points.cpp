// The thirteen host entry points. They only copy between the host's arrays and
// the model instance, or hand over to the reset and the step.
#include <cstdint>
#include <cstring>

#include "frame/model_instance.h"
#include "frame/step.h"
#include "host/entry_points.h"

#if defined(_WIN32)
// The module definition file (ugv_plant.def) alone decides the DLL's exports:
// a dllexport here would also export the placeholder under its own name.
#define UGV_EXPORT extern "C"
#else
#define UGV_EXPORT extern "C" __attribute__((visibility("default")))
#endif

using ugv::TheModel;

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

// Exported under the decorated name "?DllCreatModel@@YAXXZ": on ELF by renaming
// this same-length placeholder after linking, on Windows by the module
// definition file.
UGV_EXPORT void UGV_DLL_CREAT_MODEL_PLACEHOLDER(void) {}

UGV_EXPORT void DllInitPosAngState(const double* position, const double* angles) {
    for (int i = 0; i < 3; ++i) {
        TheModel.Parameters.RigidBody.InitialPosition[i] = position[i];
    }
    TheModel.Parameters.Attitude.InitialEulerAngles[2] = angles[2];
}

UGV_EXPORT void DllInitGpsPos(const double* origin) {
    ugv::GeodeticOrigin& o = TheModel.Parameters.Origin;
    o.GpsOriginLatitude = origin[0];
    o.GpsOriginLongitude = origin[1];
    o.GpsOriginAltitudeNegated = FlipSign(origin[2]);
}

UGV_EXPORT void DllGetInitInputs(double* destination) {
    for (int i = 0; i < UGV_INITIAL_INPUT_COUNT; ++i) {
        destination[i] = TheModel.Parameters.Actuators.InitialInputs[i];
    }
}

UGV_EXPORT void DllReInitModel(void) { ugv::ResetModel(TheModel); }

UGV_EXPORT void DllInputPWMs(const double* commands) {
    for (int i = 0; i < UGV_PWM_INPUT_COUNT; ++i) {
        TheModel.Inputs.PwmInputs[i] = commands[i];
    }
}

UGV_EXPORT void DllInputTerrain(double height) { TheModel.Inputs.TerrainHeight = height; }

UGV_EXPORT void DllInCopterData(const double* data) {
    for (int i = 0; i < UGV_COPTER_DATA_COUNT; ++i) {
        TheModel.Inputs.CopterData[i] = data[i];
    }
}

UGV_EXPORT void Dllstep(void) { ugv::StepModel(TheModel); }

UGV_EXPORT void DlloutputSensors(void* destination) {
    std::memcpy(destination, &TheModel.Records.Sensor, sizeof(SensorRecord));
}

UGV_EXPORT void DlloutputGPS(void* destination) {
    std::memcpy(destination, &TheModel.Records.Gps, sizeof(GpsRecord));
}

UGV_EXPORT void DlloutModel3DInfo(void* destination) {
    std::memcpy(destination, &TheModel.Records.Display, sizeof(DisplayRecord));
}

UGV_EXPORT void DllDestroyModel(void) {}
