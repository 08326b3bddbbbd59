// The options of a scenario: what each takes, reading a command line against them
// with messages that say what was wrong, and the --help text made from the same list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace g7 {
enum class ChipGeneration;
}

namespace g7sim {

// One option: "--name VALUE" or "--name=VALUE", or a flag ("--name").
struct OptionDef {
    const char* name;   // "--count"
    const char* value;  // the value as --help shows it ("N", "G7|G8|G9", "FILE"); nullptr: a flag
    const char* help;   // what it does; a '\n' starts a line indented under the first
};

// The options given to one scenario.
class Options {
public:
    // Reads `args` against `defs`. "--help", "-h" and "help" where an option could
    // stand ask for help: help() is then true and the rest goes unread; as an option's
    // value they are that value. A value is the next word unless that word starts with
    // "--". False, with the message in *error, for an unknown option or a stray word,
    // an option without its value or with an empty one (the message says what value it
    // wants), or an option given twice.
    bool Parse(const std::vector<std::string>& args, const std::vector<OptionDef>& defs, std::string* error);

    bool help() const { return help_; }
    bool Has(const std::string& name) const;
    // The value given, "" when the option was not.
    std::string Value(const std::string& name) const;

    // Typed reads. Each leaves *out as it was when the option was not given, and
    // returns false, with a message saying what the option takes, when the value is
    // not one of those.
    bool Int(const std::string& name, int min, int max, int* out, std::string* error) const;
    bool OnOff(const std::string& name, bool* out, std::string* error) const;
    bool Chip(const std::string& name, g7::ChipGeneration* out, std::string* error) const;
    // Bytes, with an optional K, M, G or T (powers of 1000) and an optional B: "500M".
    bool Size(const std::string& name, uint64_t min, uint64_t* out, std::string* error) const;
    // The same, bounded: "takes a size of MIN to MAX bytes".
    bool Size(const std::string& name, uint64_t min, uint64_t max, uint64_t* out, std::string* error) const;

private:
    std::vector<std::pair<std::string, std::string>> given_;  // option, value ("" for a flag)
    bool help_ = false;
};

// The widest line --help prints.
constexpr size_t kHelpWidth = 100;

// `text` broken into lines of at most `width` columns, the first starting at column
// `column` (its indent already printed), the rest indented by `indent`; a '\n' in the
// text starts a line of its own. Words are never cut.
std::string Wrapped(const std::string& text, size_t column, size_t indent, size_t width = kHelpWidth);

// The options' lines of --help.
std::string OptionUsage(const std::vector<OptionDef>& defs);

// "1.5 GB", "12 MB", "800 bytes".
std::string SizeText(uint64_t bytes);

}  // namespace g7sim
