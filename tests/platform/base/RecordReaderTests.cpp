/*
 * Feeds bytes through pipes and checks how RecordReader cuts them into records. The table test
 * writes chunk by chunk, drains what is whole after each, and finally takes the rest that no
 * delimiter ended. The other tests cover deadlines and a child process whose remaining output is
 * collected after a line read. The tests close only the write end of a pipe; the read end is left
 * to the reader.
 */
#include "platform/base/ChildProcess.h"
#include "platform/base/RecordReader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using platform::RecordReader;

namespace {

struct Case {
    const char* name;
    char delimiter;
    std::size_t limit;
    std::vector<std::string> writes;  // each one read before the next is written
    bool closed;                      // the writer closes its end after the last
    std::vector<std::string> records;
    std::string rest;  // what take() hands over at the end
};

// Every record that is whole within a short wait.
void readAll(RecordReader& reader, std::vector<std::string>& records) {
    while (auto record = reader.next(std::chrono::steady_clock::now() + 20ms)) records.push_back(*record);
}

}  // namespace

TEST(RecordReader, ReadsTheRecordsOfAStreamAsTheyComeWhole) {
    // In the split case "he" gives nothing, "llo\nwor" completes "hello" and keeps "wor", and
    // "ld\n" completes "world". The NUL case passes its length, 7, because a plain literal would
    // end at the first NUL.
    const Case cases[] = {
        {"several in one write", '\n', RecordReader::unlimited, {"a\nb\nc\n"}, false, {"a", "b", "c"}, ""},
        {"split over writes", '\n', RecordReader::unlimited, {"he", "llo\nwor", "ld\n"}, false, {"hello", "world"}, ""},
        {"empty records", '\n', RecordReader::unlimited, {"\n\nx\n"}, false, {"", "", "x"}, ""},
        {"NUL-ended messages", '\0', RecordReader::unlimited, {std::string("{}\0[1]\0", 7)}, false, {"{}", "[1]"}, ""},
        {"end of file mid-record", '\n', RecordReader::unlimited, {"a\npart"}, true, {"a"}, "part"},
        {"a record within the limit", '\n', 4, {"abc\n"}, false, {"abc"}, ""},
        // Given up on for good: the delimiter that comes later is not read.
        {"more than the limit without a delimiter", '\n', 4, {"abcdefgh", "\n"}, false, {}, "abcdefgh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        RecordReader reader(fds[0], c.delimiter, c.limit);
        std::vector<std::string> records;
        for (const auto& chunk : c.writes) {
            ASSERT_EQ(::write(fds[1], chunk.data(), chunk.size()), ssize_t(chunk.size()));
            readAll(reader, records);
        }
        // Closing the only write end lets the next read meet the end of the file, after the bytes
        // already in the pipe.
        if (c.closed) ::close(fds[1]);
        readAll(reader, records);
        EXPECT_EQ(records, c.records);
        EXPECT_EQ(reader.fd() < 0, c.closed) << "closed at its end of file, and only then";
        EXPECT_EQ(reader.take(), c.rest);
        // Closed only if it wasn't above: a second close could hit an unrelated descriptor that
        // had been given the same number.
        if (!c.closed) ::close(fds[1]);
    }
}

TEST(RecordReader, GivesNothingByTheDeadlineWhenNoRecordComesAndStaysOpen) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    RecordReader reader(fds[0]);
    EXPECT_FALSE(reader.next(std::chrono::steady_clock::now() + 30ms));
    // Nothing is in the pipe yet, so both calls come back empty; the record written afterwards
    // must still be readable.
    EXPECT_FALSE(reader.next(std::chrono::steady_clock::now() - 1s)) << "a deadline already past";
    ASSERT_EQ(::write(fds[1], "late\n", 5), 5);
    EXPECT_EQ(reader.next(std::chrono::steady_clock::now() + 1s), "late");
    ::close(fds[1]);
}

// What a line read leaves behind goes to finish, in order.
TEST(ChildProcess, FinishHandsOverWhatReadLineLeft) {
    // The doubled backslashes leave \n for the shell's printf to turn into newlines. "three" has
    // none, so it checks that finish also hands over an unended line.
    platform::ChildProcess child({"sh", "-c", "printf 'one\\ntwo\\nthree'"});
    EXPECT_EQ(child.readLine(5s), "one");
    std::string output;
    EXPECT_EQ(child.finish(output, 10s), 0);
    EXPECT_EQ(output, "two\nthree");
    EXPECT_FALSE(child.readLine(50ms));
}
