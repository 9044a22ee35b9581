// The words of every outcome's diagnostic line, each checked once here: the
// other tests assert the outcome itself, and users and log watchers read these.

#include "app/downloadthread.h"
#include "net/releasefiles.h"
#include "ways/delta.h"
#include "ways/deltafailure.h"
#include "ways/patch.h"
#include "ways/selfupdate.h"

#include <gtest/gtest.h>

#include <zstd_errors.h>

#include <cerrno>

#include <string>
#include <vector>

namespace
{

// Builds failure and outcome values by hand, turns each into text with the Describe functions, and
// compares that text with the exact sentence expected; no update is run. Each test makes a list of
// such pairs and hands it to expectLines, which does the comparing. Small helpers fill the fields
// of a value, and several of them set more fields than a given kind prints, so a sentence that
// takes the wrong field, or one too many, shows up as a mismatch. The texts are made while the
// list is built and the tests share no changing state, so they can run in any order.
struct Line
{
    // The finished text, not the failure it came from, so one list can mix sentences from several
    // describing functions and failure types.
    std::string said;
    // The whole sentence, compared character for character, punctuation and double spaces
    // included. An empty string is an expectation too: that outcome must print nothing.
    std::string expected;
};

// EXPECT_EQ does not end the test, so one run reports every sentence that differs, not just the
// first. A mismatch is reported at the line of the comparison here, which is the same for all
// rows; the two printed strings are what tells which row it was.
void expectLines(const std::vector<Line>& lines)
{
    for (const Line& l : lines)
        EXPECT_EQ(l.said, l.expected);
}

using Kind = DeltaFailure::Kind;

// For kinds whose sentence needs fields that withStatus and withDetail are not given here, such as
// size, against, reused or file. Since fill is a plain function pointer, only a lambda that
// captures nothing can be passed, so the numbers have to be written inside it.
DeltaFailure with(Kind kind, void (*fill)(DeltaFailure&))
{
    DeltaFailure f(kind);
    fill(f);
    return f;
}

// For kinds whose sentence is fixed: the failure carries nothing but its kind. A kind that prints
// a size, a status or a detail belongs in a row that sets it.
std::string said(Kind kind)
{
    return Describe(DeltaFailure(kind));
}

// The detail is used in two ways. SignatureRefused, AnotherKey and ExecutableNotStated put
// "chunked form refused: " before it, while RangeRefused and CannotWriteProgram print it alone, so
// for those two it must already read as a full reason. Nothing here walks the enumeration: a new
// kind needs a row added by hand.
TEST(LinesTest, DeltaFailures)
{
    const DeltaFailure refused =
        DeltaFailure::withDetail(Kind::SignatureRefused, "signed version 1.5");
    expectLines({
        {said(Kind::Declined), "the release is not to be installed now"},
        {said(Kind::SignatureNotDownloaded), "its signature could not be downloaded"},
        {Describe(DeltaFailure::withStatus(Kind::NoChunkedForm, 404)),
         "no chunked form (HTTP status 404)"},
        {Describe(refused), "chunked form refused: signed version 1.5"},
        {Describe(DeltaFailure::withDetail(Kind::AnotherKey, "signature was made by another key")),
         "chunked form refused: signature was made by another key"},
        {Describe(DeltaFailure::withDetail(Kind::ExecutableNotStated, "no hash")),
         "chunked form refused: no hash"},
        {Describe(with(Kind::IndexTooLarge, [](DeltaFailure& f) { f.size = 1048576; })),
         "its index is larger than 1048576 bytes"},
        {said(Kind::IndexNotDownloaded), "the index could not be downloaded"},
        {Describe(DeltaFailure::withDetail(Kind::NoScratchFile, "No space left on device")),
         "cannot make a temporary file: No space left on device"},
        {said(Kind::CannotWriteIndex), "cannot write the index"},
        {said(Kind::RangesIgnored), "the server ignores Range requests"},
        {Describe(DeltaFailure::withStatus(Kind::IndexStatus, 503)),
         "the index request was answered with HTTP status 503"},
        {said(Kind::OtherRange), "the server sent another range than the index"},
        {Describe(DeltaFailure::withDetail(Kind::IndexRefused, "too short")),
         "index refused: too short"},
        {said(Kind::IndexUnreadable), "cannot read the index back"},
        {Describe(DeltaFailure::withDetail(Kind::NotZchunk, "bad magic")),
         "index is not a zchunk header: bad magic"},
        {said(Kind::IndexWrongSize), "index is not the size its signature states"},
        {said(Kind::NotSha256), "index uses chunk digests other than SHA-256"},
        {said(Kind::HasDictionary), "index has a compression dictionary"},
        {said(Kind::ChunksOutOfOrder), "index lists chunks out of order or out of bounds"},
        {said(Kind::LacksPlainDigests), "index lacks the digests of the uncompressed chunks"},
        {Describe(with(Kind::IndexSumWrong,
                       [](DeltaFailure& f)
                       {
                           // What the index adds up to; against, on the next line, is what the
                           // signature states. The two differ so that swapping them in the
                           // sentence would be noticed: it must say 100 bytes first and 120
                           // second.
                           f.size = 100;
                           f.against = 120;
                       })),
         "index adds up to 100 bytes, the signed executable has 120"},
        {said(Kind::InstalledIndexNotDownloaded),
         "the installed version's index could not be downloaded"},
        {said(Kind::InstalledUnreadable), "cannot read the installed executable"},
        {Describe(DeltaFailure::withDetail(Kind::CannotChunkInstalled, "out of memory")),
         "cannot chunk the installed executable: out of memory"},
        {said(Kind::StoppedChunking), "stopped while chunking the installed executable"},
        // Sizes under 100 kB in KB, so that a small update does not read "0.0 MB".
        {Describe(with(Kind::NotWorthIt,
                       [](DeltaFailure& f)
                       {
                           // One byte under the limit where sizes change to MB. 99999 / 1000 is
                           // 99.999, which one decimal rounds to "100.0 KB", so the unit is chosen
                           // from the byte count and not from the rounded number.
                           f.reused = 99999;
                           // Over the limit, so in MB, and a MB is 1000000 bytes: 2500000 gives
                           // 2.5 and 2600000 gives 2.6. Divided by 1048576 they would read 2.4 and
                           // 2.5, and the row would fail.
                           f.size = 2500000;
                           f.against = 2600000;
                       })),
         "the installed program holds 100.0 KB of the new one, and its chunks would cost 2.5 MB "
         "against the package's 2.6 MB"},
        {Describe(with(Kind::CannotKeepChunks,
                       [](DeltaFailure& f)
                       {
                           // The sentence names the file first and then the reason in detail.
                           // CannotWriteStore, in the next row, sets the same file but no detail,
                           // and its sentence ends after the path.
                           f.file = "/i/.qglatest-2.zck.part";
                           f.detail = "Permission denied";
                       })),
         "cannot keep chunks in /i/.qglatest-2.zck.part: Permission denied"},
        {Describe(with(Kind::CannotWriteStore,
                       [](DeltaFailure& f) { f.file = "/i/.qglatest-2.zck.part"; })),
         "cannot write /i/.qglatest-2.zck.part"},
        {said(Kind::ChunkRequestFailed), "a chunk request failed"},
        {Describe(DeltaFailure::withStatus(Kind::ChunkStatus, 500)),
         "a chunk request was answered with HTTP status 500"},
        {said(Kind::RangeLeftOut), "the server left out part of a range"},
        {said(Kind::RangesNotSaid), "the server's reply does not say which ranges it holds"},
        {Describe(DeltaFailure::withDetail(Kind::RangeRefused, "cannot write a temporary file")),
         "cannot write a temporary file"},
        {said(Kind::ScratchUnreadable), "cannot read a temporary file"},
        {said(Kind::KeptChunkSpoilt), "a kept chunk no longer matches the signed index"},
        {said(Kind::NoDecompress), "a chunk does not decompress"},
        {said(Kind::ChunkMismatch), "a chunk does not match the signed index"},
        {Describe(DeltaFailure::withDetail(Kind::CannotWriteProgram, "cannot write x: EIO")),
         "cannot write x: EIO"},
        {said(Kind::OutOfMemory), "out of memory"},
        {said(Kind::StoppedCopying), "stopped while copying the installed executable"},
        {said(Kind::NotPutTogether), "the new executable could not be put together"},
        {said(Kind::HashMismatch), "the executable put together does not match its signed hash"},
    });
}

// The result chooses the sentence around the reason. Failed and Stopped are given the same
// ChunkRequestFailed on purpose: the first prints the reason, the second leaves it out and names
// the close request instead. Installed and Declined print nothing, even though Declined carries a
// failure that has a sentence of its own.
TEST(LinesTest, DeltaOutcomes)
{
    const DeltaFailure why(Kind::RangesIgnored);
    expectLines({
        {Describe(DeltaOutcome{DeltaResult::Installed, std::nullopt}), ""},
        {Describe(DeltaOutcome{DeltaResult::Declined, DeltaFailure(Kind::Declined)}), ""},
        {Describe(DeltaOutcome{DeltaResult::Unavailable, why}),
         "Delta update not possible: the server ignores Range requests; downloading the whole "
         "package"},
        {Describe(DeltaOutcome{DeltaResult::Failed, DeltaFailure(Kind::ChunkRequestFailed)}),
         "Delta update failed: a chunk request failed; the verified chunks are kept for the next "
         "run"},
        {Describe(DeltaOutcome{DeltaResult::Stopped, DeltaFailure(Kind::ChunkRequestFailed)}),
         "Delta update stopped by a close request; the verified chunks are kept for the next run"},
        {Describe(DeltaOutcome{
             DeltaResult::AnotherKey,
             DeltaFailure::withDetail(Kind::AnotherKey, "signature was made by another key")}),
         "ERROR:  Delta update refused: chunked form refused: signature was made by another key"},
    });
}

// The defaults, status 0 and no refusal, serve the kinds that print neither, such as
// NotDownloaded. The refusal is taken by value and moved into the result.
FetchedSignature fetched(FetchedSignature::Kind kind, long status = 0, std::string refusal = "")
{
    FetchedSignature f;
    f.kind = kind;
    f.httpStatus = status;
    f.refusal = std::move(refusal);
    return f;
}

// The local Kind hides the file's alias for DeltaFailure::Kind inside this function; the tests
// below do the same with their own types. A helper outside the tests has to spell the type out.
TEST(LinesTest, FetchedSignatures)
{
    using Kind = FetchedSignature::Kind;
    // Accepted and both refusals carry status 200, which must not appear in their text: only the
    // Status kind prints its number. A refusal comes out bare, and a type such as DeltaFailure
    // puts its own prefix before the same words.
    expectLines({
        {Describe(fetched(Kind::Accepted, 200)), ""},
        {Describe(fetched(Kind::NotDownloaded)), "its signature could not be downloaded"},
        {Describe(fetched(Kind::Status, 403)), "its signature was answered with HTTP status 403"},
        {Describe(fetched(Kind::Refused, 200, "signed version 1.5")), "signed version 1.5"},
        {Describe(fetched(Kind::AnotherKey, 200, "signature was made by another key")),
         "signature was made by another key"},
    });
}

// Also fills the applying field of patchFailure and selfFailure below, so a change to the numbers
// here changes what their rows must expect. A decoder of 0 is libzstd's code for no error.
PatchApplyError applying(PatchApplyError::Kind kind, int decoder = 0)
{
    PatchApplyError e;
    e.kind = kind;
    e.decoder = decoder;
    // More than the room on the next line, so that the two can be told apart. WrongSize prints
    // both, "it makes 1200 bytes, not the signed 1000", while TooMuch prints the room alone.
    e.makes = 1200;
    e.room = 1000;
    return e;
}

// "Frame requires too much memory for decoding" and "Unknown frame descriptor" are libzstd's own
// texts for these error codes, so these rows depend on the library's wording. NotAFrame appears
// twice: with a code the text follows a colon, and with code 0 the sentence ends before the colon.
TEST(LinesTest, PatchApplyErrors)
{
    using Kind = PatchApplyError::Kind;
    expectLines({
        {Describe(applying(Kind::None)), ""},
        {Describe(applying(Kind::OutOfMemory)), "out of memory"},
        {Describe(applying(Kind::Decoder, ZSTD_error_frameParameter_windowTooLarge)),
         "Frame requires too much memory for decoding"},
        {Describe(applying(Kind::NotAFrame, ZSTD_error_prefix_unknown)),
         "not a zstd frame: Unknown frame descriptor"},
        {Describe(applying(Kind::NotAFrame)), "not a zstd frame"},
        {Describe(applying(Kind::WrongSize)), "it makes 1200 bytes, not the signed 1000"},
        {Describe(applying(Kind::MoreAfterItsEnd)), "there is more after the end of its frame"},
        {Describe(applying(Kind::TooMuch)), "it makes more than the signed 1000 bytes"},
    });
}

// Gives every kind the same full set of fields, so each row also checks that its sentence uses the
// right ones: the 503, for example, may appear for Status alone. Only the detail differs from row
// to row.
PatchFailure patchFailure(PatchFailure::Kind kind, std::string detail = "")
{
    PatchFailure f(kind);
    f.file = "from-1.zst";
    f.detail = std::move(detail);
    // Printed by DoesNotApply after "the patch does not apply: ". The 1000 in that sentence is the
    // room set in applying above, not the size of 4096 set below.
    f.applying = applying(PatchApplyError::Kind::TooMuch);
    f.status = 503;
    // The signed size, which stands for two things: for TooLarge it is the size of the patch, and
    // for MadeWrongSize that of the program the patch makes, set against the 4000 in made.
    f.size = 4096;
    f.made = 4000;
    return f;
}

// AnotherKey, CannotWrite and CannotCommit print their detail alone, so it has to be a full reason
// by itself. SignatureRefused and NotStated share one sentence, in which only the detail tells
// them apart.
TEST(LinesTest, PatchFailures)
{
    using Kind = PatchFailure::Kind;
    expectLines({
        {Describe(patchFailure(Kind::InstalledUnreadable)), "the installed program cannot be read"},
        {Describe(patchFailure(Kind::SignatureNotDownloaded)),
         "the signature of from-1.zst could not be downloaded"},
        {Describe(patchFailure(Kind::NoPatch)), "the server has no from-1.zst"},
        {Describe(patchFailure(Kind::SignatureRefused, "signed version 1.5")),
         "the signature of from-1.zst is refused: signed version 1.5"},
        {Describe(patchFailure(Kind::AnotherKey, "signature was made by another key")),
         "signature was made by another key"},
        {Describe(patchFailure(Kind::NotStated, "no src-size")),
         "the signature of from-1.zst is refused: no src-size"},
        {Describe(patchFailure(Kind::NotTheSource)),
         "the installed program is not the one from-1.zst applies to (changed locally?)"},
        {Describe(patchFailure(Kind::CannotWrite, "no room")), "no room"},
        {Describe(patchFailure(Kind::TooLarge)), "the patch is larger than its signed 4096 bytes"},
        {Describe(patchFailure(Kind::DoesNotApply)),
         "the patch does not apply: it makes more than the signed 1000 bytes"},
        {Describe(patchFailure(Kind::Status)), "from-1.zst was answered with HTTP status 503"},
        {Describe(patchFailure(Kind::NotDownloaded)), "from-1.zst could not be downloaded"},
        {Describe(patchFailure(Kind::PatchRefused, "package does not match its signature")),
         "the patch is refused: package does not match its signature"},
        {Describe(patchFailure(Kind::MadeWrongSize)),
         "the patch made 4000 bytes, not the signed 4096"},
        {Describe(patchFailure(Kind::DigestMismatch)),
         "the patched program does not match its signed digest"},
        {Describe(patchFailure(Kind::CannotCommit, "cannot rename x")), "cannot rename x"},
    });
}

// For Failed the result alone does not settle the line; the kind matters too.
// SignatureNotDownloaded is introduced by "Patch update failed: ", CannotCommit is an ERROR line,
// and NotDownloaded prints nothing. The first three rows hold no failure at all, so describing
// them must not depend on one being there.
TEST(LinesTest, PatchOutcomes)
{
    using Kind = PatchFailure::Kind;
    expectLines({
        {Describe(PatchOutcome{PatchResult::Installed, std::nullopt}), ""},
        {Describe(PatchOutcome{PatchResult::Stopped, std::nullopt}), ""},
        {Describe(PatchOutcome{PatchResult::Declined, std::nullopt}), ""},
        {Describe(PatchOutcome{PatchResult::Unavailable, patchFailure(Kind::NoPatch)}),
         "No patch update: the server has no from-1.zst; falling back"},
        {Describe(
             PatchOutcome{PatchResult::AnotherKey,
                          patchFailure(Kind::AnotherKey, "signature was made by another key")}),
         "ERROR:  Patch refused: signature was made by another key"},
        {Describe(PatchOutcome{PatchResult::Failed, patchFailure(Kind::SignatureNotDownloaded)}),
         "Patch update failed: the signature of from-1.zst could not be downloaded"},
        // The transfer's own line said why.
        {Describe(PatchOutcome{PatchResult::Failed, patchFailure(Kind::NotDownloaded)}), ""},
        {Describe(PatchOutcome{PatchResult::Failed, patchFailure(Kind::CannotCommit, "no room")}),
         "ERROR:  no room"},
    });
}

// The number in the middle changes its meaning with the kind: an errno for NoPipe, CannotStart and
// CannotWait, a signal for Killed, the exit status for ExitStatus, and an unused 0 for the rest.
// The errno texts are the C library's, so those rows hold only for its wording, untranslated.
TEST(LinesTest, TrialFailures)
{
    using Kind = TrialFailure::Kind;
    // Given to every row, though only TooSlow prints it, in milliseconds: "did not finish within
    // 5000 ms".
    const std::chrono::milliseconds limit{5000};
    // The inner quotation marks are part of the sentence and set the command apart from the words
    // after it.
    const std::string trial = "\"qgautoupdate --trial-run\"";
    expectLines({
        {Describe(TrialFailure{Kind::NoPipe, EMFILE, limit}),
         "cannot make a pipe: Too many open files"},
        {Describe(TrialFailure{Kind::CannotStart, EACCES, limit}),
         "it cannot be started: Permission denied"},
        {Describe(TrialFailure{Kind::Stopped, 0, limit}),
         trial + " was stopped by a close request"},
        {Describe(TrialFailure{Kind::TooSlow, 0, limit}), trial + " did not finish within 5000 ms"},
        {Describe(TrialFailure{Kind::CannotWait, ECHILD, limit}),
         "cannot wait for it: No child processes"},
        {Describe(TrialFailure{Kind::Killed, 11, limit}), trial + " was killed by signal 11"},
        {Describe(TrialFailure{Kind::ExitStatus, 127, limit}), trial + " exited with status 127"},
        {Describe(TrialFailure{Kind::NoVersion, 0, limit}),
         trial + " did not print an updater's version"},
    });
}

// What file holds depends on the kind: the path of the updater, the name of the patch or a whole
// URL. It has no default, so a row whose sentence names no file says so with an empty string.
SelfUpdateFailure selfFailure(SelfUpdateFailure::Kind kind, std::string file,
                              std::string detail = "")
{
    SelfUpdateFailure f(kind);
    f.file = std::move(file);
    f.detail = std::move(detail);
    // Another kind than in patchFailure, and one whose sentence has no numbers. DoesNotApply is
    // the kind that prints it.
    f.applying = applying(PatchApplyError::Kind::MoreAfterItsEnd);
    f.status = 404;
    f.size = 9000;
    f.made = 8000;
    return f;
}

// Each kind is checked through the function that reports it. DescribePatchRefusal is for a patch
// that cannot be used, after which the updater is fetched whole; DescribeNotInstalled is for an
// updater that stays as it is. The latter begins with ERROR except for IsALink and RunsElsewhere,
// which are plain statements, and for Cancelled, which prints nothing.
TEST(LinesTest, SelfUpdateFailures)
{
    using Kind = SelfUpdateFailure::Kind;
    const std::string patch = "qgautoupdate-from-00.zst";
    // Only text here, no request is made to it. The status and download failures print it in full,
    // for the patch and the package alike.
    const std::string url = "http://127.0.0.1:1/quorvanegames/selfauto/2/qgautoupdate-linux.gz";
    // Stands before each patch refusal, with whole after it: a CannotWrite with the detail "no
    // room" reads "No patch for qgautoupdate: no room; fetching it whole".
    const std::string no = "No patch for qgautoupdate: ";
    const std::string whole = "; fetching it whole";
    // The two spaces after the colon belong to the expected text, as in the other ERROR lines of
    // these tests.
    const std::string error = "ERROR:  The new qgautoupdate was not installed: ";
    expectLines({
        {DescribeNotInstalled(selfFailure(Kind::IsALink, "/i/qgautoupdate")),
         "The new qgautoupdate is not installed: /i/qgautoupdate is a symbolic link, left to "
         "whoever manages it"},
        {DescribeNotInstalled(selfFailure(Kind::RunsElsewhere, "/i/qgautoupdate", "/b/qg")),
         "The new qgautoupdate is not installed: this updater runs from /b/qg, not from "
         "/i/qgautoupdate"},
        {DescribePatchRefusal(selfFailure(Kind::NoPatch, patch)),
         no + "the server has no " + patch + whole},
        {DescribePatchRefusal(selfFailure(Kind::PatchSignatureRefused, patch, "bad")),
         no + "the signature of " + patch + " is refused: bad" + whole},
        {DescribePatchRefusal(selfFailure(Kind::PatchNotStated, patch, "no src-size")),
         no + "the signature of " + patch + " is refused: no src-size" + whole},
        {DescribePatchRefusal(selfFailure(Kind::ForAnotherUpdater, patch)),
         no + patch + " applies to another qgautoupdate than the running one" + whole},
        {DescribePatchRefusal(selfFailure(Kind::MakesAnotherUpdater, patch)),
         no + patch + " makes another qgautoupdate than the release names" + whole},
        {DescribePatchRefusal(selfFailure(Kind::RunningUnreadable, patch)),
         no + "cannot read the running qgautoupdate" + whole},
        {DescribePatchRefusal(selfFailure(Kind::CannotWrite, patch, "no room")),
         no + "no room" + whole},
        {DescribePatchRefusal(selfFailure(Kind::DoesNotApply, patch)),
         no + patch + " does not apply: there is more after the end of its frame" + whole},
        {DescribePatchRefusal(selfFailure(Kind::PatchStatus, url)),
         no + url + ": the server answered HTTP status 404" + whole},
        {DescribePatchRefusal(selfFailure(Kind::PatchNotDownloaded, url)),
         no + url + ": the download failed" + whole},
        {DescribePatchRefusal(selfFailure(Kind::PatchRefused, patch, "too short")),
         no + patch + " is refused: too short" + whole},
        {DescribePatchRefusal(selfFailure(Kind::MadeWrongSize, patch)),
         no + patch + " made 8000 bytes, not the signed 9000" + whole},
        {DescribePatchRefusal(selfFailure(Kind::DigestMismatch, patch)),
         no + "the patched qgautoupdate does not match its signed digest" + whole},
        // A close request: nothing failed.
        {DescribeNotInstalled(selfFailure(Kind::Cancelled, "")), ""},
        {DescribeNotInstalled(selfFailure(Kind::OfferedBadly, "", "two exe-size words")),
         error + "two exe-size words"},
        {DescribeNotInstalled(selfFailure(Kind::OwnUnreadable, "/i/qgautoupdate")),
         error + "cannot read the running updater /i/qgautoupdate"},
        {DescribeNotInstalled(selfFailure(Kind::PackageSignature, "", "signed version 1.5")),
         error + "qgautoupdate-linux.gz.minisig: signed version 1.5"},
        {DescribeNotInstalled(selfFailure(Kind::NamesAnother, "")),
         error + "its signature names another updater than the release's package does"},
        {DescribeNotInstalled(selfFailure(Kind::PackageNotStated, "", "no exe-size")),
         error + "no exe-size"},
        {DescribeNotInstalled(selfFailure(Kind::DoesNotUnpack, "", "not gzip")),
         error + "not gzip"},
        {DescribeNotInstalled(selfFailure(Kind::PackageStatus, url)),
         error + url + ": the server answered HTTP status 404"},
        {DescribeNotInstalled(selfFailure(Kind::PackageNotDownloaded, url)),
         error + url + ": the download failed"},
        {DescribeNotInstalled(selfFailure(Kind::PackageRefused, "", "too short")),
         error + "too short"},
        {DescribeNotInstalled(selfFailure(Kind::NotCommitted, "", "it exited")),
         error + "it exited"},
    });
}

// Unlike selfFailure, it sets no numbers of its own: the status stays 0 unless a row gives one, as
// the Status row does.
RunFailure runFailure(RunFailure::Kind kind, std::string file, std::string detail, long status = 0)
{
    RunFailure f(kind);
    f.file = std::move(file);
    f.detail = std::move(detail);
    f.status = status;
    return f;
}

// All of these are ERROR lines. The file is printed for NotWritable and Status; NoVersionNumber
// names qgver-server.cfg although its file is empty, so that name is part of the sentence itself.
TEST(LinesTest, RunFailures)
{
    using Kind = RunFailure::Kind;
    expectLines({
        {Describe(runFailure(Kind::InstallDirUnreadable, "", "No such file or directory")),
         "ERROR:  Couldn't read the install directory: No such file or directory"},
        {Describe(runFailure(Kind::NotWritable, "/i/", "Permission denied")),
         "ERROR:  Cannot update in /i/: Permission denied"},
        {Describe(runFailure(Kind::Status, "qgver.cfg", "", 404)),
         "ERROR:  qgver.cfg: the server answered HTTP status 404"},
        {Describe(runFailure(Kind::NoVersionNumber, "", "")),
         "ERROR:  qgver-server.cfg holds no version number"},
        {Describe(runFailure(Kind::PackageRefused, "", "the signature could not be downloaded")),
         "ERROR:  Package refused: the signature could not be downloaded"},
        {Describe(runFailure(Kind::VersionNotRecorded, "", "cannot rename")),
         "ERROR:  Couldn't record the new version: cannot rename"},
    });
}

} // namespace
