// The step allocates nothing: malloc and its relatives are interposed in this
// executable (which the loaded library resolves to as well) and counted while
// the built library runs 10 000 steps through its entry points.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>

#include "ugv_plant.h"

extern "C" {
// The replacements below forward to these glibc entry points, because a call to malloc by its
// plain name would land in the replacement again and recurse without end.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
// Requests outside the measured window, such as those of the test framework and the loader, leave
// the total untouched. A request is counted before it is forwarded, so a failed one counts too.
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
    // posix_memalign reports failure through its return value, so a null result must become a
    // nonzero code here.
    return *out == nullptr ? 12 : 0;
}
void* aligned_alloc(size_t alignment, size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}
void free(void* pointer) { __libc_free(pointer); }
}

namespace {

// Proves that the interposed malloc is really reached; without this, a zero in the next test could
// come from a counter that never counts. The exchange also puts the total back to 0 for that test.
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
    UgvPlantEntryPoints plant;
    ASSERT_EQ(UgvResolveEntryPoints(&plant, dlsym, library, nullptr), 0);

    const double commands[16] = {0.4, -0.2};
    const double copterData[32] = {1.0};
    SensorRecord s;
    GpsRecord g;
    DisplayRecord d;
    // The window opens after loading and symbol lookup, which may allocate, and takes in the reset
    // as well as the steps.
    counting = true;
    plant.ReInitModel();
    for (int k = 0; k < 10000; ++k) {
        plant.InputPWMs(commands);
        plant.InputTerrain(0.0);
        plant.InCopterData(copterData);
        plant.Step();
        plant.OutputSensors(&s);
        plant.OutputGps(&g);
        plant.OutModel3DInfo(&d);
    }
    counting = false;
    EXPECT_EQ(allocations.exchange(0), 0);
    // 10 000 steps of 0.001 s end near 10 s, so this shows that the model really advanced while
    // nothing was counted.
    EXPECT_GT(d.time_s, 9.99);
    dlclose(library);
}

}  // namespace
