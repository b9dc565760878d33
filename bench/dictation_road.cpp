// The dictation road as a user times it, in a desktop session with a sound
// server (run it inside tests/support/test-session):
//   - key-up to text in a focused field, for 5 s and 30 s takes of speech
//     played into the sound server while the hotkey is held (XTest); over a
//     copy its application owns; beside selected text (PRIMARY) of another
//     application, running and stopped;
//   - key-up to text in a focused xterm (not on the accessibility bus), with
//     a GTK text field of another application beside it running and stopped
//     (SIGSTOP): the stopped one must not hold the xterm's text back;
//   - launch to hotkeys armed;
//   - SIGTERM to exit, after a take went in by paste over a clipboard that
//     another application owned (Ondira then owns the user's clipboard, and
//     hands it on before it ends), with a small or a 2 MB picture on it, and
//     with Xfce's clipboard manager beside it;
//   - resident memory of the idle application;
//   - word error rate of spoken sentences played at 48 kHz, clean and with
//     band noise between 9 and 20 kHz at 5 % and 30 % of full scale (the
//     argument, in per cent).
// Ondira and the test text window are found next to this program's build.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/UUID.h"
#include "support/NoisePicture.h"
#include "support/Speech.h"
#include "support/XTerm.h"
#include "support/Xfsettingsd.h"

extern char** environ;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

const fs::path buildDir = fs::canonical("/proc/self/exe").parent_path().parent_path();
const fs::path workDir = fs::temp_directory_path() / ("ondira-bench-road-" + platform::newUUID());

std::string fileText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool waitUntil(double seconds, const std::function<bool()>& condition, double step = 0.002) {
    const auto deadline = Steady::now() + std::chrono::duration<double>(seconds);
    while (Steady::now() < deadline && !condition()) std::this_thread::sleep_for(std::chrono::duration<double>(step));
    return condition();
}

pid_t spawn(const std::vector<std::string>& args, const fs::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void end(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// Ondira with a home of its own; answers its process id once its hotkeys are armed.
struct App {
    fs::path home = workDir / ("home-" + platform::newUUID());
    fs::path log = workDir / ("ondira-" + platform::newUUID() + ".log");
    pid_t pid = -1;
    double armedAfter = -1;
    App() {
        fs::create_directories(home);
        const auto started = Steady::now();
        pid = spawn({"/usr/bin/env", "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                     "XDG_DATA_HOME=" + (home / ".local/share").string(), (buildDir / "Ondira.bundle/Ondira").string()},
                    log);
        if (waitUntil(
                30, [&] { return fileText(log).find("Hotkey & Audio initialized") != std::string::npos; }, 0.001))
            armedAfter = std::chrono::duration<double>(Steady::now() - started).count();
    }
    ~App() { end(pid); }
    long residentKiB() const {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
        return -1;
    }
};

std::string phrase(double seconds) {
    // About 2.7 words a second in the flite voice.
    const std::vector<std::string> sentences = {"please send the report to the team by friday",
                                                "the quick brown fox jumped over the lazy dog",
                                                "we should meet for lunch next week", "can you call me back this afternoon"};
    std::string text;
    for (std::size_t i = 0; static_cast<double>(std::count(text.begin(), text.end(), ' ')) < seconds * 2.6; ++i)
        text += sentences[i % sentences.size()] + " ";
    return text;
}

// The hotkey, held with XTest.
struct HotKey {
    Display* display = XOpenDisplay(nullptr);
    KeyCode key = display ? XKeysymToKeycode(display, XK_Control_R) : 0;
    ~HotKey() {
        if (display) XCloseDisplay(display);
    }
    HotKey() = default;
    HotKey(const HotKey&) = delete;
    HotKey& operator=(const HotKey&) = delete;
    // Holds the hotkey while `speech` plays and `tail` seconds after it;
    // answers the moment of key-up.
    Steady::time_point dictate(const fs::path& speech, double tail) {
        XTestFakeKeyEvent(display, key, True, CurrentTime);
        XFlush(display);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::system(("paplay '" + speech.string() + "'").c_str());
        std::this_thread::sleep_for(std::chrono::duration<double>(tail));
        const auto keyUp = Steady::now();
        XTestFakeKeyEvent(display, key, False, CurrentTime);
        XFlush(display);
        return keyUp;
    }
};

// Ondira armed with its hub up, and a focused text field of another
// application: where a dictation lands (or, for the xterm desk, the
// application beside it). `field` is empty when either did not come up.
struct Desk {
    App app;
    fs::path field;
    pid_t window = -1;
    HotKey hotKey;
    // `fieldOptions` go to the field's program (--clipboard: it owns the CLIPBOARD).
    explicit Desk(const std::vector<std::string>& fieldOptions = {}) {
        if (app.armedAfter < 0 || !hotKey.display) return;
        waitUntil(10, [&] { return fileText(app.log).find("Showing the dashboard hub.") != std::string::npos; });
        std::this_thread::sleep_for(std::chrono::seconds(2));  // the recogniser loads at launch
        const fs::path file = workDir / ("field-" + platform::newUUID() + ".txt");
        std::vector<std::string> args{(buildDir / "tests/ondira_test_textwindow").string(), file.string()};
        args.insert(args.end(), fieldOptions.begin(), fieldOptions.end());
        window = spawn(args, {});
        if (!waitUntil(15, [&] { return fs::exists(file.string() + ".ready"); })) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        field = file;
    }
    ~Desk() {
        if (window > 0) kill(window, SIGCONT);
        end(window);
    }
    std::string text() const { return fileText(field); }
    Steady::time_point dictate(const fs::path& speech, double tail) { return hotKey.dictate(speech, tail); }
};

// One take of `speech` an iteration, timed from key-up until it landed, as
// the condition `landedWhen` gives just before the take says (at most 30 s);
// the median and the worst go into the counters. The run ends with `missing`
// when a take never lands.
void timeFromKeyUp(benchmark::State& state, Desk& desk, const fs::path& speech,
                   const std::function<std::function<bool()>()>& landedWhen, const char* missing) {
    std::vector<double> latencies;
    for (auto _ : state) {
        const std::function<bool()> landedNow = landedWhen();
        const auto keyUp = desk.dictate(speech, 0.2);
        const bool landed = waitUntil(30, landedNow, 0.001);
        const double latency = std::chrono::duration<double>(Steady::now() - keyUp).count();
        if (!landed) {
            state.SkipWithError(missing);
            break;
        }
        latencies.push_back(latency);
        state.SetIterationTime(latency);
        std::this_thread::sleep_for(std::chrono::milliseconds(800));  // the insertion settles
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        state.counters["median_ms"] = 1000 * latencies[latencies.size() / 2];
        state.counters["max_ms"] = 1000 * latencies.back();
    }
}

// Takes of `seconds` of speech into the desk's field, timed from key-up.
void timeTakesIntoTheField(benchmark::State& state, double seconds, const std::vector<std::string>& fieldOptions) {
    fs::create_directories(workDir);
    const fs::path speech = workDir / ("speech-" + platform::newUUID() + ".wav");
    std::system(("flite -voice kal16 -t '" + phrase(seconds) + "' -o '" + speech.string() + "'").c_str());
    Desk desk(fieldOptions);
    if (desk.field.empty()) {
        state.SkipWithError("Ondira or the text field did not start");
        return;
    }
    timeFromKeyUp(
        state, desk, speech,
        [&] {
            const std::size_t before = desk.text().size();
            return [&desk, before] { return desk.text().size() > before + 10; };
        },
        "no text arrived in the field");
}

void BM_KeyUpToTextInField(benchmark::State& state) {
    timeTakesIntoTheField(state, static_cast<double>(state.range(0)), {});
}
BENCHMARK(BM_KeyUpToTextInField)->Arg(5)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyUpToTextInField)->Arg(30)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// A 5 s take pasted into the field of an application that owns the user's
// copied text (every text form a GTK application offers, which the paste
// saves first and puts back after it): timed from key-up to the text in the
// field. The owner answers at once; one that does not answer within the
// saving's bound gets the take typed instead, which this does not time.
void BM_KeyUpToTextOverTheUsersCopy(benchmark::State& state) { timeTakesIntoTheField(state, 5, {"--copied-text"}); }
BENCHMARK(BM_KeyUpToTextOverTheUsersCopy)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);

// A 5 s take pasted into the desk's field while another application (xclip)
// owns the PRIMARY selection, as any selected text does; with the argument 1
// that application was stopped (SIGSTOP) before the takes. Ctrl+V into the
// field never pastes PRIMARY, so its owner has no part in the paste. Timed
// from key-up to the text in the field.
void BM_KeyUpToTextInFieldBesideSelectedText(benchmark::State& state) {
    const bool ownerStopped = state.range(0) != 0;
    fs::create_directories(workDir);
    const fs::path selected = workDir / ("selected-" + platform::newUUID() + ".txt");
    std::ofstream(selected) << "words selected in another application";
    const pid_t owner = spawn({"/usr/bin/xclip", "-selection", "primary", "-quiet", selected.string()},
                              workDir / ("xclip-" + platform::newUUID() + ".log"));
    const auto ownerAnswers = [] {
        FILE* out = popen("timeout 2 xclip -selection primary -o 2>/dev/null", "r");
        if (!out) return false;
        char buffer[64] = {};
        const std::size_t n = fread(buffer, 1, sizeof buffer - 1, out);
        pclose(out);
        return std::string(buffer, n).starts_with("words selected");
    };
    if (!waitUntil(10, ownerAnswers, 0.05)) {
        state.SkipWithError("xclip did not take the PRIMARY selection");
        end(owner);
        return;
    }
    if (ownerStopped) kill(owner, SIGSTOP);
    timeTakesIntoTheField(state, 5, {});
    kill(owner, SIGCONT);
    end(owner);
}
BENCHMARK(BM_KeyUpToTextInFieldBesideSelectedText)
    ->ArgName("owner_stopped")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A 5 s take into a focused xterm whose shell writes what it reads to a
// file. Beside it is the text field of the desk, which had the focus before
// the xterm; with the argument 1 it was stopped (SIGSTOP) before the xterm
// took the focus, as a hung editor would be. Timed from key-up to the text
// in the shell, or to Ondira holding the text back (counted in held_back).
void BM_KeyUpToTextInXterm(benchmark::State& state) {
    const bool bystanderStopped = state.range(0) != 0;
    fs::create_directories(workDir);
    const fs::path speech = workDir / "speech-xterm.wav";
    std::system(("flite -voice kal16 -t '" + phrase(5) + "' -o '" + speech.string() + "'").c_str());
    Desk desk;
    if (desk.field.empty()) {
        state.SkipWithError("Ondira or the text field did not start");
        return;
    }
    if (bystanderStopped) kill(desk.window, SIGSTOP);
    XTerm xterm;
    if (!xterm.ready()) {
        state.SkipWithError("the xterm did not start");
        return;
    }
    const auto heldBack = [&desk] {
        const std::string log = fileText(desk.app.log);
        std::size_t count = 0;
        const std::string refusal = "text can't be inserted into a secure field";
        for (auto at = log.find(refusal); at != std::string::npos; at = log.find(refusal, at + 1)) ++count;
        return count;
    };
    const std::size_t heldAtStart = heldBack();
    timeFromKeyUp(
        state, desk, speech,
        [&] {
            const std::size_t before = xterm.text().value_or("").size(), heldBefore = heldBack();
            return [&xterm, &heldBack, before, heldBefore] {
                return xterm.text().value_or("").size() > before + 10 || heldBack() > heldBefore;
            };
        },
        "the take neither arrived nor was held back");
    state.counters["held_back"] = static_cast<double>(heldBack() - heldAtStart);
}
BENCHMARK(BM_KeyUpToTextInXterm)
    ->ArgName("bystander_stopped")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_LaunchToHotkeysArmed(benchmark::State& state) {
    fs::create_directories(workDir);
    std::vector<double> times;
    long rss = -1;
    for (auto _ : state) {
        App app;
        if (app.armedAfter < 0) {
            state.SkipWithError("Ondira did not start");
            break;
        }
        times.push_back(app.armedAfter);
        state.SetIterationTime(app.armedAfter);
        std::this_thread::sleep_for(std::chrono::seconds(4));  // idle: hub shown, recogniser loaded
        rss = app.residentKiB();
    }
    std::sort(times.begin(), times.end());
    if (!times.empty()) state.counters["median_ms"] = 1000 * times[times.size() / 2];
    state.counters["idle_rss_MiB"] = static_cast<double>(rss) / 1024.0;
}
// A fresh Ondira an iteration: one take pasted into a field whose program
// owns the clipboard, then SIGTERM, timed until the process has ended.
// The argument: the side of a noise picture the field's program copies
// beside its text, in pixels (0: its small one; 840: about 2 MB), and
// whether Xfce's clipboard manager runs (it then takes the clipboard from
// the keeper).
void BM_QuitAfterATake(benchmark::State& state) {
    fs::create_directories(workDir);
    const fs::path speech = workDir / "speech-quit.wav";
    std::system(("flite -voice kal16 -t '" + phrase(2) + "' -o '" + speech.string() + "'").c_str());
    std::vector<std::string> fieldOptions{"--clipboard"};
    if (const int side = static_cast<int>(state.range(0))) {
        const fs::path picture = workDir / ("picture-" + std::to_string(side) + ".png");
        const auto png = noisePng(side);
        std::ofstream(picture, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                       static_cast<std::streamsize>(png.size()));
        fieldOptions.insert(fieldOptions.end(), {"--image", picture.string()});
        state.counters["picture_kB"] = static_cast<double>(png.size()) / 1000;
    }
    std::optional<Xfsettingsd> manager;
    if (state.range(1)) {
        manager.emplace();
        if (!manager->ready(20)) {
            state.SkipWithError("xfsettingsd does not own CLIPBOARD_MANAGER");
            return;
        }
    }
    std::vector<double> times;
    for (auto _ : state) {
        Desk desk(fieldOptions);
        if (desk.field.empty()) {
            state.SkipWithError("Ondira or the text field did not start");
            break;
        }
        desk.dictate(speech, 0.2);
        if (!waitUntil(30, [&] { return !desk.text().empty(); }, 0.01)) {
            state.SkipWithError("the take never landed");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(800));  // the clipboard is put back
        const auto asked = Steady::now();
        end(desk.app.pid);
        const double took = std::chrono::duration<double>(Steady::now() - asked).count();
        desk.app.pid = -1;
        times.push_back(took);
        state.SetIterationTime(took);
    }
    std::sort(times.begin(), times.end());
    if (!times.empty()) {
        state.counters["median_ms"] = 1000 * times[times.size() / 2];
        state.counters["max_ms"] = 1000 * times.back();
    }
}
BENCHMARK(BM_QuitAfterATake)
    ->Args({0, 0})
    ->Args({840, 0})
    ->Args({840, 1})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_WordErrorRateUnderBandNoise(benchmark::State& state) {
    const std::vector<std::string> sentences = {"could you move the budget review to next tuesday afternoon",
                                                "please send the report to the team by friday",
                                                "we should meet for lunch next week",
                                                "can you call me back this afternoon",
                                                "the meeting has been moved to the main conference room",
                                                "remember to buy milk and bread on the way home",
                                                "i will finish the draft before the end of the day",
                                                "let us schedule a quick call with the design team"};
    fs::create_directories(workDir);
    std::vector<fs::path> takes;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        const fs::path clean = workDir / ("sentence-" + std::to_string(i) + ".wav");
        const fs::path played = workDir / ("sentence-" + std::to_string(i) + "-" + std::to_string(state.range(0)) + ".wav");
        if (!testspeech::synthesize(sentences[i], clean) ||
            !testspeech::withBandNoise(clean, played, static_cast<double>(state.range(0)) / 100.0,
                                       static_cast<unsigned>(i + 1))) {
            state.SkipWithError("flite or ffmpeg is missing");
            return;
        }
        takes.push_back(played);
    }
    Desk desk;
    if (desk.field.empty()) {
        state.SkipWithError("Ondira or the text field did not start");
        return;
    }
    double errors = 0, words = 0;
    int perfect = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < takes.size(); ++i) {
            const std::string before = desk.text();
            desk.dictate(takes[i], 0.3);
            waitUntil(
                15, [&] { return desk.text().size() > before.size(); }, 0.01);
            std::this_thread::sleep_for(std::chrono::milliseconds(800));  // the insertion settles
            const std::string heard = testspeech::plainWords(desk.text().substr(before.size()));
            const double expected = static_cast<double>(testspeech::words(sentences[i]).size());
            const double wer = testspeech::wordErrorRate(sentences[i], heard);
            errors += wer * expected;
            words += expected;
            perfect += wer == 0;
            std::fprintf(stderr, "[%d %%] %.2f  %s  <-  %s\n", static_cast<int>(state.range(0)), wer, heard.c_str(),
                         sentences[i].c_str());
        }
    }
    state.counters["wer_pct"] = words > 0 ? 100 * errors / words : 100;
    state.counters["word_perfect"] = perfect;
    state.counters["takes"] = static_cast<double>(takes.size());
}
BENCHMARK(BM_WordErrorRateUnderBandNoise)->Arg(0)->Arg(5)->Arg(30)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK(BM_LaunchToHotkeysArmed)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
