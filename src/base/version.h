#pragma once

// What a version number is: a plain decimal number, compared as a number, so
// 1.10 is the number 1.1 and older than 1.9.

#include <optional>
#include <string>

// The number a version file begins with, after optional blanks; whatever
// follows it is ignored. Nothing if the text does not begin with a number.
// Lenient on purpose: servers publish "qgver.cfg" with a newline or a comment
// after the number, and installs carry "qgver-client.cfg" files written by
// older updaters.
std::optional<double> ParseVersion(const std::string& text);

// A version that must be exactly one number and nothing else. Used where the
// text is a signed statement: there is no reason for a publisher's tool to write
// anything after the number, and a signed text that two readers could take
// differently must not be trusted at all.
std::optional<double> ParseVersionExactly(const std::string& text);

// The shortest text that ParseVersion reads back as exactly this number ("2",
// "2.5", "1.2345678"). Recording anything shorter would make the installed
// version differ from the offered one, and the next run would update again.
std::string FormatVersion(double version);

// True when the offered version is newer than the installed one.
bool IsNewerVersion(double offered, double installed);
