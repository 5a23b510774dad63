/*
 * Takes an FMU from archive to running instance. Unpack extracts the archive into a fresh folder,
 * ReadModelDescription turns its XML into plain data, and LoadFmu opens the shared library named
 * by the model identifier and wraps it in an Fmi2Fmu or Fmi3Fmu behind the common Fmu interface.
 * Instantiate stores the instance in handle_, which the later calls pass on to the library, so it
 * has to succeed before they are used. The library has to stay open as long as the instance lives,
 * and the destructors keep that order. Log messages come back through a static callback that finds
 * its object by the environment pointer.
 */
#include "fmu_importer.h"

#include <dlfcn.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>
#include <zip.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace ugv::fmu_test {

namespace fs = std::filesystem;

// Entries are checked and extracted one at a time, so a refused entry throws after the earlier
// ones have already been written. The folder stays on disk after the return, because the
// description and the binary are read from it later.
ArchiveContents Unpack(const fs::path& archive) {
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    if (zip == nullptr) throw std::runtime_error("cannot open " + archive.string());
    // Together with the process id this keeps folders apart: in process 4242, unpacking a.fmu
    // twice gives ugv_fmu_4242_0_a and ugv_fmu_4242_1_a.
    static int counter = 0;
    ArchiveContents contents;
    contents.Directory = fs::temp_directory_path() / ("ugv_fmu_" + std::to_string(getpid()) + "_" +
                                                      std::to_string(counter++) + "_" + archive.stem().string());
    // Process ids are reused, so a folder of the same name may be left from an earlier run; its
    // old files would otherwise mix with the new ones.
    fs::remove_all(contents.Directory);
    fs::create_directories(contents.Directory);
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &stat);
        const std::string name = stat.name;
        // rfind with position 0 is a starts-with test. The search for two dots covers the whole
        // name, so a harmless name such as a..b.txt is refused too.
        if (name.find('\\') != std::string::npos || name.rfind("/", 0) == 0 || name.rfind("./", 0) == 0 ||
            name.find("..") != std::string::npos) {
            zip_close(zip);
            throw std::runtime_error("archive entry with a path importers refuse: " + name);
        }
        if (stat.comp_method != ZIP_CM_DEFLATE && stat.comp_method != ZIP_CM_STORE) {
            zip_close(zip);
            throw std::runtime_error("archive entry neither deflated nor stored: " + name);
        }
        // Directory entries are recorded as well, with their trailing slash.
        contents.Entries.push_back(name);
        const fs::path target = contents.Directory / name;
        // A trailing slash marks a directory entry, which has no data to copy.
        if (!name.empty() && name.back() == '/') {
            fs::create_directories(target);
            continue;
        }
        // An archive need not list its directories, so the parents are created here before the
        // file is opened.
        fs::create_directories(target.parent_path());
        zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
        std::ofstream out(target, std::ios::binary);
        char buffer[65536];
        // Copies at most 65536 bytes per pass; an entry of 150000 bytes takes at least three
        // passes before a read returns 0.
        zip_int64_t n;
        while ((n = zip_fread(file, buffer, sizeof buffer)) > 0) out.write(buffer, n);
        zip_fclose(file);
    }
    zip_close(zip);
    return contents;
}

namespace {

// Returns an empty string both for a missing and for an empty attribute; HasAttribute tells the
// two apart. xmlGetProp hands over an allocated copy, which is freed once the text is in the
// std::string.
std::string Attribute(xmlNode* node, const char* name) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (value == nullptr) return "";
    std::string text = reinterpret_cast<const char*>(value);
    xmlFree(value);
    return text;
}

bool HasAttribute(xmlNode* node, const char* name) {
    return xmlHasProp(node, reinterpret_cast<const xmlChar*>(name)) != nullptr;
}

bool Is(xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// Leaves out text and comment nodes, so the line breaks between tags do not count as children.
std::vector<xmlNode*> Children(xmlNode* node) {
    std::vector<xmlNode*> list;
    for (xmlNode* c = node->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) list.push_back(c);
    }
    return list;
}

}  // namespace

// The result points into Variables and becomes invalid when that vector grows or the description
// is destroyed. With duplicate names the first one wins; an unknown name gives nullptr.
const VariableDescription* ModelDescription::Find(const std::string& name) const {
    for (const VariableDescription& v : Variables) {
        if (v.Name == name) return &v;
    }
    return nullptr;
}

// Sections are handled in document order. For FMI 2 this matters: ModelStructure refers to
// variables by position, so ModelVariables must already have been read.
ModelDescription ReadModelDescription(const fs::path& file) {
    xmlDoc* doc = xmlReadFile(file.c_str(), "UTF-8", XML_PARSE_NONET);
    if (doc == nullptr) throw std::runtime_error("not well-formed XML: " + file.string());
    ModelDescription md;
    xmlNode* root = xmlDocGetRootElement(doc);
    md.FmiVersion = Attribute(root, "fmiVersion");
    // Any version text other than exactly 2.0 is read by the FMI 3 rules.
    const bool fmi2 = md.FmiVersion == "2.0";
    md.Token = Attribute(root, fmi2 ? "guid" : "instantiationToken");
    for (xmlNode* section : Children(root)) {
        if (Is(section, "CoSimulation")) {
            md.ModelIdentifier = Attribute(section, "modelIdentifier");
            // Copies every attribute of the element, so modelIdentifier appears among the flags
            // too.
            for (xmlAttr* a = section->properties; a != nullptr; a = a->next) {
                const char* name = reinterpret_cast<const char*>(a->name);
                md.CoSimulationFlags[name] = Attribute(section, name);
            }
        } else if (Is(section, "UnitDefinitions")) {
            for (xmlNode* unit : Children(section)) md.UnitNames.push_back(Attribute(unit, "name"));
        } else if (Is(section, "DefaultExperiment")) {
            md.DefaultStepSize = std::stod(Attribute(section, "stepSize"));
        } else if (Is(section, "ModelVariables")) {
            for (xmlNode* variable : Children(section)) {
                VariableDescription v;
                v.Name = Attribute(variable, "name");
                v.ValueReference = static_cast<uint32_t>(std::stoul(Attribute(variable, "valueReference")));
                v.Causality = Attribute(variable, "causality");
                v.Variability = Attribute(variable, "variability");
                // The element that carries unit and start. In FMI 3 it is the variable element
                // itself, such as Float64; in FMI 2 it is the child, such as Real inside
                // ScalarVariable.
                xmlNode* typed = variable;
                if (fmi2) {
                    const std::vector<xmlNode*> children = Children(variable);
                    // A wrong count is recorded and reading goes on: with several children the
                    // first is used, with none the variable element itself stands in and its name
                    // becomes the type.
                    if (children.size() != 1) md.Problems.push_back(v.Name + ": not exactly one type element");
                    typed = children.empty() ? variable : children[0];
                    v.Type = reinterpret_cast<const char*>(typed->name);
                } else {
                    v.Type = reinterpret_cast<const char*>(variable->name);
                }
                v.Unit = Attribute(typed, "unit");
                v.HasStart = HasAttribute(typed, "start");
                if (v.HasStart) v.Start = std::stod(Attribute(typed, "start"));
                md.Variables.push_back(v);
            }
        } else if (Is(section, "ModelStructure")) {
            for (xmlNode* list : Children(section)) {
                // Turns one entry of the model structure into a value reference. FMI 3 states the
                // reference directly, while FMI 2 gives a position in Variables.
                auto reference = [&](xmlNode* unknown) -> uint32_t {
                    if (!fmi2) return static_cast<uint32_t>(std::stoul(Attribute(unknown, "valueReference")));
                    const size_t index = std::stoul(Attribute(unknown, "index"));  // 1-based
                    // With 5 variables, index 5 reads Variables[4], while 0 and 6 are reported and
                    // yield UINT32_MAX. The placeholder keeps the output list as long as the one
                    // in the XML.
                    if (index < 1 || index > md.Variables.size()) {
                        md.Problems.push_back("ModelStructure index out of range: " + std::to_string(index));
                        return UINT32_MAX;
                    }
                    return md.Variables[index - 1].ValueReference;
                };
                // FMI 2 groups its unknowns inside an Outputs or InitialUnknowns element; in FMI 3
                // each Output or InitialUnknown sits directly under ModelStructure, so there the
                // element itself is passed on.
                if (fmi2 && (Is(list, "Outputs") || Is(list, "InitialUnknowns"))) {
                    for (xmlNode* unknown : Children(list)) {
                        (Is(list, "Outputs") ? md.Outputs : md.InitialUnknowns).push_back(reference(unknown));
                    }
                } else if (!fmi2 && Is(list, "Output")) {
                    md.Outputs.push_back(reference(list));
                } else if (!fmi2 && Is(list, "InitialUnknown")) {
                    md.InitialUnknowns.push_back(reference(list));
                }
            }
        }
    }
    // The description holds only copied strings and numbers, so nothing in it refers to the freed
    // document.
    xmlFreeDoc(doc);
    return md;
}

// Case-sensitive substring search in the messages only; categories are not looked at.
bool Fmu::LogContains(const std::string& text) const {
    for (const LogEntry& e : Log) {
        if (e.Message.find(text) != std::string::npos) return true;
    }
    return false;
}

namespace {

// A missing symbol is noted and null returned instead of stopping, so one load reports all missing
// functions together.
template <typename Functions>
void* Resolve(void* library, const char* name, std::vector<std::string>& missing) {
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) missing.push_back(name);
    return symbol;
}

class Fmi2Fmu : public Fmu {
public:
    // Filled by LoadFmu right after construction; the pointers are null until then.
    Fmi2Functions api;
    explicit Fmi2Fmu(void* library) { library_ = library; }
    // Free has to come first, because the function that releases the instance is code inside the
    // library being closed.
    ~Fmi2Fmu() override {
        Free();
        dlclose(library_);
    }
    int Version() const override { return 2; }

    // FMI 2 passes a printf-style format with arguments, so the text is built here. Messages
    // longer than 1023 characters are cut to fit the buffer. The environment is the object that
    // Instantiate passed as this.
    static void Logger(fmi2ComponentEnvironment environment, fmi2String, fmi2Status status, fmi2String category,
                       fmi2String message, ...) {
        char text[1024];
        va_list arguments;
        va_start(arguments, message);
        std::vsnprintf(text, sizeof text, message, arguments);
        va_end(arguments);
        static_cast<Fmi2Fmu*>(environment)->Log.push_back({status, category != nullptr ? category : "", text});
    }

    // Overwrites handle_, so an existing instance should be released with Free first. Messages can
    // already arrive in Log during this call.
    bool Instantiate(const std::string& name, const std::string& token, bool logging_on) override {
        callbacks_ = {Logger, nullptr, nullptr, nullptr, this};
        handle_ = api.fmi2Instantiate(name.c_str(), fmi2CoSimulation, token.c_str(), nullptr, &callbacks_,
                                      fmi2False, logging_on ? fmi2True : fmi2False);
        return handle_ != nullptr;
    }
    int SetDebugLogging(bool on) override {
        return api.fmi2SetDebugLogging(handle_, on ? fmi2True : fmi2False, 0, nullptr);
    }
    // Clearing the handle makes a second call harmless, including the one from the destructor.
    void Free() override {
        if (handle_ != nullptr) api.fmi2FreeInstance(handle_);
        handle_ = nullptr;
    }
    int EnterInitialization(double start, bool stop_defined, double stop) override {
        const int status = api.fmi2SetupExperiment(handle_, fmi2False, 0.0, start, stop_defined, stop);
        // Any status but OK from the setup, even a warning, is returned at once and initialization
        // mode is not entered.
        return status != fmi2OK ? status : api.fmi2EnterInitializationMode(handle_);
    }
    int ExitInitialization() override { return api.fmi2ExitInitializationMode(handle_); }
    int DoStep(double t, double h) override { return api.fmi2DoStep(handle_, t, h, fmi2True); }
    int Terminate() override { return api.fmi2Terminate(handle_); }
    int Reset() override { return api.fmi2Reset(handle_); }
    // FMI 2 takes a single count, that of the references, so values must hold at least as many
    // elements.
    int SetReals(const std::vector<uint32_t>& vr, const std::vector<double>& values) override {
        return api.fmi2SetReal(handle_, vr.data(), vr.size(), values.data());
    }
    int GetReals(const std::vector<uint32_t>& vr, std::vector<double>& values) override {
        // Sizes the output to match the references before the library writes into it.
        values.assign(vr.size(), 0.0);
        return api.fmi2GetReal(handle_, vr.data(), vr.size(), values.data());
    }
    int GetInteger(uint32_t vr, const std::string&, int64_t& value) override {
        fmi2Integer v = 0;
        const int status = api.fmi2GetInteger(handle_, &vr, 1, &v);
        value = v;
        return status;
    }
    int SetInteger(uint32_t vr, int32_t value) override { return api.fmi2SetInteger(handle_, &vr, 1, &value); }
    int GetState(void** state) override { return api.fmi2GetFMUstate(handle_, state); }
    int SetState(void* state) override { return api.fmi2SetFMUstate(handle_, state); }
    int FreeState(void** state) override { return api.fmi2FreeFMUstate(handle_, state); }
    // Asks for the size first, then fills a buffer of exactly that size. If the size query fails,
    // bytes is left unchanged.
    int Serialize(void* state, std::vector<uint8_t>& bytes) override {
        size_t size = 0;
        const int status = api.fmi2SerializedFMUstateSize(handle_, state, &size);
        if (status != fmi2OK) return status;
        bytes.assign(size, 0);
        return api.fmi2SerializeFMUstate(handle_, state, reinterpret_cast<fmi2Byte*>(bytes.data()), size);
    }
    int Deserialize(const std::vector<uint8_t>& bytes, void** state) override {
        return api.fmi2DeSerializeFMUstate(handle_, reinterpret_cast<const fmi2Byte*>(bytes.data()), bytes.size(),
                                           state);
    }

private:
    // A member rather than a local, since the library receives its address and may use it for as
    // long as the instance exists.
    fmi2CallbackFunctions callbacks_{};
};

class Fmi3Fmu : public Fmu {
public:
    Fmi3Functions api;
    explicit Fmi3Fmu(void* library) { library_ = library; }
    ~Fmi3Fmu() override {
        Free();
        dlclose(library_);
    }
    int Version() const override { return 3; }

    // Unlike in FMI 2 the message arrives fully formatted, so it is stored at its whole length.
    static void Logger(fmi3InstanceEnvironment environment, fmi3Status status, fmi3String category,
                       fmi3String message) {
        static_cast<Fmi3Fmu*>(environment)->Log.push_back({status, category != nullptr ? category : "", message});
    }

    bool Instantiate(const std::string& name, const std::string& token, bool logging_on) override {
        // Event mode and early return are both switched off and no intermediate update callback is
        // given; DoStep relies on this when it treats such signals as fatal.
        handle_ = api.fmi3InstantiateCoSimulation(name.c_str(), token.c_str(), nullptr, false, logging_on, false,
                                                  false, nullptr, 0, this, Logger, nullptr);
        return handle_ != nullptr;
    }
    int SetDebugLogging(bool on) override { return api.fmi3SetDebugLogging(handle_, on, 0, nullptr); }
    void Free() override {
        if (handle_ != nullptr) api.fmi3FreeInstance(handle_);
        handle_ = nullptr;
    }
    int EnterInitialization(double start, bool stop_defined, double stop) override {
        return api.fmi3EnterInitializationMode(handle_, false, 0.0, start, stop_defined, stop);
    }
    int ExitInitialization() override { return api.fmi3ExitInitializationMode(handle_); }
    int DoStep(double t, double h) override {
        // Preset to true so that a library which fails to write these outputs is noticed. A step
        // that returns an error without setting them is therefore reported as Fatal, not with its
        // own status.
        fmi3Boolean event = true, terminate = true, early = true;
        fmi3Float64 last = -1.0;
        const int status = api.fmi3DoStep(handle_, t, h, true, &event, &terminate, &early, &last);
        if (event || terminate || early) return fmi3Fatal;  // never raised by this FMU
        return status;
    }
    int Terminate() override { return api.fmi3Terminate(handle_); }
    int Reset() override { return api.fmi3Reset(handle_); }
    int SetReals(const std::vector<uint32_t>& vr, const std::vector<double>& values) override {
        return api.fmi3SetFloat64(handle_, vr.data(), vr.size(), values.data(), values.size());
    }
    int GetReals(const std::vector<uint32_t>& vr, std::vector<double>& values) override {
        values.assign(vr.size(), 0.0);
        return api.fmi3GetFloat64(handle_, vr.data(), vr.size(), values.data(), values.size());
    }
    int SetInteger(uint32_t vr, int32_t value) override { return api.fmi3SetInt32(handle_, &vr, 1, &value, 1); }
    // FMI 3 has a separate getter for each integer type, so the XML type selects the call and the
    // result is widened to 64 bits. For a type not listed, such as Int64, it returns fmi3Error and
    // leaves value untouched.
    int GetInteger(uint32_t vr, const std::string& type, int64_t& value) override {
        int status = fmi3Error;
        if (type == "Int32") {
            fmi3Int32 v = 0;
            status = api.fmi3GetInt32(handle_, &vr, 1, &v, 1);
            value = v;
        } else if (type == "UInt32") {
            fmi3UInt32 v = 0;
            status = api.fmi3GetUInt32(handle_, &vr, 1, &v, 1);
            value = v;
        } else if (type == "Int16") {
            fmi3Int16 v = 0;
            status = api.fmi3GetInt16(handle_, &vr, 1, &v, 1);
            value = v;
        } else if (type == "UInt16") {
            fmi3UInt16 v = 0;
            status = api.fmi3GetUInt16(handle_, &vr, 1, &v, 1);
            value = v;
        } else if (type == "UInt8") {
            fmi3UInt8 v = 0;
            status = api.fmi3GetUInt8(handle_, &vr, 1, &v, 1);
            value = v;
        }
        return status;
    }
    int GetState(void** state) override { return api.fmi3GetFMUState(handle_, state); }
    int SetState(void* state) override { return api.fmi3SetFMUState(handle_, state); }
    int FreeState(void** state) override { return api.fmi3FreeFMUState(handle_, state); }
    int Serialize(void* state, std::vector<uint8_t>& bytes) override {
        size_t size = 0;
        const int status = api.fmi3SerializedFMUStateSize(handle_, state, &size);
        if (status != fmi3OK) return status;
        bytes.assign(size, 0);
        return api.fmi3SerializeFMUState(handle_, state, bytes.data(), size);
    }
    int Deserialize(const std::vector<uint8_t>& bytes, void** state) override {
        return api.fmi3DeserializeFMUState(handle_, bytes.data(), bytes.size(), state);
    }
};

}  // namespace

// The cast is to a reference, so passing an FMU of the other version throws std::bad_cast.
const Fmi2Functions& Fmi2Of(const Fmu& fmu) { return dynamic_cast<const Fmi2Fmu&>(fmu).api; }
const Fmi3Functions& Fmi3Of(const Fmu& fmu) { return dynamic_cast<const Fmi3Fmu&>(fmu).api; }

// Returns null only when the library cannot be opened. With unresolved functions it still returns
// an object whose matching pointers are null, so the caller must check that missing gained no
// entries before using it.
std::unique_ptr<Fmu> LoadFmu(int version, const fs::path& unpacked, const std::string& identifier,
                             std::vector<std::string>& missing) {
    // For version 3 and identifier car this gives binaries/x86_64-linux/car.so under the unpacked
    // folder.
    const fs::path binary =
        unpacked / "binaries" / (version == 2 ? "linux64" : "x86_64-linux") / (identifier + ".so");
    // RTLD_NOW makes unresolved references fail here rather than in a later call. RTLD_LOCAL keeps
    // the symbols out of the global scope, since different FMUs can export the same function
    // names.
    void* library = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        missing.push_back(std::string("dlopen: ") + dlerror());
        return nullptr;
    }
    if (version == 2) {
        // From here on the object owns the library and closes it when destroyed.
        auto fmu = std::make_unique<Fmi2Fmu>(library);
// Applied to each entry of the function list, it looks the symbol up by its own name and stores it
// in the api member of that name. Both branches call their local variable fmu so that the same
// macro serves either version.
#define UGV_RESOLVE(result, name, parameters) \
    fmu->api.name = reinterpret_cast<name##TYPE*>(Resolve<void>(library, #name, missing));
        UGV_FMI2_FUNCTIONS(UGV_RESOLVE)
        return fmu;
    }
    auto fmu = std::make_unique<Fmi3Fmu>(library);
    UGV_FMI3_FUNCTIONS(UGV_RESOLVE)
#undef UGV_RESOLVE
    return fmu;
}

}  // namespace ugv::fmu_test
