#pragma once

#include "build_settings.h"
#include "signature.h"
#include "transfer.h"

#include <wx/string.h>
#include <wx/thread.h>

#include <chrono>
#include <cstdint>
#include <string>

// ---------------------------------------------------------------------------
// Packages
// ---------------------------------------------------------------------------

// Unpacks a gzip (or zlib) package into dir + name with mode 0755, replacing
// the old file only when the whole stream decoded without error and was
// written to disk. Writes a diagnostic line on failure. Progress is reported
// as bytes of the package consumed.
bool InstallPackage(const std::string& package, const std::string& dir, const std::string& name,
                    const ProgressCallback& progress = {});

// The text of the progress strip: "12.4 MB of 48.0 MB", or "12.4 MB" when the
// total is unknown.
std::string FormatProgress(uint64_t done, uint64_t total);

// ---------------------------------------------------------------------------
// Update worker
// ---------------------------------------------------------------------------

// What the worker needs from the window that shows its progress. The worker
// holds on to it until workerFinished() returns, so the window must outlive it.
class StatusChannel
{
public:
    // Called on the worker thread; only the latest text needs to be shown.
    virtual void requestStatusUpdate(std::string text) = 0;
    // The one-line progress strip, the same way; an empty text blanks it.
    virtual void requestProgressUpdate(std::string text) = 0;
    // The worker's last call, from its own thread, once its procedure is over.
    virtual void workerFinished(unsigned long threadId) = 0;

protected:
    ~StatusChannel() = default;
};

enum class UpdateOutcome
{
    NoConnection,
    Current,
    Updated,
    Failed,
};

class DownloadThread : public wxThread
{
public:
    struct Options
    {
        std::string serverUrl = QG_UPDATE_SERVER;
        // Packages must carry a minisign signature by this key.
        std::string publicKey = QG_UPDATE_PUBKEY;
        bool requireSignature = QG_REQUIRE_SIGNATURE;
        // How long the outcome stays on screen before the main program starts.
        std::chrono::milliseconds noConnectionPause{8000};
        std::chrono::milliseconds failurePause{10000};
        TransferOptions transfer;
    };

    explicit DownloadThread(StatusChannel* owner);
    DownloadThread(StatusChannel* owner, Options options);

    void SetStatusText(wxString text);
    void SetProgressText(const std::string& text);

    // True when the installed version is current. Sets noConnection when the
    // server's version could not be had, in which case the result means nothing.
    bool isLatestVersion();
    // True when the new version was installed and recorded.
    bool getLatestVersion();

    // The whole procedure short of the closing pause.
    UpdateOutcome runUpdate();

    bool hasNoConnection() const { return noConnection; }
    // The install directory, with a trailing "/", once runUpdate has found it.
    const std::string& installDirectory() const { return installDir; }

protected:
    ExitCode Entry() override;
    void OnExit() override;

private:
    std::string resourceUrl(const char* name) const;
    // The design's texts are narrow; SetStatusText takes the toolkit's string.
    void publish(const char* text);
    // Fetches the package's signature and checks it against the publisher's
    // key and the version the server offers.
    bool verifyPackage(const PackageHash& packageHash);
    // Publishes progress, throttled so the window's queue is never flooded.
    ProgressCallback progressReporter();

    StatusChannel* owner;
    Options options;
    std::string installDir;
    bool noConnection = false;
    double serverVersion = 0;
};
