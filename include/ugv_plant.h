/*
 * ugv_plant.h - host interface of the ugv-plant vehicle model library.
 *
 * The library (libugv_plant.so on Linux, ugv_plant.dll on Windows x64) holds one
 * vehicle model per loaded copy. A host loads it, resolves the thirteen entry
 * points below by name (UgvResolveEntryPoints fills a UgvPlantEntryPoints
 * table) and drives it once per 1 ms of simulated time:
 *
 *   1. optional settings: DllInitPosAngState, DllInitGpsPos, DllGetInitInputs
 *   2. DllReInitModel                      (reset; repeat at any time to restart)
 *   3. per step: DllInputPWMs, DllInputTerrain, DllInCopterData,
 *                Dllstep,
 *                DlloutputSensors, DlloutputGPS, DlloutModel3DInfo
 *
 * Every entry point returns nothing, checks nothing and must not run concurrently
 * with another. Arrays must be at least as long as documented; exactly that many
 * elements are read or written. DllCreatModel is exported under the decorated
 * name "?DllCreatModel@@YAXXZ" (UGV_DLL_CREAT_MODEL_SYMBOL); all other entry
 * points under their plain names.
 *
 * Frames and units: the earth frame is local north-east-down (NED, metres) with
 * its origin at the geodetic origin; the body frame is forward-right-down.
 * Quaternions are scalar first and rotate body axes into NED axes.
 *
 * The three records are little-endian byte images with the packed layouts below;
 * every size and offset is checked at compile time.
 */
#ifndef UGV_PLANT_H
#define UGV_PLANT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Array lengths of the host contract ---------------------------------- */

#define UGV_PWM_INPUT_COUNT 16     /* DllInputPWMs: normalised commands */
#define UGV_COPTER_DATA_COUNT 32   /* DllInCopterData: external data vector */
#define UGV_INITIAL_INPUT_COUNT 16 /* DllGetInitInputs: initial channel speeds, rad/s */
#define UGV_SENSOR_RECORD_SIZE 60
#define UGV_GPS_RECORD_SIZE 32
#define UGV_DISPLAY_RECORD_SIZE 152

/* Step size of one Dllstep, seconds. */
#define UGV_STEP_SIZE_S 0.001

/* The exported symbol names, as a host resolves them with dlsym/GetProcAddress. */
#define UGV_DLL_CREAT_MODEL_SYMBOL "?DllCreatModel@@YAXXZ"
#define UGV_DLL_INIT_POS_ANG_STATE_SYMBOL "DllInitPosAngState"
#define UGV_DLL_INIT_GPS_POS_SYMBOL "DllInitGpsPos"
#define UGV_DLL_GET_INIT_INPUTS_SYMBOL "DllGetInitInputs"
#define UGV_DLL_RE_INIT_MODEL_SYMBOL "DllReInitModel"
#define UGV_DLL_INPUT_PWMS_SYMBOL "DllInputPWMs"
#define UGV_DLL_INPUT_TERRAIN_SYMBOL "DllInputTerrain"
#define UGV_DLL_IN_COPTER_DATA_SYMBOL "DllInCopterData"
#define UGV_DLL_STEP_SYMBOL "Dllstep"
#define UGV_DLL_OUTPUT_SENSORS_SYMBOL "DlloutputSensors"
#define UGV_DLL_OUTPUT_GPS_SYMBOL "DlloutputGPS"
#define UGV_DLL_OUT_MODEL_3D_INFO_SYMBOL "DlloutModel3DInfo"
#define UGV_DLL_DESTROY_MODEL_SYMBOL "DllDestroyModel"

/* ---- Entry points, as function-pointer types ------------------------------ */

/* Does nothing: the model exists from library load. Exported as "?DllCreatModel@@YAXXZ". */
typedef void (*UgvDllCreatModelFn)(void);
/* position: north, east, down (m), read by the next reset.
 * angles: roll, pitch, yaw (rad); only the yaw (angles[2]) is read. */
typedef void (*UgvDllInitPosAngStateFn)(const double position[3], const double angles[3]);
/* origin: latitude (deg), longitude (deg), altitude (m, positive up) of the
 * earth-frame origin; takes effect at the next step. */
typedef void (*UgvDllInitGpsPosFn)(const double origin[3]);
/* Copies the 16 initial actuator speeds (rad/s; elements 0 to 7 are channels 1 to 8). */
typedef void (*UgvDllGetInitInputsFn)(double destination[UGV_INITIAL_INPUT_COUNT]);
/* Reset: clears time, states, inputs and records; keeps host-set parameters. */
typedef void (*UgvDllReInitModelFn)(void);
/* 16 actuator commands; used while data[0] of DllInCopterData is not zero. */
typedef void (*UgvDllInputPWMsFn)(const double commands[UGV_PWM_INPUT_COUNT]);
/* Down coordinate (m, positive below the origin) of the ground under the vehicle. */
typedef void (*UgvDllInputTerrainFn)(double height);
/* 32 external values: [0] != 0 takes the commands from DllInputPWMs,
 * [2] > 0.5 selects four separate drive commands. */
typedef void (*UgvDllInCopterDataFn)(const double data[UGV_COPTER_DATA_COUNT]);
/* Advances the model by 0.001 s. A step before any reset resets first. */
typedef void (*UgvDllstepFn)(void);
/* Copy the records of the last step: 60, 32 and 152 bytes. */
typedef void (*UgvDlloutputSensorsFn)(void *destination);
typedef void (*UgvDlloutputGPSFn)(void *destination);
typedef void (*UgvDlloutModel3DInfoFn)(void *destination);
/* Does nothing; the model stays usable. */
typedef void (*UgvDllDestroyModelFn)(void);

/* ---- The entry-point table ------------------------------------------------- */

/* All thirteen entry points of one loaded copy of the library. */
typedef struct UgvPlantEntryPoints {
    UgvDllCreatModelFn CreatModel;
    UgvDllInitPosAngStateFn InitPosAngState;
    UgvDllInitGpsPosFn InitGpsPos;
    UgvDllGetInitInputsFn GetInitInputs;
    UgvDllReInitModelFn ReInitModel;
    UgvDllInputPWMsFn InputPWMs;
    UgvDllInputTerrainFn InputTerrain;
    UgvDllInCopterDataFn InCopterData;
    UgvDllstepFn Step;
    UgvDlloutputSensorsFn OutputSensors;
    UgvDlloutputGPSFn OutputGps;
    UgvDlloutModel3DInfoFn OutModel3DInfo;
    UgvDllDestroyModelFn DestroyModel;
} UgvPlantEntryPoints;

#define UGV_ENTRY_POINT_COUNT 13

/* X(member, exported name) for every member of UgvPlantEntryPoints, in order. */
#define UGV_PLANT_ENTRY_POINTS(X)                              \
    X(CreatModel, UGV_DLL_CREAT_MODEL_SYMBOL)                   \
    X(InitPosAngState, UGV_DLL_INIT_POS_ANG_STATE_SYMBOL)       \
    X(InitGpsPos, UGV_DLL_INIT_GPS_POS_SYMBOL)                  \
    X(GetInitInputs, UGV_DLL_GET_INIT_INPUTS_SYMBOL)            \
    X(ReInitModel, UGV_DLL_RE_INIT_MODEL_SYMBOL)                \
    X(InputPWMs, UGV_DLL_INPUT_PWMS_SYMBOL)                     \
    X(InputTerrain, UGV_DLL_INPUT_TERRAIN_SYMBOL)               \
    X(InCopterData, UGV_DLL_IN_COPTER_DATA_SYMBOL)              \
    X(Step, UGV_DLL_STEP_SYMBOL)                                \
    X(OutputSensors, UGV_DLL_OUTPUT_SENSORS_SYMBOL)             \
    X(OutputGps, UGV_DLL_OUTPUT_GPS_SYMBOL)                     \
    X(OutModel3DInfo, UGV_DLL_OUT_MODEL_3D_INFO_SYMBOL)         \
    X(DestroyModel, UGV_DLL_DESTROY_MODEL_SYMBOL)

/* Exported name of the table's entry `index` (0 to 12, in table order), NULL
 * outside that range. */
static inline const char *UgvEntryPointName(int index) {
#define UGV_ENTRY_POINT_NAME_(member, symbol) symbol,
    static const char *const names[UGV_ENTRY_POINT_COUNT] = {UGV_PLANT_ENTRY_POINTS(UGV_ENTRY_POINT_NAME_)};
#undef UGV_ENTRY_POINT_NAME_
    return index >= 0 && index < UGV_ENTRY_POINT_COUNT ? names[index] : NULL;
}

/* Finds a symbol by its exported name: the address, or NULL when there is
 * none. dlsym has this type (context = the dlopen handle); on Windows, wrap
 * GetProcAddress and return its result as a void pointer. */
typedef void *(*UgvSymbolLookupFn)(void *context, const char *name);

/* Resolves the whole table with lookup(context, name). Every entry is written,
 * NULL where the name is missing. Returns the number of missing names; when
 * `missing` is not NULL it receives them, in table order (room for
 * UGV_ENTRY_POINT_COUNT). The addresses are copied as bytes into the function
 * pointers, the conversion POSIX guarantees for dlsym. */
static inline int UgvResolveEntryPoints(UgvPlantEntryPoints *table, UgvSymbolLookupFn lookup,
                                        void *context, const char **missing) {
    int missing_count = 0;
    void *address;
#define UGV_RESOLVE_ENTRY_POINT_(member, symbol)                 \
    address = lookup(context, symbol);                           \
    memcpy(&table->member, &address, sizeof address);            \
    if (address == NULL) {                                       \
        if (missing != NULL) missing[missing_count] = symbol;    \
        ++missing_count;                                         \
    }
    UGV_PLANT_ENTRY_POINTS(UGV_RESOLVE_ENTRY_POINT_)
#undef UGV_RESOLVE_ENTRY_POINT_
    return missing_count;
}

/* ---- Record layouts -------------------------------------------------------- */

#if defined(_MSC_VER)
#define UGV_PACKED_BEGIN __pragma(pack(push, 1))
#define UGV_PACKED_END __pragma(pack(pop))
#else
#define UGV_PACKED_BEGIN _Pragma("pack(push, 1)")
#define UGV_PACKED_END _Pragma("pack(pop)")
#endif

UGV_PACKED_BEGIN

/* Sensor record, 60 bytes. Body axes forward-right-down. */
typedef struct SensorRecord {
    uint32_t timestamp_us;        /*  0: microseconds since reset, wraps at 2^32 */
    float accel_x;                /*  4: specific force, m/s^2 */
    float accel_y;                /*  8 */
    float accel_z;                /* 12 */
    float gyro_x;                 /* 16: body rate, rad/s */
    float gyro_y;                 /* 20 */
    float gyro_z;                 /* 24 */
    float mag_x;                  /* 28: magnetic field, gauss */
    float mag_y;                  /* 32 */
    float mag_z;                  /* 36 */
    float abs_pressure_hpa;       /* 40: static pressure, hPa */
    float diff_pressure_hpa;      /* 44: differential (dynamic) pressure, hPa */
    float pressure_altitude_m;    /* 48: m, positive up */
    float temperature_c;          /* 52: degrees Celsius */
    uint32_t fields_updated;      /* 56: field mask, 8191 by default */
} SensorRecord;

/* GPS record, 32 bytes. */
typedef struct GpsRecord {
    uint32_t timestamp_us;        /*  0: same value as in SensorRecord */
    int32_t latitude_e7;          /*  4: degrees x 1e7 */
    int32_t longitude_e7;         /*  8: degrees x 1e7 */
    int32_t altitude_mm;          /* 12: mm, positive up */
    uint16_t eph_cm;              /* 16: horizontal accuracy, cm */
    uint16_t epv_cm;              /* 18: vertical accuracy, cm */
    uint16_t ground_speed_cm_s;   /* 20: cm/s */
    int16_t velocity_north_cm_s;  /* 22: cm/s */
    int16_t velocity_east_cm_s;   /* 24: cm/s */
    int16_t velocity_down_cm_s;   /* 26: cm/s */
    uint16_t course_cdeg;         /* 28: course over ground, centidegrees 0..36000 */
    uint8_t fix_type;             /* 30 */
    uint8_t satellites_visible;   /* 31 */
} GpsRecord;

/* Display (pose) record, 152 bytes: the truth, without sensor errors. */
typedef struct DisplayRecord {
    uint32_t vehicle_id;          /*   0 */
    int32_t vehicle_type;         /*   4 */
    double time_s;                /*   8: model time, s */
    float velocity_north;         /*  16: m/s, earth frame */
    float velocity_east;          /*  20 */
    float velocity_down;          /*  24 */
    float position_north;         /*  28: m */
    float position_east;          /*  32 */
    float position_down;          /*  36: limited to the terrain */
    float roll;                   /*  40: rad */
    float pitch;                  /*  44: rad */
    float yaw;                    /*  48: rad */
    float quaternion[4];          /*  52: q0 (scalar), q1, q2, q3 */
    float channel_rpm[8];         /*  68: channels 1 to 8, rpm */
    float body_accel_x;           /* 100: body-velocity derivative, m/s^2 */
    float body_accel_y;           /* 104 */
    float body_accel_z;           /* 108 */
    float roll_rate;              /* 112: body rates p, q, r, rad/s */
    float pitch_rate;             /* 116 */
    float yaw_rate;               /* 120 */
    uint32_t reserved;            /* 124: alignment gap, never written, always 0 */
    double position_north_m;      /* 128: full-precision position, m */
    double position_east_m;       /* 136 */
    double position_down_m;       /* 144: limited to the terrain */
} DisplayRecord;

UGV_PACKED_END

#ifdef __cplusplus
#define UGV_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define UGV_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

UGV_STATIC_ASSERT(sizeof(float) == 4 && sizeof(double) == 8, "IEEE-754 binary32 and binary64 expected");
UGV_STATIC_ASSERT(sizeof(UgvDllstepFn) == sizeof(void *) &&
                      sizeof(UgvPlantEntryPoints) == UGV_ENTRY_POINT_COUNT * sizeof(UgvDllstepFn),
                  "the entry-point table holds thirteen pointers of a data pointer's size");

UGV_STATIC_ASSERT(sizeof(SensorRecord) == UGV_SENSOR_RECORD_SIZE, "SensorRecord size");
UGV_STATIC_ASSERT(offsetof(SensorRecord, timestamp_us) == 0, "SensorRecord layout");
UGV_STATIC_ASSERT(offsetof(SensorRecord, accel_x) == 4, "SensorRecord layout");
UGV_STATIC_ASSERT(offsetof(SensorRecord, accel_y) == 8, "SensorRecord layout");
UGV_STATIC_ASSERT(offsetof(SensorRecord, accel_z) == 12, "SensorRecord layout");
UGV_STATIC_ASSERT(offsetof(SensorRecord, gyro_x) == 16, "SensorRecord layout");
UGV_STATIC_ASSERT(offsetof(SensorRecord, gyro_y) == 20, "SensorRecord layout");
UGV_STATIC_ASSERT(offsetof(SensorRecord, gyro_z) == 24, "SensorRecord layout");
UGV_STATIC_ASSERT(offsetof(SensorRecord, mag_x) == 28, "SensorRecord layout");
UGV_STATIC_ASSERT(offsetof(SensorRecord, mag_y) == 32, "SensorRecord layout");
UGV_STATIC_ASSERT(offsetof(SensorRecord, mag_z) == 36, "SensorRecord layout");
UGV_STATIC_ASSERT(offsetof(SensorRecord, abs_pressure_hpa) == 40, "SensorRecord layout");
UGV_STATIC_ASSERT(offsetof(SensorRecord, diff_pressure_hpa) == 44, "SensorRecord layout");
UGV_STATIC_ASSERT(offsetof(SensorRecord, pressure_altitude_m) == 48, "SensorRecord layout");
UGV_STATIC_ASSERT(offsetof(SensorRecord, temperature_c) == 52, "SensorRecord layout");
UGV_STATIC_ASSERT(offsetof(SensorRecord, fields_updated) == 56, "SensorRecord layout");

UGV_STATIC_ASSERT(sizeof(GpsRecord) == UGV_GPS_RECORD_SIZE, "GpsRecord size");
UGV_STATIC_ASSERT(offsetof(GpsRecord, timestamp_us) == 0, "GpsRecord layout");
UGV_STATIC_ASSERT(offsetof(GpsRecord, latitude_e7) == 4, "GpsRecord layout");
UGV_STATIC_ASSERT(offsetof(GpsRecord, longitude_e7) == 8, "GpsRecord layout");
UGV_STATIC_ASSERT(offsetof(GpsRecord, altitude_mm) == 12, "GpsRecord layout");
UGV_STATIC_ASSERT(offsetof(GpsRecord, eph_cm) == 16, "GpsRecord layout");
UGV_STATIC_ASSERT(offsetof(GpsRecord, epv_cm) == 18, "GpsRecord layout");
UGV_STATIC_ASSERT(offsetof(GpsRecord, ground_speed_cm_s) == 20, "GpsRecord layout");
UGV_STATIC_ASSERT(offsetof(GpsRecord, velocity_north_cm_s) == 22, "GpsRecord layout");
UGV_STATIC_ASSERT(offsetof(GpsRecord, velocity_east_cm_s) == 24, "GpsRecord layout");
UGV_STATIC_ASSERT(offsetof(GpsRecord, velocity_down_cm_s) == 26, "GpsRecord layout");
UGV_STATIC_ASSERT(offsetof(GpsRecord, course_cdeg) == 28, "GpsRecord layout");
UGV_STATIC_ASSERT(offsetof(GpsRecord, fix_type) == 30, "GpsRecord layout");
UGV_STATIC_ASSERT(offsetof(GpsRecord, satellites_visible) == 31, "GpsRecord layout");

UGV_STATIC_ASSERT(sizeof(DisplayRecord) == UGV_DISPLAY_RECORD_SIZE, "DisplayRecord size");
UGV_STATIC_ASSERT(offsetof(DisplayRecord, vehicle_id) == 0, "DisplayRecord layout");
UGV_STATIC_ASSERT(offsetof(DisplayRecord, vehicle_type) == 4, "DisplayRecord layout");
UGV_STATIC_ASSERT(offsetof(DisplayRecord, time_s) == 8, "DisplayRecord layout");
UGV_STATIC_ASSERT(offsetof(DisplayRecord, velocity_north) == 16, "DisplayRecord layout");
UGV_STATIC_ASSERT(offsetof(DisplayRecord, velocity_east) == 20, "DisplayRecord layout");
UGV_STATIC_ASSERT(offsetof(DisplayRecord, velocity_down) == 24, "DisplayRecord layout");
UGV_STATIC_ASSERT(offsetof(DisplayRecord, position_north) == 28, "DisplayRecord layout");
UGV_STATIC_ASSERT(offsetof(DisplayRecord, position_east) == 32, "DisplayRecord layout");
UGV_STATIC_ASSERT(offsetof(DisplayRecord, position_down) == 36, "DisplayRecord layout");
UGV_STATIC_ASSERT(offsetof(DisplayRecord, roll) == 40, "DisplayRecord layout");
UGV_STATIC_ASSERT(offsetof(DisplayRecord, pitch) == 44, "DisplayRecord layout");
UGV_STATIC_ASSERT(offsetof(DisplayRecord, yaw) == 48, "DisplayRecord layout");
UGV_STATIC_ASSERT(offsetof(DisplayRecord, quaternion) == 52, "DisplayRecord layout");
UGV_STATIC_ASSERT(offsetof(DisplayRecord, channel_rpm) == 68, "DisplayRecord layout");
UGV_STATIC_ASSERT(offsetof(DisplayRecord, body_accel_x) == 100, "DisplayRecord layout");
UGV_STATIC_ASSERT(offsetof(DisplayRecord, body_accel_y) == 104, "DisplayRecord layout");
UGV_STATIC_ASSERT(offsetof(DisplayRecord, body_accel_z) == 108, "DisplayRecord layout");
UGV_STATIC_ASSERT(offsetof(DisplayRecord, roll_rate) == 112, "DisplayRecord layout");
UGV_STATIC_ASSERT(offsetof(DisplayRecord, pitch_rate) == 116, "DisplayRecord layout");
UGV_STATIC_ASSERT(offsetof(DisplayRecord, yaw_rate) == 120, "DisplayRecord layout");
UGV_STATIC_ASSERT(offsetof(DisplayRecord, reserved) == 124, "DisplayRecord layout");
UGV_STATIC_ASSERT(offsetof(DisplayRecord, position_north_m) == 128, "DisplayRecord layout");
UGV_STATIC_ASSERT(offsetof(DisplayRecord, position_east_m) == 136, "DisplayRecord layout");
UGV_STATIC_ASSERT(offsetof(DisplayRecord, position_down_m) == 144, "DisplayRecord layout");

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* UGV_PLANT_H */
