// Keyboard: BIOS key words (scan code high byte, character low byte).
#pragma once
#include <cstdint>

uint16_t GetKey();  // waits for a key and takes it
uint16_t KbHit();   // the waiting key's word, 0 when none; the key stays
