// The bridge's tests use the runtime tests' tiny models and file helpers; this builds those
// helpers into the bridge's test programs too.
#include "../../ModelRuntime/support/TinyModels.cpp"
#include "../../ModelRuntime/support/TestFiles.cpp"
