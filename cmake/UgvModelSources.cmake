# The model's sources, relative to the top of the source tree: the library
# (UgvPlantLibrary.cmake) and the host build of the FMU description tool
# (tools/fmu/describe-host) compile the same list.
set(UGV_MODEL_SOURCES
  src/instance/model_instance.cpp
  src/step/step.cpp
  src/step/integration.cpp
  src/foundation/numeric.cpp
  src/dynamics/attitude.cpp
  src/dynamics/actuators.cpp
  src/dynamics/ground_contact.cpp
  src/dynamics/rigid_body.cpp
  src/environment/flat_earth.cpp
  src/environment/gravity.cpp
  src/environment/magnetic_field.cpp
  src/environment/atmosphere.cpp
  src/sensors/noise.cpp
  src/sensors/inertial_sensors.cpp
  src/sensors/sensor_record.cpp
  src/sensors/gps.cpp
  src/sensors/display_record.cpp
  src/host/host_contract.cpp
)
