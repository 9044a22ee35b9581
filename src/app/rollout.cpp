#include "app/rollout.h"

#include "base/globals.h"
#include "install/localfile.h"
#include "install/replacementfile.h"
#include "base/version.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <utility>

#include <sodium.h>

const char kRolloutNumberFile[] = "qgrollout.cfg";
const char kRolloutSignatureFile[] = ".qgrollout.minisig";

namespace
{

// Both files are a line or a few; anything larger is not ours.
constexpr size_t kMaxNumberFileBytes = 64;
constexpr size_t kMaxKeptSignatureBytes = 32 * 1024;

} // namespace

Rollout::Rollout(Setup setup) : setup(std::move(setup)) {}

void Rollout::consultKept()
{
    std::string text;
    if (!ReadLocalFile(setup.installDir + kRolloutSignatureFile, kMaxKeptSignatureBytes, text))
        return;
    // Kept for another version (the one offered before), or not the
    // publisher's: the run asks the server, as if nothing were kept.
    std::string refusal;
    std::optional<std::string> comment =
        CheckSignedComment(text, setup.publicKey, setup.version, &refusal);
    if (comment)
        decision = decide(*comment);
}

bool Rollout::admit(const ReleaseSignature& accepted)
{
    if (!decision)
    {
        decision = decide(accepted.trustedComment());
        // Later runs decide on it without asking, until their turn comes.
        if (*decision == RolloutDecision::NotYet)
        {
            const std::string text = accepted.fileText();
            ReplacementFile kept(setup.installDir, kRolloutSignatureFile, 0644);
            if (!kept.write(text.data(), text.size()) ||
                !kept.commit(ReplacementFile::Durability::Unsynced))
                DiagnosticLine("WARNING:  Couldn't keep the release's signature: " + kept.error());
        }
    }
    return *decision == RolloutDecision::Due;
}

RolloutDecision Rollout::decide(const std::string& trustedComment)
{
    std::string refusal;
    std::optional<RolloutSchedule> schedule = SignedRolloutOf(trustedComment, &refusal);
    if (!schedule)
    {
        if (refusal.empty())
            return RolloutDecision::Due;
        why = "ERROR:  Version " + FormatVersion(setup.version) + " refused: " + refusal;
        return RolloutDecision::Refused;
    }
    const int64_t now = setup.now();
    // Over: every install takes it, and none needs its number.
    if (now >= schedule->start && now - schedule->start >= schedule->duration)
        return RolloutDecision::Due;
    const double number = installNumber();
    const double turn =
        static_cast<double>(schedule->start) + number * static_cast<double>(schedule->duration);
    // A clock before the start makes the share negative: not yet, whatever
    // the number.
    const double share =
        static_cast<double>(now - schedule->start) / static_cast<double>(schedule->duration);
    if (share >= number)
        return RolloutDecision::Due;
    const int64_t wait = static_cast<int64_t>(std::ceil(turn - static_cast<double>(now)));
    why = "Version " + FormatVersion(setup.version) +
          " is being rolled out; this install's turn comes in " + DescribeWait(wait);
    return RolloutDecision::NotYet;
}

double Rollout::installNumber()
{
    const std::string path = setup.installDir + kRolloutNumberFile;
    std::string text;
    if (ReadLocalFile(path, kMaxNumberFileBytes, text))
    {
        if (std::optional<double> kept = ParseRolloutNumber(text))
            return *kept;
        DiagnosticLine("WARNING:  " + std::string(kRolloutNumberFile) +
                       " holds no number in [0, 1); drawing a new one");
    }
    // Drawn once: the install keeps its place in every release's rollout.
    const double number = setup.draw();
    const std::string written = FormatVersion(number);
    ReplacementFile file(setup.installDir, kRolloutNumberFile, 0644);
    if (!file.write(written.data(), written.size()) || !file.commit())
        DiagnosticLine("WARNING:  Couldn't keep this install's rollout number: " + file.error());
    return number;
}

void Rollout::removeKept(const std::string& installDir)
{
    ::unlink((installDir + kRolloutSignatureFile).c_str());
}

std::optional<double> ParseRolloutNumber(const std::string& text)
{
    std::optional<double> number = ParseVersionExactly(text);
    if (!number || !(*number >= 0.0 && *number < 1.0))
        return std::nullopt;
    return number;
}

double DrawRolloutNumber()
{
    if (sodium_init() < 0)
        std::abort();
    uint64_t bits = 0;
    randombytes_buf(&bits, sizeof bits);
    // The top 53 bits, all a double holds: every value is below 1.
    return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

std::string DescribeWait(int64_t seconds)
{
    auto about = [](int64_t amount, int64_t unit, const char* name)
    {
        const int64_t n = (amount + unit / 2) / unit;
        return "about " + std::to_string(n) + " " + name;
    };
    if (seconds >= 36 * 3600)
        return about(seconds, 24 * 3600, "days");
    if (seconds >= 90 * 60)
        return about(seconds, 3600, "hours");
    if (seconds >= 90)
        return about(seconds, 60, "minutes");
    return "about a minute";
}
