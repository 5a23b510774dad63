// The built shared library as a host sees it: loaded with dlopen, the thirteen
// entry points resolved by their exact names, nothing else exported, and the
// same records as the model objects driven directly.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "instance/model_instance.h"
#include "step/step.h"
#include "ugv_plant.h"

namespace {

const char* const kEntryPoints[] = {
    UGV_DLL_CREAT_MODEL_SYMBOL,       UGV_DLL_INIT_POS_ANG_STATE_SYMBOL,
    UGV_DLL_INIT_GPS_POS_SYMBOL,      UGV_DLL_GET_INIT_INPUTS_SYMBOL,
    UGV_DLL_RE_INIT_MODEL_SYMBOL,     UGV_DLL_INPUT_PWMS_SYMBOL,
    UGV_DLL_INPUT_TERRAIN_SYMBOL,     UGV_DLL_IN_COPTER_DATA_SYMBOL,
    UGV_DLL_STEP_SYMBOL,              UGV_DLL_OUTPUT_SENSORS_SYMBOL,
    UGV_DLL_OUTPUT_GPS_SYMBOL,        UGV_DLL_OUT_MODEL_3D_INFO_SYMBOL,
    UGV_DLL_DESTROY_MODEL_SYMBOL,
};

// Names of the defined global or weak symbols in the dynamic symbol table.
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

// A private copy of the library per test, so that each test starts from a
// freshly loaded instance whatever ran before it in this process.
class LoadedLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        copy_ = std::filesystem::temp_directory_path() /
                ("ugv_plant_test_" + std::to_string(getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".so");
        std::filesystem::copy_file(UGV_PLANT_LIBRARY_PATH, copy_,
                                   std::filesystem::copy_options::overwrite_existing);
        handle_ = dlopen(copy_.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }
    void TearDown() override {
        if (handle_ != nullptr) dlclose(handle_);
        std::filesystem::remove(copy_);
    }
    template <typename Fn>
    Fn Get(const char* name) {
        void* symbol = dlsym(handle_, name);
        EXPECT_NE(symbol, nullptr) << name;
        return reinterpret_cast<Fn>(symbol);
    }
    std::filesystem::path copy_;
    void* handle_ = nullptr;
};

TEST(ExportTable, HoldsExactlyTheThirteenEntryPoints) {
    const std::set<std::string> expected(std::begin(kEntryPoints), std::end(kEntryPoints));
    EXPECT_EQ(ExportedNames(UGV_PLANT_LIBRARY_PATH), expected);
}

TEST_F(LoadedLibrary, ResolvesEveryNameAndNoUndecoratedCreate) {
    for (const char* name : kEntryPoints) {
        EXPECT_NE(dlsym(handle_, name), nullptr) << name;
    }
    EXPECT_EQ(dlsym(handle_, "DllCreatModel"), nullptr);
    EXPECT_EQ(dlsym(handle_, "_DllCreatModel__YAXXZ"), nullptr);
    Get<UgvDllCreatModelFn>(UGV_DLL_CREAT_MODEL_SYMBOL)();  // callable, does nothing
}

TEST_F(LoadedLibrary, DrivingThroughTheEntryPointsMatchesTheModelDrivenDirectly) {
    auto reset = Get<UgvDllReInitModelFn>(UGV_DLL_RE_INIT_MODEL_SYMBOL);
    auto pwms = Get<UgvDllInputPWMsFn>(UGV_DLL_INPUT_PWMS_SYMBOL);
    auto terrain = Get<UgvDllInputTerrainFn>(UGV_DLL_INPUT_TERRAIN_SYMBOL);
    auto data = Get<UgvDllInCopterDataFn>(UGV_DLL_IN_COPTER_DATA_SYMBOL);
    auto step = Get<UgvDllstepFn>(UGV_DLL_STEP_SYMBOL);
    auto sensors = Get<UgvDlloutputSensorsFn>(UGV_DLL_OUTPUT_SENSORS_SYMBOL);
    auto gps = Get<UgvDlloutputGPSFn>(UGV_DLL_OUTPUT_GPS_SYMBOL);
    auto display = Get<UgvDlloutModel3DInfoFn>(UGV_DLL_OUT_MODEL_3D_INFO_SYMBOL);
    auto setPose = Get<UgvDllInitPosAngStateFn>(UGV_DLL_INIT_POS_ANG_STATE_SYMBOL);

    ugv::ModelInstance& direct = ugv::TheModel;  // the test's own instance
    const double position[3] = {1.0, -2.0, 0.0};
    const double angles[3] = {0.0, 0.0, 0.7};
    setPose(position, angles);
    for (int i = 0; i < 3; ++i) direct.Parameters.RigidBody.InitialPosition[i] = position[i];
    direct.Parameters.Attitude.InitialEulerAngles[2] = angles[2];
    reset();
    ugv::ResetModel(direct);

    const double commands[16] = {0.5, 0.2};
    const double copterData[32] = {1.0};
    for (int k = 0; k < 2000; ++k) {
        pwms(commands);
        terrain(0.0);
        data(copterData);
        step();
        std::memcpy(direct.Inputs.PwmInputs, commands, sizeof commands);
        direct.Inputs.TerrainHeight = 0.0;
        std::memcpy(direct.Inputs.CopterData, copterData, sizeof copterData);
        ugv::StepModel(direct);
        SensorRecord s;
        GpsRecord g;
        DisplayRecord d;
        sensors(&s);
        gps(&g);
        display(&d);
        ASSERT_EQ(std::memcmp(&s, &direct.Records.Sensor, sizeof s), 0) << "step " << k + 1;
        ASSERT_EQ(std::memcmp(&g, &direct.Records.Gps, sizeof g), 0) << "step " << k + 1;
        ASSERT_EQ(std::memcmp(&d, &direct.Records.Display, sizeof d), 0) << "step " << k + 1;
    }
    DisplayRecord d;
    display(&d);
    EXPECT_GT(d.position_north_m, 1.0 + 2.0);  // it drove off, turning right
}

}  // namespace
