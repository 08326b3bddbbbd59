// Login and text PDU data as tests write it: key=value items, each followed by its NUL.
#pragma once

#include <initializer_list>
#include <string>

namespace iscsi_test {

inline std::string Items(std::initializer_list<std::string> items)
{
    std::string text;
    for (const std::string& item : items) {
        text += item;
        text += '\0';
    }
    return text;
}

}  // namespace iscsi_test
