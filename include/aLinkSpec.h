/* Placeholder: filled in by its family. */
#ifndef ORVEX_ALINKSPEC_H
#define ORVEX_ALINKSPEC_H

#include "aError.h"

#endif /* ORVEX_ALINKSPEC_H */
