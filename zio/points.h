// Access points in output order, under the memory bound kPointMemoryLimit:
// each decoder keeps its own kind of point P (which has an `out`, its
// output position) in one of these.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zio/zstream.h"

namespace zio {

// How a list keeps to the memory bound.
enum class Thinning {
    // Many points of one cost: when the list would reach as many as fit,
    // every other point is dropped and the spacing doubles, so that the
    // points always cover the stream evenly.
    halve,
    // Points of their own cost (P::cost): up to kFewPoints points, the one
    // whose neighbours lie closest together is dropped, so that the whole
    // bound stays in use and the intervals stay even; more points are
    // halved as above.
    closest,
    // Points read whole from the file's own index (assign), which keeps
    // to the bound itself: never thinned.
    none,
};

template <class P>
class PointList {
public:
    static constexpr size_t kFewPoints = 64;

    // cost: bytes one point holds (closest: the least one holds, each point
    // telling its own in P::cost);
    // first_spacing: the output between two points at the start.
    PointList(Thinning thinning, size_t cost, int64_t first_spacing = 0)
        : thinning_(thinning), cost_(cost), spacing_(first_spacing),
          cap_(std::max<size_t>(2, kPointMemoryLimit / cost)) {}

    // Whether a point at output position out would be kept.
    bool wanted(int64_t out) const {
        if (points_.empty()) return out >= spacing_;
        return out > points_.back().out && out - points_.back().out >= spacing_;
    }

    // Keeps the point, thinning the list first or after as its policy says;
    // false when the point alone would pass the bound (it is not kept).
    bool add(P&& p) {
        if (thinning_ != Thinning::closest) {
            points_.push_back(std::move(p));
            if (points_.size() >= cap_) halve();
            return true;
        }
        const size_t cost = cost_of(p);
        if (cost > kPointMemoryLimit) return false;
        while (memory_ + cost > kPointMemoryLimit) {
            if (points_.size() <= kFewPoints) drop_closest(p.out);
            else halve();
            recount();
        }
        memory_ += cost;
        points_.push_back(std::move(p));
        return true;
    }

    // Widens the spacing to the interval that as many points of this cost
    // as fit would leave over the output up to out.
    void spread(int64_t out, size_t cost) {
        spacing_ = std::max(spacing_, out / static_cast<int64_t>(kPointMemoryLimit / cost));
    }

    // Drops the points for which drop(p) is true.
    template <class F>
    void drop_if(F drop) {
        std::erase_if(points_, drop);
        recount();
    }

    // The whole list at once (Thinning::none), in output order.
    void assign(std::vector<P>&& points) {
        points_ = std::move(points);
        recount();
    }
    void clear() { assign({}); }

    // The last point at or before out; nullptr when none is.
    const P* before(int64_t out) const {
        auto it = std::upper_bound(points_.begin(), points_.end(), out,
                                   [](int64_t o, const P& p) { return o < p.out; });
        return it == points_.begin() ? nullptr : &*(it - 1);
    }
    const std::vector<P>& all() const { return points_; }
    size_t size() const { return points_.size(); }
    // What the points hold: a list read whole counts the room it took.
    size_t memory() const {
        if (thinning_ == Thinning::closest) return memory_;
        return (thinning_ == Thinning::none ? points_.capacity() : points_.size()) * cost_;
    }

private:
    size_t cost_of(const P& p) const {
        if constexpr (requires { p.cost; }) return p.cost;
        else return cost_;
    }

    void halve() {
        size_t w = 0;
        for (size_t r = 1; r < points_.size(); r += 2) points_[w++] = std::move(points_[r]);
        points_.resize(w);
        spacing_ *= 2;
    }

    // Drops the point whose neighbours (the start, and the point to come
    // at next_out, at the ends) are closest together.
    void drop_closest(int64_t next_out) {
        size_t best = 0;
        int64_t best_gap = INT64_MAX;
        for (size_t i = 0; i < points_.size(); ++i) {
            const int64_t gap = (i + 1 < points_.size() ? points_[i + 1].out : next_out) - (i > 0 ? points_[i - 1].out : 0);
            if (gap < best_gap) {
                best_gap = gap;
                best = i;
            }
        }
        points_.erase(points_.begin() + static_cast<std::ptrdiff_t>(best));
    }

    void recount() {
        if (thinning_ != Thinning::closest) return;
        memory_ = 0;
        for (const P& p : points_) memory_ += cost_of(p);
    }

    Thinning thinning_;
    size_t cost_;
    int64_t spacing_;
    size_t cap_;
    std::vector<P> points_;
    size_t memory_ = 0;  // closest: the points' costs together
};

}  // namespace zio
