/* Placeholder: filled in by its family. */
#ifndef ORVEX_ALOGGER_H
#define ORVEX_ALOGGER_H

#include "aError.h"

#endif /* ORVEX_ALOGGER_H */
