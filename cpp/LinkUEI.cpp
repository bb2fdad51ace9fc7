// The UEI exchange on a Link: requests out, replies in.
#include "cpp/cpp_internal.h"

using Vantrel::Orvex::Link;

aErr Link::sendUEI(uei) {
    return aErrUnimplemented;
}
aErr Link::sendUEI(uei, uint8_t) {
    return aErrUnimplemented;
}
aErr Link::receiveUEI(uint8_t, uint8_t, uint8_t, uint8_t, uei*) {
    return aErrUnimplemented;
}
aErr Link::receiveUEI(uint8_t, uint8_t, uint8_t, uint8_t, uei*, ueiMatchFunction) {
    return aErrUnimplemented;
}
aErr Link::dropMatchingUEIPackets(uint8_t, uint8_t, uint8_t, uint8_t) {
    return aErrUnimplemented;
}
uint8_t Link::defaultUEIMatch(const aPacket*, uei*) {
    return 0;
}
