// The noise settings the tools' library exports beside the thirteen entry
// points (include/ugv_plant_tools.h). Like those, they only copy between the
// host's arrays and the model instance (host/host_contract.h).
#include <cstdint>

#include "host/host_contract.h"
#include "instance/model_instance.h"
#include "ugv_plant_tools.h"

#define UGV_EXPORT extern "C" __attribute__((visibility("default")))

using ugv::TheModel;

UGV_EXPORT void UgvToolsDeriveNoiseSeeds(uint64_t run_seed, double* seeds) {
    ugv::DeriveNoiseSeeds(run_seed, seeds);
}

UGV_EXPORT void UgvToolsSetNoiseSeeds(const double* seeds) { ugv::SetNoiseSeeds(TheModel, seeds); }

UGV_EXPORT void UgvToolsGetNoiseSeeds(double* seeds) { ugv::CopyNoiseSeeds(TheModel, seeds); }

UGV_EXPORT int UgvToolsSetNoiseLevel(double level) {
    if (!(level >= UGV_NOISE_LEVEL_MIN && level <= UGV_NOISE_LEVEL_MAX)) {
        return -1;  // NaN fails both comparisons
    }
    ugv::SetNoiseLevel(TheModel, level);
    return 0;
}

UGV_EXPORT double UgvToolsGetNoiseLevel(void) { return ugv::NoiseLevelOf(TheModel); }

UGV_EXPORT double UgvToolsDefaultNoiseLevel(void) { return ugv::DefaultNoiseLevel(); }
