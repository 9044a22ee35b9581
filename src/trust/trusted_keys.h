#pragma once

// The publisher keys this build trusts, as QG_UPDATE_PUBKEY lists them: the
// base64 lines of minisign public keys, separated by ";". Defined in a source
// file CMake generates, so that updaters differing only in their keys share
// every other object.
const char* TrustedPublicKeys();
