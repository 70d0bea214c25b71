// Units decoded whole by workers ahead of a reader: the bytes in order,
// damage and failures where they happen, the budget, and seeks that drop
// what lies before them; on units whose decoding is known, and through
// the decoded stream on multi-block xz and bzip2 files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"
#include "support/zstream_support.h"
#include "zio/block_ahead.h"
#include "zio/parallel.h"
#include "zio/zstream.h"

namespace {

using zio::ahead::Pipeline;
using Got = Pipeline::Got;

// Byte j of unit i.
uint8_t byte_of(size_t i, int64_t j) { return static_cast<uint8_t>(i * 31 + static_cast<size_t>(j) * 7 + j / 977); }

struct FakeUnit {
    int64_t size;          // bytes it decodes to
    int64_t stated = -1;   // the size the source tells (-1: size)
    uint64_t memory = 0;   // what its decoder says it holds
    int64_t bad_at = -1;   // damage after this many bytes
    int64_t fail_at = -1;  // no memory after this many bytes
};

// What the decoders did, over every worker.
struct Counts {
    std::mutex m;
    uint64_t held = 0, most_held = 0;  // memory of the decoders open at once
    std::vector<int> opened;           // per unit
};

class FakeDecoder final : public zio::scan::UnitDecoder {
public:
    FakeDecoder(const std::vector<FakeUnit>& units, Counts* c) : units_(units), c_(c) {}
    zio::scan::Step open(const zio::scan::Unit& u, uint64_t* memory) override {
        i_ = u.index;
        done_ = 0;
        *memory = units_[i_].memory;
        std::lock_guard<std::mutex> hold(c_->m);
        ++c_->opened[i_];
        return units_[i_].bad_at == 0 ? zio::scan::Step::bad : zio::scan::Step::more;
    }
    zio::scan::Step decode(uint8_t* out, size_t n, size_t* produced) override {
        const FakeUnit& f = units_[i_];
        if (!open_) {
            // Its memory is touched from the first step on (a dictionary
            // is mapped at the open, its pages touched as it decodes).
            std::lock_guard<std::mutex> hold(c_->m);
            c_->held += f.memory;
            c_->most_held = std::max(c_->most_held, c_->held);
            open_ = true;
        }
        int64_t stop = f.size;
        if (f.bad_at >= 0) stop = std::min(stop, f.bad_at);
        if (f.fail_at >= 0) stop = std::min(stop, f.fail_at);
        const auto m = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), stop - done_));
        for (size_t k = 0; k < m; ++k) out[k] = byte_of(i_, done_ + static_cast<int64_t>(k));
        done_ += static_cast<int64_t>(m);
        *produced = m;
        if (done_ < stop) return zio::scan::Step::more;
        if (stop == f.fail_at) return zio::scan::Step::failed;
        if (stop == f.bad_at) return zio::scan::Step::bad;
        return zio::scan::Step::end;
    }
    void close() override {
        if (!open_) return;
        std::lock_guard<std::mutex> hold(c_->m);
        c_->held -= units_[i_].memory;
        open_ = false;
    }
    int64_t done() const { return done_; }
    size_t index() const { return i_; }

private:
    const std::vector<FakeUnit>& units_;
    Counts* c_;
    size_t i_ = 0;
    int64_t done_ = 0;
    bool open_ = false;
};

class FakeSource final : public zio::ahead::Source {
public:
    FakeSource(const std::vector<FakeUnit>& units, Counts* c) : units_(units), c_(c) {}
    size_t count() const override { return units_.size(); }
    zio::scan::Unit unit(size_t i) const override {
        const FakeUnit& f = units_[i];
        return zio::scan::Unit{0, 0, 0, f.stated >= 0 ? f.stated : f.size, i};
    }
    std::unique_ptr<zio::scan::UnitDecoder> decoder() override { return std::make_unique<FakeDecoder>(units_, c_); }
    zio::ahead::Tail tail(const zio::scan::UnitDecoder& dec) const override {
        const auto& d = static_cast<const FakeDecoder&>(dec);
        return zio::ahead::Tail{d.done(), static_cast<uint32_t>(d.index() * 1000 + 1)};
    }

private:
    const std::vector<FakeUnit>& units_;
    Counts* c_;
};

// How the reader met one unit.
struct Met {
    std::string bytes;
    Got how = Got::wait;
    zio::ahead::Tail tail;
};

// Unit k read to its end, in reads of n bytes.
Met read_unit(Pipeline& p, size_t k, size_t n = 40000) {
    Met m;
    std::vector<uint8_t> buf(n);
    for (int guard = 0; guard < 200000; ++guard) {
        size_t got = 0;
        m.how = p.read(k, buf.data(), n, &got, &m.tail);
        m.bytes.append(reinterpret_cast<const char*>(buf.data()), got);
        if (m.how != Got::bytes && m.how != Got::wait) return m;
    }
    ADD_FAILURE() << "unit " << k << " never ended";
    return m;
}

std::string bytes_of(size_t i, int64_t from, int64_t to) {
    std::string s;
    for (int64_t j = from; j < to; ++j) s += static_cast<char>(byte_of(i, j));
    return s;
}

struct Fixture {
    std::vector<FakeUnit> units;
    Counts counts;
    std::unique_ptr<Pipeline> p;
    Fixture(std::vector<FakeUnit> u, size_t first, unsigned workers, uint64_t budget) : units(std::move(u)) {
        counts.opened.assign(units.size(), 0);
        p = std::make_unique<Pipeline>(std::make_unique<FakeSource>(units, &counts), first, workers, budget);
    }
};

constexpr uint64_t MiB = uint64_t{1} << 20;

// Every unit whole, in order, with its tail, for worker counts and budgets
// from one unit at a time to all at once; no unit decoded twice, and the
// decoders open beyond the oldest and the pieces mapped within the budget.
TEST(BlockAhead, UnitsInOrderWithinTheBudget) {
    std::vector<FakeUnit> units;
    for (int i = 0; i < 14; ++i)
        units.push_back({i % 5 == 0 ? 3 * int64_t{MiB} + 123 : 100000 + 7919 * i, i % 3 == 0 ? 2 * int64_t{MiB} : -1,
                         MiB});
    units[4].size = 0;  // a unit with no bytes at all
    for (const unsigned workers : {1u, 3u, 8u}) {
        for (const uint64_t budget : {6 * MiB, 64 * MiB}) {
            SCOPED_TRACE(testing::Message() << workers << " workers, budget " << budget / MiB << " MiB");
            Fixture f(units, 0, workers, budget);
            for (size_t k = 0; k < units.size(); ++k) {
                const Met m = read_unit(*f.p, k, k % 2 ? 512 : 70000);
                EXPECT_EQ(m.how, Got::end) << "unit " << k;
                EXPECT_TRUE(m.bytes == bytes_of(k, 0, units[k].size)) << "unit " << k;
                EXPECT_EQ(m.tail.at, units[k].size);
                EXPECT_EQ(m.tail.check, k * 1000 + 1);
            }
            EXPECT_EQ(f.p->decoded(), [&] {
                uint64_t n = 0;
                for (auto& u : units) n += static_cast<uint64_t>(u.size);
                return n;
            }());
            EXPECT_EQ(f.p->dropped(), 0u);
            for (size_t k = 0; k < units.size(); ++k) EXPECT_EQ(f.counts.opened[k], 1) << "unit " << k;
            // The others fit in the budget with their bytes; the oldest
            // goes on beyond it.
            EXPECT_LE(f.counts.most_held, budget + MiB);
            // The pieces the reader took whole are filled again (none is
            // mapped beyond those mapped at the peak), and all of them are
            // given back once every unit is read.
            const Pipeline::Pieces pieces = f.p->pieces();
            EXPECT_LE(pieces.most, budget + 2 * MiB);
            EXPECT_EQ(pieces.made, pieces.most);
            EXPECT_EQ(pieces.now, 0u);
        }
    }
}


// Whether the workers' decoded count stands still for 0.2 s within 5 s.
bool settled(Pipeline& p) {
    uint64_t last = 0;
    int still = 0;
    for (int i = 0; i < 500 && still < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const uint64_t now = p.decoded();
        still = now == last ? still + 1 : 0;
        last = now;
    }
    return still == 20;
}

// A reader that stops early in the oldest unit: the workers stop too, the
// oldest with a few pieces untaken beyond the budget, not its whole bytes;
// then everything reads as before.
TEST(BlockAhead, AReaderThatStopsHoldsTheOldestBack) {
    const std::vector<FakeUnit> units(8, FakeUnit{6 * int64_t{MiB}, -1, 0});
    const uint64_t budget = 6 * MiB + 1;
    Fixture f(units, 0, 3, budget);
    std::vector<uint8_t> buf(1000);
    size_t got = 0;
    zio::ahead::Tail tail;
    while (f.p->read(0, buf.data(), buf.size(), &got, &tail) == Got::wait) {
    }
    ASSERT_EQ(got, 1000u);
    ASSERT_TRUE(settled(*f.p)) << "the workers kept decoding for 5 s";
    EXPECT_LE(f.p->pieces().now, budget + 2 * MiB) << "pieces mapped while the reader stops";
    Met m = read_unit(*f.p, 0);
    EXPECT_EQ(m.how, Got::end);
    EXPECT_TRUE(m.bytes == bytes_of(0, 1000, units[0].size));
    for (size_t k = 1; k < units.size(); ++k) EXPECT_TRUE(read_unit(*f.p, k).bytes == bytes_of(k, 0, units[k].size)) << k;
}

// A unit of known size starts only with budget for all its bytes, so that
// none stops halfway, its decoder idle, while the reader waits for the
// oldest alone: with a stopped reader, the workers' bytes are whole units
// (two fit in the budget, the third waits unstarted).
TEST(BlockAhead, AUnitStartsOnlyWithBudgetForAllItsBytes) {
    const std::vector<FakeUnit> units(8, FakeUnit{4 * int64_t{MiB}, -1, 0});
    Fixture f(units, 0, 3, 10 * MiB);
    std::vector<uint8_t> buf(1000);
    size_t got = 0;
    zio::ahead::Tail tail;
    while (f.p->read(0, buf.data(), buf.size(), &got, &tail) == Got::wait) {
    }
    ASSERT_TRUE(settled(*f.p)) << "the workers kept decoding for 5 s";
    EXPECT_EQ(f.p->decoded(), 8 * MiB) << "units 0 and 1 whole, no other begun";
    for (size_t k = 0; k < units.size(); ++k) {
        const Met m = read_unit(*f.p, k);
        EXPECT_TRUE(m.bytes == bytes_of(k, k == 0 ? 1000 : 0, units[k].size)) << k;
    }
}

// A unit too big for the budget, one damaged, one whose worker runs out of
// memory part way: the reader decodes the first itself (no byte given),
// meets the damage right after the bytes before it, and goes on itself
// from the bytes given by the third; the units after each come as before.
TEST(BlockAhead, TooBigDamagedAndFailedUnits) {
    std::vector<FakeUnit> units(7, FakeUnit{300000, -1, 1000});
    units[1].size = 5 * int64_t{MiB};  // with its memory above the budget
    units[3].bad_at = 123457;
    units[4].bad_at = 0;  // damage from its header on
    units[5].fail_at = 200000;
    for (const unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        Fixture f(units, 0, workers, 4 * MiB);
        const Got want[] = {Got::end, Got::yours, Got::end, Got::bad, Got::bad, Got::yours, Got::end};
        const int64_t given[] = {300000, 0, 300000, 123457, 0, 200000, 300000};
        for (size_t k = 0; k < units.size(); ++k) {
            const Met m = read_unit(*f.p, k);
            EXPECT_EQ(m.how, want[k]) << "unit " << k;
            EXPECT_TRUE(m.bytes == bytes_of(k, 0, given[k])) << "unit " << k << ": " << m.bytes.size() << " bytes";
        }
        EXPECT_EQ(f.counts.opened[1], 0);
    }
}

// Seeks: forward past units (those being decoded stop; none before the
// new one is opened again), back to the start of the unit being read and
// before the oldest held (decoded anew), and a start at a later unit
// (none before it decoded).
TEST(BlockAhead, SeeksDropWhatLiesBeforeThem) {
    std::vector<FakeUnit> units(30, FakeUnit{400000, -1, 1000});
    for (const unsigned workers : {1u, 5u}) {
        SCOPED_TRACE(testing::Message() << workers << " workers");
        Fixture f(units, 3, workers, 64 * MiB);
        EXPECT_TRUE(read_unit(*f.p, 3).bytes == bytes_of(3, 0, 400000));
        // Part of unit 4, then on to 20.
        std::vector<uint8_t> buf(1000);
        size_t got = 0;
        zio::ahead::Tail tail;
        while (f.p->read(4, buf.data(), buf.size(), &got, &tail) == Got::wait) {
        }
        EXPECT_EQ(got, 1000u);
        // Part of unit 20, then unit 20 again from its start.
        while (f.p->read(20, buf.data(), buf.size(), &got, &tail) == Got::wait) {
        }
        EXPECT_EQ(got, 1000u);
        EXPECT_GT(f.p->dropped(), 0u);  // unit 4's bytes at least
        f.p->start_at(20);
        EXPECT_TRUE(read_unit(*f.p, 20).bytes == bytes_of(20, 0, 400000));
        for (size_t k = 21; k < 24; ++k) EXPECT_TRUE(read_unit(*f.p, k).bytes == bytes_of(k, 0, 400000));
        EXPECT_TRUE(read_unit(*f.p, 10).bytes == bytes_of(10, 0, 400000));
        EXPECT_TRUE(read_unit(*f.p, 11).bytes == bytes_of(11, 0, 400000));
        f.p->start_at(29);
        EXPECT_TRUE(read_unit(*f.p, 29).bytes == bytes_of(29, 0, 400000));
        for (size_t k = 0; k < 3; ++k) EXPECT_EQ(f.counts.opened[k], 0) << "unit " << k;
        if (workers == 1) {
            // One worker holds four units ahead: those past them before the
            // seek to 20 were never opened, 10 only after the seek back.
            EXPECT_EQ(f.counts.opened[8], 0);
            EXPECT_EQ(f.counts.opened[9], 0);
            EXPECT_EQ(f.counts.opened[10], 1);
        }
    }
}

// Through the decoded stream: a copy of a multi-block xz file, and of a
// bzip2 file after a first pass has kept its block points, gives the bytes
// of the sequential pass, with workers decoding the blocks or, with a
// budget below one block, none of them.
TEST(BlockAhead, StreamCopiesTheSequentialBytes) {
    qt::TempDir dir;
    std::string data;
    for (int i = 0; i < 24; ++i)
        data += qt::random_bytes(30000, static_cast<uint32_t>(i)) + std::string(50000 + 1000 * i, static_cast<char>('a' + i));
    qt::write_file("d", data);
    qt::shell("xz -T2 --block-size=150KiB -c d > d.xz && bzip2 -1 -c d > d.bz2");
    for (const char* name : {"d.xz", "d.bz2"}) {
        for (const auto& [workers, budget] : std::vector<std::pair<unsigned, uint64_t>>{
                 {1, 256 * MiB}, {4, 256 * MiB}, {4, 3 * MiB}, {4, 64 * 1024}}) {
            SCOPED_TRACE(testing::Message() << name << ", " << workers << " workers, budget " << budget);
            zio::Parallel p = zio::parallel_defaults();
            p.workers = workers;
            p.budget = budget;
            p.chunk = 4096;
            zio::set_parallel_settings(p);
            qt::Opened o(name);
            ASSERT_NE(o.z, nullptr);
            std::string first(data.size(), '\0');
            // A first pass in small reads that keeps the points, then a copy.
            for (size_t at = 0; at < data.size(); at += 100000) {
                ASSERT_EQ(zseek(o.z, static_cast<int64_t>(at), SEEK_SET), 0);
                ASSERT_EQ(zread(o.z, &first[at], 1), 1u);
            }
            ASSERT_EQ(zseek(o.z, 0, SEEK_SET), 0);
            std::string all;
            char buf[4096];
            for (size_t n; (n = zread(o.z, buf, sizeof buf)) > 0;) all.append(buf, n);
            EXPECT_TRUE(all == data) << all.size() << " bytes";
            EXPECT_TRUE(zeof(o.z));
            EXPECT_FALSE(zerror(o.z));
            const ZStats s = zstats(o.z);
            if (budget >= 3 * MiB) EXPECT_GT(s.parallel, data.size() / 2);
            else EXPECT_EQ(s.parallel, 0u);
            zio::reset_parallel_settings();
        }
    }
}

}  // namespace
