/* Placeholder: filled in by its family. */
#ifndef ORVEX_ASTREAMSERIAL_H
#define ORVEX_ASTREAMSERIAL_H

#include "aError.h"

#endif /* ORVEX_ASTREAMSERIAL_H */
