/*
 * ugv_plant_tools.h - the tools' library of the ugv-plant vehicle model.
 *
 * libugv_plant_tools.so is built from the same model objects and with the
 * same floating-point flags as the host library libugv_plant.so. It exports
 * the thirteen entry points of ugv_plant.h, which behave exactly as there
 * (the same records, byte for byte), and the noise settings below, which the
 * host library does not have:
 *
 *   UgvToolsDeriveNoiseSeeds   the twenty channel seeds of one run seed
 *   UgvToolsSetNoiseSeeds      the seeds of the twenty noise channels
 *   UgvToolsGetNoiseSeeds      the seeds set now
 *   UgvToolsSetNoiseLevel      the common noise level (bounds checked)
 *   UgvToolsGetNoiseLevel      the level set now
 *   UgvToolsDefaultNoiseLevel  the compiled-in level, 0.4
 *
 * The seeds are read by the next DllReInitModel, like the initial pose; the
 * level whenever a noise term is sampled, so from the next step on (each
 * sensor at its next noise sample). Set both before the reset for a run of
 * one noise. Both survive every reset. A host that never calls them gets the
 * compiled-in seeds and level, so records byte-identical to the host
 * library's. UgvResolveToolsEntryPoints fills the whole table (the thirteen,
 * then the settings) by name, as UgvResolveEntryPoints does for ugv_plant.h.
 *
 * The twenty channels, in this order (the order of every seeds[] array):
 *
 *   index  group          channels  what the noise disturbs
 *   0-2    airspeed       3         airspeed of the differential-pressure sensor
 *   3-5    accel          3         accelerometer x, y, z
 *   6-8    gyro           3         gyroscope x, y, z
 *   9-11   mag            3         magnetometer x, y, z
 *   12     baro           1         pressure altitude (and absolute pressure)
 *   13     diff_pressure  1         differential pressure
 *   14-16  gps_position   3         GPS north, east, down position
 *   17-19  gps_velocity   3         GPS north, east, down velocity filters
 */
#ifndef UGV_PLANT_TOOLS_H
#define UGV_PLANT_TOOLS_H

#include "ugv_plant.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UGV_NOISE_CHANNEL_COUNT 20

/* X(group name, index of its first channel, number of channels), in order. */
#define UGV_NOISE_CHANNEL_GROUPS(X) \
    X("airspeed", 0, 3)             \
    X("accel", 3, 3)                \
    X("gyro", 6, 3)                 \
    X("mag", 9, 3)                  \
    X("baro", 12, 1)                \
    X("diff_pressure", 13, 1)       \
    X("gps_position", 14, 3)        \
    X("gps_velocity", 17, 3)

#define UGV_NOISE_CHANNEL_GROUP_COUNT 8

/* The noise level UgvToolsSetNoiseLevel accepts: every noise amplitude is
 * gain x sample x (weight x level + floor), so 0 leaves the floor alone and
 * 10 is some twenty times the default amplitude. */
#define UGV_NOISE_LEVEL_MIN 0.0
#define UGV_NOISE_LEVEL_MAX 10.0

#define UGV_TOOLS_DERIVE_NOISE_SEEDS_SYMBOL "UgvToolsDeriveNoiseSeeds"
#define UGV_TOOLS_SET_NOISE_SEEDS_SYMBOL "UgvToolsSetNoiseSeeds"
#define UGV_TOOLS_GET_NOISE_SEEDS_SYMBOL "UgvToolsGetNoiseSeeds"
#define UGV_TOOLS_SET_NOISE_LEVEL_SYMBOL "UgvToolsSetNoiseLevel"
#define UGV_TOOLS_GET_NOISE_LEVEL_SYMBOL "UgvToolsGetNoiseLevel"
#define UGV_TOOLS_DEFAULT_NOISE_LEVEL_SYMBOL "UgvToolsDefaultNoiseLevel"

/* ---- The settings, as function-pointer types ------------------------------- */

/* Writes the twenty channel seeds of run seed `run_seed` (reads no setting,
 * changes none). Run seed 0 gives the compiled-in seeds. Any other run seed
 * gives, for channel i (0 to 19), 1 + (z(i+1) mod 2147483646), where z(k) is
 * the k-th output of SplitMix64 started at the run seed:
 *   state += 0x9E3779B97F4A7C15;  z = state;
 *   z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
 *   z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
 *   z = z ^ (z >> 31);
 * on unsigned 64-bit integers, so the seeds are the same on every platform
 * and for every front end. Run seed 1 gives 1294668924, 1631396600, 1568727337, ... */
typedef void (*UgvToolsDeriveNoiseSeedsFn)(uint64_t run_seed, double seeds[UGV_NOISE_CHANNEL_COUNT]);
/* The seeds of the twenty channels (any double: the model floors it and
 * folds it into its generator's state range), read by the next reset. */
typedef void (*UgvToolsSetNoiseSeedsFn)(const double seeds[UGV_NOISE_CHANNEL_COUNT]);
/* Copies the twenty seeds set now (the compiled-in ones until a host sets them). */
typedef void (*UgvToolsGetNoiseSeedsFn)(double seeds[UGV_NOISE_CHANNEL_COUNT]);
/* The common noise level, read at every noise sample. Returns 0; returns -1 and
 * keeps the level for NaN or a value outside UGV_NOISE_LEVEL_MIN to
 * UGV_NOISE_LEVEL_MAX. */
typedef int (*UgvToolsSetNoiseLevelFn)(double level);
/* The level set now, and the compiled-in level (0.4). */
typedef double (*UgvToolsGetNoiseLevelFn)(void);
typedef double (*UgvToolsDefaultNoiseLevelFn)(void);

/* ---- The entry-point table ------------------------------------------------- */

typedef struct UgvPlantToolsEntryPoints {
    UgvPlantEntryPoints Plant; /* the thirteen entry points of ugv_plant.h */
    UgvToolsDeriveNoiseSeedsFn DeriveNoiseSeeds;
    UgvToolsSetNoiseSeedsFn SetNoiseSeeds;
    UgvToolsGetNoiseSeedsFn GetNoiseSeeds;
    UgvToolsSetNoiseLevelFn SetNoiseLevel;
    UgvToolsGetNoiseLevelFn GetNoiseLevel;
    UgvToolsDefaultNoiseLevelFn DefaultNoiseLevel;
} UgvPlantToolsEntryPoints;

/* The settings, and the whole table (the thirteen entry points first). */
#define UGV_TOOLS_SETTING_COUNT 6
#define UGV_TOOLS_ENTRY_POINT_COUNT (UGV_ENTRY_POINT_COUNT + UGV_TOOLS_SETTING_COUNT)

/* X(member, exported name) for every setting of UgvPlantToolsEntryPoints, in order. */
#define UGV_PLANT_TOOLS_SETTINGS(X)                             \
    X(DeriveNoiseSeeds, UGV_TOOLS_DERIVE_NOISE_SEEDS_SYMBOL)     \
    X(SetNoiseSeeds, UGV_TOOLS_SET_NOISE_SEEDS_SYMBOL)           \
    X(GetNoiseSeeds, UGV_TOOLS_GET_NOISE_SEEDS_SYMBOL)           \
    X(SetNoiseLevel, UGV_TOOLS_SET_NOISE_LEVEL_SYMBOL)           \
    X(GetNoiseLevel, UGV_TOOLS_GET_NOISE_LEVEL_SYMBOL)           \
    X(DefaultNoiseLevel, UGV_TOOLS_DEFAULT_NOISE_LEVEL_SYMBOL)

/* Exported name of the table's entry `index` (0 to 18, in table order: the
 * thirteen of ugv_plant.h, then the settings), NULL outside that range. */
static inline const char *UgvToolsEntryPointName(int index) {
#define UGV_TOOLS_SETTING_NAME_(member, symbol) symbol,
    static const char *const settings[UGV_TOOLS_SETTING_COUNT] = {
        UGV_PLANT_TOOLS_SETTINGS(UGV_TOOLS_SETTING_NAME_)};
#undef UGV_TOOLS_SETTING_NAME_
    if (index >= 0 && index < UGV_ENTRY_POINT_COUNT) return UgvEntryPointName(index);
    index -= UGV_ENTRY_POINT_COUNT;
    return index >= 0 && index < UGV_TOOLS_SETTING_COUNT ? settings[index] : NULL;
}

/* Resolves the whole table with lookup(context, name), as UgvResolveEntryPoints
 * does: every entry is written, NULL where the name is missing; returns the
 * number of missing names and, when `missing` is not NULL, lists them in
 * table order (room for UGV_TOOLS_ENTRY_POINT_COUNT). The host library
 * resolves the thirteen and misses the six settings. */
static inline int UgvResolveToolsEntryPoints(UgvPlantToolsEntryPoints *table, UgvSymbolLookupFn lookup,
                                             void *context, const char **missing) {
    int missing_count = UgvResolveEntryPoints(&table->Plant, lookup, context, missing);
    void *address;
#define UGV_RESOLVE_TOOLS_SETTING_(member, symbol)               \
    address = lookup(context, symbol);                           \
    memcpy(&table->member, &address, sizeof address);            \
    if (address == NULL) {                                       \
        if (missing != NULL) missing[missing_count] = symbol;    \
        ++missing_count;                                         \
    }
    UGV_PLANT_TOOLS_SETTINGS(UGV_RESOLVE_TOOLS_SETTING_)
#undef UGV_RESOLVE_TOOLS_SETTING_
    return missing_count;
}

UGV_STATIC_ASSERT(sizeof(UgvPlantToolsEntryPoints) == UGV_TOOLS_ENTRY_POINT_COUNT * sizeof(void *),
                  "the tools' table holds nineteen pointers of a data pointer's size");

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* UGV_PLANT_TOOLS_H */
