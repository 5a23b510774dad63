/*
 * minimal_host.c - the smallest host of the ugv-plant library, in C.
 *
 * Loads the library, resolves the thirteen entry points by name, resets the
 * model, drives straight ahead for one second and prints a few records.
 *
 *   minimal_host [LIBRARY] [STEPS]
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ugv_plant.h"

static void *Resolve(void *library, const char *path, const char *name) {
    void *symbol = dlsym(library, name);
    if (symbol == NULL) {
        fprintf(stderr, "minimal_host: %s does not export %s\n", path, name);
        exit(1);
    }
    return symbol;
}

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "libugv_plant.so.1";  /* the SONAME: every installation has it */
    const long steps = argc > 2 ? strtol(argv[2], NULL, 10) : 1000;
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "minimal_host: cannot load %s: %s\n", path, dlerror());
        return 1;
    }
    /* Function pointers come from dlsym as object pointers (POSIX guarantees the conversion). */
    UgvDllCreatModelFn create;
    UgvDllReInitModelFn reset;
    UgvDllInputPWMsFn input_pwms;
    UgvDllInputTerrainFn input_terrain;
    UgvDllInCopterDataFn input_data;
    UgvDllstepFn step;
    UgvDlloutputSensorsFn output_sensors;
    UgvDlloutputGPSFn output_gps;
    UgvDlloutModel3DInfoFn output_display;
    *(void **)&create = Resolve(library, path, UGV_DLL_CREAT_MODEL_SYMBOL);
    *(void **)&reset = Resolve(library, path, UGV_DLL_RE_INIT_MODEL_SYMBOL);
    *(void **)&input_pwms = Resolve(library, path, UGV_DLL_INPUT_PWMS_SYMBOL);
    *(void **)&input_terrain = Resolve(library, path, UGV_DLL_INPUT_TERRAIN_SYMBOL);
    *(void **)&input_data = Resolve(library, path, UGV_DLL_IN_COPTER_DATA_SYMBOL);
    *(void **)&step = Resolve(library, path, UGV_DLL_STEP_SYMBOL);
    *(void **)&output_sensors = Resolve(library, path, UGV_DLL_OUTPUT_SENSORS_SYMBOL);
    *(void **)&output_gps = Resolve(library, path, UGV_DLL_OUTPUT_GPS_SYMBOL);
    *(void **)&output_display = Resolve(library, path, UGV_DLL_OUT_MODEL_3D_INFO_SYMBOL);

    create();
    reset();
    double commands[UGV_PWM_INPUT_COUNT] = {0.3, 0.3};  /* left and right drive */
    double data[UGV_COPTER_DATA_COUNT] = {1.0};          /* commands from DllInputPWMs */
    SensorRecord sensors;
    GpsRecord gps;
    DisplayRecord display;
    printf("%8s %10s %10s %10s %9s %9s %12s %12s\n", "time_s", "north_m", "east_m", "down_m",
           "accel_x", "accel_z", "lat_e7", "lon_e7");
    for (long k = 1; k <= steps; ++k) {
        input_pwms(commands);
        input_terrain(0.0);
        input_data(data);
        step();
        output_sensors(&sensors);
        output_gps(&gps);
        output_display(&display);
        if (k % (steps / 10 > 0 ? steps / 10 : 1) == 0) {
            printf("%8.3f %10.4f %10.4f %10.4f %9.4f %9.4f %12d %12d\n", display.time_s,
                   display.position_north_m, display.position_east_m, display.position_down_m,
                   sensors.accel_x, sensors.accel_z, gps.latitude_e7, gps.longitude_e7);
        }
    }
    dlclose(library);
    return 0;
}
