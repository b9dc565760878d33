// The transcribe-file flow without a screen: a recording desktop stands in for
// the panels, clipboard and alerts, a scripted recogniser for the decoder.
#include "Platform/FileIO.h"
#include "Platform/Queues.h"
#include "UI/TranscribeFileFlow.h"
#include "support/PrivateDisplay.h"
#include "support/TempDir.h"
#include "unit/engine/SpeechFixtures.h"

#include <gtest/gtest.h>

#include "support/RequireService.h"

#include <fnmatch.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace fs = std::filesystem;
using namespace TranscribeFileFlow;

namespace {

TEST(TranscribeFileFlowTexts, TooltipsNamesAndFailureTexts) {
    EXPECT_EQ(transcribingTooltip("talk.m4a"), "Ondira \u2014 transcribing talk.m4a\u2026");
    // 0.3967 shows as 40%, so the fraction is rounded to the nearest whole percent rather than cut
    // down to 39.
    EXPECT_EQ(progressTooltip("talk.m4a", 0.3967), "Ondira \u2014 transcribing talk.m4a\u2026 40%");
    // A name holding printf-style markers must come through as written, so the file name never
    // acts as a format string.
    EXPECT_EQ(progressTooltip("100%s %d.wav", 1.0), "Ondira \u2014 transcribing 100%s %d.wav\u2026 100%");
    // The directory and only the last extension are dropped: "/x/board meeting.final.MP3" gives
    // "board meeting.final.txt"; a name with no extension just gains ".txt".
    EXPECT_EQ(suggestedTranscriptName("/x/board meeting.final.MP3"), "board meeting.final.txt");
    EXPECT_EQ(suggestedTranscriptName("/x/noextension"), "noextension.txt");
    // A transcriber error gets its own sentence for the user, while any other exception's what()
    // text is shown unchanged.
    EXPECT_EQ(
        failureText(FileTranscriber::TranscriptionFileError::of(FileTranscriber::TranscriptionFileError::Kind::emptyFile)),
        "That file is empty \u2014 there's nothing to transcribe.");
    EXPECT_EQ(failureText(std::runtime_error("disk on fire")), "disk on fire");
}

TEST(TranscribeFileFlowTexts, OpenPanelPatternsIgnoreLetterCase) {
    // fnmatch is called below with no flags, so each format's pattern must fold letter case into
    // itself, one pattern per format.
    const auto patterns = caseInsensitivePatterns();
    ASSERT_EQ(patterns.size(), FileTranscriber::allFormats().size());
    auto accepted = [&](const std::string& name) {
        for (const auto& p : patterns)
            if (fnmatch(p.c_str(), name.c_str(), 0) == 0) return true;
        return false;
    };
    for (const char* name : {"a.wav", "B.WAV", "c.Mp3", "d.m4a", "e.M4V", "f.flac", "g.AiFf", "h.mov"})
        EXPECT_TRUE(accepted(name)) << name;
    // The patterns are anchored at the end: "a.wav.txt" and "a.mp3x" are refused, and a bare "wav"
    // is not taken as an extension.
    for (const char* name : {"a.ogg", "a.wav.txt", "a.mp3x", "wav"}) EXPECT_FALSE(accepted(name)) << name;
}

// Everything the flow did, in order.
struct RecordingDesktop {
    // What the open panel answers; left empty, it acts as the user cancelling.
    std::optional<fs::path> chosenFile;
    // What the save panel answers; left empty, the save is cancelled.
    std::optional<fs::path> saveTo;
    std::vector<std::string> events;
    // Filled through the host's setTooltip, not through the desktop.
    std::vector<std::string> tooltips;
    // Stays empty until the flow copies, so "never copied" can be told apart from "copied empty
    // text".
    std::optional<std::string> clipboard;
    std::string suggestedName;
    std::vector<std::string> panelEvents;  // the progress window's life
    std::function<void()> cancel;          // its Cancel while it is shown

    Desktop desktop() {
        Desktop d;
        // The onCancel callback is kept so a test can press Cancel by calling desk.cancel while
        // the panel is up.
        d.showProgress = [this](const std::string& name, std::function<void()> onCancel) {
            panelEvents.push_back("shown for " + name);
            cancel = std::move(onCancel);
            auto panel = std::make_shared<ProgressPanel>();
            // Fractions are ignored here; progress is checked through the tooltips instead.
            panel->setFraction = [](double) {};
            // Clearing cancel on close means no Cancel is left to press once the flow has closed
            // the panel.
            panel->close = [this] {
                panelEvents.push_back("closed");
                cancel = nullptr;
            };
            return panel;
        };
        // Both panels answer at once, inside the call, rather than later from the main queue.
        d.chooseFile = [this](auto callback) { callback(chosenFile); };
        d.chooseSaveLocation = [this](const std::string& name, auto callback) {
            suggestedName = name;
            events.push_back("save panel");
            callback(saveTo);
        };
        d.copyToClipboard = [this](const std::string& text) { clipboard = text; };
        d.alert = [this](const std::string& m, const std::string& i) { events.push_back("alert: " + m + " / " + i); };
        d.reveal = [this](const fs::path& p) { events.push_back("reveal " + p.filename().string()); };
        d.confirm = [this](const std::string& m, const std::string& i) { events.push_back("confirm: " + m + " / " + i); };
        return d;
    }
};

// Hears "hello world" in every window, or nothing for a silent engine.
FileTranscriber::Engine scripted(bool hearsSpeech) {
    struct Recognizer : FileTranscriber::WindowRecognizer {
        bool speech;
        std::vector<FileTranscriber::Segment> recognize(const std::vector<float>&) override {
            if (!speech) return {};
            return {{"hello", 0.1, 0.5}, {"world", 0.5, 0.9}};
        }
    };
    FileTranscriber::Engine e;
    e.parallelWindows = 1;
    // prepare ignores its arguments and returns a factory; each recogniser it builds copies
    // hearsSpeech, so the factory never refers back to this call.
    e.prepare = [hearsSpeech](const std::string&, const std::vector<std::string>&) -> FileTranscriber::RecognizerFactory {
        return [hearsSpeech] {
            auto r = std::make_unique<Recognizer>();
            r->speech = hearsSpeech;
            return r;
        };
    };
    return e;
}

// Each test gets a fresh temporary folder, a recording desktop and a host whose tooltip setter
// appends to desk.tooltips.
class TranscribeFileFlowRun : public ::testing::Test {
protected:
    TempDir dir{"ondira-flow-"};
    RecordingDesktop desk;
    // Held by shared_ptr so a test can reset it, acting as the application letting go of its
    // status item.
    std::shared_ptr<Host> host = std::make_shared<Host>();

    void SetUp() override {
        host->setTooltip = [this](const std::string& t) { desk.tooltips.push_back(t); };
    }

    // Pumps the main queue for up to 20 s until onFinished fires; finished lives only for this
    // call, so the flow must report back within the pump.
    void run(bool hearsSpeech) {
        bool finished = false;
        Options options;
        options.desktop = desk.desktop();
        options.engine = scripted(hearsSpeech);
        options.localeIdentifier = "en_US";
        options.onFinished = [&] { finished = true; };
        transcribeAudioFile(host, options);
        platform::MainQueue::pump(20.0, [&] { return finished; });
        ASSERT_TRUE(finished);
    }
};

TEST_F(TranscribeFileFlowRun, TenMinuteRecordingShowsProgressThenCopiesAndSaves) {
    desk.chosenFile = dir / "50% louder.wav";
    // 600 seconds of audio gives a ten-minute recording.
    speechfixtures::writeWav(*desk.chosenFile, 600.0);
    desk.saveTo = dir / "transcript.txt";
    run(true);

    // The "50%" in the file name checks that a percent sign in the name leaves the progress text
    // intact.
    const std::string name = "50% louder.wav";
    // The expected list holds exactly the start, 40%, 80% and 100% steps, then idleTooltip, so any
    // extra or missing update fails the test.
    EXPECT_EQ(desk.tooltips,
              (std::vector<std::string>{transcribingTooltip(name), progressTooltip(name, 0.40), progressTooltip(name, 0.80),
                                        progressTooltip(name, 1.0), idleTooltip}));
    EXPECT_EQ(desk.tooltips[2], "Ondira \u2014 transcribing 50% louder.wav\u2026 80%");
    EXPECT_EQ(desk.suggestedName, "50% louder.txt");
    ASSERT_TRUE(desk.clipboard);
    // rfind at position 0 checks only that the clipboard starts with two "hello world" pairs,
    // joined by a space.
    EXPECT_EQ(desk.clipboard->rfind("hello world hello world", 0), 0u);
    // The saved file must hold exactly the clipboard text.
    EXPECT_EQ(platform::readFile(*desk.saveTo), desk.clipboard);
    EXPECT_EQ(desk.events,
              (std::vector<std::string>{"save panel", "confirm: Transcript saved / Saved as " + desk.saveTo->string() + ".",
                                        "reveal transcript.txt"}));
}

TEST_F(TranscribeFileFlowRun, SilentRecordingAlertsAndLeavesTheClipboardAlone) {
    desk.chosenFile = dir / "quiet.wav";
    // A third argument of 0.0, together with a recogniser that hears nothing, stands for a silent
    // file.
    speechfixtures::writeWav(*desk.chosenFile, 3.0, 0.0);
    run(false);
    EXPECT_FALSE(desk.clipboard);
    EXPECT_EQ(desk.events,
              (std::vector<std::string>{"alert: Could not transcribe file / No speech was detected in that file."}));
    // The tooltip goes back to idle even when the flow ends in an alert.
    EXPECT_EQ(desk.tooltips.back(), idleTooltip);
}

TEST_F(TranscribeFileFlowRun, CancelledOrFailedSaveKeepsTheClipboard) {
    desk.chosenFile = dir / "memo.wav";
    speechfixtures::writeWav(*desk.chosenFile, 3.0);
    // saveTo is still empty here, so the save panel answers with nothing.
    run(true);  // save panel cancelled
    EXPECT_EQ(desk.clipboard, "hello world");
    EXPECT_EQ(desk.events, (std::vector<std::string>{"save panel"}));
    // Only the recording is left in the folder, so a cancelled save writes nothing.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), {}), 1);

    desk.events.clear();
    // A folder that does not exist makes the save fail after the panel has answered.
    desk.saveTo = dir / "no-such-folder" / "memo.txt";
    run(true);
    ASSERT_EQ(desk.events.size(), 2u);
    // Only the prefix is checked, since the rest carries the write error's own text.
    EXPECT_EQ(desk.events[1].rfind("alert: Could not save transcript / ", 0), 0u) << desk.events[1];
}

// A file cut short is transcribed as far as it goes, and the user is told so
// before choosing where the transcript goes; a whole one says nothing of it.
TEST_F(TranscribeFileFlowRun, AFileThatEndsEarlyIsSaidToBeCutShort) {
    desk.chosenFile = dir / "cut memo.wav";
    speechfixtures::writeWav(*desk.chosenFile, 10.0);
    const std::string bytes = platform::readFile(*desk.chosenFile).value_or("");
    // 16000 samples per second at 2 bytes each gives 32000 bytes for each second of audio.
    constexpr std::size_t bytesPerSecond = 16000 * 2;
    // Cutting 6 s of bytes from the end leaves 4 s of the 10 s that the header still declares,
    // which is what the message below reports.
    ASSERT_TRUE(platform::atomicWrite(*desk.chosenFile, bytes.substr(0, bytes.size() - 6 * bytesPerSecond)));
    run(true);
    EXPECT_EQ(desk.clipboard, "hello world");
    // The cut-short notice comes before the save panel, and the clipboard still holds what could
    // be read.
    EXPECT_EQ(desk.events, (std::vector<std::string>{"confirm: The file ends early / cut memo.wav ends early: only 4.0 s "
                                                     "of the 10.0 s its header gives could be read; the transcript "
                                                     "covers those.",
                                                     "save panel"}));
}

// The progress window's Cancel stops a transcription that is still at work:
// the flow ends quietly, with no alert, no clipboard and no save panel.
TEST_F(TranscribeFileFlowRun, CancelInTheProgressWindowStopsTheTranscription) {
    desk.chosenFile = dir / "long talk.wav";
    speechfixtures::writeWav(*desk.chosenFile, 3.0);
    // A recogniser stuck in its first utterance until the test ends.
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    struct Stuck : FileTranscriber::WindowRecognizer {
        std::shared_ptr<std::atomic<bool>> started, release;
        std::vector<FileTranscriber::Segment> recognize(const std::vector<float>&) override {
            *started = true;
            // Waits in 50 ms steps, at most 1200 of them (60 s), until the test releases it.
            for (int i = 0; i < 1200 && !*release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return {{"hello", 0.1, 0.5}};
        }
    };
    bool finished = false;
    Options options;
    options.desktop = desk.desktop();
    options.engine.parallelWindows = 1;
    options.engine.prepare = [started, release](const std::string&,
                                                const std::vector<std::string>&) -> FileTranscriber::RecognizerFactory {
        return [started, release] {
            auto r = std::make_unique<Stuck>();
            r->started = started;
            r->release = release;
            return r;
        };
    };
    options.localeIdentifier = "en_US";
    options.onFinished = [&] { finished = true; };
    transcribeAudioFile(host, options);
    // Waiting until the recogniser has started makes sure Cancel lands in the middle of a
    // transcription.
    platform::MainQueue::pump(30.0, [&] { return started->load(); });
    ASSERT_TRUE(started->load());
    ASSERT_EQ(desk.panelEvents, (std::vector<std::string>{"shown for long talk.wav"}));
    ASSERT_TRUE(desk.cancel);
    desk.cancel();  // the user presses Cancel
    // release is set only after this wait, so finished here proves that Cancel did not wait for
    // the stuck recogniser.
    platform::MainQueue::pump(20.0, [&] { return finished; });
    *release = true;
    ASSERT_TRUE(finished) << "the transcription went on after Cancel";
    EXPECT_EQ(desk.panelEvents, (std::vector<std::string>{"shown for long talk.wav", "closed"}));
    // gtest evaluates the streamed message only on failure, so front() is reached only when events
    // is not empty.
    EXPECT_TRUE(desk.events.empty()) << desk.events.front();
    EXPECT_FALSE(desk.clipboard);
    EXPECT_EQ(desk.tooltips.back(), idleTooltip);
}

TEST_F(TranscribeFileFlowRun, NothingHappensWithoutAFileOrAHost) {
    // chosenFile is empty, so the open panel answers with nothing.
    run(true);  // open panel cancelled
    EXPECT_TRUE(desk.tooltips.empty());
    EXPECT_TRUE(desk.events.empty());

    desk.chosenFile = dir / "memo.wav";
    speechfixtures::writeWav(*desk.chosenFile, 1.0);
    // With no host the flow shows nothing, even though a valid file is chosen.
    host.reset();  // the application let go of its status item
    run(true);
    EXPECT_TRUE(desk.tooltips.empty());
    EXPECT_TRUE(desk.events.empty());
}

}  // namespace

#include <gtk/gtk.h>

namespace {
// The real clipboard, on a display of its own: the insertion and dictation
// tests check what the shared display's clipboard holds.
TEST(TranscribeFileFlowDesktop, ClipboardHoldsTheTranscript) {
    // The clipboard is checked on a private display, leaving the shared display's clipboard to the
    // other tests.
    ONDIRA_REQUIRE_SERVICE(usePrivateDisplay() && gtk_init_check(nullptr, nullptr), "no display");
    gtkDesktop().copyToClipboard("hello  world\nline two");
    // gtk_clipboard_wait_for_text runs a main loop until the clipboard answers, or returns null.
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "hello  world\nline two");
    // The text returned belongs to the caller and must be freed with g_free.
    g_free(text);
}
}  // namespace

namespace {
// Returns the last visible top-level window whose title matches, or null; the lookup finds the
// progress window by its title.
GtkWidget* progressWindow(const std::string& title) {
    GtkWidget* found = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
        const gchar* t = gtk_window_get_title(GTK_WINDOW(l->data));
        if (t && title == t && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
    }
    // Frees only the list; the windows stay owned by GTK.
    g_list_free(tops);
    return found;
}

// Depth-first search through containers for the first button whose label matches exactly.
GtkWidget* buttonLabelled(GtkWidget* widget, const std::string& label) {
    if (GTK_IS_BUTTON(widget)) {
        const gchar* l = gtk_button_get_label(GTK_BUTTON(widget));
        if (l && label == l) return widget;
    }
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* l = children; l && !found; l = l->next) found = buttonLabelled(GTK_WIDGET(l->data), label);
    g_list_free(children);
    return found;
}

// The real progress window: its Cancel button cancels and the window goes;
// the flow closing it cancels nothing.
TEST(TranscribeFileFlowDesktop, ProgressWindowCancelButtonCancels) {
    // Unlike the clipboard test, this one runs on the shared display named by DISPLAY.
    ONDIRA_REQUIRE_SERVICE(std::getenv("DISPLAY") && gtk_init_check(nullptr, nullptr), "no display");
    // The progress window's title is the same text as the transcribing tooltip.
    const std::string title = transcribingTooltip("talk.wav");
    int cancels = 0;
    auto panel = gtkDesktop().showProgress("talk.wav", [&] { ++cancels; });
    GtkWidget* window = progressWindow(title);
    ASSERT_NE(window, nullptr);
    panel->setFraction(0.4);
    GtkWidget* cancel = buttonLabelled(window, cancelButtonLabel);
    ASSERT_NE(cancel, nullptr);
    // Emitting clicked runs the handler at once, so cancels is already counted on the next line.
    gtk_button_clicked(GTK_BUTTON(cancel));
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(progressWindow(title), nullptr);
    panel->setFraction(0.8);  // late updates and the flow's close find no window, and do nothing
    panel->close();
    EXPECT_EQ(cancels, 1);

    // A second panel closed by the flow itself must disappear without calling its onCancel.
    auto other = gtkDesktop().showProgress("talk.wav", [&] { ++cancels; });
    ASSERT_NE(progressWindow(title), nullptr);
    other->close();
    EXPECT_EQ(progressWindow(title), nullptr);
    EXPECT_EQ(cancels, 1);
}
}  // namespace
