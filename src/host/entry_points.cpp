// The thirteen host entry points. They only copy between the host's arrays and
// the model instance (host/host_contract.h), or hand over to the reset and the
// step.
#include "host/entry_points.h"
#include "host/host_contract.h"
#include "instance/model_instance.h"
#include "step/step.h"

#if defined(_WIN32)
// The module definition file (ugv_plant.def) alone decides the DLL's exports:
// a dllexport here would also export the placeholder under its own name.
#define UGV_EXPORT extern "C"
#else
#define UGV_EXPORT extern "C" __attribute__((visibility("default")))
#endif

using ugv::TheModel;

// Exported under the decorated name "?DllCreatModel@@YAXXZ": on ELF by renaming
// this same-length placeholder after linking, on Windows by the module
// definition file.
UGV_EXPORT void UGV_DLL_CREAT_MODEL_PLACEHOLDER(void) {}

UGV_EXPORT void DllInitPosAngState(const double* position, const double* angles) {
    ugv::SetInitialPose(TheModel, position, angles);
}

UGV_EXPORT void DllInitGpsPos(const double* origin) {
    ugv::SetGeodeticOrigin(TheModel, origin);
}

UGV_EXPORT void DllGetInitInputs(double* destination) {
    ugv::CopyInitialInputs(TheModel, destination);
}

UGV_EXPORT void DllReInitModel(void) { ugv::ResetModel(TheModel); }

UGV_EXPORT void DllInputPWMs(const double* commands) {
    ugv::WriteCommands(TheModel, commands);
}

UGV_EXPORT void DllInputTerrain(double height) { ugv::WriteTerrainHeight(TheModel, height); }

UGV_EXPORT void DllInCopterData(const double* data) {
    ugv::WriteCopterData(TheModel, data);
}

UGV_EXPORT void Dllstep(void) { ugv::StepModel(TheModel); }

UGV_EXPORT void DlloutputSensors(void* destination) {
    ugv::CopySensorRecord(TheModel, destination);
}

UGV_EXPORT void DlloutputGPS(void* destination) {
    ugv::CopyGpsRecord(TheModel, destination);
}

UGV_EXPORT void DlloutModel3DInfo(void* destination) {
    ugv::CopyDisplayRecord(TheModel, destination);
}

UGV_EXPORT void DllDestroyModel(void) {}
