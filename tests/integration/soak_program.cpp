// A local program for the soak test: sets and reads its own variables without pause for a given
// time, every name and value built in a fresh allocation (some of them large, so that they lie
// far apart and across 64 KiB boundaries), as programs that keep their texts in strings do.
//
//   soak_program TAG SECONDS     creates SOAK<TAG>0..7, then sets and reads them back in turn;
//                                prints "calls N failed F last SOAK<TAG>k=V ..." and exits 0
//                                when no call failed
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"

namespace {

constexpr int NAMES = 8;

// A text in an allocation of its own; every 97th one in a block of 200 KB, placed across the
// first 64 KiB boundary of addresses inside it.
struct FreshText {
    std::unique_ptr<char[]> block;
    const char* text;
};

FreshText Fresh(const std::string& text, long n) {
    FreshText f;
    if (n % 97 != 0) {
        f.block.reset(new char[text.size() + 1]);
        memcpy(f.block.get(), text.c_str(), text.size() + 1);
        f.text = f.block.get();
        return f;
    }
    const size_t size = 200 * 1024;
    f.block.reset(new char[size]);
    uintptr_t base = reinterpret_cast<uintptr_t>(f.block.get());
    uintptr_t boundary = (base + text.size() + 65535) & ~static_cast<uintptr_t>(65535);
    char* at = f.block.get() + (boundary - base) - text.size() / 2;
    memcpy(at, text.c_str(), text.size() + 1);
    f.text = at;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: soak_program TAG SECONDS\n");
        return 2;
    }
    const std::string tag = argv[1];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(atoi(argv[2]));
    long calls = 0, failed = 0;
    std::vector<std::string> last(NAMES, "0");
    for (int i = 0; i < NAMES; i++) {
        std::string name = "SOAK" + tag + std::to_string(i);
        int16_t r = ClientCreate(name.c_str(), "0");
        calls++;
        if (r != CVP_OK) {
            fprintf(stderr, "create %s: %d\n", name.c_str(), r);
            failed++;
        }
    }
    for (long n = 1; std::chrono::steady_clock::now() < end; n++) {
        int k = static_cast<int>(n % NAMES);
        std::string name = "SOAK" + tag + std::to_string(k);
        std::string value = std::to_string(n) + std::string(static_cast<size_t>(n % 40), 'v');
        FreshText nameText = Fresh(name, n);
        FreshText valueText = Fresh(value, n + 1);
        int16_t r = ClientSet(0, nameText.text, valueText.text);
        calls++;
        if (r != CVP_OK) {
            if (failed++ < 5) fprintf(stderr, "set %s: %d\n", name.c_str(), r);
            continue;
        }
        last[static_cast<size_t>(k)] = value;
        std::unique_ptr<char[]> buffer(new char[200]);
        r = ClientGet(0, nameText.text, buffer.get(), 200);
        calls++;
        if (r != CVP_OK || value != buffer.get()) {
            if (failed++ < 5) fprintf(stderr, "get %s: %d\n", name.c_str(), r);
        }
    }
    printf("calls %ld failed %ld last", calls, failed);
    for (int i = 0; i < NAMES; i++) printf(" SOAK%s%d=%s", tag.c_str(), i, last[static_cast<size_t>(i)].c_str());
    printf("\n");
    return failed == 0 ? 0 : 1;
}
