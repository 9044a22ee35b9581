#include "ways/delta.h"

#include "ways/assembly.h"
#include "ways/chunkfetch.h"
#include "ways/chunkstore.h"
#include "ways/deltaindex.h"
#include "ways/deltaplan.h"
#include "base/globals.h"
#include "install/replacementfile.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Below this, two extra requests and an index cost more than reusing the
// installed executable could save.
constexpr uint64_t kMinInstalledBytes = 128 * 1024;

// Chunks are taken only when the index and the requests for them come under
// the whole package by at least this share of it: reusing less is not worth
// putting the program together, and a program changed in place shares next
// to nothing with the new one.
constexpr uint64_t kSavingShareOfPackage = 16;

// The signed index, the installed program's chunks matched against it, the
// store of chunks an interrupted run verified, then the new executable put
// together from both while the rest is fetched into the store.
class DeltaUpdate
{
public:
    explicit DeltaUpdate(const DeltaRequest& request) : req(request) {}

    DeltaOutcome run()
    {
        DeltaOutcome outcome{DeltaResult::Installed, update()};
        outcome.result = resultOf(outcome.failure);
        const std::string line = Describe(outcome);
        if (!line.empty())
            DiagnosticLine(line);
        return outcome;
    }

private:
    DeltaResult resultOf(const std::optional<DeltaFailure>& failure) const
    {
        if (!failure)
            return DeltaResult::Installed;
        if (failure->kind == DeltaFailure::Kind::Declined)
            return DeltaResult::Declined;
        // The user asked for the main program: nothing failed, and nothing
        // else is downloaded.
        if (req.transfer.cancellation && req.transfer.cancellation->cancelled())
            return DeltaResult::Stopped;
        if (failure->kind == DeltaFailure::Kind::AnotherKey)
            return DeltaResult::AnotherKey;
        // The whole package is for when chunks cannot work; over a link that
        // failed even after retries it would fare no better, and the user
        // would wait for both.
        if (failure->link)
            return DeltaResult::Failed;
        return DeltaResult::Unavailable;
    }

    std::optional<DeltaFailure> update()
    {
        SignedIndex index;
        if (std::optional<DeltaFailure> failure = FetchSignedIndex(req, index))
            return failure;
        Offsets held;
        if (std::optional<DeltaFailure> failure = InstalledOffsets(req, held))
            return failure;
        Match match = MatchChunks(index.chunks, held);
        if (std::optional<DeltaFailure> failure = worthFetching(index, match))
            return failure;
        RemoveKeptChunks(req.installDir, req.version);
        ChunkStore store(req.installDir + ChunkStoreName(req.version), index.chunks);
        if (std::optional<DeltaFailure> failure = store.open(index.hash, match.missing))
            return failure;
        Assembly assembly(req.installDir, req.executable, index.chunks, req.transfer.cancellation);
        const std::optional<DeltaFailure> failure = putTogether(index, match, store, assembly);
        if (failure && !failure->spoilsStore)
            return failure;
        store.remove();
        if (!failure)
            KeepIndex(req, index);
        return failure;
    }

    // Given up before any chunk is asked for when the chunks would cost about
    // as much as the package, which is then all that is fetched.
    static std::optional<DeltaFailure> worthFetching(const SignedIndex& index, const Match& match)
    {
        const std::optional<uint64_t> package =
            SignedPackageSizeOf(index.release->trustedComment());
        if (!package)
            return std::nullopt;
        const uint64_t chunked =
            index.release->packageSize() + ChunkFetch::Cost(index.chunks, match.missing);
        if (chunked + *package / kSavingShareOfPackage < *package)
            return std::nullopt;
        DeltaFailure failure{DeltaFailure::Kind::NotWorthIt};
        failure.reused = match.reusedBytes;
        failure.size = chunked;
        failure.against = *package;
        return failure;
    }

    std::optional<DeltaFailure> putTogether(const SignedIndex& index, Match& match,
                                            ChunkStore& store, Assembly& assembly)
    {
        if (std::optional<DeltaFailure> failure = assembly.start(match.reused))
            return failure;
        // Those kept from an interrupted download first; each fetched one as
        // soon as it is verified, so the hash can follow the download.
        for (const ChunkStore::Stored& kept : store.kept())
            if (std::optional<DeltaFailure> failure = assembly.placeStored(store, kept))
                return failure;
        const ChunkStore::Sink place = [&](const ChunkStore::Stored& fetched)
        { return assembly.placeStored(store, fetched); };
        ChunkFetch fetch(ChunkSource{req.chunkedUrl, req.installDir, req.transfer, req.progress});
        if (std::optional<DeltaFailure> failure =
                fetchRound(fetch, store, match.reusedBytes, store.keptBytes(), place))
            return failure;
        if (req.assembling)
            req.assembling();
        std::vector<size_t> mismatched;
        if (std::optional<DeltaFailure> failure = assembly.waitForCopy(mismatched))
            return failure;
        if (!mismatched.empty())
        {
            // The chunks the installed program was to give but that did not
            // match when copied: fetched after all, in a round of their own,
            // stored after those already placed, which an interruption must
            // not cost the next run.
            for (size_t i : mismatched)
                match.reusedBytes -= index.chunks[i].size;
            const size_t n = mismatched.size();
            DiagnosticLine("Delta update: " + std::to_string(n) +
                           " of the installed program's chunks " + (n == 1 ? "does" : "do") +
                           " not match the index; fetching " + (n == 1 ? "it" : "them"));
            store.expect(mismatched);
            if (std::optional<DeltaFailure> failure =
                    fetchRound(fetch, store, match.reusedBytes, 0, place))
                return failure;
        }
        return assembly.finish(index.exe.hash);
    }

    static std::optional<DeltaFailure> fetchRound(ChunkFetch& fetch, ChunkStore& store,
                                                  uint64_t reused, uint64_t kept,
                                                  const ChunkStore::Sink& place)
    {
        std::vector<Range> ranges = fetch.plan(store);
        std::string line = "Delta update: reused " + Megabytes(reused) + ", fetching " +
                           Megabytes(BytesIn(ranges));
        if (kept > 0)
            line += " (" + Megabytes(kept) + " kept from an interrupted download)";
        DiagnosticLine(line);
        return fetch.round(store, std::move(ranges), place);
    }

    DeltaRequest req;
};

} // namespace

bool DeltaWorthTrying(const std::string& installDir, const std::string& executable)
{
    struct stat st
    {
    };
    return ::stat((installDir + executable).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<uint64_t>(st.st_size) >= kMinInstalledBytes;
}

std::string Describe(const DeltaOutcome& outcome)
{
    const std::string why = outcome.failure ? Describe(*outcome.failure) : "";
    switch (outcome.result)
    {
    case DeltaResult::Installed:
    case DeltaResult::Declined:
        return "";
    case DeltaResult::Stopped:
        return "Delta update stopped by a close request; the verified chunks are kept for the "
               "next run";
    case DeltaResult::AnotherKey:
        return "ERROR:  Delta update refused: " + why;
    case DeltaResult::Failed:
        return "Delta update failed: " + why + "; the verified chunks are kept for the next run";
    case DeltaResult::Unavailable:
        return "Delta update not possible: " + why + "; downloading the whole package";
    }
    return "";
}

DeltaOutcome InstallDelta(const DeltaRequest& request)
{
    return DeltaUpdate(request).run();
}

void RemoveKeptChunks(const std::string& installDir, std::optional<double> keep)
{
    DIR* listing = ::opendir(installDir.c_str());
    if (!listing)
        return;
    const std::string kept = keep ? ChunkStoreName(*keep) : "";
    while (dirent* entry = ::readdir(listing))
    {
        std::string name = entry->d_name;
        if (IsChunkStoreName(name) && name != kept)
            ::unlinkat(::dirfd(listing), name.c_str(), 0);
    }
    ::closedir(listing);
}

void RemoveStaleKeptIndexTemporaries(const std::string& installDir, const std::string& executable)
{
    ReplacementFile::removeStale(installDir, KeptIndexName(executable));
    ReplacementFile::removeStale(installDir, KeptIndexSignatureName(executable));
}

void RemoveKeptIndex(const std::string& installDir, const std::string& executable)
{
    ::unlink((installDir + KeptIndexSignatureName(executable)).c_str());
    ::unlink((installDir + KeptIndexName(executable)).c_str());
}
