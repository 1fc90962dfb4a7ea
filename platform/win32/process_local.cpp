// Per-process instances of the libraries' process-wide data: kept by the
// emulated process the calling thread belongs to.
#include "platform/win32/process_local.h"

#include "platform/machine/process.h"

namespace win32 {

void* processLocalInstance(const void* key, std::shared_ptr<void> (*make)()) {
    return machine::ProcessData::of(machine::currentProcess()).instance(key, make);
}

}  // namespace win32
