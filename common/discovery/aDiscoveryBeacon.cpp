// Beacon discovery of sharing servers (the client types 4 to 7). It runs on
// the sharing family's beacons; until they are part of the library no server
// is found.
#include "aDiscovery.h"

uint8_t aDiscovery_Enumerate_aEtherModules(aDiscoveryCallback callback, void* ref, uint32_t networkInterface) {
    (void)callback;
    (void)ref;
    (void)networkInterface;
    return 0;
}
