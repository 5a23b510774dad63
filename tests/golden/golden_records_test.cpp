// Golden digests of the records of every step of a set of runs that exercise
// the whole model (scenarios of tests/scenarios, played through the entry
// points as a host plays them): a digest may change only with an intended,
// explained change of behaviour, never with a refactoring or an optimisation.
//
// To print the current digests: golden_record_tests --gtest_also_run_disabled_tests
//   --gtest_filter=*PrintDigests*
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "host/entry_points.h"
#include "instance/model_instance.h"
#include "scenarios.h"

namespace ugv {
namespace {

using ugv_scenarios::Scenario;

// FNV-1a, 64 bits, over the bytes of the three records after every step.
bool Digest(void* context, uint32_t /*step*/, const unsigned char* records) {
    uint64_t& h = *static_cast<uint64_t*>(context);
    for (uint32_t i = 0; i < ugv_scenarios::kStepRecordBytes; ++i) {
        h = (h ^ records[i]) * 0x100000001b3ull;
    }
    return true;
}

// The scenario played through the entry points linked into this test, on a
// model instance with the compiled-in parameters.
uint64_t DigestOf(const Scenario& scenario) {
    TheModel = ModelInstance{};
    uint64_t h = 0xcbf29ce484222325ull;
    ugv_scenarios::Play(LinkedEntryPoints(), scenario, Digest, &h);
    TheModel = ModelInstance{};
    return h;
}

struct Golden {
    const char* name;
    uint64_t digest;
};

// Recorded with the model as first completed; unchanged by the speed work.
const Golden kGolden[] = {
    {"rest", 0x4a19af912bd5b69full},
    {"square", 0x7d0181a942f34f1dull},
    {"skid-turn", 0x200808f4b1b3e5e9ull},
    {"drop", 0xd2323101bdc855b2ull},
    {"ramp", 0x2633f4102717c684ull},
    {"four-drive-and-origin", 0x9036c7bb313590e9ull},
    {"non-finite-inputs", 0x17f59e37dd106d9full},
};

TEST(GoldenRecords, DigestsAreUnchanged) {
    for (const Golden& golden : kGolden) {
        const Scenario* scenario = ugv_scenarios::FindScenario(golden.name);
        ASSERT_NE(scenario, nullptr) << golden.name;
        EXPECT_EQ(DigestOf(*scenario), golden.digest) << golden.name;
    }
}

TEST(GoldenRecords, DISABLED_PrintDigests) {
    for (const Golden& golden : kGolden) {
        std::printf("    {\"%s\", 0x%016" PRIx64 "ull},\n", golden.name,
                    DigestOf(*ugv_scenarios::FindScenario(golden.name)));
    }
}

}  // namespace
}  // namespace ugv
