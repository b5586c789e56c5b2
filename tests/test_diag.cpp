// Error reports, the plain box, the trace and the folding log, through the
// fake's message boxes and debug output. Each test runs in its own process,
// so the silencing of reports and the log file start fresh.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "diag.h"
#include "fake.h"

namespace {

// Calls the reporting functions and reads back what they left behind: boxes and debug text from
// the fake, log lines from a real file. Error reports share one silenced state that a cancel
// answer switches on for good, while the plain box ignores it. The log remembers its last message
// between calls, so results depend on the order of calls as much as on their arguments. Tests that
// write the log first move into a directory of their own, because the log's path is relative.
const std::string suffix = "\n\nOK = Continue\nCANCEL = Do not show anymore errors";

TEST(ErrReport, ShowsTheMessageWithTheSuffixUnderModuleAndLine)
{
    EXPECT_EQ(err_report("spu", 344, "sstream_newtrack() failed"), IDOK);
    ASSERT_EQ(fake_boxes().size(), 1u);
    const fake_box box = fake_boxes()[0];
    EXPECT_EQ(box.owner, nullptr);
    EXPECT_EQ(box.caption, "spu : 344");
    // Written out in full instead of built from the shared suffix, so a wrong edit to that
    // constant can't hide here.
    EXPECT_EQ(box.text, "sstream_newtrack() failed\n\nOK = Continue\nCANCEL = Do not show anymore errors");
    EXPECT_EQ(box.flags, 0x42011u);
}

TEST(ErrReport, CaptionIsTheModuleAloneForANegativeLine)
{
    const struct {
        int32_t line;
        const char* caption;
    } cases[] = {{-1, "sound"}, {INT32_MIN, "sound"}, {0, "sound : 0"}, {INT32_MAX, "sound : 2147483647"}};
    for (const auto& c : cases) {
        err_report("sound", c.line, "x");
        err_message("sound", c.line, "x");
    }
    fake_list expected;
    for (const auto& c : cases)
        expected.insert(expected.end(), {c.caption, c.caption});
    EXPECT_EQ(fake_box_captions(), expected);
}

// The first answer decides whether later reports still show a box; Esc and
// the close box answer IDCANCEL like the Cancel button.
TEST(ErrReport, OnlyCancelSilencesLaterReports)
{
    const struct {
        int first_answer;
        bool later_shown;
    } cases[] = {{IDOK, true}, {0, true}, {IDCANCEL, false}};
    // The silenced state can't be undone between rows, so the cancelling row has to stay last.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first_answer);
        // Boxes pile up over the rows, so each row counts from here: three more when later reports
        // are shown, one more when the first answer silences them.
        const size_t before = fake_boxes().size();
        fake_answer(c.first_answer);
        EXPECT_EQ(err_report("spu", 331, "Cannot initialize sound streaming"), c.first_answer);
        EXPECT_EQ(err_report("sound", 137, "%s", "again"), IDOK);
        EXPECT_EQ(err_report_msg("spu_stream", -1, 0, "and again"), IDOK);
        EXPECT_EQ(fake_boxes().size(), before + (c.later_shown ? 3 : 1));
    }
    // Silenced: 1 at once, whatever is asked, and the queued answer stays unused.
    fake_answer(IDCANCEL);
    EXPECT_EQ(err_report("sound", 230, "%s", "anything"), 1);
    // The plain box still appears after silencing, and it takes the queued IDCANCEL. That also
    // proves the silenced report before it consumed no answer.
    EXPECT_EQ(err_message("spu", 1, "plain %d", 7), IDCANCEL);
    const fake_box plain = fake_boxes().back();
    EXPECT_EQ(plain.text, "plain 7");
    EXPECT_EQ(plain.caption, "spu : 1");
    EXPECT_EQ(plain.flags, MB_OK);
}

TEST(ErrReport, MessageFormShowsPercentSignsUnchanged)
{
    // The text isn't used as a format: "%n" and the others would otherwise read arguments that
    // were never passed. The third argument, 12345, doesn't show up in the box either.
    EXPECT_EQ(err_report_msg("sound", 190, 12345, "100% %s %d %n"), IDOK);
    EXPECT_EQ(fake_boxes().at(0).text, "100% %s %d %n" + suffix);
    EXPECT_EQ(fake_boxes().at(0).caption, "sound : 190");
}

TEST(ErrReport, LongTextsAreCutToTheirBuffers)
{
    const std::string long_text(5000, 'x');
    err_report("m", 1, "%s", long_text.c_str());
    err_report_msg("m", 1, 0, long_text.c_str());
    err_message("m", 1, "%s", long_text.c_str());
    err_report(long_text.c_str(), 99, "y");
    const auto boxes = fake_boxes();
    ASSERT_EQ(boxes.size(), 4u);
    // The suffix is 51 characters long and is kept whole, so the message is what gets cut: 1996 +
    // 51 = 2047. The plain box has no suffix and keeps 2047 characters of its message.
    EXPECT_EQ(boxes[0].text, std::string(1996, 'x') + suffix);
    EXPECT_EQ(boxes[1].text, boxes[0].text);
    EXPECT_EQ(boxes[2].text, std::string(2047, 'x'));
    // The cut falls inside the module name, so the " : 99" that would follow it is lost.
    EXPECT_EQ(boxes[3].caption, std::string(1023, 'x'));

    dbg_trace("%s", long_text.c_str());
    EXPECT_EQ(fake_debug_output(), std::string(2047, 'x'));
}

TEST(DbgTrace, PassesTheFormattedTextWithoutALineEnd)
{
    dbg_trace("voice %d at %s", 3, "0x100");
    // An empty text still reaches the debug output, as an event with nothing after the call's
    // name.
    dbg_trace("%s", "");
    EXPECT_EQ(fake_events("OutputDebugStringA"),
              (fake_list{"OutputDebugStringA voice 3 at 0x100", "OutputDebugStringA"}));
    EXPECT_EQ(fake_debug_output(), "voice 3 at 0x100");
}

// A fresh directory to run in, removed afterwards.
class InTempDir : public ::testing::Test {
protected:
    // mkdtemp replaces the X's in place, so the name must be a writable array and not a string
    // literal.
    void SetUp() override
    {
        char name[] = "/tmp/spu_diag_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        ASSERT_EQ(chdir(name), 0);
    }
    // Leaves the directory before deleting it, and deletes nothing if leaving failed.
    void TearDown() override
    {
        if (chdir("/") == 0)
            std::filesystem::remove_all(dir_);
    }
    // Reads the log while the process that writes it is still running, so dbg_log's text must have
    // reached the file by the time it returns. A file that can't be opened reads as an empty
    // string.
    static std::string log_text()
    {
        std::ifstream in("spu_log.txt");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    std::filesystem::path dir_;
};

// The result is 0 for a message that was written and n for the n-th repeat in a row, which is only
// counted.
struct log_call {
    int32_t level;
    std::string message;
    int32_t result;
};
// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct log_case {
    const char* name;
    std::vector<log_call> calls;
    std::string file;
};

// Found by GoogleTest through the argument's namespace; without it a failure would print the row
// as raw bytes.
void PrintTo(const log_case& row, std::ostream* os)
{
    *os << row.name;
}

class DbgLog : public InTempDir, public ::testing::WithParamInterface<log_case> {};

// The count is written only when a different message arrives, so every row ends with one. For a,
// a, a, b the results are 0, 1, 2, 0, and the "repeated 2 times" line appears just before b.
TEST_P(DbgLog, FoldsRepeatsIntoACount)
{
    for (const log_call& call : GetParam().calls)
        EXPECT_EQ(dbg_log(call.level, "%s", call.message.c_str()), call.result) << call.message;
    EXPECT_EQ(log_text(), GetParam().file);
}

// The remembered message starts out empty, which makes a first "" count as repeat 1. Only the text
// is compared, so the second "a" at level 5 is folded and its level never reaches the file. In the
// long row, 300 characters are cut to 199 and match the next message, while 198 characters differ
// and start a new line.
INSTANTIATE_TEST_SUITE_P(
    Cases, DbgLog,
    ::testing::Values(log_case{"ThreeTimesThenAnother",
                               {{3, "a", 0}, {3, "a", 1}, {3, "a", 2}, {3, "b", 0}},
                               "Level: 3 msg: a\nLast message repeated 2 times\nLevel: 3 msg: b\n"},
                      log_case{"RepeatedOnce",
                               {{3, "a", 0}, {3, "a", 1}, {3, "b", 0}},
                               "Level: 3 msg: a\nLast message repeated 1 times\nLevel: 3 msg: b\n"},
                      log_case{"EmptyFirstMessageIsARepeat",
                               {{1, "", 1}, {1, "x", 0}},
                               "Last message repeated 1 times\nLevel: 1 msg: x\n"},
                      log_case{"OtherLevelIsARepeat",
                               {{3, "a", 0}, {5, "a", 1}, {-2, "c", 0}},
                               "Level: 3 msg: a\nLast message repeated 1 times\nLevel: -2 msg: c\n"},
                      // Cut to 199 characters, and compared as cut.
                      log_case{
                          "LongMessageIsCut",
                          {{0, std::string(300, 'z'), 0}, {0, std::string(199, 'z'), 1}, {0, std::string(198, 'z'), 0}},
                          "Level: 0 msg: " + std::string(199, 'z') +
                              "\nLast message repeated 1 times\nLevel: 0 msg: " + std::string(198, 'z') + "\n"}),
    [](const testing::TestParamInfo<log_case>& row) { return std::string(row.param.name); });

TEST_F(InTempDir, LogThatCannotBeOpenedFailsAndIsTriedAgain)
{
    // A directory in the way: fopen fails even for root.
    ASSERT_EQ(mkdir("spu_log.txt", 0755), 0);
    EXPECT_EQ(dbg_log(1, "a"), -1);
    // A second -1 instead of 1 shows that a failed call doesn't store its message as the last one.
    EXPECT_EQ(dbg_log(1, "a"), -1);
    ASSERT_EQ(rmdir("spu_log.txt"), 0);
    // The refused calls left nothing behind: "a" is new, not a repeat.
    EXPECT_EQ(dbg_log(1, "a"), 0);
    EXPECT_EQ(dbg_log(2, "b%d", 7), 0);
    EXPECT_EQ(log_text(), "Level: 1 msg: a\nLevel: 2 msg: b7\n");
}

}  // namespace
