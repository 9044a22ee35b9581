/*
 * Turns the failure record of a delta update into one line of English. The kind picks the
 * sentence, and the record's other fields fill its gaps, so whoever builds a record must first set
 * the fields its kind uses. Both functions work from their arguments alone and keep no state, so
 * they can be called in any order. The link and spoilsStore flags don't show in the text; a caller
 * has to read them from the record itself.
 */
#include "ways/deltafailure.h"

#include <cstdio>

std::string Megabytes(uint64_t bytes)
{
    // The largest uint64_t prints as "18446744073709.6 MB", 19 characters and the terminator, so
    // nothing is cut off.
    char text[32];
    // A small update would read "0.0 MB".
    if (bytes < 100000)
        std::snprintf(text, sizeof text, "%.1f KB", bytes / 1e3);
    else
        std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    return text;
}

std::string Describe(const DeltaFailure& f)
{
    using Kind = DeltaFailure::Kind;
    // Made ahead of the switch because a case label may not jump past the initialisation of a
    // string. It is "0" for kinds that set no status.
    const std::string status = std::to_string(f.status);
    // Without a default label, a compiler that checks switches over enums can point out a new Kind
    // that has no text here.
    switch (f.kind)
    {
    case Kind::Declined:
        return "the release is not to be installed now";
    case Kind::SignatureNotDownloaded:
        return "its signature could not be downloaded";
    case Kind::NoChunkedForm:
        return "no chunked form (HTTP status " + status + ")";
    // Three kinds share this wording, so only the detail tells them apart in the text.
    case Kind::SignatureRefused:
    case Kind::AnotherKey:
    case Kind::ExecutableNotStated:
        return "chunked form refused: " + f.detail;
    // Here size is the limit, not the size of the refused index: with a limit of 16 MiB the text
    // says 16777216.
    case Kind::IndexTooLarge:
        return "its index is larger than " + std::to_string(f.size) + " bytes";
    case Kind::IndexNotDownloaded:
        return "the index could not be downloaded";
    case Kind::NoScratchFile:
        return "cannot make a temporary file: " + f.detail;
    case Kind::CannotWriteIndex:
        return "cannot write the index";
    case Kind::RangesIgnored:
        return "the server ignores Range requests";
    case Kind::IndexStatus:
        return "the index request was answered with HTTP status " + status;
    case Kind::OtherRange:
        return "the server sent another range than the index";
    case Kind::IndexRefused:
        return "index refused: " + f.detail;
    case Kind::IndexUnreadable:
        return "cannot read the index back";
    case Kind::NotZchunk:
        return "index is not a zchunk header: " + f.detail;
    case Kind::IndexWrongSize:
        return "index is not the size its signature states";
    case Kind::NotSha256:
        return "index uses chunk digests other than SHA-256";
    case Kind::HasDictionary:
        return "index has a compression dictionary";
    case Kind::ChunksOutOfOrder:
        return "index lists chunks out of order or out of bounds";
    case Kind::LacksPlainDigests:
        return "index lacks the digests of the uncompressed chunks";
    // Exact byte counts, since Megabytes would show 5000000 and 5000001 both as "5.0 MB" and hide
    // the mismatch.
    case Kind::IndexSumWrong:
        return "index adds up to " + std::to_string(f.size) + " bytes, the signed executable has " +
               std::to_string(f.against);
    case Kind::InstalledIndexNotDownloaded:
        return "the installed version's index could not be downloaded";
    case Kind::InstalledUnreadable:
        return "cannot read the installed executable";
    case Kind::CannotChunkInstalled:
        return "cannot chunk the installed executable: " + f.detail;
    case Kind::StoppedChunking:
        return "stopped while chunking the installed executable";
    // With reused 3100000, size 900000 and against 800000 this reads 3.1 MB held, and 0.9 MB of
    // chunks against a package of 0.8 MB.
    case Kind::NotWorthIt:
        return "the installed program holds " + Megabytes(f.reused) +
               " of the new one, and its chunks would cost " + Megabytes(f.size) +
               " against the package's " + Megabytes(f.against);
    case Kind::CannotKeepChunks:
        return "cannot keep chunks in " + f.file + ": " + f.detail;
    case Kind::CannotWriteStore:
        return "cannot write " + f.file;
    case Kind::ChunkRequestFailed:
        return "a chunk request failed";
    case Kind::ChunkStatus:
        return "a chunk request was answered with HTTP status " + status;
    case Kind::RangeLeftOut:
        return "the server left out part of a range";
    case Kind::RangesNotSaid:
        return "the server's reply does not say which ranges it holds";
    // The detail is the whole text for these two, so it must make sense alone; an empty one gives
    // an empty reason.
    case Kind::RangeRefused:
    case Kind::CannotWriteProgram:
        return f.detail;
    case Kind::ScratchUnreadable:
        return "cannot read a temporary file";
    case Kind::KeptChunkSpoilt:
        return "a kept chunk no longer matches the signed index";
    case Kind::NoDecompress:
        return "a chunk does not decompress";
    case Kind::ChunkMismatch:
        return "a chunk does not match the signed index";
    case Kind::OutOfMemory:
        return "out of memory";
    case Kind::StoppedCopying:
        return "stopped while copying the installed executable";
    case Kind::NotPutTogether:
        return "the new executable could not be put together";
    case Kind::HashMismatch:
        return "the executable put together does not match its signed hash";
    }
    // Reached only by a value that no case names; without it such a value would run off the end of
    // the function, which is undefined behaviour.
    return "";
}
