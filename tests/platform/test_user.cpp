// Message boxes, the modal dialog's message loop and the resource registry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "pl_control.h"
#include "pl_resource.h"
#include "res/about.h"
#include "user.h"
#include "winapi.h"

namespace {

// Runs the message box and dialog calls with a scripted front end in the user's place, and checks
// what each box offered, what the dialog procedure was sent and what the call returned. A test
// loads answers into a static queue. The front end takes one for each box it shows and records the
// box, while the dialog procedures append their messages to one shared log. These statics outlive
// a test, so the fixtures clear them and put the front end back. The registry tests work directly
// on the table from which dialogs get their templates.
void go_headless()
{
    // Nothing here puts the two variables back, so later tests in the same process run without
    // them too.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
}

// A front end that plays the user: it records each box and answers from a script.
struct scripted_user {
    // The front end is a table of plain functions without a context argument, so the script and
    // the record have to be static for show() to reach them.
    static inline std::deque<int32_t> answers;
    // Holds copies of the strings, so that a box can still be checked after the call that showed
    // it has returned.
    struct shown_box {
        std::string caption, text;
        int32_t error;
        std::vector<std::pair<int32_t, std::string>> buttons;
        int32_t default_id, escape_id;
    };
    static inline std::vector<shown_box> shown;

    // Usable whatever the display variables say, so these tests need no screen.
    static int32_t available(void) { return 1; }
    static int32_t show(const user_box* box)
    {
        shown_box s{box->caption, box->text, box->error, {}, box->default_id, box->escape_id};
        for (int32_t i = 0; i < box->button_count; i++)
            s.buttons.emplace_back(box->buttons[i].id, box->buttons[i].label);
        // Recorded before the answer is looked up: a box that then fails for want of an answer is
        // in the record as well.
        shown.push_back(s);
        // An empty script stands for a box that could not be shown. The -1 makes MessageBoxA
        // answer 0 and DialogBoxParamA return -1.
        if (answers.empty())
            return -1;
        int32_t a = answers.front();
        answers.pop_front();
        return a;
    }
    // Static, because user_set_front_end is given its address and the table has to outlast the
    // test body.
    static constexpr user_front_end front_end = {available, show};
};

class UserInterface : public ::testing::Test {
protected:
    void SetUp() override
    {
        scripted_user::answers.clear();
        scripted_user::shown.clear();
    }
    // Replaces the whole script and leaves the record of shown boxes alone; a test that counts
    // boxes over several scripts clears that itself.
    void play_the_user(std::deque<int32_t> answers)
    {
        scripted_user::answers = std::move(answers);
        user_set_front_end(&scripted_user::front_end);
    }
    // Takes the scripted table out again, also after a failed assertion, so that the next test
    // does not start with it.
    void TearDown() override { user_set_front_end(nullptr); }
};

TEST_F(UserInterface, HeadlessMessageBoxAnswersZeroAndWritesToStandardError)
{
    go_headless();
    testing::internal::CaptureStderr();
    EXPECT_EQ(MessageBoxA(nullptr, "the device is gone", "sound, 123", MB_OKCANCEL | MB_ICONERROR), 0);
    std::string err = testing::internal::GetCapturedStderr();
    // Looks for the two strings separately, which leaves the wording around them free.
    EXPECT_NE(err.find("sound, 123"), std::string::npos) << err;
    EXPECT_NE(err.find("the device is gone"), std::string::npos) << err;
    // A box that reached only standard error is counted. The exact 1 needs a count that no earlier
    // box has raised.
    EXPECT_EQ(user_message_boxes(), 1u);
}

TEST_F(UserInterface, MessageBoxOffersTheButtonsItsFlagsAskFor)
{
    using buttons = std::vector<std::pair<int32_t, std::string>>;
    struct row {
        UINT type;
        int32_t answer;
        buttons offered;
        // Esc means Cancel where that button is offered; with OK alone it falls to IDOK.
        int32_t escape;
        // 1 for the row with MB_ICONERROR. The modal and topmost flags in that row add no button
        // and change no answer.
        int32_t error;
    } rows[] = {
        {MB_OK, IDOK, {{IDOK, "OK"}}, IDOK, 0},
        {MB_OKCANCEL | MB_ICONERROR | MB_TASKMODAL | MB_TOPMOST,
         IDCANCEL,
         {{IDOK, "OK"}, {IDCANCEL, "Cancel"}},
         IDCANCEL,
         1},
        {MB_OKCANCEL, IDOK, {{IDOK, "OK"}, {IDCANCEL, "Cancel"}}, IDCANCEL, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.type);
        // The framework runs SetUp once per test, not per row. Without this call the second row
        // would find two recorded boxes and fail the size check below.
        SetUp();
        play_the_user({r.answer});
        EXPECT_EQ(MessageBoxA(nullptr, "text", "caption", r.type), r.answer);
        ASSERT_EQ(scripted_user::shown.size(), 1u);
        const auto& s = scripted_user::shown[0];
        EXPECT_EQ(s.caption, "caption");
        EXPECT_EQ(s.text, "text");
        EXPECT_EQ(s.buttons, r.offered);
        EXPECT_EQ(s.default_id, IDOK);
        EXPECT_EQ(s.escape_id, r.escape);
        EXPECT_EQ(s.error, r.error);
    }
    play_the_user({});  // the box cannot be shown
    // The front end's -1 is turned into 0, which is no button's id.
    EXPECT_EQ(MessageBoxA(nullptr, "text", "caption", MB_OKCANCEL), 0);
}

// A small template: a group box, two texts and two buttons.
const pl_dialog_control fixture_controls[] = {
    {"Button", 1, 10, 100, 40, 14, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, "Go"},
    {"Static", 0xFFFF, 10, 20, 80, 10, WS_CHILD | WS_VISIBLE | SS_CENTER, "first line\n"},
    {"Button", 0xFFFF, 5, 5, 100, 80, WS_CHILD | WS_VISIBLE | BS_GROUPBOX, "Heading"},
    {"Static", 0xFFFF, 10, 40, 80, 10, WS_CHILD | WS_VISIBLE | SS_CENTER, "second"},
    {"Button", 9, 60, 100, 40, 14, WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, "Other"},
};
// The closing 5 is the number of controls and has to change with the array. The group box stands
// third there, yet its caption leads the box's text.
const pl_dialog_template fixture = {WS_POPUP | WS_CAPTION, 0, 0, 0, 120, 120, "Fixture", 8, "MS Sans Serif",
                                    fixture_controls,      5};
// A made-up value, used as the module half of the registry's key.
HINSTANCE const fixture_module = reinterpret_cast<HINSTANCE>(0x7000);
constexpr uint16_t fixture_id = 7;

// A procedure written as a dialog's usually is: buttons 1 and 2 post
// WM_CLOSE, WM_CLOSE ends the dialog with 42. It logs what it was sent.
struct sent {
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
    // Lets whole logs be compared, so a missing, extra or misplaced message fails the test.
    bool operator==(const sent&) const = default;
};
// At file level, since the procedures are plain callbacks that cannot reach a fixture's members.
std::vector<sent> sent_log;

INT_PTR CALLBACK fixture_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam)
{
    // Logged before the switch, so messages the procedure declines are recorded too.
    sent_log.push_back({message, wparam, lparam});
    switch (message) {
    case WM_INITDIALOG:
        return TRUE;
    case WM_COMMAND:
        // Any other id, such as 9, is accepted without a post, which leaves the dialog open for
        // another box.
        if (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL) {
            // Posted, not handled on the spot: WM_CLOSE arrives as a message of its own after this
            // one, and the expected logs rely on that order.
            EXPECT_TRUE(PostMessageA(dialog, WM_CLOSE, 0, 0));
        }
        return TRUE;
    case WM_CLOSE:
        EXPECT_TRUE(EndDialog(dialog, 42));
        return TRUE;
    default:
        return FALSE;
    }
}

class Dialog : public UserInterface {
protected:
    void SetUp() override
    {
        UserInterface::SetUp();
        sent_log.clear();
        // The registry outlives a test and refuses a second template under the same key, so from
        // the second test on the add below would fail without this removal.
        pl_resource_remove_module(fixture_module);
        ASSERT_EQ(pl_resource_add_dialog(fixture_module, fixture_id, &fixture), 0);
    }
};

TEST_F(Dialog, ProcedureIsDrivenUntilEndDialogAndItsValueReturned)
{
    // In the row {9, IDOK}, the first box answers 9, which closes nothing. The second answers
    // IDOK, the procedure posts WM_CLOSE, and its EndDialog makes the result 42. The 55 is the
    // call's last argument, handed on as the lparam of WM_INITDIALOG.
    struct row {
        std::deque<int32_t> answers;
        std::vector<sent> expected;
        INT_PTR result;
    } rows[] = {
        {{IDOK}, {{WM_INITDIALOG, 0, 55}, {WM_COMMAND, IDOK, 0}, {WM_CLOSE, 0, 0}}, 42},
        {{IDCANCEL}, {{WM_INITDIALOG, 0, 55}, {WM_COMMAND, IDCANCEL, 0}, {WM_CLOSE, 0, 0}}, 42},
        // Another button leaves the dialog open and the box comes again.
        {{9, IDOK}, {{WM_INITDIALOG, 0, 55}, {WM_COMMAND, 9, 0}, {WM_COMMAND, IDOK, 0}, {WM_CLOSE, 0, 0}}, 42},
        // The box fails while the dialog runs: -1, and no hang.
        {{9}, {{WM_INITDIALOG, 0, 55}, {WM_COMMAND, 9, 0}}, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.answers.size());
        sent_log.clear();
        scripted_user::shown.clear();
        play_the_user(r.answers);
        EXPECT_EQ(DialogBoxParamA(fixture_module, MAKEINTRESOURCE(fixture_id), nullptr, fixture_proc, 55), r.result);
        EXPECT_EQ(sent_log, r.expected);
        // The number of boxes differs by row, two where the first answer is 9, so only the first
        // one is examined.
        ASSERT_FALSE(scripted_user::shown.empty());
        const auto& s = scripted_user::shown[0];
        EXPECT_EQ(s.caption, "Fixture");
        // The heading is followed by a blank line. "first line\n" brings its own line break and
        // gets no second one before "second".
        EXPECT_EQ(s.text, "Heading\n\nfirst line\nsecond");
        using buttons = std::vector<std::pair<int32_t, std::string>>;
        // The group box has the class "Button" as well, but its style makes it a heading, not a
        // choice.
        EXPECT_EQ(s.buttons, (buttons{{1, "Go"}, {9, "Other"}}));
        EXPECT_EQ(s.default_id, 1);
        // The template has no button with this id; dismissing the box still gives the cancel
        // command, as in the second row above.
        EXPECT_EQ(s.escape_id, IDCANCEL);
    }
}

INT_PTR CALLBACK ends_at_once(HWND dialog, UINT message, WPARAM, LPARAM)
{
    sent_log.push_back({message, 0, 0});
    if (message == WM_INITDIALOG)
        EndDialog(dialog, 3);
    return TRUE;
}

// Declines WM_CLOSE by returning FALSE and ends the dialog only on the cancel command, so a result
// of 5 shows that the one led to the other.
INT_PTR CALLBACK ignores_close(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam)
{
    sent_log.push_back({message, wparam, lparam});
    if (message == WM_INITDIALOG)
        PostMessageA(dialog, WM_CLOSE, 0, 0);
    if (message == WM_COMMAND && LOWORD(wparam) == IDCANCEL)
        EndDialog(dialog, 5);
    return message == WM_CLOSE ? FALSE : TRUE;
}

TEST_F(Dialog, EndsWithoutABoxWhenTheProcedureEndsIt)
{
    // With an empty script, a box shown by mistake would be recorded and would also turn the
    // result into -1.
    play_the_user({});
    EXPECT_EQ(DialogBoxParamA(fixture_module, MAKEINTRESOURCE(fixture_id), nullptr, ends_at_once, 0), 3);
    // Ending the dialog inside WM_INITDIALOG leaves that as the only message.
    EXPECT_EQ(sent_log.size(), 1u);
    EXPECT_TRUE(scripted_user::shown.empty());

    // A posted WM_CLOSE that the procedure declines becomes the cancel command.
    sent_log.clear();
    EXPECT_EQ(DialogBoxParamA(fixture_module, MAKEINTRESOURCE(fixture_id), nullptr, ignores_close, 0), 5);
    EXPECT_EQ(sent_log, (std::vector<sent>{{WM_INITDIALOG, 0, 0}, {WM_CLOSE, 0, 0}, {WM_COMMAND, IDCANCEL, 0}}));
    EXPECT_TRUE(scripted_user::shown.empty());
}

TEST_F(Dialog, FailsWithMinusOneWhenNoTemplateOrNoBox)
{
    play_the_user({IDOK});
    // Three lookups that miss: an id with no template, a null module, and a name in place of a
    // number.
    EXPECT_EQ(DialogBoxParamA(fixture_module, MAKEINTRESOURCE(8), nullptr, fixture_proc, 0), -1);
    EXPECT_EQ(DialogBoxParamA(nullptr, MAKEINTRESOURCE(fixture_id), nullptr, fixture_proc, 0), -1);
    EXPECT_EQ(DialogBoxParamA(fixture_module, "ABOUT", nullptr, fixture_proc, 0), -1);
    EXPECT_TRUE(sent_log.empty());

    // The scripted front end calls itself available even without a display, so it has to go before
    // the headless case can be tested.
    user_set_front_end(nullptr);
    go_headless();
    EXPECT_EQ(DialogBoxParamA(fixture_module, MAKEINTRESOURCE(fixture_id), nullptr, fixture_proc, 0), -1);
    EXPECT_TRUE(sent_log.empty());  // no WM_INITDIALOG for a dialog never made

    // A handle that belongs to no dialog makes both calls report failure.
    EXPECT_FALSE(EndDialog(reinterpret_cast<HWND>(0x1234), 0));
    EXPECT_FALSE(PostMessageA(reinterpret_cast<HWND>(0x1234), WM_CLOSE, 0, 0));
}

TEST(Resources, RegistryKeysTemplatesByModuleAndId)
{
    HINSTANCE a = reinterpret_cast<HINSTANCE>(0xA000), b = reinterpret_cast<HINSTANCE>(0xB000);
    EXPECT_EQ(pl_resource_add_dialog(a, 1, &fixture), 0);
    // A taken key is refused, and so are a null module and a null template below.
    EXPECT_EQ(pl_resource_add_dialog(a, 1, &fixture), -1);
    EXPECT_EQ(pl_resource_add_dialog(nullptr, 1, &fixture), -1);
    EXPECT_EQ(pl_resource_add_dialog(b, 1, nullptr), -1);
    // The same pointer comes back, not a copy, so a template has to live as long as it is
    // registered.
    EXPECT_EQ(pl_resource_find_dialog(a, 1), &fixture);
    EXPECT_EQ(pl_resource_find_dialog(b, 1), nullptr);
    EXPECT_EQ(pl_resource_find_dialog(a, 2), nullptr);
    pl_resource_remove_module(a);
    EXPECT_EQ(pl_resource_find_dialog(a, 1), nullptr);
}

// about_dialog.cpp is linked into this program, so the About template is
// registered for the program's own module.
TEST(Resources, AboutTemplateIsRegisteredForItsModule)
{
    static const int in_this_module = 0;
    const pl_dialog_template* t = pl_resource_find_dialog(pl_module_of(&in_this_module), IDD_ABOUT);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->style, 0x80C800C0u);  // WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT
    EXPECT_EQ(t->ex_style, 0u);
    EXPECT_EQ((std::vector<int>{t->x, t->y, t->cx, t->cy}), (std::vector<int>{0, 0, 244, 167}));
    EXPECT_STREQ(t->caption, "Dialog");
    EXPECT_EQ(t->font_size, 8);
    EXPECT_STREQ(t->font, "MS Sans Serif");

    struct row {
        const char* class_name;
        uint16_t id;
        int16_t x, y, cx, cy;
        uint32_t style;
        const char* text;
    } expected[] = {
        {"Button", 1, 97, 146, 50, 14, 0x50010001, "OK"},
        {"Static", 0xFFFF, 29, 25, 185, 11, 0x50020001, ABOUT_TITLE},
        {"Button", 0xFFFF, 7, 8, 230, 128, 0x50000007, "SPU Audio Player"},
        {"Static", 0xFFFF, 32, 39, 179, 58, 0x50020001, ABOUT_CONTACT},
        {"Static", 0xFFFF, 56, 107, 131, 20, 0x50020001, ABOUT_CREDIT},
    };
    // Stops the test here on a mismatch, because the loop below indexes five controls.
    ASSERT_EQ(t->control_count, 5);
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        const pl_dialog_control& c = t->controls[i];
        const row& e = expected[i];
        EXPECT_STREQ(c.class_name, e.class_name);
        EXPECT_EQ(c.id, e.id);
        EXPECT_EQ((std::vector<int>{c.x, c.y, c.cx, c.cy}), (std::vector<int>{e.x, e.y, e.cx, e.cy}));
        EXPECT_EQ(c.style, e.style);
        EXPECT_STREQ(c.text, e.text);
    }
    // The title ends its own line, so the contact text can follow it without a separator; the next
    // test's expected text depends on this.
    EXPECT_EQ(std::string(ABOUT_TITLE).back(), '\n');
}

TEST_F(UserInterface, AboutTemplateShowsAsHeadingTextsAndOneOkButton)
{
    static const int in_this_module = 0;
    // This test uses the base fixture, whose SetUp leaves the message log alone.
    sent_log.clear();
    play_the_user({IDOK});
    EXPECT_EQ(DialogBoxParamA(pl_module_of(&in_this_module), MAKEINTRESOURCE(IDD_ABOUT), nullptr, fixture_proc, 0), 42);
    ASSERT_EQ(scripted_user::shown.size(), 1u);
    const auto& s = scripted_user::shown[0];
    EXPECT_EQ(s.caption, "Dialog");
    EXPECT_EQ(s.text, std::string("SPU Audio Player\n\n") + ABOUT_TITLE + ABOUT_CONTACT + "\n" + ABOUT_CREDIT);
    using buttons = std::vector<std::pair<int32_t, std::string>>;
    EXPECT_EQ(s.buttons, (buttons{{IDOK, "OK"}}));
}

// A command-line host's terminal: every box's text on standard error and its
// default button answering at once, a dialog's as a message box's. Only the
// two choices are taken, and the choice replaces the front end in place.
TEST_F(Dialog, TerminalAnswersEachBoxWithItsDefaultButton)
{
    // The script would answer Cancel, so the IDOK below shows that the terminal has taken its
    // place.
    play_the_user({IDCANCEL});
    EXPECT_EQ(pl_set_boxes(2), -1);
    ASSERT_EQ(pl_set_boxes(pl_boxes_terminal), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(MessageBoxA(nullptr, "text", "caption", MB_OKCANCEL), IDOK);
    // The default button "Go" has id 1, which is IDOK, so the procedure closes the dialog and
    // returns its 42.
    EXPECT_EQ(DialogBoxParamA(fixture_module, MAKEINTRESOURCE(fixture_id), nullptr, fixture_proc, 0), 42);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "caption: text\ncaption: answered OK, the default\n"
              "Fixture: Heading\n\nfirst line\nsecond\nFixture: answered Go, the default\n");
    EXPECT_TRUE(scripted_user::shown.empty());
}

// A box that follows a failure of the output, which a host that chose how
// boxes show reads through the control surface, comes after that failure's
// text on standard error, once.
TEST_F(UserInterface, AnOutputFailureIsToldBeforeTheBoxAfterIt)
{
    ASSERT_EQ(pl_set_boxes(pl_boxes_terminal), 0);
    // Accepted although the directory does not exist: the failure comes with DirectSoundCreate.
    ASSERT_EQ(pl_set_output("wav:/nonexistent-directory/out.wav"), 0);
    IDirectSound* ds = nullptr;
    ASSERT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), DSERR_NODRIVER);
    // Capture starts after the failure, so finding its text in the output shows that it was held
    // back until the first box.
    testing::internal::CaptureStderr();
    MessageBoxA(nullptr, "no device", "sound", MB_OK);
    MessageBoxA(nullptr, "still none", "sound", MB_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "spu_platform: /nonexistent-directory/out.wav: cannot create: No such file or directory\n"
              "sound: no device\nsound: answered OK, the default\n"
              "sound: still none\nsound: answered OK, the default\n");
    // Having told the failure beside a box does not clear it: finishing still reports -1.
    EXPECT_EQ(pl_finish(), -1);
}

TEST(Windows, HandlesForTheDeviceAreNeverNull)
{
    EXPECT_NE(GetDesktopWindow(), nullptr);
    EXPECT_NE(GetForegroundWindow(), nullptr);
    EXPECT_EQ(pl_host_window(), GetForegroundWindow());
}

// pl_end_boxes, as a signal handler calls it: it counts the box that is up,
// and no box shows after it, a message box answering 0 and a dialog -1. Last
// in this file: the boxes stay ended for the rest of the process.
TEST_F(Dialog, EndingBoxesCountsTheOneUpAndShowsNoMore)
{
    // Static, because the lambdas become plain function pointers and cannot capture. The -1 is no
    // valid count and would show that the box was never reached.
    static int32_t up = -1;
    static constexpr user_front_end ends_boxes = {[]() -> int32_t { return 1; },
                                                  [](const user_box*) -> int32_t {
                                                      up = pl_end_boxes();
                                                      return IDCANCEL;
                                                  }};
    user_set_front_end(&ends_boxes);
    // The box already up keeps its own answer even though boxes were ended while it showed.
    EXPECT_EQ(MessageBoxA(nullptr, "text", "caption", MB_OKCANCEL), IDCANCEL);
    EXPECT_EQ(up, 1);
    EXPECT_EQ(pl_end_boxes(), 0);
    // A usable front end with answers waiting: the 0 and -1 below therefore come from the ended
    // state, not from an empty script.
    play_the_user({IDOK, IDOK});
    EXPECT_EQ(MessageBoxA(nullptr, "text", "caption", MB_OKCANCEL), 0);
    EXPECT_EQ(DialogBoxParamA(fixture_module, MAKEINTRESOURCE(fixture_id), nullptr, fixture_proc, 0), -1);
    EXPECT_TRUE(scripted_user::shown.empty());
}

}  // namespace
