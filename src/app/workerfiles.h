#pragma once

// The worker's resource and file names on the server and in the install
// directory, and the texts it shows in the window. Those who watch the window,
// read the updater's output or publish releases know them: they never change.

const char kServerVersionResource[] = "qgver.cfg";
const char kPackageResource[] = "qglatest-linux.gz";
const char kClientVersionFile[] = "qgver-client.cfg";
const char kServerVersionFile[] = "qgver-server.cfg";
const char kSignatureResource[] = "qglatest-linux.gz.minisig";
const char kPackageFile[] = "qglatest.gz";
const char kExecutable[] = "quorvanegamesbrowser";
const char kChunkedResource[] = "qglatest-linux.zck";

const char kTextNoConnection[] =
    "No connection to The Quorvane available.\nCannot check for updates to QG.";
const char kTextCurrent[] = "You have latest QG version!";
const char kTextDownloading[] = "Downloading latest QG version...\nPlease wait!";
const char kTextExtracting[] = "Extracting latest QG version...\nPlease wait!";
const char kTextComplete[] = "Update complete!";
const char kTextFailure[] = "Update Failure!\nPlease try again or post to forums.";

const char kTextNotWritable[] = "Cannot update: the install directory is not writable.";
