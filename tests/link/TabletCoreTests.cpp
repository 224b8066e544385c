// What the tablet stand-in makes of what it is sent, without its sockets: names it prints, the
// ink it keeps, the pictures it checks.
#include "tools/tablet/Ink.h"
#include "tools/tablet/PictureReceiver.h"
#include "tools/tablet/Tablet.h"
#include "tools/tablet/testing/TestPictures.h"

#include <gtest/gtest.h>

namespace {

// Control bytes print as \xNN, a line break as \n, and a backslash is doubled so that typed text
// "a\nb" stays distinct from a real line break. Text over the limit is cut and gets an ellipsis,
// which does not count towards the limit.
TEST(Printable, OneLineOfBoundedLength) {
    const std::string e = "\u00e9";  // two bytes
    struct Case {
        std::string text;
        std::size_t max;
        std::string printed;
    };
    const Case cases[] = {
        {"Terminal \u2013 bash", 1024, "Terminal \u2013 bash"},
        {"Desk\npicture id=9 n=1", 1024, "Desk\\npicture id=9 n=1"},
        {"a\\nb", 1024, "a\\\\nb"},
        {std::string("t\tx\r\x7f\0", 6), 1024, "t\\x09x\\x0d\\x7f\\x00"},
        {"abcdef", 4, "abcd\u2026"},
        // Never half a character.
        {e + e + e, 3, e + "\u2026"},
        {"", 4, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed);
        EXPECT_EQ(tablet::printable(c.text, c.max), c.printed);
    }
}

nlohmann::json stroke(const std::string& id, std::size_t points) {
    auto list = nlohmann::json::array();
    // The x values wrap at 1280, so they stay within 0 to 1279 however many points are asked for.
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
    // The document is held in a local because the loop refers into it; iterating over a member of
    // the temporary would leave the reference dangling.
    const auto document = ink.document();
    for (const auto& s : document["strokes"]) total += s["points"].size();
    return total;
}

TEST(Ink, TheOldestStrokesMakeRoomWithinTheTotalBound) {
    tablet::Ink ink;
    const std::size_t each = 20000;
    // Five strokes more than fit: s0 to s4 have to go and s5 becomes the oldest. The exact total
    // checked below needs the bound to be a multiple of 20000.
    const std::size_t count = tablet::Ink::maxTotalPoints / each + 5;
    for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(ink.putStroke(stroke(id('s', i), each)));
    const auto strokes = ink.document()["strokes"];
    EXPECT_EQ(totalPoints(ink), tablet::Ink::maxTotalPoints);
    EXPECT_EQ(strokes.front()["id"], "s5");
    EXPECT_EQ(strokes.back()["id"], id('s', count - 1));

    // Growing a kept stroke in place pushes out others, never itself.
    ASSERT_TRUE(ink.putStroke(stroke("s5", each)));
    // The ink is full at this point, so even ten points force an older stroke out.
    ASSERT_TRUE(ink.putStroke(stroke("small", 10)));
    EXPECT_LE(totalPoints(ink), tablet::Ink::maxTotalPoints);
    EXPECT_EQ(ink.document()["strokes"].back()["id"], "small");

    // A whole document over the bound is refused and changes nothing.
    const auto before = ink.document();
    nlohmann::json document = {{"strokes", nlohmann::json::array()}};
    for (std::size_t i = 0; i < count; ++i) document["strokes"].push_back(stroke(id('d', i), each));
    // These strokes together exceed the bound by five times 20000 points. Sent singly they would
    // push out older ones, but a replacement is taken whole or not at all.
    EXPECT_FALSE(ink.replace(document));
    EXPECT_EQ(ink.document(), before);
    ink.clear();
    EXPECT_TRUE(ink.putStroke(stroke("after", each)));
    EXPECT_EQ(totalPoints(ink), each);
}

std::vector<std::uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

TEST(PictureReceiver, AValidPictureAfterABrokenOneIsTaken) {
    tablet::Tablet tablet(tablet::Options{}, "abcdefgh");
    tablet::PictureReceiver receiver(tablet, 1);
    using Verdict = tablet::PictureReceiver::Verdict;
    ASSERT_EQ(receiver.message(false, text(R"({"type":"hello","role":"picture","key":"abcdefgh","name":"Desk"})")),
              Verdict::carryOn);

    // A header claiming 65535 x 65535: the decoder fails on it, and must not stay failed.
    auto huge = tablet::testing::makeJpeg(64, 48, 0, 1);
    // The bytes FF C0 start the baseline frame header: two bytes of marker, two of length, one of
    // precision, then height and width in two bytes each. Offsets 5 to 8 are therefore the
    // dimensions, and the loop's limit keeps the last of them inside the vector.
    for (std::size_t i = 0; i + 8 < huge.size(); ++i) {
        if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
            for (std::size_t k = 5; k <= 8; ++k) huge[i + k] = 0xFF;
            break;
        }
    }
    const auto valid = tablet::testing::makeJpeg(320, 180, 8, 2);
    // The broken picture goes before each valid one, so the second round also shows recovery after
    // a success. A bad picture still yields carryOn; what tells them apart is the count of 2.
    for (const auto& picture : {huge, valid, huge, valid}) EXPECT_EQ(receiver.message(true, picture), Verdict::carryOn);
    EXPECT_EQ(tablet.pictures, 2);
    ASSERT_TRUE(tablet.latestPicture);
    EXPECT_EQ(*tablet.latestPicture, valid);
}

TEST(PictureReceiver, KeepsANameOfBoundedLength) {
    tablet::Tablet tablet(tablet::Options{}, "abcdefgh");
    tablet::PictureReceiver receiver(tablet, 1);
    const std::string longName(100000, 'n');
    nlohmann::json hello = {{"type", "hello"}, {"role", "picture"}, {"key", "abcdefgh"}, {"name", longName}};
    receiver.message(false, text(hello.dump()));
    EXPECT_EQ(tablet.name, longName.substr(0, tablet::maxNameBytes));
    // A source message after the hello replaces the name without a new hello.
    receiver.message(false, text(nlohmann::json{{"type", "source"}, {"name", "Notes"}}.dump()));
    EXPECT_EQ(tablet.name, "Notes");
}

}  // namespace
