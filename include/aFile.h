/* Placeholder: filled in by its family. */
#ifndef ORVEX_AFILE_H
#define ORVEX_AFILE_H

#include "aError.h"

#endif /* ORVEX_AFILE_H */
