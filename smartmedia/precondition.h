// A broken precondition of the flash format's codecs: a caller's programming
// error, not bad data. User mode throws the given exception so that a test can
// check it; the kernel driver (built with ZQ_KERNEL, no C++ exceptions there)
// stops at once instead, as a bug check would.
#pragma once

#if defined(ZQ_KERNEL)
// (The message is named, unevaluated, so that what builds it counts as used.)
#define SM_PRECONDITION_FAILED(exception, message) (static_cast<void>(sizeof(message)), __builtin_trap())
#else
#include <stdexcept>
#define SM_PRECONDITION_FAILED(exception, message) throw exception(message)
#endif
