/* Placeholder: filled in by its family. */
#ifndef ORVEX_ASTREAM_H
#define ORVEX_ASTREAM_H

#include "aError.h"

#endif /* ORVEX_ASTREAM_H */
