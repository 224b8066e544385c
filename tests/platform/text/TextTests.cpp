/*
 * Checks URL parsing, the counting of characters as a reader sees them, and name ordering, each on
 * fixed inputs.
 */
#include "platform/text/Text.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace platform::text;

TEST(Text, ParsesHostPortAndDecodedSegments) {
    auto url = parseUrl("http://192.168.1.20:9000/ab%20cd/more?x=1#f");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host, "192.168.1.20");
    EXPECT_EQ(url->port, 9000);
    ASSERT_EQ(url->segments.size(), 2u);
    EXPECT_EQ(url->segments[0], "ab cd");
    // The host contains a space and the port is not a number; the result must be empty.
    EXPECT_FALSE(parseUrl("http://exa mple.com:x/"));
}

TEST(Text, CountsUserPerceivedCharacters) {
    EXPECT_EQ(characterCount("abcdef"), 6u);
    EXPECT_EQ(characterCount("e\xCC\x81"), 1u);                    // e + combining acute
    // Eight bytes and two code points, yet one character.
    EXPECT_EQ(characterCount("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"), 1u);  // thumbs up + skin tone
}

TEST(Text, StandardCompareIgnoresCaseAndOrdersNumbersByValue) {
    std::vector<std::string> names{"Window 10", "window 9", "Alpha", "beta", "Window 1"};
    std::stable_sort(names.begin(), names.end(),
                     [](const auto& a, const auto& b) { return localizedStandardCompare(a, b) < 0; });
    // As plain text "10" would come before "9"; by value, 9 comes first.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Window 1", "window 9", "Window 10"}));
    EXPECT_EQ(localizedStandardCompare("ABC", "abc"), 0);
}
