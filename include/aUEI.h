/* Placeholder: filled in by its family. */
#ifndef ORVEX_AUEI_H
#define ORVEX_AUEI_H

#include "aError.h"

#endif /* ORVEX_AUEI_H */
