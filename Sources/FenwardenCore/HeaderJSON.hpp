// The header's JSON form: which keys are read, which are required, what an
// absent or ill-typed value yields, how the version is checked and how
// unknown keys are carried through. HeaderBytes::serialize and
// HeaderBytes::deserialize are the entry points; callers use those.
#pragma once

#include "FenwardenCore/Header.hpp"
#include "FenwardenCore/JSONValue.hpp"

namespace kavri::HeaderJSON {

// Throws FenwardenError (unsupportedHeaderVersion for a newer version,
// headerCorrupt(false) for an absent key, a version other than 1 or an
// unknown unlocker type) and JSONError for a value of the wrong kind.
Header decode(JSONValue document);

JSONValue encode(const Header& header);

}  // namespace kavri::HeaderJSON
