/*
 * stub_plant.c - a stand-in vehicle library that lacks one entry point, to
 * check that ugv-run names what is missing. Nothing here simulates anything.
 *
 *   STUB_OMIT_STEP:         every entry point but Dllstep. DllCreatModel is
 *                           defined under a same-length placeholder that the
 *                           build renames to "?DllCreatModel@@YAXXZ", as for
 *                           the real library.
 *   STUB_PLAIN_CREAT_MODEL: DllCreatModel only under its plain name, which a
 *                           host must not accept for the decorated one.
 */
#define STUB_EXPORT __attribute__((visibility("default")))

#ifdef STUB_PLAIN_CREAT_MODEL
STUB_EXPORT void DllCreatModel(void) {}
#else
STUB_EXPORT void _DllCreatModel__YAXXZ(void) {}
#endif
STUB_EXPORT void DllInitPosAngState(const double position[3], const double angles[3]) {
    (void)position;
    (void)angles;
}
STUB_EXPORT void DllInitGpsPos(const double origin[3]) { (void)origin; }
STUB_EXPORT void DllGetInitInputs(double destination[16]) { (void)destination; }
STUB_EXPORT void DllReInitModel(void) {}
STUB_EXPORT void DllInputPWMs(const double commands[16]) { (void)commands; }
STUB_EXPORT void DllInputTerrain(double height) { (void)height; }
STUB_EXPORT void DllInCopterData(const double data[32]) { (void)data; }
#ifndef STUB_OMIT_STEP
STUB_EXPORT void Dllstep(void) {}
#endif
STUB_EXPORT void DlloutputSensors(void *destination) { (void)destination; }
STUB_EXPORT void DlloutputGPS(void *destination) { (void)destination; }
STUB_EXPORT void DlloutModel3DInfo(void *destination) { (void)destination; }
STUB_EXPORT void DllDestroyModel(void) {}
