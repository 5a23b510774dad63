#include "instance/model_instance.h"

namespace ugv {

// Constant-initialised: default member initialisers give the parameters, every
// other member is zero.
constinit ModelInstance TheModel{};

}  // namespace ugv
