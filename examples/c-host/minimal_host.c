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

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "libugv_plant.so.1";  /* the SONAME: every installation has it */
    const long steps = argc > 2 ? strtol(argv[2], NULL, 10) : 1000;
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "minimal_host: cannot load %s: %s\n", path, dlerror());
        return 1;
    }
    /* The whole entry-point table, by name; dlsym is the lookup. */
    UgvPlantEntryPoints plant;
    const char *missing[UGV_ENTRY_POINT_COUNT];
    const int missing_count = UgvResolveEntryPoints(&plant, dlsym, library, missing);
    for (int i = 0; i < missing_count; ++i) {
        fprintf(stderr, "minimal_host: %s does not export %s\n", path, missing[i]);
    }
    if (missing_count > 0) {
        return 1;
    }

    plant.CreatModel();
    plant.ReInitModel();
    double commands[UGV_PWM_INPUT_COUNT] = {0.3, 0.3};  /* left and right drive */
    double data[UGV_COPTER_DATA_COUNT] = {1.0};          /* commands from DllInputPWMs */
    SensorRecord sensors;
    GpsRecord gps;
    DisplayRecord display;
    printf("%8s %10s %10s %10s %9s %9s %12s %12s\n", "time_s", "north_m", "east_m", "down_m",
           "accel_x", "accel_z", "lat_e7", "lon_e7");
    for (long k = 1; k <= steps; ++k) {
        plant.InputPWMs(commands);
        plant.InputTerrain(0.0);
        plant.InCopterData(data);
        plant.Step();
        plant.OutputSensors(&sensors);
        plant.OutputGps(&gps);
        plant.OutModel3DInfo(&display);
        if (k % (steps / 10 > 0 ? steps / 10 : 1) == 0) {
            printf("%8.3f %10.4f %10.4f %10.4f %9.4f %9.4f %12d %12d\n", display.time_s,
                   display.position_north_m, display.position_east_m, display.position_down_m,
                   sensors.accel_x, sensors.accel_z, gps.latitude_e7, gps.longitude_e7);
        }
    }
    dlclose(library);
    return 0;
}
