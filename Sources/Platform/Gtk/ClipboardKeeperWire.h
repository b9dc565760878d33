#pragma once
// What the program hands the clipboard keeper on its standard input as it
// quits: the selections it owns, each with the X window that owns it (the
// keeper takes a selection only while that window, or nobody, still owns it,
// so a copy the user made meanwhile is never written over) and either the
// text of a paste (served in every text form) or the saved forms of the
// user's clipboard, byte for byte, each in the type its owner answered in
// (none written where that is the target's own name).
//
//   ondira-clipboard-keeper 2\n
//   selection <CLIPBOARD|PRIMARY> <owner window> text <length>\n<bytes>
//   selection <CLIPBOARD|PRIMARY> <owner window> forms <count>\n
//     (<target length> <type length> <data length>\n<target><type><data>) * count
//   end\n
//
// Shared by both sides, so it is header-only and names no library.
#include "Platform/Insertion.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::clipboard::keeper {

// The keeper's program, beside Ondira's other helpers.
constexpr const char* kProgramName = "ondira-clipboard-keeper";
constexpr const char* kHeader = "ondira-clipboard-keeper 2";
// The most the keeper reads: a screenshot on the clipboard is a few
// megabytes; anything past this is not what we put there.
constexpr std::size_t kMaxInput = std::size_t(256) << 20;
// What the keeper answers on its standard output once it holds what it was
// given, or found every selection taken by someone else.
constexpr const char* kKept = "kept";
constexpr const char* kNothingToKeep = "none";

struct HeldSelection {
    using Forms = ClipboardSnapshot::Forms;
    std::string name;  // "CLIPBOARD" or "PRIMARY"
    unsigned long owner = 0;
    bool isText = false;
    std::string text = {};
    Forms forms = {};
};

// The wire in pieces, in order, each handed to `piece`: the forms' bytes
// are never copied into one string, so a large image goes out as it is.
template <typename Piece>
void encodeInPieces(const std::vector<HeldSelection>& held, Piece&& piece) {
    piece(std::string(kHeader) + "\n");
    for (const auto& s : held) {
        const std::string head = "selection " + s.name + " " + std::to_string(s.owner) + " ";
        if (s.isText) {
            piece(head + "text " + std::to_string(s.text.size()) + "\n");
            piece(std::string_view(s.text));
            continue;
        }
        piece(head + "forms " + std::to_string(s.forms.size()) + "\n");
        for (const SelectionForm& form : s.forms) {
            piece(std::to_string(form.target.size()) + " " + std::to_string(form.type.size()) + " " +
                  std::to_string(form.bytes.size()) + "\n" + form.target + form.type);
            piece(std::string_view(reinterpret_cast<const char*>(form.bytes.data()), form.bytes.size()));
        }
    }
    piece(std::string_view("end\n"));
}

inline std::string encode(const std::vector<HeldSelection>& held) {
    std::string out;
    encodeInPieces(held, [&out](std::string_view piece) { out.append(piece); });
    return out;
}

namespace detail {
struct Reader {
    const std::string& in;
    std::size_t at = 0;
    std::optional<std::string> line() {
        const auto nl = in.find('\n', at);
        if (nl == std::string::npos) return std::nullopt;
        std::string l = in.substr(at, nl - at);
        at = nl + 1;
        return l;
    }
    std::optional<std::string> bytes(std::size_t n) {
        if (in.size() - at < n) return std::nullopt;
        std::string b = in.substr(at, n);
        at += n;
        return b;
    }
    // The same straight into a form's bytes, copied once.
    std::optional<std::vector<std::uint8_t>> data(std::size_t n) {
        if (in.size() - at < n) return std::nullopt;
        std::vector<std::uint8_t> b(in.begin() + static_cast<std::ptrdiff_t>(at),
                                    in.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        return b;
    }
};
// The words of a line split at single spaces.
inline std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t sp; (sp = line.find(' ', start)) != std::string::npos; start = sp + 1)
        out.push_back(line.substr(start, sp - start));
    out.push_back(line.substr(start));
    return out;
}
inline std::optional<unsigned long long> number(const std::string& s) {
    if (s.empty() || s.size() > 20) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    return std::strtoull(s.c_str(), nullptr, 10);
}
}  // namespace detail

// None for anything that is not exactly what encode writes.
inline std::optional<std::vector<HeldSelection>> decode(const std::string& in) {
    detail::Reader r{in};
    if (r.line() != std::string(kHeader)) return std::nullopt;
    std::vector<HeldSelection> held;
    for (;;) {
        const auto line = r.line();
        if (!line) return std::nullopt;
        if (*line == "end") return r.at == in.size() ? std::optional(held) : std::nullopt;
        const auto w = detail::words(*line);
        if (w.size() != 5 || w[0] != "selection" || (w[1] != "CLIPBOARD" && w[1] != "PRIMARY")) return std::nullopt;
        for (const auto& earlier : held)
            if (earlier.name == w[1]) return std::nullopt;
        const auto owner = detail::number(w[2]);
        const auto count = detail::number(w[4]);
        if (!owner || !count || (w[3] != "text" && w[3] != "forms")) return std::nullopt;
        HeldSelection s{w[1], static_cast<unsigned long>(*owner), w[3] == "text"};
        if (s.isText) {
            auto text = r.bytes(*count);
            if (!text) return std::nullopt;
            s.text = std::move(*text);
        } else {
            for (unsigned long long i = 0; i < *count; ++i) {
                const auto head = r.line();
                if (!head) return std::nullopt;
                const auto sizes = detail::words(*head);
                if (sizes.size() != 3) return std::nullopt;
                const auto targetLength = detail::number(sizes[0]);
                const auto typeLength = detail::number(sizes[1]);
                const auto dataLength = detail::number(sizes[2]);
                if (!targetLength || !typeLength || !dataLength || *targetLength == 0) return std::nullopt;
                auto target = r.bytes(*targetLength);
                if (!target) return std::nullopt;
                auto type = r.bytes(*typeLength);
                if (!type) return std::nullopt;
                auto data = r.data(*dataLength);
                if (!data) return std::nullopt;
                s.forms.push_back({std::move(*target), std::move(*data), std::move(*type)});
            }
            if (s.forms.empty()) return std::nullopt;
        }
        held.push_back(std::move(s));
    }
}

}  // namespace platform::clipboard::keeper
