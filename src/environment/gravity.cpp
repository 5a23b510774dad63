#include "environment/gravity.h"
namespace ugv {
double NormalGravity(double, double) { return 0.0; }
}  // namespace ugv
