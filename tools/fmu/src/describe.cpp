// Writes the FMU's modelDescription.xml for FMI 2.0 or 3.0, or the variable
// table of the documentation, from the variable table the libraries use.
//
//   ugv_fmu_describe 2 FILE | 3 FILE | markdown FILE
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "variables.h"

namespace {

using namespace ugv::fmu;

// Importers derive the file name of the FMU's shared library from this identifier, so it must
// match the name the library is built under.
const char* const kModelIdentifier = "ugv_plant";

// Makes text fit for a double-quoted XML attribute, so a single quote can stay as it is. Each
// input character is handled once and the output is not scanned again, so the ampersand of a
// replacement is not itself escaped.
std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// The switch has no default, so a compiler can warn when an enumerator is added without a name
// here. The return after it serves a value outside the four.
const char* CausalityName(Causality c) {
    switch (c) {
        case Causality::Independent: return "independent";
        case Causality::Input: return "input";
        case Causality::Parameter: return "parameter";
        case Causality::Output: return "output";
    }
    return "local";
}

// Continuous for Real inputs and outputs, fixed for parameters, discrete for
// the integer outputs.
const char* VariabilityName(const Variable& v) {
    // This test comes first because a parameter is fixed whatever its type, integers included.
    if (v.Kind == Causality::Parameter) return "fixed";
    return IsInteger(v.Type) ? "discrete" : "continuous";
}

// Writes everything up to the variables and leaves the root element open; WriteFmi2 and WriteFmi3
// close it. An fmi_major other than 2 is treated as 3.
void WriteHeader(std::ostream& out, int fmi_major) {
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<fmiModelDescription\n"
        << "  fmiVersion=\"" << (fmi_major == 2 ? "2.0" : "3.0") << "\"\n"
        << "  modelName=\"ugv_plant\"\n"
        << "  " << (fmi_major == 2 ? "guid" : "instantiationToken") << "=\"" << InstantiationToken(fmi_major)
        << "\"\n"
        << "  description=\"Plant model of a small skid-steer ground vehicle (1.515 kg, four drive channels): "
           "sensor, GPS and true-state records every 1 ms step\"\n"
        << "  version=\"" << UGV_PLANT_VERSION << "\"\n"
        << "  generationTool=\"ugv-plant " << UGV_PLANT_VERSION << " (ugv_fmu_describe)\"\n"
        // The licence texts are in the archive's documentation/licenses/.
        << "  copyright=\"Copyright 2026 The ugv-plant authors\"\n"
        << "  license=\"Apache-2.0 (documentation/licenses/LICENSE.txt and NOTICE.txt)\"\n"
        << "  variableNamingConvention=\"structured\">\n";
    // The single instance per process matches the FMI 2.0 functions, which keep one static copy of
    // the importer's callbacks.
    out << "  <CoSimulation\n"
        << "    modelIdentifier=\"" << kModelIdentifier << "\"\n"
        << "    canHandleVariableCommunicationStepSize=\"true\"\n"
        << "    canBeInstantiatedOnlyOncePerProcess=\"true\"\n";
    // The two versions spell the state attributes differently, FMUstate and FMUState, and XML
    // names are case-sensitive. The internal step size is an attribute of FMI 3.0.
    if (fmi_major == 2) {
        out << "    canNotUseMemoryManagementFunctions=\"true\"\n"
            << "    canGetAndSetFMUstate=\"true\"\n"
            << "    canSerializeFMUstate=\"true\"/>\n";
    } else {
        out << "    canGetAndSetFMUState=\"true\"\n"
            << "    canSerializeFMUState=\"true\"\n"
            << "    fixedInternalStepSize=\"0.001\"/>\n";
    }
    out << "  <UnitDefinitions>\n";
    for (const UnitDefinition& u : Units()) {
        out << "    <Unit name=\"" << u.Name << "\"><BaseUnit";
        // Pairs each base unit's attribute name with its exponent, so that one loop can write
        // those that are not zero.
        const struct {
            const char* name;
            int exponent;
        } exponents[] = {{"kg", u.Kg}, {"m", u.M}, {"s", u.S}, {"A", u.A}, {"K", u.K}, {"rad", u.Rad}};
        // What equals the schema's default is left out: exponent 0, factor 1, offset 0. A unit
        // with M = 1, S = -2 and a plain scale gets just m="1" s="-2".
        for (const auto& e : exponents) {
            if (e.exponent != 0) out << " " << e.name << "=\"" << e.exponent << "\"";
        }
        if (u.Factor != 1.0) out << " factor=\"" << FormatDouble(u.Factor) << "\"";
        if (u.Offset != 0.0) out << " offset=\"" << FormatDouble(u.Offset) << "\"";
        out << "/></Unit>\n";
    }
    out << "  </UnitDefinitions>\n"
        << "  <LogCategories>\n"
        << "    <Category name=\"logStatusWarning\" description=\"Warnings\"/>\n"
        << "    <Category name=\"logStatusError\" description=\"Errors: refused calls and their reasons\"/>\n"
        << "  </LogCategories>\n"
        << "  <DefaultExperiment startTime=\"0\" stepSize=\"0.001\"/>\n";
}

// The range of a bounded parameter, which the libraries enforce.
void WriteBounds(std::ostream& out, const Variable& v) {
    // Writes attributes, so it must be called while the start tag of the element is still open. An
    // unbounded variable gets neither limit.
    if (v.Bounded) out << " min=\"" << FormatDouble(v.Min) << "\" max=\"" << FormatDouble(v.Max) << "\"";
}

void WriteFmi2(std::ostream& out) {
    WriteHeader(out, 2);
    out << "  <ModelVariables>\n";
    const std::vector<Variable>& all = Variables();
    // FMI 2.0 refers to a variable in the model structure by its position counted from 1, not by
    // its value reference. Both loops over the table must therefore keep the same order; the
    // comment written before each variable shows its position to a reader.
    for (size_t i = 0; i < all.size(); ++i) {
        const Variable& v = all[i];
        out << "    <!-- index " << i + 1 << " -->\n"
            << "    <ScalarVariable name=\"" << Escape(v.Name) << "\" valueReference=\"" << v.ValueReference
            << "\" description=\"" << Escape(v.Description) << "\" causality=\"" << CausalityName(v.Kind)
            << "\" variability=\"" << VariabilityName(v) << "\"";
        // An input gets no initial attribute, as FMI does not allow one there.
        if (v.Kind == Causality::Parameter) out << " initial=\"exact\"";
        if (v.Kind == Causality::Output) out << " initial=\"calculated\"";
        out << ">\n      <" << (IsInteger(v.Type) ? "Integer" : "Real");
        if (v.Unit != nullptr) out << " unit=\"" << v.Unit << "\"";
        WriteBounds(out, v);
        // Outputs are left without a start value, since FMI 2.0 forbids one together with
        // initial="calculated".
        if (v.Kind == Causality::Input || v.Kind == Causality::Parameter) {
            out << " start=\"" << FormatDouble(StartValue(v)) << "\"";
        }
        out << "/>\n    </ScalarVariable>\n";
    }
    out << "  </ModelVariables>\n  <ModelStructure>\n";
    // The outputs are the records of the last step: no input or parameter
    // reaches them before the next step (no direct feed-through), and after
    // the initialisation's reset they are all zero.
    for (const char* list : {"Outputs", "InitialUnknowns"}) {
        out << "    <" << list << ">\n";
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].Kind == Causality::Output) {
                out << "      <Unknown index=\"" << i + 1 << "\" dependencies=\"\"/>\n";
            }
        }
        out << "    </" << list << ">\n";
    }
    out << "  </ModelStructure>\n</fmiModelDescription>\n";
}

// Differs from WriteFmi2 in form: the element is named after the type and carries the unit, limits
// and start value itself, and the model structure uses value references, so the order of the table
// does not matter to it.
void WriteFmi3(std::ostream& out) {
    WriteHeader(out, 3);
    out << "  <ModelVariables>\n";
    for (const Variable& v : Variables()) {
        out << "    <" << TypeName(v.Type) << " name=\"" << Escape(v.Name) << "\" valueReference=\""
            << v.ValueReference << "\" description=\"" << Escape(v.Description) << "\" causality=\""
            << CausalityName(v.Kind) << "\" variability=\"" << VariabilityName(v) << "\"";
        // Parameters need no initial attribute here, because "exact" is the default for a fixed
        // parameter.
        if (v.Kind == Causality::Output) out << " initial=\"calculated\"";
        if (v.Unit != nullptr) out << " unit=\"" << v.Unit << "\"";
        WriteBounds(out, v);
        if (v.Kind == Causality::Input || v.Kind == Causality::Parameter) {
            out << " start=\"" << FormatDouble(StartValue(v)) << "\"";
        }
        out << "/>\n";
    }
    out << "  </ModelVariables>\n  <ModelStructure>\n";
    // FMI 3.0 has no enclosing lists: the elements stand directly in the model structure, so the
    // outer loop writes all outputs first and then all initial unknowns.
    for (const char* element : {"Output", "InitialUnknown"}) {
        for (const Variable& v : Variables()) {
            if (v.Kind == Causality::Output) {
                out << "    <" << element << " valueReference=\"" << v.ValueReference << "\" dependencies=\"\"/>\n";
            }
        }
    }
    out << "  </ModelStructure>\n</fmiModelDescription>\n";
}

// FMI 2.0 has one integer and one floating-point type, so the widths that TypeName tells apart for
// FMI 3.0 collapse into two names.
const char* Fmi2TypeName(ValueType t) { return IsInteger(t) ? "Integer" : "Real"; }

// The cells of a row must follow the eight columns of the heading. Text goes in as it stands,
// without Escape, as this output is not XML.
void WriteMarkdown(std::ostream& out) {
    out << "| value reference | name | causality | FMI 2 type | FMI 3 type | unit | start | description |\n"
        << "|---|---|---|---|---|---|---|---|\n";
    for (const Variable& v : Variables()) {
        std::string start;
        // Stays empty for variables without a start value, which keeps the cell in place.
        if (v.Kind == Causality::Input || v.Kind == Causality::Parameter) start = FormatDouble(StartValue(v));
        out << "| " << v.ValueReference << " | `" << v.Name << "` | " << CausalityName(v.Kind) << " | "
            << Fmi2TypeName(v.Type) << " | " << TypeName(v.Type) << " | " << (v.Unit != nullptr ? v.Unit : "")
            << " | " << start << " | " << v.Description << " |\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s 2|3|markdown FILE\n", argv[0]);
        return 2;
    }
    // The whole text is built in memory before the file is opened, so an unknown output name does
    // not create or truncate FILE.
    std::ostringstream text;
    if (std::strcmp(argv[1], "2") == 0) {
        WriteFmi2(text);
    } else if (std::strcmp(argv[1], "3") == 0) {
        WriteFmi3(text);
    } else if (std::strcmp(argv[1], "markdown") == 0) {
        WriteMarkdown(text);
    } else {
        std::fprintf(stderr, "%s: unknown output \"%s\"\n", argv[0], argv[1]);
        return 2;
    }
    // Binary mode keeps the line ends as they were written, so the platform does not change them.
    std::ofstream file(argv[2], std::ios::binary);
    file << text.str();
    // Closing flushes the buffer, and a failure there sets the stream's error state. Testing
    // before the close could miss a full disk.
    file.close();
    if (!file) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        return 1;
    }
    return 0;
}
