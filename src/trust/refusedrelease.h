#pragma once

// A release refused because a key this install does not trust signed it,
// remembered in the install directory (".qgver-refused"): an install that
// missed a key rotation would otherwise fetch and refuse it again on every
// start. The memory holds for one version and one list of trusted keys, so
// another version offered, or an updater that trusts other keys, tries again.

#include <string>

// Whether version was refused for the keys of publicKeys (a list, as the
// build's setting spells it) by an earlier run in installDir (ending in "/").
bool IsRefusedRelease(const std::string& installDir, double version, const std::string& publicKeys);

// Remembers the refusal; false, with *why, if the file cannot be written.
bool RememberRefusedRelease(const std::string& installDir, double version,
                            const std::string& publicKeys, std::string* why);

// Forgets any refusal, once a release has been installed.
void ForgetRefusedRelease(const std::string& installDir);

// The file's name in the install directory, for removing what a killed run
// left of its temporary files.
extern const char kRefusedReleaseFile[];
