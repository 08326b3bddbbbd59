/*
 * Turns a scenario's words into checked name and value pairs, then into typed values, and lays out
 * the help text for them. Parse runs first: it fills the list that Has and Value search, and the
 * typed readers go through those two. Parse settles whether an option is known, repeated or short
 * of its value, while number ranges and allowed words are left to the typed readers. The table
 * Parse matches against also feeds OptionUsage, which breaks its lines with Wrapped.
 */
#include "options.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <cerrno>

#include "g7/bus.h"

namespace g7sim {

namespace {

bool IsHelp(const std::string& word) { return word == "--help" || word == "-h" || word == "help"; }

// Matches the whole name, so abbreviations are unknown options. The result points into `defs` and
// lasts only as long as that vector is unchanged.
const OptionDef* Find(const std::vector<OptionDef>& defs, const std::string& name)
{
    for (const OptionDef& s : defs)
        if (name == s.name) return &s;
    return nullptr;
}

// An option's help on one line, for messages: whole, as a line cut short would end
// mid-sentence.
std::string OneLine(const OptionDef& def)
{
    std::string help = def.help;
    for (char& c : help)
        if (c == '\n') c = ' ';
    return help;
}

// Only for options that take a value: a flag's null `value` can't be appended to a string.
std::string Wants(const OptionDef& def)
{
    return std::string(def.name) + " needs a value, " + def.value + ": " + OneLine(def);
}

}  // namespace

bool Options::Parse(const std::vector<std::string>& args, const std::vector<OptionDef>& defs, std::string* error)
{
    // Starting clean lets one object parse again without earlier options counting as repeats.
    given_.clear();
    help_ = false;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& word = args[i];
        // Tested before the "--" check, which would refuse "-h" and "help" as stray words. Options
        // read before this word stay in the list.
        if (IsHelp(word)) {
            help_ = true;
            return true;
        }
        if (word.rfind("--", 0) != 0) {
            *error = "unexpected argument '" + word + "'";
            return false;
        }
        const size_t equals = word.find('=');
        // Without '=', `equals` is npos and substr takes the whole word.
        const std::string name = word.substr(0, equals);
        const OptionDef* def = Find(defs, name);
        if (def == nullptr) {
            *error = "unknown option '" + name + "'";
            return false;
        }
        if (Has(name)) {
            *error = name + " is given twice";
            return false;
        }
        std::string value;
        if (def->value == nullptr) {
            if (equals != std::string::npos) {
                *error = name + " takes no value";
                return false;
            }
        } else if (equals != std::string::npos) {
            // Split at the first '=' only, so "--name=a=b" gives "a=b". This form also takes a
            // value that starts with "--", which the two-word form refuses.
            value = word.substr(equals + 1);
            if (value.empty()) {
                *error = Wants(*def);
                return false;
            }
        } else {
            if (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0 || args[i + 1].empty()) {
                *error = Wants(*def);
                return false;
            }
            // Moving `i` on keeps the loop from reading the value as an option, which is why
            // "help" in this place is an ordinary value.
            value = args[++i];
        }
        // "-" is standard output to packet tools, but g7sim's own lines go there.
        const bool path = def->value != nullptr && (strcmp(def->value, "FILE") == 0 || strcmp(def->value, "DIR") == 0);
        if (path && value == "-") {
            const std::string kind = strcmp(def->value, "FILE") == 0 ? "file" : "directory";
            *error = name + " takes a " + kind + " name, not '-': standard output carries the run's own lines (./- names a " +
                     kind + " called -)";
            return false;
        }
        // Stored only after every check has passed. A flag goes in with an empty value, so Has can
        // find it.
        given_.emplace_back(name, value);
    }
    return true;
}

bool Options::Has(const std::string& name) const
{
    for (const auto& [option, value] : given_)
        if (option == name) return true;
    return false;
}

// A flag and an absent option both give "", so only Has tells them apart.
std::string Options::Value(const std::string& name) const
{
    for (const auto& [option, value] : given_)
        if (option == name) return value;
    return {};
}

bool Options::Int(const std::string& name, int min, int max, int* out, std::string* error) const
{
    // Success with *out untouched lets the caller put its default there beforehand.
    if (!Has(name)) return true;
    const std::string text = Value(name);
    char* end = nullptr;
    errno = 0;
    const long v = strtol(text.c_str(), &end, 10);
    // Each test catches something strtol lets by: `end` finds trailing text as in "12x", errno a
    // number too big for long, and the digit test a leading space or sign. The range check on the
    // long comes before the narrowing to int.
    if (text.empty() || *end != '\0' || errno != 0 || !isdigit(static_cast<unsigned char>(text[0])) || v < min ||
        v > max) {
        *error = name + " takes " + std::to_string(min) + " to " + std::to_string(max) + ", not '" + text + "'";
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

bool Options::OnOff(const std::string& name, bool* out, std::string* error) const
{
    if (!Has(name)) return true;
    const std::string text = Value(name);
    // Any case, as --chip takes g9 as well as G9.
    if (strcasecmp(text.c_str(), "on") != 0 && strcasecmp(text.c_str(), "off") != 0) {
        *error = name + " takes on or off, not '" + text + "'";
        return false;
    }
    *out = strcasecmp(text.c_str(), "on") == 0;
    return true;
}

bool Options::Chip(const std::string& name, g7::ChipGeneration* out, std::string* error) const
{
    if (!Has(name)) return true;
    const std::string text = Value(name);
    if (text == "G7" || text == "g7") *out = g7::ChipGeneration::G7;
    else if (text == "G8" || text == "g8") *out = g7::ChipGeneration::G8;
    else if (text == "G9" || text == "g9") *out = g7::ChipGeneration::G9;
    else {
        *error = name + " takes G7, G8 or G9, not '" + text + "'";
        return false;
    }
    return true;
}

bool Options::Size(const std::string& name, uint64_t min, uint64_t* out, std::string* error) const
{
    // UINT64_MAX stands for no upper bound, and also selects the "at least" wording of the
    // message.
    return Size(name, min, UINT64_MAX, out, error);
}

bool Options::Size(const std::string& name, uint64_t min, uint64_t max, uint64_t* out, std::string* error) const
{
    if (!Has(name)) return true;
    const std::string text = Value(name);
    char* end = nullptr;
    errno = 0;
    const unsigned long long number = strtoull(text.c_str(), &end, 10);
    // Whatever follows the digits is the unit. "500MB" leaves "MB", which loses its B and scales
    // by 1000000 to 500000000; "1.5G" leaves ".5G", which matches no unit.
    std::string unit(end);
    for (char& c : unit) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (!unit.empty() && unit.back() == 'B') unit.pop_back();
    // Zero marks an unknown unit.
    uint64_t scale = 0;
    if (unit.empty()) scale = 1;
    else if (unit == "K") scale = 1000;
    else if (unit == "M") scale = 1000 * 1000;
    else if (unit == "G") scale = 1000 * 1000 * 1000;
    else if (unit == "T") scale = 1000ull * 1000 * 1000 * 1000;
    const bool digits = !text.empty() && isdigit(static_cast<unsigned char>(text[0]));
    // The order matters: scale is known to be nonzero before the division, and the division rules
    // out wrapping before the products are compared. With T the largest number let through is
    // 18446744.
    if (!digits || errno != 0 || scale == 0 || number > UINT64_MAX / scale || number * scale < min ||
        number * scale > max) {
        *error = max == UINT64_MAX ? name + " takes a size of at least " + SizeText(min) +
                                         " (bytes, or with K, M, G or T), not '" + text + "'"
                                   : name + " takes " + std::to_string(min) + " to " + std::to_string(max) +
                                         " bytes (K, M, G and T are powers of 1000), not '" + text + "'";
        return false;
    }
    *out = number * scale;
    return true;
}

std::string Wrapped(const std::string& text, size_t column, size_t indent, size_t width)
{
    std::string out;
    size_t at = column;  // the column the next character lands in
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\n') {
            out += "\n" + std::string(indent, ' ');
            at = indent;
            i++;
            continue;
        }
        if (text[i] == ' ') {
            i++;
            continue;
        }
        size_t end = i;
        while (end < text.size() && text[end] != ' ' && text[end] != '\n') end++;
        const size_t word = end - i;
        // No space goes before the first word of a line. The test on '\n' covers an indent of 0,
        // where nothing follows the break.
        const bool line_start = out.empty() || out.back() == '\n' || at == indent;
        // The 1 is the space before the word: at column 95 a word of 5 would end at 101, so a
        // width of 100 moves it down. A word longer than a whole line still goes out uncut.
        if (!line_start && at + 1 + word > width) {
            out += "\n" + std::string(indent, ' ');
            at = indent;
        } else if (!line_start) {
            out += ' ';
            at++;
        }
        out.append(text, i, word);
        at += word;
        i = end;
    }
    return out;
}

std::string OptionUsage(const std::vector<OptionDef>& defs)
{
    std::string text;
    for (const OptionDef& s : defs) {
        std::string left = std::string("      ") + s.name;
        if (s.value != nullptr) left += std::string(" ") + s.value;
        const size_t column = 25;
        // Pads to column 25, where wrapped lines also start. A longer name keeps one space before
        // its help, and passing the real left.size() to Wrapped keeps the width right.
        left.resize(std::max(left.size() + 1, column), ' ');
        text += left + Wrapped(s.help, left.size(), column) + "\n";
    }
    return text;
}

// Picks the largest unit that gives at least 1, in powers of 1000 as Size reads them: 1500000
// becomes "1.5 MB".
std::string SizeText(uint64_t bytes)
{
    char text[32];
    if (bytes >= 1000ull * 1000 * 1000) snprintf(text, sizeof(text), "%.1f GB", static_cast<double>(bytes) / 1e9);
    else if (bytes >= 1000 * 1000) snprintf(text, sizeof(text), "%.1f MB", static_cast<double>(bytes) / 1e6);
    else if (bytes >= 1000) snprintf(text, sizeof(text), "%.1f kB", static_cast<double>(bytes) / 1e3);
    else snprintf(text, sizeof(text), "%llu bytes", static_cast<unsigned long long>(bytes));
    return text;
}

}  // namespace g7sim
