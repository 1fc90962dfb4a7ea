// Builds the sample programs into the copy of zq71 that the run command's tests use.
#include "tests/platform/ui/sample_program.h"

namespace {
const bool kRegistered = (sample::registerPrograms(), true);
}  // namespace
