/* Placeholder: filled in by its family. */
#ifndef ORVEX_APACKETLOG_H
#define ORVEX_APACKETLOG_H

#include "aError.h"

#endif /* ORVEX_APACKETLOG_H */
