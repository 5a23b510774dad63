/* The compiled loop of ugv_plant.Model.run: n steps through the entry points
 * of a model library that the caller has loaded and resolved, with the
 * records of every step written straight into the caller's arrays.
 *
 * It is a library of its own, not part of the model library (which exports
 * the thirteen entry points and nothing else), and it knows nothing of the
 * model: it calls what the caller hands it, in the order a host does
 * (DllInputPWMs, DllInputTerrain, DllInCopterData, Dllstep, then the three
 * record copies). */
#include <stddef.h>
#include <stdint.h>

#include "ugv_plant.h"

#if defined(_WIN32)
#define UGV_RUN_EXPORT __declspec(dllexport)
#else
#define UGV_RUN_EXPORT __attribute__((visibility("default")))
#endif

/* Layout version of the arguments below; 2: the whole UgvPlantEntryPoints
 * table of ugv_plant.h (1 was a table of the seven entry points the loop calls). */
UGV_RUN_EXPORT int ugv_plant_run_version(void) { return 2; }

/* Runs `steps` steps. Per-step inputs, each NULL when the model's held value
 * is kept: `commands` steps x 16 doubles, `terrain` steps doubles, `data`
 * steps x 32 doubles, row k written before step k. The records of step k go
 * to sensors + 60 k, gps + 32 k and display + 152 k. */
UGV_RUN_EXPORT void ugv_plant_run_steps(const UgvPlantEntryPoints* entry, int64_t steps,
                                        const double* commands, const double* terrain,
                                        const double* data, unsigned char* sensors,
                                        unsigned char* gps, unsigned char* display) {
    const UgvPlantEntryPoints e = *entry;
    for (int64_t k = 0; k < steps; ++k) {
        if (commands != NULL) {
            e.InputPWMs(commands + k * UGV_PWM_INPUT_COUNT);
        }
        if (terrain != NULL) {
            e.InputTerrain(terrain[k]);
        }
        if (data != NULL) {
            e.InCopterData(data + k * UGV_COPTER_DATA_COUNT);
        }
        e.Step();
        e.OutputSensors(sensors + k * UGV_SENSOR_RECORD_SIZE);
        e.OutputGps(gps + k * UGV_GPS_RECORD_SIZE);
        e.OutModel3DInfo(display + k * UGV_DISPLAY_RECORD_SIZE);
    }
}
