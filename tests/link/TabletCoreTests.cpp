// What the tablet stand-in makes of what it is sent, without its sockets: names it prints, the
// ink it keeps, the pictures it checks.
#include "tools/tablet/Ink.h"
#include "tools/tablet/Live.h"
#include "tools/tablet/PictureReceiver.h"
#include "tools/tablet/Tablet.h"
#include "tools/tablet/testing/TestPictures.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Printed text must stay on one line and be unambiguous, so control characters are escaped and a
// backslash is doubled: a real newline and a typed backslash followed by n come out differently.
TEST(Printable, OneLineOfBoundedLength) {
    const std::string e = "\u00e9";  // two bytes
    struct Case {
        std::string text;
        std::size_t max;
        std::string printed;
    };
    // The limit counts bytes of the text, and the ellipsis comes on top of it. With three two-byte
    // letters and a limit of 3, the second letter would end at byte 4, so only the first is kept.
    // The string with an explicit length of 6 needs it to keep its closing zero byte.
    const Case cases[] = {
        {"Terminal \u2013 bash", 1024, "Terminal \u2013 bash"},
        {"Desk\npicture id=9 n=1", 1024, "Desk\\npicture id=9 n=1"},
        {"a\\nb", 1024, "a\\\\nb"},
        {std::string("t\tx\r\x7f\0", 6), 1024, "t\\x09x\\x0d\\x7f\\x00"},
        {"abcdef", 4, "abcd\u2026"},
        // Never half a character.
        {e + e + e, 3, e + "\u2026"},
        {"", 4, ""},
        // Bidirectional controls would reorder the rest of the line.
        {"a\u202eb", 1024, "a\\u202eb"},
        {"\u200e\u200f\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069\u061c", 1024,
         "\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069\\u061c"},
        // Their neighbours are plain characters.
        {"\u2029\u202f\u2065\u206a\u061b", 1024, "\u2029\u202f\u2065\u206a\u061b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed);
        EXPECT_EQ(tablet::printable(c.text, c.max), c.printed);
    }
}

// Builds a stroke that is acceptable apart from its number of points. The x values wrap at 1280,
// so they stay between 0 and 1279 however many points are asked for.
nlohmann::json stroke(const std::string& id, std::size_t points) {
    auto list = nlohmann::json::array();
    for (std::size_t i = 0; i < points; ++i) list.push_back({static_cast<double>(i % 1280), 10.0});
    return {{"id", id}, {"color", "#112233"}, {"width", 3}, {"points", list}};
}

// A stroke's id: a letter and a number.
std::string id(char letter, std::size_t n) {
    std::string text(1, letter);
    text += std::to_string(n);
    return text;
}

std::size_t totalPoints(const tablet::Ink& ink) {
    std::size_t total = 0;
    // Kept in a local so that the strokes the loop walks through live as long as the loop does.
    const auto document = ink.document();
    for (const auto& s : document["strokes"]) total += s["points"].size();
    return total;
}

TEST(Ink, TheOldestStrokesMakeRoomWithinTheTotalBound) {
    tablet::Ink ink;
    const std::size_t each = 20000;
    // Five strokes more than fit. Every put succeeds, and s0 to s4 are pushed out to make room,
    // which leaves s5 in front and the total exactly at the bound.
    const std::size_t count = tablet::Ink::maxTotalPoints / each + 5;
    for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(ink.putStroke(stroke(id('s', i), each)));
    const auto strokes = ink.document()["strokes"];
    EXPECT_EQ(totalPoints(ink), tablet::Ink::maxTotalPoints);
    EXPECT_EQ(strokes.front()["id"], "s5");
    EXPECT_EQ(strokes.back()["id"], id('s', count - 1));

    // Growing a kept stroke in place pushes out others, never itself.
    ASSERT_TRUE(ink.putStroke(stroke("s5", each)));
    // The ink is full, so even ten points need room made for them, and the newest stroke must not
    // be the one that goes.
    ASSERT_TRUE(ink.putStroke(stroke("small", 10)));
    EXPECT_LE(totalPoints(ink), tablet::Ink::maxTotalPoints);
    EXPECT_EQ(ink.document()["strokes"].back()["id"], "small");

    // A whole document over the bound is refused and changes nothing.
    const auto before = ink.document();
    nlohmann::json document = {{"strokes", nlohmann::json::array()}};
    for (std::size_t i = 0; i < count; ++i) document["strokes"].push_back(stroke(id('d', i), each));
    // Unlike putStroke(), replace() drops nothing to make a document fit: it takes all of it or
    // none.
    EXPECT_FALSE(ink.replace(document));
    EXPECT_EQ(ink.document(), before);
    // Clearing must also give back the room in the point count, or the next large stroke would be
    // weighed against ink that is gone.
    ink.clear();
    EXPECT_TRUE(ink.putStroke(stroke("after", each)));
    EXPECT_EQ(totalPoints(ink), each);
}

TEST(Ink, EveryFieldIsBounded) {
    tablet::Ink ink;
    // Changes one field of an otherwise acceptable stroke, so a refusal can only come from that
    // field.
    auto with = [](const char* key, nlohmann::json value) {
        auto s = stroke("a", 2);
        s[key] = std::move(value);
        return s;
    };
    // A point has two or three numbers. The last three entries have a coordinate too large, a
    // third number too large, and a fourth number.
    const nlohmann::json refused[] = {
        with("id", std::string(tablet::Ink::maxIdBytes + 1, 'i')),
        with("width", tablet::Ink::maxWidth + 1),
        with("width", -1),
        with("points", nlohmann::json::parse("[[1e6, 1]]")),
        with("points", nlohmann::json::parse("[[1, 1, 1000]]")),
        with("points", nlohmann::json::parse("[[1, 1, 1, 1]]")),
    };
    for (const auto& s : refused) EXPECT_FALSE(ink.putStroke(s)) << s.dump().substr(0, 200);
    // An id of exactly the longest length is still taken; one byte more was refused above.
    EXPECT_TRUE(ink.putStroke(with("id", std::string(tablet::Ink::maxIdBytes, 'i'))));
    EXPECT_TRUE(ink.putStroke(with("points", nlohmann::json::parse("[[1, 1, 2.5], [3, 4, 0]]"))));
    // Rectangles arrive through replace(), and their sizes are bounded as well.
    nlohmann::json bigRect = {{"x", 0}, {"y", 0}, {"w", 1e9}, {"h", 1}, {"color", "#000000"}};
    EXPECT_FALSE(ink.replace({{"rects", {bigRect}}}));
}

TEST(Ink, TheWholeInkIsBoundedInBytes) {
    tablet::Ink ink;
    // Long numbers: far fewer points than the point bound fill the byte bound.
    auto points = nlohmann::json::array();
    // Written out, each of these points takes nearly 40 bytes, far more than the short numbers
    // stroke() makes.
    for (int i = 0; i < 20000; ++i) points.push_back({1.0000000000000002, 719.00000000000011});
    const std::size_t each = nlohmann::json(points).dump().size();
    // About twice what the byte bound holds, so roughly half of the strokes have to make room for
    // later ones.
    const std::size_t count = 2 * tablet::Ink::maxInkBytes / each;
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_TRUE(ink.putStroke({{"id", id('s', i)}, {"color", "#112233"}, {"width", 3}, {"points", points}}));
    }
    EXPECT_LE(ink.document().dump().size(), tablet::Ink::maxInkBytes);
    // Shows that it was the byte bound that pushed strokes out: the point bound was never reached.
    EXPECT_LT(totalPoints(ink), tablet::Ink::maxTotalPoints);
    EXPECT_EQ(ink.document()["strokes"].back()["id"], id('s', count - 1));
}

TEST(Live, APageBehindGetsTheStrokesPutSinceOrTheWholeInk) {
    tablet::Ink ink;
    ink.putStroke(stroke("a", 2));
    // The version the page is taken to have: it knows "a" with two points and nothing later.
    const auto seen = ink.version();
    ink.putStroke(stroke("b", 2));
    ink.putStroke(stroke("a", 3));
    auto message = nlohmann::json::parse(tablet::live::inkMessage(ink, seen));
    EXPECT_EQ(message["type"], "strokes");
    EXPECT_EQ(message["version"], ink.version());
    ASSERT_EQ(message["strokes"].size(), 2u);
    // "a" was put again after "b" but still comes first, as it keeps its place in the ink. It is
    // sent once, with its latest three points.
    EXPECT_EQ(message["strokes"][0]["points"].size(), 3u);

    // A removal, a page that has nothing yet, or one too far behind: the whole ink.
    struct Case {
        const char* what;
        // Changes the ink and returns the version the page last saw. Where that is taken from the
        // ink, it must be read before the change, or the page would not be behind.
        std::function<std::uint64_t(tablet::Ink&)> change;
    };
    const Case cases[] = {
        {"removed",
         [](tablet::Ink& i) {
             const auto v = i.version();
             i.removeStroke("a");
             return v;
         }},
        {"new page", [](tablet::Ink&) { return std::uint64_t{0}; }},
        {"far behind",
         [](tablet::Ink& i) {
             const auto v = i.version();
             // The same stroke is put 300 times, so the ink gains a single stroke while its
             // version moves far ahead of the page.
             for (int n = 0; n < 300; ++n) i.putStroke(stroke("c", 2));
             return v;
         }},
    };
    // The cases share one ink and run in order, so "a" stays removed in the later ones.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto since = c.change(ink);
        message = nlohmann::json::parse(tablet::live::inkMessage(ink, since));
        EXPECT_EQ(message["type"], "ink");
        EXPECT_EQ(message["strokes"], ink.document()["strokes"]);
    }
}

TEST(Live, APageSendsStrokesRemovalsAndClearsAndNothingElse) {
    tablet::Ink ink;
    // The order matters: "a" has to exist before it can be removed, and "b" is the one stroke left
    // at the end.
    const std::string good[] = {
        nlohmann::json{{"type", "stroke"}, {"stroke", stroke("a", 2)}}.dump(),
        nlohmann::json{{"type", "stroke"}, {"stroke", stroke("b", 2)}}.dump(),
        R"({"type":"remove","id":"a"})",
    };
    for (const auto& m : good) EXPECT_TRUE(tablet::live::apply(ink, m)) << m;
    // The removal is the same message that was accepted above; it fails now because "a" is already
    // gone.
    const std::string bad[] = {"",
                               "[]",
                               R"({"type":"remove","id":"a"})",
                               R"({"type":"stroke"})",
                               R"({"type":"stroke","stroke":{"id":"x"}})",
                               R"({"type":7})",
                               R"({"type":"rect"})"};
    const auto before = ink.document();
    for (const auto& m : bad) EXPECT_FALSE(tablet::live::apply(ink, m)) << m;
    EXPECT_EQ(ink.document(), before);
    EXPECT_EQ(before["strokes"].size(), 1u);
    EXPECT_TRUE(tablet::live::apply(ink, R"({"type":"clear"})"));
    EXPECT_TRUE(ink.document()["strokes"].empty());
}

std::vector<std::uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

TEST(PictureReceiver, AValidPictureAfterABrokenOneIsTaken) {
    tablet::Tablet tablet(tablet::Options{}, "abcdefgh");
    tablet::PictureReceiver receiver(tablet, 1);
    using Verdict = tablet::PictureReceiver::Verdict;
    // The key must equal the one the tablet was made with. The hello comes first, and the pictures
    // follow on the same receiver.
    ASSERT_EQ(receiver.message(false, text(R"({"type":"hello","role":"picture","key":"abcdefgh","name":"Desk"})")),
              Verdict::carryOn);

    // A header claiming 65535 x 65535: the decoder fails on it, and must not stay failed.
    auto huge = tablet::testing::makeJpeg(64, 48, 0, 1);
    // Looks for the JPEG frame header, marker FF C0. After the marker come two bytes of length and
    // one of precision, so bytes 5 and 6 are the height and 7 and 8 the width. The loop's bound
    // keeps all of them inside the data.
    for (std::size_t i = 0; i + 8 < huge.size(); ++i) {
        if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
            for (std::size_t k = 5; k <= 8; ++k) huge[i + k] = 0xFF;
            break;
        }
    }
    const auto valid = tablet::testing::makeJpeg(320, 180, 8, 2);
    // A broken picture does not end the connection: the verdict is the same for all four. Only the
    // count tells them apart, with two of the four taken.
    for (const auto& picture : {huge, valid, huge, valid}) EXPECT_EQ(receiver.message(true, picture), Verdict::carryOn);
    EXPECT_EQ(tablet.pictures, 2);
    ASSERT_TRUE(tablet.latestPicture);
    // The picture is kept byte for byte as it was sent.
    EXPECT_EQ(*tablet.latestPicture, valid);
}

TEST(PictureReceiver, KeepsANameOfBoundedLength) {
    tablet::Tablet tablet(tablet::Options{}, "abcdefgh");
    tablet::PictureReceiver receiver(tablet, 1);
    const std::string longName(100000, 'n');
    nlohmann::json hello = {{"type", "hello"}, {"role", "picture"}, {"key", "abcdefgh"}, {"name", longName}};
    receiver.message(false, text(hello.dump()));
    // A name that is too long is cut, not refused, and no ellipsis is added. Each letter is one
    // byte, so the cut falls exactly at the limit.
    EXPECT_EQ(tablet.name, longName.substr(0, tablet::maxNameBytes));
    // A later source message replaces the name given in the hello.
    receiver.message(false, text(nlohmann::json{{"type", "source"}, {"name", "Notes"}}.dump()));
    EXPECT_EQ(tablet.name, "Notes");
}

}  // namespace
