/* Umbrella header of the Orvex library: include this one. The free-function
 * layer below is valid C99 and C++; compiled as C++ it also brings the class
 * layer (Vantrel::Orvex::Link, Module, EntityClass, the entity classes and
 * their run-time catalogue). */
#ifndef ORVEX_H
#define ORVEX_H

#include "aDefs.h"
#include "aError.h"
#include "aMutex.h"
#include "aTime.h"
#include "aVersion.h"
#include "aPacket.h"
#include "aPacketFifo.h"
#include "aPacketLog.h"
#include "aUEI.h"
#include "aFile.h"
#include "aDirectory.h"
#include "aLogger.h"
#include "aStream.h"
#include "aStreamSocket.h"
#include "aStreamSerial.h"
#include "aStreamUSB.h"
#include "aLinkSpec.h"
#include "aLink.h"
#include "aShare.h"
#include "aNetInterface.h"
#include "aDiscovery.h"
#include "aMulticast.h"
#include "aDownstream.h"

#ifdef __cplusplus
#include "Link.h"
#include "Module.h"
#include "EntityClass.h"
#include "EntityClasses.h"
#include "Catalogue.h"
#include "PDChannelLogger.h"
#endif

#endif /* ORVEX_H */
