// A second file of the support's test executable that includes every
// support header again: a definition in them that is not inline is then
// defined twice and the executable fails to link.
#include "colour_support.h"
#include "golden.h"
#include "hostile_support.h"
#include "index_support.h"
#include "process_support.h"
#include "slow_disk.h"
#include "support.h"
#include "tmux_support.h"

std::string second_unit_look(const std::string& text) { return tt::look(tt::parse_sgr(text), 0, 0); }
