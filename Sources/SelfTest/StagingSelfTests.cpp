/*
 * Checks StagingBuffer against JSON files in the application support directory and ends with the
 * hub's bridge and page cases. Each case works on a file with a new UUID name and removes it
 * afterwards. Most cases go through withTemporaryBuffer, which destroys the buffer before deleting
 * its file. Cases that need a second instance on the same file, or need to inspect the file
 * itself, handle the path themselves. The cases cover taking and composing text, persistence
 * across instances, damaged and missing files, reordering, the entry and byte caps, concurrent
 * appends, edits, deletion and partial takes. compose is tested without any file.
 */
#include "Base/AppPaths.h"
#include "Platform/FileIO.h"
#include "Platform/Queues.h"
#include "Platform/StoreRecovery.h"
#include "Platform/UUID.h"
#include "SelfTest/HubBridgeCases.h"
#include "SelfTest/HubPageSource.h"
#include "SelfTest/SelfTest.h"
#include "SelfTest/TextSelfTestSupport.h"
#include "Text/StagingBuffer.h"

#include <fstream>
#include <memory>
#include <set>

namespace fs = std::filesystem;
using TextSelfTestSupport::quotedList;

namespace StagingSelfTests {

// Each call gives a new path, so no two cases share a file. Nothing is created on disk here.
fs::path temporaryStorageURL() {
    return AppPaths::applicationSupport() / ("staging_selftest_" + platform::newUUID() + ".json");
}

// The buffer lives in an inner scope, so its destructor has run before the file is removed. The
// file is removed whether the body passed or failed.
SelfTestOutcome withTemporaryBuffer(const StagingLimits& limits,
                                    const std::function<SelfTestOutcome(StagingBuffer&)>& body) {
    const fs::path file = temporaryStorageURL();
    SelfTestOutcome outcome;
    {
        StagingBuffer buffer(file, limits);
        outcome = body(buffer);
    }
    SelfTestSupport::removeIfPresent(file);
    return outcome;
}

namespace {

// Lists entry texts in the buffer's own order, so ordering checks can compare whole vectors.
std::vector<std::string> texts(const StagingBuffer& buffer) {
    std::vector<std::string> out;
    for (const auto& e : buffer.allEntries()) out.push_back(e.text);
    return out;
}

// Builds an entry that is never persisted, for compose, which takes entries directly. Each call
// gets a new id.
StagingEntry entry(const std::string& text) { return {platform::newUUID(), text, std::chrono::system_clock::now(), false}; }

// Renders the polished flags in buffer order, for example "[true, false]", so the persistence case
// compares a single string.
std::string flags(const StagingBuffer& buffer) {
    std::string out = "[";
    bool first = true;
    for (const auto& e : buffer.allEntries()) {
        out += std::string(first ? "" : ", ") + (e.polished ? "true" : "false");
        first = false;
    }
    return out + "]";
}

}  // namespace

std::vector<SelfTestCase> cases() {
    // Copied into each closure by value, so the closures do not depend on this local after cases()
    // returns.
    const StagingLimits defaults = StagingLimits::defaults();
    std::vector<SelfTestCase> out;

    out.push_back({"takeAll composes then empties the buffer; a second takeAll returns empty",
                   "a takeAll that joined the text but did not clear the entries, or cleared memory without persisting, "
                   "would let a second commit paste the same text again (a double paste)",
                   [defaults] {
                       return withTemporaryBuffer(defaults, [](StagingBuffer& b) {
                           b.append("hello", false);
                           b.append("world", true);
                           // count is read right after the first takeAll and before the second. A
                           // takeAll that emptied the buffer only on a later call would still fail
                           // here.
                           const std::string first = b.takeAll(StagingJoiner::space);
                           const std::size_t count = b.count();
                           const std::string second = b.takeAll(StagingJoiner::space);
                           if (first != "hello world")
                               return SelfTestOutcome::fail("first takeAll: expected 'hello world', got '" + first + "'");
                           if (count != 0)
                               return SelfTestOutcome::fail("expected buffer empty immediately after takeAll, count=" +
                                                            std::to_string(count));
                           if (!second.empty())
                               return SelfTestOutcome::fail("second takeAll: expected '', got '" + second +
                                                            "' — DOUBLE PASTE");
                           return SelfTestOutcome::pass();
                       });
                   }});

    // Each row holds a label, a joiner and the expected join of "a", "b" and "c". For example,
    // blankLine puts two line feeds between entries.
    const std::vector<std::tuple<const char*, StagingJoiner, const char*>> joiners = {
        {"space", StagingJoiner::space, "a b c"},
        {"newline", StagingJoiner::newline, "a\nb\nc"},
        {"blankLine", StagingJoiner::blankLine, "a\n\nb\n\nc"}};
    for (const auto& [name, joiner, expected] : joiners) {
        // The structured bindings are copied into plain locals because C++17 lambdas cannot
        // capture structured bindings.
        const std::string n = name, e = expected;
        const StagingJoiner j = joiner;
        out.push_back({"compose joins entries with the " + n + " joiner exactly",
                       "if the separator for the " + n +
                           " joiner were wrong (for example blankLine collapsed to a single "
                           "line feed, or newline written as carriage return plus line feed) this exact-string assertion "
                           "catches it at once; compose is pure, so the case needs no disk and cannot flake",
                       [n, e, j] {
                           // compose is static and takes its entries directly, so this case
                           // touches no file.
                           const std::string result = StagingBuffer::compose({entry("a"), entry("b"), entry("c")}, j);
                           if (result == e) return SelfTestOutcome::pass();
                           return SelfTestOutcome::fail("compose(" + n + "): expected " + e + ", got " + result);
                       }});
    }

    out.push_back(
        {"persistence: a fresh StagingBuffer instance pointed at the same file sees the prior instance's "
         "entries, in order, with polished flags intact",
         "an append that did not persist, or persisted the wrong shape, would leave a second instance (after "
         "a relaunch) with an empty or wrong buffer although the first instance's writes reported success",
         [defaults] {
             const fs::path file = temporaryStorageURL();
             SelfTestOutcome outcome = SelfTestOutcome::pass();
             {
                 // Both instances are open on the same file at once. b is constructed after a's
                 // appends, so b can only see the entries by reading what a persisted.
                 StagingBuffer a(file, defaults);
                 a.append("first entry", true);
                 a.append("second entry", false);
                 StagingBuffer b(file, defaults);
                 if (texts(b) != std::vector<std::string>{"first entry", "second entry"})
                     outcome = SelfTestOutcome::fail("expected texts in order, got " + quotedList(texts(b)));
                 else if (flags(b) != "[true, false]")
                     outcome = SelfTestOutcome::fail("expected polished flags [true, false], got " + flags(b));
             }
             // Removed after the inner scope, once both instances' destructors have run.
             SelfTestSupport::removeIfPresent(file);
             return outcome;
         }});
    out.push_back({"corrupt JSON on disk yields an empty buffer, not a crash",
                   "force-decoding the file would make a hand-edited or half-written staging file crash the whole "
                   "application at the next launch; refusing to write over it would turn staging off for good; "
                   "writing over it would lose whatever the user's entries in it were",
                   [defaults] {
                       const fs::path file = temporaryStorageURL();
                       // Written through a temporary ofstream that closes at the end of its
                       // braces, so the bytes are on disk before the buffer opens the file.
                       const std::string damaged = "{ this is not valid json [[[";
                       { std::ofstream(file) << damaged; }
                       std::size_t count = 0;
                       bool appended = false;
                       {
                           StagingBuffer b(file, defaults);
                           count = b.count();
                           // The first append after loading a damaged file must still be staged.
                           appended = b.append("after the damage", false).isAppended();
                       }
                       // A new instance reads from disk, so a count of 1 shows the append after
                       // the damage was persisted, not only held in memory.
                       std::size_t reloaded = StagingBuffer(file, defaults).count();
                       std::vector<std::string> kept;
                       std::error_code ec;
                       // Collects sibling files whose names begin with the storage file's name
                       // plus ".damaged-". rfind(prefix, 0) == 0 is a starts-with test. Each match
                       // is read and then deleted.
                       for (const auto& entry : fs::directory_iterator(file.parent_path(), ec)) {
                           if (entry.path().filename().string().rfind(file.filename().string() + ".damaged-", 0) != 0)
                               continue;
                           kept.push_back(platform::readFile(entry.path()).value_or(""));
                           fs::remove(entry.path(), ec);
                       }
                       // All cleanup happens before the first check, so no early return leaves
                       // kept copies or the storage file behind.
                       platform::takeSetAsideNotices();
                       fs::remove(file, ec);
                       if (count != 0)
                           return SelfTestOutcome::fail("expected empty buffer from corrupt JSON, got " +
                                                        std::to_string(count) + " entries");
                       if (!appended || reloaded != 1)
                           return SelfTestOutcome::fail("the next append after corrupt JSON was not staged (" +
                                                        std::to_string(reloaded) + " entries on reload)");
                       // Passes only when there is exactly one kept copy and its contents equal
                       // the damaged text unchanged.
                       if (kept != std::vector<std::string>{damaged})
                           return SelfTestOutcome::fail("expected the corrupt file kept aside unchanged, found " +
                                                        std::to_string(kept.size()) + " moved-aside copies");
                       return SelfTestOutcome::pass();
                   }});
    out.push_back({"missing file on disk yields an empty buffer, not a crash",
                   "the very first launch, before any staging file exists, must not crash", [defaults] {
                       // A fresh path that nothing has written to, as on a first launch.
                       StagingBuffer b(temporaryStorageURL(), defaults);
                       if (b.count() == 0) return SelfTestOutcome::pass();
                       return SelfTestOutcome::fail("expected empty buffer for a missing file, got " +
                                                    std::to_string(b.count()) + " entries");
                   }});
    out.push_back({"move relocates the right entry to the right index, full order asserted",
                   "a reorder that moved the wrong entry, dropped one or duplicated one would often pass a count-only "
                   "check, so the whole resulting order is asserted",
                   [defaults] {
                       return withTemporaryBuffer(defaults, [](StagingBuffer& b) {
                           for (const char* t : {"a", "b", "c", "d"})
                               if (!b.append(t, false).isAppended())
                                   return SelfTestOutcome::fail("unreachable: append rejected under default limits");
                           // Moving "a" to index 2: taking it out of a,b,c,d leaves b,c,d, and
                           // inserting it at index 2 gives b,c,a,d.
                           if (!b.move(b.allEntries().front().id, 2))
                               return SelfTestOutcome::fail("move returned false for a present id");
                           const std::vector<std::string> expected = {"b", "c", "a", "d"};
                           if (texts(b) != expected)
                               return SelfTestOutcome::fail("order after moving 'a' to index 2: expected " +
                                                            quotedList(expected) + ", got " + quotedList(texts(b)));
                           return SelfTestOutcome::pass();
                       });
                   }});
    out.push_back({"move returns false for an id that is not present, and leaves the buffer untouched",
                   "a move that silently did nothing for an id that is not in the buffer could hide a stale id after a "
                   "concurrent delete behind an apparently successful reorder",
                   [defaults] {
                       return withTemporaryBuffer(defaults, [](StagingBuffer& b) {
                           b.append("only", false);
                           const auto before = texts(b);
                           // A newly generated UUID cannot match the one staged entry.
                           const bool ok = b.move(platform::newUUID(), 0);
                           const auto after = texts(b);
                           if (!ok && before == after) return SelfTestOutcome::pass();
                           return SelfTestOutcome::fail(
                               "expected move to fail and buffer unchanged; ok=" + TextSelfTestSupport::boolText(ok) +
                               " before=" + quotedList(before) + " after=" + quotedList(after));
                       });
                   }});
    out.push_back(
        {"entry-count cap: Nth append succeeds, (N+1)th is rejected, count never exceeds N",
         "an off-by-one in the count comparison (strictly-less instead of less-or-equal, or checking before "
         "adding the candidate) would reject one entry early or admit one over the cap; both sides of the "
         "boundary are pinned",
         [] {
             // Entry cap 3 with a byte cap far above what three short texts need, so only the
             // count limit can trigger.
             return withTemporaryBuffer(StagingLimits{3, 1000000}, [](StagingBuffer& b) {
                 for (int i = 0; i < 3; ++i)
                     if (!b.append("e" + std::to_string(i), false).isAppended())
                         return SelfTestOutcome::fail("expected append #" + std::to_string(i) +
                                                      " (within cap of 3) to succeed");
                 if (b.count() != 3)
                     return SelfTestOutcome::fail("expected count==3 at the cap, got " + std::to_string(b.count()));
                 // The fourth append must be rejected with the entry-cap kind specifically, not
                 // just rejected.
                 auto fourth = b.append("e3", false);
                 if (fourth.kind != StagingAppendResult::Kind::rejectedEntryCap)
                     return SelfTestOutcome::fail("expected the 4th append to be rejectedEntryCap, got " +
                                                  fourth.description());
                 if (b.count() != 3)
                     return SelfTestOutcome::fail("count must not exceed the cap after a rejected append: expected 3, got " +
                                                  std::to_string(b.count()));
                 return SelfTestOutcome::pass();
             });
         }});
    out.push_back({"byte cap: append fitting exactly at the cap succeeds, one more byte is rejected",
                   "summing before adding the candidate, or comparing the old total, would refuse a value that fits "
                   "exactly or admit one that overflows; both edges of a 10-byte cap are pinned",
                   [] {
                       // Entry cap 1000 and byte cap 10. "12345" plus "67890" is exactly 10 bytes,
                       // and "x" would make 11.
                       return withTemporaryBuffer(StagingLimits{1000, 10}, [](StagingBuffer& b) {
                           if (!b.append("12345", false).isAppended())
                               return SelfTestOutcome::fail("expected 5-byte append to succeed under a 10-byte cap");
                           if (!b.append("67890", false).isAppended())
                               return SelfTestOutcome::fail("expected append landing exactly at the 10-byte cap to succeed");
                           auto third = b.append("x", false);
                           if (third.kind != StagingAppendResult::Kind::rejectedByteCap)
                               return SelfTestOutcome::fail("expected the 11th byte to be rejectedByteCap, got " +
                                                            third.description());
                           // Still 2 entries, so the rejected "x" was not stored.
                           if (b.count() != 2)
                               return SelfTestOutcome::fail(
                                   "the rejected-by-bytes append must not land in the buffer: expected 2, got " +
                                   std::to_string(b.count()));
                           return SelfTestOutcome::pass();
                       });
                   }});
    out.push_back(
        {"concurrent appends from multiple queues: final count is exact, every id unique",
         "a missing or too fine-grained lock (one that covers the count check but not the whole read, modify "
         "and persist) would let two queues start from the same state and lose an append or corrupt the list",
         [] {
             const fs::path file = temporaryStorageURL();
             SelfTestOutcome outcome = SelfTestOutcome::pass();
             {
                 // The limits are set far above what 200 short appends need, so every append
                 // should be admitted and any shortfall points at lost writes.
                 StagingBuffer buffer(file, StagingLimits{10000, 10000000});
                 std::vector<std::unique_ptr<platform::SerialQueue>> queues;
                 platform::Semaphore done;
                 // Eight serial queues each append 25 entries, 200 in total. Each queue signals
                 // done once, after its last append.
                 for (int k = 0; k < 8; ++k) {
                     queues.push_back(std::make_unique<platform::SerialQueue>("com.ondira.selftest.staging.concurrent." +
                                                                              std::to_string(k)));
                     queues.back()->async([&buffer, &done, k] {
                         for (int j = 0; j < 25; ++j)
                             buffer.append("q" + std::to_string(k) + "-" + std::to_string(j), false);
                         done.signal();
                     });
                 }
                 const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                 bool timedOut = false;
                 // Waits for eight signals, giving each wait the time left until one shared 10 s
                 // deadline. The total wait is therefore bounded by 10 s, not 80.
                 for (int k = 0; k < 8 && !timedOut; ++k) {
                     const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
                     timedOut = left <= 0 || !done.wait(left);
                 }
                 if (timedOut) {
                     outcome = SelfTestOutcome::fail("concurrent appends did not complete within 10s");
                 } else {
                     auto entries = buffer.allEntries();
                     std::set<std::string> ids;
                     // Collecting the ids in a set shows duplicates: 200 entries with fewer than
                     // 200 distinct ids means an id was reused.
                     for (const auto& e : entries) ids.insert(e.id);
                     if (entries.size() != 200)
                         outcome = SelfTestOutcome::fail("expected exactly " + std::to_string(200) + " entries, got " +
                                                         std::to_string(entries.size()) + " — lost or duplicated appends");
                     else if (ids.size() != 200)
                         outcome = SelfTestOutcome::fail("every appended entry must have a unique id: expected " +
                                                         std::to_string(200) + ", got " + std::to_string(ids.size()));
                 }
                 // Drained while buffer and done still exist, because the queued tasks hold
                 // references to both.
                 for (auto& q : queues) q->drain();
             }
             SelfTestSupport::removeIfPresent(file);
             return outcome;
         }});
    out.push_back({"replaceText edits the right entry's text and persists it",
                   "an edit of the wrong index (stale id lookup) or one that was not persisted would lose the reviewed "
                   "correction at the next read or relaunch",
                   [defaults] {
                       const fs::path file = temporaryStorageURL();
                       SelfTestOutcome outcome = SelfTestOutcome::pass();
                       const std::vector<std::string> expected = {"AAA-edited", "bbb"};
                       {
                           StagingBuffer b(file, defaults);
                           // The id returned by append is the handle that replaceText needs.
                           auto first = b.append("aaa", false);
                           b.append("bbb", false);
                           if (!first.isAppended()) outcome = SelfTestOutcome::fail("append rejected");
                           else if (!b.replaceText(first.id, "AAA-edited"))
                               outcome = SelfTestOutcome::fail("replaceText reported failure for a present id");
                           else if (texts(b) != expected)
                               outcome = SelfTestOutcome::fail("expected edited text in place, got " + quotedList(texts(b)));
                           else {
                               // Opened while b is still alive, so the edit can only be seen here
                               // through what b wrote to the file.
                               StagingBuffer again(file, defaults);
                               if (texts(again) != expected)
                                   outcome =
                                       SelfTestOutcome::fail("edit must survive a fresh instance: expected " +
                                                             quotedList(expected) + ", got " + quotedList(texts(again)));
                           }
                       }
                       SelfTestSupport::removeIfPresent(file);
                       return outcome;
                   }});
    out.push_back({"delete removes only the targeted entry; clear empties everything",
                   "a delete of the wrong entry, or a clear that left entries on disk, would bring deleted text back",
                   [defaults] {
                       return withTemporaryBuffer(defaults, [](StagingBuffer& b) {
                           if (!b.append("keep-a", false).isAppended()) return SelfTestOutcome::fail("append a rejected");
                           if (!b.append("drop-b", false).isAppended()) return SelfTestOutcome::fail("append b rejected");
                           auto entries = b.allEntries();
                           if (entries.empty()) return SelfTestOutcome::fail("missing id for b");
                           // entries.back() is "drop-b", so only "keep-a" should remain.
                           if (!b.remove(entries.back().id))
                               return SelfTestOutcome::fail("delete reported failure for a present id");
                           if (texts(b) != std::vector<std::string>{"keep-a"})
                               return SelfTestOutcome::fail("expected only 'keep-a' left, got " + quotedList(texts(b)));
                           b.clear();
                           if (b.count() != 0) return SelfTestOutcome::fail("expected empty buffer after clear");
                           return SelfTestOutcome::pass();
                       });
                   }});
    out.push_back({"take(ids:) commits only the named entries, in buffer order, leaving the rest staged",
                   "joining in the order the ids were passed instead of the buffer's order, or not removing exactly the "
                   "taken ids, would scramble a multi-entry commit or leave a duplicate behind",
                   [defaults] {
                       return withTemporaryBuffer(defaults, [](StagingBuffer& b) {
                           auto one = b.append("one", false);
                           b.append("two", false);
                           auto three = b.append("three", false);
                           if (!one.isAppended()) return SelfTestOutcome::fail("append 1 rejected");
                           if (!three.isAppended()) return SelfTestOutcome::fail("append 3 rejected");
                           // The ids are passed in reverse buffer order. The result must still be
                           // "one three", following the buffer's order, and "two" must stay
                           // staged.
                           const std::string result = b.take({three.id, one.id}, StagingJoiner::space);
                           if (result != "one three")
                               return SelfTestOutcome::fail("expected 'one three' (buffer order), got '" + result + "'");
                           if (texts(b) != std::vector<std::string>{"two"})
                               return SelfTestOutcome::fail("only the untaken entry should remain staged: expected " +
                                                            quotedList({"two"}) + ", got " + quotedList(texts(b)));
                           return SelfTestOutcome::pass();
                       });
                   }});
    // The hub's cases close the suite: its bridge parsers and rows, then its page.
    for (auto& c : StagingHubCases()) out.push_back(std::move(c));
    for (auto& c : StagingPageCases()) out.push_back(std::move(c));
    return out;
}

}  // namespace StagingSelfTests

// Registers the staging cases, hub cases included, under the suite name "Staging".
ONDIRA_SELFTEST_SUITE("Staging", StagingSelfTests::cases);
