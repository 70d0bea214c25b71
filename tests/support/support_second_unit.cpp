// A second file of the support's test executable that includes every
// support header again: a definition in them that is not inline is then
// defined twice and the executable fails to link.
#include "support/colour_support.h"
#include "support/golden.h"
#include "support/hostile_support.h"
#include "support/process_support.h"
#include "support/slow_disk.h"
#include "support/support.h"
#include "support/tmux_support.h"

std::string second_unit_look(const std::string& text) { return tt::look(tt::parse_sgr(text), 0, 0); }
