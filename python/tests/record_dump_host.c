/*
 * record_dump_host.c - a plain C host that plays a scenario read from stdin and
 * writes the raw bytes of the three records after every step, so that the
 * Python binding can be compared with a host that calls the library directly.
 *
 *   record_dump_host LIBRARY OUTPUT < scenario
 *
 * Scenario (whitespace-separated numbers):
 *   north east down yaw                  initial position (m) and yaw (rad)
 *   latitude longitude altitude          geodetic origin (deg, deg, m)
 *   SEGMENTS
 *   then per segment: STEPS terrain commands[16] data[32]
 *
 * Output: for every step the 60-byte sensor record, the 32-byte GPS record and
 * the 152-byte display record, back to back.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "ugv_plant.h"

static void ReadDoubles(double *values, int count) {
    for (int i = 0; i < count; ++i) {
        if (scanf("%lf", &values[i]) != 1) {
            fprintf(stderr, "record_dump_host: scenario ends early\n");
            exit(2);
        }
    }
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: record_dump_host LIBRARY OUTPUT < scenario\n");
        return 2;
    }
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "record_dump_host: %s\n", dlerror());
        return 2;
    }
    UgvPlantEntryPoints plant;
    const char *missing[UGV_ENTRY_POINT_COUNT];
    const int missing_count = UgvResolveEntryPoints(&plant, dlsym, library, missing);
    if (missing_count > 0) {
        fprintf(stderr, "record_dump_host: missing %s\n", missing[0]);
        return 2;
    }

    FILE *out = fopen(argv[2], "wb");
    if (out == NULL) {
        perror(argv[2]);
        return 2;
    }

    double position[3];
    double angles[3] = {0.0, 0.0, 0.0};
    double origin[3];
    double initial_inputs[UGV_INITIAL_INPUT_COUNT];
    ReadDoubles(position, 3);
    ReadDoubles(&angles[2], 1);
    ReadDoubles(origin, 3);
    plant.CreatModel();
    plant.InitPosAngState(position, angles);
    plant.InitGpsPos(origin);
    plant.GetInitInputs(initial_inputs);
    plant.ReInitModel();

    long segments = 0;
    if (scanf("%ld", &segments) != 1) {
        fprintf(stderr, "record_dump_host: no segment count\n");
        return 2;
    }
    for (long s = 0; s < segments; ++s) {
        long steps = 0;
        double terrain;
        double commands[UGV_PWM_INPUT_COUNT];
        double data[UGV_COPTER_DATA_COUNT];
        if (scanf("%ld", &steps) != 1) {
            fprintf(stderr, "record_dump_host: segment %ld has no step count\n", s);
            return 2;
        }
        ReadDoubles(&terrain, 1);
        ReadDoubles(commands, UGV_PWM_INPUT_COUNT);
        ReadDoubles(data, UGV_COPTER_DATA_COUNT);
        for (long k = 0; k < steps; ++k) {
            SensorRecord sensors;
            GpsRecord gps;
            DisplayRecord display;
            /* As a host simulator does: every input written before every step. */
            plant.InputPWMs(commands);
            plant.InputTerrain(terrain);
            plant.InCopterData(data);
            plant.Step();
            plant.OutputSensors(&sensors);
            plant.OutputGps(&gps);
            plant.OutModel3DInfo(&display);
            fwrite(&sensors, sizeof sensors, 1, out);
            fwrite(&gps, sizeof gps, 1, out);
            fwrite(&display, sizeof display, 1, out);
        }
    }
    plant.DestroyModel();
    if (fclose(out) != 0) {
        perror(argv[2]);
        return 2;
    }
    dlclose(library);
    return 0;
}
