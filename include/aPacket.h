/* Placeholder: filled in by its family. */
#ifndef ORVEX_APACKET_H
#define ORVEX_APACKET_H

#include "aError.h"

#endif /* ORVEX_APACKET_H */
