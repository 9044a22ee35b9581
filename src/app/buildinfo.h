#pragma once

#include <string>

// What this updater was built for, as "qgautoupdate --build-info" prints it,
// one "name value" line each, so a publisher can tell whether a build can
// reach its server and check its releases before shipping it:
//   qgautoupdate VERSION
//   server URL                  the update server's base URL
//   ca sha256 HEX               SHA-256 of the built-in CA's PEM, or
//   ca system store             without one
//   key KEYID                   one line for each trusted key, its id as
//                               minisign names it (hex, as in the comment
//                               of minisign.pub); "key none" for a build
//                               that checks no signature
// Taken from the worker's own defaults, so it is what a run uses.
std::string BuildInfo();
