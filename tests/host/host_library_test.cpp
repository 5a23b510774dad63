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

// The names of the header's entry-point table.
std::vector<std::string> TableNames() {
    std::vector<std::string> names;
    for (int i = 0; i < UGV_ENTRY_POINT_COUNT; ++i) names.emplace_back(UgvEntryPointName(i));
    return names;
}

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
        const char* missing[UGV_ENTRY_POINT_COUNT] = {};
        const int missingCount = UgvResolveEntryPoints(&plant_, dlsym, handle_, missing);
        ASSERT_EQ(missingCount, 0) << missing[0];
    }
    void TearDown() override {
        if (handle_ != nullptr) dlclose(handle_);
        std::filesystem::remove(copy_);
    }
    std::filesystem::path copy_;
    void* handle_ = nullptr;
    UgvPlantEntryPoints plant_{};
};

TEST(ExportTable, HoldsExactlyTheThirteenEntryPoints) {
    const std::vector<std::string> names = TableNames();
    const std::set<std::string> expected(names.begin(), names.end());
    EXPECT_EQ(expected.size(), 13u);
    EXPECT_EQ(ExportedNames(UGV_PLANT_LIBRARY_PATH), expected);
    EXPECT_EQ(UgvEntryPointName(0), std::string("?DllCreatModel@@YAXXZ"));
    EXPECT_EQ(UgvEntryPointName(UGV_ENTRY_POINT_COUNT), nullptr);
    EXPECT_EQ(UgvEntryPointName(-1), nullptr);
}

TEST_F(LoadedLibrary, ResolvesEveryNameAndNoUndecoratedCreate) {
    // SetUp resolved the whole table through the header's helper.
    EXPECT_EQ(dlsym(handle_, "DllCreatModel"), nullptr);
    EXPECT_EQ(dlsym(handle_, "_DllCreatModel__YAXXZ"), nullptr);
    plant_.CreatModel();  // callable, does nothing
    EXPECT_EQ(reinterpret_cast<void*>(plant_.Step), dlsym(handle_, UGV_DLL_STEP_SYMBOL));
}

// A lookup that knows every name but two: those come back as the missing
// ones, in table order, and their entries are null.
void* LookupWithoutTwo(void* handle, const char* name) {
    if (std::strcmp(name, UGV_DLL_DESTROY_MODEL_SYMBOL) == 0 ||
        std::strcmp(name, UGV_DLL_INIT_GPS_POS_SYMBOL) == 0) {
        return nullptr;
    }
    return dlsym(handle, name);
}

TEST_F(LoadedLibrary, ResolvingNamesEveryMissingEntryPoint) {
    UgvPlantEntryPoints partial;
    std::memset(&partial, 0xA5, sizeof partial);
    const char* missing[UGV_ENTRY_POINT_COUNT] = {};
    ASSERT_EQ(UgvResolveEntryPoints(&partial, LookupWithoutTwo, handle_, missing), 2);
    EXPECT_STREQ(missing[0], UGV_DLL_INIT_GPS_POS_SYMBOL);
    EXPECT_STREQ(missing[1], UGV_DLL_DESTROY_MODEL_SYMBOL);
    EXPECT_EQ(partial.InitGpsPos, nullptr);
    EXPECT_EQ(partial.DestroyModel, nullptr);
    EXPECT_EQ(partial.Step, plant_.Step);
    EXPECT_EQ(UgvResolveEntryPoints(&partial, LookupWithoutTwo, handle_, nullptr), 2);
}

TEST_F(LoadedLibrary, DrivingThroughTheEntryPointsMatchesTheModelDrivenDirectly) {
    const UgvPlantEntryPoints& plant = plant_;

    ugv::ModelInstance& direct = ugv::TheModel;  // the test's own instance
    const double position[3] = {1.0, -2.0, 0.0};
    const double angles[3] = {0.0, 0.0, 0.7};
    plant.InitPosAngState(position, angles);
    for (int i = 0; i < 3; ++i) direct.Parameters.RigidBody.InitialPosition[i] = position[i];
    direct.Parameters.Attitude.InitialEulerAngles[2] = angles[2];
    plant.ReInitModel();
    ugv::ResetModel(direct);

    const double commands[16] = {0.5, 0.2};
    const double copterData[32] = {1.0};
    for (int k = 0; k < 2000; ++k) {
        plant.InputPWMs(commands);
        plant.InputTerrain(0.0);
        plant.InCopterData(copterData);
        plant.Step();
        std::memcpy(direct.Inputs.PwmInputs, commands, sizeof commands);
        direct.Inputs.TerrainHeight = 0.0;
        std::memcpy(direct.Inputs.CopterData, copterData, sizeof copterData);
        ugv::StepModel(direct);
        SensorRecord s;
        GpsRecord g;
        DisplayRecord d;
        plant.OutputSensors(&s);
        plant.OutputGps(&g);
        plant.OutModel3DInfo(&d);
        ASSERT_EQ(std::memcmp(&s, &direct.Records.Sensor, sizeof s), 0) << "step " << k + 1;
        ASSERT_EQ(std::memcmp(&g, &direct.Records.Gps, sizeof g), 0) << "step " << k + 1;
        ASSERT_EQ(std::memcmp(&d, &direct.Records.Display, sizeof d), 0) << "step " << k + 1;
    }
    DisplayRecord d;
    plant.OutModel3DInfo(&d);
    EXPECT_GT(d.position_north_m, 1.0 + 2.0);  // it drove off, turning right
}

}  // namespace
