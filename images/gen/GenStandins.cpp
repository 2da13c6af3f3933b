// Writes the stand-in firmware images and download agents: deterministic bytes of the exact
// sizes the table needs, different for every file, so every path can be tested without the
// module maker's files. Usage: corvane_images_gen <output folder>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

struct StandIn {
    const char* name;
    std::uint32_t bytes;
    std::uint32_t seed;
};

// Names and sizes match the real files (images/CMakeLists.txt).
constexpr StandIn kFiles[] = {
    {"firmware-row1.bin", 634880, 0x52303101u},
    {"firmware-row2.bin", 316888, 0x52303202u},
    {"firmware-row3.bin", 684664, 0x52303303u},
    {"firmware-row4.bin", 544936, 0x52303404u},
    {"agent-7048.bin", 7048 * 2, 0x41373034u},
    {"agent-5946.bin", 5946 * 2, 0x41353934u},
};

// xorshift32: cheap, stable across compilers and hosts.
std::uint32_t Next(std::uint32_t& s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

bool Write(const std::string& folder, const StandIn& f) {
    const std::string path = folder + "/" + f.name;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        std::fprintf(stderr, "cannot create %s\n", path.c_str());
        return false;
    }
    std::uint32_t state = f.seed;
    bool ok = true;
    for (std::uint32_t i = 0; i < f.bytes && ok; ++i) {
        // Long runs of 0xFF, as erased flash in a real image, now and then.
        const std::uint32_t r = Next(state);
        const std::uint8_t b = (i / 4096) % 7 == 3 ? 0xFF : static_cast<std::uint8_t>(r >> 24);
        ok = std::fputc(b, out) != EOF;
    }
    ok = std::fclose(out) == 0 && ok;
    if (!ok) std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    for (const StandIn& f : kFiles) {
        if (!Write(argv[1], f)) return 1;
    }
    return 0;
}
