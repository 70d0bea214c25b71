// Microbenchmark for keys.sh: the cost of one Draw of a full page, and of
// one SameName against "*.*" for an ordinary and a hostile name.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "pc/pc.h"
#include "app/state.h"

namespace {

// The mean includes the loop's own overhead; f gets the index so that it can vary its work from
// call to call.
template <class F>
double ns_per_call(long n, F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) f(i);
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n);
}

}  // namespace

int main() {
    pc_reset();
    Window(1, 2, 80, 24);
    PlasticFrame(1, 7);
    FillWin(' ', 0x07);

    constexpr int kEntries = 1000;
    std::vector<std::string> names;
    std::vector<FINFO> cat(kEntries);
    for (int i = 0; i < kEntries; ++i) {
        char buf[64];
        // The text comes to 53 characters, which with the NUL fits the 64 bytes.
        std::snprintf(buf, sizeof buf, "some/directory/name/member-%05d-with-a-long-name.txt", i);
        names.emplace_back(buf);
    }
    // A loop of its own, run once names has stopped growing: cat keeps bare pointers into the
    // strings, which must neither move nor change from here on.
    for (int i = 0; i < kEntries; ++i) {
        cat[i] = FINFO{};
        cat[i].name = reinterpret_cast<unsigned char*>(names[i].data());
        cat[i].size = static_cast<uint32_t>(i) * 12345u;
        cat[i].d = {2001, 4, 3};
        cat[i].t.ti_hour = 12;
        cat[i].t.ti_min = 34;
        cat[i].type = '0';
        // True for 0, 3, up to 999, which makes 334 entries, the number given to selectedfiles
        // below.
        cat[i].selected = static_cast<int8_t>(i % 3 == 0);
    }
    finfo = cat.data();
    files = kEntries;
    maxlines = 25;
    p2 = 7;

    // Being volatile, it forces each result to be stored, so the compiler can't drop the calls as
    // unused.
    volatile long sink = 0;
    const double draw_plain = ns_per_call(200000, [&](long i) {
        // p1 runs from 0 to 981, so even the last start leaves 18 entries, up to index 999, to
        // fill the page.
        p1 = static_cast<int16_t>(i % (kEntries - 18));
        selectedfiles = 0;
        Draw();
        sink = sink + x;
    });
    const double draw_totals = ns_per_call(200000, [&](long i) {
        p1 = static_cast<int16_t>(i % (kEntries - 18));
        selectedfiles = 334;
        selectedsize = 123456789;
        Draw();
        sink = sink + x;
    });
    const std::string ordinary = names[0];
    // One dot, 95 stars and three question marks make the 99 characters named in the output; the
    // wildcards stand in the name, not in the pattern.
    const std::string hostile = "." + std::string(95, '*') + "???";
    const double same_ordinary = ns_per_call(1000000, [&](long) { sink = sink + SameName(ordinary.c_str(), "*.*"); });
    const double same_hostile = ns_per_call(20000, [&](long) { sink = sink + SameName(hostile.c_str(), "*.*"); });

    std::printf("Draw, full page, status line with the current entry: %8.2f us\n", draw_plain / 1000);
    std::printf("Draw, full page, status line with the totals:        %8.2f us\n", draw_totals / 1000);
    std::printf("SameName(%zu-char ordinary name, \"*.*\"):             %8.2f us\n", ordinary.size(), same_ordinary / 1000);
    std::printf("SameName(99-char hostile name, \"*.*\"):              %8.2f us\n", same_hostile / 1000);
    // finfo points into cat, which ends with main, so the globals are cleared first.
    finfo = nullptr;
    files = 0;
    return 0;
}
