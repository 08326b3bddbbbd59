// What the tests that check a capture with an outside tool (tshark) share: whether the
// tool is installed, running a command for its standard output, and cutting that
// output into fields and lines.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace g7test {

inline bool TsharkInstalled() { return system("command -v tshark >/dev/null 2>&1") == 0; }

// Runs a shell command; its standard output, and whether it exited with 0.
inline bool RunCommand(const std::string& command, std::string* out)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    char buffer[4096];
    size_t n;
    out->clear();
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out->append(buffer, n);
    const int status = pclose(pipe);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The fields between separators; a trailing separator ends an empty last field.
inline std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

// The lines that are not empty.
inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    for (const std::string& l : Split(text, '\n'))
        if (!l.empty()) lines.push_back(l);
    return lines;
}

}  // namespace g7test
