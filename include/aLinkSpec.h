/* Link specifiers: the 128-byte record that says how to reach one module
 * (transport kind, module identity, and where: USB identity, IPv4 address
 * and port, or serial port and rate). The record travels whole between
 * processes, so its byte layout is fixed: integers are unsigned 32-bit
 * little-endian, except ipAddress, which is in network byte order. */
#ifndef ORVEX_ALINKSPEC_H
#define ORVEX_ALINKSPEC_H

#include "aError.h"

ORVEX_BEGIN_C

/* The transport kind of a link; 1 to 7 are the kinds a link can be opened with. */
typedef enum linkType {
    kLinkTypeNone = 0,        /* no transport: a link on a caller's own stream */
    kLinkTypeUSB = 1,         /* USB bulk connection */
    kLinkTypeTCPIP = 2,       /* TCP connection to a module on an IPv4 network */
    kLinkTypeSerial = 3,      /* serial line */
    kLinkTypeClient = 4,      /* client of a sharing server, served transport not stated */
    kLinkTypeClientUSB = 5,   /* client of a sharing server that serves a USB link */
    kLinkTypeClientTCPIP = 6, /* client of a sharing server that serves a TCP/IP link */
    kLinkTypeClientSerial = 7 /* client of a sharing server that serves a serial link */
} linkType;

/* Length of the serial port name field, its terminating zero included. */
#define aLINKSPEC_PORTNAME_SIZE 100

/* Transport part for kLinkTypeUSB (offset 24). */
typedef struct linkSpecUSB {
    uint32_t usbId; /* USB identity; discovery sets it to the serial number */
} linkSpecUSB;

/* Transport part for kLinkTypeTCPIP and the client kinds 4 to 7 (offset 24). */
typedef struct linkSpecIP {
    uint32_t ipAddress; /* IPv4 address in network byte order (first octet at offset 24) */
    uint32_t ipPort;    /* TCP port in the low 16 bits, upper half 0 */
} linkSpecIP;

/* Transport part for kLinkTypeSerial (offset 24). */
typedef struct linkSpecSerial {
    uint32_t baudRate;                      /* line rate in bits per second */
    char portName[aLINKSPEC_PORTNAME_SIZE]; /* zero-terminated port name, at most 99 characters */
} linkSpecSerial;

/* A link specifier: exactly 128 bytes; bytes no field names are 0 in records this library makes. */
typedef struct linkSpec {
    uint32_t type;               /* offset 0: a linkType value */
    uint32_t serialNumber;       /* offset 4: 0 means unset (a search: any module) */
    uint32_t moduleAddress;      /* offset 8: address on its bus; 0 means unset */
    uint32_t routerAddress;      /* offset 12: address of the routing module; 0 means unset */
    uint32_t routerSerialNumber; /* offset 16: serial number of the routing module; 0 means unset */
    uint32_t model;              /* offset 20: model code; 0 means unset (a search: any model) */
    union {                      /* offset 24: chosen by type */
        linkSpecUSB usb;
        linkSpecIP ip;
        linkSpecSerial serial;
        uint8_t raw[104];
    } t;
} linkSpec;

#if defined(__cplusplus)
static_assert(sizeof(linkSpec) == 128, "linkSpec is a 128-byte wire record");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(linkSpec) == 128, "linkSpec is a 128-byte wire record");
#endif

/* New zero-filled specifier on the heap whose type is set; null when memory is short. The caller owns it. */
ORVEX_API linkSpec* aLinkSpec_Create(linkType type);

/* New heap record holding a byte-for-byte copy of spec; null when spec is null or memory is short. */
ORVEX_API linkSpec* aLinkSpec_Copy(const linkSpec* spec);

/* Releases *spec and sets it to null; aErrParam when spec is null or holds none. */
ORVEX_API aErr aLinkSpec_Destroy(linkSpec** spec);

ORVEX_END_C

#endif /* ORVEX_ALINKSPEC_H */
