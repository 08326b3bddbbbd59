// Text keys of RFC 7143 chapter 6 as the target reads and writes them: key=value pairs,
// each ended by a NUL, with the format limits the RFC sets (key names up to 63
// characters of the allowed set, values up to 255 bytes, binary values longer).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace isertgt {

struct KeyValue {
    std::string key;
    std::string value;
};

// Splits a data segment (or the concatenation of a continued sequence) into pairs. False
// with `why` on a pair without '=', an empty or badly formed key name, a value too long,
// or text that does not end with a NUL.
bool ParseKeys(const uint8_t* p, size_t n, std::vector<KeyValue>* out, std::string* why);
std::vector<uint8_t> FormatKeys(const std::vector<KeyValue>& keys);

// Numbers as RFC 7143 6.1 writes them: decimal, 0x-hexadecimal; nullopt when malformed
// or above 2^32-1.
std::optional<uint64_t> ParseNumber(const std::string& v);
// Yes/No; nullopt otherwise.
std::optional<bool> ParseBoolean(const std::string& v);

// Binary values: "0x" hexadecimal or "0b" base64 (RFC 7143 6.1).
std::optional<std::vector<uint8_t>> DecodeBinary(const std::string& v);
std::string EncodeHex(const std::vector<uint8_t>& bytes);
std::string EncodeBase64(const std::vector<uint8_t>& bytes);

}  // namespace isertgt
