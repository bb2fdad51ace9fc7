// Opening the engine link from a specifier: the USB transport. (The sharing
// wrap and client links are in LinkShare.cpp.)
#include "aLink.h"
#include "cpp/cpp_internal.h"

uint32_t orvex::cpp::openUSB(uint32_t serialNumber) {
    return aLink_CreateUSB(serialNumber);
}
