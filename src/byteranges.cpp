/*
 * Splits a Range reply into the stretches its headers declare and hands each to the sink with its
 * offset. start must succeed first: a single range goes straight to Body, a multipart reply begins
 * in Preamble. feed then takes pieces cut anywhere. It passes body bytes on at once and gathers
 * what lies between parts in text, where scanText looks for the next delimiter and Content-Range
 * and sets offset and left for the Body state.
 */
#include "byteranges.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

ByteRangeReader::ByteRangeReader(Sink sink) : sink(std::move(sink)) {}

// From the reply's header fields; false if they describe no ranges.
bool ByteRangeReader::start(const TransferReport& reply)
{
    const std::string type = reply.contentType;
    if (type.compare(0, 20, "multipart/byteranges") == 0)
    {
        size_t at = type.find("boundary=");
        if (at == std::string::npos)
            return false;
        std::string boundary = type.substr(at + 9);
        boundary = boundary.substr(0, boundary.find(';'));
        // A boundary may come in quotes, which are not part of the delimiter.
        if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
            boundary = boundary.substr(1, boundary.size() - 2);
        if (boundary.empty() || boundary.size() > 200)
            return false;
        delimiter = "--" + boundary;
        state = State::Preamble;
        return true;
    }
    std::optional<ByteRange> range = ParseContentRange(reply.contentRange);
    if (!range)
        return false;
    state = State::Body;
    offset = range->first;
    // Both ends are included, so 100-199 gives 199 - 100 + 1 = 100 bytes.
    left = range->last - range->first + 1;
    single = true;
    return true;
}

bool ByteRangeReader::feed(const char* data, size_t size)
{
    while (size > 0)
    {
        switch (state)
        {
        case State::Body:
        {
            size_t n = static_cast<size_t>(std::min<uint64_t>(left, size));
            if (n == 0)
            {
                if (single)
                    return true; // anything after the range is not wanted
                // The part is used up: the same bytes are read again as text before the next
                // delimiter.
                state = State::Preamble;
                continue;
            }
            if (!sink(offset, data, n))
                return false;
            offset += n;
            left -= n;
            data += n;
            size -= n;
            break;
        }
        case State::Preamble:
        case State::Headers:
        {
            text.append(data, size);
            size = 0;
            if (!scanText())
                return false;
            // What follows the part's header fields is its body.
            if (state == State::Body && !text.empty())
            {
                // Moved out and cleared first, because the nested feed appends to text again if
                // this part's body ends within rest.
                std::string rest = std::move(text);
                text.clear();
                if (!feed(rest.data(), rest.size()))
                    return false;
            }
            break;
        }
        case State::Done:
            return true;
        case State::Idle:
            return false;
        }
    }
    return true;
}

// Works through the text between parts; keeps what is not complete yet.
bool ByteRangeReader::scanText()
{
    for (;;)
    {
        if (state == State::Preamble)
        {
            size_t at = text.find(delimiter);
            if (at == std::string::npos)
            {
                // Only the tail can still begin a delimiter.
                if (text.size() > delimiter.size())
                    text.erase(0, text.size() - delimiter.size());
                return true;
            }
            size_t after = at + delimiter.size();
            // The two bytes after a delimiter tell the closing one from another part's. Until they
            // arrive the delimiter stays in text and is found again.
            if (text.size() < after + 2)
                return true;
            if (text.compare(after, 2, "--") == 0)
            {
                state = State::Done;
                text.clear();
                return true;
            }
            // The line end after the delimiter stays in text, so the first header line is empty
            // and is passed over for want of a colon.
            text.erase(0, after);
            state = State::Headers;
        }
        if (state == State::Headers)
        {
            size_t end = text.find("\r\n\r\n");
            // An unfinished header block waits for more input, but is refused from 8192 bytes on,
            // which bounds what text can gather here.
            if (end == std::string::npos)
                return text.size() < 8192;
            std::string headers = text.substr(0, end);
            text.erase(0, end + 4);
            std::optional<ByteRange> range;
            size_t line = 0;
            while (line < headers.size())
            {
                size_t stop = headers.find("\r\n", line);
                if (stop == std::string::npos)
                    stop = headers.size();
                std::string field = headers.substr(line, stop - line);
                line = stop + 2;
                size_t colon = field.find(':');
                if (colon == std::string::npos)
                    continue;
                std::string name = field.substr(0, colon);
                std::transform(name.begin(), name.end(), name.begin(),
                               [](unsigned char c) { return std::tolower(c); });
                size_t value = field.find_first_not_of(" \t", colon + 1);
                // A later Content-Range in the same part replaces an earlier one, and one that
                // does not parse leaves none.
                if (name == "content-range" && value != std::string::npos)
                    range = ParseContentRange(field.substr(value));
            }
            if (!range)
                return false;
            offset = range->first;
            left = range->last - range->first + 1;
            state = State::Body;
            return true;
        }
        return true;
    }
}
