// Resets of the layers above the machine. A layer that keeps state of its
// own registers its reset here, so that pc_reset brings it back as well
// without the machine knowing the layer.
#pragma once

// Adds a reset that every following pc_reset() calls, after the machine's
// own state and in the order of registration. Meant for static
// initialisers; at most a handful.
void pc_on_reset(void (*reset)());
