#include "environment/magnetic_field.h"
namespace ugv {
void ResetMagneticModel(const MagneticModelParameters&, MagneticModelState&) {}
void EvaluateMagneticField(const MagneticModelParameters&, MagneticModelState&, bool, double, double,
                           double, double fieldNed[3]) {
    fieldNed[0] = fieldNed[1] = fieldNed[2] = 0.0;
}
void UpdateMagneticHeldInputs(const MagneticModelParameters&, MagneticModelState&) {}
void MagneticFieldAt(double, double, double, double, double fieldNed[3]) {
    fieldNed[0] = fieldNed[1] = fieldNed[2] = 0.0;
}
}  // namespace ugv
