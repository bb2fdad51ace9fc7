/* The host's IPv4 network interfaces and the process-wide beacon interface
 * setting. Addresses are IPv4 in network byte order (first octet in the
 * lowest byte). The setting names the interface on which discovery beacons
 * work; it is one value for the whole process, guarded by one lock: every
 * zBeaconInterface_ call that takes the lock must be matched by exactly one
 * zBeaconInterface_unlock or zBeaconInterface_restoreAndUnlock on the same
 * thread. An accepted name is a dotted IPv4 address, "" or "*". */
#ifndef ORVEX_ANETINTERFACE_H
#define ORVEX_ANETINTERFACE_H

#include "aDefs.h"

ORVEX_BEGIN_C

/* Stores the address of each host interface that has an IPv4 address, in the order the system lists them,
 * up to maxCount; the number stored (0 for a null array). */
ORVEX_API uint32_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, uint32_t maxCount);

/* Writes the address as dotted text into buffer (cleared first); the text's length, or 0 when the buffer is
 * null or smaller than 22 bytes (left untouched) or the conversion fails. */
ORVEX_API size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t bufferSize);

/* Takes the lock and sets the beacon interface to name; false (no lock taken) for a name not accepted. */
ORVEX_API bool zBeaconInterface_setAndLock(const char* name);

/* As zBeaconInterface_setAndLock, but first saves the current setting as the backup. */
ORVEX_API bool zBeaconInterface_backupSetAndLock(const char* name);

/* Sets the beacon interface back to the backup and releases the lock. */
ORVEX_API void zBeaconInterface_restoreAndUnlock(void);

/* Releases the lock. */
ORVEX_API void zBeaconInterface_unlock(void);

/* The current setting, read without the lock; valid until the setting next changes. */
ORVEX_API const char* zBeaconInterface_get(void);

/* Takes the lock and returns the current setting. */
ORVEX_API const char* zBeaconInterface_getAndLock(void);

/* The backup saved by the last zBeaconInterface_backupSetAndLock ("" before any), read without the lock. */
ORVEX_API const char* zBeaconInterface_getBackup(void);

/* Takes the lock and returns the backup. */
ORVEX_API const char* zBeaconInterface_getBackupAndLock(void);

ORVEX_END_C

#endif /* ORVEX_ANETINTERFACE_H */
