// The one place where operating-system error numbers become library results.
#ifndef ORVEX_PLATFORM_ERROR_H
#define ORVEX_PLATFORM_ERROR_H

#include "aError.h"

namespace orvex::plat {

// Maps an errno value to the aErr that describes it best (generic mapping:
// callers with a documented, narrower mapping do their own switch on the aErr).
aErr fromErrno(int err);

} // namespace orvex::plat

#endif
