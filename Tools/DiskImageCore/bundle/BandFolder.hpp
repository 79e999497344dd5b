// Opening a bundle's bands without ever following a link. The helper runs as
// root over a folder that its user can change at will: a band that is a link
// would have it read any file into the disk or overwrite it with ciphertext,
// and a band that is a FIFO would block it on open. Only regular files are
// bands; hard links are, and must stay, valid (a wrapper bundle's bands are
// hard links into another bundle).
#pragma once

#include <filesystem>
#include <string>

#include "SystemKit/UniqueFd.hpp"

namespace kavri::diskimage {

// The bands folder, reached through no link at all (bands must be a path
// with links resolved). Throws invalidImage naming the path when it is
// missing, no folder, or a link or reached through one.
UniqueFd openBandsFolder(const std::filesystem::path& bands);

// Throws invalidImage naming the first entry under a band's name that is not
// a regular file. bands is the folder's path, for the message only.
void refuseIrregularBands(int bandsFd, const std::filesystem::path& bands);

// A band file opened relative to the folder: no link followed, no wait on a
// FIFO, only a regular file. flags as for open(2) (access mode, O_CREAT);
// returns an invalid descriptor with errno set on failure, ELOOP or EIO for
// an entry that is no regular file. created tells whether O_CREAT made it.
UniqueFd openBandFile(int bandsFd, const std::string& name, int flags, bool* created = nullptr);

// Whether name is a band's name as the tools write it ("0", "1f", ...).
bool isBandName(const std::string& name);

}  // namespace kavri::diskimage
