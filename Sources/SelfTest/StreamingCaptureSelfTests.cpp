/*
 * Builds the StreamingCapture self-test suite: three cases drive the shared MicrophoneRecorder
 * directly and the rest read source files as text. The runtime cases follow beginCapture, an
 * optional attachStreamingSink, feed, stopRecording and detachStreamingSink in turn. Each fed
 * buffer is tagged by a marker value, and sink effects are then polled through waitUntil instead
 * of being assumed done when feed returns. The source-scan cases cut method bodies out between
 * known signature strings and check which statements appear, in what order and how often. cases()
 * gathers both kinds into one list for the suite registration at the end.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "Engine/MicrophoneRecorder.h"
#include "Platform/FileIO.h"
#include "Platform/Unicode.h"
#include "Platform/UUID.h"
#include "SelfTest/SelfTest.h"
#include "SelfTest/SourceScan.h"

namespace fs = std::filesystem;

namespace StreamingCaptureSelfTests {

// The consumer whose release proves that detaching lets go of the sink.
class LeakProbe {
public:
    // Counts buffers the sink closure received; the finish closure sets it to -1, so the leak
    // case's check for exactly 1 also tells a single delivery apart from a finish.
    std::atomic<int> pings{0};
};

namespace {
// The application delegate's dictation road (capture, recognition, delivery)
// lives in its own file beside the menu shell in AppDelegate.cpp.
constexpr const char* delegateSource = "Sources/App/DictationController.cpp";

// Sleeps in 0.02 s steps until `condition` holds or `seconds` pass; then looks once more.
bool waitUntil(double seconds, const std::function<bool()>& condition) {
    // The deadline is fixed once; duration<double> lets fractional seconds such as 1.0 or 2.0 be
    // added to the clock directly.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline && !condition())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Checks once more after the loop, so a condition that turns true right at the deadline still
    // counts; a 1.0 s wait polls about 50 times.
    return condition();
}

// Makes one eight-frame buffer whose channel-0 samples all equal `marker`, so a receiver can
// identify it from its first sample.
void feed(MicrophoneRecorder& engine, AudioConverter& converter, float marker) {
    // The converter built by callers maps the target format to itself, and the tap rate passed
    // below is the target rate, so the buffer enters already in the engine's own format.
    auto buffer = AudioPCMBuffer::make(engine.targetFormat(), 8);
    // Sets the frame length to the full capacity so all eight frames count as valid data.
    buffer->setFrameLength(8);
    for (int i = 0; i < 8; ++i) buffer->channelData(0)[i] = marker;
    engine.handleTapBuffer(*buffer, converter, engine.targetFormat().sampleRate);
}

// One recording of buffers 0..5; the frames the file holds, or none.
std::optional<std::int64_t> recordingRun(bool withSink, bool& sinkSaw) {
    auto& engine = MicrophoneRecorder::shared();
    auto converter = AudioConverter::make(engine.targetFormat(), engine.targetFormat());
    // A fresh UUID per run keeps the with-sink and no-sink runs from writing to the same file.
    const fs::path fixture = platform::temporaryDirectory() / ("streaming-selftest-" + platform::newUUID() + ".wav");
    std::shared_ptr<AudioFile> file = AudioFile::createForWriting(fixture, engine.targetFormat(), nullptr);
    // Bails out before beginCapture, so a failed setup leaves no capture started on the shared
    // engine.
    if (!file || !converter) return std::nullopt;
    // Held by shared_ptr so the sink closure's copy stays valid even if the sink outlives this
    // call.
    auto seen = std::make_shared<std::atomic<bool>>(false);
    engine.beginCapture(file);
    // Drops this function's reference, leaving the file's lifetime to what the engine holds from
    // beginCapture.
    file.reset();
    // Attached after beginCapture and before any feed, so every one of the six buffers reaches
    // both the file path and the sink.
    if (withSink) engine.attachStreamingSink({[seen](std::shared_ptr<AudioPCMBuffer>) { *seen = true; }, [] {}});
    for (int i = 0; i < 6; ++i) feed(engine, *converter, static_cast<float>(i));
    engine.stopRecording();
    engine.detachStreamingSink();
    // Reopened only after stopRecording, so the length read reflects everything the engine wrote
    // for this take.
    auto reopened = AudioFile::openForReading(fixture, nullptr);
    // Waits up to 1 s because a sink delivery is only observed by polling the flag.
    if (withSink) waitUntil(1.0, [&] { return seen->load(); });
    sinkSaw = seen->load();
    std::optional<std::int64_t> frames;
    if (reopened) frames = reopened->length();
    // The fixture is removed whether or not reopening worked.
    SelfTestSupport::removeIfPresent(fixture);
    return frames;
}

// Joins values as "[a, b, …]": the first value gets no separator and each later one is preceded by
// ", ", so two values give "[" + first + ", " + second + "]".
std::string floatList(const std::vector<float>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += platform::text::formatDouble(values[i]);
    }
    return out + "]";
}

// Whether a body makes a throttle of its own (taking the shared one by
// reference, "PartialTextCoalescer&", is what it should do).
bool buildsThrottle(const std::string& body) {
    // The four spellings cover a direct call, brace initialisation, a template argument such as
    // make_shared, and a declaration followed by a space; "PartialTextCoalescer& partialCoalescer"
    // matches none, since "&" follows the name directly.
    for (const char* construction :
         {"PartialTextCoalescer(", "PartialTextCoalescer{", "<PartialTextCoalescer>", "PartialTextCoalescer "})
        if (SourceScan::contains(body, construction)) return true;
    return false;
}

// The file is read first, but a missing repository root is reported as a skip; only with a root
// present does an absent or non-UTF-8 file count as a failure.
SelfTestOutcome delegateScan(const std::function<SelfTestOutcome(const std::string&)>& check) {
    auto text = SelfTestSupport::readRepoFile(delegateSource);
    if (!SelfTestSupport::repoRoot()) return SelfTestOutcome::skip("dev source tree not present next to this bundle");
    if (!text || !platform::text::isValidUTF8(*text))
        return SelfTestOutcome::fail(std::string(delegateSource) +
                                     " is missing or unreadable in the source tree next to this bundle");
    return check(*text);
}
}  // namespace

std::vector<SelfTestCase> cases() {
    std::vector<SelfTestCase> out;

    out.push_back({"attaching a streaming sink does not change what gets written to the recording file",
                   "if attaching a sink ever short-circuited or altered the file-write branch of the per-buffer step, "
                   "the frames written to disk would differ between a run with and a run without a sink over identical "
                   "input; the file write stays the source of truth whether or not a sink is attached",
                   [] {
                       // `unused` takes the sink flag of the no-sink run, which stays false there
                       // and is not looked at.
                       bool unused = false, sinkSaw = false;
                       auto plain = recordingRun(false, unused);
                       // Both runs use the same shared engine one after the other over identical
                       // input, markers 0 through 5.
                       auto withSink = recordingRun(true, sinkSaw);
                       if (!plain) return SelfTestOutcome::fail("could not complete the no-sink recording run");
                       if (!withSink) return SelfTestOutcome::fail("could not complete the with-sink recording run");
                       // A zero-frame baseline would let the equality check below pass without
                       // showing anything.
                       if (*plain <= 0)
                           return SelfTestOutcome::fail(
                               "no-sink run wrote zero frames — fixture itself is broken, not a real proof");
                       // If the sink got nothing, the with-sink run matched the no-sink one
                       // trivially.
                       if (!sinkSaw)
                           return SelfTestOutcome::fail(
                               "the attached sink never saw a buffer — this run cannot prove anything about sink presence");
                       if (*plain != *withSink)
                           return SelfTestOutcome::fail(
                               "frames written to disk with vs. without a streaming sink attached: expected " +
                               std::to_string(*plain) + ", got " + std::to_string(*withSink));
                       return SelfTestOutcome::pass();
                   }});

    out.push_back({"a streaming sink receives every buffer, in arrival order, with no drops or duplicates",
                   "if buffers were forwarded on a non-serial queue or a buffer were skipped, for example by a size or "
                   "format guard rejecting a small synthetic buffer, 25 tagged buffers would arrive out of order, short "
                   "or repeated; the exact sequence is asserted, not only a count",
                   [] {
                       auto& engine = MicrophoneRecorder::shared();
                       auto converter = AudioConverter::make(engine.targetFormat(), engine.targetFormat());
                       // Shared by both sink closures and the test body; the mutex guards markers
                       // and finished because they are polled here while the closures write them.
                       struct Recorder {
                           std::mutex lock;
                           std::vector<float> markers;
                           bool finished = false;
                       };
                       auto recorder = std::make_shared<Recorder>();
                       // No file is given, so only the sink side of the per-buffer step is
                       // exercised.
                       engine.beginCapture(nullptr);
                       engine.attachStreamingSink({[recorder](std::shared_ptr<AudioPCMBuffer> b) {
                                                       const float* data = b->channelData(0);
                                                       std::lock_guard<std::mutex> g(recorder->lock);
                                                       // A null channel pointer is recorded as -1, which
                                                       // matches no marker 0..24 and so shows up as a
                                                       // mismatch instead of being skipped.
                                                       recorder->markers.push_back(data ? data[0] : -1.0f);
                                                   },
                                                   [recorder] {
                                                       std::lock_guard<std::mutex> g(recorder->lock);
                                                       recorder->finished = true;
                                                   }});
                       // Markers 0.0 through 24.0; each buffer's first sample carries its index.
                       for (int i = 0; i < 25; ++i) feed(engine, *converter, static_cast<float>(i));
                       engine.stopRecording();
                       engine.detachStreamingSink();
                       // Waits for both the finish callback and all 25 markers; a count alone
                       // would miss a finish that never fires.
                       const bool done = waitUntil(2.0, [&] {
                           std::lock_guard<std::mutex> g(recorder->lock);
                           return recorder->finished && recorder->markers.size() == 25;
                       });
                       // Held for the rest of the case so the reads below see a stable vector.
                       std::lock_guard<std::mutex> g(recorder->lock);
                       if (!done)
                           return SelfTestOutcome::fail(
                               "timed out: delivered " + std::to_string(recorder->markers.size()) +
                               "/25 buffers, onFinish fired=" + (recorder->finished ? "true" : "false"));
                       std::vector<float> expected;
                       for (int i = 0; i < 25; ++i) expected.push_back(static_cast<float>(i));
                       // Comparing whole vectors catches reordering, drops and duplicates at once;
                       // for example [0, 2, 1, …] or [0, 0, 1, …] both fail here with the full
                       // list printed.
                       if (recorder->markers != expected)
                           return SelfTestOutcome::fail("delivered buffer markers, in order: expected " +
                                                        floatList(expected) + ", got " + floatList(recorder->markers));
                       return SelfTestOutcome::pass();
                   }});

    out.push_back({"detachStreamingSink() releases the sink's closures — no retain cycle keeps the consumer alive",
                   "if attach, detach or the per-buffer step ever kept a captured reference beyond the sink's own life, "
                   "for example a buffer or the sink cached in a property that outlives detach, the consumer would never "
                   "be freed after detach; the case proves deallocation through a weak observer, not merely the absence "
                   "of a crash",
                   [] {
                       auto& engine = MicrophoneRecorder::shared();
                       auto converter = AudioConverter::make(engine.targetFormat(), engine.targetFormat());
                       engine.beginCapture(nullptr);
                       // Observes the probe without owning it, so expiry shows that every strong
                       // reference is gone.
                       std::weak_ptr<LeakProbe> weak;
                       {
                           // Inside this block the only lasting owners of the probe are the two
                           // closures copied into the sink.
                           auto probe = std::make_shared<LeakProbe>();
                           weak = probe;
                           engine.attachStreamingSink({[probe](std::shared_ptr<AudioPCMBuffer>) { probe->pings += 1; },
                                                       [probe] { probe->pings = -1; }});
                       }
                       // Expiring here would mean nothing kept the closures alive, so a later
                       // release could not be credited to detach.
                       if (weak.expired()) {
                           engine.stopRecording();
                           return SelfTestOutcome::fail(
                               "probe was already deallocated right after attach() — attach itself "
                               "isn't retaining it, so detach can't be what's under test");
                       }
                       // One buffer should raise pings to exactly 1, proving the closures are
                       // really wired before release is tested.
                       feed(engine, *converter, 1.0f);
                       if (!waitUntil(1.0, [&] {
                               // lock() holds a strong reference only for the duration of this
                               // check, so polling does not keep the probe alive.
                               auto p = weak.lock();
                               return p && p->pings == 1;
                           })) {
                           // Stops and detaches before failing so the shared engine is not left
                           // running for later cases.
                           engine.stopRecording();
                           engine.detachStreamingSink();
                           return SelfTestOutcome::fail(
                               "the sink never received the buffer — cannot prove a retain/release "
                               "story via a sink that isn't genuinely wired");
                       }
                       // Detach comes before stopRecording, so an expiry seen in the wait below is
                       // due to detach rather than to stopping.
                       engine.detachStreamingSink();
                       const bool released = waitUntil(1.0, [&] { return weak.expired(); });
                       engine.stopRecording();
                       if (released) return SelfTestOutcome::pass();
                       return SelfTestOutcome::fail(
                           "sink closures still retain the captured consumer after "
                           "detachStreamingSink() — retain cycle / leak");
                   }});

    // The speech engine's streaming methods, in our C++ spelling, comments
    // left out. Both take the one throttle by reference and both offer their
    // preview through partialCoalescer.consider(...); any partial hypothesis
    // either reads reaches the user only as an argument of that call, and
    // neither builds a throttle, calls the raw callback or debounces by itself.
    if (const auto engineText = SourceScan::speechEngineSourceOr(out, "streaming source scan (skipped)")) {
        // `text` keeps comments and feeds the transcribeStreaming case; `code` is stripped and
        // feeds the throttle case, so commented-out calls cannot satisfy the contains checks
        // there.
        const std::string text = *engineText;
        const std::string code = SourceScan::withoutComments(text);
        out.push_back(
            {"streamModernBuffers/streamLegacyBuffers route partial text through partialCoalescer.consider(...) "
             "and declare no second throttle",
             "this guards that the streaming methods reuse the one throttle instance instead of adding a second, "
             "parallel debounce, which would let live partials bypass the throttle or be throttled twice",
             [code] {
                 // Bodies are cut between consecutive signatures, which relies on the source
                 // defining streamModernBuffers, then streamLegacyBuffers, then transcribeLegacy
                 // in that order.
                 const std::string modernMarker = "bool SpeechEngine::streamModernBuffers(";
                 const std::string legacyMarker = "bool SpeechEngine::streamLegacyBuffers(";
                 const std::string endMarker = "SpeechEngine::Triple SpeechEngine::transcribeLegacy(";
                 auto modern = SourceScan::between(code, modernMarker, legacyMarker);
                 auto legacy = SourceScan::between(code, legacyMarker, endMarker);
                 if (!modern || !legacy)
                     return SelfTestOutcome::fail("could not locate streamModernBuffers/streamLegacyBuffers to scan");
                 const std::string consider = "partialCoalescer.consider(";
                 const std::pair<std::string, std::string> methods[] = {{"streamModernBuffers", *modern},
                                                                        {"streamLegacyBuffers", *legacy}};
                 // First every method must pass partial text to consider(...); a second pass then
                 // rejects any throttle built locally.
                 for (const auto& [who, body] : methods)
                     if (!SourceScan::contains(body, consider))
                         return SelfTestOutcome::fail(
                             who + " no longer routes partial text through partialCoalescer.consider(...)");
                 for (const auto& [who, body] : methods)
                     if (buildsThrottle(body))
                         return SelfTestOutcome::fail(
                             who + " instantiates its own PartialTextCoalescer — a second, parallel throttle");
                 for (const auto& [who, body] : methods) {
                     if (!SourceScan::contains(body, "PartialTextCoalescer& partialCoalescer"))
                         return SelfTestOutcome::fail(who + " no longer takes the shared throttle by reference");
                     // Naming the raw callback, its type or the emit gate inside either body
                     // counts as a way around the shared throttle.
                     for (const char* bypass : {"onPartialText", "PartialTextCallback", "shouldEmitPartial("})
                         if (SourceScan::contains(body, bypass))
                             return SelfTestOutcome::fail(who + " names " + bypass +
                                                          " — partial text reaches the user around the shared throttle");
                     // The pattern leaves off the first letter so it matches call names ending in
                     // either "hypothesis(" or "Hypothesis("; any such call not inside
                     // consider(...) fails the case.
                     if (!SourceScan::onlyInsideCall(body, "ypothesis(", consider))
                         return SelfTestOutcome::fail(who +
                                                      " reads a partial hypothesis outside partialCoalescer.consider(...) — "
                                                      "it is shown unthrottled or throttled by something else");
                 }
                 return SelfTestOutcome::pass();
             }});
        out.push_back(
            {"transcribeStreaming's final result always comes from transcribeDetailed(audioURL:...), never from "
             "the live partials, regardless of didStreamLive",
             "this makes it true by construction that streaming partials never become the pasted text: if the "
             "final result became conditional on the live path's success, a live-only transcript could reach "
             "the caller as the final result instead of a preview",
             [text] {
                 // The body runs from transcribeStreaming's signature up to streamModernBuffers,
                 // so those two definitions must stay next to each other in the file.
                 auto body = SourceScan::between(text, "StreamingTranscriptionOutcome SpeechEngine::transcribeStreaming(",
                                                 "bool SpeechEngine::streamModernBuffers(");
                 if (!body) return SelfTestOutcome::fail("could not locate transcribeStreaming to scan");
                 // r1 and r2 must appear character for character; a reformatted line fails the
                 // case even if behaviour is unchanged.
                 const std::string r1 = "const TranscriptionResult result = transcribeDetailed(audioURL,";
                 const std::string r2 = "return StreamingTranscriptionOutcome{result, didStreamLive};";
                 const auto at1 = body->find(r1);
                 if (at1 == std::string::npos)
                     return SelfTestOutcome::fail(
                         "transcribeStreaming no longer finalizes via transcribeDetailed(audioURL:...) at all");
                 const auto at2 = body->find(r2);
                 if (at2 == std::string::npos)
                     return SelfTestOutcome::fail(
                         "transcribeStreaming no longer returns a StreamingTranscriptionOutcome built from that same "
                         "file-decoded result");
                 // r2 must begin after r1 ends: r1 is 63 characters, so if r1 starts at 100, r2
                 // must start at 163 or later.
                 if (at2 < at1 + r1.size())
                     return SelfTestOutcome::fail(
                         "transcribeStreaming's final-result construction is not in the expected unconditional order");
                 // Both the plain and the negated test of didStreamLive are looked for, since
                 // either would make finalisation depend on the live path.
                 if (SourceScan::contains(*body, "if (didStreamLive") || SourceScan::contains(*body, "if (!didStreamLive"))
                     return SelfTestOutcome::fail(
                         "transcribeStreaming appears to branch on didStreamLive before finalizing — the final transcript "
                         "must ALWAYS come from the file, never conditionally from the live path");
                 return SelfTestOutcome::pass();
             }});
    }

    // The application delegate's capture wiring, in our C++ spelling.
    out.push_back(
        {"the streaming sink is attached BEFORE startRecording(), not after",
         "attaching after the engine starts loses every buffer of the gap, where the first words are; partials "
         "would begin mid-sentence and look like a recogniser fault; only the order of the two statements catches it",
         [] {
             return delegateScan([](const std::string& source) {
                 // Every take is captured through beginCapture: the order is
                 // checked there, and nowhere else may start the microphone.
                 const std::string text = SourceScan::withoutComments(source);
                 // The microphone must start from exactly one place in the comment-stripped file;
                 // zero or two occurrences both fail.
                 const std::string starts = "startRecording()";
                 const auto first = text.find(starts);
                 if (first == std::string::npos || text.find(starts, first + 1) != std::string::npos)
                     return SelfTestOutcome::fail(
                         "the microphone is started in more than one place (or none) — a capture road besides "
                         "beginCapture escapes this check");
                 // The body ends at the next member definition that starts a line, so the "\n"
                 // keeps a mid-line mention from ending it early.
                 const auto body = SourceScan::between(text, "void DictationController::beginCapture()",
                                                       "\nvoid DictationController::");
                 if (!body)
                     return SelfTestOutcome::fail(
                         "beginCapture no longer exists — capture is wired somewhere this test cannot see");
                 const auto attach = body->find("attachStreamingSink(");
                 const auto start = body->find(starts);
                 if (attach == std::string::npos || start == std::string::npos)
                     return SelfTestOutcome::fail(
                         "the streaming sink is not wired into beginCapture at all — live partials are dead code");
                 // find returns the first occurrence of each, so the first attach must come before
                 // the single start call.
                 if (attach > start)
                     return SelfTestOutcome::fail(
                         "attachStreamingSink appears AFTER startRecording — the opening buffers are lost");
                 return SelfTestOutcome::pass();
             });
         }});
    out.push_back({"a failed startRecording detaches the sink instead of leaking it into the next take",
                   "without the detach in the catch, a take that fails to start leaves a finished stream on the engine; "
                   "the next take would inherit a terminated stream and live preview would stay silently dead until the "
                   "application is restarted",
                   [] {
                       return delegateScan([](const std::string& text) {
                           // Searches the raw text, comments included, unlike the previous case.
                           const auto begin = text.find("void DictationController::beginCapture()");
                           if (begin == std::string::npos)
                               return SelfTestOutcome::fail(
                                   "beginCapture no longer exists — capture is wired somewhere this test cannot see");
                           // Takes the first "} catch (" after beginCapture's signature.
                           const auto catchAt = text.find("} catch (", begin);
                           if (catchAt == std::string::npos)
                               return SelfTestOutcome::fail(
                                   "beginCapture no longer has a catch arm — a failed start is now unhandled");
                           // Skips the 9 characters of "} catch (" and keeps up to 400 after it;
                           // substr stops early if the file ends first.
                           const std::string window = text.substr(catchAt + 9, 400);
                           if (!SourceScan::contains(window, "detachStreamingSink()"))
                               return SelfTestOutcome::fail("the catch arm does not detach the sink:\n" + window);
                           return SelfTestOutcome::pass();
                       });
                   }});
    out.push_back(
        {"the pending buffer stream is consumed exactly once and cleared",
         "a stream can be iterated only once; if the property were read without being cleared, the next take "
         "would pick up the exhausted stream and stream nothing, with a correct transcript and no visible "
         "symptom except missing partials",
         [] {
             return delegateScan([](const std::string& text) {
                 if (!SourceScan::contains(text, "pendingBufferStream"))
                     return SelfTestOutcome::fail(
                         "no pendingBufferStream property — the stream is not being handed to the engine");
                 // Moving the member out and nulling it must sit together, so the stream is handed
                 // over once and the next take starts with none.
                 const std::string take = "auto s = std::move(pendingBufferStream);";
                 const auto at = text.find(take);
                 if (at == std::string::npos)
                     return SelfTestOutcome::fail("the take-once idiom is gone; the stream may now be read more than once");
                 // A 120-character window keeps the clearing statement within a line or two of the
                 // move.
                 const std::string window = text.substr(at + take.size(), 120);
                 if (!SourceScan::contains(window, "pendingBufferStream = nullptr;"))
                     return SelfTestOutcome::fail("the stream is read without being cleared in the same step:\n" + window);
                 return SelfTestOutcome::pass();
             });
         }});
    out.push_back(
        {"transcribeStreaming is actually called, and there is still a file-only fallback",
         "two opposite regressions are excluded at once: streaming silently reverted everywhere, and the "
         "fallback deleted so that a take without a stream has no path to a transcript",
         [] {
             return delegateScan([](const std::string& text) {
                 // Both calls must appear in the delegate file: one proves streaming is reachable,
                 // the other that a take without a stream still has a path to a transcript.
                 if (!SourceScan::contains(text, "speechEngine.transcribeStreaming("))
                     return SelfTestOutcome::fail(
                         "AppDelegate never calls transcribeStreaming — the streaming engine is unreachable from the app");
                 if (!SourceScan::contains(text, "speechEngine.transcribeDetailed("))
                     return SelfTestOutcome::fail(
                         "the file-only fallback was removed — a take with no buffer stream now has no way to produce a "
                         "transcript");
                 return SelfTestOutcome::pass();
             });
         }});
    return out;
}

}  // namespace StreamingCaptureSelfTests

ONDIRA_SELFTEST_SUITE("StreamingCapture", StreamingCaptureSelfTests::cases);
