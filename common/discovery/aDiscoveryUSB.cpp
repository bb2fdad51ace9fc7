// USB enumeration (type 1). The walk of the present USB devices belongs to the
// USB family; until it is part of the library no USB module is found.
#include "common/discovery/discovery_internal.h"

uint8_t orvex::discovery::enumerateUsb(aDiscoveryCallback, void*) {
    return 0;
}
