// The tools' library as a host sees it: loaded with dlopen beside the host
// library, its nineteen names and nothing else exported, the host library's
// records when no noise setting is made, and the noise settings: the seed
// derivation, the same seed giving the same run, other seeds other noise of
// the same statistics, the level and its bounds.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "scenarios.h"
#include "ugv_plant_tools.h"

namespace {

std::set<std::string> ExportedNames(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof header);
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), image.data() + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
    std::set<std::string> names;
    for (const Elf64_Shdr& s : sections) {
        if (s.sh_type != SHT_DYNSYM) continue;
        const Elf64_Shdr& strings = sections[s.sh_link];
        for (size_t off = sizeof(Elf64_Sym); off < s.sh_size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            std::memcpy(&sym, image.data() + s.sh_offset + off, sizeof sym);
            const int binding = ELF64_ST_BIND(sym.st_info);
            if (sym.st_shndx != SHN_UNDEF && (binding == STB_GLOBAL || binding == STB_WEAK)) {
                names.insert(image.data() + strings.sh_offset + sym.st_name);
            }
        }
    }
    return names;
}

// A private copy of a library file, so that every copy holds a freshly
// loaded model instance.
class PrivateCopy {
public:
    explicit PrivateCopy(const char* library) {
        static int count = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("ugv_tools_test_" + std::to_string(getpid()) + "_" + std::to_string(++count) + ".so");
        std::filesystem::copy_file(library, path_, std::filesystem::copy_options::overwrite_existing);
        handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ != nullptr) missing_ = UgvResolveToolsEntryPoints(&table_, dlsym, handle_, nullptr);
    }
    ~PrivateCopy() {
        if (handle_ != nullptr) dlclose(handle_);
        std::filesystem::remove(path_);
    }
    PrivateCopy(const PrivateCopy&) = delete;
    PrivateCopy& operator=(const PrivateCopy&) = delete;

    bool Loaded() const { return handle_ != nullptr; }
    int Missing() const { return missing_; }
    const UgvPlantToolsEntryPoints& operator*() const { return table_; }
    const UgvPlantToolsEntryPoints* operator->() const { return &table_; }

private:
    std::filesystem::path path_;
    void* handle_ = nullptr;
    int missing_ = -1;
    UgvPlantToolsEntryPoints table_{};
};

bool Digest(void* context, uint32_t, const unsigned char* records) {
    uint64_t& h = *static_cast<uint64_t*>(context);
    for (uint32_t i = 0; i < ugv_scenarios::kStepRecordBytes; ++i) h = (h ^ records[i]) * 0x100000001b3ull;
    return true;
}

uint64_t DigestOf(const UgvPlantEntryPoints& plant, const char* scenario) {
    uint64_t h = 0xcbf29ce484222325ull;
    ugv_scenarios::Play(plant, *ugv_scenarios::FindScenario(scenario), Digest, &h);
    return h;
}

TEST(ToolsLibrary, ExportsTheThirteenEntryPointsAndTheSettingsOnly) {
    std::set<std::string> expected;
    for (int i = 0; i < UGV_TOOLS_ENTRY_POINT_COUNT; ++i) expected.insert(UgvToolsEntryPointName(i));
    EXPECT_EQ(expected.size(), 19u);
    EXPECT_EQ(ExportedNames(UGV_PLANT_TOOLS_LIBRARY_PATH), expected);
    EXPECT_STREQ(UgvToolsEntryPointName(UGV_ENTRY_POINT_COUNT), "UgvToolsDeriveNoiseSeeds");
    EXPECT_EQ(UgvToolsEntryPointName(UGV_TOOLS_ENTRY_POINT_COUNT), nullptr);
    EXPECT_EQ(UgvToolsEntryPointName(-1), nullptr);

    PrivateCopy tools(UGV_PLANT_TOOLS_LIBRARY_PATH);
    ASSERT_TRUE(tools.Loaded());
    EXPECT_EQ(tools.Missing(), 0);
}

TEST(ToolsLibrary, TheHostLibraryResolvesTheThirteenAndMissesEverySetting) {
    PrivateCopy copy(UGV_PLANT_LIBRARY_PATH);
    ASSERT_TRUE(copy.Loaded());
    EXPECT_EQ(copy.Missing(), UGV_TOOLS_SETTING_COUNT);
    UgvPlantToolsEntryPoints table;
    const char* missing[UGV_TOOLS_ENTRY_POINT_COUNT] = {};
    void* handle = dlopen(UGV_PLANT_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(UgvResolveToolsEntryPoints(&table, dlsym, handle, missing), UGV_TOOLS_SETTING_COUNT);
    for (int i = 0; i < UGV_TOOLS_SETTING_COUNT; ++i) {
        EXPECT_STREQ(missing[i], UgvToolsEntryPointName(UGV_ENTRY_POINT_COUNT + i));
    }
    EXPECT_NE(table.Plant.Step, nullptr);
    EXPECT_EQ(table.SetNoiseSeeds, nullptr);
    dlclose(handle);
}

TEST(ToolsLibrary, WithoutSettingsGivesTheHostLibrarysRecords) {
    // The golden scenarios, played through a fresh copy of each library.
    for (const char* name : {"rest", "square", "skid-turn", "drop", "ramp", "four-drive-and-origin",
                             "non-finite-inputs"}) {
        PrivateCopy host(UGV_PLANT_LIBRARY_PATH);
        PrivateCopy tools(UGV_PLANT_TOOLS_LIBRARY_PATH);
        ASSERT_TRUE(host.Loaded() && tools.Loaded());
        EXPECT_EQ(DigestOf(tools->Plant, name), DigestOf(host->Plant, name)) << name;
    }
}

TEST(ToolsLibrary, DefaultsAndTheDerivationOfChannelSeeds) {
    PrivateCopy tools(UGV_PLANT_TOOLS_LIBRARY_PATH);
    ASSERT_TRUE(tools.Loaded());
    double loaded[UGV_NOISE_CHANNEL_COUNT];
    tools->GetNoiseSeeds(loaded);
    EXPECT_EQ(loaded[0], 564565.0);  // the airspeed channel 0's compiled-in seed
    EXPECT_EQ(loaded[19], 33433.0);  // the GPS velocity channel 2's
    EXPECT_EQ(tools->GetNoiseLevel(), 0.4);
    EXPECT_EQ(tools->DefaultNoiseLevel(), 0.4);

    // Run seed 0 stands for the compiled-in seeds; the others are pinned, so
    // that a changed derivation cannot pass unnoticed.
    struct Case {
        uint64_t RunSeed;
        double First, Second, Last;
    };
    const Case cases[] = {
        {0, 564565.0, 6846798.0, 33433.0},
        {1, 1294668924.0, 1631396600.0, 2105263603.0},
        {2, 2046307919.0, 186463887.0, 625888644.0},
        {2026, 385940.0, 1344769884.0, 934985234.0},
        {UINT64_MAX, 785052171.0, 41313400.0, 1429839600.0},
    };
    for (const Case& c : cases) {
        double seeds[UGV_NOISE_CHANNEL_COUNT];
        tools->DeriveNoiseSeeds(c.RunSeed, seeds);
        EXPECT_EQ(seeds[0], c.First) << c.RunSeed;
        EXPECT_EQ(seeds[1], c.Second) << c.RunSeed;
        EXPECT_EQ(seeds[19], c.Last) << c.RunSeed;
        std::set<double> distinct(seeds, seeds + UGV_NOISE_CHANNEL_COUNT);
        EXPECT_EQ(distinct.size(), 20u) << c.RunSeed;
        for (double s : seeds) {
            EXPECT_TRUE(s >= 1.0 && s <= 2147483646.0 && s == std::floor(s)) << c.RunSeed << ": " << s;
        }
    }
    double zero[UGV_NOISE_CHANNEL_COUNT];
    tools->DeriveNoiseSeeds(0, zero);
    EXPECT_EQ(std::memcmp(zero, loaded, sizeof zero), 0);
    // Deriving is pure: the settings are untouched.
    double after[UGV_NOISE_CHANNEL_COUNT];
    tools->GetNoiseSeeds(after);
    EXPECT_EQ(std::memcmp(after, loaded, sizeof after), 0);
}

TEST(ToolsLibrary, LevelBounds) {
    PrivateCopy tools(UGV_PLANT_TOOLS_LIBRARY_PATH);
    ASSERT_TRUE(tools.Loaded());
    const struct {
        double Level;
        int Result;
    } cases[] = {{0.0, 0}, {10.0, 0}, {1.25, 0}, {-0.0, 0}, {-1e-9, -1}, {10.000001, -1},
                 {NAN, -1}, {INFINITY, -1}, {-INFINITY, -1}};
    double last = tools->GetNoiseLevel();
    for (const auto& c : cases) {
        EXPECT_EQ(tools->SetNoiseLevel(c.Level), c.Result) << c.Level;
        if (c.Result == 0) last = c.Level;
        EXPECT_EQ(tools->GetNoiseLevel(), last) << c.Level;  // a refused level keeps the one before
    }
}

// What a run at rest shows of the noise: the records of every step, and
// statistics of the GPS errors (against the known true position at the
// origin) and of the accelerometer's x axis.
struct RestRun {
    std::vector<unsigned char> Sensors, Gps, Display;
    double MeanHorizontalError = 0, MeanVerticalError = 0, AccelMean = 0, AccelDeviation = 0;
};

RestRun RunAtRest(const UgvPlantToolsEntryPoints& tools, int steps) {
    RestRun run;
    const double zeros[UGV_COPTER_DATA_COUNT] = {};
    tools.Plant.ReInitModel();
    int fixes = 0;
    double accelSum = 0, accelSquares = 0;
    for (int k = 0; k < steps; ++k) {
        tools.Plant.InputPWMs(zeros);
        tools.Plant.InputTerrain(0.0);
        tools.Plant.InCopterData(zeros);
        tools.Plant.Step();
        SensorRecord s;
        GpsRecord g;
        DisplayRecord d;
        tools.Plant.OutputSensors(&s);
        tools.Plant.OutputGps(&g);
        tools.Plant.OutModel3DInfo(&d);
        const auto append = [](std::vector<unsigned char>& to, const void* record, size_t size) {
            to.insert(to.end(), static_cast<const unsigned char*>(record),
                      static_cast<const unsigned char*>(record) + size);
        };
        append(run.Sensors, &s, sizeof s);
        append(run.Gps, &g, sizeof g);
        append(run.Display, &d, sizeof d);
        accelSum += s.accel_x;
        accelSquares += static_cast<double>(s.accel_x) * s.accel_x;
        if (k % 200 == 199) {  // one new fix every 200 steps
            // Metres per degree near the default origin (40.154 deg north,
            // 50 m up): close enough to compare runs with one another.
            const double north = (g.latitude_e7 * 1e-7 - 40.1540302) * 111034.0;
            const double east = (g.longitude_e7 * 1e-7 - 116.2593683) * 85276.0;
            run.MeanHorizontalError += std::hypot(north, east);
            run.MeanVerticalError += std::fabs(g.altitude_mm * 1e-3 - (50.0 - d.position_down_m));
            ++fixes;
        }
    }
    run.MeanHorizontalError /= fixes;
    run.MeanVerticalError /= fixes;
    run.AccelMean = accelSum / steps;
    run.AccelDeviation = std::sqrt(accelSquares / steps - run.AccelMean * run.AccelMean);
    return run;
}

void UseRunSeed(const UgvPlantToolsEntryPoints& tools, uint64_t runSeed) {
    double seeds[UGV_NOISE_CHANNEL_COUNT];
    tools.DeriveNoiseSeeds(runSeed, seeds);
    tools.SetNoiseSeeds(seeds);
}

constexpr int kRestSteps = 120000;  // two minutes: 600 GPS fixes, 30000 accelerometer samples

TEST(ToolsLibrary, SeedsChangeTheNoiseButNotItsStatisticsNorTheTruth) {
    PrivateCopy tools(UGV_PLANT_TOOLS_LIBRARY_PATH);
    ASSERT_TRUE(tools.Loaded());
    const RestRun compiledIn = RunAtRest(*tools, kRestSteps);
    UseRunSeed(*tools, 7);
    const RestRun seven = RunAtRest(*tools, kRestSteps);
    UseRunSeed(*tools, 8);
    const RestRun eight = RunAtRest(*tools, kRestSteps);

    EXPECT_NE(seven.Sensors, compiledIn.Sensors);
    EXPECT_NE(seven.Sensors, eight.Sensors);
    EXPECT_NE(seven.Gps, eight.Gps);
    // The noise disturbs what the sensors report, never the vehicle.
    EXPECT_EQ(seven.Display, compiledIn.Display);
    EXPECT_EQ(eight.Display, compiledIn.Display);

    // Uniform GPS position noise of +-0.116 m north and east and +-0.232 m
    // down: a mean horizontal error near 0.089 m, a mean vertical one near
    // 0.116 m; accelerometer x noise of +-0.26 m/s^2, a deviation near 0.150.
    for (const RestRun* run : {&compiledIn, &seven, &eight}) {
        EXPECT_NEAR(run->MeanHorizontalError, 0.089, 0.089 * 0.1);
        EXPECT_NEAR(run->MeanVerticalError, 0.116, 0.116 * 0.1);
        EXPECT_NEAR(run->AccelDeviation, 0.150, 0.150 * 0.05);
        EXPECT_NEAR(run->AccelMean, compiledIn.AccelMean, 0.005);
    }
    EXPECT_NE(seven.MeanVerticalError, eight.MeanVerticalError);
}

TEST(ToolsLibrary, TheSameSeedGivesTheSameRunInAnyCopyAndAfterAnyReset) {
    PrivateCopy first(UGV_PLANT_TOOLS_LIBRARY_PATH);
    PrivateCopy second(UGV_PLANT_TOOLS_LIBRARY_PATH);
    ASSERT_TRUE(first.Loaded() && second.Loaded());
    UseRunSeed(*first, 123456789);
    const uint64_t once = DigestOf(first->Plant, "square");
    EXPECT_EQ(DigestOf(first->Plant, "square"), once);  // the settings survive the resets
    UseRunSeed(*second, 123456789);
    EXPECT_EQ(DigestOf(second->Plant, "square"), once);
    // Seed 0 is the compiled-in seeds: the host library's records again.
    UseRunSeed(*second, 0);
    PrivateCopy host(UGV_PLANT_LIBRARY_PATH);
    EXPECT_EQ(DigestOf(second->Plant, "square"), DigestOf(host->Plant, "square"));
}

TEST(ToolsLibrary, SeedsTakeEffectAtTheNextResetTheLevelAtTheNextSample) {
    PrivateCopy tools(UGV_PLANT_TOOLS_LIBRARY_PATH);
    PrivateCopy reference(UGV_PLANT_TOOLS_LIBRARY_PATH);
    ASSERT_TRUE(tools.Loaded() && reference.Loaded());
    const RestRun plain = RunAtRest(*reference, 2000);
    const double zeros[UGV_COPTER_DATA_COUNT] = {};
    tools->Plant.ReInitModel();
    for (int k = 0; k < 2000; ++k) {
        if (k == 1000) UseRunSeed(*tools, 99);  // the running generators go on
        if (k == 1500) {
            ASSERT_EQ(tools->SetNoiseLevel(2.0), 0);
        }
        tools->Plant.InputPWMs(zeros);
        tools->Plant.InputTerrain(0.0);
        tools->Plant.InCopterData(zeros);
        tools->Plant.Step();
        SensorRecord s;
        tools->Plant.OutputSensors(&s);
        SensorRecord before;
        std::memcpy(&before, plain.Sensors.data() + k * sizeof s, sizeof s);
        if (k < 1500) {
            ASSERT_EQ(std::memcmp(&s, &before, sizeof s), 0) << "step " << k + 1;
        } else if (k == 1500) {
            // The step's 250 Hz noise terms are sampled with the new level.
            EXPECT_NE(s.accel_x, before.accel_x);
        }
    }
    // A higher level widens the noise by its factor (0.8 level + 0.2).
    const RestRun louder = RunAtRest(*tools, kRestSteps);
    UseRunSeed(*reference, 99);
    const RestRun seeded = RunAtRest(*reference, kRestSteps);
    EXPECT_NEAR(louder.AccelDeviation / seeded.AccelDeviation, (0.8 * 2.0 + 0.2) / (0.8 * 0.4 + 0.2), 0.01);
}

}  // namespace
