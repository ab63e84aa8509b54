// The control table: row registry, command parsing, argument readers and answers.
//
// Text is built with std::string and std::to_chars: the image routes the C library's printf family to
// the firmware, which host code on the simulated CPU must not depend on.
#include "host_control.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// The state of one command while its handler runs. host_control_execute keeps it on its stack, so
// a handler must not hold on to the pointer after it returns; an answer to come later goes through
// a HostControlDeferred, which takes its own copy of sink and context.
struct HostControlCall {
    const HostControlRow* row = nullptr;
    std::vector<std::string> arguments;
    HostControlMode mode = HostControlRun;
    HostControlAnswerSink sink = nullptr;
    void* context = nullptr;
    // Set by the final line or by a deferral. From then on give() drops whatever the handler still
    // sends, so the sink does not see a second final line from this call.
    bool answered = false;
    // host_control_execute returns the opposite of this flag.
    bool failed = false;
    bool deferred = false;
};

// Created by host_control_defer and deleted by host_control_deferred_ok or
// host_control_deferred_error. Its holder must forget the pointer once it has called either of
// them.
struct HostControlDeferred {
    HostControlAnswerSink sink;
    void* context;
};

namespace {

// Kept sorted by name and free of duplicates by host_control_register. It holds pointers into the
// models' tables, not copies.
std::vector<const HostControlRow*>& rows() {
    static std::vector<const HostControlRow*> table;  // filled by static constructors: made on first use
    return table;
}

// Runs during static construction, before main, so it writes straight to the descriptor and leaves
// with _exit, which runs no destructors or exit handlers. name may be null: a row without a name
// ends here too.
[[noreturn]] void registration_fault(const char* what, const char* name) {
    std::string text = std::string("control table: ") + what + ": \"" + (name ? name : "") + "\"\n";
    ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
    _exit(70);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

struct Word {
    size_t start;
    size_t end;
};

// Words are kept as offsets into the line, not as text, so that host_control_execute can later cut
// out a stretch with its inner blanks intact. "usb  pd" gives {0, 3} and {5, 7}.
std::vector<Word> split(std::string_view line) {
    std::vector<Word> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) i++;
        // Trailing blanks end here; without this test they would add an empty word.
        if (i == line.size()) break;
        size_t start = i;
        while (i < line.size() && !is_blank(line[i])) i++;
        words.push_back({start, i});
    }
    return words;
}

// Words of the row's name matched by the line's leading words (0: no match).
size_t match(const HostControlRow* row, std::string_view line, const std::vector<Word>& words) {
    std::string_view name = row->name;
    size_t n = 0;
    while (!name.empty()) {
        size_t space = name.find(' ');
        std::string_view part = name.substr(0, space);
        // Whole words are compared, so the name "usb" does not match the line "usbx", and the line
        // "card" is too short for the name "card fault".
        if (n >= words.size() || line.substr(words[n].start, words[n].end - words[n].start) != part) return 0;
        n++;
        name = space == std::string_view::npos ? std::string_view() : name.substr(space + 1);
    }
    return n;
}

std::string usage(const HostControlRow* row) {
    std::string text = row->name;
    if (row->arguments && *row->arguments) text += std::string(" ") + row->arguments;
    return text;
}

// Length of the well-formed UTF-8 sequence at text[at], or 0.
size_t utf8_length(std::string_view text, size_t at) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    // Bytes 80 to BF only continue a sequence, C0 and C1 could only start overlong forms, and F5
    // and up lie past the last code point, so none of them may lead.
    size_t length = c < 0x80                 ? 1
                    : c >= 0xC2 && c <= 0xDF ? 2
                    : c >= 0xE0 && c <= 0xEF ? 3
                    : c >= 0xF0 && c <= 0xF4 ? 4
                                             : 0;
    // A sequence cut off by the end of the text is refused before its missing bytes would be read.
    if (length == 0 || at + length > text.size()) return 0;
    for (size_t i = 1; i < length; i++) {
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 0;
    }
    unsigned char second = static_cast<unsigned char>(text[at + 1]);
    // The lead byte alone does not settle these four cases: ED A0 80 has proper continuation
    // bytes, yet it encodes the surrogate D800.
    if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second > 0x9F) || (c == 0xF0 && second < 0x90) ||
        (c == 0xF4 && second > 0x8F)) {
        return 0;  // an overlong form, a surrogate or past U+10FFFF
    }
    return length;
}

// An answer line as a client may show it: one line, and bytes that are not UTF-8 written as \xNN.
std::string clean(std::string_view line) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < line.size();) {
        size_t length = utf8_length(line, i);
        // One byte is escaped and the scan resumes at the very next one, so good text after a bad
        // byte survives: the bytes C3 41 become "\xc3A".
        if (length == 0) {
            unsigned char c = static_cast<unsigned char>(line[i]);
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
            i++;
        } else {
            out.append(line.substr(i, length));
            i += length;
        }
    }
    // A line end is a valid one-byte sequence and passes the loop above, so it has to be replaced
    // here.
    std::replace(out.begin(), out.end(), '\n', ' ');
    return out;
}

// The path to the sink for answers given during a call. The deferred functions and answer_error go
// to the sink directly, as they have no live call.
void give(HostControlCall* call, const std::string& line, bool last) {
    if (call->answered) return;
    if (last) call->answered = true;
    call->sink(clean(line).c_str(), last, call->context);
}

// For refusals made by host_control_execute before it has built a HostControlCall.
void answer_error(HostControlAnswerSink sink, void* context, const std::string& why) {
    sink(clean("error: " + why).c_str(), true, context);
}

// The strict comparison below is enough to pick one row: two names that match the same number of
// leading words would be the same name, and registration refuses that.
const HostControlRow* find_row(std::string_view line, const std::vector<Word>& words, size_t* name_words) {
    const HostControlRow* row = nullptr;
    *name_words = 0;
    for (const HostControlRow* candidate : rows()) {
        size_t n = match(candidate, line, words);
        if (n > *name_words) {
            row = candidate;
            *name_words = n;
        }
    }
    return row;
}

// "unknown command snap side (after snap: back|front|front raw)" when the first word starts longer
// names, else "unknown command frobnicate (help lists the commands)".
std::string unknown_command(std::string_view line, const std::vector<Word>& words) {
    // Needs at least one word; host_control_execute answers "no command" for a blank line before
    // it gets here.
    std::string first(line.substr(words[0].start, words[0].end - words[0].start));
    std::string rests;
    for (const HostControlRow* row : rows()) {
        std::string_view name = row->name;
        // The first word must be a whole word of the name with more words after it, so a row
        // "snapshot" would not be listed as something that can follow "snap".
        if (name.size() > first.size() + 1 && name.substr(0, first.size()) == first && name[first.size()] == ' ') {
            if (!rests.empty()) rests += '|';
            rests += name.substr(first.size() + 1);
        }
    }
    if (rests.empty()) return "unknown command " + first + " (help lists the commands)";
    std::string named = first;
    if (words.size() > 1) named += " " + std::string(line.substr(words[1].start, words[1].end - words[1].start));
    return "unknown command " + named + " (after " + first + ": " + rests + ")";
}

std::string number_text(double value) {
    char buffer[400];  // room for any double written out in full
    auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed);
    // The fallback keeps the error message whole should the conversion not fit the buffer.
    return result.ec == std::errc() ? std::string(buffer, result.ptr) : std::to_string(value);
}

// Decimal numbers only: no hexadecimal, infinities or "nan", which strtod would take.
bool parse_number(const std::string& text, double* value) {
    if (text.empty() || text.size() > 64) return false;
    for (char c : text) {
        // With the letters limited to e and E, "inf", "nan" and "0x10" fail here, before
        // from_chars could accept the first two.
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return false;
    }
    const char* begin = text.c_str();
    if (text.size() > 1 && text[0] == '+' && text[1] != '-') begin++;  // from_chars takes no '+'; "+-1" fails
    auto result = std::from_chars(begin, text.c_str() + text.size(), *value);
    // The parse must use up the whole text: "1.2.3" stops after "1.2" and is refused. "1e999" is
    // refused through ec, as no double can hold it.
    return result.ec == std::errc() && result.ptr == text.c_str() + text.size() && std::isfinite(*value);
}

}  // namespace

extern "C" {

// Runs from static constructors, whose order across source files is not fixed. The table is
// therefore sorted on insertion, and a bad row stops the program rather than being skipped.
bool host_control_register(const HostControlRow* table, size_t count) {
    for (size_t i = 0; i < count; i++) {
        const HostControlRow* row = &table[i];
        std::string_view name = row->name ? row->name : "";
        // match() splits names at single spaces, so a leading, trailing or double space would make
        // an empty word that no line can match, and a tab would end up inside a word.
        bool words = !name.empty() && name.front() != ' ' && name.back() != ' ' &&
                     name.find("  ") == std::string_view::npos && name.find('\t') == std::string_view::npos;
        if (!words || !row->handler || row->min_arguments > row->max_arguments) {
            registration_fault("a row without a name of words, a handler or a sound argument count", row->name);
        }
        for (const HostControlRow* other : rows()) {
            if (!strcmp(other->name, row->name)) registration_fault("two rows of one name", row->name);
        }
        auto by_name = [](const HostControlRow* a, const HostControlRow* b) { return strcmp(a->name, b->name) < 0; };
        // Inserting at the lower bound keeps the order by name that host_control_row promises.
        rows().insert(std::lower_bound(rows().begin(), rows().end(), row, by_name), row);
    }
    return true;
}

size_t host_control_row_count(void) { return rows().size(); }

const HostControlRow* host_control_row(size_t index) { return index < rows().size() ? rows()[index] : nullptr; }

size_t host_control_argument_count(const HostControlCall* call) { return call->arguments.size(); }

// The text belongs to the call and is gone once the handler returns; a handler that answers later
// must copy it.
const char* host_control_argument(const HostControlCall* call, size_t index) {
    return index < call->arguments.size() ? call->arguments[index].c_str() : "";
}

bool host_control_checking(const HostControlCall* call) { return call->mode != HostControlRun; }

// On failure the call is already answered and *value is untouched, so the handler just returns. An
// argument that was not given reads as "" and is reported as not a number.
bool host_control_read_number(HostControlCall* call, size_t index, double min, double max, double* value) {
    const std::string& text = host_control_argument(call, index);
    double v = 0;
    if (!parse_number(text, &v)) {
        host_control_error(call, (std::string(call->row->name) + ": " + text + " is not a number").c_str());
        return false;
    }
    // parse_number has refused NaN by now, which would slip through both of these comparisons.
    if (v < min || v > max) {
        host_control_error(call, (std::string(call->row->name) + ": " + text + " is out of range (" + number_text(min) +
                                  " to " + number_text(max) + ")")
                                     .c_str());
        return false;
    }
    *value = v;
    return true;
}

bool host_control_read_integer(HostControlCall* call, size_t index, int64_t min, int64_t max, int64_t* value) {
    std::string text = host_control_argument(call, index);
    int64_t v = 0;
    const char* begin = text.c_str();
    if (text.size() > 1 && text[0] == '+' && text[1] != '-') begin++;  // from_chars takes no '+'; "+-1" fails
    auto result = std::from_chars(begin, text.c_str() + text.size(), v);
    // from_chars moves ptr past the digits even when the value overflows, so 99999999999999999999
    // passes this test and gets the range message below, while 12x or 1.5 is refused here.
    if (text.empty() || result.ec == std::errc::invalid_argument || result.ptr != text.c_str() + text.size()) {
        host_control_error(call, (std::string(call->row->name) + ": " + text + " is not a whole number").c_str());
        return false;
    }
    if (result.ec == std::errc::result_out_of_range || v < min || v > max) {
        host_control_error(call, (std::string(call->row->name) + ": " + text + " is out of range (" +
                                  std::to_string(min) + " to " + std::to_string(max) + ")")
                                     .c_str());
        return false;
    }
    *value = v;
    return true;
}

bool host_control_read_choice(HostControlCall* call, size_t index, const char* choices, size_t* choice) {
    std::string_view text = host_control_argument(call, index);
    std::string_view rest = choices;
    for (size_t n = 0;; n++) {
        size_t bar = rest.find('|');
        // An empty argument matches nothing, not even an empty word in choices. With "none|typec",
        // the text "typec" gives position 1.
        if (rest.substr(0, bar) == text && !text.empty()) {
            *choice = n;
            return true;
        }
        if (bar == std::string_view::npos) break;
        rest = rest.substr(bar + 1);
    }
    std::string list = choices;
    std::replace(list.begin(), list.end(), '|', ' ');
    host_control_error(call,
                       (std::string(call->row->name) + ": " + std::string(text) + " is not one of: " + list).c_str());
    return false;
}

void host_control_line(HostControlCall* call, const char* text) {
    if (call->mode != HostControlRun) return;
    // A result line holds one line (clean): an embedded line end would end the answer early for the client.
    give(call, std::string("| ") + text, false);
}

void host_control_ok(HostControlCall* call, const char* result) {
    std::string line = "ok";
    if (result && *result) line += std::string(" ") + result;
    give(call, line, true);
}

void host_control_error(HostControlCall* call, const char* why) {
    std::string line = std::string("error: ") + why;
    // An error after the answer is dropped by give(), so it must not turn a command that succeeded
    // into a failed one; an earlier failure is kept.
    call->failed = !call->answered || call->failed;
    give(call, line, true);
}

// Success gives no answer here; host_control_execute then adds the plain "ok".
void host_control_save_file(HostControlCall* call, bool (*save)(const char* path)) {
    if (host_control_checking(call)) return;
    const char* file = host_control_argument(call, 0);
    if (!save(file)) host_control_error(call, (std::string("cannot write ") + file).c_str());
}

// Returns nullptr while checking or after an answer, so the handler must test the result before it
// stores it.
HostControlDeferred* host_control_defer(HostControlCall* call) {
    if (call->answered || call->mode != HostControlRun) return nullptr;
    // Counts as answered so that host_control_execute adds no "ok" of its own. failed stays false,
    // so the command returns true whatever the later answer says.
    call->answered = true;
    call->deferred = true;
    return new HostControlDeferred{call->sink, call->context};
}

void host_control_deferred_line(HostControlDeferred* deferred, const char* text) {
    deferred->sink(clean(std::string("| ") + text).c_str(), false, deferred->context);
}

void host_control_deferred_ok(HostControlDeferred* deferred, const char* result) {
    std::string line = "ok";
    if (result && *result) line += std::string(" ") + result;
    deferred->sink(clean(line).c_str(), true, deferred->context);
    delete deferred;
}

void host_control_deferred_error(HostControlDeferred* deferred, const char* why) {
    deferred->sink(clean(std::string("error: ") + why).c_str(), true, deferred->context);
    delete deferred;
}

void* host_control_deferred_context(const HostControlDeferred* deferred) { return deferred->context; }

const HostControlRow* host_control_find_row(const char* text, size_t length) {
    std::string_view line(text, length);
    size_t name_words = 0;
    return find_row(line, split(line), &name_words);
}

// The refusals come in order: length, control bytes, blank line, unknown name, script rule,
// argument count. The handler runs after all of them, so it can rely on the row's argument limits.
bool host_control_execute(const char* text, size_t length, HostControlMode mode, HostControlAnswerSink sink,
                          void* context) {
    std::string_view line(text, length);
    if (length > HOST_CONTROL_MAX_LINE) {
        answer_error(sink, context, "line longer than " + std::to_string(HOST_CONTROL_MAX_LINE) + " bytes");
        return false;
    }
    for (char c : line) {
        unsigned char u = static_cast<unsigned char>(c);
        // Tabs pass because they separate words. Bytes from 0x80 up pass too, so arguments may
        // hold UTF-8 text.
        if ((u < 0x20 && c != '\t') || u == 0x7F) {
            answer_error(sink, context, "the line holds control bytes");
            return false;
        }
    }
    std::vector<Word> words = split(line);
    if (words.empty()) {
        answer_error(sink, context, "no command");
        return false;
    }
    size_t name_words = 0;
    const HostControlRow* row = find_row(line, words, &name_words);
    if (!row) {
        answer_error(sink, context, unknown_command(line, words));
        return false;
    }
    // The rule is applied when a script line is checked; the plain check and run modes do not look
    // at this flag.
    if (mode == HostControlCheckScript && (row->flags & HostControlRowSessionOnly)) {
        answer_error(sink, context, std::string(row->name) + " is for a control session, not for a script");
        return false;
    }

    HostControlCall call;
    call.row = row;
    call.mode = mode;
    call.sink = sink;
    call.context = context;
    size_t given = words.size() - name_words;
    bool rest = (row->flags & HostControlRowRestOfLine) && row->max_arguments > 0;
    if (given < row->min_arguments) {
        answer_error(sink, context, "missing argument (usage: " + usage(row) + ")");
        return false;
    }
    if (given > row->max_arguments && !rest) {
        answer_error(sink, context, "too many arguments (usage: " + usage(row) + ")");
        return false;
    }
    for (size_t i = 0; i < given; i++) {
        const Word& w = words[name_words + i];
        // The last argument runs from its first word to the end of the last word: with
        // max_arguments 2, the words "a b  c" after the name give "a" and "b  c". Blanks at the
        // end of the line are left out.
        if (rest && i + 1 == row->max_arguments) {
            call.arguments.emplace_back(line.substr(w.start, words.back().end - w.start));
            break;
        }
        call.arguments.emplace_back(line.substr(w.start, w.end - w.start));
    }

    row->handler(&call);
    // Does nothing for a deferred command, which is already marked as answered.
    if (!call.answered) host_control_ok(&call, nullptr);
    return !call.failed;
}

}  // extern "C"
