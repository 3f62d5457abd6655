// The desktop program's tests reuse the runtime tests' tiny models and file helpers.
#include "../../ModelRuntime/support/TinyModels.cpp"
#include "../../ModelRuntime/support/TestFiles.cpp"
