// Names of well-known GUIDs of the UEFI and PI specifications (file systems, standard files,
// section definitions, architectural protocols, PPIs and protocols that dependency expressions
// name), written from the specifications' definitions. Used by the listing of images.
#pragma once

#include "depex.h"
#include "guid.h"

#include <string>

// Name -> GUID, in the form the dependency-expression text takes (gEfi...Guid).
const GuidNames &WellKnownGuidNames();
// The name of a well-known GUID, or empty.
std::string WellKnownGuidName(const Guid &g);
