// What a host calls to run the program: the entry, the reset between runs,
// and the name DOS passes as the first argument.
#pragma once

inline constexpr char quendle_program_name[] = "QUENDLE.EXE";

int quendle_main(int argc, char** argv);
void quendle_reset();  // drops all run state, so the program can run again
