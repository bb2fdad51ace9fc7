/* Placeholder: filled in by its family. */
#ifndef ORVEX_ADIRECTORY_H
#define ORVEX_ADIRECTORY_H

#include "aError.h"

#endif /* ORVEX_ADIRECTORY_H */
