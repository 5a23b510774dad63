// The step allocates nothing: malloc and its relatives are interposed in this
// executable (which the loaded library resolves to as well) and counted while
// the built library runs 10 000 steps through its entry points.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>

#include "ugv_plant.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
void Count() {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(size_t size) {
    Count();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    Count();
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
    Count();
    return __libc_realloc(pointer, size);
}
void* memalign(size_t alignment, size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    Count();
    *out = __libc_memalign(alignment, size);
    return *out == nullptr ? 12 : 0;
}
void* aligned_alloc(size_t alignment, size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}
void free(void* pointer) { __libc_free(pointer); }
}

namespace {

template <typename Fn>
Fn Resolve(void* library, const char* name) {
    void* symbol = dlsym(library, name);
    EXPECT_NE(symbol, nullptr) << name;
    return reinterpret_cast<Fn>(symbol);
}

TEST(Allocation, CountingSeesAnAllocation) {
    counting = true;
    void* p = malloc(16);
    counting = false;
    free(p);
    EXPECT_EQ(allocations.exchange(0), 1);
}

TEST(Allocation, TenThousandStepsAllocateNothing) {
    void* library = dlopen(UGV_PLANT_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto reset = Resolve<UgvDllReInitModelFn>(library, UGV_DLL_RE_INIT_MODEL_SYMBOL);
    auto pwms = Resolve<UgvDllInputPWMsFn>(library, UGV_DLL_INPUT_PWMS_SYMBOL);
    auto terrain = Resolve<UgvDllInputTerrainFn>(library, UGV_DLL_INPUT_TERRAIN_SYMBOL);
    auto data = Resolve<UgvDllInCopterDataFn>(library, UGV_DLL_IN_COPTER_DATA_SYMBOL);
    auto step = Resolve<UgvDllstepFn>(library, UGV_DLL_STEP_SYMBOL);
    auto sensors = Resolve<UgvDlloutputSensorsFn>(library, UGV_DLL_OUTPUT_SENSORS_SYMBOL);
    auto gps = Resolve<UgvDlloutputGPSFn>(library, UGV_DLL_OUTPUT_GPS_SYMBOL);
    auto display = Resolve<UgvDlloutModel3DInfoFn>(library, UGV_DLL_OUT_MODEL_3D_INFO_SYMBOL);

    const double commands[16] = {0.4, -0.2};
    const double copterData[32] = {1.0};
    SensorRecord s;
    GpsRecord g;
    DisplayRecord d;
    counting = true;
    reset();
    for (int k = 0; k < 10000; ++k) {
        pwms(commands);
        terrain(0.0);
        data(copterData);
        step();
        sensors(&s);
        gps(&g);
        display(&d);
    }
    counting = false;
    EXPECT_EQ(allocations.exchange(0), 0);
    EXPECT_GT(d.time_s, 9.99);
    dlclose(library);
}

}  // namespace
