/* Placeholder: filled in by its family. */
#ifndef ORVEX_APACKETFIFO_H
#define ORVEX_APACKETFIFO_H

#include "aError.h"

#endif /* ORVEX_APACKETFIFO_H */
