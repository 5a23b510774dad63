/*
 * noise_host.c - a host of the tools' library that varies the sensor noise.
 *
 * Loads libugv_plant_tools.so, resolves the thirteen entry points and the
 * noise settings by name, and for each run seed derives the twenty channel
 * seeds, sets them (and the noise level) before the reset, drives straight
 * ahead for ten seconds and prints the mean GPS altitude error. Run seed 0
 * is the compiled-in noise, the host library's records.
 *
 *   noise_host [LIBRARY] [LEVEL] [RUN_SEED...]   (default: level 0.4, run seeds 0 1 2)
 */
#include <dlfcn.h>
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "ugv_plant_tools.h"

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "libugv_plant_tools.so";
    const double level = argc > 2 ? strtod(argv[2], NULL) : 0.4;
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "noise_host: cannot load %s: %s\n", path, dlerror());
        return 1;
    }
    UgvPlantToolsEntryPoints tools;
    const char *missing[UGV_TOOLS_ENTRY_POINT_COUNT];
    const int missing_count = UgvResolveToolsEntryPoints(&tools, dlsym, library, missing);
    for (int i = 0; i < missing_count; ++i) {
        fprintf(stderr, "noise_host: %s does not export %s\n", path, missing[i]);
    }
    if (missing_count > 0) {
        return 1;
    }
    if (tools.SetNoiseLevel(level) != 0) {
        fprintf(stderr, "noise_host: level %g is outside %g to %g\n", level, UGV_NOISE_LEVEL_MIN,
                UGV_NOISE_LEVEL_MAX);
        return 1;
    }

    tools.Plant.CreatModel();
    /* The run seeds of the command line, else 0, 1 and 2. */
    const int runs = argc > 3 ? argc - 3 : 3;
    for (int run = 0; run < runs; ++run) {
        const uint64_t run_seed = argc > 3 ? strtoull(argv[3 + run], NULL, 10) : (uint64_t)run;
        double seeds[UGV_NOISE_CHANNEL_COUNT];
        tools.DeriveNoiseSeeds(run_seed, seeds);
        tools.SetNoiseSeeds(seeds);
        tools.Plant.ReInitModel(); /* the seeds take effect here */

        double commands[UGV_PWM_INPUT_COUNT] = {0.3, 0.3};
        double data[UGV_COPTER_DATA_COUNT] = {1.0};
        GpsRecord gps;
        DisplayRecord display;
        double error_sum = 0.0;
        int fixes = 0;
        for (int k = 1; k <= 10000; ++k) {
            tools.Plant.InputPWMs(commands);
            tools.Plant.InputTerrain(0.0);
            tools.Plant.InCopterData(data);
            tools.Plant.Step();
            if (k % 200 == 0) { /* a new fix every 200 steps */
                tools.Plant.OutputGps(&gps);
                tools.Plant.OutModel3DInfo(&display);
                /* The default origin is 50 m up; down is positive below it. */
                error_sum += fabs(gps.altitude_mm * 1e-3 - (50.0 - display.position_down_m));
                ++fixes;
            }
        }
        printf("run seed %" PRIu64 ": channel seeds %.0f, %.0f, ...; mean GPS altitude error %.4f m\n",
               run_seed, seeds[0], seeds[1], error_sum / fixes);
    }
    dlclose(library);
    return 0;
}
