/* Placeholder: filled in by its family. */
#ifndef ORVEX_ALINK_H
#define ORVEX_ALINK_H

#include "aError.h"

#endif /* ORVEX_ALINK_H */
