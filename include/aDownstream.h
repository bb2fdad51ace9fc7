/* The devices attached below the vendor's USB hubs, by the hub product's
 * serial number and the label printed at the port. The list is made from the
 * host's view of the USB tree alone: no link is opened and no module is
 * asked. It reads every hub port of the host, so it is meant for occasional
 * calls, not for polling. */
#ifndef ORVEX_ADOWNSTREAM_H
#define ORVEX_ADOWNSTREAM_H

#include "aError.h"

ORVEX_BEGIN_C

/* Room of each text of a downstreamDevice, its terminating zero included. */
#define aDOWNSTREAM_STRING_SIZE 255

/* One device attached to a port of one of the vendor's hub products. */
typedef struct downstreamDevice {
    uint32_t hubSerialNumber; /* serial number of the product whose port the device is on */
    uint8_t port;             /* label of that port on the product (not the hub chip's port index) */
    uint16_t vendorId;        /* the device's USB vendor ID */
    uint16_t productId;       /* the device's USB product ID */
    uint32_t speed;           /* 1 low, 2 full, 3 high speed, 4 SuperSpeed, 5 SuperSpeedPlus; 0 unknown */
    char productString[aDOWNSTREAM_STRING_SIZE];      /* zero-terminated, empty when the device has none */
    char serialString[aDOWNSTREAM_STRING_SIZE];       /* the same for the serial-number string */
    char manufacturerString[aDOWNSTREAM_STRING_SIZE]; /* the same for the manufacturer string */
} downstreamDevice;

/* Zeroes devices[0 .. capacity-1] and fills them from the start with the devices below the vendor's hubs;
 * *count receives the number filled. aErrParam when devices or count is null or capacity is 0;
 * aErrNotFound when the host shows no hub or no hub product of the vendor; aErrMemory when devices did not
 * fit (the count holds those that did), and also when the host's device list cannot be allocated (count 0:
 * a list that could not be read is not a host without hubs); aErrNone otherwise. */
ORVEX_API aErr getDownstreamDevices(downstreamDevice* devices, uint32_t capacity, uint32_t* count);

ORVEX_END_C

#endif /* ORVEX_ADOWNSTREAM_H */
