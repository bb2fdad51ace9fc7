/* Placeholder: filled in by its family. */
#ifndef ORVEX_AVERSION_H
#define ORVEX_AVERSION_H

#include "aError.h"

#endif /* ORVEX_AVERSION_H */
