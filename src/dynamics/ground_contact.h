// Ground contact against the host-given terrain level: support, friction,
// traction, levelling and skid steering. Computed in the major pass, held
// through the minor passes.
#pragma once

namespace ugv {

struct ModelInstance;

void ComputeGroundContact(ModelInstance& m);

}  // namespace ugv
