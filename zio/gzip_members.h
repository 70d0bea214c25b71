// The header scan of a gzip file made of members that state their own
// compressed size (the "BC" extra field, as block-compressed gzip writes
// every member): the members are independent, so workers decode them in
// parallel (see scan_engine.h), each member's CRC-32 and length checked by
// the inflater as in the sequential pass.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "zio/scan_engine.h"

struct inflate_state;

namespace zio::gzip {

// Sets s up afresh for the next gzip member; the output it was given stays.
void new_member(inflate_state* s);

// A place between members the reader has passed: decoding can start
// afresh there, with the member at file offset in, output position out.
using MemberStart = std::function<void(int64_t in, int64_t out)>;

// Starts the scan when the file's first member states its size and the
// parallel settings allow workers; nullptr otherwise (or when no memory or
// no thread can be had): the sequential pass then.
std::unique_ptr<scan::Engine> start_member_scan(int fd, MemberStart passed);

}  // namespace zio::gzip
