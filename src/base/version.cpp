/*
 * Turns version text into doubles and back. Both parsers share one extraction and differ only in
 * what they accept after the number.
 */
#include "base/version.h"

#include <charconv>
#include <locale>
#include <sstream>

namespace
{

// The standard formatted extraction, in the classic locale whatever the
// user's, so "2.5" never reads as 2 and ",5".
std::optional<double> extractLeading(std::istream& in)
{
    in.imbue(std::locale::classic());
    double version = 0;
    if (in >> version)
        return version;
    return std::nullopt;
}

} // namespace

std::optional<double> ParseVersion(const std::string& text)
{
    std::istringstream in(text);
    return extractLeading(in);
}

std::optional<double> ParseVersionExactly(const std::string& text)
{
    std::istringstream in(text);
    std::optional<double> version = extractLeading(in);
    // Even a trailing newline is refused: "2.5" passes, "2.5\n" does not. Blanks before the number
    // are still skipped.
    if (!version || in.peek() != std::char_traits<char>::eof())
        return std::nullopt;
    return version;
}

std::string FormatVersion(double version)
{
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, version);
    if (ec != std::errc())
        return "0";
    // to_chars writes no terminator, so the end pointer bounds the string.
    return std::string(buffer, end);
}

bool IsNewerVersion(double offered, double installed)
{
    return offered > installed;
}
