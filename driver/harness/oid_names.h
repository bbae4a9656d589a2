// OID names as a script writes them (OID_GEN_LINK_SPEED) and back.
#pragma once

#include <optional>
#include <string>

#include "emu/ndis_oid.h"

// The OID a name or a number (0x... or decimal) stands for.
std::optional<NDIS_OID> OidFromText(const std::string& text);
// The OID's name, or its number as 0x%08X when it has none.
std::string OidText(NDIS_OID oid);
