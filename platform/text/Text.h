#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::text {

// A URL as the platform's parser splits it (QUrl in tolerant mode).
struct ParsedUrl {
    std::string scheme;
    std::string host;
    std::optional<int> port;            // the explicit port, if the URL has one
    std::vector<std::string> segments;  // the path's segments, percent-decoded, without the "/"
};

// None when the text is not a URL.
std::optional<ParsedUrl> parseUrl(const std::string& text);

// User-perceived characters (grapheme clusters) of UTF-8 text.
std::size_t characterCount(const std::string& text);

// Trims white space and line breaks from both ends.
std::string trimmed(const std::string& text);

// The localized standard comparison (as a file manager sorts names): case-insensitive, digit runs
// compared by numeric value, in the user's locale. Negative, zero or positive.
int localizedStandardCompare(const std::string& a, const std::string& b);

}  // namespace platform::text
