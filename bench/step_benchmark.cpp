// Costs of one step in four situations, of the magnetic-field evaluation with
// and without cache hits, and of one RK4 pass.
#include <benchmark/benchmark.h>

#include "bench_scenarios.h"
#include "environment/magnetic_field.h"
#include "step/integration.h"
#include "step/step.h"

namespace {

using ugv::TheModel;
using ugv::bench::Situation;

void ReportRate(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations());
    // Real-time factor: simulated seconds per wall-clock second.
    state.counters["x_realtime"] =
        benchmark::Counter(0.001 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Step(benchmark::State& state, Situation situation) {
    ugv::bench::StartSituation(TheModel, situation);
    ugv::bench::HostRecords records;
    for (int k = 0; k < 2000; ++k) ugv::bench::RunStep(situation, records);  // past the start-up transient
    for (auto _ : state) {
        ugv::bench::RunStep(situation, records);
        benchmark::DoNotOptimize(records);
    }
    benchmark::DoNotOptimize(TheModel.Records);
    ReportRate(state);
}
BENCHMARK_CAPTURE(BM_Step, rest, Situation::AtRest);
BENCHMARK_CAPTURE(BM_Step, driving, Situation::Driving);
BENCHMARK_CAPTURE(BM_Step, skid_turn, Situation::SkidTurn);
// Through the entry points with the three record copies, as a host steps it.
BENCHMARK_CAPTURE(BM_Step, curve, Situation::Curve);

// One major-pass evaluation of the magnetic model. With a fixed position every
// cache hits after the first call; with a moving position the harmonics, the
// spherical coordinates and the Legendre functions are recomputed each time.
void BM_MagneticField(benchmark::State& state, bool moving) {
    const ugv::MagneticModelParameters& p = TheModel.Parameters.Magnetic;
    static ugv::MagneticModelState s;
    ugv::ResetMagneticModel(p, s);
    double field[3];
    double latitude = 40.1540302;
    double longitude = 116.2593683;
    double altitude = 50.0;
    for (auto _ : state) {
        if (moving) {
            latitude += 1e-7;
            longitude += 1e-7;
            altitude += 1e-4;
        }
        ugv::EvaluateMagneticField(p, s, true, latitude, longitude, altitude, field);
        ugv::UpdateMagneticHeldInputs(p, s);
        benchmark::DoNotOptimize(field);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_MagneticField, cache_hits, false);
BENCHMARK_CAPTURE(BM_MagneticField, recomputing, true);

// The integration alone: three minor output passes and four derivative
// evaluations.
void BM_Rk4(benchmark::State& state) {
    ugv::bench::StartSituation(TheModel, Situation::Driving);
    for (int k = 0; k < 2000; ++k) ugv::StepModel(TheModel);
    const ugv::ContinuousStates start = TheModel.States;
    for (auto _ : state) {
        TheModel.States = start;
        ugv::IntegrateRk4(TheModel);
    }
    benchmark::DoNotOptimize(TheModel.States);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Rk4);

}  // namespace

BENCHMARK_MAIN();
