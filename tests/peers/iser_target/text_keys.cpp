// The target's key=value text.
#include "text_keys.h"

#include <cctype>

namespace isertgt {

namespace {

// Turns a buffer of NUL-ended key=value pairs into a list, writes such a list back, and converts
// single values to and from numbers, booleans and byte strings. ParseKeys checks syntax and
// lengths but leaves each value as raw text; the converters are separate calls that take one
// value. Malformed input comes back as false or nullopt. No state is kept between calls, and the
// base64 decoder and encoder share one alphabet table, so an index in kB64 is the 6-bit value of
// its character.
bool KeyNameOk(const std::string& k)
{
    if (k.empty() || k.size() > 63) return false;
    for (char c : k)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == '@' ||
              c == '_'))
            return false;
    return true;
}

bool IsBinaryKey(const std::string& k) { return k == "CHAP_C" || k == "CHAP_R"; }

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

bool ParseKeys(const uint8_t* p, size_t n, std::vector<KeyValue>* out, std::string* why)
{
    // Clearing comes first, so after a failure the list holds the pairs read before the bad one.
    out->clear();
    size_t i = 0;
    while (i < n) {
        size_t end = i;
        while (end < n && p[end] != 0) end++;
        if (end == n) {
            *why = "text does not end with a NUL";
            return false;
        }
        const std::string pair(reinterpret_cast<const char*>(p + i), end - i);
        i = end + 1;
        if (pair.empty()) continue;  // padding NULs
        // The first '=' separates, so "A=b=c" gives key "A" and value "b=c", and base64 padding
        // stays in the value.
        const size_t eq = pair.find('=');
        if (eq == std::string::npos) {
            *why = "no '=' in \"" + pair + "\"";
            return false;
        }
        KeyValue kv{pair.substr(0, eq), pair.substr(eq + 1)};
        if (!KeyNameOk(kv.key)) {
            *why = "bad key name \"" + kv.key + "\"";
            return false;
        }
        // The limit counts the encoded text as received, prefix included, not the decoded bytes.
        const size_t limit = IsBinaryKey(kv.key) ? 8192 : 255;
        if (kv.value.size() > limit) {
            *why = "value of " + kv.key + " longer than " + std::to_string(limit) + " bytes";
            return false;
        }
        out->push_back(std::move(kv));
    }
    return true;
}

std::vector<uint8_t> FormatKeys(const std::vector<KeyValue>& keys)
{
    std::vector<uint8_t> out;
    for (const KeyValue& kv : keys) {
        out.insert(out.end(), kv.key.begin(), kv.key.end());
        out.push_back('=');
        out.insert(out.end(), kv.value.begin(), kv.value.end());
        out.push_back(0);
    }
    return out;
}

std::optional<uint64_t> ParseNumber(const std::string& v)
{
    if (v.empty()) return std::nullopt;
    uint64_t x = 0;
    // A bare "0x" is too short for this branch and fails in the decimal one at the 'x'.
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        // Eighteen characters are the prefix and 16 digits, which just fill 64 bits, so the shift
        // loses nothing before the range check.
        if (v.size() > 18) return std::nullopt;
        for (size_t i = 2; i < v.size(); i++) {
            const int d = HexDigit(v[i]);
            if (d < 0) return std::nullopt;
            x = x << 4 | uint64_t(d);
        }
    } else {
        // Ten digits reach 9999999999 at most, which fits in x; the check below then applies the
        // 32-bit bound.
        if (v.size() > 10) return std::nullopt;
        for (char c : v) {
            if (c < '0' || c > '9') return std::nullopt;
            x = x * 10 + uint64_t(c - '0');
        }
    }
    if (x > 0xffffffffull) return std::nullopt;
    return x;
}

std::optional<bool> ParseBoolean(const std::string& v)
{
    if (v == "Yes") return true;
    if (v == "No") return false;
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> DecodeBinary(const std::string& v)
{
    if (v.size() < 3 || v[0] != '0') return std::nullopt;
    std::vector<uint8_t> out;
    if (v[1] == 'x' || v[1] == 'X') {
        std::string h = v.substr(2);
        // An odd digit count gets a leading zero: "0xabc" becomes the bytes 0a bc.
        if (h.size() % 2 != 0) h.insert(h.begin(), '0');
        for (size_t i = 0; i < h.size(); i += 2) {
            const int a = HexDigit(h[i]), b = HexDigit(h[i + 1]);
            if (a < 0 || b < 0) return std::nullopt;
            out.push_back(uint8_t(a << 4 | b));
        }
        return out;
    }
    if (v[1] == 'b' || v[1] == 'B') {
        const std::string s = v.substr(2);
        if (s.size() % 4 != 0) return std::nullopt;
        uint32_t acc = 0;
        int bits = 0;
        size_t pads = 0;
        for (size_t i = 0; i < s.size(); i++) {
            const char c = s[i];
            if (c == '=') {
                // Padding may stand in the last two places only, and the pads test below refuses a
                // character after it.
                if (i + 2 < s.size()) return std::nullopt;
                pads++;
                continue;
            }
            if (pads != 0) return std::nullopt;
            const char* at = nullptr;
            for (const char* q = kB64; *q != 0; q++)
                if (*q == c) at = q;
            if (at == nullptr) return std::nullopt;
            acc = acc << 6 | uint32_t(at - kB64);
            bits += 6;
            // At most 12 bits are pending here, so bits shifted off the top of acc were already
            // written. "QU" gives 16<<6|20 = 1044; 1044>>4 is 65, with four bits left over.
            if (bits >= 8) {
                bits -= 8;
                out.push_back(uint8_t(acc >> bits));
            }
        }
        return out;
    }
    return std::nullopt;
}

std::string EncodeHex(const std::vector<uint8_t>& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s = "0x";
    for (uint8_t b : bytes) {
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 15]);
    }
    return s;
}

std::string EncodeBase64(const std::vector<uint8_t>& bytes)
{
    std::string s = "0b";
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        for (int k = 18; k >= 0; k -= 6) s.push_back(kB64[(v >> k) & 63]);
    }
    // One byte left gives two characters and "==", two give three and "=": the single byte 0x41
    // becomes "0bQQ==".
    if (i < bytes.size()) {
        uint32_t v = uint32_t(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= uint32_t(bytes[i + 1]) << 8;
        s.push_back(kB64[(v >> 18) & 63]);
        s.push_back(kB64[(v >> 12) & 63]);
        s.push_back(i + 1 < bytes.size() ? kB64[(v >> 6) & 63] : '=');
        s.push_back('=');
    }
    return s;
}

}  // namespace isertgt
