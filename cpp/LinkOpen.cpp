// Opening the engine link from a specifier: the USB transport. USB links are
// not built yet: a USB open finds no module. (The sharing wrap and client
// links are in LinkShare.cpp.)
#include "cpp/cpp_internal.h"

uint32_t orvex::cpp::openUSB(uint32_t) {
    return 0;
}
