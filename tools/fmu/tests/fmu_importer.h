// A small FMU importer of the tests' own: unpacks an archive (libzip), reads
// its modelDescription.xml (libxml2), loads the binary for this platform and
// drives it through the FMI 2.0 or 3.0 functions behind one interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fmi2_api.h"
#include "fmi3_api.h"

namespace ugv::fmu_test {

struct ArchiveContents {
    std::filesystem::path Directory;  // unpacked here
    std::vector<std::string> Entries;
};

// Unpacks `archive` into a new temporary folder; entry names are checked as
// importers check them (no backslash, no absolute or ./ paths).
ArchiveContents Unpack(const std::filesystem::path& archive);

struct VariableDescription {
    std::string Name;
    uint32_t ValueReference = 0;
    std::string Causality;
    std::string Variability;
    std::string Type;  // FMI 2: Real, Integer; FMI 3: Float64, Int32, ...
    std::string Unit;
    bool HasStart = false;
    double Start = 0.0;
};

struct ModelDescription {
    std::string FmiVersion;
    std::string Token;  // guid or instantiationToken
    std::string ModelIdentifier;
    std::map<std::string, std::string> CoSimulationFlags;
    double DefaultStepSize = 0.0;
    std::vector<std::string> UnitNames;
    std::vector<VariableDescription> Variables;  // in document order
    std::vector<uint32_t> Outputs;               // value references of ModelStructure's outputs
    std::vector<uint32_t> InitialUnknowns;
    std::vector<std::string> Problems;  // schema-level faults found while reading

    const VariableDescription* Find(const std::string& name) const;
};

ModelDescription ReadModelDescription(const std::filesystem::path& file);

struct LogEntry {
    int Status;
    std::string Category;
    std::string Message;
};

// Status codes are those of both versions: 0 OK ... 4 Fatal.
class Fmu {
public:
    virtual ~Fmu() = default;
    virtual int Version() const = 0;
    virtual bool Instantiate(const std::string& name, const std::string& token, bool logging_on = true) = 0;
    virtual int SetDebugLogging(bool on) = 0;  // all categories
    virtual void Free() = 0;
    // FMI 2: SetupExperiment + EnterInitializationMode; FMI 3: EnterInitializationMode.
    virtual int EnterInitialization(double start_time, bool stop_defined = false, double stop_time = 0.0) = 0;
    virtual int ExitInitialization() = 0;
    virtual int DoStep(double t, double h) = 0;
    virtual int Terminate() = 0;
    virtual int Reset() = 0;
    virtual int SetReals(const std::vector<uint32_t>& vr, const std::vector<double>& values) = 0;
    virtual int GetReals(const std::vector<uint32_t>& vr, std::vector<double>& values) = 0;
    // `type` is the XML type of the variable; FMI 2 reads every one as Integer.
    virtual int GetInteger(uint32_t vr, const std::string& type, int64_t& value) = 0;
    // FMI 2 SetInteger, FMI 3 SetInt32 (the type of the integer parameters).
    virtual int SetInteger(uint32_t vr, int32_t value) = 0;
    virtual int GetState(void** state) = 0;
    virtual int SetState(void* state) = 0;
    virtual int FreeState(void** state) = 0;
    virtual int Serialize(void* state, std::vector<uint8_t>& bytes) = 0;
    virtual int Deserialize(const std::vector<uint8_t>& bytes, void** state) = 0;

    void* Handle() const { return handle_; }
    void* Library() const { return library_; }
    std::vector<LogEntry> Log;
    bool LogContains(const std::string& text) const;

protected:
    void* library_ = nullptr;
    void* handle_ = nullptr;
};

// The raw functions, for calls the interface does not make.
struct Fmi2Functions {
#define UGV_FMI2_POINTER(result, name, parameters) name##TYPE* name = nullptr;
    UGV_FMI2_FUNCTIONS(UGV_FMI2_POINTER)
#undef UGV_FMI2_POINTER
};
struct Fmi3Functions {
#define UGV_FMI3_POINTER(result, name, parameters) name##TYPE* name = nullptr;
    UGV_FMI3_FUNCTIONS(UGV_FMI3_POINTER)
#undef UGV_FMI3_POINTER
};
const Fmi2Functions& Fmi2Of(const Fmu& fmu);
const Fmi3Functions& Fmi3Of(const Fmu& fmu);

// Loads binaries/<platform>/<modelIdentifier>.so of the unpacked FMU; every
// function of the version must resolve (failures in `missing`).
std::unique_ptr<Fmu> LoadFmu(int version, const std::filesystem::path& unpacked, const std::string& identifier,
                             std::vector<std::string>& missing);

}  // namespace ugv::fmu_test
