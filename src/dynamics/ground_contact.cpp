#include "dynamics/ground_contact.h"
#include "frame/model_instance.h"
namespace ugv {
void ComputeGroundContact(ModelInstance&) {}
}  // namespace ugv
