// Record file written by the record player: a 64-byte header, then for every
// step the raw bytes of SensorRecord (60), GpsRecord (32) and DisplayRecord
// (152) as the library copied them out. All integers little-endian.
#pragma once

#include <cstdint>

#include "ugv_plant.h"

namespace ugv_windows {

constexpr char kRecordFileMagic[8] = {'U', 'G', 'V', 'R', 'E', 'C', '0', '1'};
constexpr uint32_t kStepBytes =
    UGV_SENSOR_RECORD_SIZE + UGV_GPS_RECORD_SIZE + UGV_DISPLAY_RECORD_SIZE;

struct RecordFileHeader {
    char Magic[8];
    uint32_t Steps;
    uint32_t SensorBytes;   // 60
    uint32_t GpsBytes;      // 32
    uint32_t DisplayBytes;  // 152
    char Scenario[32];      // NUL-padded scenario name
    char Platform[8];       // "linux" or "windows", NUL-padded
};
static_assert(sizeof(RecordFileHeader) == 64, "record file header layout");

}  // namespace ugv_windows
