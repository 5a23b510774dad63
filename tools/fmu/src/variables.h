// The FMU's variables: one table from which the libraries answer Get and Set,
// the generator writes both modelDescription.xml files and the variable table
// of the documentation, and the instantiation token is derived.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ugv_plant.h"

namespace ugv::fmu {

enum class Causality : uint8_t { Independent, Input, Parameter, Output };

// The value's type; integer fields keep the type of their record field (FMI 3
// declares them so; FMI 2 has only Integer, a 32-bit signed int).
enum class ValueType : uint8_t { Float64, Int32, UInt32, Int16, UInt16, UInt8 };

// Where a value lives: the FMU's own time, the inputs and parameters the
// importer set (slot: element index), or a field of the last records.
enum class Source : uint8_t { Time, Command, TerrainHeight, CopterData, Parameter, Record };

// The three records of the last step.
struct Records {
    SensorRecord Sensor;
    GpsRecord Gps;
    DisplayRecord Display;
};

struct Variable {
    uint32_t ValueReference;
    std::string Name;
    Causality Kind;
    ValueType Type;
    Source From;
    int Slot;
    const char* Unit;  // nullptr: dimensionless (integers carry the unit in the name)
    std::string Description;
    double (*RealField)(const Records&);
    int64_t (*IntegerField)(const Records&);
    // Parameters with bounds: a value outside Min .. Max is refused.
    bool Bounded = false;
    double Min = 0.0;
    double Max = 0.0;
};

// Parameter slots, in the order of Variables().
enum ParameterSlot : int {
    kInitialNorth,
    kInitialEast,
    kInitialDown,
    kInitialYaw,
    kOriginLatitude,
    kOriginLongitude,
    kOriginAltitude,
    kNoiseSeed,   // run seed, a whole number; 0: the compiled-in channel seeds
    kNoiseLevel,
    kParameterCount
};

struct UnitDefinition {
    const char* Name;
    // Exponents of the SI base units kg, m, s, A, K, rad, and the conversion
    // base value = Factor * value + Offset.
    int Kg, M, S, A, K, Rad;
    double Factor, Offset;
};

const std::vector<Variable>& Variables();
const std::vector<UnitDefinition>& Units();
// nullptr when no variable has this value reference.
const Variable* FindVariable(uint32_t value_reference);

// Start values: 0 for every input, the model's compiled-in settings for the
// parameters.
void DefaultParameters(double parameters[kParameterCount]);
double StartValue(const Variable& v);

// Fingerprint of the variable table and the version, as the GUID-like
// instantiation token the XML carries and the library checks.
std::string InstantiationToken(int fmi_major);

// Shortest decimal that reads back as the same double.
std::string FormatDouble(double value);

bool IsInteger(ValueType type);
const char* TypeName(ValueType type);  // FMI 3 element name: Float64, Int32, ...

}  // namespace ugv::fmu
