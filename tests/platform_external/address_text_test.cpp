// The address-to-text routines read back by an address library written by others
// (Python's ipaddress). Addresses with zero groups of every length and place, one zero
// group alone, runs of equal length, all zeros, all ones, IPv4-compatible, -mapped and
// -translated forms and seeded random ones: each text must parse back to its address,
// and must be the text Python writes, except the two forms that keep their IPv4 part
// readable, where Python writes hex groups.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <ip2string.h>

namespace {

bool PythonInstalled() { return system("python3 -c 'import ipaddress' >/dev/null 2>&1") == 0; }

// Each line: "4" or "6", the address in hex, the routine's text.
std::string Line(const std::vector<UCHAR>& bytes)
{
    char text[INET6_ADDRSTRLEN];
    std::string hex;
    char h[3];
    for (UCHAR b : bytes) {
        snprintf(h, sizeof(h), "%02x", b);
        hex += h;
    }
    if (bytes.size() == 4) {
        IN_ADDR a;
        memcpy(&a, bytes.data(), 4);
        RtlIpv4AddressToStringA(&a, text);
        return "4 " + hex + " " + text;
    }
    IN6_ADDR a;
    memcpy(&a, bytes.data(), 16);
    RtlIpv6AddressToStringA(&a, text);
    return "6 " + hex + " " + text;
}

constexpr const char* kCheck = R"(
import ipaddress, sys
bad = 0
for line in open(sys.argv[1]):
    family, hexed, text = line.split()
    raw = bytes.fromhex(hexed)
    address = ipaddress.ip_address(raw)
    mapped = family == "6" and (raw[:12] == bytes(10) + b"\xff\xff" or raw[:12] == bytes(8) + b"\xff\xff\0\0")
    if ipaddress.ip_address(text) != address:
        print("%s reads back as %s, not %s" % (text, ipaddress.ip_address(text), address)); bad += 1
    elif not mapped and text != str(address):
        print("%s: Python writes %s" % (text, address)); bad += 1
print("%d mismatches" % bad)
sys.exit(1 if bad else 0)
)";

TEST(AddressTextExternal, TextsReadBackAndMatchPythonsIpaddress)
{
    if (!PythonInstalled()) GTEST_SKIP() << "python3 with ipaddress is not installed";
    std::vector<std::vector<UCHAR>> addresses;
    auto v6 = [](const USHORT (&g)[8]) {
        std::vector<UCHAR> b;
        for (USHORT x : g) {
            b.push_back(UCHAR(x >> 8));
            b.push_back(UCHAR(x));
        }
        return b;
    };
    // Every pattern of zero and nonzero groups: runs of each length at each place.
    for (unsigned pattern = 0; pattern < 256; pattern++) {
        USHORT g[8];
        for (int i = 0; i < 8; i++) g[i] = (pattern >> i & 1) ? USHORT(0x1000 * i + 0xab) : 0;
        addresses.push_back(v6(g));
    }
    addresses.push_back(v6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}));
    addresses.push_back(v6({0, 0, 0, 0, 0, 0, 0xc000, 0x0280}));       // IPv4-compatible
    addresses.push_back(v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0280}));  // IPv4-mapped
    addresses.push_back(v6({0, 0, 0, 0, 0xffff, 0, 0xc000, 0x0280}));  // IPv4-translated
    addresses.push_back(v6({0, 0, 0, 0, 0, 0xffff, 0, 0}));
    addresses.push_back(v6({0x64, 0xff9b, 0, 0, 0, 0, 0xc000, 0x0280}));
    std::mt19937 random(20261215);
    for (int i = 0; i < 2000; i++) {
        std::vector<UCHAR> b(i % 4 == 0 ? 4 : 16);
        for (UCHAR& x : b) {
            // Plenty of zero bytes, so that zero groups come often.
            unsigned r = random();
            x = (r & 3) == 0 ? UCHAR(r >> 8) : (r & 3) == 1 ? UCHAR(r >> 8 & 0xF) : 0;
        }
        addresses.push_back(b);
    }
    for (UCHAR b : {0, 1, 127, 128, 255}) addresses.push_back({b, UCHAR(255 - b), b, 0});

    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                       ("g7_address_text_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream cases(dir / "cases.txt");
        for (const auto& a : addresses) cases << Line(a) << "\n";
        std::ofstream script(dir / "check.py");
        script << kCheck;
    }
    const std::string command = "python3 " + (dir / "check.py").string() + " " + (dir / "cases.txt").string() + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    const int status = pclose(pipe);
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
}

}  // namespace
