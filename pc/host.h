// What the platform needs of the host that presents the machine: a place
// for the screen to be shown, keys, and standard output.
#pragma once
#include <cstddef>
#include <cstdint>

struct PcHost {
    // Show the screen (video memory, cursor) and block until a key is
    // typed; return its BIOS key word.
    virtual uint16_t wait_key() = 0;
    // Return true and the key word if a key has been typed; never blocks.
    virtual bool poll_key(uint16_t* key) = 0;
    // The program runs without waiting; the host may show the screen,
    // at most about 30 times a second.
    virtual void refresh() {}
    // Bytes the program writes to standard output (code page 437).
    virtual void write_stdout(const char* bytes, size_t n);
    virtual ~PcHost() = default;
};

void pc_set_host(PcHost* host);
PcHost* pc_host();

// The host's refresh when one is due: host->refresh() about 30 times a
// second at most. Between steps that each take a while (a chunk of
// decompression): looks at the clock every time, so the host still
// refreshes about 30 times a second when such steps are few and slow.
void pc_refresh_if_due();
// The same for platform services on the hot path (stream reads and
// writes, key polls): looks at the clock only every 64th call.
void pc_refresh_if_due_cheap();
// pc_refresh_if_due for a step of work the program may want to stop
// (decoding while it reads): while the program is polling the keyboard (its last key call
// was INT 16h 01h), looks at the keys typed so far and answers true when
// one is an Esc, taking the keys up to and including it. Otherwise false,
// and every key stays for the program.
bool pc_refresh_and_check_esc();
