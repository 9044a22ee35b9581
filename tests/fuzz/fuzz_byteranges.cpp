// The body of a Range reply is read before anything in it has been verified:
// whatever a server sends, the reader must neither crash nor hand on bytes
// that were not in the body or lie outside every range a Content-Range
// declared, and what it hands on must not depend on how the body was cut into
// pieces by the network.
//
// Input: byte 0 sets the piece size; then up to the first NUL the reply's
// Content-Type, up to the second its Content-Range, and the rest is the body.

#include "net/byteranges.h"
#include "fuzz_support.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace
{

struct Delivered
{
    bool started = false;
    bool finished = true; // every feed accepted
    std::vector<std::pair<uint64_t, std::string>> pieces;
};

// Joins pieces that continue one another, so that two ways of cutting the
// same body compare equal.
std::vector<std::pair<uint64_t, std::string>> merged(const Delivered& d)
{
    std::vector<std::pair<uint64_t, std::string>> out;
    for (const auto& [offset, bytes] : d.pieces)
    {
        if (!out.empty() && out.back().first + out.back().second.size() == offset)
            out.back().second += bytes;
        else
            out.emplace_back(offset, bytes);
    }
    return out;
}

// Every range the reply declares: its own Content-Range, and any field named
// Content-Range anywhere in the body (more than the reader takes for part
// headers, never less).
std::vector<ByteRange> declaredRanges(const TransferReport& reply, const std::string& body)
{
    std::vector<ByteRange> out;
    if (std::optional<ByteRange> r = ParseContentRange(reply.contentRange))
        out.push_back(*r);
    std::string lower = body;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::string name = "content-range:";
    for (size_t at = lower.find(name); at != std::string::npos; at = lower.find(name, at + 1))
    {
        size_t value = body.find_first_not_of(" \t", at + name.size());
        if (value == std::string::npos)
            continue;
        size_t end = body.find("\r\n", value);
        if (std::optional<ByteRange> r = ParseContentRange(
                body.substr(value, end == std::string::npos ? std::string::npos : end - value)))
            out.push_back(*r);
    }
    return out;
}

bool insideOneOf(const std::vector<ByteRange>& ranges, uint64_t offset, size_t size)
{
    for (const ByteRange& r : ranges)
        if (offset >= r.first && size > 0 && offset + size - 1 <= r.last)
            return true;
    return false;
}

Delivered read(const TransferReport& reply, const std::string& body, size_t piece)
{
    Delivered d;
    ByteRangeReader reader(
        [&d](uint64_t offset, const char* data, size_t size)
        {
            d.pieces.emplace_back(offset, std::string(data, size));
            return true;
        });
    d.started = reader.start(reply);
    if (!d.started)
        return d;
    for (size_t at = 0; at < body.size() && d.finished; at += piece)
        d.finished = reader.feed(body.data() + at, std::min(piece, body.size() - at));
    return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t piece = 1 + data[0] % 64;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t first = rest.find('\0');
    const size_t second = first == std::string::npos ? first : rest.find('\0', first + 1);
    TransferReport reply;
    reply.httpStatus = 206;
    reply.contentType = rest.substr(0, first);
    if (first != std::string::npos)
        reply.contentRange = rest.substr(first + 1, second - first - 1);
    const std::string body = second == std::string::npos ? "" : rest.substr(second + 1);

    const Delivered whole = read(reply, body, body.size() + 1);
    const Delivered cut = read(reply, body, piece);

    const std::vector<ByteRange> declared = declaredRanges(reply, body);
    for (const Delivered* d : {&whole, &cut})
        for (const auto& [offset, bytes] : d->pieces)
        {
            qgfuzz::require(body.find(bytes) != std::string::npos,
                            "the reader handed on bytes that are not in the body");
            qgfuzz::require(insideOneOf(declared, offset, bytes.size()),
                            "the reader handed on bytes outside every declared range");
        }
    // A body refused early may stop at different points; one read in full
    // must not depend on the cutting.
    if (whole.finished && cut.finished)
        qgfuzz::require(merged(whole) == merged(cut),
                        "what the reader hands on depends on how the body is cut");
    return 0;
}
