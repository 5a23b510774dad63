// The thirteen exported entry points, for code linked with the model objects
// directly (tests, fuzz targets). Hosts load the library and use
// include/ugv_plant.h instead.
#pragma once

#include "host/exported_names.h"
#include "ugv_plant.h"

extern "C" {
void UGV_DLL_CREAT_MODEL_PLACEHOLDER(void);  // exported as "?DllCreatModel@@YAXXZ"
void DllInitPosAngState(const double* position, const double* angles);
void DllInitGpsPos(const double* origin);
void DllGetInitInputs(double* destination);
void DllReInitModel(void);
void DllInputPWMs(const double* commands);
void DllInputTerrain(double height);
void DllInCopterData(const double* data);
void Dllstep(void);
void DlloutputSensors(void* destination);
void DlloutputGPS(void* destination);
void DlloutModel3DInfo(void* destination);
void DllDestroyModel(void);
}

// The table a host resolves by name, filled with the functions linked in.
inline UgvPlantEntryPoints LinkedEntryPoints() {
    return UgvPlantEntryPoints{&UGV_DLL_CREAT_MODEL_PLACEHOLDER, &DllInitPosAngState, &DllInitGpsPos,
                               &DllGetInitInputs, &DllReInitModel, &DllInputPWMs, &DllInputTerrain,
                               &DllInCopterData, &Dllstep, &DlloutputSensors, &DlloutputGPS,
                               &DlloutModel3DInfo, &DllDestroyModel};
}
