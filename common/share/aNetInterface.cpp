// The host's IPv4 interfaces (CZMQ's interface list), dotted text, and the
// process-wide beacon interface setting (CZMQ's zsys interface) with its lock.
#include <cstring>
#include <mutex>

#include "aNetInterface.h"
#include "common/share/share_internal.h"
#include "platform/net.h"
#include "platform/udp.h"

using namespace orvex;

namespace {

constexpr size_t kConvertMinBuffer = 22;
constexpr size_t kBackupRoom = 100;

// The one beacon interface lock; re-entrant so a holder may set the interface again.
std::recursive_mutex& sBeaconLock() {
    static std::recursive_mutex* lock = new std::recursive_mutex; // never freed: used until the process ends
    return *lock;
}

// The setting an earlier backupSetAndLock replaced. Guarded by the beacon interface lock; read without it
// by zBeaconInterface_getBackup as its contract says. Room for 100 characters is reserved on first use.
std::string& sBackupInterface() {
    static std::string* backup = new std::string;
    return *backup;
}

void sConfigureBackup() {
    if (sBackupInterface().capacity() < kBackupRoom) sBackupInterface().reserve(kBackupRoom);
}

// A dotted IPv4 address, "" or "*".
bool sAccepted(const char* name) {
    if (!name) return false;
    if (name[0] == '\0' || std::strcmp(name, "*") == 0) return true;
    uint32_t a = 0;
    return plat::ipv4FromText(name, &a);
}

} // namespace

uint32_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, uint32_t maxCount) {
    if (!addresses) return 0;
    share::startCzmq();
    ziflist_t* list = ziflist_new();
    if (!list) return 0;
    uint32_t count = 0;
    for (const char* name = ziflist_first(list); name; name = ziflist_next(list)) {
        if (count >= maxCount) break;
        const char* text = ziflist_address(list);
        if (!text) break;
        uint32_t a = 0;
        if (plat::ipv4FromText(text, &a)) addresses[count++] = a;
    }
    ziflist_destroy(&list);
    return count;
}

size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t bufferSize) {
    if (!buffer || bufferSize < kConvertMinBuffer) return 0;
    std::memset(buffer, 0, bufferSize);
    return plat::ipv4ToText(address, buffer, bufferSize) ? std::strlen(buffer) : 0;
}

bool zBeaconInterface_setAndLock(const char* name) {
    if (!sAccepted(name)) return false;
    share::startCzmq();
    sBeaconLock().lock();
    zsys_set_interface(name);
    return true;
}

bool zBeaconInterface_backupSetAndLock(const char* name) {
    if (!sAccepted(name)) return false;
    share::startCzmq();
    sBeaconLock().lock();
    sConfigureBackup();
    sBackupInterface() = zsys_interface();
    zsys_set_interface(name);
    return true;
}

void zBeaconInterface_restoreAndUnlock(void) {
    share::startCzmq();
    zsys_set_interface(sBackupInterface().c_str());
    sBeaconLock().unlock();
}

void zBeaconInterface_unlock(void) {
    sBeaconLock().unlock();
}

const char* zBeaconInterface_get(void) {
    share::startCzmq();
    return zsys_interface();
}

const char* zBeaconInterface_getAndLock(void) {
    share::startCzmq();
    sBeaconLock().lock();
    return zsys_interface();
}

const char* zBeaconInterface_getBackup(void) {
    return sBackupInterface().c_str();
}

const char* zBeaconInterface_getBackupAndLock(void) {
    sBeaconLock().lock();
    sConfigureBackup();
    return sBackupInterface().c_str();
}
