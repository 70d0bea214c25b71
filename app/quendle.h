// What a host calls to run the program: the entry, the reset between runs,
// and the name DOS passes as the first argument.
#pragma once

inline constexpr char quendle_program_name[] = "QUENDLE.EXE";

// What the program prints when no archive is named (code page 437): its
// banner line, with the version, and its syntax.
extern const char quendle_usage[];

int quendle_main(int argc, char** argv);
void quendle_reset();  // drops all run state, so the program can run again
