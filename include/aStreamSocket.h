/* Placeholder: filled in by its family. */
#ifndef ORVEX_ASTREAMSOCKET_H
#define ORVEX_ASTREAMSOCKET_H

#include "aError.h"

#endif /* ORVEX_ASTREAMSOCKET_H */
