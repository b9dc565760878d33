// The parser's exact messages and edge cases, and the usage text's shape.
#include "CLI/OndiraCLI.h"
#include "Platform/Unicode.h"

#include <gtest/gtest.h>

#include <iterator>

using OndiraCLI::Command;
using OndiraCLI::HistoryOptions;
using OndiraCLI::ParseResult;

namespace {

// Builds the expected result for a row that must fail, so each table row reads as its arguments
// followed by the outcome.
ParseResult usage(const std::string& message) { return ParseResult::ofUsageError(message); }
ParseResult command(Command c) { return ParseResult::ofCommand(std::move(c)); }
// Starts from a default HistoryOptions, applies the edit and wraps the result in a history
// command. The captureless lambdas in the table convert to this function pointer, and the empty
// lambda gives the defaults expected for a bare "history".
ParseResult historyWith(void (*edit)(HistoryOptions&)) {
    HistoryOptions options;
    edit(options);
    return command(Command::makeHistory(options));
}

}  // namespace

// Each row pairs an argument vector with the exact ParseResult expected. The rows pin down several
// rules. A repeated option keeps its last value, so "--last 3 --last 7" gives 7. Errors are
// reported in argument order, so "--bogus --last 0" names --bogus while "--last 0 --bogus" names
// --last. --last accepts 9223372036854775807 (the largest signed 64-bit value) but rejects one
// more. --since checks the real calendar: 2024-02-29 and 2000-02-29 pass, while 2023-02-29 and
// 2100-02-29 fail.
TEST(OndiraCLIParse, MessagesAndEdgeCases) {
    struct Case {
        std::vector<std::string> args;
        ParseResult expected;
    };
    const Case table[] = {
        {{}, usage("no command given")},
        {{"help"}, command(Command::help())},
        {{"--help"}, command(Command::help())},
        {{"-h"}, command(Command::help())},
        {{"-h", "x"}, usage("help takes no arguments")},
        {{"--help", "--help"}, usage("help takes no arguments")},
        {{"histories"}, usage("unknown command: histories")},
        {{"HISTORY"}, usage("unknown command: HISTORY")},
        // history: defaults, --last forms, dates, repeats, the first error wins
        {{"history"}, historyWith([](HistoryOptions&) {})},
        {{"history", "--last", "+5"}, historyWith([](HistoryOptions& o) { o.last = 5; })},
        {{"history", "--last", "0"}, usage("--last requires a positive integer")},
        {{"history", "--last", "-3"}, usage("--last requires a positive integer")},
        {{"history", "--last", ""}, usage("--last requires a positive integer")},
        {{"history", "--last", "+"}, usage("--last requires a positive integer")},
        {{"history", "--last", "5x"}, usage("--last requires a positive integer")},
        {{"history", "--last", "9223372036854775807"},
         historyWith([](HistoryOptions& o) { o.last = 9223372036854775807LL; })},
        {{"history", "--last", "9223372036854775808"}, usage("--last requires a positive integer")},
        {{"history", "--last", "--json"}, usage("--last requires a positive integer")},
        {{"history", "--last", "3", "--last", "7"}, historyWith([](HistoryOptions& o) { o.last = 7; })},
        {{"history", "--app"}, usage("--app requires a value")},
        {{"history", "--app", ""}, usage("--app requires a value")},
        {{"history", "--app", "Slack", "--app", "Notes"}, historyWith([](HistoryOptions& o) { o.appFilter = "Notes"; })},
        {{"history", "--since", "2026-8-01"}, usage("--since requires a YYYY-MM-DD date")},
        {{"history", "--since", "2026-13-45"}, usage("--since requires a YYYY-MM-DD date")},
        {{"history", "--since", "2026-04-31"}, usage("--since requires a YYYY-MM-DD date")},
        {{"history", "--since", "2026-00-10"}, usage("--since requires a YYYY-MM-DD date")},
        {{"history", "--since", "2023-02-29"}, usage("--since requires a YYYY-MM-DD date")},
        {{"history", "--since", "2100-02-29"}, usage("--since requires a YYYY-MM-DD date")},
        {{"history", "--since", "2024-02-29"}, historyWith([](HistoryOptions& o) { o.sinceDate = "2024-02-29"; })},
        {{"history", "--since", "2000-02-29"}, historyWith([](HistoryOptions& o) { o.sinceDate = "2000-02-29"; })},
        {{"history", "--since", "2026-12-31"}, historyWith([](HistoryOptions& o) { o.sinceDate = "2026-12-31"; })},
        {{"history", "--since", "2026-08-01-"}, usage("--since requires a YYYY-MM-DD date")},
        {{"history", "--since", "\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA6-08-01"}, usage("--since requires a YYYY-MM-DD date")},
        {{"history", "--since"}, usage("--since requires a YYYY-MM-DD date")},
        {{"history", "--json", "--text"}, historyWith([](HistoryOptions& o) { o.json = o.text = true; })},
        {{"history", "--bogus", "--last", "0"}, usage("unknown history option: --bogus")},
        {{"history", "--last", "0", "--bogus"}, usage("--last requires a positive integer")},
        // flag-only lists
        {{"stats", "--json", "--json"}, command(Command::stats(true))},
        {{"stats", "-j"}, usage("unknown stats option: -j")},
        {{"dict", "list", "--JSON"}, usage("unknown dict list option: --JSON")},
        {{"snippets", "list", "--json", "x"}, usage("unknown snippets list option: x")},
        // dict and snippets
        {{"dict"}, usage("dict requires a subcommand: list|add|remove")},
        {{"dict", "add", "heard", ""}, usage("dict add requires exactly <heard> <written>")},
        {{"dict", "add", "a", "b", "c"}, usage("dict add requires exactly <heard> <written>")},
        {{"dict", "remove"}, usage("dict remove requires exactly <heard>")},
        {{"dict", "remove", ""}, usage("dict remove requires exactly <heard>")},
        {{"dict", "delete", "x"}, usage("unknown dict subcommand: delete")},
        {{"snippets"}, usage("snippets requires a subcommand: list|add|remove")},
        {{"snippets", "add", "sig"}, usage("snippets add requires exactly <trigger> <expansion>")},
        {{"snippets", "remove", "a", "b"}, usage("snippets remove requires exactly <trigger>")},
        {{"snippets", "edit"}, usage("unknown snippets subcommand: edit")},
        {{"snippets", "add", " ", "x"}, command(Command::snippetsAdd(" ", "x"))},  // refused later, by the store
        // words that take nothing
        {{"doctor", "--json"}, usage("doctor takes no arguments")},
        {{"--privacy-report"}, command(Command::privacyReport())},
        {{"--privacy-report", "x"}, usage("--privacy-report takes no arguments")},
        {{"--personal-model"}, command(Command::personalModel())},
        {{"--personal-model", "--json"}, usage("--personal-model takes no arguments")},
        // transcribe
        {{"transcribe", ""}, usage("transcribe requires a file path")},
        {{"transcribe", "--out", "x.txt"}, usage("transcribe requires a file path")},
        {{"transcribe", "a.wav", "--txt", "--txt"}, usage("only one of --srt, --vtt, --txt may be given")},
        {{"transcribe", "a.wav", "--out", ""}, usage("--out requires a path")},
        {{"transcribe", "a.wav", "--out", "--locale", "fr-FR"}, usage("--out requires a path")},
        {{"transcribe", "a.wav", "--locale", "--srt"}, usage("--locale requires a value")},
        {{"transcribe", "a.wav", "-srt"}, usage("unknown transcribe option: -srt")},
        {{"transcribe", "a.wav", "extra.wav"}, usage("unknown transcribe option: extra.wav")},
        {{"transcribe", "-", "--vtt"},
         command(Command::makeTranscribe({"-", OndiraCLI::OutputFormat::vtt, std::nullopt, std::nullopt}))},
    };
    // Runs every row through the parser, so one failing row does not hide the others.
    for (const auto& c : table) {
        const ParseResult got = OndiraCLI::parse(c.args);
        // describe() turns both results into readable text, so a mismatch prints what differs. The
        // streamed argument description names the row that failed.
        EXPECT_EQ(OndiraCLI::describe(got), OndiraCLI::describe(c.expected)) << OndiraCLI::describe(c.args);
        // The second check compares the values themselves, so both the text and the full equality
        // must agree.
        EXPECT_TRUE(got == c.expected) << OndiraCLI::describe(c.args);
    }
}

// Each pair differs in exactly one thing: argument order, command kind under the same flag, the
// flag's value, or a single history option. A Command == that skipped any payload field, or the
// kind, would wrongly report one of these pairs equal.
TEST(OndiraCLIParse, CommandsCompareEveryPayload) {
    EXPECT_FALSE(Command::dictAdd("a", "b") == Command::dictAdd("b", "a"));
    EXPECT_FALSE(Command::dictList(true) == Command::snippetsList(true));
    EXPECT_FALSE(Command::stats(true) == Command::stats(false));
    HistoryOptions withSince;
    withSince.sinceDate = "2026-01-01";
    EXPECT_FALSE(Command::makeHistory(withSince) == Command::makeHistory(HistoryOptions()));
}

// The usage text is pinned as 37 fixed lines (indices 0 to 36), then the voice-command block, a
// blank line, and the exit-status line last.
TEST(OndiraCLIUsage, FixedBlockThenVoiceCommandsThenExitStatus) {
    const std::string text = OndiraCLI::usageText();
    const auto lines = platform::text::splitLines(text);
    // This is an ASSERT rather than an EXPECT so that reading lines[36] and the loop up to index
    // 36 can never run past the end.
    ASSERT_GT(lines.size(), 37u);
    EXPECT_EQ(lines[0], "Usage: Ondira <command> [options]");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "Commands:");
    // Index 36 is a continuation line, the last line of the fixed block, so the voice commands
    // must start right after it.
    EXPECT_EQ(lines[36], "                        log line nobody read.");
    // Commands are indented 2, descriptions start in column 25.
    for (std::size_t i = 3; i < 37; ++i) {
        const std::string& l = lines[i];
        // rfind with position 0 is a prefix test, meaning every command line must start with two
        // spaces. Because this is an ASSERT, l has at least two characters before l[2] is read.
        ASSERT_EQ(l.rfind("  ", 0), 0u) << l;
        // A third space marks a wrapped continuation line. Its text must start at index 24, which
        // is column 25.
        if (l[2] == ' ') {
            EXPECT_EQ(l.find_first_not_of(' '), 24u) << l;
        } else if (const std::size_t gap = l.find("  ", 2); gap != std::string::npos) {
            // On a command line, the first double-space gap after the name must end exactly at
            // index 24. For example, "  doctor" padded with spaces is followed by its description
            // at index 24. A line with no such gap is not checked.
            EXPECT_EQ(l.find_first_not_of(' ', gap), 24u) << l;
        }
    }
    // Checks that a wrap falls after "real" and continues at column 25, so wrapped words keep the
    // same indent.
    EXPECT_NE(text.find("real\n                        transcript"), std::string::npos);
    // The em dash is U+2014 encoded as UTF-8, and the line must break right after "every".
    EXPECT_NE(text.find("state \u2014 every\n"), std::string::npos);

    // The voice commands: six spaces, the phrase in double quotes padded to
    // 20 characters inside them, two spaces, the effect; then the exit
    // statuses, with nothing between.
    const char* const voiceCommands[] = {
        "Voice commands (spoken during dictation, resolved before paste):",
        "      \"period              \"  Types a period (.)",
        "      \"comma               \"  Types a comma (,)",
        "      \"question mark       \"  Types a question mark (?)",
        "      \"exclamation point   \"  Types an exclamation point (!)",
        "      \"new line            \"  Starts a new line",
        "      \"new paragraph       \"  Starts a new paragraph (blank line between)",
        "      \"open quote          \"  Types an opening quotation mark (\")",
        "      \"close quote         \"  Types a closing quotation mark (\")",
        "      \"all caps            \"  Types the next word in ALL CAPS",
        "      \"cap that            \"  Capitalizes the first letter of the last word",
        "      \"scratch that        \"  Deletes the sentence you just dictated",
        "      \"delete last word    \"  Deletes only the last word",
        "",
        "Exit status: 0 success, 2 usage error, 1 other failure.",
    };
    // The voice block has 15 entries: a header, 12 phrases, a blank line and the exit-status line.
    // The total must therefore be 52 lines, with nothing after the exit status. On failure the
    // whole text is printed for inspection.
    ASSERT_EQ(lines.size(), 37 + std::size(voiceCommands)) << text;
    // The lines are compared one by one from index 37, so a misplaced or misquoted phrase is
    // reported individually.
    for (std::size_t i = 0; i < std::size(voiceCommands); ++i) EXPECT_EQ(lines[37 + i], voiceCommands[i]);
    // The leading two newlines are the end of the last phrase line plus the blank separator line.
    // The text must end with the exit-status sentence itself, with no trailing newline.
    const std::string tail = "\n\nExit status: 0 success, 2 usage error, 1 other failure.";
    // This guard keeps the subtraction below from wrapping around as an unsigned value when the
    // text is shorter than the tail.
    ASSERT_GE(text.size(), tail.size());
    // Comparing only the final characters confirms both the blank line before the exit status and
    // the missing final newline in one check.
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << "ends without a newline";
}
