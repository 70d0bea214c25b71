// The decoders' shared pieces: the reader of the compressed file (bytes
// in one place past its buffer's size, reading on, moving within what it
// holds, the end of the file told from an error) and the list of access
// points under each of its thinning policies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "zio/input.h"
#include "zio/points.h"

namespace {

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 % 251);
    return s;
}

// An unlinked file holding data; closed with the object.
struct File {
    int fd = -1;
    explicit File(const std::string& data) {
        char path[] = "/tmp/quendle-zio-input.XXXXXX";
        fd = mkstemp(path);
        unlink(path);
        if (fd >= 0 && write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
            close(fd);
            fd = -1;
        }
    }
    ~File() {
        if (fd >= 0) close(fd);
    }
};

std::string held(const zio::Input& in) { return std::string(reinterpret_cast<const char*>(in.data()), in.avail()); }

}  // namespace

TEST(ZioInput, NeedGivesTheBytesAtTheOffsetEvenPastTheBuffersSize) {
    const std::string data = pattern(10000);
    File f(data);
    ASSERT_GE(f.fd, 0);
    // (buffer, steps of need then consume): steps below, at and past the
    // buffer's size, so that the buffer moves its rest and grows.
    struct Case {
        size_t cap;
        std::vector<size_t> steps;
    };
    const Case cases[] = {
        {64, {1, 63, 64, 65, 200, 7}},
        {100, {99, 1, 100, 3000, 5000}},
        {4096, {512, 512, 4000, 100}},
    };
    for (const Case& c : cases) {
        zio::Input in(f.fd, c.cap);
        size_t at = 0;
        for (size_t n : c.steps) {
            ASSERT_TRUE(in.need(n)) << "cap " << c.cap << " need " << n << " at " << at;
            ASSERT_EQ(in.offset(), static_cast<int64_t>(at));
            ASSERT_GE(in.avail(), n);
            EXPECT_EQ(held(in).substr(0, n), data.substr(at, n)) << "cap " << c.cap << " at " << at;
            in.consume(n);
            at += n;
        }
        // Past the end: false, the rest still there, and not an error.
        EXPECT_FALSE(in.need(data.size() - at + 1));
        EXPECT_FALSE(in.failed());
        EXPECT_EQ(held(in), data.substr(at));
    }
}

TEST(ZioInput, MoreReadsOnAndMoveToKeepsWhatItHolds) {
    const std::string data = pattern(5000);
    File f(data);
    ASSERT_GE(f.fd, 0);
    zio::Input in(f.fd, 512);
    in.seek(100);
    size_t reads = 0;
    while (in.more()) ++reads;
    EXPECT_FALSE(in.failed());
    EXPECT_EQ(reads, (data.size() - 100 + 511) / 512);
    EXPECT_EQ(held(in), data.substr(100));

    // Forward within the held bytes, to their very end, and back before
    // them: each time the bytes at the new offset.
    for (int64_t to : {int64_t{1000}, int64_t{4999}, int64_t{5000}, int64_t{40}, int64_t{4000}}) {
        in.move_to(to);
        EXPECT_EQ(in.offset(), to);
        while (in.avail() < data.size() - static_cast<size_t>(to) && in.more()) {
        }
        EXPECT_EQ(held(in), data.substr(static_cast<size_t>(to))) << "moved to " << to;
    }
    // Steps of consume and more: the buffer drops what was consumed and
    // still gives every byte once.
    in.seek(0);
    std::string seen;
    while (in.more()) {
        seen += held(in).substr(0, in.avail() / 2);
        in.consume(in.avail() / 2);
    }
    seen += held(in);
    EXPECT_EQ(seen, data);
}

TEST(ZioInput, TheEndOfTheFileIsNoErrorAndAnUnreadableOneIs) {
    const std::string data = pattern(300);
    File f(data);
    ASSERT_GE(f.fd, 0);
    zio::Input in(f.fd, 256);
    EXPECT_TRUE(in.has_byte(299));
    EXPECT_FALSE(in.has_byte(300));
    EXPECT_FALSE(in.failed());
    ASSERT_TRUE(in.fill());
    EXPECT_EQ(in.avail(), 256u);
    in.consume(256);
    ASSERT_TRUE(in.fill());
    EXPECT_EQ(held(in), data.substr(256));
    in.consume(in.avail());
    EXPECT_FALSE(in.fill());
    EXPECT_FALSE(in.failed());

    // A pipe can't be read at an offset: every way of reading fails, and a
    // move clears the failure for the next try.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    zio::Input pipe_in(p[0], 64);
    EXPECT_FALSE(pipe_in.fill());
    EXPECT_TRUE(pipe_in.failed());
    pipe_in.move_to(0);
    EXPECT_FALSE(pipe_in.failed());
    EXPECT_FALSE(pipe_in.need(10));
    EXPECT_TRUE(pipe_in.failed());
    pipe_in.seek(0);
    EXPECT_FALSE(pipe_in.more());
    EXPECT_TRUE(pipe_in.failed());
    pipe_in.seek(0);
    EXPECT_FALSE(pipe_in.has_byte(0));
    EXPECT_TRUE(pipe_in.failed());
    close(p[0]);
    close(p[1]);
}

namespace {

struct Point {
    int64_t out;
};

struct CostlyPoint {
    int64_t out;
    size_t cost;
};

template <class P>
std::vector<int64_t> outs(const zio::PointList<P>& l) {
    std::vector<int64_t> v;
    for (const P& p : l.all()) v.push_back(p.out);
    return v;
}

}  // namespace

TEST(ZioPoints, HalvingKeepsEveryOtherPointAndDoublesTheSpacing) {
    // Four points fit: the fourth halves the list.
    zio::PointList<Point> l(zio::Thinning::halve, kPointMemoryLimit / 4, 10);
    EXPECT_FALSE(l.wanted(9));
    for (int64_t out : {10, 20, 30}) {
        ASSERT_TRUE(l.wanted(out)) << out;
        l.add(Point{out});
        EXPECT_FALSE(l.wanted(out + 9)) << out;
    }
    EXPECT_EQ(l.memory(), 3 * (kPointMemoryLimit / 4));
    l.add(Point{40});
    EXPECT_EQ(outs(l), (std::vector<int64_t>{20, 40}));
    EXPECT_EQ(l.memory(), 2 * (kPointMemoryLimit / 4));
    EXPECT_FALSE(l.wanted(59)) << "the spacing doubled";
    EXPECT_TRUE(l.wanted(60));
    // The last point at or before a position.
    const std::pair<int64_t, int64_t> before[] = {{0, -1}, {19, -1}, {20, 20}, {39, 20}, {40, 40}, {1000, 40}};
    for (auto [at, want] : before) {
        const Point* p = l.before(at);
        EXPECT_EQ(p ? p->out : -1, want) << at;
    }
}

TEST(ZioPoints, CostlyPointsLoseTheOneWhoseNeighboursLieClosest) {
    constexpr size_t kCost = 5 << 20;  // three fit under the bound
    zio::PointList<CostlyPoint> l(zio::Thinning::closest, sizeof(CostlyPoint), 1);
    for (int64_t out : {10, 20, 25}) EXPECT_TRUE(l.add(CostlyPoint{out, kCost}));
    EXPECT_EQ(l.memory(), 3 * kCost);
    // Gaps around each, the coming point at 40 closing the list: 20, 15, 20.
    EXPECT_TRUE(l.add(CostlyPoint{40, kCost}));
    EXPECT_EQ(outs(l), (std::vector<int64_t>{10, 25, 40}));
    // A cheap point fits beside them; a big one makes room for itself.
    EXPECT_TRUE(l.add(CostlyPoint{41, 1 << 20}));
    EXPECT_EQ(l.memory(), 3 * kCost + (1 << 20));
    EXPECT_TRUE(l.add(CostlyPoint{100, 2 * kCost}));
    EXPECT_LE(l.memory(), kPointMemoryLimit);
    EXPECT_EQ(outs(l).back(), 100);
    // A point larger than the bound is never kept.
    EXPECT_FALSE(l.add(CostlyPoint{200, kPointMemoryLimit + 1}));
    EXPECT_EQ(outs(l).back(), 100);
    // Dropping some counts their memory out.
    l.drop_if([](const CostlyPoint& p) { return p.cost == 2 * kCost; });
    EXPECT_EQ(outs(l).back(), 41);
    size_t sum = 0;
    for (const CostlyPoint& p : l.all()) sum += p.cost;
    EXPECT_EQ(l.memory(), sum);
    // Spread: the next point once the output has grown by what as many
    // points of this cost as fit would leave.
    l.spread(3000, kPointMemoryLimit / 3);
    EXPECT_FALSE(l.wanted(41 + 999));
    EXPECT_TRUE(l.wanted(41 + 1000));
}

TEST(ZioPoints, ManyCostlyPointsAreHalvedPastTheFew) {
    // (points that fill the bound, how many there are after one more): up
    // to kFewPoints one point goes, past them every other one goes and the
    // spacing doubles.
    const std::pair<int64_t, size_t> cases[] = {{2, 2}, {64, 64}, {65, 33}, {100, 51}};
    for (auto [fill, after] : cases) {
        zio::PointList<CostlyPoint> l(zio::Thinning::closest, sizeof(CostlyPoint), 1);
        const size_t cost = kPointMemoryLimit / static_cast<size_t>(fill);
        for (int64_t out = 1; out <= fill + 1; ++out) l.add(CostlyPoint{out, cost});
        EXPECT_EQ(l.size(), after) << fill;
        EXPECT_EQ(l.memory(), after * cost) << fill;
        EXPECT_EQ(outs(l).back(), fill + 1) << fill;
        const bool halved = after < static_cast<size_t>(fill);
        EXPECT_EQ(l.wanted(fill + 2), !halved) << fill;
        EXPECT_TRUE(l.wanted(fill + 3)) << fill;
    }
}

TEST(ZioPoints, AListReadWholeIsNeverThinned) {
    zio::PointList<Point> l(zio::Thinning::none, sizeof(Point));
    std::vector<Point> v;
    v.reserve(1000);
    for (int64_t out = 0; out < 500; ++out) v.push_back(Point{out * 7});
    l.assign(std::move(v));
    EXPECT_EQ(l.size(), 500u);
    EXPECT_EQ(l.memory(), 1000 * sizeof(Point)) << "the room it took";
    ASSERT_NE(l.before(7 * 321 + 6), nullptr);
    EXPECT_EQ(l.before(7 * 321 + 6)->out, 7 * 321);
    l.clear();
    EXPECT_EQ(l.size(), 0u);
    EXPECT_EQ(l.before(100), nullptr);
}
