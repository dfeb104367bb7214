// A strict reader of Prometheus's text exposition format 0.0.4, written from the format's rules,
// to check what the metrics endpoint sends: every line must be a comment, a HELP or TYPE line or
// a sample; names and label names as the format allows them; label values quoted with only the
// three escapes (\\, \", \n) and valid UTF-8; at most one HELP and one TYPE per family, the TYPE
// before the family's first sample; a family's samples together; no series twice; the text ends
// with a line feed. parse() returns the reasons it refuses, with the line number.
#pragma once

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace promparse {

// One sample line as parsed: label values are stored unescaped, and because labels sit in a
// std::map, two samples compare equal whatever order their labels were written in.
struct Sample {
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0;
};

// Everything parse() gathers; each entry in errors reads "line N: reason", with N = 0 for a fault
// in the text as a whole.
struct Exposition {
    std::vector<Sample> samples;
    // family -> type
    std::map<std::string, std::string> types;
    // Family -> HELP text kept as written, its escapes not undone.
    std::map<std::string, std::string> help;
    std::vector<std::string> errors;

    // The value of the one sample with this name and exactly these labels; NaN when there is none.
    double value(const std::string& name, const std::map<std::string, std::string>& labels = {}) const {
        // Labels are compared as whole maps, so a subset never matches and the default {} finds
        // only a sample without labels; when a series appears twice, the first one wins.
        for (const auto& s : samples) {
            if (s.name == name && s.labels == labels) {
                return s.value;
            }
        }
        // A NaN result cannot be told apart from a sample whose value is NaN, and it must be
        // tested with std::isnan because NaN never equals itself.
        return std::nan("");
    }
    // Counts every sample of this name, whatever its labels.
    size_t count(const std::string& name) const {
        size_t n = 0;
        for (const auto& s : samples) {
            n += s.name == name ? 1 : 0;
        }
        return n;
    }
};

namespace detail {

// `colon` admits ':' as metric names allow; label names pass false.
inline bool nameStart(char c, bool colon) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}
inline bool nameChar(char c, bool colon) {
    return nameStart(c, colon) || (c >= '0' && c <= '9');
}

// Reads a name at `pos`; empty when there is none.
inline std::string name(const std::string& line, size_t& pos, bool colon) {
    // If the first character cannot start a name (a digit, say), pos stays put and the result is
    // empty.
    const size_t start = pos;
    if (pos < line.size() && nameStart(line[pos], colon)) {
        ++pos;
        while (pos < line.size() && nameChar(line[pos], colon)) {
            ++pos;
        }
    }
    return line.substr(start, pos - start);
}

inline bool validUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n;
        unsigned cp;
        // The lead byte gives the sequence length n and its payload bits; the continuation bytes
        // add 6 bits each.
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the string.
        if (i + n > s.size()) {
            return false;
        }
        for (size_t k = 1; k < n; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms are refused: C0 80 decodes to 0, below the 2-byte minimum 0x80; ED A0 80
        // decodes to 0xD800, a surrogate.
        const unsigned min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n;
    }
    return true;
}

inline bool number(const std::string& text, double* out) {
    // The format's own spellings for the special values, matched exactly.
    if (text == "NaN") {
        *out = std::nan("");
        return true;
    }
    if (text == "+Inf" || text == "-Inf") {
        *out = text[0] == '+' ? INFINITY : -INFINITY;
        return true;
    }
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    *out = std::strtod(text.c_str(), &end);
    // The whole text must be consumed ("1.5x" fails). The searches refuse hex and lower-case
    // inf/nan forms, which strtod would otherwise accept.
    return *end == '\0' && text.find_first_of("xXpP") == std::string::npos &&
           text.find("inf") == std::string::npos && text.find("nan") == std::string::npos;
}

}  // namespace detail

inline Exposition parse(const std::string& text) {
    Exposition e;
    // One-based, counting empty and comment lines too.
    int number = 0;
    auto error = [&e, &number](const std::string& why) {
        e.errors.push_back("line " + std::to_string(number) + ": " + why);
    };
    // Empty text yields neither errors nor samples.
    if (!text.empty() && text.back() != '\n') {
        number = 0;
        error("the text does not end with a line feed");
    }
    std::set<std::string> finished;  // families whose samples have ended
    std::string current;             // family of the last sample
    // Keys of the series seen so far, built as name plus labels.
    std::set<std::string> series;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        // On a last line without '\n', end equals the size, so start passes it and the loop ends.
        start = end + 1;
        ++number;
        if (line.empty()) {
            continue;
        }
        if (line[0] == '#') {
            const bool help = line.rfind("# HELP ", 0) == 0;
            const bool type = line.rfind("# TYPE ", 0) == 0;
            if (!help && !type) {
                continue;  // a plain comment
            }
            // Seven is the length of both "# HELP " and "# TYPE ".
            size_t pos = 7;
            const std::string family = detail::name(line, pos, true);
            // The family name must end the line or be followed by a space, so "# TYPE foo{" is
            // refused.
            if (family.empty() || (pos < line.size() && line[pos] != ' ')) {
                error("bad metric name in " + line);
                continue;
            }
            const std::string rest = pos < line.size() ? line.substr(pos + 1) : std::string();
            if (help) {
                if (e.help.count(family)) {
                    error("second HELP for " + family);
                }
                for (size_t i = 0; i < rest.size(); ++i) {
                    if (rest[i] == '\\' &&
                        (i + 1 >= rest.size() || (rest[i + 1] != '\\' && rest[i + 1] != 'n'))) {
                        error("bad escape in HELP of " + family);
                    }
                    i += rest[i] == '\\' ? 1 : 0;
                }
                // Even after a "second HELP" error, the later text replaces the earlier one.
                e.help[family] = rest;
            } else {
                static const std::set<std::string> kinds = {"counter", "gauge", "histogram", "summary",
                                                            "untyped"};
                if (e.types.count(family)) {
                    error("second TYPE for " + family);
                }
                // Exact match only: a trailing blank makes "counter " unknown.
                if (!kinds.count(rest)) {
                    error("unknown type " + rest);
                }
                // Scans every earlier sample, so a TYPE for foo after any sample named foo is
                // reported once per such sample.
                for (const auto& s : e.samples) {
                    if (s.name == family) {
                        error("TYPE of " + family + " after its samples");
                    }
                }
                e.types[family] = rest;
            }
            continue;
        }
        Sample s;
        size_t pos = 0;
        s.name = detail::name(line, pos, true);
        if (s.name.empty()) {
            error("no metric name: " + line);
            continue;
        }
        // Labels are appended later in map order, so {x="1",y="2"} and {y="2",x="1"} give the same
        // key.
        std::string key = s.name;
        if (pos < line.size() && line[pos] == '{') {
            ++pos;
            bool ok = true;
            while (ok && pos < line.size() && line[pos] != '}') {
                const std::string label = detail::name(line, pos, false);
                // The label name must be followed directly by =" with no blanks.
                if (label.empty() || pos + 1 >= line.size() || line[pos] != '=' || line[pos + 1] != '"') {
                    error("bad label in " + line);
                    ok = false;
                    break;
                }
                pos += 2;
                std::string value;
                bool closed = false;
                while (pos < line.size()) {
                    const char c = line[pos++];
                    if (c == '"') {
                        closed = true;
                        break;
                    }
                    if (c == '\\') {
                        // A backslash at the end of the line reads as '\0' and is reported as a
                        // bad escape.
                        const char n = pos < line.size() ? line[pos++] : '\0';
                        if (n == '\\' || n == '"') {
                            value += n;
                        } else if (n == 'n') {
                            value += '\n';
                        } else {
                            error("bad escape in a label value: " + line);
                            // Reading goes on to the closing quote; after this label the set is
                            // abandoned and the sample dropped at the check below.
                            ok = false;
                        }
                    } else {
                        value += c;
                    }
                }
                if (!closed) {
                    error("unterminated label value: " + line);
                    ok = false;
                    break;
                }
                if (!detail::validUtf8(value)) {
                    error("label value is not UTF-8: " + line);
                }
                // emplace keeps the first value of a repeated label.
                if (!s.labels.emplace(label, value).second) {
                    error("label " + label + " twice: " + line);
                }
                // The comma is optional, so a trailing comma before '}' is accepted.
                if (pos < line.size() && line[pos] == ',') {
                    ++pos;
                }
            }
            // Reaching the end of the line means no '}' was found; any other fault has already
            // been reported.
            if (!ok || pos >= line.size()) {
                if (ok) {
                    error("unterminated label set: " + line);
                }
                continue;
            }
            ++pos;  // '}'
        }
        for (const auto& [label, value] : s.labels) {
            // The separators keep label "ab"="c" and "a"="bc" from yielding the same key.
            key += "\x01" + label + "\x02" + value;
        }
        // Exactly one space between the name or label set and the value.
        if (pos >= line.size() || line[pos] != ' ') {
            error("no value: " + line);
            continue;
        }
        std::string rest = line.substr(pos + 1);
        const size_t blank = rest.find(' ');
        if (blank != std::string::npos) {
            // A timestamp may follow: an integer of milliseconds.
            const std::string stamp = rest.substr(blank + 1);
            // A second blank ends up inside stamp and fails this check.
            if (stamp.empty() || stamp.find_first_not_of("-0123456789") != std::string::npos) {
                error("bad timestamp: " + line);
            }
            rest = rest.substr(0, blank);
        }
        // A sample with a bad value is dropped and takes no part in the grouping or duplicate
        // checks.
        if (!detail::number(rest, &s.value)) {
            error("bad value: " + line);
            continue;
        }
        // Gauges and counters: the family is the sample's name.
        const std::string family = s.name;
        // When the family changes, the previous one is closed; the sequence a, b, a reports a at
        // its third line.
        if (family != current) {
            if (finished.count(family)) {
                error("samples of " + family + " are not together");
            }
            if (!current.empty()) {
                finished.insert(current);
            }
            current = family;
        }
        // A repeated series is reported but still kept, so value() returns the first.
        if (!series.insert(key).second) {
            error("series twice: " + line);
        }
        e.samples.push_back(std::move(s));
    }
    return e;
}

}  // namespace promparse
