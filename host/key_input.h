// The input loop's reading side: every byte the terminal sends is taken
// off it as it comes (at each key wait and each refresh point), stamped
// with the time it was read, and decoded into BIOS key words.
#pragma once
#include <cstdint>
#include <string>

#include "host/key_decoder.h"

class KeyInput {
public:
    void set_delay_ms(int ms) { decoder_.set_delay(static_cast<int64_t>(ms) * 1000000); }
    void set_utf8(bool utf8) { decoder_.set_utf8(utf8); }
    // A key string of the terminal's description (see KeyDecoder::learn).
    void learn(const std::string& bytes, keys::Key key, unsigned mods) { decoder_.learn(bytes, key, mods); }

    // Reads what the terminal has sent, without waiting. With `drop` the
    // keys decoded so far are dropped (they would act on a screen the user
    // cannot see). False when the terminal is gone (hung up, failed, or at
    // end of file).
    bool read_available(bool drop);
    // Bytes the terminal sent that were read elsewhere (while its answers
    // to a query were awaited), taken as read now.
    void feed(const std::string& bytes);
    // Waits at most timeout_ms (-1: no limit) for input or a signal
    // handler's wake-up, then reads what came as read_available() does.
    bool wait(int timeout_ms, bool drop);

    // The next key word; what is held back and has waited out the escape
    // delay is finished first.
    bool take(uint16_t* key);
    // Part of a key is held back.
    bool pending() const { return decoder_.pending(); }
    // Milliseconds until what is held back is finished as it stands.
    int ms_to_deadline() const;

    static int64_t now_ns();

private:
    keys::KeyDecoder decoder_;
};
