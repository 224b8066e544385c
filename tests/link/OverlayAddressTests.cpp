/*
 * Checks how typed or pasted text becomes the host, socket port and key that a link connects with.
 * A table pairs each input with the parts it must give, or with nothing, and one test walks it
 * with the input as trace. A second test pins the longest text still accepted.
 */
#include "Sender.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* text;
    std::optional<OverlayAddress> expected;
};

// The expected port is one above the port in the text: 9000 gives 9001, and no port gives 8766.
// That makes 65534 the highest usable port, since 65535 has none above it. The key is the first
// non-empty path segment, percent-decoded, and needs six characters.
const Case cases[] = {
    {" \t http://192.168.1.20:8765/a1b2c3d4/ \n", OverlayAddress{"192.168.1.20", 8766, "a1b2c3d4"}},
    {"192.168.1.20:8765/a1b2c3d4/", OverlayAddress{"192.168.1.20", 8766, "a1b2c3d4"}},
    {"http://192.168.1.20/abc123", OverlayAddress{"192.168.1.20", 8766, "abc123"}},
    {"http://192.168.1.20:9000/abc123/more?x=1#frag", OverlayAddress{"192.168.1.20", 9001, "abc123"}},
    {"ws://ipad.local:8765/abc123", OverlayAddress{"ipad.local", 8766, "abc123"}},
    {"http://192.168.1.20:8765//abc123", OverlayAddress{"192.168.1.20", 8766, "abc123"}},
    {"http://192.168.1.20:8765/ab%20cd%C3%A9/", OverlayAddress{"192.168.1.20", 8766, "ab cd\u00e9"}},
    // Six user-perceived characters, more bytes and code points than that.
    {"http://192.168.1.20:8765/e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301", OverlayAddress{"192.168.1.20", 8766, "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301"}},
    {"http://192.168.1.20:65534/abc123", OverlayAddress{"192.168.1.20", 65535, "abc123"}},
    {"http://192.168.1.20:0/abc123", OverlayAddress{"192.168.1.20", 1, "abc123"}},
    // Rejects.
    {"http://192.168.1.20:8765/abc12", std::nullopt},
    {"http://192.168.1.20:8765/e\u0301e\u0301e\u0301e\u0301e\u0301", std::nullopt},
    {"http://192.168.1.20:8765/", std::nullopt},
    {"http://192.168.1.20:8765", std::nullopt},
    {"http:///abc123", std::nullopt},
    {"http://:8765/abc123", std::nullopt},
    {"http://192.168.1.20:65535/abc123", std::nullopt},
    {"http://192.168.1.20:70000/abc123", std::nullopt},
    {"", std::nullopt},
    {"   \n", std::nullopt},
};

TEST(ParseOverlayAddress, Table) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parseOverlayAddress(c.text);
        EXPECT_EQ(parsed.has_value(), c.expected.has_value());
        // A mismatch above doesn't end the test, so both sides must hold a value before either is
        // dereferenced.
        if (parsed && c.expected) {
            EXPECT_EQ(parsed->host, c.expected->host);
            EXPECT_EQ(parsed->socketPort, c.expected->socketPort);
            EXPECT_EQ(parsed->key, c.expected->key);
        }
    }
}

TEST(ParseOverlayAddress, TextLongerThanAnyAddressIsNone) {
    const std::string head = "http://192.168.1.20:8765/";
    // Padding brings the whole text, not just the key, to exactly the limit.
    EXPECT_TRUE(parseOverlayAddress(head + std::string(maxOverlayAddressLength - head.size(), 'k')));
    EXPECT_FALSE(parseOverlayAddress(head + std::string(maxOverlayAddressLength - head.size() + 1, 'k')));
}

}  // namespace
