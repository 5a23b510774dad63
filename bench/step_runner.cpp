// step_runner SITUATION STEPS: runs STEPS steps of one benchmark situation
// (rest, driving, skid-turn, curve) and prints a checksum of the last records, so the
// work cannot be optimised away.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_scenarios.h"

int main(int argc, char** argv) {
    ugv::bench::Situation situation;
    if (argc != 3 || !ugv::bench::ParseSituation(argv[1], situation)) {
        std::fprintf(stderr, "usage: step_runner rest|driving|skid-turn|curve STEPS\n");
        return 2;
    }
    const long steps = std::strtol(argv[2], nullptr, 10);
    ugv::ModelInstance& m = ugv::TheModel;
    ugv::bench::StartSituation(m, situation);
    ugv::bench::HostRecords records;
    for (long k = 0; k < steps; ++k) {
        ugv::bench::RunStep(situation, records);
    }
    unsigned checksum = 0;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&m.Records);
    for (size_t i = 0; i < sizeof m.Records; ++i) {
        checksum = checksum * 31u + bytes[i];
    }
    std::printf("%ld steps, record checksum %08x\n", steps, checksum);
    return 0;
}
