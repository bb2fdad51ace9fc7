/* Discovery: which modules can be reached right now, and how. Every
 * enumeration reports one link specifier per module found to a callback, on
 * the caller's thread and while the enumeration runs:
 *   - kLinkTypeUSB: the modules attached by USB;
 *   - kLinkTypeTCPIP: modules on the IPv4 network, found by a UDP request to
 *     the multicast group 232.2.2.2 port 9888, answered to port 9889; it
 *     ends 2000 ms after the last new answer, so it lasts about two seconds;
 *   - the client kinds 4 to 7: sharing servers in this process, on this host
 *     or on the network, found by beacon on UDP port 8585 (at most about
 *     2.2 s);
 *   - kLinkTypeSerial: serial lines cannot be discovered; nothing is found.
 * Discovery never reports an error: a failure (no socket, no network, no
 * answer) only means fewer modules, down to none. Answers come from anyone on
 * the network: they are checked before a callback sees them, and the same
 * module is reported once per enumeration. Several threads may enumerate at
 * once; a callback must not start another beacon discovery or a sharing
 * server (that one waits for the discovery that runs it). */
#ifndef ORVEX_ADISCOVERY_H
#define ORVEX_ADISCOVERY_H

#include "aLinkSpec.h"

ORVEX_BEGIN_C

/* Called once per module found. spec is valid only during the call (copy it to keep it); *success is false on
 * entry and is set to true by a callback that accepts the module; ref is the caller's reference. Returns true to
 * go on with the next module, false to end the enumeration. */
typedef bool (*aDiscoveryCallback)(const linkSpec* spec, bool* success, void* ref);

/* Reports every module of that transport type to callback and returns how many it accepted (counting stops at
 * 255). networkInterface is an IPv4 address in network byte order naming the interface to search on, 0 for any
 * (127.0.0.1 counts as 0 for kLinkTypeTCPIP, and keeps a beacon discovery on this host). A null callback, type 3
 * or a type outside 1 to 7 answers 0 at once without calling anything. */
ORVEX_API uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryCallback callback, void* ref,
                                              uint32_t networkInterface);

/* New specifier (owned by the caller, released with aLinkSpec_Destroy) of the module of that type whose serial
 * number is serialNumber; null when no such module answers, for type 3 and for a type outside 1 to 7. */
ORVEX_API linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface);

/* As aDiscovery_FindModule, for the first module found whose serial number is not 0; null when there is none. */
ORVEX_API linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);

/* Beacon discovery of sharing servers: reports each server heard within about 2.2 s once and returns how many
 * the callback accepted. networkInterface 0 or 127.0.0.1 searches on this host only and reports only servers that
 * carry 127.0.0.1 or this host's own address; any other address searches on the interface with that address.
 * A null callback answers 0 at once. */
ORVEX_API uint8_t aDiscovery_Enumerate_aEtherModules(aDiscoveryCallback callback, void* ref, uint32_t networkInterface);

ORVEX_END_C

#endif /* ORVEX_ADISCOVERY_H */
