// The header scan's engine on units whose decoding is known: the order in
// which the workers start them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "zio/scan_engine.h"

namespace {

using zio::scan::Step;
using zio::scan::Unit;

struct Log {
    std::mutex m;
    std::vector<size_t> opened;  // unit numbers, in the order their decoding began
    size_t closed = 0;
};

// Units of 256 KiB of output, each decoded in steps of a millisecond; the
// first one's first step takes 300 ms, so that every worker has started
// while it is decoded (a worker started late would find it done and take
// the oldest unit left, as it should).
class SlowDecoder final : public zio::scan::UnitDecoder {
public:
    explicit SlowDecoder(Log* log) : log_(log) {}
    Step open(const Unit& u, uint64_t* memory) override {
        *memory = 0;
        left_ = u.size;
        first_ = u.index == 0;
        std::lock_guard<std::mutex> hold(log_->m);
        log_->opened.push_back(u.index);
        return Step::more;
    }
    Step decode(uint8_t* out, size_t n, size_t* produced) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(first_ ? 300 : 1));
        first_ = false;
        const auto m = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_));
        std::fill(out, out + m, uint8_t{'x'});
        left_ -= static_cast<int64_t>(m);
        *produced = m;
        return left_ > 0 ? Step::more : Step::end;
    }
    void close() override {
        std::lock_guard<std::mutex> hold(log_->m);
        ++log_->closed;
    }

private:
    Log* log_;
    int64_t left_ = 0;
    bool first_ = false;
};

class Units final : public zio::scan::UnitSource {
public:
    Units(std::vector<int64_t> inputs, Log* log) : inputs_(std::move(inputs)), log_(log) {}
    Next next(Unit* u) override {
        if (next_ == inputs_.size()) return Next::end;
        const int64_t size = 256 * 1024;
        *u = Unit{at_, at_ + inputs_[next_], static_cast<int64_t>(next_) * size, size, next_};
        at_ += inputs_[next_++];
        return Next::unit;
    }
    std::unique_ptr<zio::scan::UnitDecoder> decoder() override { return std::make_unique<SlowDecoder>(log_); }

private:
    std::vector<int64_t> inputs_;
    Log* log_;
    size_t next_ = 0;
    int64_t at_ = 0;
};

// Two workers, eight units in reach, the seventh with the most input, the
// longest first: the first unit starts first (the reader waits for it),
// the long one next, not last; each unit is started once.
TEST(ScanEngine, TheLongestUnitInReachStartsEarly) {
    Log log;
    zio::scan::Options o;
    o.workers = 2;
    o.ahead = 8;
    o.budget = 1 << 20;
    o.longest_first = true;
    auto engine = zio::scan::start_engine(
        std::make_unique<Units>(std::vector<int64_t>{1000, 1000, 1000, 1000, 1000, 1000, 90000, 1000}, &log), o);
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard<std::mutex> hold(log.m);
            if (log.closed == 8) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    engine.reset();
    ASSERT_EQ(log.opened.size(), 8u);
    EXPECT_EQ(log.opened[0], 0u);
    const auto at = [&](size_t unit) { return std::find(log.opened.begin(), log.opened.end(), unit) - log.opened.begin(); };
    EXPECT_LT(at(6), at(2)) << "the long unit started after the short ones before it";
    std::vector<size_t> sorted = log.opened;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(sorted[i], i);
}

}  // namespace
